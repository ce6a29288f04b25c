// Alias files: the four bytes "KRAL", the version and bookmark data, marked
// by the alias bit of the file's Pathwick record (KRBookmark.h).
#include "KRBookmarkInternal.h"

#include "KRFileErrors.h"
#include "KRURLFileCache.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRXattr.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace kr::bookmarks {
namespace {

// Writes, reads and resolves alias files, which are a small header followed by bookmark data.
// Writing validates the bookmark, stores the file and then sets the alias bit in its Pathwick
// attribute. Reading checks the header and the bookmark but not that attribute; only the resolver
// uses the attribute, to tell an alias from a plain file. The resolver walks from path to path
// through symbolic links and aliases until it reaches an item that is neither.
constexpr char kAliasMagic[4] = {'K', 'R', 'A', 'L'};
// Four magic bytes, then the version as a 32-bit value at offset 4; the bookmark data starts at
// offset 8.
constexpr size_t kAliasHeaderSize = 8;
constexpr int kMaxAliasHops = 16;

// Decides by the item's type and attribute alone, without opening the file. A record shorter than
// 32 bytes counts as no mark, which also keeps the memcpy below inside the string.
bool isAliasFile(const std::string& path) {
  auto st = statItem(path);
  if (!st || !S_ISREG(st->stx_mode)) return false;
  std::string record;
  if (xattr::read(path, urlres::kPathwickAttribute, record, kKRXattrNoFollow) != 0 || record.size() < 32) return false;
  std::array<uint8_t, 32> r;
  std::memcpy(r.data(), record.data(), 32);
  return (urlres::pathwick::flags(r) & urlres::pathwick::kIsAlias) != 0;
}

// Returns the bookmark data without its header, already accepted by parse(), or null with the
// error set. O_NOFOLLOW makes the open fail on a symbolic link, so callers must resolve links
// first.
Ref<KRDataRef> readAlias(const std::string& path, KRURLRef url, KRErrorRef* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    files::setPOSIXError(error, errno, url, false);
    return nullptr;
  }
  std::string bytes;
  // A file that cannot be read whole within the bound is no alias file.
  bool unreadable = readDescriptorBounded(fd, kAliasHeaderSize + kKRBookmarkMaxLength, bytes) != 0;
  ::close(fd);
  // The size test must come first: the magic and version checks read the first 8 bytes
  // unconditionally.
  if (unreadable || bytes.size() < kAliasHeaderSize || std::memcmp(bytes.data(), kAliasMagic, 4) != 0 ||
      get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4) != kVersion) {
    corrupt(error, url, "The file is not an alias file");
    return nullptr;
  }
  Ref<KRDataRef> data = adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()) + kAliasHeaderSize,
                                           KRIndex(bytes.size() - kAliasHeaderSize)));
  const char* why;
  if (!parse(data, &why)) {
    corrupt(error, url, why);
    return nullptr;
  }
  return data;
}

}  // namespace
}  // namespace kr::bookmarks

using namespace kr::bookmarks;
using kr::Ref;

Boolean KRURLWriteBookmarkDataToFile(KRDataRef bookmark, KRURLRef fileURL, KROptionFlags, KRErrorRef* error) {
  if (error) *error = nullptr;
  const char* why;
  // Checked before the disk is touched, so an invalid bookmark leaves any existing file as it was.
  if (!parse(bookmark, &why)) {
    corrupt(error, fileURL, why);
    return FALSE;
  }
  std::string path;
  if (int rc = kr::files::filePath(fileURL, path)) {
    kr::files::setPOSIXError(error, rc, fileURL, true);
    return FALSE;
  }
  std::string bytes(kAliasMagic, 4);
  put32(bytes, kVersion);
  bytes.append(reinterpret_cast<const char*>(KRDataGetBytePtr(bookmark)), size_t(KRDataGetLength(bookmark)));
  int rc = kr::writeFileAtomically(path, bytes, 0644);
  if (rc == 0) {
    // All other fields of the record stay zero; only the alias flag is set.
    std::array<uint8_t, 32> record{};
    kr::urlres::pathwick::setFlags(record, kr::urlres::pathwick::kIsAlias);
    rc = kr::xattr::write(path, kr::urlres::kPathwickAttribute,
                          std::string_view(reinterpret_cast<const char*>(record.data()), record.size()), 0);
    // Without the mark the file would be a plain file holding bytes.
    if (rc != 0) ::unlink(path.c_str());
  }
  if (rc != 0) {
    kr::files::setPOSIXError(error, rc, fileURL, true);
    return FALSE;
  }
  return TRUE;
}

KRDataRef KRURLCreateBookmarkDataFromFile(KRAllocatorRef, KRURLRef fileURL, KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path;
  if (int rc = kr::files::filePath(fileURL, path)) {
    kr::files::setPOSIXError(error, rc, fileURL, false);
    return nullptr;
  }
  // leak() passes the reference to the caller, who must release it; after a failure it is simply
  // null.
  return readAlias(path, fileURL, error).leak();
}

// The caller owns the returned URL in every successful case. For a link to an alias of a folder,
// the first pass replaces the path by the real one, the second by the alias's target, and the
// third finds the folder and returns its URL.
KRURLRef _KRURLCreateByResolvingAliasFile(KRAllocatorRef, KRURLRef url, KRURLBookmarkResolutionOptions,
                                          KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path;
  if (int rc = kr::files::filePath(url, path)) {
    kr::files::setPOSIXError(error, rc, url, false);
    return nullptr;
  }
  bool changed = false;
  for (int hop = 0; hop < kMaxAliasHops; ++hop) {
    auto st = statItem(path);
    if (!st) {
      kr::files::setPOSIXError(error, errno, url, false);
      return nullptr;
    }
    if (S_ISLNK(st->stx_mode)) {
      std::string real = kr::files::realPath(path);
      if (real.empty()) {
        kr::files::setPOSIXError(error, errno, url, false);
        return nullptr;
      }
      path = std::move(real);
      changed = true;
      continue;
    }
    if (!isAliasFile(path)) {
      // Nothing was followed, so the caller's own URL is returned with an extra reference instead
      // of a new one.
      if (!changed) return KRURLRef(KRRetain(url));
      return urlForPath(path, S_ISDIR(st->stx_mode));
    }
    Ref<KRURLRef> here = kr::adopt(urlForPath(path, false));
    Ref<KRDataRef> data = readAlias(path, here, error);
    if (!data) return nullptr;
    Ref<KRURLRef> target = resolveData(data, nullptr, nullptr, error);
    // The target becomes the next path to examine, so an alias that points to another alias or to
    // a link is followed too.
    if (!target || kr::files::filePath(target, path) != 0) return nullptr;
    changed = true;
  }
  // Each link or alias uses up one pass and the final item needs one as well, so 15 redirections
  // resolve and a sixteenth, or a cycle, ends here.
  kr::files::setPOSIXError(error, ELOOP, url, false);
  return nullptr;
}
