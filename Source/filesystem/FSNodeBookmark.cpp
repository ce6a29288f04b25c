// FSNodeBookmark.cpp — making, resolving, reading and comparing bookmark data.
#include "filesystem/FSNodeBookmark.h"

#include "filesystem/FSNode.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "base/KRValueReaders.h"
#include "filesystem/FSNodeBookmarkRecord.h"
#include "filesystem/FSNodeSupport.h"

#include <cstring>
#include <string_view>

namespace {

using namespace Quaybell::fsnode;

// The view borrows the data's bytes, so it must not outlive the data. A length of zero skips the
// byte pointer altogether and gives an empty view.
std::string_view bytesOf(KRDataRef data) noexcept {
  KRIndex n = KRDataGetLength(data);
  return n > 0 ? std::string_view(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), size_t(n)) : std::string_view();
}

// One recorded value (owned), or null: the path form records none.
Ref<KRTypeRef> recordedValue(KRDataRef data, KRStringRef key) {
  // Null data, empty data and the path form all stop here, so the platform's reader is only given
  // data whose first byte is not "/".
  if (!FSNodeBookmarks::isBookmarkDataFull(data)) return nullptr;
  return kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, key, data));
}

// The recorded values of the keys that the data records (owned), or null.
template <size_t N>
Ref<KRDictionaryRef> recordedValues(KRDataRef data, const KRStringRef (&keys)[N]) {
  if (!FSNodeBookmarks::isBookmarkDataFull(data)) return nullptr;
  const void* list[N];
  // The array constructor takes untyped pointers, so the keys are first copied into a plain
  // pointer list. N is deduced from the braced list at the call, which keeps the list and the
  // count in step.
  for (size_t i = 0; i < N; ++i) list[i] = keys[i];
  Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, list, KRIndex(N), &kKRTypeArrayCallBacks));
  return kr::adopt(KRURLCreateResourcePropertiesForKeysFromBookmarkData(nullptr, array, data));
}

// Folds "absent" and "recorded with another type" into one null result, so callers need a single
// check. The pointer is borrowed from whatever holds v.
template <typename T>
const T* valueOfType(KRTypeRef v, KRTypeID type) noexcept {
  return v && KRGetTypeID(v) == type ? static_cast<const T*>(v) : nullptr;
}

// On false *out is left untouched; both callers then put 0.0 there themselves.
bool secondsOf(KRTypeRef v, double* out) noexcept {
  auto date = valueOfType<kr::Date>(v, KRDateGetTypeID());
  if (!date) return false;
  *out = KRDateGetAbsoluteTime(date);
  return true;
}

// The last component of an absolute path, without trailing "/"; empty when
// the path has none.
std::string_view lastComponent(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" has become "/a/b" by now, the last slash is at 2 and the result is "b". "/" has been
  // stripped to nothing, so no slash is found and the empty path itself is returned.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The recorded path as the platform reads it: the recorded value of the full
// form, the bytes of the path form up to the first NUL.
Ref<KRStringRef> platformRecordedPath(KRDataRef data) {
  if (FSNodeBookmarks::isBookmarkDataFull(data)) {
    // v owns the string that s points to and ends with this block, so the result has to be a Ref
    // of its own rather than the bare pointer.
    Ref<KRTypeRef> v = recordedValue(data, RZURLPathKey);
    auto s = valueOfType<kr::String>(v.get(), KRStringGetTypeID());
    return s ? Ref<KRStringRef>(s) : nullptr;
  }
  // Only the path form gets here, in practice when it holds a byte of 0x80 or more: "/café" is 6
  // bytes in UTF-8, and the in-place lookup answers usePlatform for it.
  char buffer[kFSNodeBookmarkPathBufferSize];
  if (!FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(buffer, data)) return nullptr;
  return RZFileManager::defaultManager()->stringWithFileSystemRepresentation(buffer, std::strlen(buffer));
}

}  // namespace

// ---- Making and resolving ------------------------------------------------------------------

