// Resource values of file URLs: reading the facts, computing the built-in
// keys, calling providers, setting and clearing. Writing a built-in key to
// the item is KRURLBuiltinKeyWriting.cpp.
#include "KRFileErrors.h"
#include "KRURLFileCache.h"
#include "Kelvane/KRCalendar.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRErrorFactory.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRXattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace kr::urlres {
namespace {

// ---- Reading facts --------------------------------------------------------------------

KRAbsoluteTime absoluteTime(const statx_timestamp& t) noexcept { return absoluteTimeFromUnix(t.tv_sec, t.tv_nsec); }

// Fills the stat facts and returns 0 or an errno. On failure the output is left as it was, because
// nothing is assigned before the call has succeeded.
int loadStat(const std::string& path, StatFacts& s) {
  struct statx x;
  // AT_SYMLINK_NOFOLLOW makes the facts those of a link itself, and AT_NO_AUTOMOUNT keeps a mere
  // query from mounting something at the last name of the path.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
    return errno;
  s.device = makedev(x.stx_dev_major, x.stx_dev_minor);
  s.inode = x.stx_ino;
  s.mode = x.stx_mode;
  s.uid = x.stx_uid;
  s.gid = x.stx_gid;
  s.size = x.stx_size;
  // An attribute counts only if the file system says it supports it. With the immutable bit set in
  // stx_attributes but clear in stx_attributes_mask, the result is 0 for that bit.
  s.attributes = x.stx_attributes & x.stx_attributes_mask;
  s.modificationTime = absoluteTime(x.stx_mtime);
  s.changeTime = absoluteTime(x.stx_ctime);
  // statx succeeds even when it cannot supply the birth time and says so in stx_mask. The 0 stored
  // below is itself a possible time, so readers must test hasBirthTime first.
  s.hasBirthTime = (x.stx_mask & STATX_BTIME) != 0;
  s.birthTime = s.hasBirthTime ? absoluteTime(x.stx_btime) : 0;
  return 0;
}

// The canonical path of the item itself: every link above it resolved, the
// item's own name kept.
int loadCanonical(const std::string& path, std::string& out) {
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash + 1);
  // These paths have no last name of their own to keep: "/a/b/" leaves an empty name, and "." or
  // ".." stands for another directory. They are resolved in full.
  if (path == "/" || name.empty() || name == "." || name == "..") {
    out = files::realPath(path);
    return out.empty() ? errno : 0;
  }
  // For "/etc" the slash is at 0 and the part before it would be empty, so the root is named
  // outright.
  std::string parent = files::realPath(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (parent.empty()) return errno;
  // The root already ends in a slash, so joining blindly would give "//etc". With /link pointing
  // to /data, "/link/file" becomes "/data/file". The last name is not looked up, so a missing item
  // passes here.
  out = parent == "/" ? "/" + std::string(name) : parent + "/" + std::string(name);
  return 0;
}

// These codes mean the item has no such attribute or cannot have one, which callers treat as a
// normal empty answer. Others, such as EACCES, remain errors, so an unreadable attribute is not
// mistaken for a missing one.
bool attributeMissing(int rc) { return rc == ENODATA || rc == EOPNOTSUPP || rc == EPERM; }

}  // namespace

// Reads the record into a fixed 32 bytes. A stored value of 20 bytes gives those 20, then 12
// zeros, with *storedLength set to 20. A longer value is cut at 32. With no attribute the record
// is all zeros and the length stays 32.
int loadPathwick(const std::string& path, std::array<uint8_t, 32>& record, uint8_t* storedLength) {
  // The copy below may be shorter than the record, so old contents must go first.
  record.fill(0);
  if (storedLength) *storedLength = uint8_t(record.size());
  std::string value;
  int rc = xattr::read(path, kPathwickAttribute, value, kKRXattrNoFollow);
  if (rc == 0) {
    std::memcpy(record.data(), value.data(), std::min(value.size(), record.size()));
    if (storedLength) *storedLength = uint8_t(std::min(value.size(), record.size()));
    return 0;
  }
  // A missing attribute is success, so an item without a record simply has none of its flags set.
  return attributeMissing(rc) ? 0 : rc;
}

