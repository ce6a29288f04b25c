// FSNodeQueries.cpp — what a node answers about its item: paths, names and
// extension, children, volumes, resolution, identifiers and times, bundle
// information and legacy codes.
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeSandbox.h"
#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBLogging.h"
#include "Security/CodeResources.h"
#include "base/QBAssertions.h"
#include "base/QBBundleObjects.h"
#include "base/QBSmallFiles.h"
#include "base/ZKRCollectionHelpers.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

using namespace Quaybell::fsnode;

namespace {

// A number of a key fetched with I/O; not a number: -10813.
QB_NODISCARD bool fetchNumber(const FSNode& node, KRStringRef key, uint64_t* out, ErrorOut error) {
  Ref<const kr::Object> value;
  if (!node.getResourceValue(&value, key, kFSNodeResourceValueAllowIO, error)) return false;
  uint64_t number = 0;
  // Converted into a local first, so *out keeps its old value when the fetched value is not a
  // number.
  if (!uint64Value(value.get(), &number)) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return false;
  }
  *out = number;
  return true;
}

// Looks only in the URL's file cache. A nullptr means that the cache may not be used, lacks the
// key or holds something other than a string; it is not an error, and path() then goes on to
// getResourceValue.
Ref<KRStringRef> fileCacheString(const FSNode& node, KRStringRef key) {
  if (!FSNodeAccess::canUseFileCache(node)) return nullptr;
  _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(node.URL());
  KRTypeRef value = nullptr;
  if (cache && _KRURLFileCacheGetPropertyValueForKey(cache, key, &value))
    return Ref<KRStringRef>(asString(static_cast<const kr::Object*>(value)));
  return nullptr;
}

Ref<FSNode> nodeForURLValue(const kr::Object* value, FSNodeFlags flags, ErrorOut error) {
  // The type is checked before the value is treated as a URL handle; a null value fails in the
  // same way.
  if (!value || value->typeID() != kr::URL::staticTypeID()) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return nullptr;
  }
  return FSNode::nodeWithURL(rz::handle<KRURLRef>(value), flags, error);
}

}  // namespace

// ---- Paths and names ------------------------------------------------------------------

Ref<KRStringRef> FSNode::path(bool canonical, ErrorOut error) const {
  // Only the plain path has this shortcut; a canonical path is always asked for through
  // getResourceValue.
  if (!canonical)
    if (Ref<KRStringRef> cached = fileCacheString(*this, kKRURLPathKey)) return cached;
  Ref<const kr::Object> value;
  Ref<const RZError> fetchError;
  if (getResourceValue(&value, canonical ? RZURLCanonicalPathKey : RZURLPathKey, kFSNodeResourceValueAllowIO,
                       &fetchError)) {
    if (KRStringRef text = asString(value.get())) return Ref<KRStringRef>(text);
  }
  // The URL's own path answers when the item's facts cannot be read (it may
  // not exist yet); that is a success, so no error is left behind.
  Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(URL()));
  // This fallback is the same for both kinds of path, so a canonical request answered here gets
  // the URL's own path, with no links resolved.
  Ref<KRStringRef> own = absolute ? kr::adopt(KRURLCopyFileSystemPath(absolute, kKRURLPOSIXPathStyle)) : nullptr;
  if (own) return own;
  // Reached only when both sources fail. If the fetch succeeded but gave no string, fetchError is
  // still null, and the next line supplies kQBDataUnavailableErr so that a failure never goes
  // without an error.
  if (error) *error = fetchError ? fetchError : Ref<const RZError>();
  if (error && !*error) FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
  return nullptr;
}

Ref<KRStringRef> FSNode::pathWithError(ErrorOut error) const { return path(false, error); }
Ref<KRStringRef> FSNode::canonicalPathWithError(ErrorOut error) const { return path(true, error); }

bool FSNode::getFileSystemRepresentation(FSNodeFileSystemRepresentation& buffer, ErrorOut error) const {
  Ref<KRStringRef> text = pathWithError(error);
  // The error comes from whichever step failed, and the buffer is not touched when there is no
  // path.
  return text && copyFileSystemRepresentation(text.get(), buffer, error);
}

