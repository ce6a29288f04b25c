// Type units: adding one from a declaration dictionary, removing one,
// reading, enumerating the declarations of an identifier and the binding
// generation; the bodies the tables reach through their type contract, and
// the neighbours' bodies the type core reaches through its own.
#include "types/JWTypeData.h"

#include <cstring>
#include <optional>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBNodeTypeCodes.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSMimicSelector.h"
#include "filesystem/FSNodeSupport.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBTypeServices.h"
#include "tables/QBUnitLayout.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeCaches.h"
#include "types/QBBodies.h"

namespace Quaybell::Types {

const _JWTypeData* typeData(const _QBDatabase* db, JWTypeID unit) noexcept {
  return db ? unitData<_JWTypeData>(db, db->schema()->utypeTable, unit) : nullptr;
}

kr::Ref<KRStringRef> stringText(const _QBDatabase* db, VXStringID string) {
  if (!db || !string) return nullptr;
  return kr::adopt(_VXStringCopyKRString(db->store(), string));
}

kr::Ref<KRStringRef> lowerCasedText(KRStringRef text) {
  if (!text) return nullptr;
  std::string lower(kr::utf8(text));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return kr::makeString(lower);
}

const QBBundleData* bundleData(const _QBDatabase* db, QBBundleID unit) noexcept {
  return db ? unitData<QBBundleData>(db, db->schema()->bundleTable, unit) : nullptr;
}

const QBBundleBaseData* pluginBaseData(_QBDatabase* db, VXStoreUnitID plugin, QBBundleID* outParent) noexcept {
  if (outParent) *outParent = 0;
  if (!db || !plugin) return nullptr;
  const void* bytes = neighbourServices()._QBGetPlugin(db, plugin);
  if (!bytes) return nullptr;
  if (outParent)
    std::memcpy(outParent, static_cast<const uint8_t*>(bytes) + NeighbourServices::kParentBundleOffset,
                sizeof *outParent);
  return static_cast<const QBBundleBaseData*>(bytes);
}

}  // namespace Quaybell::Types

using namespace Quaybell;
using namespace Quaybell::Types;

namespace {

// ---- Reading a declaration dictionary: a value of the wrong class is absent ----

// Keys are KRSTR constants, looked up once each: declarations are read for
// every type a bundle exports or imports.
KRTypeRef valueOfType(KRDictionaryRef dict, KRStringRef key, KRTypeID type) {
  const void* value = KRDictionaryGetValue(dict, key);
  return value && KRGetTypeID(value) == type ? value : nullptr;
}
KRStringRef stringValue(KRDictionaryRef dict, KRStringRef key) {
  return static_cast<KRStringRef>(valueOfType(dict, key, KRStringGetTypeID()));
}
KRDictionaryRef dictionaryValue(KRDictionaryRef dict, KRStringRef key) {
  return static_cast<KRDictionaryRef>(valueOfType(dict, key, KRDictionaryGetTypeID()));
}

bool isDictionary(KRTypeRef value) { return value && KRGetTypeID(value) == KRDictionaryGetTypeID(); }

// The identifier prefixes and the flags they set, compared without case and
// only when the identifier is longer than the prefix. The two foreign
// namespaces are those whose applications declare other vendors' types as
// their own.
struct IdentifierPrefix {
  std::string_view prefix;
  JWTypeFlags flag;
};
constexpr IdentifierPrefix kIdentifierPrefixes[] = {
    {"public.", kJWTypeFlagPublic},
    {kJWTypeForeignTypesPrefix, kJWTypeFlagInvalidRedeclaration},
    {kJWTypeFileTransferPrefix, kJWTypeFlagInvalidRedeclaration},
};

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] | 0x20) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

VXStringID createString(_QBDatabase* db, KRStringRef text) {
  return text ? _QBDatabaseCreateStringForKRString(db, text, false) : 0;
}

// Releases what a unit owns (strings, sub-units, lists), as removal and a
// failed add do. The lists must be unbound already.
void releaseContents(_QBDatabase* db, const _JWTypeData& unit) {
  VXStoreRef store = db->store();
  const VXStringID strings[] = {unit.identifier,      unit.iconFile,       unit.iconName,    unit.glyphName,
                               unit.libraryDelegate, unit.kextIdentifier, unit.referenceURL};
  for (VXStringID string : strings)
    if (string) (void)_VXStringRelease(store, string);  // a string already gone has nothing to release
  if (unit.localizedDescription) LocalizedString::Remove(db, unit.localizedDescription);
  if (unit.icons) _QBPlistRemove(db, unit.icons);
  if (unit.tags) _QBBindingListDestroy(db, unit.tags);
  if (unit.conformsTo) _QBBindingListDestroy(db, unit.conformsTo);
}

