// The bundle record updater: a copy of a bundle unit changed by the store's
// metadata, placeholder metadata and personas, written back in place.
//
// The copy owns a reference of every string, property list and array it
// names that the stored unit does not. Each field the parses may replace is
// listed in kHeldFields with the kind of reference it holds; a field whose
// copy differs from the stored unit after a successful write gives the stored
// unit's reference back, and after a failed write (or none) gives the copy's.
#include "bundlereading/QBBundleRecordUpdater.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBPlist.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "bundlereading/QBRecordBuilderServices.h"

namespace Quaybell {

namespace {

// The kinds of reference a replaced field holds, and how each is given back.
enum class Held : uint8_t { string, plist, stringArray, numberArray };

// Pairs a field's byte offset in the bundle data with the kind of reference it holds, so that one
// loop can compare and release fields of different kinds.
struct HeldField {
  Held kind;
  uint32_t offset;
};

// The Info dictionary lies inside the nested base structure, so its offset is that of base plus
// its own offset within base.
constexpr uint32_t kInfoDictionaryOffset =
    uint32_t(offsetof(QBBundleData, base) + offsetof(QBBundleBaseData, infoDictionary));

// Any field set through replaceField must have a row here. Both releaseReplaced and abandonCopy
// walk only this list, so a field left out would leak its old or new reference, and kindAt would
// treat it as a string.
constexpr HeldField kHeldFields[] = {
    {Held::string, offsetof(QBBundleData, vendorName)},
    {Held::string, offsetof(QBBundleData, itemName)},
    {Held::string, offsetof(QBBundleData, sourceAppBundleID)},
    {Held::string, offsetof(QBBundleData, appVariant)},
    {Held::string, offsetof(QBBundleData, managementDeclarationIdentifier)},
    {Held::string, offsetof(QBBundleData, ratingLabel)},
    {Held::plist, offsetof(QBBundleData, distributorInfo)},
    {Held::plist, kInfoDictionaryOffset},
    {Held::stringArray, offsetof(QBBundleData, bundlePersonas)},
    {Held::numberArray, offsetof(QBBundleData, bundlePersonaTypes)},
};

// Finds how the reference at an offset is to be released; an offset without a row counts as a
// string.
Held kindAt(uint32_t offset) {
  for (const HeldField& field : kHeldFields)
    if (field.offset == offset) return field.kind;
  return Held::string;
}

// Reads the four bytes at the offset through memcpy, which avoids aliasing and alignment trouble.
// Every listed field must therefore be 32 bits wide.
uint32_t fieldAt(const QBBundleData& data, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const char*>(&data) + offset, sizeof value);
  return value;
}

void setFieldAt(QBBundleData& data, uint32_t offset, uint32_t value) {
  std::memcpy(reinterpret_cast<char*>(&data) + offset, &value, sizeof value);
}

void giveBack(_QBDatabase* db, Held kind, uint32_t value) {
  // 0 means the field names nothing, so callers can pass an empty field or the result of a failed
  // creation without testing it first.
  if (!value) return;
  switch (kind) {
    case Held::string: (void)_VXStringRelease(_QBDatabaseGetStore(db), value); break;
    case Held::plist: _QBPlistRemove(db, value); break;
    case Held::stringArray: _QBDatabaseDisposeStringArray(db, value); break;
    case Held::numberArray: (void)_VXArrayDispose(_QBDatabaseGetStore(db), value); break;
  }
}

// A null dictionary, a missing key and a value of another type all give null. That lets look-ups
// be nested without a test between them. The value is not retained here, so it must not be used
// after the dictionary lets go of it.
KRTypeRef valueOfType(KRDictionaryRef dictionary, KRStringRef key, KRTypeID type) {
  if (!dictionary) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  return value && KRGetTypeID(value) == type ? value : nullptr;
}

KRDictionaryRef dictionaryOf(KRDictionaryRef dictionary, KRStringRef key) {
  return static_cast<KRDictionaryRef>(valueOfType(dictionary, key, KRDictionaryGetTypeID()));
}

KRStringRef stringOf(KRDictionaryRef dictionary, KRStringRef key) {
  return static_cast<KRStringRef>(valueOfType(dictionary, key, KRStringGetTypeID()));
}

// The parses treat 0 as not given wherever they have a fallback or a value to keep, so an explicit
// 0 and a missing key have the same effect there.
uint64_t integerOf(KRDictionaryRef dictionary, KRStringRef key) {
  return static_cast<uint64_t>(_QB_integerForKey(dictionary, key));
}

kr::Ref<const RZError> statusError(OSStatus status, const char* function, int32_t line) {
  return makeRZError(RZOSStatusErrorDomain, status, function, line);
}

// The application a look-up accepts: one with an application container.
const QBBundleFilter& containerizedFilter() {
  static const QBBundleFilter filter = [](QBContext*, QBBundleID, const QBBundleData* data) -> Boolean {
    return data && data->appContainerAlias != 0;
  };
  return filter;
}

// The bundle-containerized application with the identifier in the context.
bool lookUpApplication(QBContext* context, KRStringRef identifier, bool preferPlaceholder, QBBundleID* outUnit,
                       const QBBundleData** outData) {
  // The preference only adds a bit to the look-up options: 0x80 without it, 0x480 with it.
  const uint64_t options = 0x80 | (preferPlaceholder ? 0x400 : 0);
  kr::Ref<const RZError> ignored;
  // Success needs all three: a true result, a unit other than 0 and a data pointer, since the
  // caller dereferences the pointer at once. The look-up's own error is dropped, and the caller
  // reports its own not-found error instead.
  return _QBBundleFindWithInfoAndNo_IOFilter(context, 0, identifier, false, kQBBundleClassApplication, options,
                                             _kQBVersionNumberNull, KRSTR("only bundle-containerized apps"),
                                             containerizedFilter(), outUnit, outData, &ignored) &&
         *outUnit != 0 && *outData != nullptr;
}

void logRefused(KRStringRef identifier, const RZError* error) {
  QB_LOG_ERROR(_QBDefaultLog(), "could not make bundle record updater for %@: %@", identifier, error);
}

}  // namespace

