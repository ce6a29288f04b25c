// QBAliasMatching.cpp — matching bookmark data against nodes, other bookmark
// data and paths.
#include "filesystem/QBAliasMatching.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBInvalidParameter.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "filesystem/FSNodeBookmarkRecord.h"

#include <climits>
#include <cmath>
#include <string_view>

namespace {

using kr::Ref;

// ---- Paths ---------------------------------------------------------------------------

// The components of an absolute path, empty and "." components skipped.
class Components {
 public:
  explicit Components(std::string_view path) noexcept : rest_(path) {}
  // The next component; false at the end.
  bool next(std::string_view& component) noexcept {
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      size_t end = rest_.find('/');
      component = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      if (component != ".") return true;
    }
  }

 private:
  std::string_view rest_;
};

bool hasDotDot(std::string_view path) noexcept {
  Components c(path);
  for (std::string_view component; c.next(component);)
    if (component == "..") return true;
  return false;
}

// Whether `path` is `folder` or lies below it, by whole components. Both must
// be absolute; a ".." component in either cannot be settled without the file
// system and never matches.
bool isAtOrBelow(std::string_view folder, std::string_view path) noexcept {
  if (folder.empty() || path.empty() || folder[0] != '/' || path[0] != '/') return false;
  if (hasDotDot(folder) || hasDotDot(path)) return false;
  Components f(folder), p(path);
  for (std::string_view fc, pc; f.next(fc);)
    if (!p.next(pc) || pc != fc) return false;
  return true;
}

std::string_view withoutTrailingSlashes(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// ---- Recorded values -------------------------------------------------------------------

// The volume properties a bookmark records, in the order they are compared
// (made once, never released).
KRArrayRef volumePropertyKeys() {
  static const KRArrayRef keys = [] {
    const void* list[] = {RZURLVolumeIsEjectableKey, RZURLVolumeIsLocalKey, RZURLVolumeIsAutomountedKey,
                          RZURLVolumeUUIDStringKey};
    return KRArrayCreate(nullptr, list, KRIndex(std::size(list)), &kKRTypeArrayCallBacks);
  }();
  return keys;
}

// The recorded volume properties as a dictionary (owned), or null for data
// that records none (the path form, damaged data).
Ref<KRDictionaryRef> volumeProperties(KRDataRef alias) {
  if (!FSNodeBookmarks::isBookmarkDataFull(alias)) return nullptr;
  return kr::adopt(KRURLCreateResourcePropertiesForKeysFromBookmarkData(nullptr, volumePropertyKeys(), alias));
}

// The recorded creation date, when there is one.
bool creationDate(KRDataRef alias, double* seconds) {
  if (!FSNodeBookmarks::isBookmarkDataFull(alias)) return false;
  Ref<KRTypeRef> v = kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, RZURLCreationDateKey, alias));
  if (!v || KRGetTypeID(v) != KRDateGetTypeID()) return false;
  *seconds = KRDateGetAbsoluteTime(static_cast<KRDateRef>(v.get()));
  return std::isfinite(*seconds);
}

// Two bookmarks whose recorded creation dates differ name different items,
// even when their file identifiers agree: file systems here reuse the numbers
// of deleted files.
bool creationDatesDisagree(KRDataRef a, KRDataRef b) {
  double da = 0, db = 0;
  return creationDate(a, &da) && creationDate(b, &db) && std::fabs(da - db) >= 1e-3;
}

// The node's value of a Boolean volume property, read with file access; false
// when it cannot be read.
bool nodeFlag(const FSNode& node, KRStringRef key) {
  kr::Ref<const kr::Object> value;
  return node.getResourceValue(&value, key, kFSNodeResourceValueAllowIO, nullptr) && value &&
         value->typeID() == KRBooleanGetTypeID() && KRBooleanGetValue(rz::handle<KRBooleanRef>(value.get()));
}

// A recorded Boolean; false when absent.
bool recordedFlag(KRDictionaryRef values, KRStringRef key) {
  KRTypeRef v = values ? KRDictionaryGetValue(values, key) : nullptr;
  return v && KRGetTypeID(v) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(v));
}