namespace {

// Checks against the effective user and group, the ones an open would use. Every failure reads as
// false, a missing item included.
bool accessible(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Reads the facts of `need` that `f` lacks. Returns 0 or a Linux errno.
int loadFacts(const __KRURLFileCache& c, uint32_t need, Facts& f) {
  // The steps below run in dependency order, and each sets its bit only after its read has
  // succeeded. On an early return, f.loaded still tells the truth about what f holds.
  need &= ~f.loaded;
  // Access brings in stat because accessible cannot report an error: for a missing item stat fails
  // first with ENOENT, where access alone would claim "not readable".
  if ((need & (kFactAccess | kFactVolume)) && !(f.loaded & kFactStat)) need |= kFactStat;
  if ((need & kFactVolume) && !(f.loaded & kFactCanonical)) need |= kFactCanonical;
  if (need & kFactStat) {
    if (int rc = loadStat(c.path, f.stat)) return rc;
    f.loaded |= kFactStat;
  }
  if (need & kFactCanonical) {
    if (int rc = loadCanonical(c.path, f.canonical)) return rc;
    f.loaded |= kFactCanonical;
  }
  if (need & kFactVolume) {
    f.volume = volumes::volumeForPath(f.canonical);
    // Later code dereferences the volume whenever kFactVolume is set, so a null one must not be
    // marked as loaded.
    if (!f.volume) return EIO;
    f.mountTrigger = volumes::isMountTrigger(f.canonical);
    f.loaded |= kFactVolume;
  }
  if (need & kFactPathwick) {
    if (int rc = loadPathwick(c.path, f.pathwick, &f.pathwickLength)) return rc;
    f.loaded |= kFactPathwick;
  }
  if (need & kFactAccess) {
    // Each right is asked for separately, since one call with R_OK | W_OK would succeed only when
    // both are granted.
    f.access = uint8_t((accessible(c.path, R_OK) ? kReadable : 0) | (accessible(c.path, W_OK) ? kWritable : 0) |
                       (accessible(c.path, X_OK) ? kExecutable : 0));
    f.loaded |= kFactAccess;
  }
  if (need & kFactFork) {
    // Asks for the length alone, so a large fork is not read into memory.
    ssize_t n = xattr::size(c.path, kResourceForkAttribute, kKRXattrNoFollow);
    if (n < 0 && !attributeMissing(errno)) return errno;
    f.forkSize = n < 0 ? 0 : uint64_t(n);
    f.loaded |= kFactFork;
  }
  if (need & kFactWriter) {
    std::string value;
    int rc = xattr::read(c.path, kWriterAttribute, value, kKRXattrNoFollow);
    if (rc != 0 && !attributeMissing(rc)) return rc;
    // nullopt records that the attribute is absent, while an attribute that exists but is empty
    // stays an empty string.
    f.writer = rc == 0 ? std::optional<std::string>(value) : std::nullopt;
    f.loaded |= kFactWriter;
  }
  return 0;
}

// Copies into `dst` the facts of `src` that `dst` does not have yet.
void mergeFacts(Facts& dst, const Facts& src) {
  // If dst has stat and src has stat and the canonical path, only the canonical path is copied.
  // What dst holds stays, as another thread may have put it there in the meantime.
  uint32_t add = src.loaded & ~dst.loaded;
  if (add & kFactStat) dst.stat = src.stat;
  if (add & kFactPathwick) {
    dst.pathwick = src.pathwick;
    dst.pathwickLength = src.pathwickLength;
  }
  if (add & kFactCanonical) dst.canonical = src.canonical;
  if (add & kFactVolume) {
    dst.volume = src.volume;
    dst.mountTrigger = src.mountTrigger;
  }
  if (add & kFactAccess) dst.access = src.access;
  if (add & kFactFork) dst.forkSize = src.forkSize;
  if (add & kFactWriter) dst.writer = src.writer;
  dst.loaded |= add;
}

// Clears the bits and leaves the old data in place, so a field of Facts may be read only after its
// bit in loaded has been tested.
void dropFacts(Facts& f, uint32_t facts) {
  // The volume was found from the canonical path.
  if (facts & kFactCanonical) facts |= kFactVolume;
  f.loaded &= ~facts;
}

// ---- Computing values ---------------------------------------------------------------------

Ref<KRTypeRef> boolean(bool b) { return Ref<KRTypeRef>(b ? kKRBooleanTrue : kKRBooleanFalse); }

// The create call returns a reference that the caller owns. adopt takes it over without another
// retain, which would leak the number.
Ref<KRTypeRef> number(int64_t v) { return adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }

Ref<KRTypeRef> string(std::string_view s) { return Ref<KRTypeRef>(makeString(s)); }

Ref<KRTypeRef> date(KRAbsoluteTime t) { return adopt<KRTypeRef>(KRDateCreate(nullptr, t)); }

Ref<KRTypeRef> data(const void* bytes, size_t n) {
  return adopt<KRTypeRef>(KRDataCreate(nullptr, static_cast<const uint8_t*>(bytes), KRIndex(n)));
}

// ".profile" counts, but "." and ".." do not: they name directories and are not hidden items.
bool isDot(const __KRURLFileCache& c) {
  std::string_view n = utf8(c.name.get());
  return !n.empty() && n[0] == '.' && n != "." && n != "..";
}

// Needs both stat and the Pathwick record. The record's alias bit counts only on a regular file,
// so a directory with that bit set is not an alias.
bool isAlias(const Facts& f) {
  return S_ISLNK(f.stat.mode) || (S_ISREG(f.stat.mode) && (pathwick::flags(f.pathwick) & pathwick::kIsAlias));
}

// S_IFMT strips the permission bits: 0100644 becomes 0100000, which is S_IFREG. The result is a
// shared constant, and compute takes its own reference to it.
KRStringRef resourceType(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return kKRURLFileResourceTypeNamedPipe;
    case S_IFCHR: return kKRURLFileResourceTypeCharacterSpecial;
    case S_IFDIR: return kKRURLFileResourceTypeDirectory;
    case S_IFBLK: return kKRURLFileResourceTypeBlockSpecial;
    case S_IFREG: return kKRURLFileResourceTypeRegular;
    case S_IFLNK: return kKRURLFileResourceTypeSymbolicLink;
    case S_IFSOCK: return kKRURLFileResourceTypeSocket;
    default: return kKRURLFileResourceTypeUnknown;
  }
}

// Turns facts into a value without input or output. The caller must hold the lock and have checked
// hasFacts, because the cases read their facts, and the volume pointer, unchecked. A null result
// means the item has no such value, not that something failed.
Ref<KRTypeRef> compute(const KeyInfo& k, const __KRURLFileCache& c, const Facts& f) {
  const StatFacts& s = f.stat;
  const volumes::Volume* v = f.volume.get();
  switch (k.id) {
    case Key::Name: return Ref<KRTypeRef>(c.name.get());
    case Key::Path: return Ref<KRTypeRef>(c.pathString.get());
    case Key::CanonicalPath: return string(f.canonical);
    case Key::NameExtension: {
      KRRange r{kKRNotFound, 0};
      if (c.name) _KRGetPathExtensionRangesFromPathComponent(c.name.get(), &r, nullptr);
      // A name without an extension gives null rather than an empty string.
      if (r.location == kKRNotFound || r.length == 0) return nullptr;
      return adopt<KRTypeRef>(KRStringCreateWithSubstring(nullptr, c.name.get(), r));
    }
    case Key::IsDirectory: return boolean(S_ISDIR(s.mode));
    case Key::IsRegularFile: return boolean(S_ISREG(s.mode));
    case Key::IsSymbolicLink: return boolean(S_ISLNK(s.mode));
    // Both sides must be free of links for a plain string comparison to work, which is why the
    // canonical path is used and not the path of the URL.
    case Key::IsVolume: return boolean(f.canonical == v->mountPoint);
    case Key::IsPackage: return boolean(S_ISDIR(s.mode) && (pathwick::flags(f.pathwick) & pathwick::kIsPackage));
    case Key::IsAliasFile: return boolean(isAlias(f));
    case Key::IsHidden: return boolean(isDot(c) || (pathwick::flags(f.pathwick) & pathwick::kIsInvisible));
    case Key::HasHiddenExtension:
      return boolean(pathwick::extendedFlags(f.pathwick) & pathwick::kHasHiddenExtension);
    case Key::IsMountTrigger: return boolean(f.mountTrigger);
    case Key::IsExecutable: return boolean(f.access & kExecutable);
    case Key::IsReadable:
    case Key::IsReadablePrivate: return boolean(f.access & kReadable);
    case Key::IsWritable: return boolean(f.access & kWritable);
    case Key::IsUserImmutable: return boolean(false);
    case Key::IsSystemImmutable: return boolean(s.attributes & STATX_ATTR_IMMUTABLE);
    case Key::FileSize: return S_ISREG(s.mode) ? number(int64_t(s.size)) : nullptr;
    case Key::FileResourceType: return Ref<KRTypeRef>(resourceType(s.mode));
    case Key::FileResourceIdentifier: {
      // Sixteen bytes, device first and then inode, in the machine's own byte order. They are
      // meant for comparison, not for exchange between machines.
      uint64_t id[2] = {s.device, s.inode};
      return data(id, sizeof id);
    }
    case Key::FileSecurity: return number(s.mode & 07777);
    case Key::FileID:
    case Key::InodeNumber: return number(int64_t(s.inode));
    case Key::OwnerID: return number(s.uid);
    case Key::StatMode: return number(s.mode);
    case Key::DeviceRefNum:
    case Key::VolumeID:
    case Key::VolumeDeviceID: return number(int64_t(s.device));
    case Key::CreationDate: return s.hasBirthTime ? date(s.birthTime) : nullptr;
    case Key::ContentModificationDate: return date(s.modificationTime);
    case Key::AttributeModificationDate: return date(s.changeTime);
    // The label bits start at bit 1, so a masked value of 6 becomes label 3.
    case Key::LabelNumber: return number((pathwick::flags(f.pathwick) & pathwick::kLabelMask) >> 1);
    // Gives back as many bytes as were stored, without the zero padding, so a 20-byte attribute
    // comes out as 20 bytes.
    case Key::PathwickInfo: return data(f.pathwick.data(), f.pathwickLength);
    case Key::FileSizeOfResourceFork: return number(int64_t(f.forkSize));
    case Key::WriterBundleIdentifier: return f.writer ? string(*f.writer) : nullptr;
    case Key::VolumeURL: {
      const std::string& m = v->mountPoint;
      // The final TRUE marks the URL as a directory, which a mount point is.
      return adopt<KRTypeRef>(KRURLCreateFromFileSystemRepresentation(
          nullptr, reinterpret_cast<const uint8_t*>(m.data()), KRIndex(m.size()), TRUE));
    }
    case Key::VolumeName: return string(v->name);
    case Key::VolumeMountPointString: return string(v->mountPoint);
    case Key::VolumeIsLocal: return boolean(v->local);
    case Key::VolumeIsEjectable: return boolean(v->ejectable);
    case Key::VolumeIsRemovable: return boolean(v->removable);
    case Key::VolumeIsInternal: return v->internalKnown ? boolean(v->internal) : nullptr;
    case Key::VolumeIsExternal: return boolean(v->external);
    case Key::VolumeIsAutomounted: return boolean(v->automounted);
    case Key::VolumeIsRootFileSystem: return boolean(v->rootFileSystem);
    case Key::VolumeIsReadOnly: return boolean(v->readOnly);
    case Key::VolumeUUIDString: return v->uuid.empty() ? nullptr : string(v->uuid);
    case Key::VolumeSupportsPersistentIDs: return boolean(v->supportsPersistentIDs);
    case Key::VolumeIsDiskImage: return boolean(v->diskImage);
    case Key::VolumeIsCD: return boolean(v->cd);
    case Key::VolumeIsDVD: return boolean(v->dvd);
    case Key::VolumeIsBDVideo:
    case Key::VolumeIsEbbvault:
    case Key::VolumeIsMobileEbbvault:
    case Key::VolumeIsNetworkOptical:
    case Key::VolumeIsWharrow: return boolean(false);
    case Key::VolumeIOMediaIconBundleIdentifier:
    case Key::VolumeIOMediaIconFamilyName: return nullptr;
  }
  // The switch has no default, so a compiler can warn when a new Key lacks a case. This line
  // covers an id outside the enumeration.
  return nullptr;
}

// Wants the whole mask, not just some of it. A mask of 0 passes even on an empty cache, which is
// how name and path work without a load.
bool hasFacts(const Facts& f, const KeyInfo& k) { return (f.loaded & k.facts) == k.facts; }

// The value of a built-in key from the facts at hand, stored as an entry.
// Requires the lock. False when the facts are not all at hand.
bool computeFromFactsLocked(__KRURLFileCache& c, const KeyInfo& k, KRTypeRef* out) {
  if (!hasFacts(c.facts, k)) return false;
  Ref<KRTypeRef> v = compute(k, c, c.facts);
  c.store(k.key, v.get());
  // Hands out a borrowed pointer. The stored entry keeps the value alive after v goes out of
  // scope, so a caller must retain it before giving up the lock.
  if (out) *out = v.get();
  return true;
}

// ---- Flags -----------------------------------------------------------------------------

uint64_t propertyFlags(const __KRURLFileCache& c, uint64_t& valid) {
  // Works from the facts already loaded and reads nothing. A flag that is clear means "no" only if
  // its bit in valid is set; otherwise the answer is unknown.
  const Facts& f = c.facts;
  uint64_t flags = 0;
  valid = 0;
  if (f.loaded & kFactStat) {
    valid |= kKRURLResourceIsRegularFile | kKRURLResourceIsDirectory | kKRURLResourceIsSymbolicLink |
             kKRURLResourceIsSystemImmutable | kKRURLResourceIsUserImmutable;
    if (S_ISREG(f.stat.mode)) flags |= kKRURLResourceIsRegularFile;
    if (S_ISDIR(f.stat.mode)) flags |= kKRURLResourceIsDirectory;
    if (S_ISLNK(f.stat.mode)) flags |= kKRURLResourceIsSymbolicLink;
    if (f.stat.attributes & STATX_ATTR_IMMUTABLE) flags |= kKRURLResourceIsSystemImmutable;
  }
  if (f.loaded & kFactPathwick) {
    valid |= kKRURLResourceIsHidden | kKRURLResourceHasHiddenExtension;
    uint16_t pf = pathwick::flags(f.pathwick);
    if (isDot(c) || (pf & pathwick::kIsInvisible)) flags |= kKRURLResourceIsHidden;
    if (pathwick::extendedFlags(f.pathwick) & pathwick::kHasHiddenExtension) flags |= kKRURLResourceHasHiddenExtension;
    // Both flags combine the mode with the record, so they stay unknown until both facts are
    // loaded.
    if (f.loaded & kFactStat) {
      valid |= kKRURLResourceIsPackage | kKRURLResourceIsAliasFile;
      if (S_ISDIR(f.stat.mode) && (pf & pathwick::kIsPackage)) flags |= kKRURLResourceIsPackage;
      if (isAlias(f)) flags |= kKRURLResourceIsAliasFile;
    }
  }
  if (f.loaded & kFactVolume) {
    valid |= kKRURLResourceIsVolume | kKRURLResourceIsMountTrigger;
    // canonical may be used here without testing its own bit: loadFacts reads it before the
    // volume, and dropFacts drops the volume along with it.
    if (f.canonical == f.volume->mountPoint) flags |= kKRURLResourceIsVolume;
    if (f.mountTrigger) flags |= kKRURLResourceIsMountTrigger;
  }
  return flags;
}

// The counterpart of propertyFlags: it must ask for the facts under which that function marks a
// bit valid, so the two have to change together. The package flag alone yields Pathwick and stat.
// Unknown bits ask for nothing.
uint32_t factsForPropertyMask(uint64_t mask) {
  uint32_t need = 0;
  if (mask & (kKRURLResourceIsRegularFile | kKRURLResourceIsDirectory | kKRURLResourceIsSymbolicLink |
              kKRURLResourceIsSystemImmutable | kKRURLResourceIsUserImmutable))
    need |= kFactStat;
  if (mask & (kKRURLResourceIsHidden | kKRURLResourceHasHiddenExtension)) need |= kFactPathwick;
  if (mask & (kKRURLResourceIsPackage | kKRURLResourceIsAliasFile)) need |= kFactPathwick | kFactStat;
  if (mask & (kKRURLResourceIsVolume | kKRURLResourceIsMountTrigger)) need |= kFactVolume | kFactCanonical | kFactStat;
  return need;
}

uint64_t volumeFlags(const Facts& f, uint64_t& valid) {
  valid = 0;
  // Without the volume fact f.volume may be null or stale, so the function reports every flag as
  // unknown.
  if (!(f.loaded & kFactVolume)) return 0;
  const volumes::Volume& v = *f.volume;
  valid = kKRURLVolumeIsLocal | kKRURLVolumeIsEjectable | kKRURLVolumeIsRemovable | kKRURLVolumeIsAutomounted |
          kKRURLVolumeIsRootFileSystem | kKRURLVolumeIsReadOnly | kKRURLVolumeSupportsPersistentIDs |
          kKRURLVolumeIsExternal | kKRURLVolumeIsDiskImage;
  // The other volume flags are known once the volume is loaded, but this one can stay
  // undetermined.
  if (v.internalKnown) valid |= kKRURLVolumeIsInternal;
  uint64_t flags = 0;
  if (v.local) flags |= kKRURLVolumeIsLocal;
  if (v.ejectable) flags |= kKRURLVolumeIsEjectable;
  if (v.removable) flags |= kKRURLVolumeIsRemovable;
  if (v.internal) flags |= kKRURLVolumeIsInternal;
  if (v.automounted) flags |= kKRURLVolumeIsAutomounted;
  if (v.rootFileSystem) flags |= kKRURLVolumeIsRootFileSystem;
  if (v.readOnly) flags |= kKRURLVolumeIsReadOnly;
  if (v.supportsPersistentIDs) flags |= kKRURLVolumeSupportsPersistentIDs;
  if (v.external) flags |= kKRURLVolumeIsExternal;
  if (v.diskImage) flags |= kKRURLVolumeIsDiskImage;
  return flags;
}

// ---- Fetching ------------------------------------------------------------------------------

void notFileURL(KRErrorRef* error, KRURLRef url, bool isSet) {
  files::setError(error, files::generalDomain(), files::kFileReadUnsupportedScheme, url, isSet,
                  "The URL is not a local file URL");
}

// Makes sure the cache holds the facts and calls use() under the cache's
// lock while they are there; returns 0 or a Linux errno (use() not called).
// The facts are loaded outside the lock, so another thread may clear the
// cache meanwhile; merging and using them in one hold of the lock means a
// clear can never come between the two.
template <class Use>
int withFacts(__KRURLFileCache& c, uint32_t need, Use&& use) {
  // use() runs with the lock held on both routes. The lock is a std::mutex and not recursive, so
  // use() must not call anything that takes it again.
  Facts local;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if ((c.facts.loaded & need) == need) {
      use();
      return 0;
    }
    // Starting from a copy of what is there lets loadFacts read just the missing facts.
    local = c.facts;
  }
  // On failure the cache is left alone, even if some of the facts were read before the error.
  if (int rc = loadFacts(c, need, local)) return rc;
  std::lock_guard<std::mutex> guard(c.lock);
  mergeFacts(c.facts, local);
  use();
  return 0;
}

