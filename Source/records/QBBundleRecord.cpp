// Bundle records: the designated initialiser, the properties read from the
// unit's head, the names, creation from a persistent identifier, detaching,
// coding, copying, equality and descriptions.
#include "Quaybell/records/QBBundleRecord.h"

#include <cstring>
#include <mutex>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "DWQ/DWQEntitlements.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerHelpers.h"
#include "Quaybell/tables/QBPropertyList.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "Quaybell/tables/QBClaimData.h"
#include "tables/QBService.h"
#include "base/KRValueReaders.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordClassSupport.h"
#include "records/QBRecordFactories.h"
#include "records/QBTypeRecordServices.h"

RZ_REGISTER_CLASS(QBBundleRecord, QBRecord);

using namespace Quaybell;
using Record::storeString;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }
const Log::Handle& defaultLog() { return *_QBDefaultLog(); }

// The cached getters store their values under these selectors, and _resolvingMethods(), redaction
// and detaching find the values by the same ones. A getter that cached under a different selector
// would be missed by them.
const RZSelector kTeamIdentifier = RZSelector::named("teamIdentifier");
const RZSelector kExecutableURL = RZSelector::named("executableURL");
const RZSelector kRegistrationDate = RZSelector::named("registrationDate");
const RZSelector kBundleVersion = RZSelector::named("_bundleVersion");
const RZSelector kSDKVersion = RZSelector::named("SDKVersion");
const RZSelector kPlatform = RZSelector::named("platform");
const RZSelector kHXOUUIDs = RZSelector::named("hxoUUIDs");
const RZSelector kBaseFlags = RZSelector::named("_baseFlags");
const RZSelector kIsLinkEnabled = RZSelector::named("isLinkEnabled");
const RZSelector kIsOrvaneInternal = RZSelector::named("isOrvaneInternal");
const RZSelector kDeveloperType = RZSelector::named("developerType");
const RZSelector kProfileValidationState = RZSelector::named("_profileValidationState");
const RZSelector kLocalizedName = RZSelector::named("_localizedName");
const RZSelector kLocalizedShortName = RZSelector::named("_localizedShortName");
const RZSelector kMicrophoneUsage = RZSelector::named("_localizedMicrophoneUsageDescription");
const RZSelector kInfoDictionary = RZSelector::named("infoDictionary");
const RZSelector kEntitlements = RZSelector::named("entitlements");
const RZSelector kDataContainerURLFromDatabase = RZSelector::named("_dataContainerURLFromDatabase");
const RZSelector kRawGroupContainerURLs = RZSelector::named("_rawGroupContainerURLs");
const RZSelector kIntentDefinitionURLs = RZSelector::named("intentDefinitionURLs");
const RZSelector kClaimRecords = RZSelector::named("claimRecords");
const RZSelector kExportedTypeRecords = RZSelector::named("exportedTypeRecords");
const RZSelector kImportedTypeRecords = RZSelector::named("importedTypeRecords");
const RZSelector kServiceRecords = RZSelector::named("serviceRecords");

constexpr const char* kNoPath = "(no path)";

using Value = kr::Ref<const kr::Object>;

// Reads a unit's bytes as the common head. It does not test for null, so a caller has to check
// bytes first.
const QBBundleBaseData* headOf(const void* bytes) { return static_cast<const QBBundleBaseData*>(bytes); }

// Casts a cached value to a handle only when its type id matches. An archive may put a value of
// another class under a getter, and such a value reads here as null instead of being used as the
// wrong type.
template <class Handle>
kr::Ref<Handle> as(const Value& value, KRTypeID type) {
  if (!value || value->typeID() != type) return nullptr;
  return kr::Ref<Handle>(rz::handle<Handle>(value.get()));
}
template <class Handle>
Value object(const kr::Ref<Handle>& value) {
  return Value(rz::object(value.get()));
}

// Records are shared as const objects whose state is guarded by the
// property lock; callers get them as the cache holds them.
kr::Ref<_QBLocalizedStringRecord> localizedRecordOf(const Value& value) {
  return kr::Ref<_QBLocalizedStringRecord>(const_cast<_QBLocalizedStringRecord*>(rz::cast<_QBLocalizedStringRecord>(value.get())));
}

// A single lock guards the cached data container URL of all records, so time spent under it holds
// up other records too; getDataContainerURL() does its database read outside it.
constinit Immortal<dispatch::UnfairLock> gCachedDataContainerURLLock;

}  // namespace

namespace Quaybell::Record {
dispatch::UnfairLock& cachedDataContainerURLLock() { return *gCachedDataContainerURLLock; }
}  // namespace Quaybell::Record

// ---- Construction ---------------------------------------------------------------------

QBBundleRecord::~QBBundleRecord() = default;

// Table 0 counts as no table, so a record that has none is not taken for a bundle, whatever the
// schema says. Only when this is true may a unit's bytes be read as QBBundleData rather than as
// the head alone.
bool QBBundleRecord::isBundleTable(QBContext* context, VXStoreTableID table) noexcept {
  return context && context->db && table && context->db->schema()->bundleTable == table;
}

// Sets the node and the identifier for _initWithNode() here and in the application record. A given
// node wins; without one the unit's bookmark is resolved, and a failure there is the only way to
// get false. With neither a node nor a database and data, the record is left without a node, has
// no URL, and the call still succeeds.
bool QBBundleRecord::fill(QBBundleRecord& record, FSNode* node, KRStringRef bundleIdentifier, QBContext* context,
                          const QBBundleBaseData* data, kr::Ref<const RZError>* error) {
  kr::Ref<FSNode> resolved(node);
  if (!resolved && context && context->db && data) {
    kr::Ref<const RZError> failure;
    __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
      resolved = kr::adopt(_QBAliasCopyResolvedNode(context->db.get(), data->bookmark, nullptr, nullptr, &failure));
    });
    if (!resolved) {
      if (error) *error = failure;
      QB_LOG_ERROR(log(), "could not resolve URL while initializing a bundle record!");
      return false;
    }
  }
  kr::Ref<KRStringRef> identifier(bundleIdentifier);
  if (!identifier && context && context->db && data) identifier = storeString(context, data->exactIdentifier);
  record.node_ = std::move(resolved);
  // A caller's identifier takes precedence over the one stored in the unit. The copy pins the
  // text, so a mutable string passed in can change later without changing the record.
  record.bundleIdentifier_ = identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier.get())) : nullptr;
  return true;
}

kr::Ref<QBBundleRecord> QBBundleRecord::_initWithNode(FSNode* node, KRStringRef bundleIdentifier, QBContext* context,
                                                      VXStoreTableID table, VXStoreUnitID unit,
                                                      const QBBundleBaseData* data, kr::Ref<const RZError>* error) {
  kr::Ref<QBBundleRecord> record = kr::Ref<QBBundleRecord>::adopt(new QBBundleRecord(context, table, unit));
  return fill(*record, node, bundleIdentifier, context, data, error) ? record : nullptr;
}

// Copies what lies outside the property cache. The audit token is held by unique pointer and so is
// duplicated, giving each record its own. The cached container URL is read under its lock because
// another thread may be filling it in getDataContainerURL().
void QBBundleRecord::copyBundleFieldsTo(QBBundleRecord& made) const {
  made.node_ = node_;
  made.bundleIdentifier_ = bundleIdentifier_;
  if (auditToken_) made.auditToken_ = std::make_unique<audit_token_t>(*auditToken_);
  made.redacted_ = redacted_;
  std::lock_guard<dispatch::UnfairLock> guard(Record::cachedDataContainerURLLock());
  made.cachedDataContainerURL_ = cachedDataContainerURL_;
}

