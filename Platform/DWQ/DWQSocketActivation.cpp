// Listening sockets handed over by the service manager.
#include "DWQ/DWQSocketActivation.h"

#include "Kelvane/KREnvironment.h"
#include "Logging.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dwq {

namespace {

// Takes over listening sockets that the service manager passes from descriptor 3 upwards and
// announces in the environment. The first takeHandedListener call reads the variables and fills a
// process-wide store with descriptors accepted by listeningUnixStreamPath. Each request then
// removes one by its path, so a descriptor is handed out once.
constexpr int kFirstHandedDescriptor = 3;
constexpr long kMaxHanded = 64;

struct Handed {
  int fd;
  std::string path;
};

// What was handed over and is of no use: "descriptor <n> (not a listening
// Unix stream socket bound to a path)".
using Refused = std::vector<std::string>;

// A decimal number of at least one digit and nothing else; -1 otherwise.
long plainNumber(const char* text) {
  if (!text || !*text) return -1;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    // The bound is checked before multiplying, so value never exceeds 10,000,000,009, which a
    // 64-bit long holds.
    if (*c < '0' || *c > '9' || value > 1'000'000'000) return -1;
    value = value * 10 + (*c - '0');
  }
  return value;
}

std::vector<Handed> readHanded(Refused& refused) {
  std::vector<Handed> kept;
  // Read as every variable of the platform is: a privileged program ignores them.
  const long pid = plainNumber(kr::environment::value("LISTEN_PID"));
  const long count = plainNumber(kr::environment::value("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (pid != static_cast<long>(::getpid()) || count <= 0) return kept;
  for (long i = 0; i < count && i < kMaxHanded; ++i) {
    const int fd = kFirstHandedDescriptor + static_cast<int>(i);
    std::string path = listeningUnixStreamPath(fd);
    if (path.empty()) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        // Its daemon reports what it was handed and cannot use.
        QB_LOG_INFO(log(), "handed descriptor %d is not a listening Unix stream socket bound to a path: closed", fd);
        ::close(fd);
        refused.push_back("descriptor " + std::to_string(fd) + " (not a listening Unix stream socket bound to a path)");
      }
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    kept.push_back({fd, std::move(path)});
  }
  return kept;
}

struct Store {
  std::once_flag once;
  std::mutex lock;  // guards handed and refused; nothing nests inside
  std::vector<Handed> handed;
  Refused refused;
};

Store& readOnce() {
  static Store* instance = new Store;  // never destroyed: asked until exit
  std::call_once(instance->once, [] { instance->handed = readHanded(instance->refused); });
  return *instance;
}

}  // namespace

// Returns the bound path only for a Unix stream socket on which listen has been called, and an
// empty string in every other case. The descriptor is only inspected, never closed.
std::string listeningUnixStreamPath(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) return {};
  // getsockopt writes the size back through length, so it is reset before each call.
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return {};
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 1) return {};
  sockaddr_un address{};
  socklen_t addressLength = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) return {};
  const size_t pathLength = addressLength > offsetof(sockaddr_un, sun_path)
                                ? addressLength - offsetof(sockaddr_un, sun_path)
                                : 0;
  // An unnamed or abstract socket has no path in the file system.
  if (pathLength == 0 || address.sun_path[0] == '\0') return {};
  // The reported length may include the terminating NUL, so the text ends at the first NUL or at
  // that length.
  return std::string(address.sun_path, strnlen(address.sun_path, pathLength));
}

int takeHandedListener(const std::string& path) {
  Store& shared = readOnce();
  std::lock_guard<std::mutex> guard(shared.lock);
  for (auto it = shared.handed.begin(); it != shared.handed.end(); ++it) {
    if (it->path != path) continue;
    const int fd = it->fd;
    shared.handed.erase(it);
    return fd;
  }
  return -1;
}

std::vector<std::string> handedListenersNotTaken() {
  Store& shared = readOnce();
  std::lock_guard<std::mutex> guard(shared.lock);
  std::vector<std::string> left = shared.refused;
  for (const Handed& handed : shared.handed) left.push_back(handed.path);
  return left;
}

std::string whyHandedListenersAreUnused() {
  const std::vector<std::string> left = handedListenersNotTaken();
  if (left.empty()) return {};
  std::string why = "the service manager handed over sockets that no service of this daemon listens on:";
  for (const std::string& socket : left) why += " " + socket;
  return why;
}

}  // namespace dwq