// Keys whose provider is computing them on this thread.
struct InProgress {
  const __KRURLFileCache* cache;
  KRStringRef key;
};
// One list per thread: a provider that asks for its own key is caught, while another thread asking
// for the same key goes on to call the provider itself.
thread_local std::vector<InProgress> tInProgress;

bool inProgress(const __KRURLFileCache* c, KRStringRef key) {
  // Compares addresses first, as that is cheap, then text, since equal keys may be different
  // string objects.
  for (const InProgress& p : tInProgress)
    if (p.cache == c && (p.key == key || p.key->equals(*key))) return true;
  return false;
}

// One batch for one provider. The three vectors run in parallel: keys[j] and entries[j] go to the
// provider, and slots[j] is the index in out where the answer belongs.
struct ProviderCall {
  const Provider* provider;
  std::vector<KRStringRef> keys;
  std::vector<const void*> entries;
  std::vector<size_t> slots;
};

// Fills out[i] for every key; false with *error on failure.
bool fetch(KRURLRef url, const KRStringRef* keys, size_t n, Ref<KRTypeRef>* out, KRErrorRef* error) {
  __KRURLFileCache* c = cacheFor(url, true);
  if (!c) {
    files::setPOSIXError(error, url ? ENOMEM : EINVAL, url, false);
    return false;
  }
  if (!c->isFile) {
    notFileURL(error, url, false);
    return false;
  }
  std::vector<size_t> missing;
  {
    std::lock_guard<std::mutex> guard(c->lock);
    for (size_t i = 0; i < n; ++i) {
      // An entry whose value is null is still an answer. It means "no value" and is not looked up
      // again.
      if (const auto* e = c->find(keys[i])) {
        out[i] = e->value;
        continue;
      }
      missing.push_back(i);
    }
  }
  if (missing.empty()) return true;

  std::vector<ProviderCall> calls;
  std::vector<std::pair<size_t, const KeyInfo*>> builtins;
  uint32_t need = 0;
  for (size_t i : missing) {
    // A provider comes before the built-in table, so registering one for a built-in key replaces
    // the computed value.
    if (auto pk = providerForKey(keys[i])) {
      if (inProgress(c, keys[i])) continue;  // asked again while computing it: no value
      ProviderCall* call = nullptr;
      for (auto& pc : calls)
        if (pc.provider == pk->provider) call = &pc;
      // The pointer into calls is used only until the end of this pass, because a later
      // emplace_back may move the elements.
      if (!call) call = &calls.emplace_back(ProviderCall{pk->provider, {}, {}, {}});
      call->keys.push_back(keys[i]);
      call->entries.push_back(pk->entry);
      call->slots.push_back(i);
    } else if (const KeyInfo* k = builtinKey(keys[i])) {
      builtins.emplace_back(i, k);
      // Collects the masks so that one load serves all built-in keys. Asking for size and creation
      // date costs one statx.
      need |= k->facts;
    }
  }
  if (!builtins.empty()) {
    const int rc = withFacts(*c, need, [&] {
      for (auto [i, k] : builtins) {
        // Looks again because the lock was released while facts were loading, and another thread
        // may have stored a value by now.
        if (const auto* e = c->find(keys[i])) {
          out[i] = e->value;
          continue;
        }
        KRTypeRef v = nullptr;
        // The result needs no check: withFacts calls this only when the facts in need, which
        // include this key's, are present.
        computeFromFactsLocked(*c, *k, &v);
        out[i] = Ref<KRTypeRef>(v);
      }
    });
    if (rc) {
      files::setPOSIXError(error, rc, url, false);
      return false;
    }
  }
  for (ProviderCall& call : calls) {
    // Remembers the depth because a provider may call fetch again. Each level cuts the list back
    // to its own mark and leaves the outer entries alone.
    size_t mark = tInProgress.size();
    for (KRStringRef k : call.keys) tInProgress.push_back({c, k});
    if (error) *error = nullptr;
    ::Boolean ok = call.provider->callbacks->prepareValues(url, c, call.keys.data(), call.entries.data(),
                                                         KRIndex(call.keys.size()), call.provider->context, error);
    // Comes before the test of ok, so a failed call does not leave its keys marked as being
    // computed.
    tInProgress.resize(mark);
    if (!ok) {
      if (error && !*error) files::setError(error, files::osStatusDomain(), -10810, url, false);
      return false;
    }
    std::lock_guard<std::mutex> guard(c->lock);
    // The provider answers by storing entries in the cache block, so its results are picked up
    // from there. A key it did not store keeps a null slot, and the call still succeeds.
    for (size_t j = 0; j < call.slots.size(); ++j)
      if (const auto* e = c->find(call.keys[j])) out[call.slots[j]] = e->value;
  }
  return true;
}

