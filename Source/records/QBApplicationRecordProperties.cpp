// Application record properties: the flag words and fields read once from
// the bundle unit, the values read from the Info dictionary and the
// entitlements on each call, and the answers fixed on this platform.
#include <mutex>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "tables/QBBindingServices.h"
#include "Quaybell/tables/QBContainerHelpers.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "VXStore/VXArray.h"
#include "records/QBApplicationRecordUnit.h"
#include "records/QBLaunchArchitectureServices.h"
#include "records/QBRecordValues.h"

using namespace Quaybell;
using Quaybell::Record::Value;
using Quaybell::Record::bundleData;
using Quaybell::Record::valueAs;
using Quaybell::Record::valueOf;

// The answer of managementDomain for a bundle that stores no domain of its own.
const KRStringRef QBDefaultApplicationManagementDomain = KRSTR("default");

namespace {

// Each selector serves twice: as the key under which a getter caches its value, and as the key of
// the same property in _resolvingMethods. Using one constant for both keeps the two from drifting
// apart; _detachFromContext also finds cached values through them.
const RZSelector kRawBundleFlags = RZSelector::named("_rawBundleFlags");
const RZSelector kRawPlistFlags = RZSelector::named("_rawPlistFlags");
const RZSelector kRawIconFlags = RZSelector::named("_rawIconFlags");
const RZSelector kRawMoreFlags = RZSelector::named("_rawMoreFlags");
const RZSelector kRawBundleClass = RZSelector::named("_rawBundleClass");
const RZSelector kCounterpartIdentifiers = RZSelector::named("counterpartIdentifiers");
const RZSelector kEquivalentBundleIdentifiers = RZSelector::named("equivalentBundleIdentifiers");
const RZSelector kDriverExtensionPaths = RZSelector::named("driverExtensionPaths");
const RZSelector kExactBundleVersion = RZSelector::named("exactBundleVersion");
// The constant has a longer name than its selector, which is plain bundleVersion. It is a separate
// key from exactBundleVersion although both getters read the same stored field.
const RZSelector kBundleVersionString = RZSelector::named("bundleVersion");
const RZSelector kShortVersionString = RZSelector::named("shortVersionString");
const RZSelector kMinimumSystemVersion = RZSelector::named("minimumSystemVersion");
const RZSelector kMaximumSystemVersion = RZSelector::named("maximumSystemVersion");
const RZSelector kIsSystemPlaceholder = RZSelector::named("isSystemPlaceholder");
const RZSelector kApplicationState = RZSelector::named("applicationState");
const RZSelector kUserActivityTypes = RZSelector::named("userActivityTypes");
const RZSelector kDiskUsage = RZSelector::named("diskUsage");
const RZSelector kBackgroundTaskIdentifiers = RZSelector::named("backgroundTaskSchedulerPermittedIdentifiers");
const RZSelector kManagementDomain = RZSelector::named("managementDomain");
const RZSelector kDefaultCategoryTypes = RZSelector::named("_defaultCategoryTypeIdentifiers");
const RZSelector kTrustedCDHashes = RZSelector::named("trustedCDHashes");
const RZSelector kBundleModTime = RZSelector::named("_bundleModTime");
const RZSelector kIconFileNames = RZSelector::named("_iconFileNames");
const RZSelector kDeviceFamilies = RZSelector::named("deviceFamilies");
const RZSelector kInstallType = RZSelector::named("installType");
const RZSelector kPlaceholderFailureReason = RZSelector::named("placeholderFailureReason");
const RZSelector kIsRemovable = RZSelector::named("isRemovableByInstallMachinery");
const RZSelector kBundleInode = RZSelector::named("bundleInode");
const RZSelector kRawEnvironmentVariables = RZSelector::named("_rawEnvironmentVariables");
const RZSelector kExecutableInode = RZSelector::named("executableInode");
const RZSelector kApplicationExtensionRecords = RZSelector::named("applicationExtensionRecords");
const RZSelector kPreferredLaunchArchitecture = RZSelector::named("_preferredLaunchArchitecture");

kr::Ref<KRArrayRef> cachedArray(const Value& value) { return valueAs<KRArrayRef>(value, KRArrayGetTypeID()); }
// Getters choose between this and cachedArray by what a missing value should look like: an empty
// array here, null there. The replacement happens after the cached read, so the cache itself is
// left as it was.
kr::Ref<KRArrayRef> cachedArrayOrEmpty(const Value& value) {
  kr::Ref<KRArrayRef> array = cachedArray(value);
  return array ? array : Record::emptyArray();
}
kr::Ref<KRStringRef> cachedString(const Value& value) { return valueAs<KRStringRef>(value, KRStringGetTypeID()); }

kr::Ref<KRStringRef> versionText(QBVersionNumber version) {
  return kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
}

// An Info-dictionary value of the class, or null; read only when the flag
// (0: none needed) is set.
Value infoValue(const QBApplicationRecord& record, QBBundlePlistContentFlags flag, KRStringRef key,
                const RZClass* cls, const RZClass* elements = nullptr) {
  // The flag word is tested first, so a bundle known not to have the key is answered without
  // fetching the Info dictionary. A flag of 0 skips the test and goes straight to the dictionary.
  if (flag && !(record._rawPlistFlags() & flag)) return Value();
  kr::Ref<const QBPropertyList> info = record.infoDictionary();
  if (!info) return Value();
  // The element class matters only for containers; passing it selects the lookup that takes both
  // classes.
  return elements ? info->objectForKey(key, cls, elements) : info->objectForKey(key, cls);
}

// An unset flag, a missing dictionary and a missing key all end as an empty array, so callers can
// iterate over the result without a null check.
kr::Ref<KRArrayRef> infoArray(const QBApplicationRecord& record, QBBundlePlistContentFlags flag, KRStringRef key,
                              const RZClass* elements) {
  return cachedArrayOrEmpty(infoValue(record, flag, key, RZClass::array(), elements));
}

// A dictionary entry's Boolean meaning: YES only for a true Boolean or a
// nonzero number.
bool booleanOf(KRTypeRef value) {
  if (!value) return false;
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  if (KRGetTypeID(value) == KRNumberGetTypeID()) {
    // Starting from 0 means that a number which can't be read counts as false.
    int64_t number = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &number);
    return number != 0;
  }
  // Other types are false whatever they hold, so the string "YES" doesn't turn a setting on.
  return false;
}

}  // namespace

