// Named data: one small file per name in a folder of the user's own.
#include "VXStore/VXNamedData.h"

#include "VXFile.h"

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/KRPlaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vx {
namespace {

constexpr size_t kMaxNameLength = 200;
constexpr size_t kMaxFileNameLength = 255;

// The runtime folder's "VXStore", else the user's private fallback folder in
// its own home (never a fixed name in a folder other users may write); empty
// for a user without either.
std::string folderPath() {
  const char* runtime = kr::environment::value("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/VXStore";
  return kr::places::privateFallbackDirectory(geteuid(), "VXStore").value_or(std::string());
}

// The folder, made when asked; refused unless it is a real folder of this
// user that nobody else can enter.
OSStatus openFolder(bool create, std::string* path) {
  *path = folderPath();
  if (path->empty()) return kVXStoreErrFileNotFound;
  kr::FileDescriptor folder = kr::openPrivateFolder(*path, create);
  if (folder.get() >= 0) return kVXStoreNoErr;
  return errno == EPERM || errno == ELOOP || errno == ENOTDIR ? -54 : statusFromErrno(errno);
}

// "nd-" and the name with every byte outside [A-Za-z0-9_-] and every "."
// written as %XX, so that the name is one plain file name.
bool fileName(const char* name, std::string* out) {
  if (!name) return false;
  size_t n = std::strlen(name);
  if (n == 0 || n > kMaxNameLength) return false;
  static const char kHex[] = "0123456789ABCDEF";
  *out = "nd-";
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      *out += static_cast<char>(c);
    } else {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
  return out->size() <= kMaxFileNameLength;
}

}  // namespace
}  // namespace vx

using namespace vx;

OSStatus _VXGetNamedData(const char* name, uint32_t kind, void* buffer, size_t capacity, size_t* outLength) {
  std::string file, folder;
  if (kind != kVXNamedDataKindUser || !fileName(name, &file) || (!buffer && capacity)) return kVXStoreErrParam;
  if (OSStatus st = openFolder(false, &folder)) return st;
  Descriptor fd(open((folder + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno == ELOOP ? -54 : statusFromErrno(errno);
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return statusFromErrno(errno);
  // Only a value this user wrote counts.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) return -54;
  if (info.st_size > kVXNamedDataMaxLength) return kVXStoreErrBadLength;
  size_t length = static_cast<size_t>(info.st_size);
  if (outLength) *outLength = length;
  if (length > capacity) return kVXStoreErrBadLength;
  size_t got = 0;
  while (got < length) {
    ssize_t r = read(fd.get(), static_cast<char*>(buffer) + got, length - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? statusFromErrno(errno) : -39;  // the value shrank: end of file
    got += static_cast<size_t>(r);
  }
  return kVXStoreNoErr;
}

OSStatus _VXSetNamedData(const char* name, uint32_t kind, const void* bytes, size_t length) {
  std::string file, folder;
  if (kind != kVXNamedDataKindUser || !fileName(name, &file) || (!bytes && length)) return kVXStoreErrParam;
  if (length > kVXNamedDataMaxLength) return kVXStoreErrBadLength;
  if (OSStatus st = openFolder(true, &folder)) return st;
  return replaceFile(folder + "/" + file, 0600, {{bytes, length}});
}
