// KRFileDescriptor.h — an open file descriptor that closes itself.
//
// Guarantees:
// - The descriptor held (a negative one means none) is closed exactly once:
//   when the holder goes away, is reset, or is assigned another by moving.
// - Closing never changes errno, so a function that sets errno may return
//   while it still holds a descriptor.
// - A holder is not thread-safe; it moves, never copies.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace kr {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held and holds fd instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace kr