// Shared body of the string array getters. The selector names the cache slot and the member
// pointer picks the field, so two getters may read one field under different selectors but must
// not share a selector for different fields.
Quaybell::Record::Value QBApplicationRecord::storedStringArray(RZSelector getter, VXArrayID QBBundleData::*field) const {
  return fromUnit<Value>(getter, [field](QBContext* c, const QBBundleData& d) {
    return valueOf(Record::storeStringArrayOf(c, d.*field));
  });
}

// The single-string counterpart of storedStringArray, with the same rule about selectors.
Quaybell::Record::Value QBApplicationRecord::storedString(RZSelector getter, VXStringID QBBundleData::*field) const {
  return fromUnit<Value>(getter, [field](QBContext* c, const QBBundleData& d) {
    return valueOf(Record::storeStringOf(c, d.*field));
  });
}

// ---- Raw flag words ---------------------------------------------------------------------

QBBundleFlags QBApplicationRecord::_rawBundleFlags() const {
  return fromUnit<QBBundleFlags>(kRawBundleFlags, [](QBContext*, const QBBundleData& d) { return d._bundleFlags; });
}

// infoValue consults this word before it looks in the Info dictionary, so it decides whether most
// of the Info getters below look any further.
QBBundlePlistContentFlags QBApplicationRecord::_rawPlistFlags() const {
  return fromUnit<QBBundlePlistContentFlags>(kRawPlistFlags,
                                             [](QBContext*, const QBBundleData& d) { return d._plistContentFlags; });
}

// This word and _rawMoreFlags are cached as bytes, unlike the bundle and plist flag words, and the
// choice is part of the template arguments.
QBBundleIconFlags QBApplicationRecord::_rawIconFlags() const {
  return fromUnit<QBBundleIconFlags, CachedAs::Bytes>(kRawIconFlags,
                                                      [](QBContext*, const QBBundleData& d) { return d._iconFlags; });
}

QBBundleMoreFlags QBApplicationRecord::_rawMoreFlags() const {
  return fromUnit<QBBundleMoreFlags, CachedAs::Bytes>(kRawMoreFlags,
                                                      [](QBContext*, const QBBundleData& d) { return d.moreFlags; });
}

uint32_t QBApplicationRecord::_rawBundleClass() const {
  return fromUnit<uint32_t>(kRawBundleClass, [](QBContext*, const QBBundleData& d) { return uint32_t(d._clas); });
}

// ---- Stored fields ----------------------------------------------------------------------

kr::Ref<KRArrayRef> QBApplicationRecord::counterpartIdentifiers() const {
  return cachedArray(storedStringArray(kCounterpartIdentifiers, &QBBundleData::counterpartIdentifiers));
}

kr::Ref<KRArrayRef> QBApplicationRecord::equivalentBundleIdentifiers() const {
  return cachedArray(storedStringArray(kEquivalentBundleIdentifiers, &QBBundleData::equivalentBundleIdentifiers));
}

kr::Ref<KRArrayRef> QBApplicationRecord::driverExtensionPaths() const {
  return cachedArray(storedStringArray(kDriverExtensionPaths, &QBBundleData::driverExtensions));
}

// Reads the same stored field as bundleVersion. Only the cache key differs, so a change to the
// field's meaning affects both.
kr::Ref<KRStringRef> QBApplicationRecord::exactBundleVersion() const {
  return cachedString(storedString(kExactBundleVersion, &QBBundleData::bundleVersion));
}

kr::Ref<KRStringRef> QBApplicationRecord::bundleVersion() const {
  return cachedString(storedString(kBundleVersionString, &QBBundleData::bundleVersion));
}

kr::Ref<KRStringRef> QBApplicationRecord::shortVersionString() const {
  return cachedString(storedString(kShortVersionString, &QBBundleData::shortVersionString));
}

