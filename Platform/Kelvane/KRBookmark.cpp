// Bookmark data: making, reading, resolving and comparing it. Alias files,
// which hold it, are KRAliasFile.cpp.
#include "Kelvane/KRBookmark.h"

#include "KRBookmarkInternal.h"
#include "KRCollection.h"

#include "KRFileErrors.h"
#include "KRVolumes.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRCalendar.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>

namespace kr::bookmarks {
namespace {

// The four bytes "book", then the version and the length of the property list that follows, both
// as little-endian 32-bit words.
constexpr size_t kHeaderSize = 12;
// The search for a moved item: folders up from the recorded path, and
// directory entries read in all.
constexpr int kSearchLevelsUp = 4;
// One budget serves the whole search, not one folder or level, so it bounds the time a failed
// resolution can take.
constexpr size_t kSearchEntryBudget = 100000;

// Recorded by make() when the item lies inside the base URL, and read back by candidatePaths().
KRStringRef relativePathKey() { return KRSTR("_KRBookmarkRelativePath"); }

// The values every bookmark records.
const KRStringRef* essentialKeys(size_t& n) {
  static const KRStringRef keys[] = {kKRURLPathKey,
                                     kKRURLNameKey,
                                     _kKRURLFileIDKey,
                                     _kKRURLVolumeIDKey,
                                     _kKRURLVolumeMountPointStringKey,
                                     kKRURLVolumeSupportsPersistentIDsKey,
                                     kKRURLCreationDateKey,
                                     kKRURLIsDirectoryKey,
                                     kKRURLVolumeUUIDStringKey};
  n = std::size(keys);
  return keys;
}

// ---- Reading ----------------------------------------------------------------------------

KRTypeRef value(KRDictionaryRef d, KRStringRef key, KRTypeID type) {
  // The result is borrowed from the dictionary. A value of another type counts as absent, because
  // the data may come from anywhere and the callers cast the result without a further check.
  KRTypeRef v = KRDictionaryGetValue(d, key);
  return v && KRGetTypeID(v) == type ? v : nullptr;
}

std::optional<std::string> stringValue(KRDictionaryRef d, KRStringRef key) {
  auto v = static_cast<KRStringRef>(value(d, key, KRStringGetTypeID()));
  return v ? std::optional<std::string>(std::string(v->utf8())) : std::nullopt;
}

// Floating-point numbers are refused, as an identifier must be exact. The number is read as signed
// and then reinterpreted, so an identifier with its top bit set, recorded as a negative number,
// comes back with the same 64 bits.
std::optional<uint64_t> numberValue(KRDictionaryRef d, KRStringRef key) {
  auto v = static_cast<KRNumberRef>(value(d, key, KRNumberGetTypeID()));
  int64_t i = 0;
  if (!v || KRNumberIsFloatType(v) || !KRNumberGetValue(v, kKRNumberSInt64Type, &i)) return std::nullopt;
  return uint64_t(i);
}

// Accepts the boolean object or a nonzero number. A missing value and a value of any other type
// read as false.
bool boolValue(KRDictionaryRef d, KRStringRef key) {
  KRTypeRef v = KRDictionaryGetValue(d, key);
  if (!v) return false;
  if (v == kKRBooleanTrue) return true;
  if (KRGetTypeID(v) != KRNumberGetTypeID()) return false;
  int64_t i = 0;
  return KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &i) && i != 0;
}

std::optional<KRAbsoluteTime> dateValue(KRDictionaryRef d, KRStringRef key) {
  auto v = static_cast<KRDateRef>(value(d, key, KRDateGetTypeID()));
  // A date that is no number (NaN, infinite) cannot be compared: none.
  if (!v || !std::isfinite(KRDateGetAbsoluteTime(v))) return std::nullopt;
  return KRDateGetAbsoluteTime(v);
}

// What resolution and comparison need, read from the recorded values.
struct Record {
  std::string path;
  std::optional<std::string> relativePath, mountPoint, uuid;
  std::optional<uint64_t> inode, device;
  std::optional<KRAbsoluteTime> creation;
  bool persistent = false;
  bool isDirectory = false;