// Tries three sources in turn: the name in the file cache, the name resource fetched with I/O, and
// last the final component of the URL, which can answer for an item that does not exist.
Ref<KRStringRef> FSNode::nameWithError(ErrorOut error) const {
  if (FSNodeAccess::canUseFileCache(*this))
    if (_KRURLFileCacheRef cache = __KRURLResourceInfoPtr(URL()))
      if (KRStringRef name = _KRURLFileCacheGetName(cache)) return Ref<KRStringRef>(name);
  Ref<const kr::Object> value;
  Ref<const RZError> fetchError;
  if (getResourceValue(&value, RZURLNameKey, kFSNodeResourceValueAllowIO, &fetchError))
    if (KRStringRef name = asString(value.get())) return Ref<KRStringRef>(name);
  // An empty last component is refused, so it ends in an error and not in an empty name.
  if (Ref<KRStringRef> last = kr::adopt(KRURLCopyLastPathComponent(URL())); last && KRStringGetLength(last) > 0)
    return last;
  if (error) *error = fetchError;
  if (error && !*error) FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
  return nullptr;
}

Ref<KRStringRef> FSNode::extensionWithError(ErrorOut error) const {
  // Worked out once per cache life: the extension is kept with the URL's
  // cached values (the file cache's entry is the same one), so it goes
  // whenever they go and is never older than the name it came from.
  Ref<const kr::Object> kept;
  if (getTemporaryResourceValue(&kept, FSNodeExtensionKey()))
    if (KRStringRef text = asString(kept.get())) return Ref<KRStringRef>(text);
  Ref<KRStringRef> name = nameWithError(error);
  if (!name) return nullptr;
  // Starts as "not found", so a name in which the call finds no extension takes the else branch
  // below.
  KRRange primary = KRRangeMake(kKRNotFound, 0);
  _KRGetPathExtensionRangesFromPathComponent(name, &primary, nullptr);
  Ref<KRStringRef> extension;
  if (primary.location != kKRNotFound && primary.length > 0) {
    // For "Photo.JPG" the range is location 6, length 3: "JPG" is cut out, then lower-cased to
    // "jpg".
    Ref<KRStringRef> part = kr::adopt(KRStringCreateWithSubstring(nullptr, name, primary));
    Ref<KRMutableStringRef> lower = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, part));
    if (!lower) Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "FSUtils", "Failed to extract extension from name");
    KRStringLowercase(lower, nullptr);
    // The cached object is shared with later callers, so an immutable copy is stored and not the
    // mutable working string.
    extension = kr::adopt(KRStringCreateCopy(nullptr, lower));
  } else {
    extension = Ref<KRStringRef>(KRSTR(""));
  }
  // The result for a name without an extension is stored too, so such a name is not taken apart on
  // each call.
  setTemporaryResourceValue(extension.get(), FSNodeExtensionKey());
  return extension;
}

// ---- Children and volumes -----------------------------------------------------------------

Ref<FSNode> FSNode::childNodeWithRelativePath(KRStringRef relativePath, FSNodeFlags flags, ErrorOut error) const {
  if (!relativePath) {
    FSNODE_FAIL(error, kQBParamErr, "childPath");
    return nullptr;
  }
  const std::string_view relative = kr::utf8(relativePath);
  if (relative.empty()) {
    FSNODE_FAIL(error, kQBBadNameErr, nullptr);
    return nullptr;
  }
  // Either the caller's flag or a trailing slash makes the URL a directory URL; the disk is not
  // consulted for this.
  const bool isDirectory = (flags & kFSNodeFlagIsDirectory) || relative.back() == '/';
  std::string base = filePath(URL());
  // An embedded NUL would end the path early in C file-system calls and so name a different item.
  // It is reported with the same code as a base URL that yields no path.
  if (base.empty() || relative.find('\0') != std::string_view::npos) {
    FSNODE_FAIL(error, kQBPathTooLongErr, nullptr);
    return nullptr;
  }
  // Joins with one slash: "/a" and "b/c" give "/a/b/c", and so do "/a/" and "/b/c". Only one
  // leading slash is dropped from the relative part.
  if (base.back() != '/') base += '/';
  base.append(relative.front() == '/' ? relative.substr(1) : relative);
  Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(base.data()), static_cast<KRIndex>(base.size()), isDirectory));
  if (!url) {
    FSNODE_FAIL(error, kQBPathTooLongErr, nullptr);
    return nullptr;
  }
  return nodeWithURL(url, flags, error);
}