kr::Ref<KRStringRef> QBApplicationRecord::minimumSystemVersion() const {
  return cachedString(fromUnit<Value>(kMinimumSystemVersion, [](QBContext*, const QBBundleData& d) {
    const QBVersionNumber bundle = d._minSystemVersion;
    // On platforms 2 and 6 the executable's minimum is left out by putting the null version in its
    // place before the comparison.
    const QBVersionNumber executable =
        d.base.platform == 2 || d.base.platform == 6 ? _kQBVersionNumberNull : d._execMinOSVersion;
    return valueOf(versionText(_QBVersionNumberCompare(executable, bundle) == kKRCompareGreaterThan ? executable
                                                                                                     : bundle));
  }));
}

kr::Ref<KRStringRef> QBApplicationRecord::maximumSystemVersion() const {
  return cachedString(fromUnit<Value>(kMaximumSystemVersion, [](QBContext*, const QBBundleData& d) {
    return valueOf(versionText(d._maxSystemVersion));
  }));
}

bool QBApplicationRecord::isSystemPlaceholder() const {
  return fromUnit<bool>(kIsSystemPlaceholder,
                        [](QBContext*, const QBBundleData& d) { return d._clas == kQBBundleClassSystemPlaceholder; });
}

// The state is built from the identifier as well as the unit data, so computing it reads another
// property of this record from inside the block. It is cached as a general value and cast back to
// its class below.
kr::Ref<const _QBApplicationState> QBApplicationRecord::applicationState() const {
  Value state = fromUnit<Value>(kApplicationState, [this](QBContext*, const QBBundleData& d) {
    return Value(_QBApplicationState::initWithBundleData(bundleIdentifier(), d).get());
  });
  return kr::Ref<const _QBApplicationState>(rz::cast<_QBApplicationState>(state.get()));
}

// The database keeps the types as an array, and the set made from it drops duplicates: a, b, a
// becomes a set of two. A bundle with no stored types gives null and not an empty set.
kr::Ref<KRSetRef> QBApplicationRecord::userActivityTypes() const {
  return valueAs<KRSetRef>(fromUnit<Value>(kUserActivityTypes,
                                           [](QBContext* c, const QBBundleData& d) -> Value {
                                             kr::Ref<KRArrayRef> types = Record::storeStringArrayOf(c, d.activityTypes);
                                             if (!types) return Value();
                                             // The vector only borrows the strings from the array,
                                             // so the array has to stay alive until the set has
                                             // been created and holds its own references.
                                             std::vector<const void*> values(size_t(KRArrayGetCount(types.get())));
                                             KRArrayGetValues(types.get(), KRRangeMake(0, KRIndex(values.size())),
                                                              values.data());
                                             return valueOf(kr::adopt(KRSetCreate(nullptr, values.data(),
                                                                                  KRIndex(values.size()),
                                                                                  &kKRTypeSetCallBacks)));
                                           }),
                           KRSetGetTypeID());
}

// Uses cachedProperty directly because the value depends only on the bundle identifier. The
// context, table, unit and bytes handed to the block are all ignored.
kr::Ref<const _QBDiskUsage> QBApplicationRecord::diskUsage() const {
  Value usage = cachedProperty<Value>(kDiskUsage, [this](QBContext*, VXStoreTableID, VXStoreUnitID, const void*) {
    return Value(_QBDiskUsage::_initWithBundleIdentifier(bundleIdentifier(), nullptr, nullptr).get());
  });
  return kr::Ref<const _QBDiskUsage>(rz::cast<_QBDiskUsage>(usage.get()));
}

kr::Ref<KRArrayRef> QBApplicationRecord::backgroundTaskSchedulerPermittedIdentifiers() const {
  return cachedArrayOrEmpty(storedStringArray(kBackgroundTaskIdentifiers, &QBBundleData::bgPermittedIDs));
}

kr::Ref<KRStringRef> QBApplicationRecord::managementDomain() const {
  // The default is put in after the cached read, so the cache still tells a bundle without a
  // domain from one that stores the word itself.
  kr::Ref<KRStringRef> domain =
      cachedString(storedString(kManagementDomain, &QBBundleData::applicationManagementDomain));
  return domain ? domain : kr::Ref<KRStringRef>(QBDefaultApplicationManagementDomain);
}

// Holds at most two entries, the primary category before the secondary. A category without a
// string is skipped, so a bundle with only a secondary one gives an array of one and position
// doesn't tell which it was.
kr::Ref<KRArrayRef> QBApplicationRecord::_defaultCategoryTypeIdentifiers() const {
  return cachedArrayOrEmpty(fromUnit<Value>(kDefaultCategoryTypes, [](QBContext* c, const QBBundleData& d) {
    kr::Ref<KRMutableArrayRef> types = kr::adopt(KRArrayCreateMutable(nullptr, 2, &kKRTypeArrayCallBacks));
    for (VXStringID string : {d.categoryType, d.secondaryCategoryType})
      if (kr::Ref<KRStringRef> type = Record::storeStringOf(c, string)) KRArrayAppendValue(types.get(), type.get());
    // The mutable array is only for building; the cached value is an immutable copy.
    return valueOf(kr::adopt(KRArrayCreateCopy(nullptr, types.get())));
  }));
}

