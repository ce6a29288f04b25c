// Quarantine properties of files, mounted volumes and the calling process.
#include "security/QBQuarantine.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "System/Quarantine.h"
#include "filesystem/FSNodeBookmark.h"
#include "security/QBSecuritySupport.h"
#include "tables/QBSecurityServices.h"
#include "security/QuarantineEventDB.h"
#include "security/QBBodies.h"
#include "security/QBQuarantineForRegistration.h"

// Turns quarantine dictionaries into platform records for files, mount points and the calling
// process, and reads such records back into dictionaries. Writing a file or mount point record
// fills in missing properties, stores the event in the event database, and puts the agent, time
// and event identifier into the record. Reading takes that identifier from the record to fetch the
// event's other properties. Process records carry the identifier too, but their functions do not
// touch the database. A process-wide atomic holds whether quarantine is ignored, and a static
// initialiser publishes two of the functions in the service table.
const KRStringRef kQBQuarantineAgentNameKey = KRSTR("QBQuarantineAgentName");
const KRStringRef kQBQuarantineAgentBundleIdentifierKey = KRSTR("QBQuarantineAgentBundleIdentifier");
const KRStringRef kQBQuarantineTimeStampKey = KRSTR("QBQuarantineTimeStamp");
const KRStringRef kQBQuarantineTypeKey = KRSTR("QBQuarantineType");
const KRStringRef kQBQuarantineOriginURLKey = KRSTR("QBQuarantineOriginURL");
const KRStringRef kQBQuarantineDataURLKey = KRSTR("QBQuarantineDataURL");

const KRStringRef kQBQuarantineTypeWebDownload = KRSTR("QBQuarantineTypeWebDownload");
const KRStringRef kQBQuarantineTypeOtherDownload = KRSTR("QBQuarantineTypeOtherDownload");
const KRStringRef kQBQuarantineTypeEmailAttachment = KRSTR("QBQuarantineTypeEmailAttachment");
const KRStringRef kQBQuarantineTypeInstantMessageAttachment = KRSTR("QBQuarantineTypeInstantMessageAttachment");
const KRStringRef kQBQuarantineTypeCalendarEventAttachment = KRSTR("QBQuarantineTypeCalendarEventAttachment");
const KRStringRef kQBQuarantineTypeOtherAttachment = KRSTR("QBQuarantineTypeOtherAttachment");