// ---- Clearing --------------------------------------------------------------------------------

// Drops the key's entry (and, for a built-in key, its facts), then the values
// of every key registered as depending on it.
void clearKey(__KRURLFileCache& c, KRStringRef key, std::unordered_set<std::string>& visited) {
  // Stops at a key already seen. If A depends on B and B on A, the second visit to A returns at
  // once instead of recursing without end.
  if (!visited.insert(std::string(key->utf8())).second) return;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.erase(key);
    if (const KeyInfo* k = builtinKey(key)) {
      // Drops the facts so that the next read goes to the item. Without this the erased value
      // would be recomputed from the old facts. Entries of other built-in keys stay: clearing the
      // file size leaves a stored modification date alone.
      dropFacts(c.facts, k->facts);
      c.advance();
    }
  }
  // Runs after the lock has been released, as each recursive call takes it again.
  for (const Ref<KRStringRef>& d : dependentsOf(key)) clearKey(c, d.get(), visited);
}

// After a write of facts: drops them and every built-in value made from them,
// and the values that depend on those.
void invalidateFacts(__KRURLFileCache& c, uint32_t facts, KRStringRef writtenKey) {
  // Holds its own references, because the entries that held the keys are erased before their
  // dependents are looked up.
  std::vector<Ref<KRStringRef>> dropped;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    dropFacts(c.facts, facts);
    c.advance();
    for (size_t i = 0; i < c.entries.size();) {
      const KeyInfo* k = builtinKey(c.entries[i].key.get());
      // One shared bit is enough here, unlike in hasFacts: a value built from two facts is out of
      // date when either changes.
      if (k && (k->facts & facts)) {
        dropped.push_back(c.entries[i].key);
        // The next entry moves into position i, so i advances only when nothing was erased.
        c.entries.erase(c.entries.begin() + long(i));
      } else {
        ++i;
      }
    }
  }
  // Shared by all the calls below, so a key that depends on several dropped keys is cleared once.
  std::unordered_set<std::string> visited;
  clearKey(c, writtenKey, visited);
  for (const Ref<KRStringRef>& k : dropped)
    for (const Ref<KRStringRef>& d : dependentsOf(k.get())) clearKey(c, d.get(), visited);
}

}  // namespace
}  // namespace kr::urlres