KRStringRef stringOrNull(KRTypeRef v) {
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? static_cast<KRStringRef>(v) : nullptr;
}

// Seconds truncated to a 32-bit integer (saturating; NaN is 0).
int32_t wholeSeconds(double t) noexcept {
  if (std::isnan(t)) return 0;
  if (t >= double(INT32_MAX)) return INT32_MAX;
  if (t <= double(INT32_MIN)) return INT32_MIN;
  return int32_t(t);
}

// A bookmark's bytes, and a data object over them for the platform's readers,
// made the first time one is asked for: the in-place reads need none.
class BookmarkBytes {
 public:
  BookmarkBytes(const uint8_t* bytes, size_t length) noexcept : bytes_(bytes), length_(length) {}

  const uint8_t* bytes() const noexcept { return bytes_; }
  size_t length() const noexcept { return length_; }
  KRDataRef data() {
    if (!data_ && bytes_)
      data_ = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, bytes_, KRIndex(length_), kKRAllocatorNull));
    return data_.get();
  }

 private:
  const uint8_t* bytes_;
  size_t length_;
  Ref<KRDataRef> data_;
};

}  // namespace

bool Quaybell::aliasDataStillRefersToNode(KRDataRef bookmark, uint64_t volumeIdentifier, uint64_t inodeNumber,
                                          const FSNodePropertyProviding& node) {
  return AliasNodeFacts(node).referredToBy(bookmark ? KRDataGetBytePtr(bookmark) : nullptr,
                                          bookmark ? size_t(KRDataGetLength(bookmark)) : 0, volumeIdentifier,
                                          inodeNumber);
}

bool Quaybell::aliasBytesStillReferToNode(const uint8_t* bookmark, size_t length, uint64_t volumeIdentifier,
                                          uint64_t inodeNumber, const FSNodePropertyProviding& node) {
  return AliasNodeFacts(node).referredToBy(bookmark, length, volumeIdentifier, inodeNumber);
}

Quaybell::AliasNodeFacts::AliasNodeFacts(const FSNodePropertyProviding& node) : node_(node) {
  readable_ = node.getVolumeIdentifier(&volume_, nullptr) && node.getCreationDate(&creation_, nullptr) &&
              node.getFileIdentifier(&identifier_, nullptr) && (name_ = node.nameWithError(nullptr));
}

namespace {

// What a bookmark records of its item's identity, read in place where it can
// be: its name (in place or as a string), file identifier and creation date.
// The path form records only its path: its name, no identifier, no date.
// False when not even a name can be read.
struct RecordedIdentity {
  Ref<KRStringRef> name;
  std::string_view nameInPlace;
  uint64_t identifier = 0;
  double creation = 0;

  std::string_view nameText() const { return name ? kr::utf8(name.get()) : nameInPlace; }
};

bool readRecordedIdentity(BookmarkBytes& bookmark, RecordedIdentity* out) {
  FSNodeBookmarkIdentity recorded;
  const FSNodeBookmarkPathLookup lookup =
      FSNodeBookmarkFindRecordedIdentity(bookmark.bytes(), bookmark.length(), &recorded);
  if (lookup == FSNodeBookmarkPathLookup::found) {
    out->nameInPlace = recorded.name;
    out->identifier = recorded.fileIdentifier;
    out->creation = recorded.creationDate;
    return true;
  }
  if (lookup != FSNodeBookmarkPathLookup::none &&
      FSNodeBookmarks::getNameFileIdentifierCreationDateForBookmarkData(&out->name, &out->identifier, &out->creation,
                                                                        bookmark.data(), nullptr))
    return true;
  if (!bookmark.data() || FSNodeBookmarks::isBookmarkDataFull(bookmark.data())) return false;
  out->name = FSNodeBookmarks::nameForBookmarkData(bookmark.data(), nullptr);
  return out->name != nullptr;
}

}  // namespace

uint64_t Quaybell::aliasNameKey(std::string_view name) noexcept {
  return _ZKRHash8BitCaseInsensitive(name.data(), uint32_t(name.size()));
}

