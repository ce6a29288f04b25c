// FSNode.h — the system's object for one file-system item.
//
// A node holds a file URL and answers questions about the item through the
// URL's resource values (Kelvane/KRURLResources.h), which the URL caches. What
// a node guarantees:
// - Its cached facts are at most 5 seconds old (measured in machine absolute
//   time from the node's creation or from the last clearing): the first read
//   after that clears the URL's whole cache (temporary values and the node's
//   own derived values included) and starts a new life. Nodes made with
//   kFSNodeFlagNoCacheExpiry or kFSNodeFlagUseFileCache never clear it.
// - Derived values (the extension, the volume, package-bit and data-container
//   tests) are kept as long as the cached values they come from, and go with
//   them.
// - Once the node knows whether the item is a directory (told by
//   kFSNodeFlagIsDirectory or learnt from a read of the directory key), it
//   answers that without asking the platform again.
// - Two nodes are equal when their URLs are equal or, failing that, when the
//   platform gives both the same file resource identifier (device and inode):
//   two paths of one item, or two hard links to it, are equal. The hash is
//   that of the file identifier (0 when it cannot be read), so equal nodes hash
//   alike.
// - Copies share the URL object (and so its cache) only in a process with a
//   daemon connection; elsewhere a copy starts with an empty cache.
// - Threads: a node has no lock. The URL is fixed by initialisation; the
//   cache expiry, the directory fact and the kept tests are atomics, so reads
//   from several threads are safe (two threads may both clear a stale cache).
//   Initialisation, prepareForReuse, decoding and setReferringAliasNode are
//   for one thread at a time, before the node is shared.
// - Errors are OSStatus-domain errors made by _QBMakeRZErrorImpl unless
//   stated; the platform's errors of fetched keys pass through.
#pragma once

#include "filesystem/FSNodePropertyProviding.h"

#include "Dispatch/Locks.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "System/ResourceManager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>

struct _FSInternetLocatorTypeInfo;

// Flags of every initialiser and of the operations that make further nodes
// (which pass them on).
typedef uint32_t FSNodeFlags;
enum : FSNodeFlags {
  kFSNodeFlagCheckReachable = 0x01,         // creation fails unless the item's file identifier can be read
  kFSNodeFlagResolve = 0x02,                // creation resolves links and alias files; implies 0x01
  kFSNodeFlagResolveAllowsUI = 0x04,        // alias resolution may interact with the user
  kFSNodeFlagIsDirectory = 0x08,            // the caller knows the item is a directory
  kFSNodeFlagNoCacheExpiry = 0x10,          // cached values never go stale
  kFSNodeFlagCanonicalPath = 0x20,          // the URL is rebuilt from the canonical path
  kFSNodeFlagUseFileCache = 0x40,           // the node may read the URL's file cache; implies 0x10
  kFSNodeFlagResolveAllowsMounting = 0x80,  // alias resolution may mount volumes
};

// What the node knows of the item being a directory.
enum class FSNodeDirectoryFact : uint8_t {
  undetermined = 0,
  notDirectory = 1,
  directory = 2,
};

// The keys under which nodes keep derived values in the URL's cache.
KRStringRef FSNodeExtensionKey() noexcept;             // "com.orvane.QBExtensionKey" (file cache)
KRStringRef FSNodeBundleIdentifierKey() noexcept;      // "com.orvane.QBBundleIdentifierKey"
KRStringRef FSNodeBundleInfoDictionaryKey() noexcept;  // "com.orvane.QBBundleInfoDictionaryKey"
KRStringRef FSNodePkgInfoKey() noexcept;               // "com.orvane.QBPkgInfoKey"

class FSNode : public FSNodePropertyProviding {
  RZ_DECLARE_CLASS(FSNode);

  // ---- Creation ------------------------------------------------------------------
  // A node that is not initialised yet (for the init… operations and reuse).
  static kr::Ref<FSNode> alloc();