kr::Ref<QBRecord> QBBundleRecord::makeCopy(QBContext* context) const {
  kr::Ref<QBBundleRecord> made = kr::Ref<QBBundleRecord>::adopt(new QBBundleRecord(context, tableID(), unitID()));
  copyBundleFieldsTo(*made);
  return kr::Ref<QBRecord>(made.get());
}

// Null when there is no node or the node is not initialized. Equality, hashing, the descriptions,
// the executable URL and the fallback name all go through here, so they have to cope with null.
kr::Ref<KRURLRef> QBBundleRecord::URL() const {
  return node_ && node_->isInitialized() ? kr::Ref<KRURLRef>(node_->URL()) : nullptr;
}

// ---- Properties read from the head ------------------------------------------------------

kr::Ref<KRStringRef> QBBundleRecord::teamIdentifier() const {
  return as<KRStringRef>(
      cachedProperty<Value>(kTeamIdentifier,
                            [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
                              return bytes ? object(storeString(context, headOf(bytes)->teamID)) : Value();
                            }),
      KRStringGetTypeID());
}

// Null without a bundle URL, without a unit or without a stored path. The stored path is resolved
// against the bundle URL, so the result keeps that URL as its base.
kr::Ref<KRURLRef> QBBundleRecord::executableURL() const {
  return as<KRURLRef>(
      cachedProperty<Value>(
          kExecutableURL,
          [this](QBContext* context, VXStoreTableID table, VXStoreUnitID, const void* bytes) -> Value {
            kr::Ref<KRURLRef> url = URL();
            if (!url) {
              QB_LOG_ERROR(log(), "Cannot generate executableURL for app %@ because it has no resolvable bundle URL",
                           this);
              return Value();
            }
            if (!bytes) return Value();
            if (isBundleTable(context, table)) {
              const auto* data = static_cast<const QBBundleData*>(bytes);
              // When _inoExec equals _inoBundle the executable and the bundle are one item, so the
              // bundle URL is the answer and the stored path is not consulted. The fields are read
              // from QBBundleData, hence the table check.
              if (data->_inoExec == data->_inoBundle) return object(url);
            }
            const VXStringID execPath = headOf(bytes)->execPath;
            kr::Ref<KRStringRef> path = storeString(context, execPath);
            if (!path) {
              QB_LOG_DEBUG(log(),
                           "Cannot generate executableURL for app %@ because it has no executable path stored (%llx)",
                           this, static_cast<unsigned long long>(execPath));
              return Value();
            }
            const std::string_view text = kr::utf8(path.get());
            return object(kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
                nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()), false, url.get())));
          }),
      KRURLGetTypeID());
}

// The unit stores whole seconds in 32 bits, counted from the reference date of KRAbsoluteTime;
// 86400 gives a date one day after it. No unit, or a cached value that is no date, gives the
// reference date itself rather than null.
kr::Ref<KRDateRef> QBBundleRecord::registrationDate() const {
  kr::Ref<KRDateRef> date = as<KRDateRef>(
      cachedProperty<Value>(kRegistrationDate,
                            [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
                              const int32_t seconds = bytes ? headOf(bytes)->registrationTime : 0;
                              return object(kr::adopt(KRDateCreate(nullptr, KRAbsoluteTime(seconds))));
                            }),
      KRDateGetTypeID());
  return date ? date : kr::adopt(KRDateCreate(nullptr, 0));
}

QBVersionNumber QBBundleRecord::_bundleVersion() const {
  return cachedProperty<QBVersionNumber>(kBundleVersion, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    return bytes ? headOf(bytes)->version : QBVersionNumber{};
  });
}

kr::Ref<KRStringRef> QBBundleRecord::bundleVersion() const {
  return kr::adopt(_QBVersionNumberCopyStringRepresentation(_bundleVersion()));
}

kr::Ref<KRStringRef> QBBundleRecord::SDKVersion() const {
  return as<KRStringRef>(
      cachedProperty<Value>(kSDKVersion,
                            [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
                              if (!bytes) return Value();
                              return object(kr::adopt(_QBVersionNumberCopyStringRepresentation(headOf(bytes)->execSDKVersion)));
                            }),
      KRStringGetTypeID());
}

uint32_t QBBundleRecord::platform() const {
  return cachedProperty<uint32_t>(kPlatform, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    return bytes ? headOf(bytes)->platform : 0u;
  });
}

// Turns the stored texts into UUIDs and leaves out those that do not parse: three texts with one
// bad one give an array of two, and a log line. The order of the rest is kept. No unit or no list
// gives an empty array.
kr::Ref<KRArrayRef> QBBundleRecord::hxoUUIDs() const {
  kr::Ref<KRArrayRef> uuids = as<KRArrayRef>(
      cachedProperty<Value>(
          kHXOUUIDs,
          [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
            kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
            kr::Ref<KRArrayRef> texts =
                bytes ? kr::adopt(_QBDatabaseGetStringArray(context->db.get(), headOf(bytes)->hxoUUIDs)) : nullptr;
            for (KRIndex i = 0, n = texts ? KRArrayGetCount(texts.get()) : 0; i < n; ++i) {
              const auto text = static_cast<KRStringRef>(KRArrayGetValueAtIndex(texts.get(), i));
              kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, text));
              if (uuid)
                KRArrayAppendValue(made.get(), uuid.get());
              else
                QB_LOG_DEFAULT(defaultLog(), "Quaybell: Failed to create a UUID from invalid string %@", text);
            }
            // An immutable copy goes into the cache, because the cached object itself is handed to
            // callers and must not change under them.
            return object(kr::adopt(KRArrayCreateCopy(nullptr, made.get())));
          }),
      KRArrayGetTypeID());
  return uuids ? uuids : kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}

QBBundleBaseFlags QBBundleRecord::_baseFlags() const {
  return cachedProperty<QBBundleBaseFlags>(kBaseFlags, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    return bytes ? headOf(bytes)->flags : QBBundleBaseFlags(0);
  });
}

bool QBBundleRecord::isLinkEnabled() const {
  return cachedProperty<bool>(kIsLinkEnabled, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    return bytes && (headOf(bytes)->flags & kQBBundleBaseFlagIsLinkEnabled);
  });
}

bool QBBundleRecord::isOrvaneInternal() const {
  return cachedProperty<bool>(kIsOrvaneInternal, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    return bytes && (headOf(bytes)->flags & kQBBundleBaseFlagOrvaneInternal);
  });
}

// Works through the cases in order. A record with no unit, or of a table other than the bundle
// table, is unknown. One in a system applications or core services directory is system, whatever
// its flags. Of the rest, one without the internal flag is other. With the flag, only an audit
// token of a platform binary makes it system; otherwise it stays unknown.
int8_t QBBundleRecord::developerType() const {
  return cachedProperty<int8_t>(
      kDeveloperType, [this](QBContext* context, VXStoreTableID table, VXStoreUnitID, const void* bytes) -> int8_t {
        if (!bytes || !isBundleTable(context, table)) return kQBDeveloperTypeUnknown;
        const QBBundleBaseData* head = headOf(bytes);
        if (head->containingDirectoryClass == kQBDirectoryClassSystemApplications ||
            head->containingDirectoryClass == kQBDirectoryClassCoreServices)
          return kQBDeveloperTypeSystem;
        if (!(head->flags & kQBBundleBaseFlagOrvaneInternal)) return kQBDeveloperTypeOther;
        if (auditToken_) return _QBIsAuditTokenPlatformBinary(auditToken_.get()) ? kQBDeveloperTypeSystem
                                                                            : kQBDeveloperTypeUnknown;
        return kQBDeveloperTypeUnknown;
      });
}