bool FSNode::childNodeWithRelativePathExists(KRStringRef relativePath) const {
  // The reachability flag makes node creation fail for a missing item. With no error asked for, a
  // null or empty path simply answers false.
  return childNodeWithRelativePath(relativePath, kFSNodeFlagCheckReachable, nullptr) != nullptr;
}

// Reachable means that the item's file identifier can be had. A cached identifier is enough, so a
// true answer does not prove a fresh look at the disk.
bool FSNode::checkResourceIsReachableAndReturnError(ErrorOut error) const {
  uint64_t identifier = 0;
  return getFileIdentifier(&identifier, error);
}

Ref<FSNode> FSNode::volumeNodeWithFlags(FSNodeFlags flags, ErrorOut error) const {
  Ref<const kr::Object> value;
  if (!getResourceValue(&value, RZURLVolumeURLKey, kFSNodeResourceValueAllowIO, error)) return nullptr;
  // A volume URL names the volume's root, which is a directory, so the flag is added whatever the
  // caller passed.
  return nodeForURLValue(value.get(), flags | kFSNodeFlagIsDirectory, error);
}

Ref<KRURLRef> FSNode::diskImageURLWithFlags(FSNodeFlags, ErrorOut error) const {
  // An item that is not on a disk image gives nullptr with no error stored. The lookups below do
  // the same once the device number is known, so a null result alone does not mean that an error
  // was set.
  if (!isOnDiskImage()) return nullptr;
  uint64_t device = 0;
  if (!fetchNumber(*this, _kKRURLVolumeDeviceIDKey, &device, error)) return nullptr;
  // The volume's block device is a loop device, or a partition of one; the
  // kernel names the file behind it.
  char link[64];
  // Device 7:0 gives "/sys/dev/block/7:0". The longest result, with two ten-digit numbers, takes
  // 37 bytes with its NUL, so 64 are enough.
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(static_cast<dev_t>(device)),
                minor(static_cast<dev_t>(device)));
  char resolved[PATH_MAX];
  // The entry is a symbolic link; its real path is needed because the next step climbs to the
  // parent directory.
  if (!realpath(link, resolved)) return nullptr;
  std::string sys = resolved;
  // Only a partition's directory has a "partition" file, and it sits inside that of the whole
  // device: ".../loop0/loop0p1" becomes ".../loop0", where loop/backing_file is found.
  if (access((sys + "/partition").c_str(), F_OK) == 0) sys.erase(sys.rfind('/'));
  std::optional<std::string> backing = Quaybell::readSmallFile(sys + "/loop/backing_file", PATH_MAX);
  if (!backing) return nullptr;
  while (!backing->empty() && backing->back() == '\n') backing->pop_back();
  // Sysfs ends the value with a newline, stripped above. What is left must be an absolute path to
  // be made into a URL.
  if (backing->empty() || backing->front() != '/') return nullptr;
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(backing->data()), static_cast<KRIndex>(backing->size()), false));
}

// ---- Resolution ------------------------------------------------------------------------------