using namespace kr::urlres;
using kr::Ref;

// Gives the caller a reference to release. TRUE with a null value means that the item has no such
// value, and FALSE means that it could not be determined.
Boolean KRURLCopyResourcePropertyForKey(KRURLRef url, KRStringRef key, void* propertyValueTypeRefPtr,
                                        KRErrorRef* error) {
  auto* out = static_cast<KRTypeRef*>(propertyValueTypeRefPtr);
  if (out) *out = nullptr;
  if (error) *error = nullptr;
  if (!key) {
    kr::files::setPOSIXError(error, EINVAL, url, false);
    return FALSE;
  }
  // The cached case: one table probe and one scan of the block's entries.
  if (__KRURLFileCache* c = cacheFor(url, false)) {
    std::lock_guard<std::mutex> guard(c->lock);
    if (const auto* e = c->find(key)) {
      // Retains while the lock is held, since another thread could erase the entry and release the
      // value right after.
      if (out && e->value) *out = KRRetain(e->value.get());
      return TRUE;
    }
  }
  Ref<KRTypeRef> value;
  if (!fetch(url, &key, 1, &value, error)) return FALSE;
  // leak passes the reference on to the caller. If out is null, the Ref releases the value
  // instead.
  if (out) *out = value.leak();
  return TRUE;
}

