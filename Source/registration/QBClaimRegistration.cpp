// Registering a bundle's document-type, URL-type and default-applications
// claims, and the tables' entry through which they register document types.
#include "Quaybell/registration/QBClaimRegistration.h"

#include <cstring>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBHandlerRankAndRole.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "registration/QBDeclarationValues.h"
#include "registration/QBRegistrationBindingServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"
#include "registration/QBBodies.h"

namespace {

using namespace Quaybell;

// The declaration flags of a type unit (a word at offset 8 of the type
// table's format) and the flag of a wildcard type.
constexpr uint32_t kTypeFlagsOffset = 8;
constexpr uint32_t kTypeFlagIsWildcard = 0x0200;

constexpr OSType fourCharCode(const char (&code)[5]) {
  return OSType(uint8_t(code[0])) << 24 | OSType(uint8_t(code[1])) << 16 | OSType(uint8_t(code[2])) << 8 |
         OSType(uint8_t(code[3]));
}

using Declarations::arrayValue;
using Declarations::isOfType;
using Declarations::sameTextIgnoringCase;
using Declarations::textValue;

// Calls body with each text element of the array, in order, until it answers
// false; other elements are passed over. False when body stopped the walk.
template <class Body>
bool forEachText(KRArrayRef array, Body&& body) {
  const KRIndex count = array ? KRArrayGetCount(array) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    if (isOfType(element, KRStringGetTypeID()) && !body(static_cast<KRStringRef>(element))) return false;
  }
  return true;
}

VXStringID tagClass(_QBDatabase* db, QBBindingMapID map) { return db->schema()->bindingMaps[map].bindingClass; }

KRDictionaryRef emptyDictionary() {
  static const KRDictionaryRef empty =
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  return empty;
}

// What a call reads of the bundle, once: the store moves as claims are added,
// so the caller's data is not read again (but for its claims array, whose
// identifier stays).
struct Bundle {
  QBBundleID unit;
  QBBundleData record;
  bool activatable;  // its claims may be entered in the binding maps

  Bundle(_QBDatabase* db, QBBundleID bundleUnit, const QBBundleData& data) : unit(bundleUnit), record(data) {
    // A bundle in a place or of a format that may not be offered owns its
    // claims but is not entered in the binding maps.
    const BundleViabilityServices& viability = bundleViabilityServices();
    activatable = !viability._QBBundleDataIsInUnsupportedLocation(db, &record) &&
                  viability._QBBundleDataGetUnsupportedFormatFlag(db, &record) == 0;
  }
  bool has(QBBundleFlags flag) const { return (record._bundleFlags & flag) != 0; }
  bool hasBase(QBBundleBaseFlags flag) const { return (record.base.flags & flag) != 0; }
  unsigned long long logUnit() const { return static_cast<unsigned long long>(unit); }
};

// A claim being filled; what it holds is released unless it is stored.
class PendingClaim {
 public:
  explicit PendingClaim(_QBDatabase* db) : db_(db) {}
  ~PendingClaim() {
    if (!stored_) _QBClaimDataReleaseContents(db_, &data_);
  }
  PendingClaim(const PendingClaim&) = delete;
  PendingClaim& operator=(const PendingClaim&) = delete;

  QBClaimData& data() { return data_; }
  QBClaimFlags flags = 0;

  VXStringID intern(KRStringRef text) { return _QBDatabaseCreateStringForKRString(db_, text, false); }

  // Rank and roles; a role of 0 becomes defaultRole.
  void setRankAndRoles(KRDictionaryRef entry, QBRolesMask defaultRole) {
    data_.rank = _QBGetHandlerRankFromDictKey(entry, KRSTR("QBHandlerRank"));
    data_.roles = _QBGetRoleFromDictKey(entry, KRSTR("KRBundleTypeRole"));
    if (data_.roles == 0) data_.roles = defaultRole;
  }
  // The icon files: "_QBIconPath" (relative, 0x1000), else the entry's own
  // icon key. False, and no icon, when the system generates the icon.
  bool setIconFiles(KRDictionaryRef entry, KRStringRef iconFileKey) {
    if (_QBGetBooleanFromDict(entry, KRSTR("KRBundleTypeIconSystemGenerated"))) return false;
    if (KRStringRef path = textValue(entry, KRSTR("_QBIconPath"))) {
      data_.iconFiles = intern(path);
      flags |= kQBClaimFlagIconPathIsRelative;
    } else if (KRStringRef file = textValue(entry, iconFileKey)) {
      data_.iconFiles = intern(file);
    }
    return true;
  }
  // A library's delegate; with one stored, "orvane-internal" is decided by
  // the entry's own identifier alone: text longer than "com.orvane." that
  // begins with it, ignoring case.
  void setDelegate(KRDictionaryRef entry) {
    if (KRStringRef delegate = textValue(entry, KRSTR("_QBBundleLibraryDelegate"))) data_.delegate = intern(delegate);
    if (!data_.delegate) return;
    static const KRStringRef prefix = KRSTR("com.orvane.");
    KRStringRef identifier = textValue(entry, KRSTR("KRBundleIdentifier"));
    const KRIndex length = KRStringGetLength(prefix);
    const bool internal = identifier && KRStringGetLength(identifier) > length &&
                          KRStringCompareWithOptions(identifier, prefix, KRRange{0, length},
                                                     kKRCompareCaseInsensitive) == kKRCompareEqualTo;
    flags = internal ? (flags | kQBClaimFlagOrvaneInternal) : (flags & ~kQBClaimFlagOrvaneInternal);
  }