Ref<KRURLRef> FSNode::_resolvedURLFromAliasFile(const FSNode* node, FSNodeFlags flags, ErrorOut error) {
  if (!node) {
    FSNODE_FAIL(error, kQBParamErr, "node");
    return nullptr;
  }
  KRURLBookmarkResolutionOptions options = 0;
  // Resolution is silent by default: user interface and mounting are both ruled out unless the
  // caller's flags allow them one by one.
  if (!(flags & kFSNodeFlagResolveAllowsUI)) options |= kKRURLBookmarkResolutionWithoutUIMask;
  if (!(flags & kFSNodeFlagResolveAllowsMounting)) options |= kKRURLBookmarkResolutionWithoutMountingMask;
  KRErrorRef platformError = nullptr;
  Ref<KRURLRef> url = kr::adopt(_KRURLCreateByResolvingAliasFile(nullptr, node->URL(), options, &platformError));
  if (!url) {
    passError(error, platformError);
    // Covers the case where the platform call failed without giving an error of its own.
    if (error && !*error) FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return nullptr;
  }
  // An error object may have been handed over even though a URL came back; it is owned here and
  // would leak if not released.
  if (platformError) KRRelease(platformError);
  return url;
}

Ref<FSNode> FSNode::_resolvedNodeFromAliasFile(FSNode* node, FSNodeFlags flags, ErrorOut error) {
  if (!node) {
    FSNODE_FAIL(error, kQBParamErr, "node");
    return nullptr;
  }
  Ref<KRURLRef> url = _resolvedURLFromAliasFile(node, flags, error);
  if (!url) return nullptr;
  // A target that is not a file cannot be a file node, so the alias node itself is returned.
  // resolvedNodeWithFlags recognizes this case by comparing pointers.
  if (!isFileURL(url)) return Ref<FSNode>(node);
  // The resolve flag is cleared so that making the target node does not ask for another
  // resolution.
  Ref<FSNode> target = nodeWithURL(url, flags & ~kFSNodeFlagResolve, error);
  uint64_t propertyFlags = 0;
  // Passes on what the resolved URL knows about being a directory. If the lookup fails, the
  // target's fact is left as it was and not set to notDirectory.
  if (target && _KRURLGetResourcePropertyFlags(url, kKRURLResourceIsDirectory, &propertyFlags, nullptr))
    target->setDirectoryFact((propertyFlags & kKRURLResourceIsDirectory) ? FSNodeDirectoryFact::directory
                                                                         : FSNodeDirectoryFact::notDirectory);
  return target;
}

// Returns this same node when there is nothing to follow: a directory, an unreachable item, or a
// file that is neither resolvable nor a "fileloc" file. A nullptr means that following was tried
// and failed, with the error from that step.
Ref<FSNode> FSNode::resolvedNodeWithFlags(FSNodeFlags flags, ErrorOut error) {
  Ref<FSNode> self(this);
  if (isDirectory()) return self;
  // The error is dropped on purpose: being unreachable is not a failure here.
  if (!checkResourceIsReachableAndReturnError(nullptr)) return self;
  Ref<FSNode> result;
  if (isResolvable()) {
    result = _resolvedNodeFromAliasFile(this, flags, error);
  } else {
    // A file-location file leads to the item its URL names.
    Ref<KRStringRef> extension = extensionWithError(nullptr);
    // The length test matches the seven letters of "fileloc" and spares most other extensions the
    // comparison.
    if (!extension || KRStringGetLength(extension.get()) != 7 ||
        KRStringCompare(extension.get(), KRSTR("fileloc"), kKRCompareCaseInsensitive) != kKRCompareEqualTo)
      return self;
    Ref<KRURLRef> url = URLFromInternetLocatorFileWithError(error);
    if (!url) return nullptr;
    result = nodeWithURL(url.get(), flags & ~kFSNodeFlagResolve, error);
  }
  // Stops before the referring node is set, since a node returned unchanged would otherwise be
  // recorded as its own alias.
  if (!result || result.get() == this) return result;
  // The caller's flag comes last, so it overrides a fact set while the alias was resolved.
  if (flags & kFSNodeFlagIsDirectory) result->setDirectoryFact(FSNodeDirectoryFact::directory);
  result->setReferringAliasNode(this);
  return result;
}

// ---- Identifiers and times -------------------------------------------------------------------