Ref<KRDataRef> FSNodeBookmarks::bookmarkDataWithOptions(const FSNode& node, uint64_t options, const FSNode* relativeTo,
                                                        Ref<const RZError>* error) {
  Ref<KRURLRef> fileURL = kr::adopt(KRURLCreateFilePathURL(nullptr, node.URL(), nullptr));
  if (!fileURL) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return nullptr;
  }
  KRErrorRef platformError = nullptr;
  // The properties passed here are what the readers below can later find without resolving. The
  // error is looked at only when no data comes back.
  Ref<KRDataRef> data = kr::adopt(KRURLCreateBookmarkData(nullptr, fileURL, KROptionFlags(options),
                                                          bookmarkDataPropertiesToInclude(),
                                                          relativeTo ? relativeTo->URL() : nullptr, &platformError));
  if (!data) passError(error, platformError);
  return data;
}

Ref<KRDataRef> FSNodeBookmarks::bookmarkDataRelativeToNode(const FSNode& node, const FSNode* relativeTo,
                                                           Ref<const RZError>* error) {
  return bookmarkDataWithOptions(node, kFSNodeBookmarkDefaultCreationOptions, relativeTo, error);
}

Ref<FSNode> FSNodeBookmarks::nodeByResolvingBookmarkData(KRDataRef data, uint64_t options, const FSNode* relativeTo,
                                                         bool* isStale, Ref<const RZError>* error) {
  if (!data) {
    FSNODE_FAIL(error, kQBParamErr, "bookmark");
    return nullptr;
  }
  // The first byte picks the route. Options and relativeTo matter only to the full form; the path
  // form below ignores both.
  if (isBookmarkDataFull(data)) {
    // Staleness goes into a local because the caller's isStale may be null. It is copied out only
    // once a node exists, so a failed call leaves *isStale as it was.
    Boolean stale = false;
    KRErrorRef platformError = nullptr;
    Ref<KRURLRef> url = kr::adopt(KRURLCreateByResolvingBookmarkData(nullptr, data, KROptionFlags(options),
                                                                     relativeTo ? relativeTo->URL() : nullptr, nullptr,
                                                                     &stale, &platformError));
    if (!url) {
      passError(error, platformError);
      return nullptr;
    }
    Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error);
    if (node && isStale) *isStale = stale;
    return node;
  }
  // The path form is a path: never the platform's resolver's business.
  char buffer[kFSNodeBookmarkPathBufferSize];
  // Empty data counts as path form and yields an empty buffer, which the test of the first byte
  // turns into a failure. That test also guarantees a length of at least 1, which the index length
  // - 1 below relies on.
  if (!getFileSystemRepresentationForBookmarkData(buffer, data) || buffer[0] == '\0') {
    FSNODE_FAIL(error, kQBParamErr, "bookmark");
    return nullptr;
  }
  size_t length = std::strlen(buffer);
  // For "/tmp/d/" the length is 7 and buffer[6] is "/", so the node is flagged as a directory;
  // "/tmp/d" gets no flags.
  Ref<FSNode> node =
      FSNode::nodeWithFileSystemRepresentation(buffer, buffer[length - 1] == '/' ? kFSNodeFlagIsDirectory : FSNodeFlags(0), error);
  if (node && isStale) *isStale = false;
  return node;
}

Ref<FSNode> FSNodeBookmarks::nodeByResolvingBookmarkData(KRDataRef data, const FSNode* relativeTo, bool* isStale,
                                                         Ref<const RZError>* error) {
  return nodeByResolvingBookmarkData(data, kFSNodeBookmarkDefaultResolutionOptions, relativeTo, isStale, error);
}

// ---- Reading without resolving ---------------------------------------------------------

KRArrayRef FSNodeBookmarks::bookmarkDataPropertiesToInclude() noexcept {
  // A function-local static is initialised once even when several threads arrive together. The
  // array is never released, so callers may hold the borrowed pointer for as long as they like.
  static const KRArrayRef keys = [] {
    // The name, identifier and creation date readers depend on their keys being listed here.
    // Without RZURLNameKey, for example, new bookmarks would fail in
    // getNameFileIdentifierCreationDateForBookmarkData.
    const void* list[] = {RZURLPathKey,
                          RZURLNameKey,
                          _kKRURLFileIDKey,
                          RZURLVolumeSupportsPersistentIDsKey,
                          RZURLCreationDateKey,
                          RZURLVolumeUUIDStringKey,
                          RZURLVolumeIsEjectableKey,
                          RZURLVolumeIsLocalKey,
                          RZURLVolumeIsAutomountedKey};
    return KRArrayCreate(nullptr, list, KRIndex(std::size(list)), &kKRTypeArrayCallBacks);
  }();
  return keys;
}

