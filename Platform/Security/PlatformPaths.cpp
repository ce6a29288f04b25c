// The platform root and users' homes under it, from Kelvane's places.
#include "Security/PlatformPaths.h"

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRPlaces.h"

#include <unistd.h>

#include <cstdlib>

namespace sec {

std::string platformRoot() {
  std::string root = kr::places::rootPrefix();
  return root.empty() ? "/" : root;
}

std::string inPlatformRoot(std::string_view absolutePath) { return kr::places::rooted(absolutePath); }

std::string userHome(uid_t uid) {
  // The effective user's $HOME comes first; the user database's entry is
  // Kelvane's home folder.
  const char* env = uid == geteuid() ? kr::environment::value("HOME") : nullptr;
  if (!env || env[0] != '/') return kr::places::homeDirectory(uid).value_or(std::string());
  std::string home = kr::places::rooted(env);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::string userLibrary(uid_t uid) {
  std::string home = userHome(uid);
  if (home.empty()) return {};
  return home == "/" ? "/Library" : home + "/Library";
}

}  // namespace sec
