// The library's folders: the data vault and the preferences folders.
#include "base/QBPlaces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBErrors.h"
#include "base/QBNames.h"

namespace Quaybell::places {

namespace {

using kr::Ref;

// Empty for a null URL and when the path cannot be written into the buffer, so callers see one
// failure value.
std::string pathOf(KRURLRef url) {
  char path[4096];
  return url && KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(path), sizeof path)
             ? std::string(path)
             : std::string();
}

// Makes the directory and, when missing, the folders above it (mode 0700).
int makeDirectories(const std::string& path, mode_t mode, bool withParents) {
  // A directory that already exists counts as success and keeps the mode it has.
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
  // ENOENT says that a folder above is missing; any other error cannot be cured by making parents.
  if (errno != ENOENT || !withParents) return errno;
  const size_t slash = path.find_last_of('/');
  // Ends the recursion: with no slash, or only the leading one, there is no parent left to make.
  if (slash == std::string::npos || slash == 0) return ENOENT;
  // With only /a present, /a/b/c fails first, this call makes /a/b with 0700, and the mkdir below
  // then makes /a/b/c with the requested mode.
  if (int e = makeDirectories(path.substr(0, slash), 0700, true)) return e;
  // EEXIST is accepted again because another thread or process may have made the directory since
  // the first try.
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

uint16_t storeFileMode(uint32_t effectiveUID) noexcept { return effectiveUID != 0 ? 0600 : 0644; }

Ref<KRURLRef> directoryURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), TRUE));
}

Ref<KRURLRef> appending(KRURLRef folder, const std::string& name, bool isDirectory) {
  // Passing null through lets calls be nested, as in userPreferencesURL(), without a check at each
  // level.
  if (!folder) return nullptr;
  Ref<KRStringRef> component = kr::makeString(name);
  if (!component) return nullptr;
  return kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, folder, component, isDirectory));
}

Ref<KRURLRef> dataVaultURL(uint32_t uid, uint32_t effectiveUID) {
  std::optional<std::string> local = kr::places::userDataDirectory(uid);
  // The limit applies to the per-user folder alone, before the vault's name is added. A missing
  // folder is reported as ENOENT, one of 1024 bytes or more as ENAMETOOLONG.
  if (!local || local->size() >= 1024) {
    const int32_t number = local ? kRZPOSIXErrorENAMETOOLONG : kRZPOSIXErrorENOENT;
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to get path to user %lu storage: %i %s", static_cast<unsigned long>(uid),
                 number, RZPOSIXErrorGetMessage(number));
    return nullptr;
  }
  const std::string vault = *local + "/" + names::kDataVaultFolder;
  // The per-user folder is the platform's to provide; for the calling user it
  // is made when missing, never for another user.
  const bool ownFolder = uid == effectiveUID;
  // 0100 adds the owner's search bit, without which a directory cannot be entered: 0600 becomes
  // 0700, and root's 0644 becomes 0744. The mode follows the effective user, not the user whose
  // vault it is.
  if (int e = makeDirectories(vault, storeFileMode(effectiveUID) | 0100, ownFolder)) {
    // The Linux errno is translated first, since the message lookup expects the numbering of
    // RZPOSIXErrorDomain.
    const int32_t number = RZPOSIXErrorFromLinuxErrno(e);
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to create data vault URL for user %lu: %i %s",
                 static_cast<unsigned long>(uid), number, RZPOSIXErrorGetMessage(number));
    return nullptr;
  }
  return directoryURL(vault);
}

std::string dataVaultProblem() {
  const uint32_t uid = ::geteuid();
  std::optional<std::string> local = kr::places::userDataDirectory(uid);
  if (!local) return "the data folder of user " + std::to_string(uid) + ": the user has no home folder";
  const std::string vault = *local + "/" + names::kDataVaultFolder;
  if (int e = makeDirectories(vault, storeFileMode(uid) | 0100, true)) return vault + ": " + std::strerror(e);
  // An existing folder passes makeDirectories whatever its permissions, so writing and entering
  // are asked about separately.
  if (::access(vault.c_str(), W_OK | X_OK) != 0) return vault + ": " + std::strerror(errno);
  return {};
}

Ref<KRURLRef> userPreferencesURL() {
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return nullptr;
  // Uses the first library folder listed and only builds the URL; nothing is created here.
  return appending(directoryURL(libraries.front()), "Preferences", true);
}

Ref<KRURLRef> quaybellPreferencesFolderURL(bool create) {
  Ref<KRURLRef> folder = appending(userPreferencesURL(), names::kPreferencesFolder, true);
  if (folder && create) {
    const std::string path = pathOf(folder);
    // The process's umask narrows 0777, for example to 0755 under 022. Missing parents still get
    // 0700.
    if (int e = makeDirectories(path, 0777, true)) {
      Ref<const RZError> error = _QBMakeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(e), nullptr);
      Ref<KRStringRef> pathText = kr::makeString(path);
      QB_LOG_ERROR(_QBDefaultLog(), "Failed to create QB prefs directory %@: %@", pathText, error);
    }
  }
  return folder;
}

}  // namespace Quaybell::places