void markTypeDeclarationsChanged(_QBDatabase* db) {
  db->setTypeDeclarationsChanged(true);
  clearTypeCaches(db);
}

// The tag classes of a declaration's "JWTypeTagSpecification", in the order
// of their binding maps; the type-identifier and URL-scheme classes are not
// among them.
constexpr QBBindingMapID kTagMaps[] = {kQBBindingMapExtension,         kQBBindingMapOSType,
                                       kQBBindingMapMIME,              kQBBindingMapRZPasteboard,
                                       kQBBindingMapDeviceModelCode,   kQBBindingMapBluetoothVendorProductID};

// Appends one string value, or each string element of an array value, under
// the class; false when the buffer is full.
bool appendStrings(_QBDatabase* db, QBBindingListBuffer& buffer, VXStringID classString, KRTypeRef value,
                   bool lowerCase) {
  if (!value) return true;
  if (KRGetTypeID(value) == KRStringGetTypeID())
    return _QBBindingListBufferAppendRZString(db, &buffer, classString, static_cast<KRStringRef>(value), lowerCase);
  if (KRGetTypeID(value) != KRArrayGetTypeID()) return true;
  const auto array = static_cast<KRArrayRef>(value);
  for (KRIndex i = 0, count = KRArrayGetCount(array); i < count; ++i) {
    const void* element = KRArrayGetValueAtIndex(array, i);
    if (!element || KRGetTypeID(element) != KRStringGetTypeID()) continue;
    if (!_QBBindingListBufferAppendRZString(db, &buffer, classString, static_cast<KRStringRef>(element), lowerCase))
      return false;
  }
  return true;
}

