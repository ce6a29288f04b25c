// Legacy file references: an item's identity and the index of its path in a
// process-wide table.
#include "Kelvane/KRFSRef.h"

#include "KRFileErrors.h"
#include "Kelvane/KRRandom.h"
#include "Kelvane/KRURL.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The layout of the 80 bytes (native byte order; the rest is zero).
struct Layout {
  char magic[4];       // "KRFR"
  uint32_t index;      // the path's entry in the table
  uint64_t process;    // the tag of the process that made it
  uint64_t device;
  uint64_t inode;
  int64_t birthSeconds;
  uint32_t birthNanoseconds;
  uint32_t hasBirthTime;  // 1 when the file system records one
};
static_assert(sizeof(Layout) <= sizeof(FSRef));
static_assert(std::is_trivially_copyable_v<Layout>);

constexpr char kMagic[4] = {'K', 'R', 'F', 'R'};

struct Identity {
  uint64_t device = 0, inode = 0;
  int64_t birthSeconds = 0;
  uint32_t birthNanoseconds = 0;
  bool hasBirthTime = false;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const std::string& path) {
  struct statx x;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_BTIME, &x) != 0)
    return std::nullopt;
  Identity id;
  id.device = (uint64_t(x.stx_dev_major) << 32) | x.stx_dev_minor;
  id.inode = x.stx_ino;
  if (x.stx_mask & STATX_BTIME) {
    id.hasBirthTime = true;
    id.birthSeconds = x.stx_btime.tv_sec;
    id.birthNanoseconds = x.stx_btime.tv_nsec;
  }
  return id;
}

// The process's tag, made once: random, or (should the generator fail) the
// process ID and the start of its clock. It is no secret: the path check
// decides, and a tag only keeps a reference of another process from naming an
// entry of this table. A child of fork shares the parent's table and tag.
uint64_t processTag() {
  static const uint64_t tag = [] {
    uint64_t value = 0;
    uint8_t bytes[sizeof value];
    if (kr::randomBytes(bytes) == 0) std::memcpy(&value, bytes, sizeof value);
    if (value == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      value = (uint64_t(getpid()) << 40) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ 1;
    }
    return value;
  }();
  return tag;
}

// The converted paths; entries are never removed, so an index stays valid.
struct PathTable {
  std::mutex lock;  // guards both members; nothing nests inside
  std::vector<std::string> paths;
  std::unordered_map<std::string, uint32_t> indexes;

  std::optional<uint32_t> indexOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = indexes.find(path); it != indexes.end()) return it->second;
    if (paths.size() >= UINT32_MAX) return std::nullopt;
    const uint32_t index = uint32_t(paths.size());
    paths.push_back(path);
    indexes.emplace(path, index);
    return index;
  }
  std::optional<std::string> pathAt(uint32_t index) {
    std::lock_guard<std::mutex> guard(lock);
    if (index >= paths.size()) return std::nullopt;
    return paths[index];
  }
};

PathTable& table() {
  static PathTable* t = new PathTable;  // never destroyed: used until the process ends
  return *t;
}

}  // namespace

Boolean KRURLGetFSRef(KRURLRef url, FSRef* fsRef) {
  std::string path;
  if (kr::files::filePath(url, path) != 0) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::optional<Identity> id = identityOf(path);
  if (!id) return false;
  std::optional<uint32_t> index = table().indexOf(path);
  if (!index) return false;
  if (fsRef) {
    Layout layout{};
    std::memcpy(layout.magic, kMagic, sizeof kMagic);
    layout.index = *index;
    layout.process = processTag();
    layout.device = id->device;
    layout.inode = id->inode;
    layout.birthSeconds = id->birthSeconds;
    layout.birthNanoseconds = id->birthNanoseconds;
    layout.hasBirthTime = id->hasBirthTime ? 1 : 0;
    std::memset(fsRef->hidden, 0, sizeof fsRef->hidden);
    std::memcpy(fsRef->hidden, &layout, sizeof layout);
  }
  return true;
}

KRURLRef _KRURLCreateFileReferenceURLFromFSRef(KRAllocatorRef allocator, const FSRef* fsRef) {
  if (!fsRef) return nullptr;
  Layout layout;
  std::memcpy(&layout, fsRef->hidden, sizeof layout);
  if (std::memcmp(layout.magic, kMagic, sizeof kMagic) != 0 || layout.process != processTag()) return nullptr;
  std::optional<std::string> path = table().pathAt(layout.index);
  if (!path) return nullptr;
  std::optional<Identity> now = identityOf(*path);
  const Identity recorded{layout.device, layout.inode, layout.birthSeconds, layout.birthNanoseconds,
                          layout.hasBirthTime != 0};
  if (!now || !(*now == recorded)) return nullptr;
  struct stat st;
  const bool directory = ::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return KRURLCreateFromFileSystemRepresentation(allocator, reinterpret_cast<const uint8_t*>(path->data()),
                                                 KRIndex(path->size()), directory);
}
