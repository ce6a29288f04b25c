// ProtectedBundles.cpp — the per-user registry of protected application
// bundles, their exceptions, and the write bits of their items.
#include "System/ProtectedBundles.h"

#include "Kelvane/KRFileAtomic.h"
#include "Security/PlatformPaths.h"
#include "System/Sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

// Keeps a text file per effective user that lists protected bundle folders and the signers
// excepted for each. The registering calls take an open folder, turn its descriptor into a path
// and then, under one file lock, read the whole registry, change it in memory and write it back.
// Registering also clears the write bits of the folder's items, and unregistering gives the
// owner's bit back, in both cases after the registry is written. The two queries in sys read the
// registry afresh on each call without taking the lock. Status results are 0 or an errno value.
const char* const kSandboxAppBundlePlatformTeamId = "PLATFORM";

namespace {

// One line of the registry: the absolute path, then each exception after a tab, as in "/Apps/A",
// tab, "TEAM:app.id".
struct Entry {
  std::string path;
  std::vector<std::string> exceptions;  // "team:identifier"
};

std::string registryFolder() { return sec::userLibrary(geteuid()) + "/Sandbox"; }
std::string registryPath() { return registryFolder() + "/ProtectedBundles"; }

// Creates each missing level in turn: "/a/b" makes /a and then /a/b. Levels that exist are
// accepted as they are, and the path is taken as absolute even without a leading slash.
int makeFolders(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string piece;
  while (std::getline(parts, piece, '/')) {
    if (piece.empty()) continue;
    partial += "/" + piece;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// A registry that does not exist reads as an empty list. Lines that do not begin with an absolute
// path are dropped, and empty exception fields are skipped.
std::vector<Entry> readRegistry() {
  std::vector<Entry> entries;
  std::ifstream in(registryPath());
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    Entry e;
    if (!std::getline(fields, e.path, '\t') || e.path.empty() || e.path[0] != '/') continue;
    std::string exception;
    while (std::getline(fields, exception, '\t'))
      if (!exception.empty()) e.exceptions.push_back(exception);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Writes the format that readRegistry() splits, replacing the whole list. Call it with the
// RegistryLock held since before the read, or another process's change could be lost.
int writeRegistry(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    text += e.path;
    for (const std::string& x : e.exceptions) text += "\t" + x;
    text += "\n";
  }
  return kr::writeFileAtomically(registryPath(), text, 0600);
}

// Holds an exclusive flock of the registry's lock file for its lifetime.
class RegistryLock {
 public:
  // May block until another holder lets go. A constructor returns no status, so callers must check
  // error() before they touch the registry. The lock sits on a file of its own, which stays in
  // place while the registry is rewritten.
  RegistryLock() {
    if ((error_ = makeFolders(registryFolder())) != 0) return;
    fd_ = open((registryPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    // A signal may interrupt the wait, so EINTR tries again; other errors are kept for error(),
    // and the destructor still closes the descriptor.
    while (flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
  }
  ~RegistryLock() {
    if (fd_ >= 0) close(fd_);
  }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The absolute path of the folder open at fd (a directory, else ENOTDIR).
int folderPath(int fd, std::string* out) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return EBADF;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  char buffer[4096];
  // The kernel's link names the folder with symbolic links resolved, so a folder opened through a
  // link is registered under its real path. readlink adds no terminator, hence the explicit length
  // below.
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return errno ? errno : EBADF;
  out->assign(buffer, size_t(n));
  return 0;
}

bool gClearing = true;
int changeMode(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;  // links are never followed
  mode_t mode = st->st_mode & 07777;
  // Clearing takes write from everyone, restoring gives it back to the owner only: 0775 becomes
  // 0555 and later 0755. Search bits stay, so the walk can still enter folders it has already
  // changed.
  mode_t next = gClearing ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  if (next != mode) chmod(path, next);
  return 0;
}

void setWritable(const std::string& path, bool writable) {
  // nftw keeps no context argument; the registry lock serialises the callers.
  gClearing = !writable;
  // FTW_PHYS reports links instead of following them, which keeps the walk inside the bundle. At
  // most 16 descriptors are open at a time.
  nftw(path.c_str(), changeMode, 16, FTW_PHYS);
}

// Tab and newline separate the registry's fields and lines, and ':' joins team and identifier, so
// none may occur inside a value. Null and empty are refused too.
bool validField(const char* s) {
  if (!s || !*s) return false;
  for (const char* p = s; *p; ++p)
    if (*p == '\t' || *p == '\n' || *p == ':') return false;
  return true;
}

}  // namespace

// A folder already registered returns EEXIST, yet its write bits are cleared again, so calling
// anew covers items added since. Its exceptions are kept.
int sandbox_register_app_bundle_0(int fd) {
  std::string path;
  if (int e = folderPath(fd, &path)) return e;
  RegistryLock lock;
  if (lock.error()) return lock.error();
  std::vector<Entry> entries = readRegistry();
  bool known = false;
  for (const Entry& e : entries) known = known || e.path == path;
  if (!known) {
    entries.push_back({path, {}});
    // Leaving here on a failed write keeps the file modes as they were, so no bundle is made
    // read-only without being listed.
    if (int e = writeRegistry(entries)) return e;
  }
  setWritable(path, false);
  return known ? EEXIST : 0;
}

// The bundle must be registered already, else ENOENT; a pair that is already listed gives EEXIST
// without a write. File modes are not touched.
int sandbox_register_app_bundle_exception(int fd, const char* teamIdentifier, const char* signingIdentifier) {
  if (!validField(teamIdentifier) || !validField(signingIdentifier)) return EINVAL;
  std::string path;
  if (int e = folderPath(fd, &path)) return e;
  RegistryLock lock;
  if (lock.error()) return lock.error();
  std::vector<Entry> entries = readRegistry();
  const std::string exception = std::string(teamIdentifier) + ":" + signingIdentifier;
  for (Entry& e : entries) {
    if (e.path != path) continue;
    for (const std::string& x : e.exceptions)
      if (x == exception) return EEXIST;
    e.exceptions.push_back(exception);
    return writeRegistry(entries);
  }
  return ENOENT;
}

// The bundle's exceptions go with its entry, so registering it again starts with none.
int sandbox_unregister_app_bundle(int fd) {
  std::string path;
  if (int e = folderPath(fd, &path)) return e;
  RegistryLock lock;
  if (lock.error()) return lock.error();
  std::vector<Entry> entries = readRegistry();
  std::vector<Entry> kept;
  for (Entry& e : entries)
    if (e.path != path) kept.push_back(std::move(e));
  // Moving entries out leaves the size of the old list unchanged, so equal sizes mean that no path
  // matched.
  if (kept.size() == entries.size()) return ENOENT;
  if (int e = writeRegistry(kept)) return e;
  setWritable(path, true);
  return 0;
}

namespace sys {

// Returns the first registered folder, in file order, that contains the path. Relative and empty
// paths have no answer.
std::optional<std::string> protectedBundleContaining(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  for (const Entry& e : readRegistry())
    if (pathWithinFolder(path, e.path)) return e.path;
  return std::nullopt;
}

// The bundle path must equal the registered one exactly, so pass the result of
// protectedBundleContaining() rather than a path inside the bundle.
bool protectedBundleHasException(std::string_view bundlePath, std::string_view teamIdentifier,
                                 std::string_view signingIdentifier) {
  const std::string exception = std::string(teamIdentifier) + ":" + std::string(signingIdentifier);
  for (const Entry& e : readRegistry())
    if (e.path == bundlePath)
      for (const std::string& x : e.exceptions)
        if (x == exception) return true;
  return false;
}

}  // namespace sys