// Fills the unit's fields from the declaration (steps 3 to 12); 0 or the
// failing status, with whatever was made left in unit for the caller to
// release.
QB_NODISCARD OSStatus fillFromDeclaration(_QBDatabase* db, KRDictionaryRef declaration, KRStringRef identifier,
                             KRDictionaryRef localizations, _JWTypeData& unit, QBBindingListBuffer& buffer) {
  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();

  unit.identifier = _QBDatabaseCreateStringForKRString(db, identifier, true);
  if (!unit.identifier) return kQBStoreCannotAllocateErr;
  if (unit.flags & kJWTypeFlagCore) (void)_VXStringMakeConst(store, unit.identifier);  // the core's never go

  const std::string_view text = kr::utf8(identifier);
  for (const IdentifierPrefix& row : kIdentifierPrefixes)
    if (hasPrefixIgnoringCase(text, row.prefix)) unit.flags |= row.flag;

  if (const auto version = static_cast<KRNumberRef>(valueOfType(declaration, KRSTR("JWTypeVersion"), KRNumberGetTypeID()))) {
    int32_t value = 0;
    (void)KRNumberGetValue(version, kKRNumberSInt32Type, &value);  // a lossy conversion still gives its value
    unit.version = value;
    unit.flags |= kJWTypeFlagHasVersion;
  }
  if (unit.flags & kJWTypeFlagCore) {
    const void* wildcard = KRDictionaryGetValue(declaration, KRSTR("JWTypeIsWildcard"));
    if (wildcard && KRGetTypeID(wildcard) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(wildcard)))
      unit.flags |= kJWTypeFlagWildcard;
  }

  if (KRStringRef iconPath = stringValue(declaration, KRSTR("_QBIconPath"))) {
    unit.iconFile = createString(db, iconPath);
    unit.flags |= kJWTypeFlagRelativeIconPath;
  } else {
    unit.iconFile = createString(db, stringValue(declaration, KRSTR("JWTypeIconFile")));
  }
  unit.iconName = createString(db, stringValue(declaration, KRSTR("JWTypeIconName")));
  unit.glyphName = createString(db, stringValue(declaration, KRSTR("JWTypeGlyphName")));
  if (KRDictionaryRef icons = dictionaryValue(declaration, KRSTR("JWTypeIcons"))) unit.icons = _QBPlistAdd(db, icons);

  if (KRStringRef description = stringValue(declaration, KRSTR("JWTypeDescription"))) {
    const void* localized = localizations && isDictionary(localizations)
                                ? KRDictionaryGetValue(localizations, description)
                                : nullptr;
    unit.localizedDescription =
        LocalizedString::Add(db, isDictionary(localized) ? static_cast<KRDictionaryRef>(localized) : nullptr,
                             description);
  }

  unit.libraryDelegate = createString(db, stringValue(declaration, KRSTR("_QBBundleLibraryDelegate")));
  unit.kextIdentifier = createString(db, stringValue(declaration, KRSTR("JWKEXTIdentifier")));
  if (KRDictionaryGetValue(declaration, KRSTR("JWKEXTIdentifier"))) unit.flags |= kJWTypeFlagKEXTIcon;
  if (unit.libraryDelegate) {
    // A library's declaration says itself whose it is.
    unit.flags &= ~kJWTypeFlagOrvaneInternal;
    if (hasPrefixIgnoringCase(kr::utf8(stringValue(declaration, KRSTR("KRBundleIdentifier"))), "com.orvane."))
      unit.flags |= kJWTypeFlagOrvaneInternal;
  }

  if (KRDictionaryRef tags = dictionaryValue(declaration, KRSTR("JWTypeTagSpecification"))) {
    for (QBBindingMapID map : kTagMaps) {
      const VXStringBindingStore& binding = schema.bindingMaps[map];
      kr::Ref<KRStringRef> tagClass = stringText(db, binding.bindingClass);
      if (!tagClass) continue;
      if (!appendStrings(db, buffer, binding.bindingClass, KRDictionaryGetValue(tags, tagClass.get()),
                         binding.isCaseInsensitive))
        return kQBDataErr;
    }
  }
  VXStoreUnitID list = 0;
  OSStatus status = _QBBindingListCreate(db, &buffer, &list);
  unit.tags = list;
  if (status) return status;

  const VXStringID identifierClass = schema.bindingMaps[kQBBindingMapJWX].bindingClass;
  if (!appendStrings(db, buffer, identifierClass, KRDictionaryGetValue(declaration, KRSTR("JWTypeConformsTo")), true))
    return kQBDataErr;
  status = _QBBindingListCreate(db, &buffer, &list);
  unit.conformsTo = list;
  if (status) return status;

  unit.referenceURL = createString(db, stringValue(declaration, KRSTR("JWTypeReferenceURL")));
  return 0;
}

}  // namespace

// ---- Adding ------------------------------------------------------------------------------

OSStatus _JWTypeAdd(_QBDatabase* db, JWTypeID* outUnit, _JWTypeData data) {
  if (!db || !db->store()) return kQBParamErr;
  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();
  data.key = VXBindableKeyMapNextKey(store, &schema.bindableKeyMap);
  data.generation = 1;
  const JWTypeID unit = VXStoreAllocUnitWithData(store, schema.utypeTable, sizeof data, &data);
  if (!unit) return kQBStoreCannotAllocateErr;
  const uint32_t bindable = unit | _JWTypeData::kBindableKind;
  if (OSStatus status = VXMapSetValue(store, &schema.bindableKeyMap, data.key, &bindable)) {
    // Without its key the unit could never be found through the key map.
    (void)VXStoreFreeUnit(store, schema.utypeTable, unit);
    return status;
  }
  markTypeDeclarationsChanged(db);
  if (outUnit) *outUnit = unit;
  return 0;
}

OSStatus _JWTypeAddWithDeclarationDictionary(_QBDatabase* db, KRDictionaryRef declaration,
                                             KRDictionaryRef localizations, JWTypeFlags flags,
                                             VXStoreUnitID declaringUnit, JWTypeID* outUnit) {
  if (outUnit) *outUnit = 0;
  if (!db || !db->store()) return kQBParamErr;
  if (!isDictionary(declaration)) return 0;
  KRStringRef identifier = stringValue(declaration, KRSTR("JWTypeIdentifier"));
  if (!identifier || !_JWTypeIdentifierIsDeclarable(identifier)) return kQBDataErr;

  _JWTypeData unit{};
  // The election alone writes "active" and "overrides-pellmark"; the rest
  // follows from the declaration.
  unit.flags = flags & kJWTypeFlagsOfCaller;
  unit.declaringUnit = declaringUnit;
  static thread_local QBBindingListBuffer buffer;  // 8 KB: kept off the stack
  _QBBindingListBufferInit(db, &buffer);

  OSStatus status = fillFromDeclaration(db, declaration, identifier, localizations, unit, buffer);
  _QBBindingListBufferReset(db, &buffer);
  JWTypeID added = 0;
  if (!status) status = _JWTypeAdd(db, &added, unit);
  if (status) {
    releaseContents(db, unit);
    return status;
  }
  status = _QBBindableActivate(db, added, kQBBindingMapJWX, unit.identifier, _QBBindableComparePriority,
                               kQBBindableStampGeneration);
  if (!status) status = _JWUpdateActiveTypeForIdentifier(db, unit.identifier);
  if (status) {
    // The election restored what stood before; the unit goes with its binding.
    (void)_JWTypeRemove(db, added);  // the unit was stored a moment ago; its removal cannot miss it
    return status;
  }
  if (outUnit) *outUnit = added;
  return 0;
}