// Both members start from the same bytes, so at first no field counts as changed and destroying
// the updater releases nothing.
QBBundleRecordUpdater::QBBundleRecordUpdater(_QBDatabase* db, QBBundleID unit, const QBBundleData& data)
    : bundleID_(unit), original_(data), copy_(data) {
  setDatabase(db);
}

// The copy's references must go back while the database is still open, so this comes before the
// context is destroyed. After a successful write the copy equals the original and there is nothing
// left to give back.
QBBundleRecordUpdater::~QBBundleRecordUpdater() {
  abandonCopy();
  if (hasContext_) _QBContextDestroy(&context_);
}

std::unique_ptr<QBBundleRecordUpdater> QBBundleRecordUpdater::initWithContext(QBContext* context,
                                                                              KRStringRef identifier,
                                                                              bool preferPlaceholder,
                                                                              kr::Ref<const RZError>* outError) {
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  // A missing context, a context without a database and a failed look-up all end in the same
  // not-found error. The short-circuit order keeps the look-up from running without a database.
  if (!context || !context->db || !lookUpApplication(context, identifier, preferPlaceholder, &unit, &data)) {
    kr::Ref<const RZError> error =
        statusError(kQBApplicationNotFoundErr, "initContextAndLookupBundle", __LINE__);
    logRefused(identifier, error.get());
    if (outError) *outError = error;
    return nullptr;
  }
  // The constructor copies the bytes behind data, so the updater does not depend on that pointer
  // afterwards.
  auto updater = std::make_unique<QBBundleRecordUpdater>(context->db.get(), unit, *data);
  QB_LOG_DEFAULT(_QBDefaultLog(), "Created bundleRecordUpdater for app %@. flags=%llx", identifier,
                 static_cast<unsigned long long>(data->_bundleFlags));
  return updater;
}