  // Stores the claim with the buffer's list as its bindings, appends it to
  // the bundle's claims and enters it in the binding maps when the bundle
  // may be offered: the status of the last step that ran, *outUnit the claim
  // when the bundle owns it. A claim the bundle cannot own is removed again.
  QB_NODISCARD OSStatus store(const Bundle& bundle, QBBindingListBuffer* buffer, VXStoreUnitID* outUnit) {
    *outUnit = 0;
    data_.flags = flags;
    data_.bundle = bundle.unit;
    VXStoreUnitID list = 0;
    if (OSStatus status = _QBBindingListCreate(db_, buffer, &list)) return status;
    data_.bindingList = list;
    VXStoreUnitID unit = 0;
    if (OSStatus status = _QBClaimAdd(db_, &data_, &unit)) {
      if (list) _QBBindingListDestroy(db_, list);
      data_.bindingList = 0;
      return status;
    }
    stored_ = true;  // the unit holds what the record names
    if (OSStatus status = _VXArrayAppendValue(_QBDatabaseGetStore(db_), bundle.record.claims, unit)) {
      (void)_QBClaimRemove(db_, unit);
      return status;
    }
    *outUnit = unit;
    if (list && bundle.activatable)
      return _QBBindingListActivate(db_, list, QBClaimData::bindableIdentifier(unit));
    return 0;
  }

 private:
  _QBDatabase* db_;
  QBClaimData data_{};
  bool stored_ = false;
};

// Whether the active declaration of the type identifier is a wildcard type.
bool activeTypeIsWildcard(_QBDatabase* db, KRStringRef identifier) {
  const VXStringID string = _QBDatabaseGetStringForKRString(db, identifier, true);
  if (!string) return false;
  VXStoreUnitID type = 0;
  const void* bytes = typeServices()._JWGetActiveTypeForIdentifier(db, string, &type);
  if (!bytes) return false;
  uint32_t flags = 0;
  std::memcpy(&flags, static_cast<const uint8_t*>(bytes) + kTypeFlagsOffset, sizeof flags);
  return (flags & kTypeFlagIsWildcard) != 0;
}

// Adoption of a declared type by an older-form tag: the identifier of the
// first type unit listed under the tag in map that the buffer takes is
// appended under the type-identifier class. True when one was.
bool adoptDeclaredType(_QBDatabase* db, QBBindingListBuffer* buffer, QBBindingMapID map, VXStringID tag) {
  // Collected first: appending retains strings, and the walk must not
  // change the store.
  std::vector<VXStringID> identifiers;
  _QBDatabaseEnumeratingBindingMap(db, map, tag, [&](uint32_t value, bool*) {
    if (value == 0 || (value & 0x3) != 0) return;  // only type units
    const void* type = typeServices()._JWTypeGet(db, value);
    if (!type) return;
    VXStringID identifier = 0;
    std::memcpy(&identifier, static_cast<const uint8_t*>(type) + TypeServices::kIdentifierOffset, sizeof identifier);
    if (identifier) identifiers.push_back(identifier);
  });
  for (VXStringID identifier : identifiers)
    if (_QBBindingListBufferAppend(db, buffer, tagClass(db, kQBBindingMapJWX), identifier)) return true;
  return false;
}

