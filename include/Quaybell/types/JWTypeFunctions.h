// JWTypeFunctions.h — the exported type functions over identifier strings:
// identifier tests, tag to identifier and back, the hierarchy, declarations
// and descriptions, suggested file names and device identifiers.
//
// What they guarantee: each answers on the caller's thread from the mapped
// database, mostly through a type record of the identifier
// (Quaybell/types/JWTypeRecord.h); a function with Create or Copy in its name
// returns an owned reference. A missing argument, or an identifier that no
// record can stand for, gives null (false, 0); none reports an error but
// where an error out-parameter is listed.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/types/JWTypeConstants.h"

QB_EXTERN_C_BEGIN

// ---- Identifier tests -------------------------------------------------------------------

// -1 not valid, 2 dynamic, 1 declared, 0 valid and undeclared.
QB_EXPORT int32_t _JWTypeGetStatus(KRStringRef identifier);
QB_EXPORT Boolean JWTypeIsDeclared(KRStringRef identifier);
// The same non-null object, or texts equal ignoring case; false with a null.
QB_EXPORT Boolean JWTypeEqual(KRStringRef a, KRStringRef b);
// Equal identifiers hash alike.
QB_EXPORT KRHashCode _JWTypeHash(KRStringRef identifier);
QB_EXPORT Boolean _JWTypeIsWildcard(KRStringRef identifier);
// Prints the identifier's description on the standard error.
QB_EXPORT void JWTypeShow(KRStringRef identifier);

// ---- Tags -----------------------------------------------------------------------------------

// The active declaration's identifier, else a dynamic one (owned).
QB_EXPORT KRStringRef JWTypeCreatePreferredIdentifierForTag(KRStringRef tagClass, KRStringRef tag,
                                                            KRStringRef conformingTo);
// A new mutable array of the identifiers, best first.
QB_EXPORT KRArrayRef JWTypeCreateAllIdentifiersForTag(KRStringRef tagClass, KRStringRef tag, KRStringRef conformingTo);
QB_EXPORT KRArrayRef JWTypeCopyAllTagsWithClass(KRStringRef identifier, KRStringRef tagClass);
QB_EXPORT KRStringRef JWTypeCopyPreferredTagWithClass(KRStringRef identifier, KRStringRef tagClass);
// Dynamic identifiers of the type's tags (under data, package or folder), or
// NULL when there are none.
QB_EXPORT KRArrayRef _JWTypeCopyDynamicIdentifiersForTags(KRStringRef identifier);

// ---- Hierarchy ---------------------------------------------------------------------------------

QB_EXPORT KRArrayRef JWTypeCopyParentIdentifiers(KRStringRef identifier);
QB_EXPORT KRArrayRef JWTypeCopyChildIdentifiers(KRStringRef identifier);
QB_EXPORT KRSetRef _JWTypeCopyPedigreeSet(KRStringRef identifier);
// Never NULL: an invalid identifier gives itself, a valid one without
// record none.
QB_EXPORT KRArrayRef _JWTypeCopyPedigree(KRStringRef identifier);

// ---- Declarations ----------------------------------------------------------------------------------

QB_EXPORT KRStringRef JWTypeCopyDescription(KRStringRef identifier);
QB_EXPORT KRDictionaryRef _JWTypeCopyDescriptionLocalizationDictionary(KRStringRef identifier);
QB_EXPORT KRDictionaryRef JWTypeCopyDeclaration(KRStringRef identifier);
// The declaring bundle record's URL, else where the declaring bundle's
// bookmark resolves to (under the library delegate path when there is one).
QB_EXPORT KRURLRef JWTypeCopyDeclaringBundleURL(KRStringRef identifier);
QB_EXPORT KRURLRef _JWTypeCopyIconFileURL(KRStringRef identifier);
// The record's icon dictionary's "JWTypeIconName" and "JWTypeGlyphName".
QB_EXPORT KRStringRef _JWTypeCopyIconName(KRStringRef identifier);
QB_EXPORT KRStringRef _JWTypeCopyGlyphName(KRStringRef identifier);
// A new mutable array of every active declaration's identifier, in store
// order; NULL when the database cannot be had.
QB_EXPORT KRArrayRef _JWCopyDeclaredTypeIdentifiers(void);
// Does nothing (logged on internal builds).
QB_EXPORT void _JWTypePrecachePropertiesOfIdentifiers(KRArrayRef identifiers);

// ---- Kinds, file names and devices -----------------------------------------------------------------

// The kind strings of an item that does not exist; none (with the error) until
// binding evaluation is in the process.
QB_EXPORT KRStringRef _JWTypeCopyKindStringForNonMaterializedItem(KRStringRef identifier, KRArrayRef localizations,
                                                                  kr::Ref<const RZError>* outError);
QB_EXPORT KRDictionaryRef _JWTypeCopyKindStringDictionaryForNonMaterializedItem(KRStringRef identifier,
                                                                                kr::Ref<const RZError>* outError);
// The identifier of the promise at the URL, or NULL with the error.
QB_EXPORT KRStringRef _JWTypeCopyIdentifierForPromiseAtURL(KRURLRef url, kr::Ref<const RZError>* outError);
// The name with the type's preferred filename extension appended, else a
// copy of the name; NULL without a name.
QB_EXPORT KRStringRef _JWTypeCreateSuggestedFilename(KRStringRef name, KRStringRef identifier);
// "public.device": this platform keeps no table of device models.
QB_EXPORT KRStringRef _QBCreateDeviceTypeIdentifierWithModelCode(KRStringRef modelCode);
QB_EXPORT KRStringRef _QBCreateDeviceTypeIdentifierWithModelCodeAndColorComponents(KRStringRef modelCode,
                                                                                   const uint8_t* rgb);

QB_EXTERN_C_END
