// MallocZoneResource.h — the memory of binding evaluation's transient
// containers: one process-wide pool, apart from the general heap.
//
// What it guarantees:
// - shared() answers the one resource of the process, made on first use
//   (thread-safe) and never destroyed.
// - Its pool keeps the blocks that evaluations give back and hands them out
//   again, so a warm evaluation takes nothing new from the general heap; the
//   pool is safe for concurrent use.
// - The shared resource keeps a few small blocks per size class for each
//   thread (at most 4 of each of 64 B to 16 KiB), so a warm evaluation takes
//   no lock: the shared pool's own lock would serialise every thread that
//   evaluates. A block may be given back on any thread; what a thread keeps
//   goes back to the pool when the thread ends.
// - It compares equal only to itself.
// - An alignment above alignof(std::max_align_t) is a programming error and
//   stops the process ("alignment <= alignof(std::max_align_t)").
#pragma once

#include <cstddef>
#include <memory_resource>

namespace Quaybell {

class MallocZoneResource final : public std::pmr::memory_resource {
 public:
  // With threadCache, small blocks pass through the calling thread's cache;
  // only a resource that is never destroyed may have one (shared() has).
  explicit MallocZoneResource(std::pmr::memory_resource* upstream, bool threadCache = false);
  static MallocZoneResource& shared();

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* p, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::synchronized_pool_resource zone_;
  const bool threadCache_;
};

}  // namespace Quaybell