// ---- Removing ----------------------------------------------------------------------------

OSStatus _JWTypeRemove(_QBDatabase* db, JWTypeID unit) {
  const _JWTypeData* found = typeData(db, unit);
  if (!found) return kQBStoreMissingErr;
  const _JWTypeData data = *found;  // the unit's bytes move as the store changes
  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();

  (void)VXMapRemoveValue(store, &schema.bindableKeyMap, data.key);  // a key already gone leaves nothing to do
  OSStatus status = 0;
  if (data.identifier) {
    status = _QBBindableDeactivate(db, unit | _JWTypeData::kBindableKind, kQBBindingMapJWX, data.identifier,
                                   kQBBindableStampGeneration);
    if (data.isActive()) status = _JWUpdateActiveTypeForIdentifier(db, data.identifier);
  }
  if (data.tags) status = _QBBindingListDeactivate(db, data.tags, unit);
  if (data.conformsTo) status = _QBBindingListDeactivate(db, data.conformsTo, _JWTypeData::conformanceIdentifier(unit));
  releaseContents(db, data);
  (void)VXStoreFreeUnit(store, schema.utypeTable, unit);  // found above, so it is there to free
  markTypeDeclarationsChanged(db);
  return status;
}

// ---- Reading -------------------------------------------------------------------------------

const _JWTypeData* _JWTypeGet(_QBDatabase* db, JWTypeID unit) { return typeData(db, unit); }

void _JWEnumerateTypesForIdentifier(_QBDatabase* db, VXStringID identifier,
                                    VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block) {
  if (!db || !identifier) return;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapJWX, identifier, [&](uint32_t value, bool* stop) {
    if ((value & 3) != _JWTypeData::kBindableKind || !value) return;
    if (const _JWTypeData* data = typeData(db, value)) block(value, data, stop);
  });
}

void _JWTypeSetGeneration(_QBDatabase* db, JWTypeID unit, uint32_t generation) {
  if (!typeData(db, unit)) return;
  // The unit exists and is 64 bytes long: the write stays inside it.
  (void)_VXStoreWriteToUnit(db->store(), db->schema()->utypeTable, unit, offsetof(_JWTypeData, generation),
                            sizeof generation, &generation);
}

uint32_t _JWTypeGetGeneration(_QBDatabase* db, JWTypeID unit) {
  const _JWTypeData* data = typeData(db, unit);
  return data ? data->generation : 0;
}

// ---- The tables' contract ----------------------------------------------------------------------

