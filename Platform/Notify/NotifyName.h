// NotifyName.h — the file name that holds a notification name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace notify {

// The file name for a notification name, or none when the name is refused
// (empty, longer than NOTIFY_NAME_MAX bytes, or holding '/' or NUL).
//
// Bytes in [A-Za-z0-9._-] are kept, except a '.' in first place; every other
// byte becomes "%XX" (upper-case hex). No file name is therefore ".", "..",
// empty, hidden, or holds a '/'. An encoding longer than 200 bytes is cut to
// its first 160 bytes (never inside a "%XX") followed by '~' and 32 hex digits
// of a 128-bit hash of the whole name; '~' never appears in a plain encoding,
// so the two forms cannot meet. Every file name is at most 200 bytes.
std::optional<std::string> fileNameForName(std::string_view name);

}  // namespace notify