namespace Quaybell::security {

namespace {

// Keys for what the record builder, the event database and the reader pass among themselves. The
// type number and the origin alias stand in for the type name and a file origin URL: the reader
// converts them back and removes them, so its callers see only the public forms.
const KRStringRef kEventIdentifierKey = KRSTR("QBQuarantineEventIdentifier");
const KRStringRef kTypeNumberKey = KRSTR("QBQuarantineTypeNumber");
const KRStringRef kOriginAliasKey = KRSTR("QBQuarantineOriginAlias");
const KRStringRef kExcludedPathExpressionKey = KRSTR("QBQuarantineExcludedPathExpression");
const KRStringRef kDiskImageURLKey = KRSTR("QBQuarantineDiskImageURL");
const KRStringRef kIsOwnedByCurrentUserKey = KRSTR("QBQuarantineIsOwnedByCurrentUser");

// Record results that mean "no quarantine here" rather than a failure.
bool isNotQuarantinedResult(int result, bool process) noexcept {
  // The input is a POSIX error number or one of the two QTN codes. Success (0) falls to the
  // default, so callers must test for it separately.
  switch (result) {
    case QTN_MALFORMED_RECORD:
    case QTN_NOT_QUARANTINED:
    case 22:  // EINVAL
    case 45:  // ENOTSUP
    case 96:  // ENODATA
      return true;
    case 93:  // ENOATTR
      // A missing attribute means no quarantine for a file or mount point, but for the process it
      // is passed on as an error.
      return !process;
    default:
      return false;
  }
}

// The UTF-8 form of a string when it fits in `capacity` bytes with its NUL.
std::optional<std::string> utf8Within(KRTypeRef value, size_t capacity) {
  KRStringRef s = asString(value);
  if (!s) return std::nullopt;
  const std::string_view text = kr::utf8(s);
  // The NUL counts against the capacity, so 256 admits 255 bytes of text. Text that is too long or
  // has an inner NUL gives none instead of a shortened form, because a reader of c_str() would
  // stop early and see a different value.
  if (text.size() + 1 > capacity || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// The event identifier of metadata bytes: the text up to the first NUL, ";"
// or "|"; none when that is empty.
kr::Ref<KRStringRef> eventIdentifierFromMetadata(const uint8_t* bytes, size_t length) {
  // Metadata of "AB12;rest" stops at end = 4 and gives "AB12"; ";rest" stops at 0 and gives none.
  // The length bounds the scan, so the bytes need no final NUL.
  size_t end = 0;
  while (end < length && bytes[end] != 0 && bytes[end] != ';' && bytes[end] != '|') ++end;
  if (end == 0) return nullptr;
  return kr::adopt(KRStringCreateWithBytes(nullptr, bytes, KRIndex(end), kKRStringEncodingUTF8, false));
}

// The caller owns the result and must adopt it or hand it on.
KRMutableDictionaryRef newDictionary() {
  return KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
}

kr::Ref<KRMutableDictionaryRef> mutableCopy(KRDictionaryRef properties) {
  // A null or a value of another kind counts as an empty dictionary. Working on a copy lets the
  // callers add defaults without changing the dictionary they were given.
  return kr::adopt(asDictionary(properties) ? KRDictionaryCreateMutableCopy(nullptr, 0, properties) : newDictionary());
}

}  // namespace

KRStringRef quarantineTypeName(int64_t number) noexcept {
  // A name's position is the type number that goes to the event database and comes back from it,
  // so the order must stay as it is and new names belong at the end. The bound below and the loop
  // in quarantineTypeNumber must grow with the table.
  static const KRStringRef names[] = {
      kQBQuarantineTypeWebDownload,          kQBQuarantineTypeOtherDownload,
      kQBQuarantineTypeEmailAttachment,      kQBQuarantineTypeInstantMessageAttachment,
      kQBQuarantineTypeCalendarEventAttachment, kQBQuarantineTypeOtherAttachment,
      KRSTR("QBQuarantineTypeSkyhand"),      KRSTR("QBQuarantineTypeSandboxed"),
  };
  // The number may come from a stored event and is checked before it is used as an index; -1 and 8
  // both give none.
  return number >= 0 && number < 8 ? names[number] : nullptr;
}

std::optional<int32_t> quarantineTypeNumber(KRStringRef name) noexcept {
  if (!asString(name)) return std::nullopt;
  // Compares the text, not the pointers, so an equal string made elsewhere matches:
  // "QBQuarantineTypeEmailAttachment" gives 2.
  for (int32_t n = 0; n < 8; ++n)
    if (kr::utf8(quarantineTypeName(n)) == kr::utf8(name)) return n;
  return std::nullopt;
}

// The result is worked out on the first call and kept, including a null when no name could be
// found, so callers must be ready for none.
KRStringRef getApplicationName() {
  static const kr::Ref<KRStringRef> name = [] {
    kr::Ref<KRURLRef> url(_QBGetMainBundleURL());
    if (!url) {
      char buffer[4096];
      // readlink writes no NUL, so the returned count is passed on as the length. A result of 0 or
      // less leaves the process without a name.
      const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
      if (n <= 0) return kr::Ref<KRStringRef>();
      url = kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(buffer), n,
                                                              false));
    }
    kr::Ref<KRStringRef> last = url ? kr::adopt(KRURLCopyLastPathComponent(url.get())) : nullptr;
    if (!last) return last;
    std::string_view text = kr::utf8(last.get());
    // Needs at least one character before the suffix: "A.app" becomes "A", while a component that
    // is just ".app" is kept whole. The new string is made while the last component still holds
    // the viewed bytes.
    if (text.size() >= 5 && text.substr(text.size() - 4) == ".app") return kr::makeString(text.substr(0, text.size() - 4));
    return last;
  }();
  return name.get();
}

namespace {

// Unlike the application name this has no fallback to the executable: a process without a main
// bundle has no identifier, and that answer is kept as well.
KRStringRef mainBundleIdentifier() {
  static const kr::Ref<KRStringRef> identifier = [] {
    KRURLRef url = _QBGetMainBundleURL();
    if (!url) return kr::Ref<KRStringRef>();
    kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, url));
    return bundle ? kr::Ref<KRStringRef>(KRBundleGetIdentifier(bundle.get())) : kr::Ref<KRStringRef>();
  }();
  return identifier.get();
}