uint8_t QBBundleRecord::_profileValidationState() const {
  return cachedProperty<uint8_t>(kProfileValidationState,
                                 [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
                                   return bytes ? headOf(bytes)->profileValidationState : uint8_t(0);
                                 });
}

// ---- Records of the sub-units ----------------------------------------------------------------

namespace {

// Indexed by the integer value of a SubRecords member, so the order here has to match that
// enumeration, and which has to lie between 0 and 3.
RZSelector getterOf(int which) {
  const RZSelector getters[] = {kClaimRecords, kExportedTypeRecords, kImportedTypeRecords, kServiceRecords};
  return getters[which];
}

}  // namespace

// Builds and caches the set of records for the units listed in one array of the bundle's data.
// Each record gets a link back to this one. Outside the bundle table, or without a unit, the set
// is empty. A cached value that is no set also reads as an empty one.
kr::Ref<KRSetRef> QBBundleRecord::subRecords(SubRecords which) const {
  Value value = cachedProperty<Value>(
      getterOf(int(which)),
      [this, which](QBContext* context, VXStoreTableID table, VXStoreUnitID, const void* bytes) -> Value {
        kr::Ref<KRMutableSetRef> made = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
        if (bytes && isBundleTable(context, table)) {
          _QBDatabase* db = context->db.get();
          const auto* data = static_cast<const QBBundleData*>(bytes);
          const VXArrayID array = which == SubRecords::Claims     ? data->claims
                                  : which == SubRecords::Services ? data->services
                                                                  : data->types;
          const TypeRecordServices& types = Hooks<TypeRecordServices>::get();
          if (array)
            _VXArrayEnumerateAllValues(db->store(), array, [&](uint32_t, uint32_t unit, bool*) {
              kr::Ref<QBRecord> record;
              switch (which) {
                case SubRecords::Claims:
                  // The unit is looked up before a record is made for it, so an ID whose claim is
                  // gone adds nothing to the set.
                  if (_QBClaimGet(db, unit)) {
                    kr::Ref<QBClaimRecord> claim = QBClaimRecord::make(context, unit);
                    // The link back is weak because this record's cache holds the set and the set
                    // holds the claim; a strong link would close a cycle that is never freed.
                    claim->setWeakClaimingBundleRecord(this);
                    record = kr::Ref<QBRecord>(claim.get());
                  }
                  break;
                case SubRecords::Services:
                  if (Service::Get(db, unit)) {
                    kr::Ref<QBServiceRecord> service = QBServiceRecord::make(context, unit);
                    service->setWeakDeclaringBundleRecord(this);
                    record = kr::Ref<QBRecord>(service.get());
                  }
                  break;
                case SubRecords::ExportedTypes:
                case SubRecords::ImportedTypes:
                  // Exported and imported types come from the same array. The flag tells the type
                  // layer which kind is wanted, and a null answer leaves the unit out of the set.
                  record = types.declaredTypeRecord(context, unit, which == SubRecords::ExportedTypes, this);
                  break;
              }
              if (record) KRSetAddValue(made.get(), rz::object(record.get()));
            });
        }
        return Value(rz::object(kr::adopt(KRSetCreateCopy(nullptr, made.get())).get()));
      });
  kr::Ref<KRSetRef> set = Record::cachedAs<KRSetRef>(value, KRSetGetTypeID());
  return set ? set : kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

kr::Ref<KRSetRef> QBBundleRecord::claimRecords() const { return subRecords(SubRecords::Claims); }
kr::Ref<KRSetRef> QBBundleRecord::exportedTypeRecords() const { return subRecords(SubRecords::ExportedTypes); }
kr::Ref<KRSetRef> QBBundleRecord::importedTypeRecords() const { return subRecords(SubRecords::ImportedTypes); }
kr::Ref<KRSetRef> QBBundleRecord::serviceRecords() const { return subRecords(SubRecords::Services); }

namespace {

// Calls visit with each record of the cached set of the getter, when the
// getter's value is cached and is a set; reads nothing new.
template <class Visit>
void forEachCachedSubRecord(const QBRecord& owner, RZSelector getter, Visit&& visit) {
  kr::Ref<KRSetRef> set = Record::cachedAs<KRSetRef>(owner._resolvedPropertyValueForGetter(getter), KRSetGetTypeID());
  const KRIndex count = set ? KRSetGetCount(set.get()) : 0;
  if (!count) return;
  // The members are borrowed pointers. The local Ref keeps the set, and with it the members, alive
  // while visit runs, even if the cache entry is replaced meanwhile.
  std::vector<const void*> members(static_cast<size_t>(count));
  KRSetGetValues(set.get(), members.data());
  for (const void* member : members) visit(static_cast<const kr::Object*>(member));
}

}  // namespace

namespace {

// Keeps only the members of cls in the cached set of the getter (an archive
// may carry any allowed class under any key); a cached value that is no set
// becomes the empty set. Nothing happens when the getter is not cached.
void keepOnlyMembersOf(const QBRecord& owner, RZSelector getter, const RZClass* cls) {
  const kr::Object* cachedNull = Record::getNullPlaceholder();
  // The placeholder lets a cached null be told from a missing entry: the first goes on and becomes
  // an empty set, the second returns.
  kr::Ref<const kr::Object> value = owner._resolvedPropertyValueForGetter(getter, cachedNull);
  if (!value) return;
  kr::Ref<KRSetRef> set = Record::cachedAs<KRSetRef>(value, KRSetGetTypeID());
  kr::Ref<KRMutableSetRef> kept = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  forEachCachedSubRecord(owner, getter, [&](const kr::Object* member) {
    if (cls && member && rz::isKindOf(member, cls)) KRSetAddValue(kept.get(), member);
  });
  // Equal counts mean nothing was dropped, so the cached set stays. With five members of which one
  // is of another class, four are kept, the counts differ and the set is replaced.
  if (set && KRSetGetCount(kept.get()) == KRSetGetCount(set.get())) return;
  owner._removeResolvedPropertyValueForGetter(getter);
  owner._setResolvedPropertyValue(rz::object(kr::adopt(KRSetCreateCopy(nullptr, kept.get())).get()), getter);
}

}  // namespace

// Called at the end of decoding, when the sub-records have come from the archive and need their
// links to this record set again. Sets are filtered before linking, so the loops that follow meet
// only members of the expected class.
void QBBundleRecord::relinkSubRecords() const {
  keepOnlyMembersOf(*this, kClaimRecords, QBClaimRecord::staticClass());
  keepOnlyMembersOf(*this, kServiceRecords, QBServiceRecord::staticClass());
  keepOnlyMembersOf(*this, kExportedTypeRecords, RZClass::named("JWTypeRecord"));
  keepOnlyMembersOf(*this, kImportedTypeRecords, RZClass::named("JWTypeRecord"));
  forEachCachedSubRecord(*this, kClaimRecords, [this](const kr::Object* member) {
    if (const auto* claim = rz::cast<QBClaimRecord>(member)) claim->setWeakClaimingBundleRecord(this);
  });
  forEachCachedSubRecord(*this, kServiceRecords, [this](const kr::Object* member) {
    if (const auto* service = rz::cast<QBServiceRecord>(member)) service->setWeakDeclaringBundleRecord(this);
  });
  // Type records are known here only by class name, so their link is set through the hooked
  // services instead of a cast and a direct call as for claims and services.
  const TypeRecordServices& types = Hooks<TypeRecordServices>::get();
  for (const RZSelector& getter : {kExportedTypeRecords, kImportedTypeRecords})
    forEachCachedSubRecord(*this, getter,
                           [&](const kr::Object* member) { (void)types.setDeclaringBundleRecord(member, this); });
}

// ---- Personas, intents and app protection -------------------------------------------------------

namespace {

kr::Ref<KRArrayRef> emptyArray() { return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks)); }

}  // namespace

