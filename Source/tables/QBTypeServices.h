// QBTypeServices.h — what the tables ask of type identifiers, whose
// subsystem (types) sits above them and installs these bodies from its QBBodies.h
// (Quaybell::Hooks<TypeServices>::install). Until then each entry is absent:
// statuses kHookAbsentStatus, units 0, data and strings null, nothing
// changed.
//
// Entries (argument and result types as the types subsystem answers them):
//   _JWTypeRemove (database, type unit) → 0, a binding status, or -9499 for a
//     unit that does not exist; removes the unit with what it owns.
//   _JWTypeSetGeneration (database, type unit, generation): stores the
//     unit's binding generation (its second word).
//   _JWTypeGet (database, type unit) → the unit's bytes, or none; the tables
//     read its generation (offset 4) and identifier string (offset 12).
//   _JWTypeComparePriority (database, type unit A, database, type unit B) →
//     1 when A's declaration outranks B's, -1 when B's outranks A's, 0 equal.
//   _JWGetActiveTypeForIdentifier (database, identifier as a store string,
//     out type unit) → the active type's bytes, or none; the out type unit
//     receives the active unit, 0 when there is none.
//   _JWTypeGetActiveIdentifierForTag (database, tag class text, tag text,
//     type unit the result must conform to or 0, options 0) → the active type
//     unit declaring the tag, or 0.
//   _JWTypeGetTypePackage, _JWTypeGetTypeData (database) → the type units of
//     "com.orvane.package" and "public.data".
//   _JWTypeCreateDynamicIdentifierForTag (context, tag class, tag, conforming
//     identifier) → a new dynamic type identifier (owned), or none.
//   _JWTypeIsDynamic (identifier) → whether it is a dynamic type identifier.
//   _JWTypeCopyPreferredTagWithClass (identifier, tag class) → the
//     identifier's preferred tag of that class (owned), or none.
//   _QBIsKnownExtensionInlineBuffer (context, inline buffer over an
//     extension) → whether the extension, lower-cased, is a string of binding
//     map 1 that has bindings; NO for a null context or buffer or an empty
//     range.
//   _JWGetActiveTypeForKRStringIdentifier (database, identifier text, out type
//     unit) → the active type's bytes, or none (out 0): the identifier is
//     looked up lower-cased without making a store string.
//   _JWTypeSearchConformingTypesWithBlock (database, type unit, depth (-1:
//     any), options, block(type unit, type bytes, stop)): visits the types
//     that conform to the unit; the block reads the flags word (offset 8; bit
//     0x20: declared by the built-in types bundle) and the identifier.
//   JWCreateStringForOSType (four-character code) → its four characters as a
//     new string (owned), or none.
//   JWTypeCreatePreferredIdentifierForTag (tag class, tag, conforming-to
//     identifier or none) → the preferred type identifier of the tag (owned),
//     or none.
#pragma once

#include <functional>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

class _QBDatabase;
struct QBContext;

namespace Quaybell {

struct TypeServices {
  // The fields the tables read of a type unit's bytes.
  static constexpr uint32_t kGenerationOffset = 4;
  static constexpr uint32_t kIdentifierOffset = 12;
  static constexpr uint32_t kFlagsOffset = 8;
  static constexpr uint32_t kFlagCore = 0x20;  // declared by the built-in types bundle
  // The identifiers of the package and data types.
  static constexpr const char* kPackageIdentifier = "com.orvane.package";
  static constexpr const char* kDataIdentifier = "public.data";
  // The identifiers whose icons stand for bundle classes in the dump.
  static constexpr const char* kApplicationBundleIdentifier = "com.orvane.application-bundle";
  static constexpr const char* kLibraryFolderIdentifier = "com.orvane.library-folder";
  static constexpr const char* kPluginBundleIdentifier = "com.orvane.plugin";
  static constexpr const char* kAppCategoryIdentifier = "public.app-category";
  // Tag classes.
  static constexpr const char* kTagClassFilenameExtension = "public.filename-extension";
  static constexpr const char* kTagClassOSType = "com.orvane.ostype";
  static constexpr const char* kTagClassMIMEType = "public.mime-type";

  using ConformingTypeVisit = std::function<void(VXStoreUnitID type, const void* typeData, bool* stop)>;

