// The evaluation pool: one per process, equal only to itself, reusing what
// it is given back, refusing over-aligned requests.
#include <gtest/gtest.h>

#include <memory_resource>
#include <vector>

#include "binding/MallocZoneResource.h"

namespace {

using Quaybell::MallocZoneResource;

TEST(MallocZoneResource, OneSharedPoolEqualOnlyToItself) {
  MallocZoneResource& zone = MallocZoneResource::shared();
  EXPECT_EQ(&zone, &MallocZoneResource::shared());
  EXPECT_TRUE(zone.is_equal(zone));
  MallocZoneResource other(std::pmr::new_delete_resource());
  EXPECT_FALSE(zone.is_equal(other));
  EXPECT_FALSE(zone.is_equal(*std::pmr::new_delete_resource()));
}

// Counts what the pool takes from the memory below it.
class CountingResource final : public std::pmr::memory_resource {
 public:
  int allocations = 0;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    ++allocations;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(MallocZoneResource, AWarmRoundTakesNothingFromBelow) {
  CountingResource below;
  MallocZoneResource zone(&below);
  const auto round = [&] {
    std::pmr::vector<std::pmr::vector<int>> lists(&zone);
    for (int i = 0; i < 50; ++i) lists.emplace_back(size_t(i * 7), i);
    lists.emplace_back(size_t(1024 * 100), 1);  // a list of the largest limit's size
  };
  round();
  const int cold = below.allocations;
  EXPECT_GT(cold, 0);
  round();
  round();
  EXPECT_EQ(below.allocations, cold);
}

TEST(MallocZoneResourceDeathTest, OverAlignedRequestsStopTheProcess) {
  EXPECT_DEATH((void)MallocZoneResource::shared().allocate(64, 2 * alignof(std::max_align_t)),
               "alignment <= alignof\\(std::max_align_t\\)");
}

}  // namespace
