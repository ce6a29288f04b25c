// The trust store: a root-controlled folder of public keys.
#include "Security/TrustStore.h"

#include "Security/PlatformPaths.h"
#include "Security/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace sec {

namespace {

constexpr size_t kMaxKeyFileSize = 16 * 1024;
constexpr int kMaxKeyFiles = 256;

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
  if (const char* path = secure_getenv("QB_TRUST_STORE"); path && path[0] == '/') return path;
  return inPlatformRoot("/System/Library/Security/CodeSigningKeys");
}

std::optional<PublicKey> trustedKeyWithID(const SHA256Digest& keyID) {
  bool overridden = secure_getenv("QB_TRUST_STORE") != nullptr;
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
    struct stat keyStatus;
    auto bytes = readFileBounded(dirfd(dir.get()), entry->d_name, kMaxKeyFileSize, &keyStatus);
    if (!bytes || !acceptableEntry(keyStatus, overridden)) continue;
    auto key = parsePublicKey({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
    if (key && key->keyID == keyID) return key;
  }
  return std::nullopt;
}

}  // namespace sec