  OSStatus (*_JWTypeRemove)(_QBDatabase* db, VXStoreUnitID type) = [](_QBDatabase*, VXStoreUnitID) {
    return kHookAbsentStatus;
  };
  void (*_JWTypeSetGeneration)(_QBDatabase* db, VXStoreUnitID type, uint32_t generation) =
      [](_QBDatabase*, VXStoreUnitID, uint32_t) {};
  const void* (*_JWTypeGet)(_QBDatabase* db, VXStoreUnitID type) = [](_QBDatabase*, VXStoreUnitID) -> const void* {
    return nullptr;
  };
  int8_t (*_JWTypeComparePriority)(_QBDatabase* dbA, VXStoreUnitID a, _QBDatabase* dbB, VXStoreUnitID b) =
      [](_QBDatabase*, VXStoreUnitID, _QBDatabase*, VXStoreUnitID) -> int8_t { return 0; };
  const void* (*_JWGetActiveTypeForIdentifier)(_QBDatabase* db, VXStringID identifier, VXStoreUnitID* outType) =
      [](_QBDatabase*, VXStringID, VXStoreUnitID* outType) -> const void* {
    if (outType) *outType = 0;
    return nullptr;
  };
  VXStoreUnitID (*_JWTypeGetActiveIdentifierForTag)(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag,
                                                    VXStoreUnitID conformsTo, uint32_t options) =
      [](_QBDatabase*, KRStringRef, KRStringRef, VXStoreUnitID, uint32_t) -> VXStoreUnitID { return 0; };
  VXStoreUnitID (*_JWTypeGetTypePackage)(_QBDatabase* db) = [](_QBDatabase*) -> VXStoreUnitID { return 0; };
  VXStoreUnitID (*_JWTypeGetTypeData)(_QBDatabase* db) = [](_QBDatabase*) -> VXStoreUnitID { return 0; };
  KRStringRef (*_JWTypeCreateDynamicIdentifierForTag)(QBContext* context, KRStringRef tagClass, KRStringRef tag,
                                                      KRStringRef conformingIdentifier) =
      [](QBContext*, KRStringRef, KRStringRef, KRStringRef) -> KRStringRef { return nullptr; };
  Boolean (*_JWTypeIsDynamic)(KRStringRef identifier) = [](KRStringRef) -> Boolean { return false; };
  KRStringRef (*_JWTypeCopyPreferredTagWithClass)(KRStringRef identifier, KRStringRef tagClass) =
      [](KRStringRef, KRStringRef) -> KRStringRef { return nullptr; };
  Boolean (*_QBIsKnownExtensionInlineBuffer)(QBContext* context, KRStringInlineBuffer* extension) =
      [](QBContext*, KRStringInlineBuffer*) -> Boolean { return false; };
  const void* (*_JWGetActiveTypeForKRStringIdentifier)(_QBDatabase* db, KRStringRef identifier,
                                                       VXStoreUnitID* outType) =
      [](_QBDatabase*, KRStringRef, VXStoreUnitID* outType) -> const void* {
    if (outType) *outType = 0;
    return nullptr;
  };
  void (*_JWTypeSearchConformingTypesWithBlock)(_QBDatabase* db, VXStoreUnitID type, int32_t depth, uint32_t options,
                                                const ConformingTypeVisit& block) =
      [](_QBDatabase*, VXStoreUnitID, int32_t, uint32_t, const ConformingTypeVisit&) {};
  KRStringRef (*JWCreateStringForOSType)(uint32_t code) = [](uint32_t) -> KRStringRef { return nullptr; };
  KRStringRef (*JWTypeCreatePreferredIdentifierForTag)(KRStringRef tagClass, KRStringRef tag,
                                                       KRStringRef conformingTo) =
      [](KRStringRef, KRStringRef, KRStringRef) -> KRStringRef { return nullptr; };
};

inline const TypeServices& typeServices() noexcept { return Hooks<TypeServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::TypeServices, _JWTypeRemove, _JWTypeSetGeneration, _JWTypeGet, _JWTypeComparePriority,
    _JWGetActiveTypeForIdentifier, _JWTypeGetActiveIdentifierForTag, _JWTypeGetTypePackage, _JWTypeGetTypeData,
    _JWTypeCreateDynamicIdentifierForTag, _JWTypeIsDynamic, _JWTypeCopyPreferredTagWithClass,
    _QBIsKnownExtensionInlineBuffer, _JWGetActiveTypeForKRStringIdentifier, _JWTypeSearchConformingTypesWithBlock,
    JWCreateStringForOSType, JWTypeCreatePreferredIdentifierForTag);
