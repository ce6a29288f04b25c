// VXFile.h — file helpers of the store library: owned descriptors, errno
// translation and atomic replacement of a file.
#pragma once

#include "VXStore/VXStoreBase.h"

#include "Kelvane/KRFileDescriptor.h"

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

struct Piece {
  const void* bytes;
  size_t length;
};

// Replaces the file at path with the pieces, one after the other, and the
// given mode: written to a temporary file of the same folder (unnamed where
// the file system allows), fsynced, renamed over path, and the folder
// fsynced. A reader finds the old file or the new one; on failure the old
// one stays and no temporary file is left.
[[nodiscard]] OSStatus replaceFile(const std::string& path, uint32_t mode, std::initializer_list<Piece> pieces);

}  // namespace vx
