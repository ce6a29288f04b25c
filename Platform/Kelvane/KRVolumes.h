// Facts about mounted volumes, from /proc/self/mountinfo, sysfs and
// /dev/disk. Nothing here is exported.
//
// The mount table is read once and again only after the kernel reports a
// change of it (poll on the mountinfo file), so a look-up costs one poll and
// one hash probe per path component. A Volume is immutable and shared; it
// stays valid while a caller holds it, also after the table is re-read.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kr::volumes {

struct Volume {
  std::string mountPoint;  // as the kernel reports it (canonical)
  std::string fsType;
  std::string source;
  dev_t device = 0;        // the mount's device number (st_dev of its files)
  bool readOnly = false;
  bool local = true;
  bool ejectable = false;
  bool removable = false;
  bool internalKnown = false;  // only block devices tell internal from external
  bool internal = false;
  bool external = false;
  bool automounted = false;
  bool rootFileSystem = false;
  bool supportsPersistentIDs = false;
  bool diskImage = false;
  bool cd = false;
  bool dvd = false;
  std::string uuid;  // empty when unknown
  std::string name;
};

// The volume that holds the item at a canonical path: the mount with the
// longest mount point that is the path or one of its ancestors. Null when the
// table cannot be read.
std::shared_ptr<const Volume> volumeForPath(const std::string& canonicalPath);

// Whether an automounter trigger stands at the canonical path with nothing
// mounted over it yet.
bool isMountTrigger(const std::string& canonicalPath);

// The mounted volume whose UUID is given (case-insensitive), or null.
std::shared_ptr<const Volume> volumeWithUUID(const std::string& uuid);

}  // namespace kr::volumes
