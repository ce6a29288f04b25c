// KROwnedFolder.h — folders used only when they are what their use needs:
// a real folder of the right owner that nobody else may change.
//
// Guarantees:
// - The folder is opened without following a link in its last component, and
//   every check is made on the open descriptor: a directory, owned by the
//   owner given, with no permission bits (of 0777) beyond the mode given. A
//   caller that reaches what is inside through the descriptor never uses a
//   folder swapped in after the check.
// - Folders are made only for the effective user (a folder made for another
//   user would have the wrong owner). A folder made here gets exactly its
//   mode, and missing folders above it exactly 0700, whatever the umask.
// - Refusals set errno: ELOOP or ENOTDIR for a link, ENOTDIR for an item that
//   is no folder, EPERM for another owner or a mode that lets others in. Other
//   failures keep the system's errno.
// - Thread-safe; nothing is kept between calls.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRFileDescriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kr {

// Opens the folder at path (relative to the folder open at `at`, or to the
// working folder with AT_FDCWD; an absolute path ignores `at`), making it and
// the folders missing above it first when `create` is set and `owner` is the
// effective user. `seen`, when given, receives the folder's status whenever
// it was opened, refused or not. Answers the descriptor (close-on-exec), or
// none with errno set.
KR_EXPORT FileDescriptor openOwnedFolder(int at, const std::string& path, uid_t owner, mode_t mode, bool create,
                                         struct stat* seen = nullptr) noexcept;

// The effective user's private folder (mode 0700) at the path.
KR_EXPORT FileDescriptor openPrivateFolder(const std::string& path, bool create) noexcept;

}  // namespace kr