  // The designated initialiser. Answers this node, or another one (the target
  // of a resolution), or null with *error. A null or non-file URL fails with
  // -50 ("aURL"); with kFSNodeFlagResolve or kFSNodeFlagCheckReachable the
  // errors of resolution and reachability pass through. Initialising a node
  // that is initialised is an assertion failure.
  kr::Ref<FSNode> initWithURL(KRURLRef url, FSNodeFlags flags, ErrorOut error);
  // A file URL of the path (a directory URL with kFSNodeFlagIsDirectory); a
  // null path fails with -50 ("path").
  kr::Ref<FSNode> initWithPath(KRStringRef path, FSNodeFlags flags, ErrorOut error);
  kr::Ref<FSNode> initWithFileSystemRepresentation(const char* path, FSNodeFlags flags, ErrorOut error);
  // A standard directory (the first of the kind in the domains), with the
  // last path component appended when given, created with intermediates when
  // asked. No such directory: -120; creation failures pass through.
  kr::Ref<FSNode> initWithDirectory(KRSearchPathDirectory directory, KRSearchPathDomainMask domains,
                                    KRStringRef lastPathComponent, bool createIntermediateDirectories,
                                    FSNodeFlags flags, ErrorOut error);
  // The path a system configuration string (confstr) holds; none fails with
  // the POSIX error.
  kr::Ref<FSNode> initWithConfigurationString(int32_t name, FSNodeFlags flags, ErrorOut error);

  // alloc() followed by the initialiser.
  static kr::Ref<FSNode> nodeWithURL(KRURLRef url, FSNodeFlags flags, ErrorOut error);
  static kr::Ref<FSNode> nodeWithPath(KRStringRef path, FSNodeFlags flags, ErrorOut error);
  static kr::Ref<FSNode> nodeWithFileSystemRepresentation(const char* path, FSNodeFlags flags, ErrorOut error);

  // Detaches the URL and the referring alias node, so that the node can be
  // initialised again. On a node that is not initialised, an assertion
  // failure.
  void prepareForReuse();
  bool isInitialized() const noexcept { return isInitialized_; }

  // ---- FSNodePropertyProviding ----------------------------------------------------
  // The URL; on a node that is not initialised, an assertion failure.
  KRURLRef URL() const override;
  // A null key fails with -50 ("key"); a key not cached without
  // kFSNodeResourceValueAllowIO with -10655; a null value without
  // kFSNodeResourceValueAllowNil with -10813.
  QB_NODISCARD bool getResourceValue(kr::Ref<const kr::Object>* value, KRStringRef key, FSNodeResourceValueOptions options,
                        ErrorOut error) const override;
  QB_NODISCARD bool getCachedResourceValueIfPresent(kr::Ref<const kr::Object>* value, KRStringRef key,
                                       ErrorOut error) const override;
  // A path longer than the buffer or not representable: -2110.
  QB_NODISCARD bool getFileSystemRepresentation(FSNodeFileSystemRepresentation& buffer, ErrorOut error) const override;
  kr::Ref<KRStringRef> pathWithError(ErrorOut error) const override;
  kr::Ref<KRStringRef> canonicalPathWithError(ErrorOut error) const override;
  kr::Ref<KRStringRef> nameWithError(ErrorOut error) const override;
  kr::Ref<KRStringRef> extensionWithError(ErrorOut error) const override;
  QB_NODISCARD bool getVolumeIdentifier(uint64_t* volumeIdentifier, ErrorOut error) const override;
  QB_NODISCARD bool getCreationDate(double* seconds, ErrorOut error) const override;
  QB_NODISCARD bool getContentModificationDate(double* seconds, ErrorOut error) const override;
  QB_NODISCARD bool getLength(uint64_t* length, ErrorOut error) const override;
  // Folders: the codes of "Contents/PkgInfo" (none: -10813, remembered for the
  // cache's life); other items: the Pathwick record's type and creator.
  QB_NODISCARD bool getHFSType(uint32_t* type, uint32_t* creator, ErrorOut error) const override;
  QB_NODISCARD bool getDeviceNumber(int32_t* deviceNumber, ErrorOut error) const override;
  QB_NODISCARD bool getDeviceRefNum(uint64_t* deviceRefNum, ErrorOut error) const override;
  QB_NODISCARD bool getInodeNumber(uint64_t* inodeNumber, ErrorOut error) const override;
  QB_NODISCARD bool getFileIdentifier(uint64_t* fileIdentifier, ErrorOut error) const override;
  QB_NODISCARD bool getOwnerUID(uint32_t* uid, ErrorOut error) const override;
  bool childNodeWithRelativePathExists(KRStringRef relativePath) const override;
  // This platform has no placeholder items: always -10817.
  kr::Ref<KRDictionaryRef> sideFaultResourceValuesWithError(ErrorOut error) const override;
  bool canIssueIO() const override { return true; }
  bool isDirectory() const override;
  bool isBusyDirectory() const override;
  bool isExecutableModeFile() const override;
  bool isExecutable() const override;
  bool isResolvable() const override;
  bool isSymbolicLink() const override;
  bool isAliasFile() const override;
  bool isSideFault() const override;
  bool hasPackageBit() const override;
  bool isRegularFile() const override;
  bool isHidden() const override;
  bool hasHiddenExtension() const override;
  bool isDataContainer() const override;
  bool isVolume() const override;
  bool isMountTrigger() const override;
  bool isSecuredSystemContent() const override;
  bool isOnDiskImage() const override;
  bool isOnLocalVolume() const override;
  bool isOnEbbvaultVolume() const override;
  bool isInTrash() const override;
  bool isTrashFolder() const override;
  bool isAVCHDCollection() const override;