  // File identifiers are trusted only where the volume keeps them.
  bool hasIdentity() const { return persistent && inode && *inode != 0 && device; }
};

// Only an absolute path is required. The other values may be missing or of the wrong type, which
// leaves resolution and comparison with less to go by but does not reject the bookmark.
std::optional<Record> record(KRDictionaryRef d) {
  Record r;
  auto path = stringValue(d, kKRURLPathKey);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  r.path = *path;
  r.relativePath = stringValue(d, relativePathKey());
  r.mountPoint = stringValue(d, _kKRURLVolumeMountPointStringKey);
  r.uuid = stringValue(d, kKRURLVolumeUUIDStringKey);
  r.inode = numberValue(d, _kKRURLFileIDKey);
  r.device = numberValue(d, _kKRURLVolumeIDKey);
  r.creation = dateValue(d, kKRURLCreationDateKey);
  r.persistent = boolValue(d, kKRURLVolumeSupportsPersistentIDsKey);
  r.isDirectory = boolValue(d, kKRURLIsDirectoryKey);
  return r;
}

// ---- Identity ------------------------------------------------------------------------------

struct Identity {
  // The device number as it is now, which may differ from the recorded one; see identityOf().
  dev_t device;
  ino_t inode;
  std::optional<KRAbsoluteTime> creation;
};

// A creation time missing on either side counts as agreement, so on a file system that does not
// report one, device and inode alone decide.
bool sameCreation(const std::optional<KRAbsoluteTime>& recorded, const struct statx& x) {
  if (!recorded || !(x.stx_mask & STATX_BTIME)) return true;  // nothing to compare
  double now = absoluteTimeFromUnix(x.stx_btime.tv_sec, x.stx_btime.tv_nsec);
  // Inode numbers are reused as soon as an item is deleted, so the creation
  // time must agree to the precision of the stored date (about 0.2 µs), not
  // to a millisecond: a new item made within a millisecond of the old one on
  // a busy volume would otherwise be taken for it.
  return std::fabs(now - *recorded) < 1e-6;
}

bool matches(const Identity& id, const struct statx& x) {
  return makedev(x.stx_dev_major, x.stx_dev_minor) == id.device && x.stx_ino == id.inode &&
         sameCreation(id.creation, x);
}

// The device the recorded volume has now: found by its UUID when recorded.
std::optional<Identity> identityOf(const Record& r) {
  // Device numbers can change from one mount to the next, so a recorded UUID takes precedence and
  // the recorded number serves only where there is none. With no identity, resolve() falls back on
  // paths alone.
  if (!r.hasIdentity()) return std::nullopt;
  dev_t device = dev_t(*r.device);
  if (r.uuid) {
    auto v = volumes::volumeWithUUID(*r.uuid);
    if (!v) return std::nullopt;  // the volume is not mounted
    device = v->device;
  }
  return Identity{device, ino_t(*r.inode), r.creation};
}

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so a loop that climbs with
// this must test for "/" itself.
std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Looks for the item in the folders around the recorded path, nearest first,
// on the recorded volume only and without following links.
std::optional<std::string> search(const Identity& id, const Record& r) {
  // Folders are remembered by device and inode. When the walk climbs to a parent, the subtree it
  // came from is met again in the queue and skipped instead of being read twice.
  std::set<std::pair<dev_t, ino_t>> searched;
  size_t budget = kSearchEntryBudget;
  std::string start = parentOf(r.path);
  // For "/a/b/c/d/e/f" the starting folders are "/a/b/c/d/e", "/a/b/c/d", "/a/b/c" and "/a/b",
  // unless the mount point or the budget ends the climb sooner.
  for (int level = 0; level < kSearchLevelsUp && budget > 0; ++level) {
    auto st = statItem(start);
    // A starting folder that no longer exists fails this test, yet the climb goes on to its
    // parent, so an item whose old folder was deleted can still be found.
    if (st && S_ISDIR(st->stx_mode) && makedev(st->stx_dev_major, st->stx_dev_minor) == id.device) {
      // A queue rather than recursion makes this breadth first: entries close to the starting
      // folder are seen before deep ones use up the budget.
      std::deque<std::string> queue{start};
      while (!queue.empty() && budget > 0) {
        std::string dir = std::move(queue.front());
        queue.pop_front();
        auto ds = statItem(dir);
        if (!ds || !searched.insert({makedev(ds->stx_dev_major, ds->stx_dev_minor), ds->stx_ino}).second) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
          if (budget == 0) break;
          --budget;
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          std::string child = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
          // The inode number in the directory entry is a cheap filter: just the entries that carry
          // the wanted number cost a statx here. The full match then checks device and creation
          // time too, since the number alone may belong to another item.
          if (e->d_ino == id.inode) {
            auto cs = statItem(child);
            if (cs && matches(id, *cs)) {
              ::closedir(d);
              return child;
            }
          }
          // Some file systems do not report entry types and give DT_UNKNOWN, so those entries must
          // be examined to find the folders among them. A symbolic link is not queued, because
          // statItem() describes the link itself.
          if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            auto cs = e->d_type == DT_DIR ? std::optional<struct statx>() : statItem(child);
            if (e->d_type == DT_DIR || (cs && S_ISDIR(cs->stx_mode))) queue.push_back(std::move(child));
          }
        }
        ::closedir(d);
      }
    }
    // Above the mount point lies another volume, where the item cannot have the same identity.
    if (start == "/" || (r.mountPoint && start == *r.mountPoint)) break;
    start = parentOf(start);
  }
  return std::nullopt;
}

