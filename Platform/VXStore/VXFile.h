// VXFile.h — file helpers of the store library: owned descriptors, errno
// translation, reading a store file into sealed memory, and atomic
// replacement of a file.
#pragma once

#include "VXStore/VXStoreBase.h"

#include "Kelvane/KRFileDescriptor.h"

#include <fcntl.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace vx {

// Closes its descriptor when it goes away.
using Descriptor = kr::FileDescriptor;

// The store status for an errno value.
OSStatus statusFromErrno(int error);

// Writes all bytes; false with errno on failure.
bool writeAll(int fd, const void* bytes, size_t length);
// The same at a position of the file, which stays where it was.
bool pwriteAll(int fd, const void* bytes, size_t length, off_t at);

// The seals of a memfd that nobody can change any more: no writing,
// shrinking, growing or further sealing.
inline constexpr int kReadOnlySeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Opens the store file at path for reading without waiting and without
// following a link (a FIFO without a writer does not block; a terminal does
// not become the controlling one), and refuses anything that is not a
// regular file before a byte is read: a folder, FIFO, socket, device or
// link gives kVXStoreErrBadFormat. On success *size is the file's size.
Descriptor openRegularFile(const char* path, size_t* size, OSStatus* status);

// A new memfd, sealed with kReadOnlySeals, holding the first `size` bytes of
// the open file, or fewer when the file ends sooner (a file cut short
// meanwhile); *copied is its length. The copy is the caller's own: nothing
// done to the file afterwards reaches it. None, with the status, on failure.
Descriptor sealedCopy(int fd, size_t size, size_t* copied, OSStatus* status);

struct Piece {
  const void* bytes;
  size_t length;
};

// Replaces the file at path with the pieces, one after the other, and the
// given mode: written to a temporary file of the same folder (unnamed where
// the file system allows), fsynced, renamed over path, and the folder
// fsynced. A reader finds the old file or the new one; on failure the old
// one stays, no temporary file is left, and errno holds the cause.
[[nodiscard]] OSStatus replaceFile(const std::string& path, uint32_t mode, std::initializer_list<Piece> pieces);

}  // namespace vx