  // ---- Resource values -----------------------------------------------------------
  // getResourceValue with options 0 and no error.
  bool getTemporaryResourceValue(kr::Ref<const kr::Object>* value, KRStringRef key) const;
  // Writes the value to the item. Needs a key, kFSNodeResourceValueAllowIO and
  // a value unless kFSNodeResourceValueAllowNil (else -50, "invalid input
  // parameters"); the platform's result and error otherwise.
  QB_NODISCARD bool setResourceValue(const kr::Object* value, KRStringRef key, FSNodeResourceValueOptions options,
                        ErrorOut error) const;
  // Stores a value in the URL's cache only (null removes it); a null key does
  // nothing.
  void setTemporaryResourceValue(const kr::Object* value, KRStringRef key) const;
  void removeCachedResourceValueForKey(KRStringRef key) const;
  // Clears the URL's cache when the node's cache life is over.
  void clearURLPropertyCacheIfStale() const;
  // Whether getResourceValue would clear the cache now (for tests and
  // diagnostics; no side effect).
  bool cacheIsStale() const noexcept;

  // ---- Directory fact and referring alias ----------------------------------------
  FSNodeDirectoryFact directoryFact() const noexcept {
    return static_cast<FSNodeDirectoryFact>(isDirectory_.load(std::memory_order_relaxed));
  }
  // Whether the item is a directory when that is known without a fetch
  // (the directory fact, or a cached value); false when it is not at hand.
  bool getIsDirectory_NoIO(bool* isDirectory) const;
  // The alias file or symbolic link through which this node was reached.
  kr::Ref<const FSNode> referringAliasNode() const;
  void setReferringAliasNode(const FSNode* node);

  // ---- Paths, children, volumes, resolution --------------------------------------
  kr::Ref<FSNode> childNodeWithRelativePath(KRStringRef relativePath, FSNodeFlags flags, ErrorOut error) const;
  // The file identifier can be read (the item exists).
  QB_NODISCARD bool checkResourceIsReachableAndReturnError(ErrorOut error) const;
  kr::Ref<FSNode> volumeNodeWithFlags(FSNodeFlags flags, ErrorOut error) const;
  // The file of the disk image (loop device) that backs the item's volume;
  // null when the volume is on no disk image (the flags are not used).
  kr::Ref<KRURLRef> diskImageURLWithFlags(FSNodeFlags flags, ErrorOut error) const;
  // The item reached through this one: the target of an alias file or
  // symbolic link (whose referring alias node is this node), else this node.
  kr::Ref<FSNode> resolvedNodeWithFlags(FSNodeFlags flags, ErrorOut error);
  static kr::Ref<KRURLRef> _resolvedURLFromAliasFile(const FSNode* node, FSNodeFlags flags, ErrorOut error);
  static kr::Ref<FSNode> _resolvedNodeFromAliasFile(FSNode* node, FSNodeFlags flags, ErrorOut error);

  // The nodes of "/" and "/System/Volumes/Preboot" under the platform root,
  // made once (null when that failed); borrowed, never released.
  static const FSNode* rootVolumeNode();
  static const FSNode* prebootVolumeNode();
  // The temporary folder that serves this item; none: -120.
  kr::Ref<FSNode> temporaryDirectoryNodeWithFlags(FSNodeFlags flags, ErrorOut error) const;
  // The effective user's trash folder; none: the POSIX error.
  kr::Ref<FSNode> trashNodeWithError(ErrorOut error) const;

  // ---- Further tests ----------------------------------------------------------------
  bool isInMailbox() const;
  bool isInTemporaryDirectory() const;
  // ".Trash", or the decimal user ID of the effective user (the real one for
  // root): the name of a user's folder inside a volume's trash.
  static bool looksLikeTrashFolderName(KRStringRef name);

