// PrivateFiles.h — the folders signatures are written into, files reached
// below an open folder, files replaced atomically, and files read with a
// size bound.
//
// Private folders (a real folder of the effective user with no permission
// bits for the group or others, checked on its open descriptor) are
// Kelvane's: kr::openPrivateFolder (Kelvane/KROwnedFolder.h). Every file
// below an open folder is reached relative to its descriptor without
// following links. Files are replaced as Kelvane replaces them
// (Kelvane/KRFileAtomic.h): a temporary file in the same folder, flushed to
// disk, renamed over the old name, and the folder flushed: a reader sees the
// old or the new file, never a torn one. Every call is thread-safe and sets
// errno on failure.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sec {

// Opens a folder for writing signatures into it (a bundle's own folder):
// made with mode 0755 when missing and create is set; it must be a real
// folder. Returns the descriptor or -1.
KR_EXPORT int openFolder(const std::string& path, bool create) noexcept;

// Opens a relative path below folder without following any symbolic link on
// the way and without leaving the folder ("..", absolute paths and links are
// refused with ELOOP, EXDEV or ENOENT). flags as for open(); O_CLOEXEC is added.
KR_EXPORT int openBeneath(int folder, const char* relativePath, int flags) noexcept;

// Replaces (or, with noReplace, creates: EEXIST when it exists) the file name
// (one path component) inside the folder atomically, with the mode given.
[[nodiscard]] KR_EXPORT bool writeFileAtomically(int folder, const char* name, std::span<const uint8_t> bytes, mode_t mode,
                                   bool noReplace = false) noexcept;

// The whole content of a regular file, at most maxSize bytes (EFBIG for a
// larger one; read as Kelvane/KRFileRead.h reads), opened without following a
// link: below folder as openBeneath
// does, or, with AT_FDCWD, at a path whose last component is no link. The file's status goes to *status when given.
KR_EXPORT std::optional<std::vector<uint8_t>> readFileBounded(int folder, const char* name, size_t maxSize,
                                                             struct stat* status = nullptr);
// The same from an open descriptor, read from its start with pread.
KR_EXPORT std::optional<std::vector<uint8_t>> readDescriptorBounded(int fd, size_t maxSize, struct stat* status = nullptr);

}  // namespace sec
