// Volumes from the kernel's mount table.
#include "KRVolumes.h"

#include "KRFileErrors.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kr::volumes {
namespace {

// Finds the mounted volume that holds a path or bears a UUID, and tells whether an autofs mount is
// topmost at a path. The three functions at the end do their look-up inside MountTable::withTable,
// which takes the mutex and re-reads mountinfo when the kernel has signalled a change. Each parsed
// line becomes a Mount, indexed by mount point. Its Volume is built by makeVolume on the first
// request and kept in the Mount until the next re-read, because the sysfs and /dev/disk probes
// cost far more than the look-up itself.
struct Mount {
  std::string mountPoint, fsType, source, mountOptions, superOptions;
  dev_t device = 0;
  std::shared_ptr<const Volume> volume;  // made on first need
};

// File systems reached over a network.
constexpr std::string_view kNetworkTypes[] = {
    "nfs",    "nfs4",      "cifs",       "smb3",      "smbfs",          "ncpfs",     "afs",
    "9p",     "ceph",      "glusterfs",  "lustre",    "davfs",          "fuse.sshfs", "fuse.glusterfs",
    "fuse.rclone", "fuse.s3fs", "fuse.davfs2", "fuse.gvfsd-fuse",
};
// File systems whose inode numbers identify an item for its whole life.
constexpr std::string_view kPersistentIDTypes[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs",
                                                   "jfs",  "reiserfs", "bcachefs", "nilfs2"};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&list)[N]) {
  for (std::string_view x : list)
    if (s == x) return true;
  return false;
}

// Mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \040 gives 0*64 + 4*8 + 0 = 32, a
    // space. A backslash without three such digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compares whole comma-separated items, so "ro" is found in "ro,noatime" but not in
// "errors=remount-ro".
bool hasOption(std::string_view options, std::string_view name) {
  size_t i = 0;
  while (i <= options.size()) {
    size_t j = options.find(',', i);
    if (j == std::string_view::npos) j = options.size();
    if (options.substr(i, j - i) == name) return true;
    i = j + 1;
  }
  return false;
}

bool parseLine(std::string_view line, Mount& m) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // The optional fields vary in number, so what follows is counted from the dash. In "29 1 8:2 / /
  // rw shared:1 - ext4 /dev/sda2 rw" the dash is field 7, the type 8, the source 9 and the super
  // options 10. A line without a dash, or without type and source after it, is refused.
  if (f.size() < 6 || dash + 2 >= f.size()) return false;
  std::string_view mm = f[2];
  size_t colon = mm.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned maj = unsigned(std::strtoul(std::string(mm.substr(0, colon)).c_str(), nullptr, 10));
  unsigned min = unsigned(std::strtoul(std::string(mm.substr(colon + 1)).c_str(), nullptr, 10));
  m.device = makedev(maj, min);
  m.mountPoint = unescape(f[4]);
  m.mountOptions = std::string(f[5]);
  m.fsType = unescape(f[dash + 1]);
  m.source = unescape(f[dash + 2]);
  if (dash + 3 < f.size()) m.superOptions = std::string(f[dash + 3]);
  return true;
}