// Fetches all keys together, so one failing key makes the whole call return null. A null or empty
// array gives an empty dictionary for a file URL.
KRDictionaryRef KRURLCopyResourcePropertiesForKeys(KRURLRef url, KRArrayRef keys, KRErrorRef* error) {
  if (error) *error = nullptr;
  KRIndex n = keys ? KRArrayGetCount(keys) : 0;
  std::vector<KRStringRef> list;
  list.reserve(size_t(n));
  for (KRIndex i = 0; i < n; ++i) {
    auto k = static_cast<KRStringRef>(KRArrayGetValueAtIndex(keys, i));
    // Elements that are not strings are skipped without an error.
    if (k && KRGetTypeID(k) == KRStringGetTypeID()) list.push_back(k);
  }
  std::vector<Ref<KRTypeRef>> values(list.size());
  if (!fetch(url, list.data(), list.size(), values.data(), error)) return nullptr;
  KRMutableDictionaryRef d =
      KRDictionaryCreateMutable(nullptr, KRIndex(list.size()), &kKRTypeDictionaryKeyCallBacks,
                                &kKRTypeDictionaryValueCallBacks);
  for (size_t i = 0; i < list.size(); ++i)
    if (values[i]) KRDictionarySetValue(d, list[i], values[i].get());
  return d;
}

