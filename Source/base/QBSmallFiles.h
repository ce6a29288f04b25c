// QBSmallFiles.h — reading a small file whole: configuration and property-list
// files of the platform, whose size is bounded so that a huge or endless file
// (a device, a FIFO) cannot make the reader allocate without limit.
#pragma once

#include <optional>
#include <string>

#include "Kelvane/KRBase.h"

namespace Quaybell {

// The file's bytes; none when it cannot be opened or read, is not a regular
// file, or holds more than maxSize bytes (Kelvane/KRFileRead.h).
std::optional<std::string> readSmallFile(const std::string& path, size_t maxSize);
// The file's property list when it is a dictionary (immutable), else null.
kr::Ref<KRDictionaryRef> readDictionaryFile(const std::string& path, size_t maxSize);

}  // namespace Quaybell