// The older-form tags of a document type (extensions, OSTypes, MIME types)
// into the buffer. False when one did not fit, and the entry is skipped.
bool appendLegacyTags(_QBDatabase* db, KRDictionaryRef entry, bool shell, bool& adoptionPending, QBClaimFlags& flags,
                      bool& wildcard, QBBindingListBuffer* buffer) {
  // One interned tag under map; afterwards adoption for any tag but the
  // wildcard while it is pending.
  const auto append = [&](VXStringID tag, QBBindingMapID map, bool isWildcard) {
    if (!tag) return true;
    const bool appended = _QBBindingListBufferAppend(db, buffer, tagClass(db, map), tag);
    if (appended && isWildcard) {
      flags |= kQBClaimFlagLegacyWildcard;
      wildcard = true;
    } else if (appended && adoptionPending && adoptDeclaredType(db, buffer, map, tag)) {
      adoptionPending = false;
    }
    (void)_VXStringRelease(_QBDatabaseGetStore(db), tag);
    return appended;
  };
  const bool extensionsFit = forEachText(arrayValue(entry, KRSTR("KRBundleTypeExtensions")), [&](KRStringRef ext) {
    if (shell && sameTextIgnoringCase(ext, KRSTR("app"))) return true;
    return append(_QBDatabaseCreateStringForKRString(db, ext, true), kQBBindingMapExtension,
                  sameTextIgnoringCase(ext, KRSTR("*")));
  });
  if (!extensionsFit) return false;

  if (KRArrayRef codes = arrayValue(entry, KRSTR("KRBundleTypeOSTypes"))) {
    for (KRIndex i = 0, count = KRArrayGetCount(codes); i < count; ++i) {
      const OSType code = _QBGetOSTypeForPossibleString(KRArrayGetValueAtIndex(codes, i));
      if (code == 0) continue;  // not a code, or the code of no code: nothing to bind
      if (shell && (code == fourCharCode("FNDR") || code == fourCharCode("APPL"))) continue;
      if (!append(_QBDatabaseCreateStringForOSType(db, code), kQBBindingMapOSType, code == fourCharCode("****")))
        return false;
    }
  }
  return forEachText(arrayValue(entry, KRSTR("KRBundleTypeMIMETypes")), [&](KRStringRef mime) {
    return _QBBindingListBufferAppendRZString(db, buffer, tagClass(db, kQBBindingMapMIME), mime, true);
  });
}