bool Quaybell::aliasBytesIndexKeys(const uint8_t* bytes, size_t length, AliasIndexKeys* out) {
  BookmarkBytes bookmark(bytes, length);
  RecordedIdentity recorded;
  if (!bytes || !out || !readRecordedIdentity(bookmark, &recorded)) return false;
  out->fileIdentifier = recorded.identifier;
  out->nameKey = aliasNameKey(recorded.nameText());
  return true;
}

bool Quaybell::AliasNodeFacts::indexKeys(AliasIndexKeys* out) const {
  if (!readable_ || !out) return false;
  out->fileIdentifier = identifier_;
  out->nameKey = aliasNameKey(kr::utf8(name_.get()));
  return true;
}

bool Quaybell::AliasNodeFacts::referredToBy(const uint8_t* bookmarkBytes, size_t length, uint64_t volumeIdentifier,
                                            uint64_t inodeNumber) const {
  if (!readable_) return false;
  if (volumeIdentifier != 0 && volumeIdentifier != volume_) return false;
  BookmarkBytes bookmark(bookmarkBytes, length);

  // Facts that cannot be read are no evidence that it refers to this node (or
  // to any other).
  RecordedIdentity recorded;
  if (!readRecordedIdentity(bookmark, &recorded)) return false;
  const uint64_t identifier = recorded.identifier;
  const double creation = recorded.creation;
  bool sameCreation = wholeSeconds(creation) == wholeSeconds(creation_);
  if (identifier != 0 && identifier == identifier_ && sameCreation) {
    uint64_t volume = volumeIdentifier;
    if (volume == 0 && !FSNodeBookmarks::getVolumeIdentifierForBookmarkData(&volume, bookmark.data(), nullptr))
      return false;
    return volume == volume_;
  }
  if (!_ZKRTextEqualCaseInsensitive(recorded.nameText(), kr::utf8(name_.get()))) return false;

  // Equal names: the places must agree too. A bookmark without a path cannot
  // show that it is this item rather than another of that name.
  Ref<KRStringRef> canonicalPath = node_.canonicalPathWithError(nullptr);
  Ref<KRStringRef> recordedPath = FSNodeBookmarks::pathForBookmarkData(bookmark.data(), nullptr);
  if (!canonicalPath || !recordedPath) return false;
  if (withoutTrailingSlashes(kr::utf8(recordedPath.get())) == withoutTrailingSlashes(kr::utf8(canonicalPath.get())))
    return true;
  uint64_t inode = 0;
  return inodeNumber != 0 && sameCreation && node_.getInodeNumber(&inode, nullptr) && inode == inodeNumber;
}

Boolean _QBAliasMatchesNode(KRDataRef alias, const FSNode* node) {
  if (!alias || !node) return false;
  // Identifiers and names first: the cheapest tests.
  uint64_t volume = 0, identifier = 0;
  if (!node->getVolumeIdentifier(&volume, nullptr) || !node->getFileIdentifier(&identifier, nullptr)) return false;
  Ref<KRStringRef> name = node->nameWithError(nullptr);
  Ref<KRStringRef> recordedName = FSNodeBookmarks::nameForBookmarkData(alias, nullptr);
  if (!name || !recordedName) return false;
  uint64_t recordedIdentifier = 0;
  bool sameIdentifier = FSNodeBookmarks::getFileIdentifierForBookmarkData(&recordedIdentifier, alias, nullptr) &&
                        recordedIdentifier != 0 && recordedIdentifier == identifier;
  if (!sameIdentifier && !_ZKRStringEqualCaseInsensitive(name.get(), recordedName.get())) return false;

  // The volume, as the bookmark recorded it and as the node's is now.
  Ref<KRDictionaryRef> recorded = volumeProperties(alias);
  for (KRStringRef key : {RZURLVolumeIsEjectableKey, RZURLVolumeIsLocalKey, RZURLVolumeIsAutomountedKey})
    if (recordedFlag(recorded, key) != nodeFlag(*node, key)) return false;
  KRStringRef recordedUUID = stringOrNull(recorded ? KRDictionaryGetValue(recorded, RZURLVolumeUUIDStringKey) : nullptr);
  kr::Ref<const kr::Object> uuidValue;
  // A UUID that cannot be read stays null: that is what is compared.
  (void)node->getResourceValue(&uuidValue, RZURLVolumeUUIDStringKey, kFSNodeResourceValueAllowIO, nullptr);
  KRStringRef uuid = stringOrNull(uuidValue.get());
  if ((recordedUUID != nullptr) != (uuid != nullptr)) return false;
  if (uuid && !_ZKRStringEqualCaseInsensitive(uuid, recordedUUID)) return false;
  uint64_t recordedVolume = 0;
  if (!FSNodeBookmarks::getVolumeIdentifierForBookmarkData(&recordedVolume, alias, nullptr) || recordedVolume != volume)
    return false;

  // Last and dearest: the node the bookmark resolves to.
  Ref<FSNode> resolved = FSNodeBookmarks::nodeByResolvingBookmarkData(alias, nullptr, nullptr, nullptr);
  return resolved && resolved->equals(*node);
}

