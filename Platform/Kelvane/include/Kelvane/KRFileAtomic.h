// KRFileAtomic.h — replacing a file so that readers and crashes see either
// the old contents or the new ones, never a mix.
//
// How: the bytes go to a new file in the same folder (an unnamed O_TMPFILE
// file where the file system supports it, so that a writer killed before the
// end leaves nothing behind; else a hidden ".<name>.XXXXXX" file that is
// removed on every failure), which is given its mode, written in full,
// fsynced, and renamed over the destination; then the folder is fsynced so
// that the rename itself survives a crash. The destination's old owner,
// extended attributes and links are not carried over: the file is new.
//
// Every function is thread-safe (it shares nothing between calls).
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <string>
#include <string_view>

KR_EXTERN_C_BEGIN

// Writes the data to the file URL's path with the mode (permission bits,
// applied exactly, not through the umask). On failure returns false and, when
// error is not NULL, stores an owned error of the POSIX domain in *error
// (when the object layer that makes errors is loaded; NULL otherwise).
KR_EXPORT Boolean _KRDataWriteToURLAtomically(KRDataRef data, KRURLRef url, uint16_t mode, KRErrorRef* error);

KR_EXTERN_C_END

namespace kr {

// The same for a path; returns 0 or a Linux errno value.
[[nodiscard]] KR_EXPORT int writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace kr