kr::Ref<KRArrayRef> QBApplicationRecord::trustedCDHashes() const {
  return cachedArrayOrEmpty(storedStringArray(kTrustedCDHashes, &QBBundleData::trustedCodeHashes));
}

int32_t QBApplicationRecord::_bundleModTime() const {
  // The time goes through the cache as an unsigned 32-bit value and is cast back outside. The bits
  // survive both casts, so -1 is held as 4294967295 and comes back as -1.
  return int32_t(fromUnit<uint32_t>(kBundleModTime, [](QBContext*, const QBBundleData& d) {
    return uint32_t(_QBBundleDataGetModTime(&d));
  }));
}

kr::Ref<KRArrayRef> QBApplicationRecord::_iconFileNames() const {
  return cachedArray(storedStringArray(kIconFileNames, &QBBundleData::iconFileNames));
}

// Needs the unit number to ask the launch architecture service, so it uses cachedProperty, which
// supplies the unit, where most stored getters use fromUnit.
kr::Ref<KRStringRef> QBApplicationRecord::_preferredLaunchArchitecture() const {
  return cachedString(cachedProperty<Value>(
      kPreferredLaunchArchitecture, [](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
        // Without bundle data for this table and these bytes there is nothing to ask about, and an
        // empty value is returned instead of calling the service.
        if (!Record::bundleData(context, table, bytes)) return Value();
        return valueOf(launchArchitectureServices()._QBBundleGetPreferredLaunchArchitecture(context->db.get(), unit));
      }));
}

// Turns the stored integers into an array of number objects in stored order, duplicates included.
kr::Ref<KRArrayRef> QBApplicationRecord::deviceFamilies() const {
  return cachedArrayOrEmpty(fromUnit<Value>(kDeviceFamilies, [](QBContext* c, const QBBundleData& d) {
    kr::Ref<KRMutableArrayRef> families = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    // An array ID of 0 means that no families are stored. The enumeration is skipped and the
    // result is an empty array.
    if (d.deviceFamilies)
      _VXArrayEnumerateAllValues(c->db->store(), d.deviceFamilies, [&](uint32_t, uint32_t value, bool*) {
        // The number is owned by a temporary that lets go of it at the end of the statement; the
        // array's own reference keeps it alive.
        KRArrayAppendValue(families.get(), kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)).get());
      });
    return valueOf(kr::adopt(KRArrayCreateCopy(nullptr, families.get())));
  }));
}

uint64_t QBApplicationRecord::installType() const {
  return fromUnit<uint64_t>(kInstallType, [](QBContext*, const QBBundleData& d) { return uint64_t(d.installType); });
}

uint64_t QBApplicationRecord::placeholderFailureReason() const {
  return fromUnit<uint64_t>(kPlaceholderFailureReason,
                            [](QBContext*, const QBBundleData& d) { return d.installFailureReason; });
}

// Answers with the container alias test that isInBundleContainer uses, so the applications found
// by the install machinery lookups are the ones that give true here.
bool QBApplicationRecord::isRemovableByInstallMachinery() const {
  return fromUnit<bool>(kIsRemovable, [](QBContext*, const QBBundleData& d) { return d.appContainerAlias != 0; });
}