Boolean _QBAliasMatchesAlias_NoIO(KRDataRef alias, KRDataRef otherAlias) {
  if (!alias || !otherAlias) return false;
  // The same volume, as far as the recorded properties tell.
  Ref<KRDictionaryRef> volume = volumeProperties(alias), otherVolume = volumeProperties(otherAlias);
  if (!volume || !otherVolume || !KREqual(volume, otherVolume)) return false;
  // Equal trusted file identifiers decide, unless the creation dates say
  // the number was reused.
  uint64_t identifier = 0, otherIdentifier = 0;
  bool haveIdentifier = FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, alias, nullptr);
  bool haveOtherIdentifier = FSNodeBookmarks::getFileIdentifierForBookmarkData(&otherIdentifier, otherAlias, nullptr);
  if (haveIdentifier && haveOtherIdentifier) {
    if (identifier != 0 && identifier == otherIdentifier && !creationDatesDisagree(alias, otherAlias)) return true;
  } else {
    QB_LOG_ERROR(_QBDefaultLog(), "Could not get a file identifier comparing alias data");
  }
  // The platform's comparison; when it cannot decide, the recorded paths
  // (both must be recorded: two missing paths are no evidence of one item).
  switch (FSNodeBookmarks::compareBookmarkData(alias, otherAlias)) {
    case kFSNodeBookmarkSameItem:
      return true;
    case kFSNodeBookmarkUndecided: {
      Ref<KRStringRef> path = FSNodeBookmarks::pathForBookmarkData(alias, nullptr);
      Ref<KRStringRef> otherPath = FSNodeBookmarks::pathForBookmarkData(otherAlias, nullptr);
      return path && otherPath && kr::utf8(path.get()) == kr::utf8(otherPath.get());
    }
    default:
      return false;
  }
}

Boolean _QBAliasDataMatchesPath_NoIO(KRDataRef alias, KRStringRef path, QBAliasPathMatchType matchType) {
  QB_REQUIRE_PARAMETER(alias != nullptr, "inAlias != nil", "QBUtils");
  QB_REQUIRE_PARAMETER(path != nullptr, "inPath != nil", "QBUtils");
  // The recorded path in place; only what this reader does not handle itself
  // is read through the platform (and makes objects).
  std::string_view own;
  Ref<KRStringRef> recorded;
  switch (FSNodeBookmarkFindRecordedPath(alias, &own)) {
    case FSNodeBookmarkPathLookup::found:
      break;
    case FSNodeBookmarkPathLookup::none:
      return false;
    case FSNodeBookmarkPathLookup::usePlatform:
      recorded = FSNodeBookmarks::pathForBookmarkData(alias, nullptr);
      if (!recorded) return false;
      own = kr::utf8(recorded.get());
      break;
  }
  std::string_view given = kr::utf8(path);
  switch (matchType) {
    case kQBAliasPathMatchEqual:
      return withoutTrailingSlashes(given) == withoutTrailingSlashes(own);
    case kQBAliasPathMatchPathAtOrBelowAlias:
      return isAtOrBelow(own, given);
    case kQBAliasPathMatchAliasAtOrBelowPath:
      return isAtOrBelow(given, own);
    default:
      return false;
  }
}
