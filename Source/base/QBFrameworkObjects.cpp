// QBFrameworkObjects.cpp — the library's bundle, its file manager, the home folder.
#include "base/QBFrameworkObjects.h"

#include "base/QBBundleObjects.h"

#include "Quaybell/base/QBLogging.h"

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZFileManager.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The current user's name from the user database, or null.
kr::Ref<KRStringRef> currentUserName() {
  // The strings of the user record lie in this buffer, so it must live until pw_name has been
  // used.
  std::vector<char> buffer(16384);
  struct passwd entry = {};
  struct passwd* found = nullptr;
  // A missing user is not an error to getpwuid_r: it returns 0 and leaves found null, hence both
  // tests.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return nullptr;
  return kr::makeString(found->pw_name);
}

}  // namespace

KRTypeRef _QBGetBundle(void) {
  // The initialiser runs once even when threads race, and a null result is remembered too, so a
  // failure is not tried again.
  static const KRTypeRef bundle = []() -> KRTypeRef {
    const std::string path =
        kr::places::rooted("/System/Library/Frameworks/Stratabase.framework/Frameworks/Quaybell.framework");
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), TRUE));
    if (!url) return nullptr;
    return Quaybell::bundleObjects().createUnique(nullptr, url);
  }();
  return bundle;
}

RZFileManager* _QB_frameworkFileManager(void) {
  // Leaked on purpose, so the manager is still usable while the process exits.
  static RZFileManager* const manager = RZFileManager::make().leak();
  return manager;
}

KRStringRef GetHomeDirectoryPath() {
  static const KRStringRef home = []() -> KRStringRef {
    KRStringRef path = KRCopyHomeDirectoryPath();
    // The user's name is looked up only for this message.
    if (!path) QB_LOG_DEBUG(_QBDefaultLog(), "Unable to get home directory for user %@.", currentUserName());
    return path;
  }();
  return home;
}