// The list is lazy and is created with the database context, which is why _detachFromContext has
// to detach it if it was ever resolved.
kr::Ref<const QBPropertyList> QBApplicationRecord::_rawEnvironmentVariables() const {
  Value list = fromUnit<Value>(kRawEnvironmentVariables, [](QBContext* c, const QBBundleData& d) {
    return Value(_QBLazyPropertyList::lazyPropertyListWithContext(c, d.sandboxEnvironmentVariables).get());
  });
  const auto* stored = rz::cast<QBPropertyList>(list.get());
  // A missing list is replaced by the shared empty one, so additionalEnvironmentVariables can use
  // the result without a null check.
  return stored ? kr::Ref<const QBPropertyList>(stored)
                : kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

// Works from an unredacted record and builds a new dictionary on each call; nothing here is
// cached, so a caller that needs it repeatedly should keep the result.
kr::Ref<KRDictionaryRef> QBApplicationRecord::additionalEnvironmentVariables() const {
  kr::Ref<const RZError> error;
  // Unredacting comes before the platform, identifier and variables are read, since those reads
  // should see the full record. If it fails, the fault is logged and the caller gets null, which
  // is not the same as an empty dictionary.
  if (!unredactWithError(&error)) {
    QB_LOG_FAULT(*_QBDefaultLog(), "could not unredact record %@: %@", this, error.get());
    return nullptr;
  }
  // Platform 2 takes its variables from the container manager, by identifier and container class,
  // and doesn't touch the variables stored in the unit.
  if (platform() == 2)
    return kr::adopt(_QBCopyEnvironmentVariablesFromContainermanager(bundleIdentifier(), _containerClass(), 2));
  // Elsewhere the stored list is expanded in full and then passed through the rationalizing step,
  // so callers never see the raw entries.
  kr::Ref<KRDictionaryRef> raw = _rawEnvironmentVariables()->_expensiveDictionaryRepresentation();
  return kr::adopt(_QBCopyRationalizedEnvironmentVariablesDict(raw.get()));
}

uint64_t QBApplicationRecord::bundleInode() const {
  return fromUnit<uint64_t>(kBundleInode, [](QBContext*, const QBBundleData& d) { return d._inoBundle; });
}

uint64_t QBApplicationRecord::executableInode() const {
  return fromUnit<uint64_t>(kExecutableInode, [](QBContext*, const QBBundleData& d) { return d._inoExec; });
}

// Combines two cached flag words with the profile validation state and leaves the decision to the
// binding evaluator, so the rule itself is not repeated here.
bool QBApplicationRecord::isEligibleWebBrowser() const {
  return bindingServices().BindingEvaluator_IsBundleWithFlagsEligibleToBindAsBrowser(_rawBundleFlags(), _rawMoreFlags(),
                                                                                     _profileValidationState());
}

// ---- From the Info dictionary and the entitlements --------------------------------------

kr::Ref<KRArrayRef> QBApplicationRecord::directionsModes() const {
  return infoArray(*this, kQBPlistContentHasDirectionsModes, KRSTR("QJDirectionsApplicationSupportedModes"),
                   RZClass::string());
}

kr::Ref<KRArrayRef> QBApplicationRecord::audioComponents() const {
  return infoArray(*this, kQBPlistContentHasAudioComponents, KRSTR("AudioComponents"), RZClass::dictionary());
}

kr::Ref<KRArrayRef> QBApplicationRecord::externalAccessoryProtocols() const {
  return infoArray(*this, kQBPlistContentHasExternalAccessoryProtocols, KRSTR("UISupportedExternalAccessoryProtocols"),
                   RZClass::string());
}

// No plist flag is tied to this key, so the Info dictionary is consulted on every call. That makes
// it dearer than its neighbours for applications without shortcut items.
kr::Ref<KRArrayRef> QBApplicationRecord::staticShortcutItems() const {
  return infoArray(*this, 0, KRSTR("UIApplicationShortcutItems"), RZClass::dictionary());
}

// The key may hold one string or an array of strings, and both come out as an array: the string
// "a" becomes an array with the single entry "a".
kr::Ref<KRArrayRef> QBApplicationRecord::VPNPlugins() const {
  // The flag is checked once here, which is why both lookups below pass 0.
  if (!(_rawPlistFlags() & kQBPlistContentHasVPNPlugins)) return Record::emptyArray();
  if (kr::Ref<KRStringRef> one = cachedString(infoValue(*this, 0, KRSTR("UIVPNPlugin"), RZClass::string()))) {
    // The array constructor takes a pointer to a list of values, so the address of this local
    // serves as a list of one. The new array keeps its own reference to the string.
    const void* value = one.get();
    return kr::adopt(KRArrayCreate(nullptr, &value, 1, &kKRTypeArrayCallBacks));
  }
  // Reached when the value wasn't a single string. A missing key or an unsuitable value ends as an
  // empty array.
  return infoArray(*this, 0, KRSTR("UIVPNPlugin"), RZClass::string());
}

kr::Ref<KRArrayRef> QBApplicationRecord::appTags() const {
  return infoArray(*this, kQBPlistContentHasHomeScreenApplicationTags, KRSTR("OQAppTags"), RZClass::string());
}

// Null stands for no label, as there is no default to fall back on.
kr::Ref<KRStringRef> QBApplicationRecord::jobLabel() const {
  return cachedString(infoValue(*this, kQBPlistContentHasLaunchLabel, KRSTR("QBHovendLabel"), RZClass::string()));
}

// The number object is returned as it is, so callers can tell a missing value, which is null, from
// a stored 0.
kr::Ref<KRNumberRef> QBApplicationRecord::eligibilityDeletionDomain() const {
  return valueAs<KRNumberRef>(infoValue(*this, kQBPlistContentHasEligibilityDeletionDomain,
                                        KRSTR("QBEligibilityDeletionDomain"), RZClass::number()),
                              KRNumberGetTypeID());
}

kr::Ref<KRArrayRef> QBApplicationRecord::supportedIntents() const {
  return infoArray(*this, kQBPlistContentHasSupportedIntents, KRSTR("ZGIntentsSupported"), RZClass::string());
}

// This getter, supportedIntents and the two that follow share one flag. If it is unset, all four
// answer with an empty array, even if the Info dictionary has one of the other keys.
kr::Ref<KRArrayRef> QBApplicationRecord::intentsRestrictedWhileLocked() const {
  return infoArray(*this, kQBPlistContentHasSupportedIntents, KRSTR("ZGIntentsRestrictedWhileLocked"),
                   RZClass::string());
}

kr::Ref<KRArrayRef> QBApplicationRecord::intentsRestrictedWhileProtectedDataUnavailable() const {
  return infoArray(*this, kQBPlistContentHasSupportedIntents, KRSTR("ZGIntentsRestrictedWhileProtectedDataUnavailable"),
                   RZClass::string());
}

kr::Ref<KRArrayRef> QBApplicationRecord::supportedIntentMediaCategories() const {
  return infoArray(*this, kQBPlistContentHasSupportedIntents, KRSTR("ZGSupportedMediaCategories"), RZClass::string());
}

// Three conditions in order of cost: the record is a template application, its Info dictionary has
// the template parameters, and the identifier in them is exactly the web application one. Any step
// that fails gives false.
bool QBApplicationRecord::isWebApp() const {
  if (!isTemplateApplication()) return false;
  kr::Ref<KRDictionaryRef> parameters = valueAs<KRDictionaryRef>(
      infoValue(*this, 0, KRSTR("QBTemplateApplicationParameters"), RZClass::dictionary()), KRDictionaryGetTypeID());
  if (!parameters) return false;
  // The value is borrowed from the parameters dictionary, which must outlive the test. Its type is
  // checked first because a property list can hold anything under this key.
  KRTypeRef identifier = KRDictionaryGetValue(parameters.get(), KRSTR("KRBundleIdentifier"));
  return identifier && KRGetTypeID(identifier) == KRStringGetTypeID() &&
         KREqual(identifier, KRSTR("com.orvane.Voyara.WebApp"));
}

// Platform 1 always supports several windows, while platforms 2, 3, 6 and 11 depend on what the
// application declares. Any other platform gives false without reading the Info dictionary.
bool QBApplicationRecord::supportsMultiwindow() const {
  switch (platform()) {
    case 1:
      return true;
    case 2:
    case 3:
    case 6:
    case 11:
      break;
    default:
      return false;
  }
  // The order is a priority: the scene manifest is asked before the interface manifest.
  const std::pair<KRStringRef, KRStringRef> manifests[] = {
      {KRSTR("UIApplicationSceneManifest"), KRSTR("UIApplicationSupportsMultipleScenes")},
      {KRSTR("UIApplicationInterfaceManifest"), KRSTR("UIApplicationSupportsMultiwindow")}};
  for (const auto& [manifestKey, entryKey] : manifests) {
    kr::Ref<KRDictionaryRef> manifest = valueAs<KRDictionaryRef>(
        infoValue(*this, 0, manifestKey, RZClass::dictionary()), KRDictionaryGetTypeID());
    // The first manifest that exists settles the answer, even when its entry is missing. A scene
    // manifest without the entry gives false, and the interface manifest is then not looked at.
    if (manifest) return booleanOf(KRDictionaryGetValue(manifest.get(), entryKey));
  }
  return false;
}

// Read from the entitlements on each call; a record without entitlements gives false.
bool QBApplicationRecord::canHandleWebAuthentication() const {
  kr::Ref<const QBPropertyList> entitlements = this->entitlements();
  if (!entitlements) return false;
  // Only a true Boolean grants it: a false one, a number or a string of any
  // text does not.
  Value value = entitlements->objectForKey(KRSTR("com.orvane.Sigilward.canHandleSVWebAuthenticationSessionRequest"),
                                           RZClass::number());
  // The lookup asks for the number class, so an ordinary number could come back as well. The type
  // ID test has to stand before the cast, which would otherwise treat that number as a Boolean.
  return value && value->typeID() == KRBooleanGetTypeID() && KRBooleanGetValue(rz::handle<KRBooleanRef>(value.get()));
}

// ---- Extensions ------------------------------------------------------------------------

kr::Ref<KRSetRef> QBApplicationRecord::applicationExtensionRecords() const {
  kr::Ref<KRSetRef> records = valueAs<KRSetRef>(
      fromUnit<Value>(kApplicationExtensionRecords,
                      [this](QBContext* context, const QBBundleData& data) {
                        kr::Ref<KRMutableSetRef> made = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
                        // A bundle without plug-ins skips the enumeration and caches an empty set.
                        if (data.plugins)
                          _VXArrayEnumerateAllValues(context->db->store(), data.plugins, [&](uint32_t, uint32_t unit,
                                                                                             bool*) {
                            kr::Ref<const RZError> error;
                            kr::Ref<QBApplicationExtensionRecord> extension =
                                QBApplicationExtensionRecord::_initWithContext(context, unit, nullptr, &error);
                            if (!extension) {
                              QB_LOG_ERROR(*_QBDefaultLog(),
                                           "Could not create appex record for plugin unit %{public}llx! Error: "
                                           "%{public}@",
                                           static_cast<unsigned long long>(unit), error.get());
                              // Leaves only the callback for this unit, so one broken plug-in is
                              // logged and missing from the set while the rest are still added.
                              return;
                            }
                            // The back reference is weak because the application already holds its
                            // extensions through the cached set; a strong one would form a cycle
                            // and neither side would ever be released.
                            extension->setWeakContainingBundleRecord(this);
                            KRSetAddValue(made.get(), rz::object(extension.get()));
                          });
                        return valueOf(kr::adopt(KRSetCreateCopy(nullptr, made.get())));
                      }),
      KRSetGetTypeID());
  // Covers the case where no set came back at all, so the result is never null.
  return records ? records : kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

// ---- Default applications --------------------------------------------------------------

uint64_t QBApplicationRecord::supportedDefaultAppCategories() const {
  // Starts at 0 and stays there if the record isn't attached, has no claims or has no default apps
  // claim. The mask is worked out again on each call and isn't cached, so the answer depends on
  // the record being attached at that moment.
  uint64_t mask = 0;
  _ifAttached([&](QBContext* context, VXStoreTableID table, VXStoreUnitID, const void* bytes) {
    const QBBundleData* data = bundleData(context, table, bytes);
    if (!data || !data->claims) return;
    _QBDatabase* db = context->db.get();
    const auto categoryMask = bindingServices().QBDefaultAppCategoryMaskForTypeIdentifier;
    _VXArrayEnumerateAllValues(db->store(), data->claims, [&](uint32_t, uint32_t unit, bool* stop) {
      const QBClaimData* claim = _QBClaimGet(db, unit);
      // Claims without the default apps flag are passed over. The first one that has it ends the
      // enumeration, even if it lists no types, so a second such claim would not be read.
      if (!claim || !(claim->flags & kQBClaimFlagDefaultAppsClaim)) return;
      *stop = true;
      if (!claim->bindingList) return;
      // Types are merged by OR: two types with the masks 1 and 4 give 5, and a type listed twice
      // changes nothing. A type whose mask is 0 is logged as a fault and adds no bit.
      _QBEnumerateTypesInBindingList(context, claim->bindingList, claim, [&](KRStringRef type) {
        if (const uint64_t category = categoryMask(type))
          mask |= category;
        else
          QB_LOG_FAULT(*_QBDefaultLog(), "no category for type %{public}@ in default apps claim of bundle %{public}@!",
                       type, bundleIdentifier());
      });
    });
  });
  return mask;
}

// ---- Answers fixed on this platform -----------------------------------------------------

kr::Ref<KRArrayRef> QBApplicationRecord::dashrideInstrumentClusterURLSchemes() const { return Record::emptyArray(); }
kr::Ref<KRArrayRef> QBApplicationRecord::lumisiftActions() const { return Record::emptyArray(); }
kr::Ref<KRArrayRef> QBApplicationRecord::supportedGameControllers() const { return Record::emptyArray(); }
kr::Ref<KRArrayRef> QBApplicationRecord::supportedComplicationFamilies() const { return Record::emptyArray(); }
kr::Ref<KRDictionaryRef> QBApplicationRecord::requiredDeviceCapabilities() const {
  return kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks));
}
KRStringRef QBApplicationRecord::wickmartToolsBuildVersion() const noexcept { return KRSTR(""); }