// Missing agent name: the application's.
void defaultAgentName(KRMutableDictionaryRef properties) {
  // Tests for the key, not for a usable value: an agent name of the wrong kind is left alone and
  // later drops out in utf8Within.
  if (!KRDictionaryContainsKey(properties, kQBQuarantineAgentNameKey))
    if (KRStringRef name = getApplicationName()) KRDictionarySetValue(properties, kQBQuarantineAgentNameKey, name);
}

}  // namespace

// Works in three stages: complete a private copy of the properties, store them as an event, then
// build the record. The record itself receives just the agent name, the time and the event
// identifier; the type, origin and other properties can be found again only through the
// identifier. The event is stored first, so it stays in the database even when the record then
// fails and null is returned.
qtn_file_t allocateFileQuarantineWithProperties(KRDictionaryRef given) {
  kr::Ref<KRMutableDictionaryRef> properties = mutableCopy(given);
  KRMutableDictionaryRef p = properties.get();
  defaultAgentName(p);
  if (!KRDictionaryContainsKey(p, kQBQuarantineAgentBundleIdentifierKey))
    if (KRStringRef identifier = mainBundleIdentifier())
      KRDictionarySetValue(p, kQBQuarantineAgentBundleIdentifierKey, identifier);
  if (!KRDictionaryContainsKey(p, kQBQuarantineTimeStampKey)) {
    kr::Ref<KRDateRef> now = kr::adopt(KRDateCreate(nullptr, KRAbsoluteTimeGetCurrent()));
    KRDictionarySetValue(p, kQBQuarantineTimeStampKey, now.get());
  }
  // A number given by the caller wins over the type name. A missing or unknown name adds no
  // number, and the event is stored without one.
  if (!KRDictionaryContainsKey(p, kTypeNumberKey))
    if (std::optional<int32_t> number = quarantineTypeNumber(asString(KRDictionaryGetValue(p, kQBQuarantineTypeKey)))) {
      kr::Ref<KRNumberRef> value = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &*number));
      KRDictionarySetValue(p, kTypeNumberKey, value.get());
    }
  KRTypeRef origin = KRDictionaryGetValue(p, kQBQuarantineOriginURLKey);
  kr::Ref<KRURLRef> originURL;
  // The origin may be a URL or its text. A relative URL is resolved against its base first, so
  // that the file test below sees the full form; text that is no URL leaves originURL empty.
  if (KRURLRef url = asURL(origin)) originURL = kr::adopt(KRURLCopyAbsoluteURL(url));
  else if (KRStringRef text = asString(origin)) originURL = kr::adopt(KRURLCreateWithString(nullptr, text, nullptr));
  if (originURL && isFileURL(originURL.get()) && !KRDictionaryContainsKey(p, kOriginAliasKey)) {
    // A file origin is kept as a bookmark, so it can be found after it moves.
    if (kr::Ref<FSNode> node = FSNode::nodeWithURL(originURL.get(), kFSNodeFlagCheckReachable, nullptr))
      if (kr::Ref<KRDataRef> alias = FSNodeBookmarks::bookmarkDataWithOptions(*node, 0, nullptr, nullptr)) {
        // The URL is removed only once the bookmark exists. If the file cannot be reached or no
        // bookmark can be made, the plain URL stays as the origin.
        KRDictionarySetValue(p, kOriginAliasKey, alias.get());
        KRDictionaryRemoveValue(p, kQBQuarantineOriginURLKey);
      }
  }
  // A caller may supply the identifier to tie the record to an event of its choosing; otherwise a
  // fresh UUID keeps this event apart from others.
  if (!KRDictionaryContainsKey(p, kEventIdentifierKey)) {
    kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
    kr::Ref<KRStringRef> text = kr::adopt(KRUUIDCreateString(nullptr, uuid.get()));
    KRDictionarySetValue(p, kEventIdentifierKey, text.get());
  }
  {
    // The scope ends the database object before the record is built. A result of 11 resets the
    // database, and the event is not stored again here; other results are ignored, so a database
    // failure does not stop the file from being quarantined.
    QuarantineEventDB events;
    if (events.setEventProperties(p) == 11) QuarantineEventDB::Reset("file corrupted");
  }

  qtn_file_t record = qtn_file_alloc();
  if (!record) return nullptr;
  // A missing or overlong agent name is skipped and the record is made without it; a refusal by
  // the platform call gives up the whole record.
  if (std::optional<std::string> agent = utf8Within(KRDictionaryGetValue(p, kQBQuarantineAgentNameKey), 256))
    if (qtn_file_set_identifier(record, agent->c_str()) != 0) {
      qtn_file_free(record);
      return nullptr;
    }
  if (KRDateRef date = asDate(KRDictionaryGetValue(p, kQBQuarantineTimeStampKey))) {
    // Moves the date from the framework's reference date to the Unix epoch and drops the fraction.
    // The range test comes before the cast because converting a double that time_t cannot hold is
    // undefined; it also turns away NaN and times before 1970, which leave the timestamp unset.
    const double seconds = std::trunc(KRDateGetAbsoluteTime(date) + kKRAbsoluteTimeIntervalSince1970);
    if (seconds >= 0 && seconds < 9.2e18) (void)qtn_file_set_timestamp(record, time_t(seconds));
  }
  // Only the bare identifier is written, with no separator after it, which
  // eventIdentifierFromMetadata reads back whole.
  if (std::optional<std::string> event = utf8Within(KRDictionaryGetValue(p, kEventIdentifierKey), 256))
    if (qtn_file_set_metadata(record, event->data(), event->size()) != 0) {
      qtn_file_free(record);
      return nullptr;
    }
  return record;
}

