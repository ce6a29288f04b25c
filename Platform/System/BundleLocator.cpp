// The nearest bundle folder above an executable.
#include "System/BundleLocator.h"

#include <sys/stat.h>

namespace sys {

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "Name.ext": a dot that neither starts nor ends the name.
bool hasPathExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace

std::string enclosingBundlePath(std::string_view executablePath) {
  if (executablePath.empty() || executablePath[0] != '/') return {};
  std::string_view dir = executablePath.substr(0, executablePath.rfind('/'));
  while (!dir.empty()) {
    std::string_view name = dir.substr(dir.rfind('/') + 1);
    if (hasPathExtension(name)) {
      std::string candidate(dir);
      if (isRegularFile(candidate + "/Contents/Info.plist") || isRegularFile(candidate + "/Info.plist"))
        return candidate;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}

}  // namespace sys