// Nothing is read from the unit for these lists in this class. An empty array rather than null
// lets a caller count and walk the answer without a test.
kr::Ref<KRArrayRef> QBBundleRecord::QWBackgroundModes() const { return emptyArray(); }
kr::Ref<KRArrayRef> QBBundleRecord::supportedIntents() const { return emptyArray(); }
kr::Ref<KRArrayRef> QBBundleRecord::intentsRestrictedWhileLocked() const { return emptyArray(); }
kr::Ref<KRArrayRef> QBBundleRecord::intentsRestrictedWhileProtectedDataUnavailable() const { return emptyArray(); }
kr::Ref<KRArrayRef> QBBundleRecord::supportedIntentMediaCategories() const { return emptyArray(); }
kr::Ref<KRArrayRef> QBBundleRecord::_personasWithAttributes() const { return emptyArray(); }

// With the system persona in use the answer is true for whatever is passed, null included, because
// that test comes first. After that the persona has to be equal to one in associatedPersonas(); no
// list or no persona means false.
bool QBBundleRecord::personaIsApplicable(const kr::Object* persona) const {
  if (_usesSystemPersona()) return true;
  kr::Ref<KRArrayRef> personas = associatedPersonas();
  if (!personas || !persona) return false;
  return KRArrayContainsValue(personas.get(), KRRangeMake(0, KRArrayGetCount(personas.get())), persona);
}

// The base class has no answer of its own: it logs a fault and says not hidden. A subclass has to
// override this and appProtectionLocked().
bool QBBundleRecord::appProtectionHidden() const {
  QB_LOG_FAULT(log(), "%{public}@ must be answered by a subclass of QBBundleRecord (%@)",
               KRSTR("appProtectionHidden"), this);
  return false;
}

bool QBBundleRecord::appProtectionLocked() const {
  QB_LOG_FAULT(log(), "%{public}@ must be answered by a subclass of QBBundleRecord (%@)",
               KRSTR("appProtectionLocked"), this);
  return false;
}

// ---- Property lists --------------------------------------------------------------------------

namespace {

// Gives the shared empty list for a null value or one of another class. The getters built on this
// therefore return a list even when nothing is stored, and code here dereferences them without a
// test.
kr::Ref<const QBPropertyList> propertyListOf(const Value& value) {
  const auto* list = rz::cast<QBPropertyList>(value.get());
  return list ? kr::Ref<const QBPropertyList>(list)
              : kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

}  // namespace

// The list is lazy: it is made from a context and a unit ID, and may go on reading the store
// later. That is why _detachFromContext() has to detach a cached list.
kr::Ref<const QBPropertyList> QBBundleRecord::infoDictionary() const {
  return propertyListOf(cachedProperty<Value>(
      kInfoDictionary, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        return bytes ? Value(_QBLazyPropertyList::lazyPropertyListWithContext(context, headOf(bytes)->infoDictionary).get())
                     : Value();
      }));
}

kr::Ref<const QBPropertyList> QBBundleRecord::entitlements() const {
  return propertyListOf(cachedProperty<Value>(
      kEntitlements, [this](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        // With an audit token, the entitlements the kernel holds for that token come first; if
        // they cannot be had, the stored ones are used. The helper returns an owned reference,
        // which adopt() takes over without adding another.
        if (auditToken_)
          if (kr::Ref<const QBPropertyList> kernel =
                  kr::Ref<const QBPropertyList>::adopt(__QUAYBELL_IS_GETTING_ENTITLEMENTS_FROM_THE_KERNEL__(this)))
            return Value(kernel.get());
        return bytes ? Value(_QBLazyPropertyList::lazyPropertyListWithContext(context, headOf(bytes)->entitlements).get())
                     : Value();
      }));
}

// ---- Containers ----------------------------------------------------------------------------

kr::Ref<KRURLRef> QBBundleRecord::_dataContainerURLFromDatabase() const {
  return as<KRURLRef>(
      cachedProperty<Value>(kDataContainerURLFromDatabase,
                            [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
                              // No unit and alias 0 both mean that no container was stored. A
                              // bookmark that no longer resolves gives null as well, without an
                              // error, since no error pointer is passed.
                              const QBAliasID alias = bytes ? headOf(bytes)->dataContainerAlias : 0;
                              if (!alias) return Value();
                              kr::Ref<FSNode> node;
                              __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
                                node = kr::adopt(_QBAliasCopyResolvedNode(context->db.get(), alias, nullptr, nullptr,
                                                                          nullptr));
                              });
                              return node && node->isInitialized() ? Value(rz::object(node->URL())) : Value();
                            }),
      KRURLGetTypeID());
}

kr::Ref<const QBPropertyList> QBBundleRecord::_rawGroupContainerURLs() const {
  return propertyListOf(cachedProperty<Value>(
      kRawGroupContainerURLs, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        return bytes ? Value(_QBLazyPropertyList::lazyPropertyListWithContext(context, headOf(bytes)->groupContainers).get())
                     : Value();
      }));
}

// Null here means that the record is redacted and could not be restored, while a bundle without
// group containers gives an empty list.
kr::Ref<const QBPropertyList> QBBundleRecord::_rawGroupContainerURLsCheckingRedaction() const {
  kr::Ref<const RZError> error;
  if (!unredactWithError(&error)) {
    QB_LOG_FAULT(log(), "could not unredact record %@: %@", this, error.get());
    return nullptr;
  }
  return _rawGroupContainerURLs();
}

// Restores a redacted record first, then works out the URL and keeps it. True with a null URL
// means that there is no data container; false means that the record could not be unredacted and
// outError, if given, says why.
bool QBBundleRecord::getDataContainerURL(kr::Ref<KRURLRef>* outURL, kr::Ref<const RZError>* outError) const {
  kr::Ref<const RZError> error;
  if (!unredactWithError(&error)) {
    QB_LOG_FAULT(log(), "could not unredact record %@: %@", this, error.get());
    if (outError) *outError = error;
    return false;
  }
  kr::Ref<const kr::Object> cached;
  {
    // The lock is released before the database getter runs. redact() takes the property lock and
    // then this one, so calling a getter that needs the property lock while holding this one could
    // deadlock.
    std::lock_guard<dispatch::UnfairLock> guard(Record::cachedDataContainerURLLock());
    cached = cachedDataContainerURL_;
  }
  if (!cached) {
    // A bare bundle record is never containerized: the database's answer.
    kr::Ref<KRURLRef> url = _dataContainerURLFromDatabase();
    std::lock_guard<dispatch::UnfairLock> guard(Record::cachedDataContainerURLLock());
    // Checked again because another thread may have stored its answer meanwhile; the first one
    // stays, so both threads see the same object. kKRNull records that there is no container,
    // which keeps it apart from null, meaning not worked out yet.
    if (!cachedDataContainerURL_)
      cachedDataContainerURL_ = url ? Value(rz::object(url.get())) : Value(rz::object(kKRNull));
    cached = cachedDataContainerURL_;
  }
  // The stored kKRNull is no URL, so as() turns it into null for the caller.
  if (outURL) *outURL = as<KRURLRef>(cached, KRURLGetTypeID());
  if (outError) *outError = nullptr;
  return true;
}

kr::Ref<KRURLRef> QBBundleRecord::dataContainerURL() const {
  kr::Ref<KRURLRef> url;
  return getDataContainerURL(&url, nullptr) ? url : nullptr;
}