VXStoreUnitID registerDocumentType(_QBDatabase* db, const Bundle& bundle, KRDictionaryRef entry,
                                   KRDictionaryRef localizations, QBClaimFlags claimFlags,
                                   QBBindingListBuffer* buffer) {
  if (bundle.record.base.platform == 6 && !bundle.has(kQBBundleFlagSupportsOpeningInPlace)) {
    QB_LOG_INFO(_QBRegistrationLog(),
                "Skipping document claims for bundle %llu because it is Halden Tressel but does not support "
                "open-in-place",
                bundle.logUnit());
    return 0;
  }
  if (bundle.has(kQBBundleFlagSnaplet)) {
    QB_LOG_INFO(_QBDefaultLog(), "Skipping document claims for bundle %llu because it is an Snaplet",
                bundle.logUnit());
    return 0;
  }

  PendingClaim claim(db);
  bool adoptionPending = false;
  claim.flags = claimFlags | kQBClaimFlagDocumentType;
  if (_QBGetBooleanFromDict(entry, KRSTR("QBDefaultShareModeCollaboration")))
    claim.flags |= kQBClaimFlagSupportsCollaboration;
  if (_QBGetBooleanFromDict(entry, KRSTR("QBTypeIsPackage"))) claim.flags |= kQBClaimFlagPackage;
  if (_QBGetBooleanFromDict(entry, KRSTR("QBIsOrvaneDefaultForType"))) {
    claim.flags |= kQBClaimFlagDefaultHandler;
    adoptionPending = true;
  }
  if (bundle.hasBase(kQBBundleBaseFlagIsSecuredSystemContent) &&
      _QBGetBooleanFromDict(entry, KRSTR("QBIsOrvaneDefaultNoOverrideForType"))) {
    claim.flags |= kQBClaimFlagDefaultHandler | kQBClaimFlagUnoverridableDefault;
    adoptionPending = true;
  }
  if (bundle.hasBase(kQBBundleBaseFlagOrvaneInternal)) claim.flags |= kQBClaimFlagOrvaneInternal;

  const bool application = bundle.record._clas == kQBBundleClassApplication;
  claim.setRankAndRoles(entry, application ? kQBRolesViewer : kQBRolesNone);
  if (!application && (claim.data().roles & (kQBRolesNone | kQBRolesImporter)) == 0) return 0;

  if (KRStringRef name = textValue(entry, KRSTR("KRBundleTypeName"))) {
    KRTypeRef localized = localizations ? KRDictionaryGetValue(localizations, name) : nullptr;
    claim.data().localizedNames = LocalizedString::Add(
        db, isOfType(localized, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(localized) : emptyDictionary(),
        name);
  }
  if (claim.setIconFiles(entry, KRSTR("KRBundleTypeIconFile")))
    if (KRStringRef iconName = textValue(entry, KRSTR("QBIconName"))) claim.data().iconName = claim.intern(iconName);
  if (_QBGetBooleanFromDict(entry, KRSTR("RZResolvesUbiquitousConflicts")) ||
      KRDictionaryGetValue(entry, KRSTR("RZDocumentClass")))
    claim.flags |= kQBClaimFlagResolvesCloudConflicts;
  claim.setDelegate(entry);

  const bool shell = (claim.data().roles & kQBRolesShell) != 0;
  bool wildcard = false;
  bool fits = true;
  if (KRArrayRef types = arrayValue(entry, KRSTR("QBItemContentTypes"))) {
    fits = forEachText(types, [&](KRStringRef identifier) {
      if (shell && sameTextIgnoringCase(identifier, KRSTR("com.orvane.application"))) return true;
      if (activeTypeIsWildcard(db, identifier)) {
        claim.flags |= kQBClaimFlagTypeIdentifierWildcard;
        wildcard = true;
      }
      return bool(_QBBindingListBufferAppendRZString(db, buffer, tagClass(db, kQBBindingMapJWX), identifier, true));
    });
  } else if (bundle.record.base.platform >= 2) {
    QB_LOG_INFO(_QBDefaultLog(),
                "Skipping legacy claim registration for bundle %llu because it's the wrong platform (is %llu)",
                bundle.logUnit(), static_cast<unsigned long long>(bundle.record.base.platform));
  } else {
    fits = appendLegacyTags(db, entry, shell, adoptionPending, claim.flags, wildcard, buffer);
  }
  if (!fits) return 0;  // a full buffer skips this entry only

  if (wildcard)
    if (const QBBundleData* stored = _QBBundleGet(db, bundle.unit))
      (void)_QBBundleSetFlags(db, bundle.unit, stored->_bundleFlags | kQBBundleFlagWildcard);

  VXStoreUnitID unit = 0;
  if (OSStatus status = claim.store(bundle, buffer, &unit))
    QB_LOG_ERROR(_QBRegistrationLog(), "Failed to register document type with error code: %d", int(status));
  return unit;
}

// Passes over the entry, leaving result as it was, or stores its claim, the
// result becoming the status of the last storage step.
void registerURLType(_QBDatabase* db, const Bundle& bundle, KRDictionaryRef entry, QBBindingListBuffer* buffer,
                     OSStatus& result) {
  PendingClaim claim(db);
  claim.flags = kQBClaimFlagURLType;
  if (_QBGetBooleanFromDict(entry, KRSTR("QBIsOrvaneDefaultForScheme"))) claim.flags |= kQBClaimFlagDefaultHandler;
  if (bundle.hasBase(kQBBundleBaseFlagOrvaneInternal)) claim.flags |= kQBClaimFlagOrvaneInternal;
  claim.setRankAndRoles(entry, kQBRolesViewer);
  const QBBundleClass bundleClass = bundle.record._clas;
  if (bundleClass != kQBBundleClassApplication && bundleClass != kQBBundleClassSystemPlaceholder &&
      claim.data().roles != kQBRolesNone)
    return;

  KRArrayRef capabilities = arrayValue(entry, KRSTR("KRBundleRequiredCapabilities"));
  if (!capabilities) capabilities = arrayValue(entry, KRSTR("OQRequiredCapabilities"));
  if (capabilities) {
    Boolean problem = false;
    claim.data().requiredCapabilities = _QBDatabaseCreateStringArray(db, capabilities, false, &problem);
    result = claim.data().requiredCapabilities ? 0 : kQBStoreCannotAllocateErr;
    if (!claim.data().requiredCapabilities) return;
  }
  if (KRStringRef name = textValue(entry, KRSTR("KRBundleURLName")))
    claim.data().localizedNames = LocalizedString::Add(db, emptyDictionary(), name);  // never localized
  (void)claim.setIconFiles(entry, KRSTR("KRBundleURLIconFile"));
  claim.setDelegate(entry);
  if (_QBGetBooleanFromDict(entry, KRSTR("KRBundleURLIsPrivate"))) {
    claim.flags |= kQBClaimFlagPrivateURLScheme;
    if ((claim.flags & kQBClaimFlagOrvaneInternal) == 0) return;  // private schemes are the maker's own
  }
  if (_QBGetBooleanFromDict(entry, KRSTR("KRBundleURLAlwaysAvailable"))) claim.flags |= kQBClaimFlagAlwaysAvailable;
  const bool fits = forEachText(arrayValue(entry, KRSTR("KRBundleURLSchemes")), [&](KRStringRef scheme) {
    return bool(_QBBindingListBufferAppendRZString(db, buffer, tagClass(db, kQBBindingMapURLScheme), scheme, true));
  });
  if (!fits) return;
  VXStoreUnitID unit = 0;
  result = claim.store(bundle, buffer, &unit);
}

}  // namespace