std::unique_ptr<QBBundleRecordUpdater> QBBundleRecordUpdater::initWithBundleIdentifier(
    KRStringRef identifier, bool preferPlaceholder, kr::Ref<const RZError>* outError) {
  QBContext context{};
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error)) {
    logRefused(identifier, error.get());
    if (outError) *outError = error;
    return nullptr;
  }
  // On failure initWithContext has already logged and filled outError, so only the context opened
  // here remains to be closed.
  std::unique_ptr<QBBundleRecordUpdater> updater = initWithContext(&context, identifier, preferPlaceholder, outError);
  if (!updater) {
    _QBContextDestroy(&context);
    return nullptr;
  }
  // From here on the updater's destructor closes the context, and this function must not. The flag
  // is set on this path alone, which is how a context passed in by a caller stays open.
  updater->context_ = context;
  updater->hasContext_ = true;
  return updater;
}

// The pointer leads into the map and is valid only until the changes are cleared, which a write,
// successful or not, does.
const QBPluginData* QBBundleRecordUpdater::modifiedPlugin(QBPluginID unit) const {
  auto found = modifiedPlugins_.find(unit);
  return found == modifiedPlugins_.end() ? nullptr : &found->second.copy;
}

// ---- The copy's held references ---------------------------------------------------------

// Puts value (a reference the caller made for the copy) into the field. A
// value the copy made earlier and now drops is given back at once: the
// stored unit never named it. A string interned again as the one the stored
// unit names gives its extra reference back, as the stored unit's serves.
void QBBundleRecordUpdater::replaceField(uint32_t offset, uint32_t value) {
  // For example, take a field stored as 7. Setting 9 releases nothing yet, because the stored unit
  // still names 7. Setting 7 again then gives back 9, which only the copy held, and also the extra
  // reference just made for 7. The field ends equal to the stored one, so later comparisons see no
  // change.
  _QBDatabase* db = database();
  const Held kind = kindAt(offset);
  const uint32_t current = fieldAt(copy_, offset), stored = fieldAt(original_, offset);
  if (current != stored) giveBack(db, kind, current);
  if (value != 0 && value == stored) giveBack(db, kind, value);
  setFieldAt(copy_, offset, value);
}

void QBBundleRecordUpdater::replacePluginUUID(PluginChange& change, VXStringID uuid) {
  VXStoreRef store = _QBDatabaseGetStore(database());
  // Only a UUID made for the copy is released; the stored one is still named by the plug-in's
  // record. Passing the original UUID therefore undoes a change.
  if (change.copy.uuid != change.original.uuid && change.copy.uuid) (void)_VXStringRelease(store, change.copy.uuid);
  change.copy.uuid = uuid;
}

// After a successful write: what the stored unit named and the copy replaced.
void QBBundleRecordUpdater::releaseReplaced() {
  // Runs only once the store holds the copy, since until then the old references are still in use.
  for (const HeldField& field : kHeldFields) {
    const uint32_t stored = fieldAt(original_, field.offset);
    if (stored != fieldAt(copy_, field.offset)) giveBack(database(), field.kind, stored);
  }
  // Makes the written state the new baseline. Without this, the destructor or a second write would
  // find the same differences and release references again.
  original_ = copy_;
}

// Without a write, or after a failed one: what was made for the copy.
void QBBundleRecordUpdater::abandonCopy() {
  // Without a database there is no store to give references back to.
  if (!database()) return;
  for (const HeldField& field : kHeldFields) {
    const uint32_t made = fieldAt(copy_, field.offset);
    if (made != fieldAt(original_, field.offset)) giveBack(database(), field.kind, made);
  }
  // Must follow the loop, which needs the differences. It also drops changed numbers and flags,
  // and makes a second call harmless, such as the destructor's after a failed write.
  copy_ = original_;
  // Going back to the original UUID releases each one made for a copy; clearing the map alone
  // would leak them.
  for (auto& [unit, change] : modifiedPlugins_) replacePluginUUID(change, change.original.uuid);
  modifiedPlugins_.clear();
}