struct Resolved {
  // The path where the item was found, and whether the bookmark should be made anew because its
  // record no longer describes that item.
  std::string path;
  bool stale;
};

// The candidate paths: the one relative to the given URL first.
std::vector<std::string> candidatePaths(const Record& r, KRURLRef relativeTo) {
  // The list is never empty, since the recorded path is added unless it already stands first.
  // resolve() reads paths[0] relying on this.
  std::vector<std::string> paths;
  std::string base;
  if (r.relativePath && relativeTo && files::filePath(relativeTo, base) == 0) {
    // The joined path is resolved before it is tested, so a recorded relative path with ".." in
    // it, or one that passes through a link, cannot lead out of the base folder.
    std::string p = paths::resolvePath(base + "/" + *r.relativePath);
    if (!p.empty() && paths::isInsideResolved(paths::resolvePath(base), p)) paths.push_back(p);
  }
  if (paths.empty() || paths[0] != r.path) paths.push_back(r.path);
  return paths;
}

// Tries the cheap and certain ways first: the item under the caller's base, then a path whose item
// has the recorded identity, then the search, and last whatever stands at a candidate path. A
// result found under the base is not checked for identity and is reported stale.
std::optional<Resolved> resolve(const Record& r, KRURLRef relativeTo) {
  std::optional<Identity> id = identityOf(r);
  std::vector<std::string> paths = candidatePaths(r, relativeTo);
  // A base given by the caller says where to look: an item there wins.
  if (paths[0] != r.path && statItem(paths[0])) return Resolved{paths[0], true};
  if (id) {
    for (const std::string& p : paths) {
      auto st = statItem(p);
      // An item that matches at the recorded path is the one case with an identity in which the
      // bookmark is not stale.
      if (st && matches(*id, *st)) return Resolved{p, p != r.path};
    }
    // Reached once no candidate path holds the item, because reading up to kSearchEntryBudget
    // entries is far slower than testing two paths.
    if (auto found = search(*id, r)) return Resolved{*found, true};
  }
  // With an identity, coming here means that neither the paths nor the search matched it, so an
  // item at the path is a replacement, as when a program saves by writing a new file. It is
  // accepted but marked stale.
  for (const std::string& p : paths)
    if (statItem(p)) return Resolved{p, id.has_value() || p != r.path};
  return std::nullopt;
}

// ---- Making ---------------------------------------------------------------------------------

// The path of `path` relative to `base` when it lies inside it.
std::optional<std::string> relativeTo(const std::string& path, KRURLRef base) {
  // The base is resolved first, because the path passed in is canonical and the two are compared
  // as text. With the base "/a", "/a/b/c" gives "b/c". The root ends in its own slash, so there
  // just one character is dropped.
  std::string b;
  if (!base || files::filePath(base, b) != 0) return std::nullopt;
  b = paths::resolvePath(b);
  if (b.empty() || !paths::isInsideResolved(b, path, false)) return std::nullopt;
  return path.substr(b == "/" ? 1 : b.size() + 1);
}

}  // namespace

// Appends the lowest byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03
// 02 01.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}
// The bytes are widened to unsigned before shifting; a byte of 0x80 or more shifted by 24 as an
// int would reach the sign bit. The caller must have checked that four bytes are there.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void corrupt(KRErrorRef* error, KRURLRef url, const char* why) {
  files::setError(error, files::generalDomain(), files::kFileReadCorruptFile, url, false, why);
}

