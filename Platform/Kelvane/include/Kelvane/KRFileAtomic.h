// KRFileAtomic.h — replacing a file so that readers and crashes see either
// the old contents or the new ones, never a mix.
//
// How: the bytes go to a new file in the same folder (an unnamed O_TMPFILE
// file where the file system supports it, so that a writer killed before the
// end leaves nothing behind; else a hidden ".<name>.<random hex>" file that is
// removed on every failure), which is given its mode, written in full,
// fsynced, linked in under a hidden ".<name>.<random hex>" name where it was
// unnamed, and renamed over the destination; then the folder is fsynced so
// that the rename itself survives a crash. A writer killed after the link
// and before the rename (or, with a named file, before the end) leaves its
// hidden file behind: removeLeftoverTemporaryFiles clears them for the one
// writer of a file. The destination's old owner,
// extended attributes and links are not carried over: the file is new. The
// folder form works on an open folder descriptor, so a folder checked once
// (say, a private one) cannot be swapped under the writer.
//
// Files that hold run-time state only (they lose their meaning with the
// machine's memory) may be written without either fsync (Durability::none):
// readers still see the old contents or the new ones, but a crash may lose
// the change.
//
// Every function is thread-safe (it shares nothing between calls).
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <cstdint>
#include <span>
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

// Whether the contents and the rename are made to survive a crash.
enum class Durability : uint8_t { synced, none };

// The same for a path; returns 0 or a Linux errno value (EINVAL for an empty
// path or one holding a NUL, EISDIR for one ending in "/", "." or "..").
[[nodiscard]] KR_EXPORT int writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);
// The same with the pieces written one after the other.
[[nodiscard]] KR_EXPORT int writeFileAtomically(const std::string& path, std::span<const std::string_view> pieces,
                                                mode_t mode);

// Replaces the file `name` (one path component) of the open folder with the
// pieces, one after the other; with noReplace only creates it (EEXIST when a
// file of that name exists, which then stays as it was). Returns 0 or a Linux
// errno value: EINVAL for a name that is empty, ".", "..", or holds a "/" or
// a NUL.
[[nodiscard]] KR_EXPORT int writeFileAtomicallyAt(int folder, std::string_view name,
                                                  std::span<const std::string_view> pieces, mode_t mode,
                                                  bool noReplace = false, Durability durability = Durability::synced);

// Whether `candidate` is a name the writers here give a temporary file on its
// way to `name`: exactly "." name "." and 16 lower-case hexadecimal digits.
KR_EXPORT bool isTemporaryNameFor(std::string_view name, std::string_view candidate) noexcept;

// Removes from the open folder the regular files under temporary names of
// `name` (isTemporaryNameFor): what writers killed between linking their
// file in and renaming it left behind, each as large as the file. Entries of
// other names, and links or folders of such a name, are left alone. Only for
// the one writer of `name` in the folder, while it is not writing: a live
// writer's temporary file would go too. Answers how many it removed, or -1
// with errno when the folder cannot be read.
[[nodiscard]] KR_EXPORT int removeLeftoverTemporaryFiles(int folder, std::string_view name) noexcept;

}  // namespace kr