bool FSNode::getVolumeIdentifier(uint64_t* volumeIdentifier, ErrorOut error) const {
  uint64_t identifier = 0;
  // The fetch runs only if the lookup without I/O fails, and only the fetch can store an error.
  if (!_KRURLGetObjectInformationNoIO(URL(), &identifier, nullptr) &&
      !fetchNumber(*this, _kKRURLVolumeIDKey, &identifier, error))
    return false;
  if (volumeIdentifier) *volumeIdentifier = identifier;
  return true;
}

bool FSNode::getCreationDate(double* seconds, ErrorOut error) const {
  return _FSNodeGetTimestampValue(this, RZURLCreationDateKey, seconds, error);
}

bool FSNode::getContentModificationDate(double* seconds, ErrorOut error) const {
  return _FSNodeGetTimestampValue(this, RZURLContentModificationDateKey, seconds, error);
}

namespace {

// One fetched number, stored (truncated to T) only on success.
template <class T>
QB_NODISCARD bool getIdentifier(const FSNode& node, KRStringRef key, T* out, ErrorOut error) {
  uint64_t n = 0;
  if (!fetchNumber(node, key, &n, error)) return false;
  // A null out is accepted, so a caller can ask merely whether the number is available.
  if (out) *out = static_cast<T>(n);
  return true;
}

}  // namespace

bool FSNode::getLength(uint64_t* length, ErrorOut error) const {
  return getIdentifier(*this, RZURLFileSizeKey, length, error);
}
bool FSNode::getDeviceNumber(int32_t* deviceNumber, ErrorOut error) const {
  // Keeps the low 32 bits only; diskImageURLWithFlags reads the same key at full width before it
  // splits the number into major and minor.
  return getIdentifier(*this, _kKRURLVolumeDeviceIDKey, deviceNumber, error);
}
bool FSNode::getDeviceRefNum(uint64_t* deviceRefNum, ErrorOut error) const {
  return getIdentifier(*this, _kKRURLDeviceRefNumKey, deviceRefNum, error);
}
bool FSNode::getInodeNumber(uint64_t* inodeNumber, ErrorOut error) const {
  return getIdentifier(*this, _kKRURLInodeNumberKey, inodeNumber, error);
}
bool FSNode::getFileIdentifier(uint64_t* fileIdentifier, ErrorOut error) const {
  return getIdentifier(*this, _kKRURLFileIDKey, fileIdentifier, error);
}
bool FSNode::getOwnerUID(uint32_t* uid, ErrorOut error) const {
  return getIdentifier(*this, _kKRURLOwnerIDKey, uid, error);
}

bool FSNode::getWriterBundleIdentifier(Ref<KRStringRef>* identifier, ErrorOut error) const {
  Ref<const kr::Object> value;
  // Allowing nil makes an item with no recorded writer a success, so callers must expect true with
  // a null identifier. A value that is not a string also comes out as null.
  if (!getResourceValue(&value, _kKRURLWriterBundleIdentifierKey,
                        kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, error))
    return false;
  if (identifier) *identifier = Ref<KRStringRef>(asString(value.get()));
  return true;
}

// ---- Pathwick record and legacy codes -----------------------------------------------------------

bool FSNode::getPathwickInfo(uint8_t* info, ErrorOut error) const {
  if (FSNodeAccess::canUseFileCache(*this))
    if (_KRURLFileCacheRef cache = __KRURLResourceInfoPtr(URL())) {
      // The record is read into a local, so the caller's buffer stays untouched if the cache has
      // none. That buffer must hold 32 bytes.
      uint8_t record[32];
      if (_KRURLFileCacheGetPathwickInfo(cache, record)) {
        if (info) std::memcpy(info, record, sizeof record);
        return true;
      }
    }
  Ref<const kr::Object> value;
  // Nil is allowed so that a missing record gets past the fetch and is reported below as
  // kQBDataErr, like one that is too short. Longer data is accepted and its first 32 bytes are
  // used.
  if (!getResourceValue(&value, _kKRURLPathwickInfoKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil,
                        error))
    return false;
  if (!value || value->typeID() != KRDataGetTypeID() || KRDataGetLength(rz::handle<KRDataRef>(value.get())) < 32) {
    FSNODE_FAIL(error, kQBDataErr, nullptr);
    return false;
  }
  if (info) std::memcpy(info, KRDataGetBytePtr(rz::handle<KRDataRef>(value.get())), 32);
  return true;
}