// ---- Parses -------------------------------------------------------------------------------

bool QBBundleRecordUpdater::checkNeedsUpdateForMelodeckMetadata(KRDictionaryRef storeMetadata,
                                                                KRDictionaryRef placeholderMetadata) const {
  // The content is not compared, so even an empty store dictionary asks for an update.
  if (storeMetadata) return true;
  if (!placeholderMetadata) return false;
  const uint64_t installType = integerOf(placeholderMetadata, KRSTR("QBInstallType"));
  const uint64_t failureReason = integerOf(placeholderMetadata, KRSTR("PlaceholderFailureReason"));
  // With a copy whose install type is 3, a given 3 or 0 asks for nothing and a given 5 asks for an
  // update. The comparison is with the copy and not the stored unit, so values already parsed but
  // not yet written count as present.
  return (installType != 0 && installType != copy_.installType) ||
         (failureReason != 0 && failureReason != copy_.installFailureReason);
}

void QBBundleRecordUpdater::parseMelodeckMetadata(KRTypeRef metadata) {
  if (!metadata || KRGetTypeID(metadata) != KRDictionaryGetTypeID() || bundleID_ == 0) return;
  KRDictionaryRef m = static_cast<KRDictionaryRef>(metadata);
  _QBDatabase* db = database();
  // A null text gives 0, which replaceField takes as emptying the field. Otherwise the new
  // reference passes straight to the field.
  const auto intern = [db](KRStringRef text) -> VXStringID {
    return text ? _QBDatabaseCreateStringForKRString(db, text, false) : 0;
  };

  QBBundleFlags bundleFlags = copy_._bundleFlags;
  QBBundlePlistContentFlags contentFlags = copy_._plistContentFlags;
  // The changes go into a mutable copy of the unit's Info dictionary, so its other keys survive.
  // The stored one stays untouched because the unit names it until the write.
  kr::Ref<KRMutableDictionaryRef> info;
  if (kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistGet(db, copy_.base.infoDictionary)))
    if (kr::Ref<KRDictionaryRef> dictionary = kr::adopt(_QBPlistDataGetDictionary(stored.get(), nullptr)))
      info = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary.get()));
  // A unit with no readable Info dictionary starts from an empty one, so the entries below always
  // have somewhere to go.
  if (!info)
    info = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));

  // A false or missing value does not clear the bit: a unit already marked as a purchased
  // redownload stays so when later metadata leaves the key out.
  if (_QB_BoolForKey(m, KRSTR("initialODRSize"))) bundleFlags |= kQBBundleFlagSupportsOnDemandResources;
  if (_QB_BoolForKey(m, KRSTR("is-purchased-redownload"))) bundleFlags |= kQBBundleFlagPurchasedRedownload;
  if (_QB_BoolForKey(m, KRSTR("DeviceBasedBQL"))) bundleFlags |= kQBBundleFlagLicensedToDevice;

  replaceField(offsetof(QBBundleData, vendorName), intern(stringOf(m, KRSTR("artistName"))));
  replaceField(offsetof(QBBundleData, itemName), intern(stringOf(m, KRSTR("itemName"))));
  replaceField(offsetof(QBBundleData, sourceAppBundleID), intern(stringOf(m, KRSTR("sourceApp"))));
  copy_.storefront = integerOf(m, KRSTR("s"));
  copy_.versionIdentifier = integerOf(m, KRSTR("softwareVersionExternalIdentifier"));
  // The beta identifier is used only when the regular one is missing or 0; when both are given,
  // the regular one wins.
  if (copy_.versionIdentifier == 0) copy_.versionIdentifier = integerOf(m, KRSTR("betaExternalVersionIdentifier"));

  // If either the download information or the account inside it is missing, the result is null and
  // the purchaser already in the copy is kept.
  if (KRDictionaryRef account =
          dictionaryOf(dictionaryOf(m, KRSTR("com.orvane.MelodeckStore.downloadInfo")), KRSTR("accountInfo"))) {
    copy_.purchaserZQID = integerOf(account, KRSTR("PurchaserID"));
    // The second key is tried only when the first gives 0, so an account with neither sets the
    // purchaser to 0.
    if (copy_.purchaserZQID == 0) copy_.purchaserZQID = integerOf(account, KRSTR("ZQPersonID"));
  }

  replaceField(offsetof(QBBundleData, appVariant), intern(stringOf(m, KRSTR("variantID"))));
  replaceField(offsetof(QBBundleData, managementDeclarationIdentifier),
               intern(stringOf(m, KRSTR("managementDeclarationIdentifier"))));

  // Without a cohort string, an entry already in the Info dictionary and its content flag both
  // remain, because the flags started from the copy's.
  if (KRTypeRef cohort = valueOfType(m, KRSTR("storeCohort"), KRStringGetTypeID())) {
    KRDictionarySetValue(info.get(), KRSTR("storeCohort"), cohort);
    contentFlags |= kQBPlistContentHasCohortMetadata;
  }
  if (KRTypeRef protectedMetadata = valueOfType(m, KRSTR("protectedMetadata"), KRDataGetTypeID())) {
    KRDictionarySetValue(info.get(), KRSTR("protectedMetadata"), protectedMetadata);
    contentFlags |= kQBPlistContentHasProtectedMetadata;
  }

  copy_.itemID = integerOf(m, KRSTR("itemId"));

  // Once a rating is given, both parts are replaced: one without a rank sets the rank to 0, and
  // one without a label empties the label.
  if (KRDictionaryRef rating = dictionaryOf(m, KRSTR("rating"))) {
    copy_.ratingRank = integerOf(rating, KRSTR("rank"));
    replaceField(offsetof(QBBundleData, ratingLabel), intern(stringOf(rating, KRSTR("label"))));
  }

  KRDictionaryRef distributor = dictionaryOf(m, KRSTR("distributorInfo"));
  replaceField(offsetof(QBBundleData, distributorInfo), distributor ? _QBPlistAdd(db, distributor) : 0);

  // A copy that cannot be stored leaves the Info dictionary the unit has:
  // the unit never loses its Info dictionary to a full store.
  if (const QBPlistID stored = _QBPlistAdd(db, info.get()))
    replaceField(kInfoDictionaryOffset, stored);
  else
    QB_LOG_ERROR(_QBRegistrationLog(), "could not store the updated Info dictionary of unit %llx",
                 static_cast<unsigned long long>(bundleID_));

  copy_._plistContentFlags = contentFlags;
  copy_._bundleFlags = bundleFlags;
}

