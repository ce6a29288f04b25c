// JWTypeLookup.h — the reading side of the type table: the active
// declaration of an identifier, the declarations bound to a tag, the
// well-known types, the icon and description a type inherits from its
// ancestors, the cheap tests of whether a tag means anything to the
// database, and four-character codes as strings.
//
// What a lookup guarantees:
// - It reads the store in place and takes no lock: the active declaration of
//   each identifier, the conformance answers and the well-known units are
//   kept in the database's lock-free caches, which every change of the type
//   declarations empties. Lookups by identifier, by tag and of well-known
//   types allocate nothing.
// - Unit data handed out points into the mapped store and stays valid while
//   the database (its store) does; a process's mapped store never changes
//   under it.
// - Every function runs on the caller's thread, on any thread at once.
//   A missing database, tag, tag class or block answers null, 0 or NO and
//   does nothing.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/types/JWTypeData.h"

struct QBContext;

// The well-known types' slots in the caches of a database.
typedef uint32_t JWWellKnownType;
enum : JWWellKnownType {
  kJWWellKnownApplication = 0,       // "com.orvane.application"
  kJWWellKnownUnixExecutable,        // "public.unix-executable"
  kJWWellKnownWindowsExecutable,     // kJWTypeWindowsExecutableIdentifier
  kJWWellKnownLocalizableNameBundle, // "com.orvane.localizable-name-bundle"
  kJWWellKnownData,                  // "public.data"
  kJWWellKnownFolder,                // "public.folder"
  kJWWellKnownPackage,               // "com.orvane.package"
  kJWWellKnownResolvable,            // "com.orvane.resolvable"
  kJWWellKnownDirectory,             // "public.directory"
  kJWWellKnownAVCHDCollection,       // "public.avchd-collection"
  kJWWellKnownCaseInsensitiveText,   // "public.case-insensitive-text"
  kJWWellKnownVolume,                // "public.volume"
  kJWWellKnownSymbolicLink,          // "public.symlink"
  kJWWellKnownAliasFile,             // "com.orvane.alias-file"
  kJWWellKnownDataContainer,         // "com.orvane.data-container"
  kJWWellKnownTypeCount,
};

// The identifier that the built-in types bundle declares for the Windows
// executable type of _JWTypeGetTypeWindowsExecutable.
#define kJWTypeWindowsExecutableIdentifier "com.orvane.windows-executable"

QB_EXTERN_C_BEGIN

// ---- By identifier ------------------------------------------------------------------

// The active declaration of an identifier (a store string), or NULL;
// *outUnit (optional) receives its unit, 0 when none.
QB_EXPORT const _JWTypeData* _JWGetActiveTypeForIdentifier(_QBDatabase* db, VXStringID identifier,
                                                           JWTypeID* outUnit);
// The same for a text, looked up lower-cased; a text the store does not hold
// gives NULL and leaves *outUnit alone.
QB_EXPORT const _JWTypeData* _JWGetActiveTypeForKRStringIdentifier(_QBDatabase* db, KRStringRef identifier,
                                                                   JWTypeID* outUnit);
// _JWEnumerateTypesForIdentifier for a text looked up lower-cased.
QB_EXPORT void _JWEnumerateTypesForKRStringIdentifier(
    _QBDatabase* db, KRStringRef identifier, VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block);
// Every active unit of the type table, in the store's unit order.
QB_EXPORT void _JWEnumerateActiveTypes(_QBDatabase* db,
                                       VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block);

// ---- By tag ---------------------------------------------------------------------------

// Every type unit bound to the tag in the map of the tag class (any of the
// eight tag maps), best first; the tag is folded for the case-insensitive
// maps.
QB_EXPORT void _JWEnumerateTypesForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag,
                                       VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block);
// The first active unit bound to the tag that conforms to conformingTo (any
// unit when 0), or NULL; *outUnit (optional) receives its unit.
QB_EXPORT const _JWTypeData* _JWTypeGetActiveIdentifierForTag(_QBDatabase* db, KRStringRef tagClass,
                                                              KRStringRef tag, JWTypeID conformingTo,
                                                              JWTypeID* outUnit);