// The recorded values, or null for data that is not a valid bookmark.
Ref<KRDictionaryRef> parse(KRDataRef data, const char** why) {
  *why = "The data is not bookmark data";
  if (!data || KRGetTypeID(data) != KRDataGetTypeID()) return nullptr;
  size_t n = size_t(KRDataGetLength(data));
  const uint8_t* p = KRDataGetBytePtr(data);
  // The length is tested before any byte is read, which also covers the two header words read
  // below.
  if (n < kHeaderSize || n > kKRBookmarkMaxLength || std::memcmp(p, "book", 4) != 0) return nullptr;
  // The version is tested before the length and body, so data in another layout is reported as an
  // unknown version and not as damage.
  if (get32(p + 4) != kVersion) {
    *why = "The bookmark data has an unknown version";
    return nullptr;
  }
  // The recorded length must fit exactly: 100 bytes of bookmark must record 88. Both truncated
  // data and trailing bytes are refused. The minimum of 8 bytes of body keeps the "bplist"
  // comparison within the data.
  if (get32(p + 8) != n - kHeaderSize || n < kHeaderSize + 8 || std::memcmp(p + kHeaderSize, "bplist", 6) != 0) {
    *why = "The bookmark data is damaged";
    return nullptr;
  }
  // The body borrows the bytes after the header, and the null allocator keeps it from freeing
  // them. That holds because the caller's data outlives this call.
  Ref<KRDataRef> body = adopt(KRDataCreateWithBytesNoCopy(nullptr, p + kHeaderSize, KRIndex(n - kHeaderSize), kKRAllocatorNull));
  KRPropertyListFormat format = 0;
  Ref<KRPropertyListRef> plist =
      adopt(KRPropertyListCreateWithData(nullptr, body, kKRPropertyListImmutable, &format, nullptr));
  // The format is checked as well as the type, so a property list in any other format is refused
  // even if it parses to a dictionary.
  if (!plist || format != kKRPropertyListBinaryFormat_v1_0 || KRGetTypeID(plist) != KRDictionaryGetTypeID()) {
    *why = "The bookmark data is damaged";
    return nullptr;
  }
  *why = nullptr;
  return Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())));
}

// Any failure gives nullopt, be it a missing item or a folder that may not be entered. The
// creation time is requested but may not be supplied, so its bit in stx_mask must be tested before
// it is used.
std::optional<struct statx> statItem(const std::string& path) {
  struct statx x;
  // AT_NO_AUTOMOUNT keeps a mere look at a path from mounting what an automounter would put there.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
    return std::nullopt;
  return x;
}

// The caller owns the result and must adopt or release it.
KRURLRef urlForPath(const std::string& path, bool directory) {
  return KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                 KRIndex(path.size()), directory);
}

