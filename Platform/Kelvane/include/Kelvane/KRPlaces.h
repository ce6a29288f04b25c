// KRPlaces.h — where the platform's folders are.
//
// Guarantees:
// - Every platform folder (/Applications, /System/Library/…, /Library/…,
//   /System/Volumes/Data/…, a user's ~/Library/…, the temporary and runtime
//   folders) lies under one root folder: "/" unless the environment variable
//   QB_ROOT names another absolute folder (for tests and demos). The variable
//   is read at every call, so a test may change it; a value that is not an
//   absolute path counts as unset. Environment variables are read through
//   Kelvane/KREnvironment.h: a program started with raised privileges ignores
//   them.
// - A user's home folder is the user database's home folder of that user under
//   the root. The per-user data, state and runtime folders follow the XDG
//   locations of that user: for the current effective user $XDG_DATA_HOME,
//   $XDG_STATE_HOME and $XDG_RUNTIME_DIR when they hold absolute paths (taken
//   as they are), else ~/.local/share, ~/.local/state and
//   <root>/run/user/<uid>; for any other user always the defaults.
// - A private fallback folder is where a per-user folder goes when the user
//   has no runtime folder: <state folder>/<name>, inside the user's own home,
//   never a fixed name in a folder that every user may write (such as /tmp),
//   which another user could take first. Open it with
//   kr::openPrivateFolder (Kelvane/KROwnedFolder.h), which makes it 0700 and
//   checks it without following links.
// - Search paths by directory kind and domain mask come from one table and are
//   returned in domain order user, local, network, system. User-domain paths
//   begin with "~" unless the tilde is expanded. Nothing here touches the file
//   system except the user-database lookup; no folder is created.
// - Every function is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

// Directory kinds.
typedef uint64_t KRSearchPathDirectory;
enum : KRSearchPathDirectory {
  kKRApplicationDirectory = 1,
  kKRDemoApplicationDirectory = 2,
  kKRDeveloperApplicationDirectory = 3,
  kKRAdminApplicationDirectory = 4,
  kKRLibraryDirectory = 5,
  kKRDeveloperDirectory = 6,
  kKRUserDirectory = 7,
  kKRDocumentationDirectory = 8,
  kKRDocumentDirectory = 9,
  kKRCoreServiceDirectory = 10,
  kKRAutosavedInformationDirectory = 11,
  kKRDesktopDirectory = 12,
  kKRCachesDirectory = 13,
  kKRApplicationSupportDirectory = 14,
  kKRDownloadsDirectory = 15,
  kKRInputMethodsDirectory = 16,
  kKRMoviesDirectory = 17,
  kKRMusicDirectory = 18,
  kKRPicturesDirectory = 19,
  kKRPrinterDescriptionDirectory = 20,
  kKRSharedPublicDirectory = 21,
  kKRPreferencePanesDirectory = 22,
  kKRApplicationScriptsDirectory = 23,
  kKRItemReplacementDirectory = 99,  // no search path: see the file manager
  kKRAllApplicationsDirectory = 100,  // kinds 1-4
  kKRAllLibrariesDirectory = 101,     // kinds 5 and 6
  kKRTrashDirectory = 102,
};

// Domain masks. kKRCurrentUserHomeDomainMask names the current user's home
// like the user domain does. Bits without a meaning here add nothing.
typedef uint64_t KRSearchPathDomainMask;
enum : KRSearchPathDomainMask {
  kKRUserDomainMask = 1,
  kKRLocalDomainMask = 2,
  kKRNetworkDomainMask = 4,
  kKRSystemDomainMask = 8,
  kKRAllDomainsMask = 0xffff,
  kKRCurrentUserHomeDomainMask = 0x10000,
};

// The search paths of a directory kind in the domains of the mask, as an
// array of path strings (owned; empty when the kind has none there).
KR_EXPORT KRArrayRef KRCopySearchPathsForDirectoriesInDomains(KRSearchPathDirectory directory,
                                                               KRSearchPathDomainMask domainMask,
                                                               Boolean expandTilde);

// The current effective user's home folder under the root; NULL when the user
// database has no entry.
KR_EXPORT KRStringRef KRCopyHomeDirectoryPath(void);

KR_EXTERN_C_END

namespace kr::places {

// The root folder without a trailing "/" ("" for "/").
KR_EXPORT std::string rootPrefix();
// An absolute platform path under the root: rooted("/Library") is
// "<root>/Library". A path that is not absolute is returned unchanged.
KR_EXPORT std::string rooted(std::string_view absolutePath);

KR_EXPORT std::optional<std::string> homeDirectory(uid_t uid);
KR_EXPORT std::optional<std::string> currentHomeDirectory();
// The per-user data folder: the platform's per-user local directory.
KR_EXPORT std::optional<std::string> userDataDirectory(uid_t uid);
KR_EXPORT std::optional<std::string> runtimeDirectory(uid_t uid);
// The per-user state folder.
KR_EXPORT std::optional<std::string> userStateDirectory(uid_t uid);
// The user's private fallback folder of that name (one path component, not
// "." or ".."); none for a user without a home or an unusable name.
KR_EXPORT std::optional<std::string> privateFallbackDirectory(uid_t uid, std::string_view name);
// Where this system keeps private files of a user under that name (one path
// component): "quaybell-<name>" in the user's runtime folder when it has one
// (runtimeDirectory, when that is a folder the user owns), else the private
// fallback folder of the name; none when neither can be had. The folder may
// not exist yet: open it with openPrivateFolder (KROwnedFolder.h), which
// makes it for the user alone and refuses one that others may change.
KR_EXPORT std::optional<std::string> privateRuntimeFolder(uid_t uid, std::string_view name);
// $TMPDIR when it is absolute, else <root>/tmp; never with a trailing "/".
KR_EXPORT std::string temporaryDirectory();

KR_EXPORT std::vector<std::string> searchPaths(KRSearchPathDirectory directory, KRSearchPathDomainMask domainMask,
                                               bool expandTilde);

}  // namespace kr::places