namespace {

// Whether the node's owner is the effective user.
void setCommonQuarantinePropertiesForNode(KRMutableDictionaryRef properties, const FSNode* node) {
  // The key is set to true or left out, never set to false: a missing key means another owner, an
  // unreadable owner or no node.
  uint32_t owner = 0;
  if (node && node->getOwnerUID(&owner, nullptr) && owner == ::geteuid())
    KRDictionarySetValue(properties, kIsOwnedByCurrentUserKey, kKRBooleanTrue);
}

void addNodeExtras(KRMutableDictionaryRef properties, const FSNode* node) {
  // The node must not be null. Without a volume no extras are added.
  kr::Ref<FSNode> volume = node->volumeNodeWithFlags(0, nullptr);
  if (!volume) return;
  // For a node on a disk image the ownership question is asked of the image file, not of the node
  // inside it. When the image is not a file URL or cannot be reached, the ownership key stays
  // absent.
  if (kr::Ref<KRURLRef> image = node->diskImageURLWithFlags(0, nullptr)) {
    KRDictionarySetValue(properties, kDiskImageURLKey, image.get());
    if (isFileURL(image.get()))
      if (kr::Ref<FSNode> imageNode = FSNode::nodeWithURL(image.get(), kFSNodeFlagCheckReachable, nullptr))
        setCommonQuarantinePropertiesForNode(properties, imageNode.get());
    return;
  }
  // This platform reports no remount URL for network volumes: the node
  // itself is checked.
  setCommonQuarantinePropertiesForNode(properties, node);
}

}  // namespace

