// MallocZoneResource.cpp — the evaluation pool ("QBBindingEvaluator"),
// whose first chunk is one page.
#include "binding/MallocZoneResource.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Quaybell {

namespace {
std::pmr::pool_options zoneOptions() {
  std::pmr::pool_options options;
  const long page = sysconf(_SC_PAGESIZE);
  options.max_blocks_per_chunk = 0;
  options.largest_required_pool_block = page > 0 ? size_t(page) : 4096;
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
