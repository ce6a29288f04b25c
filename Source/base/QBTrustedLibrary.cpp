// QBTrustedLibrary.cpp — opening a checked library of the platform root.
#include "base/QBTrustedLibrary.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPlaces.h"
#include "Quaybell/base/QBLogging.h"

namespace Quaybell {
namespace {

// A regular file of root, or outside privileged programs of the effective
// user, that nobody else may write.
bool trusted(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const bool privileged = ::getauxval(AT_SECURE) != 0;
  const bool owner = status.st_uid == 0 || (!privileged && status.st_uid == ::geteuid());
  return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool isTrustedPlatformFile(int fd) { return trusted(fd); }

int readTrustedFile(const std::string& absolutePath, size_t maxSize, std::vector<uint8_t>& out) {
  const std::string path = kr::places::rooted(absolutePath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  int result = EPERM;
  if (trusted(fd)) result = kr::readDescriptorBounded(fd, maxSize, out);
  ::close(fd);
  return result;
}

void* openTrustedLibrary(const std::string& absolutePath, int mode, TrustedLibraryFailure* failure, std::string* text) {
  const auto fail = [&](TrustedLibraryFailure why, const char* message) -> void* {
    if (failure) *failure = why;
    if (text) *text = message ? message : "";
    return nullptr;
  };
  const std::string path = kr::places::rooted(absolutePath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(TrustedLibraryFailure::Missing, ::strerror(errno));
  if (!trusted(fd)) {
    ::close(fd);
    return fail(TrustedLibraryFailure::Untrusted, "its owner or mode is not trusted");
  }
  const std::string loaded = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(loaded.c_str(), mode);
  const char* error = handle ? nullptr : ::dlerror();
  const std::string message = error ? error : "";
  // The loader knows a loaded library by the name it was opened with, and
  // answers a later open of the same name with it. The descriptor therefore
  // stays open while the library is loaded: closed, its number would come
  // back for the next library, and "/proc/self/fd/<n>" would hand out this
  // one instead.
  if (!handle) {
    ::close(fd);
    return fail(TrustedLibraryFailure::LoadFailed, message.c_str());
  }
  if (failure) *failure = TrustedLibraryFailure::None;
  return handle;
}

void* openTrustedLibraryLogged(const std::string& absolutePath, int mode) {
  TrustedLibraryFailure failure = TrustedLibraryFailure::None;
  std::string text;
  void* opened = openTrustedLibrary(absolutePath, mode, &failure, &text);
  if (failure == TrustedLibraryFailure::LoadFailed || failure == TrustedLibraryFailure::Untrusted) {
    const std::string path = kr::places::rooted(absolutePath);
    if (failure == TrustedLibraryFailure::LoadFailed)
      QB_LOG_ERROR(*_QBDefaultLog(), "Could not open %{public}s: %{public}s", path.c_str(), text.c_str());
    else
      QB_LOG_ERROR(*_QBDefaultLog(), "Not loading %{public}s: its owner or mode is not trusted", path.c_str());
  }
  return opened;
}

}  // namespace Quaybell
