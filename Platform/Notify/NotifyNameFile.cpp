// Names' pages and their pool (see NotifyNameFile.h).
#include "NotifyNameFile.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace notify {

namespace {

constexpr size_t kChunk = 64;  // NameFiles made at once

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void mapZeros(const void* page) {
  (void)mmap(const_cast<void*>(page), pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0);
}

// A MAP_FIXED mapping that fails may have removed the old one already: the
// page is filled with zeros again rather than left as a hole.
bool mapFile(const void* page, int fd, int protection) {
  if (mmap(const_cast<void*>(page), sizeof(NotifyRecord), protection, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED)
    return true;
  const int saved = errno;
  mapZeros(page);
  errno = saved;
  return false;
}

}  // namespace

bool NameFile::mapOwn(const RecordFile& file) noexcept { return mapFile(own, file.fd.get(), PROT_READ | PROT_WRITE); }
bool NameFile::mapSystem(const RecordFile& file) noexcept { return mapFile(system, file.fd.get(), PROT_READ); }
void NameFile::clearOwn() noexcept { mapZeros(own); }
void NameFile::clearSystem() noexcept { mapZeros(system); }

NameFile* NameFilePool::take() {
  if (free_.empty()) {
    const size_t page = pageSize();
    void* pages = mmap(nullptr, 2 * kChunk * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    auto* base = static_cast<char*>(pages);
    free_.reserve(free_.size() + kChunk);
    for (size_t i = kChunk; i-- > 0;) {
      auto* own = reinterpret_cast<NotifyRecord*>(base + 2 * i * page);
      auto* system = reinterpret_cast<const NotifyRecord*>(base + (2 * i + 1) * page);
      free_.push_back(new NameFile(own, system));
    }
  }
  NameFile* file = free_.back();
  free_.pop_back();
  return file;
}

void NameFilePool::give(NameFile* file) {
  file->clearOwn();  // also drops what a stale writer (a racing cancel) may have left
  if (file->systemFile != FileIdentity{}) file->clearSystem();
  file->fileName.clear();
  file->ownFile = {};
  file->systemFile = {};
  file->slots.clear();
  file->posts = 0;
  file->stale = false;
  free_.push_back(file);
}

}  // namespace notify