  // ---- Identifiers, bundle information, Pathwick record ----------------------------
  QB_NODISCARD bool getWriterBundleIdentifier(kr::Ref<KRStringRef>* identifier, ErrorOut error) const;
  // A bundle object of the item that is not shared (owned); none: -10813.
  kr::Ref<KRTypeRef> copyKRBundleWithError(ErrorOut error) const;
  // The Info dictionary; none or empty: -10813.
  kr::Ref<KRDictionaryRef> bundleInfoDictionaryWithError(ErrorOut error) const;
  // The bundle identifier from the item on disk; none: -10813.
  kr::Ref<KRStringRef> bundleIdentifierWithError(ErrorOut error) const;
  // The 32-byte Pathwick record (info may be null); a shorter one: -10817.
  QB_NODISCARD bool getPathwickInfo(uint8_t* info, ErrorOut error) const;
  // Writes the 32-byte record (no record: -50 "pathwickInfo").
  QB_NODISCARD bool setPathwickInfo(const uint8_t* info, ErrorOut error) const;

  // ---- Extended attributes (FSNodeExtendedAttributes.cpp) ---------------------------
  // The system's attribute names (Kelvane/KRXattr.h: Linux "user." names);
  // options are KRXattrOptions (1: a link in the last component is not
  // followed). A name that is null or empty fails with -50 ("name"), one of
  // 128 UTF-8 bytes or more with -50 ("Extended attribute name too long or
  // invalid."), a failed call with the POSIX error of errno.
  // The value; empty data for an attribute of length 0; an attribute whose
  // size changed between measuring and reading: -1304.
  kr::Ref<KRDataRef> extendedAttributeWithName(KRStringRef name, int32_t options, ErrorOut error) const;
  // Writes the value; null data removes the attribute (a missing one is
  // removed already).
  QB_NODISCARD bool setExtendedAttribute(KRDataRef data, KRStringRef name, int32_t options, ErrorOut error) const;

  // ---- Resource forks (FSNodeResourceFork.cpp) ----------------------------------------
  // The fork lives in the item's attribute "com.orvane.ResourceFork" and is
  // read through the child path "..namedfork/rsrc" (Kelvane/KRFileRead.h),
  // then mapped by the platform's resource reader (System/ResourceManager.h).
  // Every use announces itself with the reason (FSNodeProbes.h).
  using OpenResourceFilesMap = std::unordered_map<RMMappedFileRef, kr::Ref<KRDataRef>>;
  static void warnAboutResourceForkUsageWithReason(uint8_t reason);
  // The bytes of every open resource file, by its reference (made once; read
  // and changed only under openResourceFilesLock(); nothing nests inside).
  static OpenResourceFilesMap& openResourceFilesMap();
  static dispatch::UnfairLock& openResourceFilesLock();
  // An empty fork fails with -39 before anything is read; a fork that cannot
  // be read with its error, one that does not map with the reader's status.
  RMMappedFileRef openResourceFileForReadingWithReason(uint8_t reason, ErrorOut error) const;
  static void closeResourceFile(RMMappedFileRef file, uint8_t reason);
  // With `file` null the node's fork is opened for the call (and closed).
  // hasTessaly: a "tsly" resource; hasPQZResources: a "cfrg", "CODE", "DRVR"
  // or "cdev" resource; propertyList: the dictionary of the "plst" resource
  // with ID 0, else 1 (anything else: null). Each out-parameter may be null.
  QB_NODISCARD bool getHasTessaly(bool* hasTessaly, bool* hasPQZResources, kr::Ref<KRDictionaryRef>* propertyList,
                                  RMMappedFileRef file, uint8_t reason, ErrorOut error) const;

  // ---- Event descriptors (FSNodeOrvaneEvents.cpp) --------------------------------------
  // A descriptor of type 'bmrk' over minimal bookmark data of the node (the
  // options plus 0x200); none made: -41.
  kr::Ref<const RZOrvaneEventDescriptor> orvaneEventDescriptorWithOptions(uint64_t options, ErrorOut error) const;
  // The node the descriptor's bookmark data resolves to; a descriptor that
  // does not coerce to 'bmrk' fails with -1700 (the flags are not used).
  kr::Ref<FSNode> initWithOrvaneEventDescriptor(const RZOrvaneEventDescriptor* descriptor, FSNodeFlags flags,
                                                ErrorOut error);
  // The same for a raw descriptor, copied first (the copier of
  // FSNodeEventDescriptors.h; none, or a failed copy: -41). A null raw
  // descriptor is an assertion failure.
  kr::Ref<FSNode> initWithOVDesc(const OVDesc* rawDescriptor, FSNodeFlags flags, ErrorOut error);

