// Values that carry a descriptor: plain descriptors, shared memory, ports.
#include "DWQ/DWQDescriptors.h"

#include "Values.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwq {

// The duplicate is closed on exec, so child programs do not inherit it. It shares the file offset
// and status flags with `fd`.
int duplicateDescriptor(int fd) noexcept {
  if (fd < 0) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The value owns its descriptor, so constructors must be given one that nobody else closes.
DescriptorValue::~DescriptorValue() {
  if (fd_ >= 0) ::close(fd_);
}

void DescriptorValue::describe(std::string& out, unsigned) const {
  out += '<';
  out += typeOf(kind())->name;
  out += ": ";
  out += std::to_string(fd_);
  out += '>';
}

void Shmem::describe(std::string& out, unsigned) const {
  out += "<shmem: ";
  out += std::to_string(length_);
  out += length_ == 1 ? " byte, fd " : " bytes, fd ";
  out += std::to_string(fd());
  out += '>';
}

namespace {

// Whether the file under `fd` is sealed against shrinking and holds at
// least `length` bytes, so that a mapping of that length never faults.
bool safelyMappable(int fd, uint64_t length) noexcept {
  // The seal is checked before the size: seals cannot be removed, so the size read afterwards can
  // no longer drop. Files without sealing support fail here.
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= length;
}

template <class T>
dwq_object_t makeDescriptorValue(int fd) {
  // The caller keeps `fd`; the value owns the copy.
  int copy = duplicateDescriptor(fd);
  return copy < 0 ? nullptr : new T(copy);
}

}  // namespace
}  // namespace dwq

using namespace dwq;

dwq_object_t dwq_fd_create(int fd) { return makeDescriptorValue<FD>(fd); }

int dwq_fd_dup(dwq_object_t object) {
  auto* v = valueAs<FD>(object);
  return v ? duplicateDescriptor(v->fd()) : -1;
}

dwq_object_t dwq_shmem_create(const void* region, size_t length) {
  if (!region || length == 0) return nullptr;
  // Without MFD_ALLOW_SEALING the seals below could not be added.
  int fd = ::memfd_create("dwq-shmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // A new memfd is empty, and writing to a mapping past its end would raise SIGBUS.
  bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  if (ok) {
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = map != MAP_FAILED;
    if (ok) {
      // The mapping must be gone before sealing: F_SEAL_WRITE is refused while a writable shared
      // mapping exists.
      std::memcpy(map, region, length);
      ::munmap(map, length);
    }
  }
  // A snapshot: nobody may change it any more.
  ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    ::close(fd);
    return nullptr;
  }
  return new Shmem(fd, length);
}

dwq_object_t dwq_shmem_create_with_fd(int fd, size_t length) {
  if (length == 0) return nullptr;
  int copy = duplicateDescriptor(fd);
  if (copy < 0) return nullptr;
  int seals = ::fcntl(copy, F_GET_SEALS);
  // The result is ignored because safelyMappable checks the seal next. Seals belong to the file,
  // so the caller's descriptor is affected too.
  if (seals >= 0 && !(seals & F_SEAL_SHRINK)) ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK);
  if (!safelyMappable(copy, length)) {
    ::close(copy);
    return nullptr;
  }
  return new Shmem(copy, length);
}

size_t dwq_shmem_map(dwq_object_t shmem, void** region) {
  // Cleared first, so every failure leaves null with a result of 0.
  if (region) *region = nullptr;
  auto* v = valueAs<Shmem>(shmem);
  // The stored length may be wider than size_t, so it is checked before the casts.
  if (!v || !region || v->length() == 0 || v->length() > SIZE_MAX) return 0;
  if (!safelyMappable(v->fd(), v->length())) return 0;
  // Read-only. The caller must munmap the region, using the returned length.
  void* map = ::mmap(nullptr, static_cast<size_t>(v->length()), PROT_READ, MAP_SHARED, v->fd(), 0);
  if (map == MAP_FAILED) return 0;
  *region = map;
  return static_cast<size_t>(v->length());
}

size_t dwq_shmem_get_length(dwq_object_t shmem) {
  auto* v = valueAs<Shmem>(shmem);
  return v ? static_cast<size_t>(v->length()) : 0;
}

dwq_object_t dwq_port_create(int fd) { return makeDescriptorValue<Port>(fd); }

int dwq_port_dup_fd(dwq_object_t object) {
  auto* v = valueAs<Port>(object);
  return v ? duplicateDescriptor(v->fd()) : -1;
}