// ---- Resolving and coding ---------------------------------------------------------------

const RZPropertyTable& QBApplicationRecord::_resolvingMethods() const {
  using R = const QBApplicationRecord&;
  // Built once and shared by all application records, with the superclass table as its parent.
  // Each entry calls a getter only for its effect of filling the cache and throws the result away.
  // A new cached property needs an entry here under the same selector its getter uses. The cast is
  // unchecked, so the table may be applied only to application records. Values read from the Info
  // dictionary on each call have no entry, as there is nothing cached for them.
  static const RZPropertyTable table(
      &QBBundleRecord::_resolvingMethods(),
      {{kRawBundleFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawBundleFlags(); }},
       {kRawPlistFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawPlistFlags(); }},
       {kRawIconFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawIconFlags(); }},
       {kRawMoreFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawMoreFlags(); }},
       {kRawBundleClass, [](const RZObject& o) { (void)static_cast<R>(o)._rawBundleClass(); }},
       {kCounterpartIdentifiers, [](const RZObject& o) { (void)static_cast<R>(o).counterpartIdentifiers(); }},
       {kEquivalentBundleIdentifiers, [](const RZObject& o) { (void)static_cast<R>(o).equivalentBundleIdentifiers(); }},
       {kDriverExtensionPaths, [](const RZObject& o) { (void)static_cast<R>(o).driverExtensionPaths(); }},
       {kExactBundleVersion, [](const RZObject& o) { (void)static_cast<R>(o).exactBundleVersion(); }},
       {kBundleVersionString, [](const RZObject& o) { (void)static_cast<R>(o).bundleVersion(); }},
       {kShortVersionString, [](const RZObject& o) { (void)static_cast<R>(o).shortVersionString(); }},
       {kMinimumSystemVersion, [](const RZObject& o) { (void)static_cast<R>(o).minimumSystemVersion(); }},
       {kMaximumSystemVersion, [](const RZObject& o) { (void)static_cast<R>(o).maximumSystemVersion(); }},
       {kIsSystemPlaceholder, [](const RZObject& o) { (void)static_cast<R>(o).isSystemPlaceholder(); }},
       {kApplicationState, [](const RZObject& o) { (void)static_cast<R>(o).applicationState(); }},
       {kUserActivityTypes, [](const RZObject& o) { (void)static_cast<R>(o).userActivityTypes(); }},
       {kDiskUsage, [](const RZObject& o) { (void)static_cast<R>(o).diskUsage(); }},
       {kBackgroundTaskIdentifiers,
        [](const RZObject& o) { (void)static_cast<R>(o).backgroundTaskSchedulerPermittedIdentifiers(); }},
       {kManagementDomain, [](const RZObject& o) { (void)static_cast<R>(o).managementDomain(); }},
       {kDefaultCategoryTypes, [](const RZObject& o) { (void)static_cast<R>(o)._defaultCategoryTypeIdentifiers(); }},
       {kTrustedCDHashes, [](const RZObject& o) { (void)static_cast<R>(o).trustedCDHashes(); }},
       {kBundleModTime, [](const RZObject& o) { (void)static_cast<R>(o)._bundleModTime(); }},
       {kIconFileNames, [](const RZObject& o) { (void)static_cast<R>(o)._iconFileNames(); }},
       {kDeviceFamilies, [](const RZObject& o) { (void)static_cast<R>(o).deviceFamilies(); }},
       {kInstallType, [](const RZObject& o) { (void)static_cast<R>(o).installType(); }},
       {kPlaceholderFailureReason, [](const RZObject& o) { (void)static_cast<R>(o).placeholderFailureReason(); }},
       {kIsRemovable, [](const RZObject& o) { (void)static_cast<R>(o).isRemovableByInstallMachinery(); }},
       {kBundleInode, [](const RZObject& o) { (void)static_cast<R>(o).bundleInode(); }},
       {kRawEnvironmentVariables, [](const RZObject& o) { (void)static_cast<R>(o)._rawEnvironmentVariables(); }},
       {kExecutableInode, [](const RZObject& o) { (void)static_cast<R>(o).executableInode(); }},
       {RZSelector::named("bundleContainerURL"), [](const RZObject& o) { (void)static_cast<R>(o).bundleContainerURL(); }},
       {RZSelector::named("uniqueInstallIdentifier"),
        [](const RZObject& o) { (void)static_cast<R>(o).uniqueInstallIdentifier(); }},
       {RZSelector::named("installSessionIdentifier"),
        [](const RZObject& o) { (void)static_cast<R>(o).installSessionIdentifier(); }},
       {RZSelector::named("iconDictionary"), [](const RZObject& o) { (void)static_cast<R>(o).iconDictionary(); }},
       {RZSelector::named("wasRenamed"), [](const RZObject& o) { (void)static_cast<R>(o).wasRenamed(); }},
       {RZSelector::named("MelodeckMetadata"), [](const RZObject& o) { (void)static_cast<R>(o).MelodeckMetadata(); }},
       {kApplicationExtensionRecords,
        [](const RZObject& o) { (void)static_cast<R>(o).applicationExtensionRecords(); }},
       {kPreferredLaunchArchitecture, [](const RZObject& o) { (void)static_cast<R>(o)._preferredLaunchArchitecture(); }},
       {RZSelector::named("sensitiveDataProxy"), [](const RZObject& o) { (void)static_cast<R>(o).sensitiveDataProxy(); }},
       {RZSelector::named("_personasWithAttributes"),
        [](const RZObject& o) { (void)static_cast<R>(o)._personasWithAttributes(); }}});
  return table;
}

