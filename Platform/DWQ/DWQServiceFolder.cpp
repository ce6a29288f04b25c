// Service folders and the file names of services.
#include "DWQ/DWQServiceFolder.h"

#include "Security/YJDigest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwq {

namespace {

constexpr const char* kFolderName = "quaybell-services";

std::string baseFolder() {
  const char* base = std::getenv("QBD_SERVICE_BASE");
  return base && *base ? std::string(base) : std::string();
}

bool isDirectoryOwnedBy(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

ServiceLocation systemServiceLocation() {
  std::string base = baseFolder();
  if (base.empty()) return ServiceLocation{"/run/quaybell-services", 0, true};
  struct stat st {};
  uid_t owner = ::stat(base.c_str(), &st) == 0 ? st.st_uid : ::geteuid();
  return ServiceLocation{base + "/system", owner, true};
}

ServiceLocation userServiceLocation(uid_t uid) {
  if (uid == 0) return systemServiceLocation();
  std::string base = baseFolder();
  if (!base.empty()) return ServiceLocation{base + "/uid-" + std::to_string(uid), uid, false};
  if (uid == ::geteuid()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return ServiceLocation{std::string(runtime) + "/" + kFolderName, uid, false};
  }
  std::string runtime = "/run/user/" + std::to_string(uid);
  if (isDirectoryOwnedBy(runtime, uid)) return ServiceLocation{runtime + "/" + kFolderName, uid, false};
  return ServiceLocation{"/tmp/" + std::string(kFolderName) + "-" + std::to_string(uid), uid, false};
}

std::string serviceFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name.find('\0') != std::string_view::npos) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string file;
  file.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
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
  std::string hashed = "~";
  for (size_t i = 0; i < 16; ++i) {
    hashed += kHex[digest[i] >> 4];
    hashed += kHex[digest[i] & 15];
  }
  return hashed;
}

std::string lockFileName(const std::string& serviceFile) { return "." + serviceFile + ".lock"; }

int openServiceFolder(const ServiceLocation& location, bool create, std::string* error) {
  const mode_t mode = location.system ? 0755 : 0700;
  bool created = false;
  if (create) {
    std::string base = baseFolder();
    // A test's base folder is made on demand; the machine's parents exist.
    if (!base.empty() && location.folder.compare(0, base.size(), base) == 0) ::mkdir(base.c_str(), 0755);
    if (::mkdir(location.folder.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      fail(error, "cannot create " + location.folder + ": " + std::strerror(errno));
      return -1;
    }
  }
  int fd = ::open(location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail(error, location.folder + ": " + std::strerror(errno));
    return -1;
  }
  struct stat st {};
  std::string why;
  // A folder made here gets exactly its mode, whatever the umask.
  if (created && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, mode);
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (st.st_uid != location.owner) {
    why = "owned by user " + std::to_string(st.st_uid) + ", not " + std::to_string(location.owner);
  } else if (st.st_mode & (location.system ? 022 : 077)) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", unsigned(st.st_mode & 07777));
    why = std::string("mode ") + octal + " lets other users in";
  }
  if (!why.empty()) {
    ::close(fd);
    fail(error, location.folder + ": " + why);
    return -1;
  }
  return fd;
}

bool serviceAddress(int folderFD, const std::string& file, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folderFD, file.c_str());
  if (n < 0 || size_t(n) >= sizeof address.sun_path) return false;
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size_t(n) + 1);
  return true;
}

}  // namespace dwq