OSStatus _QBCopyQuarantineFilePropertiesWithPOSIXErrorCode(qtn_file_t record, const FSNode* node, int initResult,
                                                           Boolean* outQuarantined, KRDictionaryRef* outProperties) {
  // Success with an empty dictionary, so a caller that asked for properties gets a dictionary it
  // must release here too. The record is not read on this path.
  if (isNotQuarantinedResult(initResult, false)) {
    if (outQuarantined) *outQuarantined = false;
    if (outProperties) *outProperties = newDictionary();
    return 0;
  }
  // On a real failure neither output is written.
  if (initResult != 0) return _QBGetOSStatusFromPOSIXErrorCode(initResult);
  const uint32_t flags = qtn_file_get_flags(record);
  kr::Ref<KRMutableDictionaryRef> properties = kr::adopt(newDictionary());
  KRMutableDictionaryRef p = properties.get();
  // Record texts come from any program of the user: text that is no UTF-8
  // is left out.
  if (const char* agent = qtn_file_get_identifier(record); agent && *agent)
    if (kr::Ref<KRStringRef> name = kr::makeString(agent)) KRDictionarySetValue(p, kQBQuarantineAgentNameKey, name.get());
  // A timestamp of 0 counts as no time, and the key is left out. The subtraction undoes the shift
  // made when the record was built.
  if (const time_t timestamp = qtn_file_get_timestamp(record)) {
    kr::Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, double(timestamp) - kKRAbsoluteTimeIntervalSince1970));
    KRDictionarySetValue(p, kQBQuarantineTimeStampKey, date.get());
  }
  const ssize_t metadataSize = qtn_file_get_metadata_size(record);
  if (metadataSize > 0) {
    // length goes in as the buffer size and comes back as the number of bytes to use; the text
    // need not end in a NUL.
    uint8_t metadata[QTN_METADATA_MAX];
    size_t length = sizeof metadata;
    if (qtn_file_get_metadata(record, metadata, &length) == 0)
      if (kr::Ref<KRStringRef> event = eventIdentifierFromMetadata(metadata, length)) {
        // The identifier must be in the dictionary before the lookup, which takes its event from
        // there and adds what the database holds. The result is ignored: without a stored event
        // the properties from the record still stand.
        KRDictionarySetValue(p, kEventIdentifierKey, event.get());
        QuarantineEventDB events;
        (void)events.getEventProperties(p);
      }
    if (KRTypeRef number = KRDictionaryGetValue(p, kTypeNumberKey)) {
      // Starts at -1 so that a value that is no number finds no name. The number key is removed
      // either way, and a number outside the table leaves the type as it was.
      int64_t n = -1;
      if (KRNumberRef value = asNumber(number)) KRNumberGetValue(value, kKRNumberSInt64Type, &n);
      kr::Ref<KRStringRef> name(quarantineTypeName(n));
      KRDictionaryRemoveValue(p, kTypeNumberKey);
      if (name) KRDictionarySetValue(p, kQBQuarantineTypeKey, name.get());
    }
    if (KRTypeRef alias = KRDictionaryGetValue(p, kOriginAliasKey)) {
      // Keeps the bookmark alive: the removal on the next line drops the dictionary's reference.
      // Removing before resolving also means that a bookmark that no longer resolves leaves no
      // internal key behind.
      kr::Ref<KRTypeRef> held(alias);
      KRDictionaryRemoveValue(p, kOriginAliasKey);
      if (KRDataRef data = asData(held.get()))
        if (kr::Ref<FSNode> origin = FSNodeBookmarks::nodeByResolvingBookmarkData(data, 0x100, nullptr, nullptr, nullptr))
          if (KRURLRef url = origin->URL()) KRDictionarySetValue(p, kQBQuarantineOriginURLKey, url);
    }
  } else if (flags & QTN_FLAG_SANDBOX) {
    // Reached only for a record without metadata, which has no event to look up; the flag is then
    // the one source of a type.
    KRDictionarySetValue(p, kQBQuarantineTypeKey, KRSTR("QBQuarantineTypeSandboxed"));
  }
  if (node) addNodeExtras(p, node);
  // A record the user has approved reads as not quarantined, yet its properties are still
  // returned, so callers must not take a filled dictionary as proof of quarantine.
  if (outQuarantined) *outQuarantined = (flags & QTN_FLAG_USER_APPROVED) == 0;
  if (outProperties) *outProperties = properties.leak();
  return 0;
}

// Whether quarantine is ignored by this process: -1 not known yet, 0 no, 1 yes.
std::atomic<int32_t> gIgnoreQuarantine{-1};

namespace {

constexpr size_t kMaxPreferencesFileSize = 4u << 20;

// The user's "QBQuarantine" preference in the "com.orvane.Quaybell" domain
// (the file of that exact name in ~/Library/Preferences) is the false
// boolean.
bool quarantineDisabledByPreference() {
  // Asks for expanded paths, since the file is opened by path. No library folder, an unreadable
  // file or a missing key all leave quarantine in force.
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return false;
  kr::Ref<KRDictionaryRef> domain =
      readDictionaryFile(libraries.front() + "/Preferences/com.orvane.Quaybell.plist", kMaxPreferencesFileSize);
  // Compares with the false object itself, so a string such as "NO" does not switch quarantine
  // off.
  return domain && KRDictionaryGetValue(domain.get(), KRSTR("QBQuarantine")) == static_cast<KRTypeRef>(kKRBooleanFalse);
}

int32_t ignoreQuarantineValue() {
  // Once the value is 0 or 1 this load is the whole cost, and the preference file is not read
  // again.
  int32_t value = gIgnoreQuarantine.load(std::memory_order_acquire);
  if (value >= 0) return value;
  // Two threads may both read the preference; one of them sets the value
  // (and says so), the other finds it set.
  const bool disabled = quarantineDisabledByPreference();
  int32_t unknown = -1;
  // The exchange succeeds only while the value is still -1, so a value stored by
  // _QBSetIgnoreQuarantine during the file read is kept. The final load returns whichever value
  // won, and only the winner logs.
  if (gIgnoreQuarantine.compare_exchange_strong(unknown, disabled ? 1 : 0, std::memory_order_acq_rel) && disabled)
    QB_LOG_DEFAULT(securityLog(), "Quarantine is ignored for this user: the QBQuarantine preference is false");
  return gIgnoreQuarantine.load(std::memory_order_acquire);
}

}  // namespace

