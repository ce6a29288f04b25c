// QBTypeDeclarationRegistration.h — turning the type declarations a bundle or
// a plug-in exports or imports into type units listed in its types array.
//
// These run inside the caller's write (the daemon's execution context, or a
// process that owns its database) and take no locks of their own. Each
// declaration is handed to the type core, which builds, binds and elects its
// unit; every unit it stands up is appended to the owner's types array, in
// the order of the declarations, so that the owner's removal takes it away.
// A declaration the type core refuses leaves nothing behind and never stops
// the declarations after it. An owner without a types array (0) registers
// nothing.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/types/JWTypeData.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// The shared body: 0 and nothing done without database, declarations or
// types array; -10817 when declarations is not an array; otherwise the
// status of the last element's add (0 for an empty array), an element that is
// not a dictionary counting as absent. localizations maps an unlocalized
// description to its localizations (may be NULL).
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterTypeDeclarationsCommon(_QBDatabase* db, VXStoreUnitID declaringUnit,
                                                                   VXArrayID types, KRArrayRef declarations,
                                                                   KRDictionaryRef localizations, JWTypeFlags flags);
// The bundle's form, over data's types array (none without data).
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterTypeDeclarationsForBundle(_QBDatabase* db, QBBundleID unit,
                                                                      const QBBundleData* data,
                                                                      KRArrayRef declarations,
                                                                      KRDictionaryRef localizations, JWTypeFlags flags);
// The plug-in's form, over data's types array (none without data), with
// "declared-by-extension" always added to flags.
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterTypeDeclarationsForPlugin(_QBDatabase* db, QBPluginID unit,
                                                                      const QBPluginData* data,
                                                                      KRArrayRef declarations,
                                                                      KRDictionaryRef localizations, JWTypeFlags flags);

QB_EXTERN_C_END