// Looks the containers up for a containerized bundle, or for any bundle when
// checkNonContainerizedBundles is set. An empty dictionary stands for no lookup as well as for no
// result, so the two cannot be told apart by the answer.
kr::Ref<KRDictionaryRef> QBBundleRecord::_getGroupContainers(bool create, bool checkNonContainerizedBundles) const {
  kr::Ref<KRDictionaryRef> containers;
  if (checkNonContainerizedBundles || _containerized()) {
    kr::Ref<const QBPropertyList> granted = entitlements();
    containers = kr::adopt(
        _QBCopyHaldenGroupContainerURLSForBundleIDAndPlatform(bundleIdentifier(), granted.get(), platform(), create));
  }
  return containers ? containers
                    : kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                   &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<KRSetRef> QBBundleRecord::groupContainerIdentifiers() const {
  kr::Ref<KRSetRef> identifiers;
  if (bundleIdentifier()) {
    kr::Ref<const QBPropertyList> granted = entitlements();
    identifiers = kr::adopt(_QBCopyGroupContainerIdentifiersFromEntitlements(bundleIdentifier(), granted.get()));
  }
  return identifiers ? identifiers : kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

// An entry whose key or value is not a string is left out: from { A: "/x/A.def", B: 7 } only A
// remains, with a file URL for /x/A.def. No unit or no stored list gives an empty dictionary.
kr::Ref<KRDictionaryRef> QBBundleRecord::intentDefinitionURLs() const {
  kr::Ref<KRDictionaryRef> urls = as<KRDictionaryRef>(
      cachedProperty<Value>(
          kIntentDefinitionURLs,
          [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
            kr::Ref<KRMutableDictionaryRef> made = kr::adopt(
                KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
            _QBLazyPropertyList::ListRef list =
                _QBLazyPropertyList::lazyPropertyListWithContext(context, bytes ? headOf(bytes)->intentDefinitionURLs : 0);
            kr::Ref<KRDictionaryRef> stored = list->propertyList();
            const KRIndex count = stored ? KRDictionaryGetCount(stored.get()) : 0;
            std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
            if (count) KRDictionaryGetKeysAndValues(stored.get(), keys.data(), values.data());
            for (KRIndex i = 0; i < count; ++i) {
              KRTypeRef key = keys[size_t(i)], value = values[size_t(i)];
              if (!key || KRGetTypeID(key) != KRStringGetTypeID() || !value || KRGetTypeID(value) != KRStringGetTypeID())
                continue;
              kr::Ref<KRURLRef> url = kr::adopt(
                  KRURLCreateWithFileSystemPath(nullptr, static_cast<KRStringRef>(value), kKRURLPOSIXPathStyle, false));
              if (url) KRDictionarySetValue(made.get(), key, url.get());
            }
            return object(kr::adopt(KRDictionaryCreateCopy(nullptr, made.get())));
          }),
      KRDictionaryGetTypeID());
  return urls ? urls
              : kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                             &kKRTypeDictionaryValueCallBacks));
}

// ---- From the Info dictionary and the entitlements --------------------------------------------

namespace {

// The array is taken whole or not at all: ["a", 3] gives the empty array, not ["a"]. A missing key
// or a value that is no array gives the empty array too.
kr::Ref<KRArrayRef> stringsOrEmpty(const QBPropertyList& list, KRStringRef key) {
  kr::Ref<const kr::Object> value = list.objectForKey(key, RZClass::array());
  if (value && IsKRArrayOfStrings(rz::handle<KRArrayRef>(value.get())))
    return kr::Ref<KRArrayRef>(rz::handle<KRArrayRef>(value.get()));
  return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}

}  // namespace

kr::Ref<KRStringRef> QBBundleRecord::applicationIdentifier() const { return entitlements()->_applicationIdentifier(); }

kr::Ref<KRArrayRef> QBBundleRecord::UIBackgroundModes() const {
  return stringsOrEmpty(*infoDictionary(), KRSTR("UIBackgroundModes"));
}

kr::Ref<KRStringRef> QBBundleRecord::accentColorName() const {
  return as<KRStringRef>(infoDictionary()->objectForKey(KRSTR("RZAccentColorName"), RZClass::string()),
                         KRStringGetTypeID());
}

kr::Ref<KRArrayRef> QBBundleRecord::privacyTrackingDomains() const {
  return stringsOrEmpty(*infoDictionary(), KRSTR("RZPrivacyTrackingDomains"));
}

// ---- Redaction -----------------------------------------------------------------------------

const std::vector<RZSelector>& QBBundleRecord::redactedProperties() const {
  // redact() removes the cached values of these getters and unredactWithError() puts them back.
  // The latter has a branch for each; a getter added here without one would come back as null.
  static const std::vector<RZSelector> properties = {kDataContainerURLFromDatabase, kRawGroupContainerURLs};
  return properties;
}

bool QBBundleRecord::isRedacted() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  return redacted_;
}

// Does nothing for a record already redacted. Otherwise it reads everything, cuts the record off
// from its unit, and then drops the values of redactedProperties(). A refusal is only logged, so a
// caller that must know has to ask isRedacted() afterwards.
void QBBundleRecord::redact() const {
  if (isRedacted()) return;
  if (!eligibleForRedaction()) {
    QB_LOG_FAULT(defaultLog(), "bundle record %@ is not eligible for redaction", this);
    return;
  }
  // A shared record cannot be detached, so its removed values would be read
  // again from the unit: it stays unredacted, and says so.
  if (_isShared()) {
    QB_LOG_FAULT(defaultLog(), "bundle record %@ is shared and cannot be redacted", this);
    return;
  }
  // This order matters: values not yet read could not be read once the record is detached, and
  // values removed while it was still attached would just be read again from the unit.
  _resolveAllProperties();
  detach();
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  for (const RZSelector& getter : redactedProperties()) _removeResolvedPropertyValueForGetter(getter);
  // The data container worked out from them goes too, or archives would
  // still carry it.
  {
    // The container lock is taken inside the property lock here; code that takes both has to keep
    // that order.
    std::lock_guard<dispatch::UnfairLock> containerGuard(Record::cachedDataContainerURLLock());
    cachedDataContainerURL_ = nullptr;
  }
  redacted_ = true;
}

// Makes a new record of the same class from this record's persistent identifier. An identifier
// that no longer leads to a unit gives null and the not-found error. For an application the
// sequence number in the identifier also has to match, so values of a later registration are not
// taken over.
kr::Ref<QBBundleRecord> QBBundleRecord::recordForUnredactingWithContext(QBContext* context,
                                                                        kr::Ref<const RZError>* error) const {
  kr::Ref<KRDataRef> identifier = persistentIdentifier();
  kr::Ref<QBRecord> fresh =
      identifier ? QBRecord::_initWithContextPersistentIdentifier(context, identifier.get(), rzClass()) : nullptr;
  auto* bundle = fresh ? const_cast<QBBundleRecord*>(rz::cast<QBBundleRecord>(fresh.get())) : nullptr;
  if (!bundle && error)
    *error = makeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr,
                         "-[QBBundleRecord recordForUnredactingWithContext:error:]", __LINE__);
  return kr::Ref<QBBundleRecord>(bundle);
}