  // ---- Legacy file references (FSNodeFSRef.cpp) -----------------------------------------
  // References are Kelvane's (Kelvane/KRFSRef.h): they name an item for the
  // process that made them only while its path still names that item. Every
  // use announces itself with the reason (FSNodeProbes.h).
  static void warnAboutFSRefUsageWithReason(uint8_t reason);
  // A null reference fails with -50 ("fsRef"); one that names no item with -43.
  kr::Ref<FSNode> initWithFSRef(const FSRef* fsRef, uint8_t reason, FSNodeFlags flags, ErrorOut error);
  // A null URL fails with -50 ("url"), a URL of no item with -43; fsRef may be null.
  QB_NODISCARD bool getFSRef(FSRef* fsRef, uint8_t reason, ErrorOut error) const;
  QB_NODISCARD static bool getFSRef(FSRef* fsRef, KRURLRef url, uint8_t reason, ErrorOut error);
  // Calls block with the reference's URL (null for a null reference) and
  // answers its result; a reference that names no item fails with -43, a
  // null block with -50 ("block").
  QB_NODISCARD static bool shimFSRef(const FSRef* fsRef, uint8_t reason, ErrorOut error,
                                     const std::function<bool(KRURLRef url, ErrorOut error)>& block);
  // The same for count references in a row (an array of their URLs, empty
  // for a count of 0 or less; null without references), stopping at the
  // first that names no item; a null block, or no references with a
  // positive count, fails with -50 ("invalid input parameters").
  QB_NODISCARD static bool shimFSRefs(const FSRef* fsRefs, int64_t count, uint8_t reason, ErrorOut error,
                                      const std::function<bool(KRArrayRef urls, ErrorOut error)>& block);

  // ---- Internet-location files (FSNodeInternetLocator.cpp) -------------------------------
  // The forms and their checks are FSNodeInternetLocator.h's.
  // A file of the extension "url" (ignoring case), of an extension of the
  // table, or without extension but with a type code of the table.
  bool isInternetLocatorFile() const;
  // The URL the file stands for, cached with the node's values under
  // "com.orvane.QBInternetLocatorURLKey"; a folder, a file that holds none,
  // or a cached null object: -1427.
  kr::Ref<KRURLRef> URLFromInternetLocatorFileWithError(ErrorOut error) const;
  // Writes the form of the node's extension: the property-list form for the
  // extensions of the table (the URL's scheme must be one of the
  // extension's, else -50 "invalid input parameters") and "inetloc", the
  // shortcut form for "url" (a URL that is no ASCII: -10810); any other
  // extension: -50 "invalid input parameters". The file is replaced
  // atomically (mode 0644); the options are not used.
  QB_NODISCARD bool writeInternetLocatorFileWithURL(KRURLRef url, uint64_t dataWritingOptions, ErrorOut error) const;
  const _FSInternetLocatorTypeInfo* internetLocatorTypeInfoForExtension(KRStringRef extension, uint32_t fileType) const;
  const _FSInternetLocatorTypeInfo* internetLocatorTypeInfoForScheme(KRStringRef scheme) const;
  // Owned, or null.
  static kr::Ref<KRSetRef> validURLSchemesForInternetLocatorFileExtension(KRStringRef extension);
  // The readers of the three forms, without the checks of
  // URLFromInternetLocatorFileWithError.
  kr::Ref<KRURLRef> resolveInternetLocatorFileToNetworkVolumeURL() const;
  kr::Ref<KRURLRef> resolveWindowsURLFileToURL() const;
  kr::Ref<KRURLRef> resolveDataForkInternetLocatorFile() const;

  // ---- Object ------------------------------------------------------------------------
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  // A new node of the same item (see the header's note on sharing the cache).
  kr::Ref<FSNode> copyNode() const;
  kr::Ref<const RZObject> copy() const override { return copyNode(); }
  // "<FSNode 0x…> { isDir = y, path = '…' }"
  KRStringRef copyDescription() const override;
  // The same with "path = <private>".
  kr::Ref<KRStringRef> redactedDescription() const;

  void encodeWithCoder(RZCoder& coder) const override;
  // Refuses (4864) an archive whose "URL" is missing or not a file URL.
  static kr::Ref<const FSNode> initWithCoder(RZCoder& coder);