// Finds the canonical path, reads the essential and extra values afresh from the item there, drops
// what a property list cannot hold, and writes the rest behind the header that parse() checks.
// Null means failure.
Ref<KRDataRef> make(KRURLRef url, KRURLBookmarkCreationOptions options, KRArrayRef extraKeys, KRURLRef base,
                    KRErrorRef* error) {
  std::string path;
  if (int rc = files::filePath(url, path)) {
    files::setPOSIXError(error, rc, url, false);
    return nullptr;
  }
  // A URL of its own, so that values cached in the caller's URL are not
  // recorded as the item's present state.
  Ref<KRURLRef> fresh = adopt(urlForPath(path, false));
  Ref<KRStringRef> canonicalPath;
  if (!KRURLCopyResourcePropertyForKey(fresh, kKRURLCanonicalPathKey, canonicalPath.outParam(), error)) return nullptr;
  Ref<KRURLRef> item = adopt(urlForPath(std::string(canonicalPath->utf8()), false));

  Ref<KRMutableArrayRef> keys = adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  size_t n;
  const KRStringRef* essential = essentialKeys(n);
  for (size_t i = 0; i < n; ++i) KRArrayAppendValue(keys, essential[i]);
  // The minimal option leaves out the caller's extra keys; the essential ones are recorded
  // regardless, since resolution depends on them.
  if (extraKeys && !(options & kKRURLBookmarkCreationMinimalBookmarkMask)) KRArrayAppendArray(keys, extraKeys, KRRangeMake(0, KRArrayGetCount(extraKeys)));
  Ref<KRDictionaryRef> values = adopt(KRURLCopyResourcePropertiesForKeys(item, keys, error));
  if (!values) return nullptr;

  Ref<KRMutableDictionaryRef> recorded =
      adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionaryApplyFunction(
      values,
      [](const void* k, const void* v, void* ctx) {
        // Only what a property list holds is recorded.
        if (KRPropertyListIsValid(static_cast<KRPropertyListRef>(v), kKRPropertyListBinaryFormat_v1_0))
          KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(ctx), k, v);
      },
      recorded.get());
  // Set after the copied values, so that the recorded path is the canonical one whatever was
  // returned for this key.
  KRDictionarySetValue(recorded, kKRURLPathKey, canonicalPath.get());
  // Without a base, or with one that does not contain the item, the bookmark is still made and
  // simply lacks the relative path.
  if (auto rel = relativeTo(std::string(canonicalPath->utf8()), base)) {
    Ref<KRStringRef> s = makeString(*rel);
    if (s) KRDictionarySetValue(recorded, relativePathKey(), s.get());
  }
  Ref<KRDataRef> plist = adopt(KRPropertyListCreateData(
      nullptr, static_cast<KRPropertyListRef>(static_cast<const void*>(recorded.get())), kKRPropertyListBinaryFormat_v1_0, 0,
      nullptr));
  // The header is subtracted so that the finished data stays within the limit parse() applies to
  // the whole.
  if (!plist || size_t(KRDataGetLength(plist)) > kKRBookmarkMaxLength - kHeaderSize) {
    files::setPOSIXError(error, EFBIG, url, false, "The bookmark would be too large");
    return nullptr;
  }
  // The order and widths here must stay in step with the offsets 0, 4, 8 and 12 that parse()
  // reads.
  std::string bytes = "book";
  put32(bytes, kVersion);
  put32(bytes, uint32_t(KRDataGetLength(plist)));
  bytes.append(reinterpret_cast<const char*>(KRDataGetBytePtr(plist)), size_t(KRDataGetLength(plist)));
  return adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
}

Ref<KRURLRef> resolveData(KRDataRef bookmark, KRURLRef relativeToURL, ::Boolean* isStale, KRErrorRef* error) {
  const char* why;
  Ref<KRDictionaryRef> d = parse(bookmark, &why);
  std::optional<Record> r = d ? record(d) : std::nullopt;
  // After a successful parse why is null, so a null here means the dictionary was readable but
  // held no absolute path.
  if (!r) {
    corrupt(error, nullptr, why ? why : "The bookmark data records no path");
    return nullptr;
  }
  std::optional<Resolved> found = resolve(*r, relativeToURL);
  // The error carries a URL built from the record alone, so the caller can name the missing item.
  if (!found) {
    Ref<KRURLRef> missing = adopt(urlForPath(r->path, r->isDirectory));
    files::setError(error, files::generalDomain(), files::kFileNoSuchFile, missing, false,
                    "The item the bookmark refers to cannot be found");
    return nullptr;
  }
  // Asks again for the type, because the item found may be of another kind than the recorded one.
  // If it has vanished since, the URL is made as for a file.
  auto st = statItem(found->path);
  if (isStale) *isStale = found->stale;
  return adopt(urlForPath(found->path, st && S_ISDIR(st->stx_mode)));
}

}  // namespace kr::bookmarks

using namespace kr::bookmarks;
using kr::Ref;

KRDataRef KRURLCreateBookmarkData(KRAllocatorRef, KRURLRef url, KRURLBookmarkCreationOptions options, KRArrayRef keys,
                                  KRURLRef relativeToURL, KRErrorRef* error) {
  if (error) *error = nullptr;
  return make(url, options, keys, relativeToURL, error).leak();
}

KRURLRef KRURLCreateByResolvingBookmarkData(KRAllocatorRef, KRDataRef bookmark, KRURLBookmarkResolutionOptions,
                                            KRURLRef relativeToURL, KRArrayRef, Boolean* isStale, KRErrorRef* error) {
  if (error) *error = nullptr;
  // Set before anything can fail, because resolveData() writes the flag only on success.
  if (isStale) *isStale = FALSE;
  return resolveData(bookmark, relativeToURL, isStale, error).leak();
}

