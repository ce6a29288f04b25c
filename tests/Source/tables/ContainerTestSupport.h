// ContainerTestSupport.h — what the container tests share: a clock the test
// sets, the neighbours' answers about real volumes (translocation, the mount
// state of a container), a loop-mounted disk image, and synthetic container
// units whose path alias records a path.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "filesystem/FSNode.h"
#include "tables/QBContainerData.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"

namespace containertest {

// ---- The clock ---------------------------------------------------------------------

// The absolute time the test's clock answers while installed (set on one
// thread, read on others).
inline std::atomic<double> gNow{700000000.0};
inline double testClock() { return gNow.load(); }

class ScopedClock {
 public:
  explicit ScopedClock(double now) : previous_(Quaybell::Containers::setClock(&testClock)) { gNow = now; }
  ~ScopedClock() { Quaybell::Containers::setClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Quaybell::Containers::Clock previous_;
};

// ---- Volumes -----------------------------------------------------------------------

inline std::string pathOf(const FSNode* node) {
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  std::string text(kr::utf8(path.get()));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the folder is where a volume is mounted (its device differs from
// its parent's, or it is "/").
inline bool isMountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (::stat(path.c_str(), &self) != 0) return false;
  if (path == "/") return true;
  return ::stat((path + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// The mount point that security's fake calls a translocation mount.
inline std::string gTranslocatedMountPoint;

inline Boolean isTranslocated(const FSNode* volume, Boolean* translocated, kr::Ref<const RZError>*) {
  *translocated = !gTranslocatedMountPoint.empty() && pathOf(volume) == gTranslocatedMountPoint;
  return true;
}

// Registration's determination of a container's state, made from the real
// volume at the path its alias records: mounted with the volume's identifier,
// or not mounted.
inline OSStatus updateContainerState(_QBDatabase* db, QBContainerID unit, QBContainerData* out) {
  QBContainerData data;
  if (!Quaybell::Containers::read(db, unit, &data)) return -35;
  kr::Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, data.pathAlias));
  if (!path) return -43;
  const std::string text(kr::utf8(path.get()));
  uint64_t volumeID = 0;
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(text.c_str(), 0, nullptr);
  const bool mounted = isMountPoint(text) && node && node->getVolumeIdentifier(&volumeID, nullptr);
  data.state = mounted ? kQBContainerStateMounted : kQBContainerStateNotMounted;
  data.volumeID = mounted ? volumeID : 0;
  data.lastChecked = int32_t(std::floor(Quaybell::Containers::now()));
  _QBContainerSet(db, unit, &data);
  if (out) *out = data;
  return 0;
}

inline Quaybell::SecurityServices securityFakes() {
  Quaybell::SecurityServices fakes;
  fakes._QBIsNodeTranslocatedMountPoint = &isTranslocated;
  return fakes;
}

// A small ext4 image in a temporary folder, loop-mounted while the object
// lives. Needs root and a kernel that lends loop devices; whyNot() says what
// is missing.
class LoopVolume {
 public:
  LoopVolume() {
    if (::geteuid() != 0) {
      why_ = "mounting a disk image needs root";
      return;
    }
    image_ = (dir_.path() / "volume.img").string();
    mountPoint_ = (dir_.path() / "mnt").string();
    std::filesystem::create_directories(mountPoint_);
    if (!run("truncate -s 16M '" + image_ + "'") || !run("mkfs.ext4 -q -F '" + image_ + "'")) {
      why_ = "cannot make an ext4 image (mkfs.ext4 of e2fsprogs)";
      return;
    }
    if (!mount()) why_ = "the kernel lends no loop device here";
  }
  ~LoopVolume() { unmount(); }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  const std::string& whyNot() const { return why_; }
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& image() const { return image_; }
  // A file on the volume.
  std::string file(const std::string& name) const {
    const std::string path = mountPoint_ + "/" + name;
    std::ofstream(path) << name;
    return path;
  }
  bool mount() {
    mounted_ = run("mount -o loop '" + image_ + "' '" + mountPoint_ + "'");
    return mounted_;
  }
  void unmount() {
    if (mounted_) run("umount '" + mountPoint_ + "'");
    mounted_ = false;
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  testsupport::TempDir dir_;
  std::string image_, mountPoint_, why_;
  bool mounted_ = false;
};

// ---- Synthetic units -----------------------------------------------------------------

// The path form of bookmark data: the bytes of an absolute path.
inline kr::Ref<KRDataRef> pathBookmark(const std::string& path) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
}

// A container unit whose path alias records `path`.
inline QBContainerID addContainer(_QBDatabase* db, QBContainerData data, const std::string& path) {
  kr::Ref<KRDataRef> bookmark = pathBookmark(path);
  data.pathAlias = _QBAliasAdd(db, bookmark.get(), nullptr);
  QBContainerID unit = 0;
  return _QBContainerAdd(db, &unit, data) == 0 ? unit : 0;
}

}  // namespace containertest
