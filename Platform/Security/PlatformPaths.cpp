// The platform root and users' homes under it.
#include "Security/PlatformPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace sec {

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string platformRoot() {
  const char* root = secure_getenv("QB_ROOT");
  if (!root || root[0] != '/') return "/";
  return std::string(withoutTrailingSlashes(root));
}

std::string inPlatformRoot(std::string_view absolutePath) {
  std::string root = platformRoot();
  if (root == "/") return std::string(absolutePath);
  return root + std::string(absolutePath);
}

std::string userHome(uid_t uid) {
  std::string home;
  const char* env = uid == geteuid() ? secure_getenv("HOME") : nullptr;
  if (env && env[0] == '/') {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry, *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !entry.pw_dir ||
        entry.pw_dir[0] != '/')
      return {};
    home = entry.pw_dir;
  }
  return inPlatformRoot(withoutTrailingSlashes(home));
}

std::string userLibrary(uid_t uid) {
  std::string home = userHome(uid);
  if (home.empty()) return {};
  return home == "/" ? "/Library" : home + "/Library";
}

}  // namespace sec