// Answers from the recorded values, without looking at the item. Keys the bookmark lacks are left
// out, and null keys give an empty dictionary; null is returned for data that does not parse.
KRDictionaryRef KRURLCreateResourcePropertiesForKeysFromBookmarkData(KRAllocatorRef, KRArrayRef keys,
                                                                     KRDataRef bookmark) {
  const char* why;
  Ref<KRDictionaryRef> d = parse(bookmark, &why);
  if (!d) return nullptr;
  KRMutableDictionaryRef out =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRIndex n = keys ? KRArrayGetCount(keys) : 0;
  for (KRIndex i = 0; i < n; ++i) {
    const void* k = KRArrayGetValueAtIndex(keys, i);
    if (!k || KRGetTypeID(k) != KRStringGetTypeID()) continue;
    if (const void* v = KRDictionaryGetValue(d, k)) KRDictionarySetValue(out, k, v);
  }
  return out;
}

// The value belongs to the parsed dictionary, which is released on return, so it is retained for
// the caller first.
KRTypeRef KRURLCreateResourcePropertyForKeyFromBookmarkData(KRAllocatorRef, KRStringRef key, KRDataRef bookmark) {
  const char* why;
  Ref<KRDictionaryRef> d = key ? parse(bookmark, &why) : nullptr;
  const void* v = d ? KRDictionaryGetValue(d, key) : nullptr;
  return v ? KRRetain(v) : nullptr;
}

// Data that cannot be read, or that records no path, compares as different, even with itself.
// Readable bookmarks without usable file identifiers are undecided, because their paths alone
// prove nothing.
KRURLBookmarkComparisonResult _KRURLBookmarkDataCompare(KRDataRef bookmark1, KRDataRef bookmark2) {
  const char* why;
  Ref<KRDictionaryRef> d1 = parse(bookmark1, &why), d2 = parse(bookmark2, &why);
  std::optional<Record> a = d1 ? record(d1) : std::nullopt, b = d2 ? record(d2) : std::nullopt;
  if (!a || !b) return kKRURLBookmarkComparisonDifferent;
  if (!a->hasIdentity() || !b->hasIdentity()) return kKRURLBookmarkComparisonUndecided;
  bool sameVolume;
  // UUIDs are compared without regard to letter case. If neither side has one, device number and
  // mount point must both agree; if just one has, there is no common ground and the result is
  // undecided.
  if (a->uuid && b->uuid)
    sameVolume = a->uuid->size() == b->uuid->size() && strncasecmp(a->uuid->c_str(), b->uuid->c_str(), a->uuid->size()) == 0;
  else if (!a->uuid && !b->uuid)
    sameVolume = *a->device == *b->device && a->mountPoint == b->mountPoint;
  else
    return kKRURLBookmarkComparisonUndecided;
  if (!sameVolume || *a->inode != *b->inode) return kKRURLBookmarkComparisonDifferent;
  // An inode number can be reused after a deletion, so without both creation times no more than
  // the equal identifier can be claimed.
  if (!a->creation || !b->creation) return kKRURLBookmarkComparisonSameFileID;
  return std::fabs(*a->creation - *b->creation) < 1e-3 ? kKRURLBookmarkComparisonSameItem
                                                       : kKRURLBookmarkComparisonDifferent;
}

KRStringRef _KRURLBookmarkCopyDescription(KRDataRef bookmark) {
  const char* why;
  Ref<KRDictionaryRef> d = parse(bookmark, &why);
  if (!d) return nullptr;
  KRIndex n = KRDictionaryGetCount(d);
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  KRDictionaryGetKeysAndValues(d, keys.data(), values.data());
  std::vector<std::pair<std::string, std::string>> lines;
  for (KRIndex i = 0; i < n; ++i) {
    Ref<KRStringRef> desc = kr::adopt(KRCopyDescription(values[size_t(i)]));
    std::string text(kr::utf8(desc.get()));
    // A name or path holds what the file system allows, line breaks too: it
    // is quoted and escaped as every description shows a string.
    if (KRGetTypeID(values[size_t(i)]) == KRStringGetTypeID()) {
      std::string quoted;
      kr::appendStringLiteral(quoted, text.c_str(), true);
      text = std::move(quoted);
    }
    lines.emplace_back(std::string(kr::utf8(static_cast<KRStringRef>(keys[size_t(i)]))), std::move(text));
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "Bookmark version 1, " + std::to_string(KRDataGetLength(bookmark)) + " bytes\n";
  for (auto& [k, v] : lines) out += "  " + k + " = " + v + "\n";
  return kr::makeString(out).leak();
}