// ---- Well-known types ---------------------------------------------------------------------

// The slot's unit when it is not 0; otherwise the identifier's active unit,
// stored into the slot (0 when not declared).
QB_EXPORT JWTypeID _JWTypeGetCachedType(_QBDatabase* db, KRStringRef identifier, JWWellKnownType slot);
QB_EXPORT JWTypeID _JWTypeGetTypeApplication(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeUnixExecutable(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeWindowsExecutable(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeLocalizableNameBundle(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeData(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeFolder(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypePackage(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeResolvable(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeDirectory(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeAVCHDCollection(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeCaseInsensitiveText(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeVolume(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeSymbolicLink(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeAliasFile(_QBDatabase* db);
QB_EXPORT JWTypeID _JWTypeGetTypeDataContainer(_QBDatabase* db);

// ---- Inherited values ----------------------------------------------------------------------

// The nearest type with an icon file: the identifier's active declaration, its
// ancestors (depth 32), or for a dynamic identifier its parents and theirs;
// NULL when none has one. *outUnit (optional) receives its unit.
QB_EXPORT const _JWTypeData* _JWGetActiveTypeWithIconForRZStringIdentifier(_QBDatabase* db, KRStringRef identifier,
                                                                           JWTypeID* outUnit);
// A new mutable array (owned) with the unit's icon file text, empty when it
// has none; NULL without a database or data.
QB_EXPORT KRMutableArrayRef _JWTypeGetIconNames(_QBDatabase* db, const _JWTypeData* data);
// The icon or glyph name (owned: a new string), NULL when unset.
QB_EXPORT KRStringRef _JWTypeGetIconName(_QBDatabase* db, const _JWTypeData* data);
QB_EXPORT KRStringRef _JWTypeGetGlyphName(_QBDatabase* db, const _JWTypeData* data);
// The localized-string unit that describes the type: its own, else its
// nearest ancestor's (depth 32); 0 when none.
QB_EXPORT _QBLocalizedStringID _JWGetLocalizedDescription(_QBDatabase* db, JWTypeID unit);

// ---- Known tags ----------------------------------------------------------------------

// The type-identifier map lists a binding for exactly these bytes.
QB_EXPORT Boolean _QBIsKnownJWX(QBContext* context, KRStringRef text);
// The filename-extension map lists a binding for the extension lower-cased;
// NO for an empty or missing one.
QB_EXPORT Boolean _QBIsKnownExtensionKRString(QBContext* context, KRStringRef extension);
QB_EXPORT Boolean _QBIsKnownExtensionInlineBuffer(QBContext* context, KRStringInlineBuffer* buffer);
// An extension of 12 to 128 characters whose last "-" (not its first
// character) is followed by 1 to 20 ASCII letters and digits and preceded by
// an extension that an active type declares.
QB_EXPORT Boolean _JWExtensionLooksLikeAppendedRandomness(QBContext* context, KRStringRef extension);

// ---- Four-character codes --------------------------------------------------------------

// _QBGetRawOSTypeForPossibleString.
QB_EXPORT OSType JWGetOSTypeFromString(KRStringRef text);
// A new string of the code's characters (Roman encoding when a byte has its
// high bit set); the empty string for 0.
QB_EXPORT KRStringRef JWCreateStringForOSType(OSType code);
// A new string of the code's four bytes in the Roman encoding; "????" for 0.
QB_EXPORT KRStringRef _QBCopyStringForOSType(OSType code);

QB_EXTERN_C_END

// The validators of outside values: each opens a context on the default
// service domain for the call (NO when none opens).
class QB_EXPORT QBTypeValidator {
 public:
  // NO for 0 and "????"; otherwise whether the OSType map knows the code.
  static bool ValidateFileType(OSType code);
  // Whether the filename-extension map knows the extension (any case).
  static bool ValidateExtension(KRStringRef extension);
  // Whether the MIME-type map, or the type-identifier map, knows the text
  // exactly as given: the maps hold lower-case strings, so a text in another
  // case is unknown.
  static bool ValidateMIMEType(KRTypeRef type);
  static bool ValidateJWX(KRTypeRef identifier);
};
