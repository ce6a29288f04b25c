// MallocZoneResource.cpp — the evaluation pool ("QBBindingEvaluator").
#include "binding/MallocZoneResource.h"

#include <cstdio>
#include <cstdlib>

namespace Quaybell {

namespace {
// Blocks up to this size are pooled and reused; a candidate list of the
// largest limit (1024 bindings) fits, so warm evaluations reuse every block.
constexpr size_t kLargestPooledBlock = size_t(1) << 20;

std::pmr::pool_options zoneOptions() {
  std::pmr::pool_options options;
  options.max_blocks_per_chunk = 0;
  options.largest_required_pool_block = kLargestPooledBlock;
  return options;
}
}  // namespace

MallocZoneResource::MallocZoneResource(std::pmr::memory_resource* upstream) : zone_(zoneOptions(), upstream) {}

MallocZoneResource& MallocZoneResource::shared() {
  // Never destroyed: evaluations on other threads may run during exit.
  static MallocZoneResource* resource = new MallocZoneResource(std::pmr::new_delete_resource());
  return *resource;
}

void* MallocZoneResource::do_allocate(size_t bytes, size_t alignment) {
  if (alignment > alignof(std::max_align_t)) {
    std::fputs("MallocZoneResource: alignment <= alignof(std::max_align_t)\n", stderr);
    std::abort();
  }
  return zone_.allocate(bytes, alignment);
}

void MallocZoneResource::do_deallocate(void* p, size_t bytes, size_t alignment) {
  zone_.deallocate(p, bytes, alignment);
}

}  // namespace Quaybell
