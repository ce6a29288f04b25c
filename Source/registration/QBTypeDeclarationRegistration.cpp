// Registering the type declarations of bundles and plug-ins.
#include "Quaybell/registration/QBTypeDeclarationRegistration.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXArray.h"

// Turns an array of declaration dictionaries into type units and lists them in the array that
// their owner, a bundle or a plug-in, keeps for its types. Both entry points lead to the common
// function and differ in the owner's data they read and in one added flag. A unit is created first
// and appended to the owner's list second, so a failed append has a unit to undo. A declaration
// that fails does not stop the ones after it.
OSStatus _QBRegisterTypeDeclarationsCommon(_QBDatabase* db, VXStoreUnitID declaringUnit, VXArrayID types,
                                           KRArrayRef declarations, KRDictionaryRef localizations,
                                           JWTypeFlags flags) {
  // Nothing to declare, or no list to put it in, counts as success.
  if (!db || !declarations || types == 0) return 0;
  if (KRGetTypeID(declarations) != KRArrayGetTypeID()) return kQBDataErr;
  OSStatus status = 0;
  const KRIndex count = KRArrayGetCount(declarations);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(declarations, i);
    // An element that is not a dictionary is passed on as null instead of being skipped, so the
    // add decides its status.
    KRDictionaryRef declaration =
        element && KRGetTypeID(element) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(element) : nullptr;
    // Starts at 0 for each element, so a unit from the previous round cannot be listed twice.
    JWTypeID unit = 0;
    status = _JWTypeAddWithDeclarationDictionary(db, declaration, localizations, flags, declaringUnit, &unit);
    if (status != 0 || unit == 0) continue;
    // A unit its owner cannot list would outlive the owner: it is removed again.
    if (OSStatus appended = _VXArrayAppendValue(_QBDatabaseGetStore(db), types, unit)) {
      QB_LOG_ERROR(_QBRegistrationLog(), "Could not list type unit %u of unit %u: %d", unsigned(unit),
                   unsigned(declaringUnit), int(appended));
      (void)_JWTypeRemove(db, unit);
      status = appended;
    }
  }
  return status;
}

OSStatus _QBRegisterTypeDeclarationsForBundle(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                              KRArrayRef declarations, KRDictionaryRef localizations,
                                              JWTypeFlags flags) {
  // Missing data becomes list 0, which the common function answers with 0 before it looks at the
  // declarations.
  return _QBRegisterTypeDeclarationsCommon(db, unit, data ? data->types : 0, declarations, localizations, flags);
}

OSStatus _QBRegisterTypeDeclarationsForPlugin(_QBDatabase* db, QBPluginID unit, const QBPluginData* data,
                                              KRArrayRef declarations, KRDictionaryRef localizations,
                                              JWTypeFlags flags) {
  return _QBRegisterTypeDeclarationsCommon(db, unit, data ? data->types : 0, declarations, localizations,
                                           flags | kJWTypeFlagDeclaredByExtension);
}