namespace {

// The marker of a package without usable codes, kept as its PkgInfo value.
const kr::Object* noHFSCodes() noexcept { return rz::object(KRSTR("com.orvane.QBNoHFSCodes")); }

// The bytes 41 50 50 4C ("APPL") give 0x4150504C on any host. Each byte is widened before the
// shift because a promoted int would overflow for 0x80 and above shifted by 24.
uint32_t bigEndian32(const unsigned char* p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// The first 8 bytes of the file; fewer when it is shorter or unreadable.
size_t readPrefix(const std::string& path, unsigned char (&bytes)[8]) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO with no writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    // A read may return fewer bytes than asked for, hence the loop. End of file and an error both
    // stop it, and the caller sees only a short count.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got;
}

}  // namespace

// Directories take their codes from Contents/PkgInfo and cache them; other items take them from
// the first eight bytes of the Pathwick record. The out-values are written only once both codes
// are known.
bool FSNode::getHFSType(uint32_t* type, uint32_t* creator, ErrorOut error) const {
  if (isDirectory()) {
    Ref<const kr::Object> codes;
    if (!getTemporaryResourceValue(&codes, FSNodePkgInfoKey()) || !codes) {
      unsigned char bytes[8];
      const std::string folder = filePath(URL());
      // All eight bytes are required: the first four are the type and the next four the creator. A
      // shorter file counts as having no codes.
      if (!folder.empty() && readPrefix(folder + "/Contents/PkgInfo", bytes) == sizeof bytes)
        codes = Ref<const kr::Object>::adopt(
            rz::object(ZKRNumberCreateWithHFSTypeAndCreatorCodes(bigEndian32(bytes), bigEndian32(bytes + 4))));
      else
        codes = Ref<const kr::Object>(noHFSCodes());
      // The marker is cached as well, so a folder without a usable PkgInfo is not opened again on
      // each call while the cached value lasts.
      setTemporaryResourceValue(codes.get(), FSNodePkgInfoKey());
    }
    // The marker is a string, so the type test also keeps it, or any other value that is not a
    // number, away from the decoding below.
    if (codes.get() == noHFSCodes() || codes->typeID() != KRNumberGetTypeID()) {
      FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
      return false;
    }
    OSType t = 0, c = 0;
    ZKRNumberGetHFSTypeAndCreatorCodes(rz::handle<KRNumberRef>(codes.get()), &t, &c);
    if (type) *type = t;
    if (creator) *creator = c;
    return true;
  }
  uint8_t record[32];
  if (!getPathwickInfo(record, error)) return false;
  uint32_t t = 0, c = 0;
  // Type is in bytes 0 to 3 and creator in bytes 4 to 7; memcpy is used because a byte array need
  // not be aligned for uint32_t.
  std::memcpy(&t, record, 4);
  std::memcpy(&c, record + 4, 4);
  if (type) *type = t;
  if (creator) *creator = c;
  return true;
}

// ---- Bundle information -----------------------------------------------------------------------

