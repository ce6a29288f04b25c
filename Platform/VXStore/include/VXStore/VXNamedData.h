// VXNamedData.h — small values kept under a name, shared by the processes of
// one user.
//
// Each value is a file of the user's own folder ($XDG_RUNTIME_DIR/VXStore, or
// without a runtime folder the user's private fallback folder "VXStore" in its
// own home, Kelvane/KRPlaces.h; mode 0700, owned by the user, not a link,
// refused otherwise), mode 0600: other processes of the user read it, other
// users can neither read nor write it, and a file planted by another user is
// ignored. A user with neither folder has no values (kVXStoreErrFileNotFound).
// A value is replaced atomically, so a reader sees the old value or the new
// one. Names are 1 to 200 bytes; a name is encoded into the file name so that
// no name reaches outside the folder.
#pragma once

#include "VXStore/VXStoreBase.h"

#include <stddef.h>

KR_EXTERN_C_BEGIN

enum {
  kVXNamedDataKindUser = 0,    // the only kind: the calling user's values
  kVXNamedDataMaxLength = 4096,
};

// Copies the value into buffer (up to capacity bytes) and gives its whole
// length. kVXStoreErrFileNotFound when there is no value; kVXStoreErrBadLength
// when the value does not fit.
[[nodiscard]] KR_EXPORT OSStatus _VXGetNamedData(const char* name, uint32_t kind, void* buffer, size_t capacity,
                                                 size_t* outLength);
// Stores the value (0 to kVXNamedDataMaxLength bytes).
[[nodiscard]] KR_EXPORT OSStatus _VXSetNamedData(const char* name, uint32_t kind, const void* bytes, size_t length);

KR_EXTERN_C_END
