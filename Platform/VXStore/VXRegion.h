// VXRegion.h — the memory an image lives in.
//
// A writable region reserves the largest image size of address space once
// (no memory is used until pages are touched) and commits it as the image
// grows, so the image never moves and pointers into it stay put while it
// grows. A writable region may start as a copy-on-write private mapping of a
// descriptor: it then shares the descriptor's pages until it writes them. A
// read-only region is a plain shared read-only mapping of a descriptor. A
// region that maps a descriptor keeps its own duplicate of it. The store maps
// only sealed memfds (VXStore.h), whose pages cannot vanish under a mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

class Region {
 public:
  Region() = default;
  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  // Each returns false with errno set when the memory cannot be had.
  bool reserve();
  bool mapReadOnly(int fd, size_t size);
  bool mapCopyOnWrite(int fd, size_t size);

  // Makes [0, bytes) writable; false when that is past the reservation or the
  // memory cannot be committed. Only for writable regions.
  bool ensure(size_t bytes);

  uint8_t* data() const { return base_; }
  bool writable() const { return writable_; }
  // The descriptor whose contents the region maps, or -1.
  int fd() const { return fd_; }

 private:
  void release();

  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;     // bytes of address space owned
  size_t committed_ = 0;  // writable bytes from the start
  bool writable_ = false;
  int fd_ = -1;
};

}  // namespace vx