void resetIgnoreQuarantineForTesting() { gIgnoreQuarantine.store(-1, std::memory_order_release); }

}  // namespace Quaybell::security

using namespace Quaybell::security;

namespace {

QB_NODISCARD OSStatus pathOfNode(const FSNode* node, FSNodeFileSystemRepresentation& buffer) {
  kr::Ref<const RZError> error;
  if (!node->getFileSystemRepresentation(buffer, &error)) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBParamErr;
  return 0;
}

QB_NODISCARD OSStatus mountPointPath(KRStringRef mountPointPath, char (&buffer)[1024]) {
  if (!asString(mountPointPath)) return kQBParamErr;
  const std::string_view text = kr::utf8(mountPointPath);
  if (text.empty() || text.size() + 1 > sizeof buffer || text.find('\0') != std::string_view::npos) return kQBBadNameErr;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return 0;
}

}  // namespace

namespace {

// Builds a record from the properties (when quarantined) and applies it, or
// none, to the path.
QB_NODISCARD OSStatus applyFileQuarantine(const char* path, Boolean quarantined, KRDictionaryRef properties,
                             OSStatus allocationFailure, int (*apply)(qtn_file_t, const char*)) {
  qtn_file_t record = nullptr;
  if (quarantined) {
    record = allocateFileQuarantineWithProperties(properties);
    if (!record) return allocationFailure;
  }
  const int result = apply(record, path);
  if (record) qtn_file_free(record);
  return result ? _QBGetOSStatusFromPOSIXErrorCode(result) : 0;
}

// Reads the record of the path (with the node's extras when given).
QB_NODISCARD OSStatus readFileQuarantine(const char* path, const FSNode* node, int (*init)(qtn_file_t, const char*),
                            Boolean* outQuarantined, KRDictionaryRef* outProperties) {
  qtn_file_t record = qtn_file_alloc();
  if (!record) return kQBOutOfMemoryErr;
  const int result = init(record, path);
  const OSStatus status =
      _QBCopyQuarantineFilePropertiesWithPOSIXErrorCode(record, node, result, outQuarantined, outProperties);
  qtn_file_free(record);
  return status;
}

}  // namespace

OSStatus _QBSetNodeQuarantineProperties(const FSNode* node, Boolean quarantined, KRDictionaryRef properties) {
  if (!node) return kQBParamErr;
  FSNodeFileSystemRepresentation path;
  if (OSStatus status = pathOfNode(node, path)) return status;
  return applyFileQuarantine(path, quarantined, properties, kQBOutOfMemoryErr, &qtn_file_apply_to_path);
}

OSStatus _QBCopyNodeQuarantineProperties(const FSNode* node, Boolean* outQuarantined, KRDictionaryRef* outProperties) {
  if (!node) return kQBParamErr;
  FSNodeFileSystemRepresentation path;
  if (OSStatus status = pathOfNode(node, path)) return status;
  return readFileQuarantine(path, node, &qtn_file_init_with_path, outQuarantined, outProperties);
}

OSStatus _QBSetMountPointQuarantineProperties(KRStringRef mountPoint, Boolean quarantined, KRDictionaryRef properties) {
  char path[1024];
  if (OSStatus status = mountPointPath(mountPoint, path)) return status;
  return applyFileQuarantine(path, quarantined, properties, kQBIOErr, &qtn_file_apply_to_mount_point);
}

OSStatus _QBCopyMountPointQuarantineProperties(KRStringRef mountPoint, Boolean* outQuarantined,
                                               KRDictionaryRef* outProperties) {
  char path[1024];
  if (OSStatus status = mountPointPath(mountPoint, path)) return status;
  // Passes no node, so the disk image and ownership keys are not added for mount points.
  return readFileQuarantine(path, nullptr, &qtn_file_init_with_mount_point, outQuarantined, outProperties);
}