// Answers from stored entries and loaded facts, without reading the item or calling a provider.
// FALSE means that the answer is not at hand.
Boolean _KRURLCopyResourcePropertyForKeyFromCache(KRURLRef url, KRStringRef key, void* propertyValueTypeRefPtr) {
  auto* out = static_cast<KRTypeRef*>(propertyValueTypeRefPtr);
  if (out) *out = nullptr;
  __KRURLFileCache* c = key ? cacheFor(url, false) : nullptr;
  if (!c) return FALSE;
  std::lock_guard<std::mutex> guard(c->lock);
  KRTypeRef v = nullptr;
  if (const auto* e = c->find(key)) {
    v = e->value.get();
  } else {
    const KeyInfo* k = builtinKey(key);
    // A key with a provider must not be computed from facts, or this would disagree with what
    // fetch returns for it.
    if (!k || providerForKey(key) || !computeFromFactsLocked(*c, *k, &v)) return FALSE;
  }
  if (out && v) *out = KRRetain(v);
  return TRUE;
}

Boolean KRURLSetResourcePropertyForKey(KRURLRef url, KRStringRef key, KRTypeRef propertyValue, KRErrorRef* error) {
  if (error) *error = nullptr;
  __KRURLFileCache* c = cacheFor(url, true);
  if (!c || !key) {
    kr::files::setPOSIXError(error, EINVAL, url, true);
    return FALSE;
  }
  if (!c->isFile) {
    notFileURL(error, url, true);
    return FALSE;
  }
  if (auto pk = providerForKey(key)) {
    const auto* cb = pk->provider->callbacks;
    if (cb->setValues &&
        !cb->setValues(url, c, &key, &propertyValue, &pk->entry, 1, pk->provider->context, error)) {
      if (error && !*error) kr::files::setError(error, kr::files::osStatusDomain(), -10810, url, true);
      return FALSE;
    }
    // The key itself is marked as visited, so a cycle of dependents cannot come back and erase the
    // value the provider may have just stored.
    std::unordered_set<std::string> visited{std::string(key->utf8())};
    if (!propertyValue) {
      std::lock_guard<std::mutex> guard(c->lock);
      c->erase(key);
    }
    for (const Ref<KRStringRef>& d : dependentsOf(key)) clearKey(*c, d.get(), visited);
    return TRUE;
  }
  const KeyInfo* k = builtinKey(key);
  uint32_t written = 0;
  // Reports through written which facts the write has changed.
  int rc = k ? writeBuiltin(*k, c->path, propertyValue, written) : EINVAL;
  if (rc != 0) {
    kr::files::setPOSIXError(error, rc, url, true,
                             !k || rc == EINVAL ? "The value cannot be set for this key" : nullptr);
    return FALSE;
  }
  // The new value is not stored. The next read takes it from the item, so it shows what the file
  // system really kept.
  invalidateFacts(*c, written, key);
  return TRUE;
}

// Changes the cache alone, not the item. The value hides a provider's or a computed one, since
// lookups try entries first, and it is lost when the cache is cleared. Dependent keys are not
// touched.
void KRURLSetTemporaryResourcePropertyForKey(KRURLRef url, KRStringRef key, KRTypeRef propertyValue) {
  __KRURLFileCache* c = key ? cacheFor(url, true) : nullptr;
  if (!c) return;
  std::lock_guard<std::mutex> guard(c->lock);
  if (propertyValue)
    c->store(key, propertyValue);
  else
    c->erase(key);
}

void KRURLClearResourcePropertyCacheForKey(KRURLRef url, KRStringRef key) {
  __KRURLFileCache* c = key ? cacheFor(url, false) : nullptr;
  if (!c) return;
  std::unordered_set<std::string> visited;
  clearKey(*c, key, visited);
}

void KRURLClearResourcePropertyCache(KRURLRef url) {
  __KRURLFileCache* c = cacheFor(url, false);
  if (!c) return;
  // Declared outside the block that locks, so it outlives the guard. Releasing a last reference
  // may run other code, and if that came back to this cache under the lock it would deadlock.
  std::vector<__KRURLFileCache::Entry> old;
  {
    std::lock_guard<std::mutex> guard(c->lock);
    old.swap(c->entries);
    c->clearAll();
  }
  // `old` releases the values here, outside the lock.
}

Boolean _KRURLGetResourcePropertyFlags(KRURLRef url, uint64_t mask, uint64_t* flags, KRErrorRef* error) {
  if (error) *error = nullptr;
  if (flags) *flags = 0;
  __KRURLFileCache* c = cacheFor(url, true);
  if (!c || !c->isFile) {
    notFileURL(error, url, false);
    return FALSE;
  }
  uint64_t f = 0;
  if (int rc = withFacts(*c, factsForPropertyMask(mask), [&] {
        uint64_t valid;
        // valid can be ignored: the facts requested for the mask make each known flag in it valid.
        f = propertyFlags(*c, valid);
      })) {
    kr::files::setPOSIXError(error, rc, url, false);
    return FALSE;
  }
  // Facts loaded earlier may have set flags nobody asked for, so they are masked out.
  if (flags) *flags = f & mask;
  return TRUE;
}

