// KRFileNameEncoding.h — the file name that holds a name chosen by others
// (a notification name, a pasteboard name), one path component.
//
// Bytes in [A-Za-z0-9._-] are kept, except a '.' in first place; every other
// byte becomes "%XX" (upper-case hex). No file name is therefore ".", "..",
// empty, hidden, or holds a '/'. An encoding longer than 200 bytes is cut to
// its first 160 bytes (never inside a "%XX") followed by '~' and 32 hex digits
// of a 128-bit hash of the whole name; '~' never appears in a plain encoding,
// so the two forms cannot meet. Every file name is at most 200 bytes.
// Thread-safe; pure.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// The file name for the name, or none when the name is refused (empty, longer
// than maxNameBytes, or holding '/' or NUL).
KR_EXPORT std::optional<std::string> encodedFileName(std::string_view name, size_t maxNameBytes);

}  // namespace kr