bool FSNodeBookmarks::isBookmarkDataFull(KRDataRef data) noexcept {
  std::string_view bytes = data ? bytesOf(data) : std::string_view();
  // The emptiness test must come first, since bytes[0] needs at least one byte. False therefore
  // does not prove a usable path form: null and empty data give it too.
  return !bytes.empty() && bytes[0] != '/';
}

Ref<KRStringRef> FSNodeBookmarks::pathForBookmarkData(KRDataRef data, Ref<const RZError>* error) {
  if (!data) {
    FSNODE_FAIL(error, kQBParamErr, "bookmark");
    return nullptr;
  }
  Ref<KRStringRef> path;
  std::string_view recorded;
  // The in-place lookup answers the common ASCII case without asking the platform. usePlatform
  // covers what it leaves open, such as a path that is not ASCII or a path key recorded twice.
  switch (FSNodeBookmarkFindRecordedPath(data, &recorded)) {
    case FSNodeBookmarkPathLookup::found:
      path = kr::makeString(recorded);
      break;
    case FSNodeBookmarkPathLookup::none:
      break;
    case FSNodeBookmarkPathLookup::usePlatform:
      path = platformRecordedPath(data);
      break;
  }
  // An empty path records no item.
  if (!path || kr::utf8(path.get()).empty()) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return nullptr;
  }
  return path;
}

Ref<KRStringRef> FSNodeBookmarks::nameForBookmarkData(KRDataRef data, Ref<const RZError>* error) {
  if (!data) {
    FSNODE_FAIL(error, kQBParamErr, "bookmark");
    return nullptr;
  }
  Ref<KRStringRef> path = pathForBookmarkData(data, error);
  // pathForBookmarkData has already reported the error, so none is made here.
  if (!path) return nullptr;
  // name is a view into the text of path, so path has to stay alive until the string is made
  // below.
  std::string_view name = lastComponent(kr::utf8(path.get()));
  if (name.empty()) {
    FSNODE_FAIL(error, kQBBadNameErr, nullptr);
    return nullptr;
  }
  return kr::makeString(name);
}

bool FSNodeBookmarks::getFileIdentifierForBookmarkProperties(uint64_t* out, KRDictionaryRef properties) noexcept {
  if (!out || !properties) return false;
  // An identifier on a volume without persistent identifiers is never trusted.
  if (!GetBoolValueForKey(properties, RZURLVolumeSupportsPersistentIDsKey, false)) return false;
  auto number = valueOfType<kr::Number>(KRDictionaryGetValue(properties, _kKRURLFileIDKey), KRNumberGetTypeID());
  uint64_t value = 0;
  // Floating-point numbers are refused even when they hold a whole value. The number is read into
  // a local, so *out changes only on success.
  if (!number || KRNumberIsFloatType(number) || !_KRNumberGetUInt64Value(number, &value)) return false;
  *out = value;
  return true;
}

bool FSNodeBookmarks::getFileIdentifierForBookmarkData(uint64_t* out, KRDataRef data, Ref<const RZError>* error) {
  if (!out || !data) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  *out = 0;
  // The path form gives a null dictionary, which the next call rejects, so it ends in
  // kQBDataUnavailableErr rather than a parameter error.
  Ref<KRDictionaryRef> values = recordedValues(data, {RZURLVolumeSupportsPersistentIDsKey, _kKRURLFileIDKey});
  if (!getFileIdentifierForBookmarkProperties(out, values)) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return false;
  }
  return true;
}

bool FSNodeBookmarks::getCreationDateForBookmarkData(double* out, KRDataRef data, Ref<const RZError>* error) {
  if (!out) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  // Null data is accepted here, unlike in the neighbouring readers, and gives 0.0. A caller cannot
  // tell that from a date recorded exactly at the reference date.
  Ref<KRTypeRef> v = data ? recordedValue(data, RZURLCreationDateKey) : nullptr;
  if (!secondsOf(v.get(), out)) *out = 0.0;
  return true;
}