void QBBundleRecordUpdater::parsePlaceholderMetadata(KRDictionaryRef metadata) {
  if (!metadata || bundleID_ == 0) return;
  // Each value is taken on its own, so metadata with only a failure reason leaves the install type
  // alone. Both are plain numbers and hold no reference, so they are assigned without
  // replaceField.
  if (const uint64_t installType = integerOf(metadata, KRSTR("QBInstallType")))
    copy_.installType = static_cast<uint32_t>(installType);
  if (const uint64_t failureReason = integerOf(metadata, KRSTR("PlaceholderFailureReason")))
    copy_.installFailureReason = failureReason;
}

bool QBBundleRecordUpdater::parsePersonas(KRArrayRef personas, kr::Ref<const RZError>* outError) {
  _QBDatabase* db = database();
  const RecordBuilderServices& services = recordBuilderServices();
  kr::Ref<KRMutableArrayRef> uniqueStrings = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::vector<uint32_t> types;
  bool usesSystemPersona = false;
  // A null array counts as an empty list: both persona fields become 0, and the plug-ins still get
  // new UUIDs.
  const KRIndex count = personas ? KRArrayGetCount(personas) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef persona = KRArrayGetValueAtIndex(personas, i);
    uint32_t type = 0;
    // An element that is no persona is skipped before either list grows. For example, a persona
    // "x" of type 0, a stray value and a persona of type 3 without a string give the strings "x",
    // null and the types 0, 3.
    if (!services.getPersonaType(persona, &type)) continue;
    // A persona without a unique string keeps its place as a null entry, so
    // the two arrays stay index for index.
    kr::Ref<KRStringRef> unique = services.copyPersonaUniqueString(persona);
    KRArrayAppendValue(uniqueStrings.get(), unique ? static_cast<KRTypeRef>(unique.get()) : kKRNull);
    types.push_back(type);
    if (type == 3) usesSystemPersona = true;
  }

  // Unlike the store's flags, this one follows the list both ways, so it is cleared when the new
  // list has no persona of type 3.
  if (usesSystemPersona)
    copy_._bundleFlags |= kQBBundleFlagUsesSystemPersona;
  else
    copy_._bundleFlags &= ~kQBBundleFlagUsesSystemPersona;

  VXArrayID list = 0, listTypes = 0;
  if (!types.empty()) {
    Boolean hadProblem = false;
    // The variant that accepts null values is needed because of the null entries added above.
    list = _QBDatabaseCreateStringArrayWithNullValues(db, uniqueStrings.get(), false, &hadProblem);
    OSStatus status = 0;
    listTypes = _VXArrayCreate(_QBDatabaseGetStore(db), types.data(), uint32_t(types.size()), &status);
    // The two arrays are only useful as a pair, so if one cannot be made the other is given back;
    // giveBack ignores the one that is 0.
    if (!list || !listTypes) {
      QB_LOG_ERROR(_QBDefaultLog(), "failed to allocate personas (%llx) or persona types (%llx) VXArray",
                   static_cast<unsigned long long>(list), static_cast<unsigned long long>(listTypes));
      giveBack(db, Held::stringArray, list);
      giveBack(db, Held::numberArray, listTypes);
      replaceField(offsetof(QBBundleData, bundlePersonas), 0);
      replaceField(offsetof(QBBundleData, bundlePersonaTypes), 0);
      if (outError) *outError = statusError(kQBOutOfMemoryErr, __PRETTY_FUNCTION__, __LINE__);
      return false;
    }
  }
  replaceField(offsetof(QBBundleData, bundlePersonas), list);
  replaceField(offsetof(QBBundleData, bundlePersonaTypes), listTypes);

  QB_LOG_DEFAULT(_QBRegistrationLog(), "Unsetting redactible for unit %llx", static_cast<unsigned long long>(bundleID_));
  copy_.base.flags = QBBundleBaseFlags(copy_.base.flags & ~kQBBundleBaseFlagRedactible);
  // Comes after the arrays are in place, so the failure return above leaves every plug-in as it
  // was.
  rollPluginUUIDs();
  return true;
}

