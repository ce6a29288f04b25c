// The containerized-bundle record, the daemon's snapshot of them and the
// comparison of two snapshots.
#include "daemon/QBDContainerizedBundleInfo.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBErrors.h"
#include "daemon/QBDModifyReplies.h"
#include "database/QBSchema.h"

#include <cstring>

// Collects, archives and compares what a daemon knows of containerized bundles. A snapshot is
// built inside one database read, with the full application and the placeholder of an identifier
// merged into a single entry. Entries can be encoded and decoded, and decoding applies the same
// identifier check as the comparison. The comparison walks the local snapshot first and the remote
// one second, and yields the identifiers that are out of date.
RZ_REGISTER_CLASS(_QBDContainerizedBundleInfo, RZObject);

namespace {

// Encoder and decoder share these keys. Changing one makes archives written with the old key lose
// that field when decoded.
const KRStringRef kBundleIDKey = KRSTR("bundleID");
const KRStringRef kRecordModTimeKey = KRSTR("record_modtime");
const KRStringRef kPathKey = KRSTR("path");
const KRStringRef kPlaceholderRecordModTimeKey = KRSTR("placeholder_record_modtime");
const KRStringRef kPlaceholderPathKey = KRSTR("placeholder_path");

// Takes a copy so that a later change to a mutable string passed in cannot alter the entry. Null
// stays null.
kr::Ref<KRStringRef> copied(KRStringRef string) {
  return string ? kr::adopt(KRStringCreateCopy(nullptr, string)) : kr::Ref<KRStringRef>();
}

// Gives up its reference through leak(), so each caller has to adopt the result or the string is
// leaked.
KRStringRef decodedString(RZCoder& coder, KRStringRef key) {
  return rz::handle<KRStringRef>(coder.decodeObjectOfClass(RZClass::string(), key).leak());
}

}  // namespace

kr::Ref<_QBDContainerizedBundleInfo> _QBDContainerizedBundleInfo::initWithBundleID(KRStringRef bundleID) {
  return kr::Ref<_QBDContainerizedBundleInfo>::adopt(new _QBDContainerizedBundleInfo(copied(bundleID)));
}

void _QBDContainerizedBundleInfo::setPath(KRStringRef path) { path_ = copied(path); }
void _QBDContainerizedBundleInfo::setPlaceholder_path(KRStringRef path) { placeholderPath_ = copied(path); }

// The times are cast to long to match the %ld in the format; passing an int32_t there would be
// undefined in a variadic call.
KRStringRef _QBDContainerizedBundleInfo::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@@%p: %@ %@ %ld placeholder: %@ %ld>"),
                                  KRSTR("_QBDContainerizedBundleInfo"), static_cast<const void*>(this),
                                  bundleID_.get(), path_.get(), long(recordModTime_), placeholderPath_.get(),
                                  long(placeholderRecordModTime_));
}

void _QBDContainerizedBundleInfo::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(bundleID_.get()), kBundleIDKey);
  coder.encodeInt32(recordModTime_, kRecordModTimeKey);
  coder.encodeObject(rz::object(path_.get()), kPathKey);
  coder.encodeInt32(placeholderRecordModTime_, kPlaceholderRecordModTimeKey);
  coder.encodeObject(rz::object(placeholderPath_.get()), kPlaceholderPathKey);
}

kr::Ref<const _QBDContainerizedBundleInfo> _QBDContainerizedBundleInfo::initWithCoder(RZCoder& coder) {
  kr::Ref<KRStringRef> bundleID = kr::adopt(decodedString(coder, kBundleIDKey));
  if (!Quaybell::Dissemination::isValidBundleIdentifier(bundleID.get())) {
    // An error the coder already holds is kept, since it tells more about the cause than a missing
    // identifier does.
    if (!coder.error())
      coder.failWithError(Quaybell::makeRZErrorWithDebugDescription(RZMochrelErrorDomain, RZCoderReadCorruptError, __func__,
                                                          __LINE__, "missing or invalid bundle identifier")
                              .get());
    return nullptr;
  }
  // The identifier member is const, so it must be given at construction; the other fields are
  // filled in afterwards.
  auto info = kr::Ref<_QBDContainerizedBundleInfo>::adopt(new _QBDContainerizedBundleInfo(std::move(bundleID)));
  info->recordModTime_ = coder.decodeInt32ForKey(kRecordModTimeKey);
  info->path_ = kr::adopt(decodedString(coder, kPathKey));
  info->placeholderRecordModTime_ = coder.decodeInt32ForKey(kPlaceholderRecordModTimeKey);
  info->placeholderPath_ = kr::adopt(decodedString(coder, kPlaceholderPathKey));
  // One check covers the four decodes above. A path that is merely absent is not refused here: it
  // stays null, as it is for an entry with only one half.
  if (coder.error()) return nullptr;
  return info;
}