namespace {

void installTypeServices() {
  TypeServices bodies;
  bodies._JWTypeRemove = &_JWTypeRemove;
  bodies._JWTypeSetGeneration = &_JWTypeSetGeneration;
  bodies._JWTypeGet = [](_QBDatabase* db, VXStoreUnitID unit) -> const void* { return typeData(db, unit); };
  bodies._JWTypeComparePriority = [](_QBDatabase* dbA, VXStoreUnitID a, _QBDatabase* dbB, VXStoreUnitID b) {
    return _JWTypeComparePriority(dbA, typeData(dbA, a), dbB, typeData(dbB, b));
  };
  bodies._JWGetActiveTypeForIdentifier = [](_QBDatabase* db, VXStringID identifier,
                                            VXStoreUnitID* outType) -> const void* {
    return _JWGetActiveTypeForIdentifier(db, identifier, outType);
  };
  bodies._JWTypeGetActiveIdentifierForTag = [](_QBDatabase* db, KRStringRef tagClass, KRStringRef tag,
                                               VXStoreUnitID conformsTo, uint32_t) -> VXStoreUnitID {
    JWTypeID unit = 0;
    (void)_JWTypeGetActiveIdentifierForTag(db, tagClass, tag, conformsTo, &unit);
    return unit;
  };
  bodies._JWTypeGetTypePackage = &_JWTypeGetTypePackage;
  bodies._JWTypeGetTypeData = &_JWTypeGetTypeData;
  bodies._JWTypeCreateDynamicIdentifierForTag = &_JWTypeCreateDynamicIdentifierForTag;
  bodies._JWTypeIsDynamic = &JWTypeIsDynamic;
  bodies._JWTypeCopyPreferredTagWithClass = &JWTypeCopyPreferredTagWithClass;
  bodies._QBIsKnownExtensionInlineBuffer = &_QBIsKnownExtensionInlineBuffer;
  bodies._JWGetActiveTypeForKRStringIdentifier = [](_QBDatabase* db, KRStringRef identifier,
                                                    VXStoreUnitID* outType) -> const void* {
    return _JWGetActiveTypeForKRStringIdentifier(db, identifier, outType);
  };
  bodies._JWTypeSearchConformingTypesWithBlock = [](_QBDatabase* db, VXStoreUnitID type, int32_t depth, uint32_t,
                                                    const TypeServices::ConformingTypeVisit& visit) {
    (void)_JWTypeSearchConformingTypesWithBlock(
        db, type, depth, nullptr,
        [&](JWTypeID unit, const _JWTypeData* data, int64_t, bool* stop) { visit(unit, data, stop); });
  };
  bodies.JWCreateStringForOSType = [](uint32_t code) { return JWCreateStringForOSType(OSType(code)); };
  bodies.JWTypeCreatePreferredIdentifierForTag = &JWTypeCreatePreferredIdentifierForTag;
  Hooks<TypeServices>::install(bodies);
}

// ---- The type core's contract with the pieces below it ----------------------------------------

// The plug-in table, the bundle table's nodes and the node extras lie below
// the types and cannot see this contract, so the type core installs their
// bodies itself (QBBodies.h); tests still swap fakes in for a scope.
void installNeighbourServices() {
  NeighbourServices bodies = Hooks<NeighbourServices>::get();
  bodies._QBGetPlugin = [](_QBDatabase* db, VXStoreUnitID unit) -> const void* { return _QBGetPlugin(db, unit); };
  bodies._QBPluginCopyNode = &_QBPluginCopyNode;
  bodies._QBBundleCopyNode = [](_QBDatabase* db, QBBundleID unit, VXStringID libraryItem, uint32_t flags,
                                FSNode** outNode) -> OSStatus {
    kr::Ref<FSNode> node;
    const OSStatus status = _QBBundleCopyNode(db, unit, libraryItem, flags != 0, &node);
    if (outNode) *outNode = node.leak();
    return status;
  };
  bodies._QBNodeIsPackageIgnoringTypeDeclarations = &_QBNodeIsPackageIgnoringTypeDeclarations;
  bodies._QBCopySniffedExtensionAndTypeIdentifierForURL = &_QBCopySniffedExtensionAndTypeIdentifierForURL;
  bodies._QBPrepareMimicForBundleClass = &_QBPrepareMimicForBundleClass;
  bodies.FSMimicPopulator_populateSimpleSelector = [](FSMimicPopulator* populator, const char* getter,
                                                      NeighbourServices::ErrorOut error) -> Boolean {
    // A name that is no node operation fails as an operation the populator
    // cannot capture does.
    const std::optional<FSNodeSelector> selector = FSNodeSelectorNamed(getter ? getter : "");
    if (!selector) {
      FSNODE_FAIL(error, kQBParamErr, getter ? getter : "");
      return false;
    }
    return populator->populateSimpleSelector(*selector, error);
  };
  bodies.FSMimicPopulator_populateValueForKey = [](FSMimicPopulator* populator, KRStringRef key,
                                                   NeighbourServices::ErrorOut error) -> Boolean {
    return populator->populateValueForKey(key, error);
  };
  bodies._QBIsKnownFileTypeCode = &_QBIsKnownFileTypeCode;
  bodies._QBIsKnownMIMEType = &_QBIsKnownMIMEType;
  Hooks<NeighbourServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installJWTypeData() {
  ::installTypeServices();
  ::installNeighbourServices();
}