// One read of at most 256 bytes, enough for a one-word sysfs attribute. A missing, unreadable or
// empty file gives "", which a caller comparing with "1" takes as not set.
std::string readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string s(buf, size_t(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The block device behind a mount, or 0.
dev_t blockDeviceOf(const Mount& m) {
  // Major 0 marks a device number with no block device behind it, as btrfs and network mounts
  // have. The source is then tried if it is a /dev node; st_rdev is the device the node stands
  // for, while st_dev would be the file system holding the node.
  if (major(m.device) != 0) return m.device;
  if (m.source.rfind("/dev/", 0) == 0) {
    struct stat st;
    if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return st.st_rdev;
  }
  return 0;
}

// The entry of /dev/disk/<kind> that names the block device, or "".
std::string diskName(const char* kind, dev_t device) {
  std::string dir = std::string("/dev/disk/") + kind;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    std::string p = dir + "/" + e->d_name;
    // The entries are symbolic links; stat follows them to the block node, whose number is
    // compared.
    if (::stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      found = unescape(e->d_name);
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::shared_ptr<const Volume> makeVolume(const Mount& m, bool automounted) {
  auto v = std::make_shared<Volume>();
  v->mountPoint = m.mountPoint;
  v->fsType = m.fsType;
  v->source = m.source;
  v->device = m.device;
  // Either the single mount or the whole file system may be read-only; one is enough.
  v->readOnly = hasOption(m.mountOptions, "ro") || hasOption(m.superOptions, "ro");
  v->local = !oneOf(m.fsType, kNetworkTypes);
  v->automounted = automounted || m.fsType == "autofs";
  v->rootFileSystem = m.mountPoint == "/";
  v->supportsPersistentIDs = oneOf(m.fsType, kPersistentIDTypes);
  if (dev_t blk = blockDeviceOf(m)) {
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(blk), minor(blk));
    std::string sys = files::realPath(link);
    if (!sys.empty()) {
      std::string base = sys.substr(sys.rfind('/') + 1);
      // A partition's sysfs directory lies inside its disk's, and "removable" belongs to the disk.
      // For 8:2 the link may resolve to .../block/sda/sda2; that holds a "partition" file, so the
      // last component is cut and .../block/sda is asked.
      bool partition = ::access((sys + "/partition").c_str(), F_OK) == 0;
      std::string disk = partition ? sys.substr(0, sys.rfind('/')) : sys;
      v->removable = readSmallFile(disk + "/removable") == "1";
      bool usb = sys.find("/usb") != std::string::npos;
      v->ejectable = v->removable || usb;
      v->external = v->removable || usb;
      v->internalKnown = true;
      v->internal = !v->external;
      v->diskImage = base.rfind("loop", 0) == 0;
      bool optical = base.rfind("sr", 0) == 0;
      v->cd = optical && m.fsType == "iso9660";
      v->dvd = optical && m.fsType == "udf";
    }
    v->uuid = diskName("by-uuid", blk);
    v->name = diskName("by-label", blk);
  }
  // Without a label the last component of the mount point serves: "/mnt/data" gives "data". The
  // root "/" gives an empty string, so the source is used next: "/dev/sda2" gives "sda2".
  if (v->name.empty()) {
    size_t slash = m.mountPoint.rfind('/');
    v->name = slash == std::string::npos ? m.mountPoint : m.mountPoint.substr(slash + 1);
  }
  if (v->name.empty()) {
    size_t slash = m.source.rfind('/');
    v->name = slash == std::string::npos ? m.source : m.source.substr(slash + 1);
  }
  return v;
}

// The public members other than shared and withTable take no lock, so they must be called from the
// function passed to withTable. That function must not call withTable again, since the mutex is
// not recursive, nor keep a pointer or reference into the table after it returns.
class MountTable {
 public:
  static MountTable& shared() {
    static MountTable* t = new MountTable;  // lives for the process
    return *t;
  }

  // Runs f with the table locked and current.
  template <class F>
  auto withTable(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    refreshIfChanged();
    return f();
  }

  // Indices of the mounts at a mount point, bottom first.
  const std::vector<size_t>* mountsAt(const std::string& point) const {
    auto it = index_.find(point);
    return it == index_.end() ? nullptr : &it->second;
  }
  Mount& mount(size_t i) { return mounts_[i]; }
  size_t count() const { return mounts_.size(); }

  std::shared_ptr<const Volume> volumeOf(size_t i) {
    Mount& m = mounts_[i];
    if (!m.volume) {
      bool underAutofs = false;
      // Looks for an autofs mount at the same point as this one, which is how a file system
      // mounted by the automounter shows up.
      if (auto* at = mountsAt(m.mountPoint))
        for (size_t k : *at)
          if (k != i && mounts_[k].fsType == "autofs") underAutofs = true;
      m.volume = makeVolume(m, underAutofs);
    }
    return m.volume;
  }

 private:
  MountTable() { fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }

  void refreshIfChanged() {
    // If the open failed the table stays empty, and look-ups find nothing.
    if (fd_ < 0) return;
    if (loaded_) {
      pollfd p{fd_, POLLPRI, 0};
      // The zero timeout makes this a check, not a wait. With no change signalled the loaded table
      // stays in use.
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLPRI | POLLERR))) return;
    }
    std::string text;
    char buf[65536];
    if (::lseek(fd_, 0, SEEK_SET) != 0) return;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    // Drops the cached Volumes too; those already handed out live on through their shared
    // pointers.
    mounts_.clear();
    index_.clear();
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      Mount m;
      if (parseLine(std::string_view(text).substr(i, j - i), m)) {
        // The size before the push is the index the new mount will get. Lines are taken in file
        // order, so the last index at a point is the topmost mount.
        index_[m.mountPoint].push_back(mounts_.size());
        mounts_.push_back(std::move(m));
      }
      i = j + 1;
    }
    loaded_ = true;
  }

  std::mutex lock_;  // guards the fields below; the mount table is read again, and the caller's function runs, under it
  int fd_ = -1;
  bool loaded_ = false;
  std::vector<Mount> mounts_;
  std::unordered_map<std::string, std::vector<size_t>> index_;
};

// Gives "/" for "/a" and for a path with no slash, so that repeated calls end at "/".
std::string parentPath(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

}  // namespace

std::shared_ptr<const Volume> volumeForPath(const std::string& canonicalPath) {
  MountTable& t = MountTable::shared();
  return t.withTable([&]() -> std::shared_ptr<const Volume> {
    if (canonicalPath.empty() || canonicalPath[0] != '/') return nullptr;
    std::string p = canonicalPath;
    for (;;) {
      // For "/mnt/data/x" the probes are "/mnt/data/x", "/mnt/data", "/mnt", "/", and the first
      // hit is the deepest mount. back() picks the one that hides any others at that point.
      if (auto* at = t.mountsAt(p)) return t.volumeOf(at->back());
      if (p == "/") return nullptr;
      p = parentPath(p);
    }
  });
}

bool isMountTrigger(const std::string& canonicalPath) {
  MountTable& t = MountTable::shared();
  return t.withTable([&] {
    auto* at = t.mountsAt(canonicalPath);
    // Only the topmost mount counts: once nfs is mounted over the autofs entry, the answer turns
    // false.
    return at && t.mount(at->back()).fsType == "autofs";
  });
}

std::shared_ptr<const Volume> volumeWithUUID(const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  MountTable& t = MountTable::shared();
  return t.withTable([&]() -> std::shared_ptr<const Volume> {
    // Builds the Volume of each mount it passes, so the first search after a re-read is the costly
    // one. The first match in table order wins.
    for (size_t i = 0; i < t.count(); ++i) {
      auto v = t.volumeOf(i);
      // Equal sizes are required first, so that a prefix of a UUID, or a volume with none, does
      // not match.
      if (v->uuid.size() == uuid.size() && ::strncasecmp(v->uuid.c_str(), uuid.c_str(), uuid.size()) == 0) return v;
    }
    return nullptr;
  });
}

}  // namespace kr::volumes