bool FSNodeBookmarks::getNameFileIdentifierCreationDateForBookmarkData(Ref<KRStringRef>* name, uint64_t* fileIdentifier,
                                                                       double* creationDate, KRDataRef data,
                                                                       Ref<const RZError>* error) {
  if (!name || !fileIdentifier || !creationDate || !data) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  // One request fetches all four values. FSNodeBookmarkFindRecordedIdentity reads the same facts
  // in place under the same rules, so a change to the trust rule or the defaults has to be made in
  // both.
  Ref<KRDictionaryRef> values = recordedValues(
      data, {RZURLNameKey, RZURLCreationDateKey, RZURLVolumeSupportsPersistentIDsKey, _kKRURLFileIDKey});
  auto recordedName = values ? valueOfType<kr::String>(KRDictionaryGetValue(values, RZURLNameKey), KRStringGetTypeID())
                             : nullptr;
  // Only the name is required. A missing date or an untrusted identifier becomes 0 below and the
  // call still succeeds. The out-parameters are written together at the end, so this failure
  // leaves them alone.
  if (!recordedName) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return false;
  }
  double seconds = 0.0;
  if (!secondsOf(KRDictionaryGetValue(values, RZURLCreationDateKey), &seconds)) seconds = 0.0;
  uint64_t identifier = 0;
  if (!getFileIdentifierForBookmarkProperties(&identifier, values)) identifier = 0;
  *name = Ref<KRStringRef>(recordedName);
  *fileIdentifier = identifier;
  *creationDate = seconds;
  return true;
}

bool FSNodeBookmarks::getVolumeIdentifierForBookmarkData(uint64_t* out, KRDataRef data, Ref<const RZError>* error) {
  if (!out || !data) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  // The four-argument overload is chosen here, with no relative node and no interest in staleness.
  // If it fails it has already filled in error.
  Ref<FSNode> node = nodeByResolvingBookmarkData(data, nullptr, nullptr, error);
  return node && node->getVolumeIdentifier(out, error);
}

bool FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(char* buffer, KRDataRef data) {
  if (!buffer || !data) return false;
  // The whole 1024 bytes are cleared whatever the path's length, so a smaller buffer would be
  // overrun. The clearing also supplies the terminating NUL and leaves an empty string after a
  // refusal below.
  std::memset(buffer, 0, kFSNodeBookmarkPathBufferSize);
  if (isBookmarkDataFull(data)) {
    Ref<KRTypeRef> v = recordedValue(data, RZURLPathKey);
    auto path = valueOfType<kr::String>(v.get(), KRStringGetTypeID());
    std::string_view text = kr::utf8(path);
    // 1023 bytes is the longest text that fits, as the last byte must stay zero. A NUL inside the
    // text is refused because readers of the buffer would stop there and see a different, shorter
    // path.
    if (!path || text.size() >= kFSNodeBookmarkPathBufferSize || text.find('\0') != std::string_view::npos) return false;
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    return true;
  }
  std::string_view bytes = bytesOf(data);
  // The same bound of 1023 bytes applies here. Empty data passes and returns true with an empty
  // string, so callers that need a path must check for that.
  if (bytes.size() >= kFSNodeBookmarkPathBufferSize) return false;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());  // the zeroed buffer ends the path
  return true;
}

bool FSNodeBookmarks::isBookmarkDataInTrash(KRDataRef data) {
  if (!data) return false;
  Ref<KRStringRef> path = pathForBookmarkData(data, nullptr);
  // This is a plain substring search on the recorded text, so "/Users/a/.Trash/x" and
  // "/Volumes/V/.Trashes/501/x" both match. Where the item is now plays no part.
  return path && kr::utf8(path.get()).find("/.Trash") != std::string_view::npos;
}

FSNodeBookmarkComparison FSNodeBookmarks::compareBookmarkData(KRDataRef a, KRDataRef b) {
  // Two platform results collapse into "same item", and any value not named here counts as
  // different items, not as undecided.
  switch (_KRURLBookmarkDataCompare(a, b)) {
    case kKRURLBookmarkComparisonSameFileID:
    case kKRURLBookmarkComparisonSameItem:
      return kFSNodeBookmarkSameItem;
    case kKRURLBookmarkComparisonUndecided:
      return kFSNodeBookmarkUndecided;
    default:
      return kFSNodeBookmarkDifferentItems;
  }
}