// Puts the removed values back from a newly made record. True also means that there was nothing to
// do. On false the record stays redacted, and outError, if given, is set.
bool QBBundleRecord::unredactWithError(kr::Ref<const RZError>* outError) const {
  if (!isRedacted()) return true;
  if (!hasDatabaseAccess()) {
    QB_LOG_FAULT(log(), "Current process may not map the database, so it may not unredact records.");
    if (outError) *outError = makeRZError(RZOSStatusErrorDomain, kQBPermissionErr, "-[QBBundleRecord unredactWithError:]", __LINE__);
    return false;
  }
  Database::Context context(_QBDatabaseContextGetCurrentContext());
  // A context that is already current is used again; otherwise the conversion supplies one.
  // context has to stay in scope while opened is in use.
  QBContext* opened = context.current() ? context.current() : static_cast<QBContext*>(context);
  if (!opened) {
    if (outError) *outError = kr::Ref<const RZError>(context.error());
    return false;
  }
  kr::Ref<const RZError> error;
  kr::Ref<QBBundleRecord> fresh = recordForUnredactingWithContext(opened, &error);
  if (!fresh) {
    if (outError) *outError = error;
    return false;
  }
  std::vector<kr::Ref<const kr::Object>> answers;
  for (const RZSelector& getter : redactedProperties()) {
    Value answer;
    // The values are read from the fresh record, since this one's own getters have no unit to read
    // after detaching. A null answer is stored too, but is not among those that need detaching
    // below.
    if (getter == kDataContainerURLFromDatabase)
      answer = Value(rz::object(fresh->_dataContainerURLFromDatabase().get()));
    else if (getter == kRawGroupContainerURLs)
      answer = Value(fresh->_rawGroupContainerURLs().get());
    _setResolvedPropertyValue(answer.get(), getter);
    if (answer) answers.push_back(answer);
  }
  // Detached here, the restored values must not point into the store.
  _ifAttached([](QBContext*, VXStoreTableID, VXStoreUnitID, const void*) {},
              [&] {
                for (const Value& answer : answers)
                  if (const auto* list = rz::cast<QBPropertyList>(answer.get())) list->detach();
              });
  // Cleared last, when the values are in place. Until then a reader still sees the record as
  // redacted and goes through unredacting itself.
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  redacted_ = false;
  return true;
}

void QBBundleRecord::_setAuditTokenIfAbsent(const audit_token_t& token) const {
  // The first token stays; later ones are ignored. Both entitlements() and developerType() take
  // the token into account.
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  if (!auditToken_) auditToken_ = std::make_unique<audit_token_t>(token);
}

// Returns an owned reference, which entitlements() adopts. Null covers a missing token, no data
// from the kernel, data that does not parse and a parsed value that is no dictionary;
// entitlements() then turns to the stored list. noinline gives the call a frame of its own in a
// backtrace.
__attribute__((noinline)) const QBPropertyList* __QUAYBELL_IS_GETTING_ENTITLEMENTS_FROM_THE_KERNEL__(
    const QBBundleRecord* record) {
  const audit_token_t* token = record ? record->_auditToken() : nullptr;
  if (!token) return nullptr;
  kr::Ref<KRDataRef> blob = kr::adopt(dwq_copy_entitlements_data_for_token(token));
  asm volatile("");  // keeps the frame out of a tail call
  if (!blob || KRGetTypeID(blob.get()) != KRDataGetTypeID()) return nullptr;
  KRStringRef reason = nullptr;
  kr::Ref<const kr::Object> parsed = kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, blob.get(), kKRPropertyListImmutable, nullptr, &reason)));
  kr::Ref<KRStringRef> why = kr::adopt(reason);
  if (!parsed) {
    QB_LOG_ERROR(log(), "Error reading entitlements from data blob for audit-token-based bundle record %@: %@", record,
                 why.get());
    return nullptr;
  }
  if (parsed->typeID() != KRDictionaryGetTypeID()) {
    kr::Ref<KRStringRef> type = kr::adopt(KRCopyTypeIDDescription(parsed->typeID()));
    QB_LOG_ERROR(log(),
                 "Entitlements for audit-token-based bundle record %@ were of type %{public}@ instead of RZDictionary.",
                 record, type.get());
    return nullptr;
  }
  return kr::Ref<const QBPropertyList>(
             _QBLazyPropertyList::lazyPropertyListWithPropertyList(rz::handle<KRDictionaryRef>(parsed.get())).get())
      .leak();
}

// ---- Names ---------------------------------------------------------------------------------

kr::Ref<_QBLocalizedStringRecord> QBBundleRecord::localizedName(bool shortName) const {
  // Null means that the bundle has no usable stored name; nameOrFallback() then makes one from the
  // URL.
  Value value = cachedProperty<Value>(
      shortName ? kLocalizedShortName : kLocalizedName,
      [this, shortName](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) -> Value {
        if (!bytes) return Value();
        if (isBundleTable(context, table)) {
          // Only units of the bundle table get this check. When the stored name is not active it
          // is ignored as if there were none.
          bool active = true;
          __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
            active = _QBBundleLocalizedNameIsActive(context->db.get(), unit, static_cast<const QBBundleData*>(bytes),
                                                    node_.get());
          });
          if (!active) return Value();
        }
        const QBBundleBaseData* head = headOf(bytes);
        // The full name falls back to the short one, but not the other way round. With full 0 and
        // short 12 both getters give string 12; with full 7 and short 0 the full getter gives 7
        // and the short one null.
        const _QBLocalizedStringID name = shortName || !head->localizedDisplayName ? head->localizedShortDisplayName
                                                                                    : head->localizedDisplayName;
        return name ? Value(_QBLocalizedStringRecord::_initWithContext(context, name).get()) : Value();
      });
  return localizedRecordOf(value);
}

kr::Ref<_QBLocalizedStringRecord> QBBundleRecord::_localizedName() const { return localizedName(false); }
kr::Ref<_QBLocalizedStringRecord> QBBundleRecord::_localizedShortName() const { return localizedName(true); }

kr::Ref<_QBLocalizedStringRecord> QBBundleRecord::_localizedMicrophoneUsageDescription() const {
  Value value = cachedProperty<Value>(
      kMicrophoneUsage, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _QBLocalizedStringID unit = bytes ? headOf(bytes)->localizedMicrophoneUsageDescription : 0;
        return unit ? Value(_QBLocalizedStringRecord::_initWithContext(context, unit).get()) : Value();
      });
  return localizedRecordOf(value);
}

// Takes the last path component of the bundle URL without its extension and sanitizes it: for
// /Apps/Demo.app it starts from Demo. An empty component or the bare root is no name; then, as
// without a URL, a fault is logged and a fixed text is returned instead of null.
kr::Ref<KRStringRef> QBBundleRecord::_fallbackLocalizedName() const {
  kr::Ref<KRStringRef> name;
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
    kr::Ref<KRURLRef> url = URL();
    kr::Ref<KRURLRef> bare = url ? kr::adopt(KRURLCreateCopyDeletingPathExtension(nullptr, url.get())) : nullptr;
    kr::Ref<KRStringRef> last = bare ? kr::adopt(KRURLCopyLastPathComponent(bare.get())) : nullptr;
    if (last && KRStringGetLength(last.get()) > 0 && !KREqual(last.get(), KRSTR("/")))
      name = _QBLocalizedStringRecord::sanitizeString(last.get());
  });
  if (name) return name;
  QB_LOG_FAULT(log(),
               "Asked for fallback localized name for a bundle for which we could not determine the last path "
               "component of its URL: %@",
               this);
  return kr::makeString(kNoPath);
}

// The fallback steps in both when there is no name record and when the record has no string to
// give for these localizations.
kr::Ref<KRStringRef> QBBundleRecord::nameOrFallback(const _QBLocalizedStringRecord* name,
                                                    KRArrayRef preferredLocalizations) const {
  kr::Ref<KRStringRef> value = name ? name->stringValueWithPreferredLocalizations(preferredLocalizations) : nullptr;
  return value ? value : _fallbackLocalizedName();
}

