// FSNodeBookmarkRecord.h — the path and the identity (name, file identifier,
// creation date) that bookmark data records, read in place without making any
// object, for the lookups that compare them with many paths and nodes.
//
// Guarantees:
// - Reads only the bytes of the data (no file system, no allocation) and
//   never reads outside them; any bytes are safe input.
// - For data that the platform's bookmark reader accepts, the answer agrees
//   with the recorded values it gives: found (the same values), none, or
//   ask-the-platform for what this reader does not handle itself (a text that
//   is not ASCII, a key recorded twice, an integer the platform reads by its
//   own rule). Damage in parts of the data that the values do not depend on is
//   not looked for.
// - The view points into the data and lives as long as it does.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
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

// What a full bookmark records of its item's identity, as
// FSNodeBookmarks::getNameFileIdentifierCreationDateForBookmarkData reads it.
struct FSNodeBookmarkIdentity {
  std::string_view name;    // points into the data
  uint64_t fileIdentifier;  // 0 when none is recorded or the volume keeps none
  double creationDate;      // 0.0 when none is recorded
};

// The recorded identity of full-form data: none for the path form, for data
// the platform cannot read and for a bookmark that records no name.
FSNodeBookmarkPathLookup FSNodeBookmarkFindRecordedIdentity(KRDataRef data, FSNodeBookmarkIdentity* identity) noexcept;
// The same over length bytes at bytes (a store's unit in place).
FSNodeBookmarkPathLookup FSNodeBookmarkFindRecordedIdentity(const uint8_t* bytes, size_t length,
                                                            FSNodeBookmarkIdentity* identity) noexcept;
