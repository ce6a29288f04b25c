// Opening a platform library at run time, after checking its file.
#include "base/QBTrustedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Quaybell/base/QBLogging.h"

namespace Quaybell {

namespace {

bool trusted(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const bool privileged = ::getauxval(AT_SECURE) != 0;
  const bool owner = status.st_uid == 0 || (!privileged && status.st_uid == ::geteuid());
  return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void* openTrustedLibrary(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* opened = nullptr;
  if (trusted(fd)) {
    const std::string loaded = "/proc/self/fd/" + std::to_string(fd);
    opened = ::dlopen(loaded.c_str(), flags);
    if (!opened) QB_LOG_ERROR(*_QBDefaultLog(), "Could not open %{public}s: %{public}s", path.c_str(), ::dlerror());
  } else {
    QB_LOG_ERROR(*_QBDefaultLog(), "Not loading %{public}s: its owner or mode is not trusted", path.c_str());
  }
  ::close(fd);
  return opened;
}

}  // namespace Quaybell
