// Service folders and the file names of services.
#include "DWQ/DWQServiceFolder.h"

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/KRPlaces.h"
#include "Security/YJDigest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwq {

namespace {

// Works out which folder holds the services of the system or of a user and which file stands for a
// service name, then opens the folder, locks the name and builds the socket address. A caller
// takes a ServiceLocation to openServiceFolder and uses the descriptor, with the result of
// serviceFileName, for lockServiceFile and serviceAddress. Failure shows as an empty string, -1 or
// false.
constexpr const char* kFolderName = "quaybell-services";

// Variables are read as Kelvane/KREnvironment.h reads them: a privileged
// program's caller cannot move the services it reaches.
std::string baseFolder() {
  const char* base = kr::environment::value("QBD_SERVICE_BASE");
  return base && *base ? std::string(base) : std::string();
}

bool isDirectoryOwnedBy(const std::string& path, uid_t uid) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

// Root's under any base: only root may answer for the system.
ServiceLocation systemServiceLocation() {
  std::string base = baseFolder();
  return ServiceLocation{base.empty() ? "/run/quaybell-services" : base + "/system", 0, true};
}

ServiceLocation userServiceLocation(uid_t uid) {
  if (uid == 0) return systemServiceLocation();
  std::string base = baseFolder();
  if (!base.empty()) return ServiceLocation{base + "/uid-" + std::to_string(uid), uid, false};
  // XDG_RUNTIME_DIR describes the calling process's own user, so it is not consulted for any other
  // uid. A relative value is passed over.
  if (uid == ::geteuid()) {
    const char* runtime = kr::environment::value("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return ServiceLocation{std::string(runtime) + "/" + kFolderName, uid, false};
  }
  std::string runtime = "/run/user/" + std::to_string(uid);
  if (isDirectoryOwnedBy(runtime, uid)) return ServiceLocation{runtime + "/" + kFolderName, uid, false};
  // No runtime folder: a private folder in the user's own home, never a fixed
  // name in a folder that other users may write.
  return ServiceLocation{kr::places::privateFallbackDirectory(uid, kFolderName).value_or(std::string()), uid, false};
}

std::string serviceFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name.find('\0') != std::string_view::npos) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string file;
  file.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more still gives a kHex index from 0 to 15.
    auto c = static_cast<unsigned char>(name[i]);
    // A dot is plain except in first place, so no result is "." or ".." or looks like a lock file.
    // For example, ".a/b" becomes "%2Ea%2Fb".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  if (file.size() <= kMaxPlainFileName) return file;
  auto digest = sec::sha256({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  // A plain name never contains "~", which is encoded as "%7E", so a hashed name cannot equal a
  // plain one. With 16 digest bytes in hex it is 33 characters long.
  std::string hashed = "~";
  for (size_t i = 0; i < 16; ++i) {
    hashed += kHex[digest[i] >> 4];
    hashed += kHex[digest[i] & 15];
  }
  return hashed;
}

std::string lockFileName(const std::string& serviceFile) { return "." + serviceFile + ".lock"; }

int openServiceFolder(const ServiceLocation& location, bool create, std::string* error) {
  if (location.folder.empty()) {
    fail(error, "user " + std::to_string(location.owner) + " has no folder for services");
    return -1;
  }
  const mode_t mode = location.system ? 0755 : 0700;
  if (create) {
    std::string base = baseFolder();
    // A test's base folder is made on demand, open to every user.
    if (!base.empty() && location.folder.compare(0, base.size(), base) == 0) ::mkdir(base.c_str(), 0755);
  }
  struct stat seen {};
  kr::FileDescriptor fd = kr::openOwnedFolder(AT_FDCWD, location.folder, location.owner, mode, create, &seen);
  if (fd.get() >= 0) return fd.release();
  // Saved at once, since building the strings below may change errno.
  const int rc = errno;
  std::string why = std::strerror(rc);
  if (rc == EPERM && seen.st_uid != location.owner) {
    why = "owned by user " + std::to_string(seen.st_uid) + ", not " + std::to_string(location.owner);
  } else if (rc == EPERM) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", unsigned(seen.st_mode & 07777));
    why = std::string("mode ") + octal + " lets other users in";
  }
  fail(error, location.folder + ": " + why);
  return -1;
}

bool serviceNameIsFree(const std::string& name, bool privileged, std::string* why) {
  const std::string file = serviceFileName(name);
  if (file.empty()) return fail(why, "\"" + name + "\" cannot be a service name");
  // Asking creates the folder if need be, because the test works by really taking the lock.
  const int folder = openServiceFolder(privileged ? systemServiceLocation() : userServiceLocation(::geteuid()), true, why);
  if (folder < 0) return false;
  const int lock = lockServiceFile(folder, file, name, why);
  ::close(folder);
  if (lock < 0) return false;
  ::close(lock);  // the lock ends with the descriptor
  // Nothing is held on return, so the answer describes only the moment of the test.
  return true;
}

int lockServiceFile(int folderFD, const std::string& file, const std::string& name, std::string* why) {
  const int lock = ::openat(folderFD, lockFileName(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The flock marks the name as taken, not the file's existence, so a lock file left behind does
  // not block the next listener. The caller keeps the name for as long as it holds the descriptor
  // open.
  if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) return lock;
  const int rc = errno;
  if (lock >= 0) ::close(lock);
  fail(why, rc == EWOULDBLOCK ? "another process listens on " + name : "cannot lock " + name + ": " + std::strerror(rc));
  return -1;
}

bool serviceAddress(int folderFD, const std::string& file, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Going through the open folder's descriptor keeps the path short however deep the folder lies.
  // The address works only while folderFD stays open in this process.
  int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folderFD, file.c_str());
  // snprintf's count leaves out the terminator, so a count equal to the buffer size already means
  // a cut-off path.
  if (n < 0 || size_t(n) >= sizeof address.sun_path) return false;
  // With folder 5 and file "a.b" the path has 19 characters, and the length adds the terminator
  // and the offset of sun_path.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size_t(n) + 1);
  return true;
}

}  // namespace dwq