// Lets the superclass detach first, then passes the detachment on to the cached objects that have
// a tie to the database of their own: the environment variable list and the extension records.
void QBApplicationRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                             const void* bytes) const {
  QBBundleRecord::_detachFromContext(context, table, unit, bytes);
  // Asks only for a value that was already resolved. Calling _rawEnvironmentVariables here could
  // create a new list during the detachment.
  Value environment = _resolvedPropertyValueForGetter(kRawEnvironmentVariables);
  // The cast gives null if the list was never resolved or none was stored, and there is then
  // nothing to detach. The shared empty list is never reached, because the getter substitutes it
  // outside the cache.
  if (const auto* list = rz::cast<QBPropertyList>(environment.get())) list->detach();
  // The extension records already made go with the application; none are
  // made now.
  if (kr::Ref<KRSetRef> extensions =
          valueAs<KRSetRef>(_resolvedPropertyValueForGetter(kApplicationExtensionRecords), KRSetGetTypeID()))
    KRSetApplyFunction(
        extensions.get(),
        [](const void* member, void*) {
          // Members are stored as object pointers, so each goes back through that type before the
          // checked cast to a record.
          if (const auto* extension = rz::cast<QBRecord>(static_cast<const kr::Object*>(member))) extension->detach();
        },
        nullptr);
}

// Adds the classes of the objects that this record's properties can hold to those of the
// superclass, such as the set of userActivityTypes, _QBDiskUsage for diskUsage and QBPropertyList
// for the environment variables. A property that holds an object of a new class needs that class
// added here as well.
void QBApplicationRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  QBBundleRecord::addPropertyClasses(classes);
  classes.insert(classes.end(), {RZClass::set(), RZClass::url(), RZClass::null(), RZClass::named("RZValue"),
                                 QBApplicationExtensionRecord::staticClass(), _QBDiskUsage::staticClass(),
                                 _QBApplicationState::staticClass(), _QBLocalizedStringRecord::staticClass(),
                                 QBPropertyList::staticClass(), RZClass::named("QBMelodeckMetadata"),
                                 RZClass::named("_QBPersonaWithAttributes"),
                                 _QBApplicationSensitiveDataProxy::staticClass()});
}