kr::Ref<KRStringRef> QBBundleRecord::localizedNameWithPreferredLocalizations(KRArrayRef preferredLocalizations) const {
  return nameOrFallback(_localizedName().get(), preferredLocalizations);
}

kr::Ref<KRStringRef> QBBundleRecord::localizedShortNameWithPreferredLocalizations(
    KRArrayRef preferredLocalizations) const {
  return nameOrFallback(_localizedShortName().get(), preferredLocalizations);
}

// Only the microphone text is stored. The unstored feature gives null quietly, while an unknown
// number gives null and a log line. There is no fallback text: null tells the caller that there is
// no description to show.
kr::Ref<KRStringRef> QBBundleRecord::localizedUsageDescriptionForFeature(uint64_t feature,
                                                                         KRArrayRef preferredLocalizations) const {
  if (feature == kQBUsageDescriptionFeatureMicrophone) {
    kr::Ref<_QBLocalizedStringRecord> description = _localizedMicrophoneUsageDescription();
    return description ? description->stringValueWithPreferredLocalizations(preferredLocalizations) : nullptr;
  }
  if (feature != kQBUsageDescriptionFeatureUnstored)
    QB_LOG_DEFAULT(defaultLog(), "Unknown usage description feature %lu", static_cast<unsigned long>(feature));
  return nullptr;
}

// ---- Resolving and detaching ----------------------------------------------------------------

const RZPropertyTable& QBBundleRecord::_resolvingMethods() const {
  using R = const QBBundleRecord&;
  // Maps each cached getter to a call that runs it and drops the result, so that the value lands
  // in the cache. The table is built once and extends the one of QBRecord. A new cached getter
  // needs an entry with the selector it caches under, or resolving by table passes it by.
  static const RZPropertyTable table(
      &QBRecord::_resolvingMethods(),
      {{kTeamIdentifier, [](const RZObject& o) { (void)static_cast<R>(o).teamIdentifier(); }},
       {kExecutableURL, [](const RZObject& o) { (void)static_cast<R>(o).executableURL(); }},
       {kRegistrationDate, [](const RZObject& o) { (void)static_cast<R>(o).registrationDate(); }},
       {kBundleVersion, [](const RZObject& o) { (void)static_cast<R>(o)._bundleVersion(); }},
       {kSDKVersion, [](const RZObject& o) { (void)static_cast<R>(o).SDKVersion(); }},
       {kPlatform, [](const RZObject& o) { (void)static_cast<R>(o).platform(); }},
       {kHXOUUIDs, [](const RZObject& o) { (void)static_cast<R>(o).hxoUUIDs(); }},
       {kBaseFlags, [](const RZObject& o) { (void)static_cast<R>(o)._baseFlags(); }},
       {kIsLinkEnabled, [](const RZObject& o) { (void)static_cast<R>(o).isLinkEnabled(); }},
       {kIsOrvaneInternal, [](const RZObject& o) { (void)static_cast<R>(o).isOrvaneInternal(); }},
       {kDeveloperType, [](const RZObject& o) { (void)static_cast<R>(o).developerType(); }},
       {kProfileValidationState, [](const RZObject& o) { (void)static_cast<R>(o)._profileValidationState(); }},
       {kLocalizedName, [](const RZObject& o) { (void)static_cast<R>(o)._localizedName(); }},
       {kLocalizedShortName, [](const RZObject& o) { (void)static_cast<R>(o)._localizedShortName(); }},
       {kMicrophoneUsage, [](const RZObject& o) { (void)static_cast<R>(o)._localizedMicrophoneUsageDescription(); }},
       {kInfoDictionary, [](const RZObject& o) { (void)static_cast<R>(o).infoDictionary(); }},
       {kEntitlements, [](const RZObject& o) { (void)static_cast<R>(o).entitlements(); }},
       {kDataContainerURLFromDatabase, [](const RZObject& o) { (void)static_cast<R>(o)._dataContainerURLFromDatabase(); }},
       {kRawGroupContainerURLs, [](const RZObject& o) { (void)static_cast<R>(o)._rawGroupContainerURLs(); }},
       {kIntentDefinitionURLs, [](const RZObject& o) { (void)static_cast<R>(o).intentDefinitionURLs(); }},
       {kClaimRecords, [](const RZObject& o) { (void)static_cast<R>(o).claimRecords(); }},
       {kExportedTypeRecords, [](const RZObject& o) { (void)static_cast<R>(o).exportedTypeRecords(); }},
       {kImportedTypeRecords, [](const RZObject& o) { (void)static_cast<R>(o).importedTypeRecords(); }},
       {kServiceRecords, [](const RZObject& o) { (void)static_cast<R>(o).serviceRecords(); }}});
  return table;
}

// Cached objects that may read the store on their own, namely lists, names and sub-records, are
// detached one by one before the base class detaches this record. Left attached, they could still
// reach into the store after this record had let go of it.
void QBBundleRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                        const void* bytes) const {
  // Only values already read are detached: detaching reads nothing new.
  // In the order of the properties: the lists and names, the sub-records,
  // then the group containers.
  auto detachList = [this](RZSelector getter) {
    if (kr::Ref<const kr::Object> value = _resolvedPropertyValueForGetter(getter))
      if (const auto* list = rz::cast<QBPropertyList>(value.get())) list->detach();
  };
  auto detachRecord = [](const kr::Object* value) {
    if (const auto* record = rz::cast<QBRecord>(value)) record->detach();
  };
  detachList(kInfoDictionary);
  detachList(kEntitlements);
  for (const RZSelector& getter : {kLocalizedName, kLocalizedShortName, kMicrophoneUsage})
    detachRecord(_resolvedPropertyValueForGetter(getter).get());
  // The test lets claims through unless _detachLeavingClaimsAttached() is at work; the other kinds
  // are not affected by the flag.
  for (const RZSelector& getter : {kClaimRecords, kExportedTypeRecords, kImportedTypeRecords, kServiceRecords})
    if (getter != kClaimRecords || !claimsStayAttached_) forEachCachedSubRecord(*this, getter, detachRecord);
  detachList(kRawGroupContainerURLs);
  QBRecord::_detachFromContext(context, table, unit, bytes);
}

// The flag passes a wish through detach() down to _detachFromContext(). The locks are held from
// before it is set until after it is cleared, so that a detach on another thread does not see it
// and skip the claims.
void QBBundleRecord::_detachLeavingClaimsAttached() const {
  Record::RecordLocks locks;
  claimsStayAttached_ = true;
  detach();
  claimsStayAttached_ = false;
}

// Adds the classes that cached values of this class can have in an archive. They are allowed under
// any key, which is why relinkSubRecords() filters the sets and as() checks types.
void QBBundleRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  // The classes above the records (types, claims, services) are found by
  // name: those not in this process are left out.
  classes.insert(classes.end(), {RZClass::url(), QBPropertyList::staticClass(), RZClass::uuid(), RZClass::set(),
                                 RZClass::named("QBClaimRecord"), RZClass::named("JWTypeRecord"),
                                 RZClass::named("QBServiceRecord"), _QBLocalizedStringRecord::staticClass()});
}

// ---- Coding ---------------------------------------------------------------------------------