 protected:
  FSNode() noexcept;
  ~FSNode() override;

 private:
  friend struct FSNodeAccess;
  // The URL for reading; null when not initialised (no assertion).
  KRURLRef url() const noexcept { return url_.get(); }
  void setDirectoryFact(FSNodeDirectoryFact fact) const noexcept {
    isDirectory_.store(static_cast<uint8_t>(fact), std::memory_order_relaxed);
  }
  kr::Ref<KRStringRef> path(bool canonical, ErrorOut error) const;

  // Tests worked out from the URL's cached values and kept with the cache's
  // generation (Kelvane/KRURLResources.h): a kept answer is given only while
  // nothing it came from can have been replaced, removed or cleared (the
  // node's own cache life included), else `compute` answers and is kept.
  enum DerivedFact : uint8_t {
    kDerivedIsVolume = 0x01,
    kDerivedHasPackageBit = 0x02,
    kDerivedIsDataContainer = 0x04,
    kDerivedIsAVCHDCollection = 0x08,
  };
  // `compute` clears *keep when its answer does not come from cached values
  // alone (a read failed), so that it is asked again next time.
  bool derivedFact(DerivedFact fact, bool (*compute)(const FSNode& node, bool* keep)) const;

  kr::Ref<KRURLRef> url_;
  // The kept tests: the cache generation in bits 16-63, the tests known in
  // bits 8-15 and their answers in bits 0-7.
  mutable std::atomic<uint64_t> derivedFacts_{0};
  mutable std::atomic<uint64_t> cacheExpiration_{UINT64_MAX};
  mutable std::atomic<uint8_t> isDirectory_{0};
  bool hasReferringAliasNode_ = false;
  bool canUseFileCache_ = false;
  bool isInitialized_ = false;
  kr::Ref<const FSNode> referringAliasNode_;
};

// The classes allowed when a node is decoded: the test rig's classes for the
// name "FSNode" when it names any, else FSNode alone (borrowed for the
// process, or for the test rig's answer until the next call).
kr::Ref<KRSetRef> _FSNodeGetClasses();

// The plain-function form of creation: -50 for a null URL or out-pointer;
// otherwise 0 with an owned node in *outNode, or the initialiser's status
// with nothing stored.
QB_NODISCARD OSStatus FSNodeCreateWithURL(KRURLRef url, FSNodeFlags flags, FSNode** outNode);

// The functions behind the Boolean tests and the time stamps: the file
// cache's flag first (only nodes that may read it), else the key's Boolean.
bool _FSNodeGetSimpleBoolValue(const FSNode* node, KRStringRef key, uint64_t propertyFlag, uint64_t volumeFlag);
// The same, telling in *read (when given) whether the answer comes from a
// value at hand (true) or from a read that failed (false).
bool _FSNodeReadSimpleBoolValue(const FSNode* node, KRStringRef key, uint64_t propertyFlag, uint64_t volumeFlag,
                                bool* read);
// Creation, content-modification and attribute-modification dates in one
// platform call without date objects (0.0 when the item has none); other
// keys through getResourceValue.
QB_NODISCARD bool _FSNodeGetTimestampValue(const FSNode* node, KRStringRef key, double* outSeconds,
                              FSNodePropertyProviding::ErrorOut error);

// The plain-function forms of the reference shims: a null block answers -50;
// otherwise 0, or the status of the failure (the block's own non-zero status
// included).
QB_NODISCARD OSStatus FSShimFSRef(const FSRef* fsRef, uint8_t reason, const std::function<OSStatus(KRURLRef url)>& block);
QB_NODISCARD OSStatus FSShimFSRefs(const FSRef* fsRefs, int64_t count, uint8_t reason,
                                   const std::function<OSStatus(KRArrayRef urls)>& block);

// The node-info lifetime, 5 seconds in machine absolute-time units.
uint64_t _FSNodeInfoLifetimeAbsolute() noexcept;

namespace Quaybell {

// The machine absolute time that nodes measure their cache life in
// (nanoseconds of the coarse monotonic clock, a few milliseconds fine, which
// is plenty for a life of seconds). Tests install another source; null
// restores the clock.
using AbsoluteTimeSource = uint64_t (*)() noexcept;
void setFSNodeAbsoluteTimeSource(AbsoluteTimeSource source) noexcept;
uint64_t FSNodeAbsoluteTime() noexcept;

}  // namespace Quaybell