kr::Ref<KRDictionaryRef> _QBCopyContainerizedBundleSnapshot(kr::Ref<const RZError>* error) {
  kr::Ref<KRDictionaryRef> result;
  Quaybell::ModifyDB::Replies::inRead([&](QBContext* context, const RZError* openingError) {
    if (!context) {
      if (error) {
        *error = kr::Ref<const RZError>(openingError);
        if (!openingError)
          *error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBDataErr, __func__, __LINE__,
                                                   "no database in this process");
      }
      return;
    }
    _QBDatabase* db = context->db.get();
    kr::Ref<KRMutableDictionaryRef> snapshot = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
                             const QBBundleData* data = _QBBundleGet(db, unit);
                             if (!data || data->appContainerAlias == 0) return;
                             kr::Ref<KRStringRef> identifier =
                                 kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier));
                             if (!identifier) return;
                             auto* entry = static_cast<const _QBDContainerizedBundleInfo*>(
                                 KRDictionaryGetValue(snapshot.get(), identifier.get()));
                             kr::Ref<_QBDContainerizedBundleInfo> made;
                             if (!entry) {
                               made = _QBDContainerizedBundleInfo::initWithBundleID(identifier.get());
                               KRDictionarySetValue(snapshot.get(), identifier.get(), made.get());
                               entry = made.get();
                             }
                             auto* filling = const_cast<_QBDContainerizedBundleInfo*>(entry);
                             kr::Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, data->base.bookmark));
                             if (data->_bundleFlags & kQBBundleFlagPlaceholder) {
                               filling->setPlaceholder_path(path.get());
                               filling->setPlaceholder_record_modtime(data->recordModificationTime);
                             } else {
                               filling->setPath(path.get());
                               filling->setRecord_modtime(data->recordModificationTime);
                             }
                           });
    result = kr::adopt(KRDictionaryCreateCopy(nullptr, snapshot.get()));
  });
  if (result && error) *error = nullptr;
  return result;
}

namespace Quaybell::Dissemination {

// Also checks the type, because keys of a received dictionary are passed in before anything is
// known about them. A string that offers no direct UTF-8 pointer is refused.
bool isValidBundleIdentifier(KRStringRef identifier) noexcept {
  if (!identifier || KRGetTypeID(identifier) != KRStringGetTypeID()) return false;
  const char* bytes = KRStringGetCStringPtr(identifier, kKRStringEncodingUTF8);
  if (!bytes) return false;
  const size_t length = std::strlen(bytes);
  // The limit counts bytes, not characters: 128 characters of two bytes each make 256 bytes and
  // are refused.
  if (length == 0 || length > 255) return false;
  for (size_t i = 0; i < length; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
    // which would refuse all non-ASCII identifiers.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

namespace {

// A null snapshot and a value of another class both give null, so the comparison treats them as an
// identifier the remote does not know.
const _QBDContainerizedBundleInfo* entryOf(KRDictionaryRef snapshot, const void* key) {
  if (!snapshot || !key) return nullptr;
  auto* value = static_cast<const kr::Object*>(KRDictionaryGetValue(snapshot, key));
  return rz::cast<_QBDContainerizedBundleInfo>(value);
}

// Two absent strings are equal; an absent one never equals a present one, not even an empty one.
bool sameText(KRStringRef a, KRStringRef b) {
  if (!a || !b) return a == b;
  return KRStringCompare(a, b, 0) == kKRCompareEqualTo;
}

// One half (full application or placeholder) of an entry is out of date.
bool halfOutOfDate(KRStringRef localPath, int32_t localTime, KRStringRef remotePath, int32_t remoteTime) {
  // Paths are compared before times. A local path of null against a remote path is out of date
  // whatever the times are. With equal paths, local time 100 against remote 200 is out of date,
  // while 200 against 100 is not.
  if ((localPath || remotePath) && !sameText(localPath, remotePath)) return true;
  return localTime < remoteTime;
}

// The entry is tested first, so the key is looked at only for values of the right class.
bool usableKey(const void* key, const _QBDContainerizedBundleInfo* entry) {
  return entry && isValidBundleIdentifier(static_cast<KRStringRef>(key));
}

}  // namespace

std::vector<kr::Ref<KRStringRef>> outOfDateBundleIDs(KRDictionaryRef local, KRDictionaryRef remote) {
  std::vector<kr::Ref<KRStringRef>> collected;
  const Log::Handle& log = *_QBDisseminationLog();
  KRDictionaryApplyBlock(local, [&](const void* key, const void* value) {
    const auto* L = rz::cast<_QBDContainerizedBundleInfo>(static_cast<const kr::Object*>(value));
    if (!usableKey(key, L)) return true;
    auto identifier = kr::Ref<KRStringRef>(static_cast<KRStringRef>(key));
    const _QBDContainerizedBundleInfo* R = entryOf(remote, key);
    QB_LOG_DEBUG(log, "comparing %@ and %@", L, R);
    // The branches exclude each other, so an identifier is collected once at most. If both halves
    // differ, only the full bundle is logged. Each branch logs before it moves the identifier
    // away.
    if (!R) {
      QB_LOG_DEFAULT(log, "remote doesn't know about %@", identifier.get());
      collected.push_back(std::move(identifier));
    } else if (halfOutOfDate(L->path(), L->record_modtime(), R->path(), R->record_modtime())) {
      QB_LOG_DEFAULT(log, "full bundle out-of-date for %@", identifier.get());
      collected.push_back(std::move(identifier));
    } else if (halfOutOfDate(L->placeholder_path(), L->placeholder_record_modtime(), R->placeholder_path(),
                             R->placeholder_record_modtime())) {
      QB_LOG_DEFAULT(log, "placeholder bundle out-of-date for %@", identifier.get());
      collected.push_back(std::move(identifier));
    }
    return true;
  });
  KRDictionaryApplyBlock(remote, [&](const void* key, const void* value) {
    if (!usableKey(key, rz::cast<_QBDContainerizedBundleInfo>(static_cast<const kr::Object*>(value)))) return true;
    // Keys present locally were dealt with in the first walk; skipping them keeps identifiers from
    // appearing twice.
    if (local && KRDictionaryContainsKey(local, key)) return true;
    QB_LOG_DEFAULT(log, "no local knowledge of %@", static_cast<KRStringRef>(key));
    collected.emplace_back(static_cast<KRStringRef>(key));
    return true;
  });
  return collected;
}

}  // namespace Quaybell::Dissemination