void QBBundleRecord::encodeWithCoder(RZCoder& coder) const {
  // The base part is written first, as decoding reads it first. The keys here have to stay the
  // same as those in decodeBundleRecord(), or the values would not be found again.
  QBRecord::encodeWithCoder(coder);
  coder.encodeObject(node_.get(), KRSTR("node"));
  coder.encodeObject(rz::object(bundleIdentifier_.get()), KRSTR("bundleIdentifier"));
  // Written for peers that read it; never read back (see the header).
  if (auditToken_)
    coder.encodeBytes(reinterpret_cast<const uint8_t*>(auditToken_->val), sizeof auditToken_->val, KRSTR("auditToken"));
  {
    // The value may be a URL, the kKRNull marker or null. The marker keeps its meaning across the
    // archive: the decoded record knows that there is no container and does not look again.
    std::lock_guard<dispatch::UnfairLock> guard(Record::cachedDataContainerURLLock());
    coder.encodeObject(cachedDataContainerURL_.get(), KRSTR("cachedDataContainerURL"));
  }
  coder.encodeBool(isRedacted(), KRSTR("redacted"));
}

// Reads back fields that encodeWithCoder() wrote. The values go straight into the record without
// locks, because the record is new and nobody else has it yet. An error from the reads is tested
// once, after the last of them, and false makes the caller drop the record.
bool QBBundleRecord::decodeBundleRecord(RZCoder& coder, QBBundleRecord& record) {
  kr::Ref<const kr::Object> node = coder.decodeObjectOfClass(FSNode::staticClass(), KRSTR("node"));
  kr::Ref<const kr::Object> identifier = coder.decodeObjectOfClass(RZClass::string(), KRSTR("bundleIdentifier"));
  const RZClass* const containerClasses[] = {RZClass::url(), RZClass::null()};
  kr::Ref<const kr::Object> container = coder.decodeObjectOfClasses(containerClasses, KRSTR("cachedDataContainerURL"));
  record.node_ = kr::Ref<FSNode>(const_cast<FSNode*>(rz::cast<FSNode>(node.get())));
  record.bundleIdentifier_ = as<KRStringRef>(identifier, KRStringGetTypeID());
  record.cachedDataContainerURL_ = container;
  record.redacted_ = coder.decodeBoolForKey(KRSTR("redacted"));
  if (coder.error()) return false;
  // Comes last because it works on the cached sets that decodeRecordBase() has read, and links
  // their members to this record.
  record.relinkSubRecords();
  return true;
}

kr::Ref<const QBBundleRecord> QBBundleRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<QBBundleRecord> record = kr::Ref<QBBundleRecord>::adopt(new QBBundleRecord(Decoded{}));
  if (!decodeRecordBase(coder, *record) || !decodeBundleRecord(coder, *record)) return nullptr;
  return kr::Ref<const QBBundleRecord>(record.get());
}

// ---- Equality and descriptions -----------------------------------------------------------------

bool QBBundleRecord::equals(const kr::Object& other) const noexcept {
  // Records are equal when their URLs are. A record without a URL is equal only to itself, even if
  // another has the same identifier. The cast admits subclasses, so a plain record and an
  // application record for one URL compare equal here.
  if (this == &other) return true;
  const auto* record = rz::cast<QBBundleRecord>(&other);
  if (!record) return false;
  kr::Ref<KRURLRef> mine = URL(), theirs = record->URL();
  return mine && theirs && KREqual(mine.get(), theirs.get());
}

// Built from the URL alone, to agree with equals(): equal records hash alike. Records without a
// URL share 0, which costs only a collision.
KRHashCode QBBundleRecord::hash() const noexcept {
  kr::Ref<KRURLRef> url = URL();
  return url ? KRHash(url.get()) : 0;
}

KRStringRef QBBundleRecord::copyDescription() const {
  kr::Ref<KRURLRef> url = URL();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("{ bundleID: %@, URL: %@ }"), bundleIdentifier_.get(),
                                  url.get());
}

KRStringRef QBBundleRecord::copyDebugDescription() const {
  kr::Ref<KRURLRef> url = URL();
  kr::Ref<KRStringRef> base = kr::adopt(QBRecord::copyDebugDescription());
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> { bundleID: %@, URL: %@, super: %@ }"),
                                  rzClass()->nameString(), static_cast<const void*>(this), bundleIdentifier_.get(),
                                  url.get(), base.get());
}

// ---- Creation from a persistent identifier and the factories -----------------------------------

namespace {

// Chooses the kind of record from the table and the length of the identifier. The bundle table
// leads to a Pellmark, application or plain bundle record, the plugin table to an extension
// record, and another table to null and an error in the log.
kr::Ref<QBRecord> fromPersistentIdentifier(QBContext* context, const uint8_t* bytes, size_t length) {
  VXStoreTableID table = 0;
  VXStoreUnitID unit = 0;
  (void)Record::persistentIdentifierNamesUnit(context, bytes, &table, &unit);
  kr::Ref<KRDataRef> identifier = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(length)));
  if (!context || !context->db) return nullptr;
  const QBSchema& schema = *context->db->schema();
  if (table == schema.bundleTable) {
    const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
    if (!data) {
      QB_LOG_DEBUG(log(),
                   "Failed to initialize application/bundle record with persistent identifier %@ because it was not "
                   "found in the database.",
                   identifier);
      return nullptr;
    }
    // Tested before the length, so that a Pellmark unit gives the hooked record whatever form of
    // identifier was passed. That record takes neither the context nor the unit.
    if (data->_clas == kQBBundleClassPellmark) return Hooks<RecordFactories>::get().pellmarkBundleRecord();
    if (length == kQBApplicationPersistentIdentifierSize)
      return QBApplicationRecord::_initWithPersistentIdentifier(context, bytes, length);
    // A bundle record's own identifier has no sequence number: it names the
    // bundle record it was taken from.
    return kr::Ref<QBRecord>(
        QBBundleRecord::_initWithNode(nullptr, nullptr, context, table, unit, &data->base, nullptr).get());
  }
  if (table == schema.pluginTable) {
    const QBPluginData* data = _QBGetPlugin(context->db.get(), unit);
    if (!data) {
      QB_LOG_DEBUG(log(),
                   "Failed to initialize application extension record with persistent identifier %@ because it was "
                   "not found in the database.",
                   identifier);
      return nullptr;
    }
    return kr::Ref<QBRecord>(QBApplicationExtensionRecord::_initWithContext(context, unit, data, nullptr).get());
  }
  // An identifier of another table names no bundle: the caller's mistake,
  // or a sender's, answered with nothing.
  QB_LOG_ERROR(log(),
               "The persistent identifier passed to -[QBBundleRecord initWithPersistentIdentifier:] was for a "
               "different type of record: %@",
               identifier);
  return nullptr;
}

// Runs as a static initializer; the variable exists only to make that happen. As in the
// application record's installer, the hook set is read, changed in two slots and put back, which
// keeps what others put there.
const bool gRegistered = [] {
  Record::registerTableClass(&QBSchema::bundleTable, QBBundleRecord::staticClass(), fromPersistentIdentifier);
  RecordFactories factories = Hooks<RecordFactories>::get();
  factories.bundleRecord = [](QBContext* context, VXStoreUnitID unit, const QBBundleData* data) -> kr::Ref<QBRecord> {
    if (!context || !context->db || !data) return nullptr;
    return kr::Ref<QBRecord>(QBBundleRecord::_initWithNode(nullptr, nullptr, context,
                                                           context->db->schema()->bundleTable, unit, &data->base,
                                                           nullptr)
                                 .get());
  };
  factories.bundleRecordURL = [](const QBRecord* record) -> kr::Ref<KRURLRef> {
    const auto* bundle = rz::cast<QBBundleRecord>(record);
    return bundle ? bundle->URL() : nullptr;
  };
  Hooks<RecordFactories>::install(factories);
  return true;
}();

}  // namespace