// Every plug-in of the bundle gets a new random UUID and loses redactible,
// in its copy; the binding map changes only when the copies are written.
void QBBundleRecordUpdater::rollPluginUUIDs() {
  _QBDatabase* db = database();
  VXStoreRef store = _QBDatabaseGetStore(db);
  std::vector<QBPluginID> plugins;
  // The units are collected first, because the loop below creates strings in the same store and
  // should not do so during the enumeration.
  _VXArrayEnumerateAllValues(store, copy_.plugins, [&](uint32_t, uint32_t unit, bool*) { plugins.push_back(unit); });
  for (QBPluginID unit : plugins) {
    auto found = modifiedPlugins_.find(unit);
    // A plug-in changed by an earlier parse keeps its entry, so original still holds what is
    // stored. The UUID from that earlier parse was never written, and replacePluginUUID gives it
    // back.
    if (found == modifiedPlugins_.end()) {
      const QBPluginData* stored = _QBGetPlugin(db, unit);
      if (!stored) continue;
      found = modifiedPlugins_.emplace(unit, PluginChange{*stored, *stored}).first;
    }
    PluginChange& change = found->second;
    kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(store, change.copy.base.exactIdentifier));
    QB_LOG_DEFAULT(_QBRegistrationLog(), "Rolling UUID on %@ and marking not eligible for redaction",
                   identifier.get());
    kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
    // Any failed step leads to a string of 0, which leaves the plug-in's present UUID in place; a
    // 0 is never put in the copy here.
    kr::Ref<KRStringRef> text = kr::adopt(uuid ? KRUUIDCreateString(nullptr, uuid.get()) : nullptr);
    const VXStringID string = text ? _QBDatabaseCreateStringForKRString(db, text.get(), false) : 0;
    if (string)
      replacePluginUUID(change, string);
    else
      QB_LOG_ERROR(_QBRegistrationLog(), "could not store a new UUID for plug-in %@; it keeps its UUID",
                   identifier.get());
    change.copy.base.flags = QBBundleBaseFlags(change.copy.base.flags & ~kQBBundleBaseFlagRedactible);
  }
}