// Stat is loaded whatever the mask is, so a missing item fails even with a mask of 0. A time that
// could not be supplied keeps its cleared field, and its bit stays out of *delivered.
Boolean _KRURLCopyResourcePropertyValuesAndFlags(KRURLRef url, uint64_t mask, _KRURLResourceTimes* times,
                                                 uint64_t* delivered, KRErrorRef* error) {
  if (error) *error = nullptr;
  if (delivered) *delivered = 0;
  if (times) *times = _KRURLResourceTimes{};
  __KRURLFileCache* c = cacheFor(url, true);
  if (!c || !c->isFile) {
    notFileURL(error, url, false);
    return FALSE;
  }
  StatFacts s;
  // Copies the facts out under the lock, so the three times come from the same reading.
  if (int rc = withFacts(*c, kFactStat, [&] { s = c->facts.stat; })) {
    kr::files::setPOSIXError(error, rc, url, false);
    return FALSE;
  }
  uint64_t got = 0;
  if ((mask & kKRURLCreationTime) && s.hasBirthTime) {
    got |= kKRURLCreationTime;
    if (times) times->creationTime = s.birthTime;
  }
  if (mask & kKRURLContentModificationTime) {
    got |= kKRURLContentModificationTime;
    if (times) times->contentModificationTime = s.modificationTime;
  }
  if (mask & kKRURLAttributeModificationTime) {
    got |= kKRURLAttributeModificationTime;
    if (times) times->attributeModificationTime = s.changeTime;
  }
  if (delivered) *delivered = got;
  return TRUE;
}

// Reports device and inode only if stat is already loaded. On FALSE the outputs are left
// untouched, so callers must check the result.
Boolean _KRURLGetObjectInformationNoIO(KRURLRef url, uint64_t* volumeIdentifier, uint64_t* fileIdentifier) {
  __KRURLFileCache* c = cacheFor(url, false);
  if (!c) return FALSE;
  std::lock_guard<std::mutex> guard(c->lock);
  if (!(c->facts.loaded & kFactStat)) return FALSE;
  if (volumeIdentifier) *volumeIdentifier = c->facts.stat.device;
  if (fileIdentifier) *fileIdentifier = c->facts.stat.inode;
  return TRUE;
}

KRErrorRef _KRURLCreateStandardError(KRAllocatorRef, KRStringRef domain, KRIndex code, Boolean isSet, KRURLRef url,
                                     KRStringRef description) {
  if (!domain) return nullptr;
  KRErrorInfo info{domain, code, FALSE, isSet, url, description};
  return _KRErrorCreateWithInfo(&info);
}

// Unlike the Copy functions this returns a borrowed value, which is good only while its entry
// stays in the cache. Such a caller must not release it.
Boolean _KRURLFileCacheGetPropertyValueForKey(_KRURLFileCacheRef cache, KRStringRef key, KRTypeRef* value) {
  if (value) *value = nullptr;
  if (!cache || !key) return FALSE;
  std::lock_guard<std::mutex> guard(cache->lock);
  if (const auto* e = cache->find(key)) {
    if (value) *value = e->value.get();
    return TRUE;
  }
  const KeyInfo* k = builtinKey(key);
  return k && !providerForKey(key) && computeFromFactsLocked(*cache, *k, value);
}

void _KRURLFileCacheSetPropertyValueForKey(_KRURLFileCacheRef cache, KRStringRef key, KRTypeRef value) {
  if (!cache || !key) return;
  std::lock_guard<std::mutex> guard(cache->lock);
  // A null value is passed on to store, whereas KRURLSetTemporaryResourcePropertyForKey turns null
  // into an erase.
  cache->store(key, value);
}

void _KRURLFileCacheClearPropertyValueForKey(_KRURLFileCacheRef cache, KRStringRef key) {
  if (!cache || !key) return;
  std::lock_guard<std::mutex> guard(cache->lock);
  // Leaves the facts and the dependent keys alone, so a built-in key can be computed again at once
  // from the same facts.
  cache->erase(key);
}

// Loads nothing: flags whose facts are absent are simply missing from the valid masks. Both sets
// are taken under one lock, so they describe the same state.
Boolean _KRURLFileCacheGetFlags(_KRURLFileCacheRef cache, uint64_t* propertyFlagsOut, uint64_t* propertyValid,
                                uint64_t* volumeFlagsOut, uint64_t* volumeValid) {
  if (!cache) return FALSE;
  std::lock_guard<std::mutex> guard(cache->lock);
  uint64_t pv, vv;
  uint64_t pf = propertyFlags(*cache, pv);
  uint64_t vf = volumeFlags(cache->facts, vv);
  if (propertyFlagsOut) *propertyFlagsOut = pf;
  if (propertyValid) *propertyValid = pv;
  if (volumeFlagsOut) *volumeFlagsOut = vf;
  if (volumeValid) *volumeValid = vv;
  return TRUE;
}

uint64_t _KRURLFileCacheGetGeneration(_KRURLFileCacheRef cache) {
  // The counter is atomic, so it can be polled without the lock. A null cache reads as 0.
  return cache ? cache->generation.load(std::memory_order_acquire) : 0;
}

KRStringRef _KRURLFileCacheGetName(_KRURLFileCacheRef cache) { return cache ? cache->name.get() : nullptr; }

Boolean _KRURLFileCacheGetPathwickInfo(_KRURLFileCacheRef cache, uint8_t info[32]) {
  if (!cache) return FALSE;
  std::lock_guard<std::mutex> guard(cache->lock);
  // A record shorter than 32 bytes is refused rather than padded: with 20 stored bytes this
  // returns FALSE. An item with no attribute has length 32 and returns 32 zero bytes.
  if (!(cache->facts.loaded & kFactPathwick) || cache->facts.pathwickLength < 32) return FALSE;
  if (info) std::memcpy(info, cache->facts.pathwick.data(), 32);
  return TRUE;
}