OSStatus _QBSetProcessQuarantineProperties(Boolean quarantined, KRDictionaryRef given) {
  if (!quarantined) {
    // Clearing needs no record, and the given properties are not looked at.
    const int result = qtn_proc_apply_to_self(nullptr);
    return result ? _QBGetOSStatusFromPOSIXErrorCode(result) : 0;
  }
  // Only the agent name gets a default here. Unlike file records, no time, type or event
  // identifier is made up and no event is stored.
  kr::Ref<KRMutableDictionaryRef> properties = mutableCopy(given);
  KRMutableDictionaryRef p = properties.get();
  if (!KRDictionaryContainsKey(p, kQBQuarantineAgentNameKey))
    if (KRStringRef name = getApplicationName()) KRDictionarySetValue(p, kQBQuarantineAgentNameKey, name);
  qtn_proc_t record = qtn_proc_alloc();
  if (!record) return _QBGetOSStatusFromPOSIXErrorCode(12);
  // A record that cannot be built is not applied, and the failure is the
  // caller's to see: the process is not left looking unquarantined.
  int result = 0;
  if (std::optional<std::string> agent = utf8Within(KRDictionaryGetValue(p, kQBQuarantineAgentNameKey), QTN_PROC_TEXT_MAX))
    result = qtn_proc_set_identifier(record, agent->c_str());
  if (result == 0) {
    KRTypeRef event = KRDictionaryGetValue(p, KRSTR("QBQuarantineEventIdentifier"));
    if (!event) {
      result = qtn_proc_set_metadata(record, "", 0);
    } else if (std::optional<std::string> text = utf8Within(event, QTN_PROC_TEXT_MAX)) {
      result = qtn_proc_set_metadata(record, text->data(), text->size());
    }
  }
  if (result == 0)
    if (std::optional<std::string> pattern =
            utf8Within(KRDictionaryGetValue(p, KRSTR("QBQuarantineExcludedPathExpression")), QTN_PATH_PATTERN_MAX))
      result = qtn_proc_set_path_exclusion_pattern(record, pattern->c_str());
  // The flags are set last before the apply, which takes the finished record as a whole.
  if (result == 0) result = qtn_proc_set_flags(record, 1);
  if (result == 0) result = qtn_proc_apply_to_self(record);
  qtn_proc_free(record);
  return result ? _QBGetOSStatusFromPOSIXErrorCode(result) : 0;
}

OSStatus _QBCopyProcessQuarantineProperties(Boolean* outQuarantined, KRDictionaryRef* outProperties) {
  qtn_proc_t record = qtn_proc_alloc();
  if (!record) return _QBGetOSStatusFromPOSIXErrorCode(12);
  const int result = qtn_proc_init_with_self(record);
  OSStatus status = 0;
  // Flags of exactly 0x200 also read as not quarantined; with another bit beside it, such as
  // 0x201, the process counts as quarantined. The flags are read only after a successful init.
  if (isNotQuarantinedResult(result, true) || (result == 0 && qtn_proc_get_flags(record) == 0x200)) {
    if (outQuarantined) *outQuarantined = false;
    if (outProperties) *outProperties = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                                  &kKRTypeDictionaryValueCallBacks);
  } else if (result != 0) {
    // Neither output is written on this path.
    status = _QBGetOSStatusFromPOSIXErrorCode(result);
  } else {
    kr::Ref<KRMutableDictionaryRef> properties = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    if (const char* agent = qtn_proc_get_identifier(record); agent && *agent)
      if (kr::Ref<KRStringRef> name = kr::makeString(agent))
        KRDictionarySetValue(properties.get(), kQBQuarantineAgentNameKey, name.get());
    if (qtn_proc_get_metadata_size(record) > 0) {
      uint8_t metadata[QTN_PROC_TEXT_MAX];
      // Used as the capacity on the way in and as the byte count on the way out. The identifier is
      // returned alone: the event database is not consulted for a process.
      size_t length = sizeof metadata;
      if (qtn_proc_get_metadata(record, metadata, &length) == 0)
        if (kr::Ref<KRStringRef> event = eventIdentifierFromMetadata(metadata, length))
          KRDictionarySetValue(properties.get(), KRSTR("QBQuarantineEventIdentifier"), event.get());
    }
    if (const char* pattern = qtn_proc_get_path_exclusion_pattern(record); pattern && *pattern)
      if (kr::Ref<KRStringRef> text = kr::makeString(pattern))
        KRDictionarySetValue(properties.get(), KRSTR("QBQuarantineExcludedPathExpression"), text.get());
    if (outQuarantined) *outQuarantined = true;
    // Gives up the reference, so the caller must release the dictionary; when no properties were
    // asked for, the Ref frees it.
    if (outProperties) *outProperties = properties.leak();
  }
  qtn_proc_free(record);
  return status;
}

