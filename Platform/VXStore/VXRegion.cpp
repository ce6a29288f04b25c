// Memory regions of images: reservations committed as they grow, and
// mappings of descriptors.
#include "VXRegion.h"

#include "VXImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vx {
namespace {

constexpr size_t kReservation = size_t(1) << 32;  // every 32-bit offset
// Committing at least 64 KiB at a time keeps a slowly growing image from calling mprotect for each
// small block.
constexpr size_t kCommitStep = size_t(64) << 10;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// roundUp(4097, 4096) is 8192, and an exact multiple stays as it is. It divides instead of
// masking, so `to` need not be a power of two.
size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }

}  // namespace

// The source is left empty, so its destructor neither unmaps the memory nor closes the descriptor
// that now belong here.
Region::Region(Region&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      writable_(std::exchange(other.writable_, false)),
      fd_(std::exchange(other.fd_, -1)) {}

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    committed_ = std::exchange(other.committed_, 0);
    writable_ = std::exchange(other.writable_, false);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Region::~Region() { release(); }

void Region::release() {
  // One munmap over mapped_ covers the whole range, including file pages that mapCopyOnWrite has
  // placed over the start of the reservation.
  if (base_) munmap(base_, mapped_);
  if (fd_ >= 0) close(fd_);
  base_ = nullptr;
  mapped_ = committed_ = 0;
  writable_ = false;
  fd_ = -1;
}

bool Region::reserve() {
  release();
  // PROT_NONE claims addresses only. Touching anything past committed_ faults until ensure has
  // opened it.
  void* p = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  mapped_ = kReservation;
  writable_ = true;
  // Large pages where the system allows: random look-ups over a big image
  // then cost no page-table walks.
  madvise(base_, mapped_, MADV_HUGEPAGE);
  return true;
}

bool Region::mapReadOnly(int fd, size_t size) {
  release();
  if (size == 0 || size > image::kMaxImageSize) {
    errno = EFBIG;
    return false;
  }
  // The region's own duplicate lets the caller close its descriptor at once, while fd() can still
  // serve later copies and hand-overs.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, own, 0);
  if (p == MAP_FAILED) {
    // close may overwrite errno, which callers read for the reason of the failure.
    int e = errno;
    close(own);
    errno = e;
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  mapped_ = size;
  fd_ = own;
  return true;
}

bool Region::mapCopyOnWrite(int fd, size_t size) {
  if (size == 0 || size > image::kMaxImageSize) {
    errno = EFBIG;
    return false;
  }
  if (!reserve()) return false;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    release();
    return false;
  }
  // The file's pages, private: the tail of the last page reads as zeros and
  // everything after it is committed anonymous memory.
  size_t filePages = roundUp(size, pageSize());
  // MAP_FIXED replaces the first pages of the reservation in place, so base_ stays the same and
  // the image can grow into the reserved range behind them.
  void* p = mmap(base_, filePages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, own, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(own);
    release();
    errno = e;
    return false;
  }
  // A size of 5000 with 4096-byte pages gives 8192. The next ensure starts from there and leaves
  // the protection of the file pages alone.
  committed_ = filePages;
  fd_ = own;
  return true;
}

bool Region::ensure(size_t bytes) {
  if (!writable_) return false;
  if (bytes <= committed_) return true;
  if (bytes > mapped_) {
    errno = ENOMEM;
    return false;
  }
  // Doubling keeps the number of mprotect calls small as the image grows: from 0, a request for
  // 1024 bytes commits 64 KiB, and one for 70,000 then commits 128 KiB. The reservation caps the
  // result.
  size_t target = roundUp(bytes > committed_ * 2 ? bytes : committed_ * 2, kCommitStep);
  if (target > mapped_) target = mapped_;
  if (mprotect(base_ + committed_, target - committed_, PROT_READ | PROT_WRITE) != 0) {
    // Try for just what is needed.
    target = roundUp(bytes, pageSize());
    if (mprotect(base_ + committed_, target - committed_, PROT_READ | PROT_WRITE) != 0) return false;
  }
  // Raised only after mprotect has succeeded, so committed_ never covers bytes that cannot be
  // written.
  committed_ = target;
  return true;
}

}  // namespace vx
