// FSNodeBookmarkRecord.h — the path that bookmark data records, read in place
// without making any object, for the lookups that compare it with many paths.
//
// Guarantees:
// - Reads only the bytes of the data (no file system, no allocation) and
//   never reads outside them; any bytes are safe input.
// - For data that the platform's bookmark reader accepts, the answer agrees
//   with the recorded path it gives: found (the same text), none, or
//   ask-the-platform for what this reader does not handle itself (a path that
//   is not ASCII, a key recorded twice). Damage in parts of the data that the
//   path does not depend on is not looked for.
// - The view points into the data and lives as long as it does.
#pragma once

#include "Kelvane/KRBase.h"

#include <string_view>

enum class FSNodeBookmarkPathLookup : uint8_t {
  found,       // *path is the recorded path
  none,        // the data records no path
  usePlatform  // read the path through the platform's reader instead
};

// The recorded path of full-form data (the platform's framing around a binary
// dictionary) or of path-form data (its bytes up to the first NUL; found only
// when they are ASCII, shorter than 1024 bytes and not empty).
FSNodeBookmarkPathLookup FSNodeBookmarkFindRecordedPath(KRDataRef data, std::string_view* path) noexcept;