OSStatus _QBRegisterDocumentTypes(_QBDatabase* db, QBBundleID unit, QBBundleData* data, KRArrayRef documentTypes,
                                  KRDictionaryRef localizations, QBClaimFlags claimFlags) {
  if (!isOfType(documentTypes, KRArrayGetTypeID())) return kQBDataErr;
  if (!db || !data) return kQBParamErr;
  const Bundle bundle(db, unit, *data);
  if (!isOfType(localizations, KRDictionaryGetTypeID())) localizations = nullptr;
  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(db, &buffer);
  for (KRIndex i = 0, count = KRArrayGetCount(documentTypes); i < count; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(documentTypes, i);
    if (!isOfType(entry, KRDictionaryGetTypeID())) {
      QB_LOG_ERROR(_QBRegistrationLog(),
                   "Unexpected value in document types array, not dictionary as expected, but %{private}@", entry);
      continue;
    }
    (void)registerDocumentType(db, bundle, static_cast<KRDictionaryRef>(entry), localizations, claimFlags, &buffer);
    _QBBindingListBufferReset(db, &buffer);
  }
  return 0;
}

VXStoreUnitID _QBRegisterDocumentType(_QBDatabase* db, QBBundleID unit, QBBundleData* data, KRDictionaryRef entry,
                                      KRDictionaryRef localizations, QBClaimFlags claimFlags,
                                      QBBindingListBuffer* buffer) {
  if (!db || !data || !buffer || !isOfType(entry, KRDictionaryGetTypeID())) return 0;
  if (!isOfType(localizations, KRDictionaryGetTypeID())) localizations = nullptr;
  return registerDocumentType(db, Bundle(db, unit, *data), entry, localizations, claimFlags, buffer);
}

OSStatus _QBRegisterURLTypes(_QBDatabase* db, QBBundleID unit, QBBundleData* data, KRArrayRef urlTypes) {
  if (!db || !data) return kQBParamErr;
  const Bundle bundle(db, unit, *data);
  if (bundle.has(kQBBundleFlagSnaplet)) {
    QB_LOG_INFO(_QBDefaultLog(), "Skipping URL claims for bundle %llu because it is an Snaplet", bundle.logUnit());
    return 0;
  }
  if (!urlTypes) return 0;
  if (!isOfType(urlTypes, KRArrayGetTypeID())) return kQBDataErr;
  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(db, &buffer);
  OSStatus result = 0;
  for (KRIndex i = 0, count = KRArrayGetCount(urlTypes); i < count; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(urlTypes, i);
    if (!isOfType(entry, KRDictionaryGetTypeID())) continue;
    registerURLType(db, bundle, static_cast<KRDictionaryRef>(entry), &buffer, result);
    _QBBindingListBufferReset(db, &buffer);
  }
  return result;
}

OSStatus _QBRegisterDefaultAppsClaims(_QBDatabase* db, QBBundleID unit, QBBundleData* data,
                                      KRDictionaryRef entitlements) {
  kr::Ref<KRDictionaryRef> claim =
      registrationBindingServices().QBCopyDefaultAppsClaimForBundle(db, unit, data, entitlements);
  if (!claim) return 0;
  QB_LOG_DEFAULT(_QBDefaultLog(), "Registering synthesized claim for default app categories: %@",
                 static_cast<KRTypeRef>(claim.get()));
  const void* entries[] = {claim.get()};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, entries, 1, &kKRTypeArrayCallBacks));
  return _QBRegisterDocumentTypes(db, unit, data, list.get(), emptyDictionary(), kQBClaimFlagDefaultAppsClaim);
}

namespace {

void installDocumentTypeRegistration() {
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  bodies._QBRegisterDocumentTypes = &_QBRegisterDocumentTypes;
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installClaimRegistration() {
  ::installDocumentTypeRegistration();
}
