// The trust store: a root-controlled folder of public keys.
#include "Security/TrustStore.h"

#include "Kelvane/KREnvironment.h"
#include "Security/PlatformPaths.h"
#include "Security/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace sec {

namespace {

constexpr size_t kMaxKeyFileSize = 16 * 1024;
constexpr int kMaxKeyFiles = 256;

// Keys already parsed, by the identity of their file: only the store's owner
// can change a key file, and any change gives it a new size, modification or
// change time.
struct CachedKey {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified, changed;
  PublicKey key;
};
std::mutex cacheLock;  // guards cache; nothing nests inside
std::vector<CachedKey> cache;  // guarded by cacheLock
constexpr size_t kMaxCachedKeys = 64;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::optional<PublicKey> cachedKey(const struct stat& st) {
  std::lock_guard lock(cacheLock);
  for (const CachedKey& c : cache)
    if (c.device == st.st_dev && c.inode == st.st_ino && c.size == st.st_size && sameTime(c.modified, st.st_mtim) &&
        sameTime(c.changed, st.st_ctim))
      return c.key;
  return std::nullopt;
}

void rememberKey(const struct stat& st, const PublicKey& key) {
  std::lock_guard lock(cacheLock);
  if (cache.size() >= kMaxCachedKeys) cache.erase(cache.begin());
  cache.push_back({st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, key});
}

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// The owners whose store the process may trust.
bool acceptableOwner(uid_t owner, bool overridden) {
  return owner == 0 || (overridden && owner == geteuid());
}

bool acceptableEntry(const struct stat& st, bool overridden) {
  return acceptableOwner(st.st_uid, overridden) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string trustStorePath() {
  if (const char* path = kr::environment::value("QB_TRUST_STORE"); path && path[0] == '/') return path;
  return inPlatformRoot("/System/Library/Security/CodeSigningKeys");
}

std::optional<PublicKey> trustedKeyWithID(const SHA256Digest& keyID) {
  bool overridden = kr::environment::value("QB_TRUST_STORE") != nullptr;
  std::string path = trustStorePath();
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  struct stat st;
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || !acceptableEntry(st, overridden)) {
    ::close(folder);
    return std::nullopt;
  }
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(folder));
  if (!dir) {
    ::close(folder);
    return std::nullopt;
  }
  int seen = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    size_t length = std::strlen(entry->d_name);
    if (length <= 4 || std::strcmp(entry->d_name + length - 4, ".pem") != 0) continue;
    if (++seen > kMaxKeyFiles) break;
    int fd = openBeneath(dirfd(dir.get()), entry->d_name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat keyStatus;
    std::optional<PublicKey> key;
    if (::fstat(fd, &keyStatus) == 0 && S_ISREG(keyStatus.st_mode) && acceptableEntry(keyStatus, overridden)) {
      key = cachedKey(keyStatus);
      if (!key) {
        auto bytes = readDescriptorBounded(fd, kMaxKeyFileSize);
        if (bytes) key = parsePublicKey({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
        if (key) rememberKey(keyStatus, *key);
      }
    }
    ::close(fd);
    if (key && key->keyID == keyID) return key;
  }
  return std::nullopt;
}

namespace {

// The key files' names as the folder listed them, kept with the folder's
// state: adding, removing or renaming an entry changes the folder's
// modification time, so while that is the same the names are too and only
// the files themselves need a look.
struct KeyListing {
  std::string path;
  struct stat folder {};
  std::vector<std::string> names;
};
// Never destroyed, as the checks that read them may still run while the
// process exits.
std::mutex& listingLock = *new std::mutex;
KeyListing& listing = *new KeyListing;  // guarded by listingLock

bool sameFolderState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

// The ".pem" names of the folder, at most kMaxKeyFiles as the look-up reads.
std::vector<std::string> keyFileNames(const std::string& path, const struct stat& folderStatus) {
  {
    std::lock_guard lock(listingLock);
    if (listing.path == path && sameFolderState(listing.folder, folderStatus)) return listing.names;
  }
  std::vector<std::string> names;
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return names;
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(folder));
  if (!dir) {
    ::close(folder);
    return names;
  }
  struct stat listed;
  const bool same = ::fstat(dirfd(dir.get()), &listed) == 0 && sameFolderState(listed, folderStatus);
  while (dirent* entry = ::readdir(dir.get())) {
    size_t length = std::strlen(entry->d_name);
    if (length <= 4 || std::strcmp(entry->d_name + length - 4, ".pem") != 0) continue;
    if (names.size() >= size_t(kMaxKeyFiles)) break;
    names.emplace_back(entry->d_name, length);
  }
  if (same) {
    std::lock_guard lock(listingLock);
    listing = KeyListing{path, folderStatus, names};
  }
  return names;
}

}  // namespace

std::string trustStoreStamp() {
  std::string path = trustStorePath();
  std::string facts = path;
  facts.push_back('\0');
  auto add = [&facts](const auto& value) { facts.append(reinterpret_cast<const char*>(&value), sizeof value); };
  add(::geteuid());
  auto addStatus = [&](const struct stat& st) {
    add(st.st_dev), add(st.st_ino), add(st.st_size), add(st.st_uid), add(st.st_mode);
    add(st.st_mtim.tv_sec), add(st.st_mtim.tv_nsec), add(st.st_ctim.tv_sec), add(st.st_ctim.tv_nsec);
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    addStatus(st);
    if (S_ISDIR(st.st_mode))
      for (const std::string& name : keyFileNames(path, st)) {
        facts.append(name.c_str(), name.size() + 1);
        struct stat key;
        if (::lstat((path + "/" + name).c_str(), &key) == 0) addStatus(key);
      }
  }
  // The facts themselves, not a digest of them: comparing them is exact, and
  // a check of a program that has no signature never needs the digest engine
  // (whose own exit handlers may already have run when a check comes while
  // the process exits).
  return facts;
}

}  // namespace sec