// ---- Writing -------------------------------------------------------------------------------

bool QBBundleRecordUpdater::updateBundleRecord(kr::Ref<const RZError>* outError) {
  _QBDatabase* db = database();
  if (!db) {
    if (outError) *outError = statusError(kQBParamErr, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  VXStoreRef store = _QBDatabaseGetStore(db);
  const QBSchema& schema = *db->schema();
  // The number is worked out before the write because the unit itself carries it: with the
  // database at 41, the unit is written with 42.
  const uint64_t sequenceNumber = _QBDatabaseGetSequenceNumber(db) + 1;
  copy_.sequenceNumber = sequenceNumber;
  copy_.recordModificationTime = static_cast<int32_t>(KRAbsoluteTimeGetCurrent());
  // The whole record is written from offset 0, so fields no parse touched go back with the values
  // read when the updater was made.
  const OSStatus status = _VXStoreWriteToUnit(store, schema.bundleTable, bundleID_, 0, sizeof copy_, &copy_);
  if (status != 0) {
    // The unit keeps naming what it named; what the copy made goes back.
    abandonCopy();
    if (outError) *outError = statusError(status, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  // Raised only after the unit was written, so a failed write uses up no number.
  _QBDatabaseSetSequenceNumber(db, sequenceNumber);

  for (auto& [unit, change] : modifiedPlugins_) {
    // The bundle unit is already written at this point, so a plug-in that cannot be written is
    // passed over and does not fail the update.
    if (_VXStoreWriteToUnit(store, schema.pluginTable, unit, 0, sizeof change.copy, &change.copy) != 0) {
      // A plug-in that is gone keeps nothing of the change.
      replacePluginUUID(change, change.original.uuid);
      continue;
    }
    // With the same UUID only the flags changed, and the existing binding still fits.
    if (change.copy.uuid == change.original.uuid) continue;
    // The old binding is removed while its string still exists, since the string's identifier is
    // the key.
    if (change.original.uuid)
      (void)_QBBindableDeactivate(db, unit, kQBBindingMapPluginUUID, change.original.uuid, 0);
    if (change.copy.uuid)
      (void)_QBBindableActivate(db, unit, kQBBindingMapPluginUUID, change.copy.uuid,
                                _QBPluginComparePriority_BindableComparitor, 0);
    // Released last, when neither the plug-in's record nor the binding map names the old UUID any
    // more.
    if (change.original.uuid) (void)_VXStringRelease(store, change.original.uuid);
  }
  // The new UUIDs now belong to the stored plug-ins, so the entries are dropped without a release.
  // Left in the map, they would be given back by abandonCopy in the destructor while still in use.
  modifiedPlugins_.clear();
  releaseReplaced();
  // The commit comes last so that it covers the unit, the plug-ins, their bindings and the
  // releases together.
  _QBDatabaseCommit(db);
  return true;
}

}  // namespace Quaybell