Ref<KRTypeRef> FSNode::copyKRBundleWithError(ErrorOut error) const {
  // A sandboxed process gets no bundle of an item its sandbox keeps it from
  // reading.
  if (!FSNodeSandbox::canReadFromSandboxWithAuditToken(this, nullptr)) {
    FSNODE_FAIL(error, kQBCannotReadErr, nullptr);
    return nullptr;
  }
  const Quaybell::BundleObjects& objects = Quaybell::bundleObjects();
  // The entry points in bundleObjects() can be null, so each is tested before use; without
  // createUnique the bundle is reported as unavailable. The new bundle is adopted, and the caller
  // receives that reference.
  Ref<KRTypeRef> bundle = objects.createUnique ? Ref<KRTypeRef>::adopt(objects.createUnique(nullptr, URL())) : nullptr;
  if (!bundle) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return nullptr;
  }
  if (objects.identifier)
    if (KRStringRef identifier = objects.identifier(bundle))
      setTemporaryResourceValue(rz::object(identifier), FSNodeBundleIdentifierKey());
  return bundle;
}

Ref<KRDictionaryRef> FSNode::bundleInfoDictionaryWithError(ErrorOut error) const {
  Ref<const kr::Object> cached;
  Ref<KRDictionaryRef> info;
  if (getTemporaryResourceValue(&cached, FSNodeBundleInfoDictionaryKey()) && cached &&
      cached->typeID() == KRDictionaryGetTypeID()) {
    info = Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(cached.get()));
  } else {
    const std::string folder = filePath(URL());
    // O_DIRECTORY makes the open fail for anything but a directory, which then ends up with the
    // empty dictionary below.
    const int fd = folder.empty() ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // The descriptor is needed only to find where the property list lies. The file itself is
      // read by path, up to kMaxInfoPlistSize.
      const sec::BundleLayout layout = sec::bundleLayout(fd);
      close(fd);
      if (!layout.infoPlist.empty())
        info = Quaybell::readDictionaryFile(folder + "/" + layout.infoPlist, sec::kMaxInfoPlistSize);
    }
    // An empty dictionary stands for "no usable information" and is cached like a real one, so the
    // search is not repeated. The count test below turns it into an error, on this call and on
    // later ones served from the cache.
    if (!info)
      info = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                          &kKRTypeDictionaryValueCallBacks));
    setTemporaryResourceValue(rz::object(info.get()), FSNodeBundleInfoDictionaryKey());
  }
  if (!info || KRDictionaryGetCount(info) == 0) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return nullptr;
  }
  return info;
}

Ref<KRStringRef> FSNode::bundleIdentifierWithError(ErrorOut error) const {
  Ref<const kr::Object> cached;
  // A cached value counts only if it is a string; otherwise the identifier is worked out again.
  if (getTemporaryResourceValue(&cached, FSNodeBundleIdentifierKey()) && asString(cached.get()))
    return Ref<KRStringRef>(asString(cached.get()));
  Ref<KRStringRef> identifier;
  // Used only for the call below and then dropped: a refusal by the sandbox reaches the caller as
  // kQBDataUnavailableErr, like a bundle without an identifier.
  Ref<const RZError> bundleError;
  if (Ref<KRTypeRef> bundle = copyKRBundleWithError(&bundleError)) {
    const Quaybell::BundleObjects& objects = Quaybell::bundleObjects();
    const kr::Object* value = objects.identifier ? rz::object(objects.identifier(bundle)) : nullptr;
    // Three outcomes: a string is taken, another type is logged as malformed, and a null value is
    // passed over silently. The last two end in the same error.
    if (isString(value))
      identifier = Ref<KRStringRef>(asString(value));
    else if (value)
      QB_LOG_ERROR(_QBDefaultLog(), "*** Malformed bundle %{public}@; KRBundleIdentifier is not a string ",
                   KRURLGetString(URL()));
  }
  if (!identifier) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return nullptr;
  }
  // Failures are not cached, so each later call tries to make the bundle again.
  setTemporaryResourceValue(rz::object(identifier.get()), FSNodeBundleIdentifierKey());
  return identifier;
}

// ---- Placeholders ---------------------------------------------------------------------------------

Ref<KRDictionaryRef> FSNode::sideFaultResourceValuesWithError(ErrorOut error) const {
  // No name is a placeholder's name on this platform.
  FSNODE_FAIL(error, kQBDataErr, nullptr);
  // Null always comes with the error stored above, so callers can treat this like any other failed
  // query.
  return nullptr;
}