KRDataRef _QBQuarantinePropertiesCreateData(KRAllocatorRef allocator, KRDictionaryRef properties) {
  if (!asDictionary(properties)) return nullptr;
  // Gives the binary property list that _QBQuarantinePropertiesCreateWithBytes reads back. The
  // caller owns the data, and null comes back for a value that is no dictionary.
  return KRPropertyListCreateData(allocator, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(properties)),
                                  kKRPropertyListBinaryFormat_v1_0, 0, nullptr);
}

KRDictionaryRef _QBQuarantinePropertiesCreateWithBytes(KRAllocatorRef allocator, const void* bytes, KRIndex length) {
  if (!bytes || length <= 0) return nullptr;
  // The bytes are read in place; what the parser keeps it copies, so the
  // result never refers to the caller's buffer.
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreateWithBytesNoCopy(allocator, static_cast<const uint8_t*>(bytes), length, kKRAllocatorNull));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(allocator, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // The list may be null or of another kind, and both give null. The dictionary is the list object
  // itself, so it is retained before the Ref releases it.
  KRDictionaryRef dictionary = asDictionary(list.get());
  return dictionary ? static_cast<KRDictionaryRef>(KRRetain(dictionary)) : nullptr;
}

Boolean _QBIgnoreQuarantine(const FSNode* node) {
  // The process-wide answer comes first and holds even without a node; the volume and owner rule
  // below applies only when it is off.
  if (ignoreQuarantineValue() == 1) return true;
  if (!node) return false;
  // The root volume is the volume that holds the platform root, which is a
  // folder of its own when the root is moved (QB_ROOT).
  kr::Ref<FSNode> volume = node->volumeNodeWithFlags(0, nullptr);
  const FSNode* root = FSNode::rootVolumeNode();
  kr::Ref<FSNode> rootVolume = root ? root->volumeNodeWithFlags(0, nullptr) : nullptr;
  // A volume that cannot be determined counts as a different one, so quarantine stays in force.
  if (!volume || !rootVolume || !volume->equals(*rootVolume)) return false;
  uint32_t owner = 1;
  // On the root volume only a node owned by user 0 is exempt; an unreadable owner is not.
  return node->getOwnerUID(&owner, nullptr) && owner == 0;
}

void _QBSetIgnoreQuarantine(Boolean ignore) {
  // Outside the agent the call has no effect and reports nothing. In the agent the stored value
  // replaces the one from the preference, and since it is never -1 the preference is not consulted
  // later.
  if (!_QBIsAgent()) return;
  gIgnoreQuarantine.store(ignore ? 1 : 0, std::memory_order_release);
}

namespace {

// The tables' quarantine writer and ignore switch.
void installQuarantineHooks() {
  using Quaybell::Hooks;
  using Quaybell::SecurityServices;
  SecurityServices bodies = Hooks<SecurityServices>::get();
  bodies._QBSetNodeQuarantineProperties = &_QBSetNodeQuarantineProperties;
  bodies._QBSetIgnoreQuarantine = &_QBSetIgnoreQuarantine;
  Hooks<SecurityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installQuarantine() {
  ::installQuarantineHooks();
}

namespace Quaybell::security {

OSStatus copyNodeQuarantineProperties(const FSNode* node, Boolean* outQuarantined,
                                      kr::Ref<KRDictionaryRef>* outProperties) {
  KRDictionaryRef properties = nullptr;
  const OSStatus status = _QBCopyNodeQuarantineProperties(node, outQuarantined, outProperties ? &properties : nullptr);
  if (outProperties) *outProperties = kr::adopt(properties);
  return status;
}

Boolean ignoreQuarantine(const FSNode* node) { return _QBIgnoreQuarantine(node); }

OSStatus setProcessQuarantineProperties(int which, KRDictionaryRef properties) {
  return _QBSetProcessQuarantineProperties(which != 0, properties);
}

}  // namespace Quaybell::security
