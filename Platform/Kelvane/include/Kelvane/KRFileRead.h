// KRFileRead.h — reading a whole file with a bound on its size.
//
// Guarantees:
// - Only a regular file is read (EINVAL otherwise), so a device or a FIFO can
//   neither block the reader nor make it allocate without limit.
// - Nothing larger than maxSize bytes is returned (EFBIG): a file whose
//   reported size is larger is refused before reading, and one that grows
//   while it is read is refused once it passes the bound. The buffer grows
//   with what is actually read (pseudo-files report a size of 0), never past
//   maxSize plus one byte.
// - The file is read from its start with pread, so the descriptor's offset
//   does not matter and is left as it was.
// Every function is thread-safe; results are Linux errno values (0 for
// success) and the output is left untouched on failure.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kr {

// The whole content of the open file in out; its status in *status when
// status is not NULL.
[[nodiscard]] KR_EXPORT int readDescriptorBounded(int fd, size_t maxSize, std::vector<uint8_t>& out,
                                                  struct stat* status = nullptr);
[[nodiscard]] KR_EXPORT int readDescriptorBounded(int fd, size_t maxSize, std::string& out,
                                                  struct stat* status = nullptr);

// The whole content of the item at path, read as above from a file opened
// without waiting (a FIFO or device is refused, never read). One path is read
// otherwise: "<item>/..namedfork/rsrc" names the item's resource fork, which
// this platform keeps in the item's attribute "com.orvane.ResourceFork"
// (Kelvane/KRURLResources.h), read from the item itself (a link in its last
// component not followed) and bounded alike; an item without the attribute
// gives ENODATA.
[[nodiscard]] KR_EXPORT int readPathBounded(const std::string& path, size_t maxSize, std::vector<uint8_t>& out);

}  // namespace kr
