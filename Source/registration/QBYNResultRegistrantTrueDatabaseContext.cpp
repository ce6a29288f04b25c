// The daemon's database context of the registrants.
#include "registration/QBYNResultRegistrantTrueDatabaseContext.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "filesystem/FSNode.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBAppUnregistration.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "registration/QBRegistrationEntryPoints.h"
#include "registration/QBRegistrantRecordServices.h"
#include "tables/QBRegistrationServices.h"

namespace Quaybell {

namespace {

// Carries out the registrants' lookups, registrations and removals on one database, held in a
// context that the methods share and pass to the table and registration functions. The results are
// reshaped for the registrants: a unit or 0, a bool, a record, or an action to run afterwards,
// where null means failure. Where the called function returns a bare status, this helper can turn
// it into an error with a debug description, and it does nothing when the caller gave no slot.
// Functions that take the slot themselves are left to fill it.
void setStatusError(kr::Ref<const RZError>* error, OSStatus status, const char* function, const char* text) {
  if (!error) return;
  kr::Ref<KRStringRef> description = kr::makeString(text);
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, description.get(), nullptr, nullptr));
  *error = makeRZError(RZOSStatusErrorDomain, status, function, __LINE__, info.get());
}


}  // namespace

// A null database is accepted here, so methods that read the database directly check for it first.
QBYNResultRegistrantTrueDatabaseContext::QBYNResultRegistrantTrueDatabaseContext(_QBDatabase* database) {
  context_.db = kr::Ref<_QBDatabase>(database);
}

bool QBYNResultRegistrantTrueDatabaseContext::fullBundleExistsForIdentifier(KRStringRef identifier,
                                                                           const FSNode* matchingNode) {
  const QBBundleData* data = nullptr;
  const QBBundleID unit = Registration::findContainerizedApplication(&context_, identifier, false,
                                                                     kQBBundleClassApplication, &data);
  if (!unit) return false;
  if (!matchingNode) return true;
  QBBundleID atNode = 0;
  // With a node given, a match by identifier is not enough: if the identifier leads to unit 12 and
  // the node to unit 15, the answer is false. A failed lookup at the node also gives false.
  return _QBBundleFindWithNode(&context_, matchingNode, &atNode, nullptr) == 0 && atNode == unit;
}

bool QBYNResultRegistrantTrueDatabaseContext::containerizedBundleExistsForIdentifier(KRStringRef identifier) {
  // The calls differ only in their last flag, and either hit is enough. The second search runs
  // only when the first returns 0.
  return Registration::findContainerizedApplication(&context_, identifier, false) != 0 ||
         Registration::findContainerizedApplication(&context_, identifier, true) != 0;
}

QBBundleID QBYNResultRegistrantTrueDatabaseContext::registerBundleNode(FSNode* node, bool inBundleContainer,
                                                                       KRDictionaryRef installDictionary,
                                                                       KRArrayRef /*personas: not used*/,
                                                                       kr::Ref<const RZError>* error) {
  QBBundleID unit = 0;
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
      &context_, node, 0, registrantBundleRegistrationOptions(inBundleContainer), installDictionary, &unit, nullptr);
  // Only a nonzero status produces an error. On success the unit is returned as the registration
  // left it.
  if (status != 0) {
    setStatusError(error, status, "-[QBYNResultRegistrantTrueDatabaseContext registerBundleNode:]",
                   "could not register full bundle unit while registering parallel placeholder");
    return 0;
  }
  return unit;
}

// The error slot goes straight to the registration, so no status is translated here as it is in
// registerBundleNode. The unit argument is left unnamed and has no effect.
bool QBYNResultRegistrantTrueDatabaseContext::registerPluginNode(FSNode* node, KRDictionaryRef installDictionary,
                                                                 VXStoreUnitID, kr::Ref<const RZError>* error) {
  // The registration finds an existing unit at the node itself.
  return _QBRegisterPluginNode(&context_, node, installDictionary, 0x2000000, 0, error);
}

QBBundleID QBYNResultRegistrantTrueDatabaseContext::findApplicationBundleAtNode(const FSNode* node,
                                                                                kr::Ref<const RZError>* error) {
  QBBundleID unit = 0;
  const OSStatus status = _QBBundleFindWithNode(&context_, node, &unit, nullptr);
  if (status == 0 && unit) return unit;
  // A lookup that succeeds but yields unit 0 also counts as not found. The substitute status keeps
  // the error from carrying 0, which would read as success.
  setStatusError(error, status ? status : kQBApplicationNotFoundErr,
                 "-[QBYNResultRegistrantTrueDatabaseContext findApplicationBundleAtNode:error:]",
                 "no application bundle at the node");
  return 0;
}

// The node is the only search value supplied. A failed search gives 0 and no reason, since the
// error slot is not used.
VXStoreUnitID QBYNResultRegistrantTrueDatabaseContext::findPluginAtNode(const FSNode* node, kr::Ref<const RZError>*) {
  QBPluginID unit = 0;
  return _QBPluginFindWithInfo(context_.db.get(), nullptr, nullptr, 0, node, &unit, nullptr) ? unit : 0;
}

kr::Ref<const RZObject> QBYNResultRegistrantTrueDatabaseContext::findContainerizedRecordForBundleUnit(
    QBBundleID unit, kr::Ref<const RZError>* error) {
  return registrantRecordServices().makeApplicationRecord(&context_, unit, error);
}

PostUnregistrationAction QBYNResultRegistrantTrueDatabaseContext::unregisterApplicationWithBundleIdentifier(
    KRStringRef identifier, uint32_t type, kr::Ref<const RZError>* error) {
  const OSStatus status =
      _QBUnregisterAppWithBundleID(&context_, identifier, unregistrationOptionsForType(type), nullptr);
  // Null is the sign of failure, so success has to return something callable even though there is
  // nothing left to do when it is run.
  if (status == 0) return [](const kr::Object*) {};
  setStatusError(error, status, "-[QBYNResultRegistrantTrueDatabaseContext unregisterApplicationWithBundleIdentifier:]",
                 "could not unregister the application");
  return nullptr;
}

PostUnregistrationAction QBYNResultRegistrantTrueDatabaseContext::unregisterApplicationBundleByUnit(
    QBBundleID unit, kr::Ref<const RZError>* error) {
  // The data is fetched before the removal because the removal takes it as an argument. A missing
  // database and an unknown unit end in the same error.
  const QBBundleData* data = context_.db ? _QBBundleGet(context_.db.get(), unit) : nullptr;
  if (!data) {
    QB_LOG_ERROR(*_QBInstallLog(), "couldn't find bundle for unit %llx, but we should have it in this flow!",
                 static_cast<unsigned long long>(unit));
    setStatusError(error, kQBApplicationNotFoundErr,
                   "-[QBYNResultRegistrantTrueDatabaseContext unregisterApplicationBundleByUnit:]", "no bundle data");
    return nullptr;
  }
  // The removal receives the caller's slot, so its failure returns null without setStatusError,
  // which would replace the more specific error.
  if (_QBUnregisterAppByUnit(&context_, unit, data, nullptr, error)) return [](const kr::Object*) {};
  return nullptr;
}

bool QBYNResultRegistrantTrueDatabaseContext::unregisterPluginBundleByUnit(VXStoreUnitID unit,
                                                                           kr::Ref<const RZError>* error) {
  const OSStatus status = _QBPluginUnregister(context_.db.get(), unit);
  if (status == 0) return true;
  setStatusError(error, status, "-[QBYNResultRegistrantTrueDatabaseContext unregisterPluginBundleByUnit:]",
                 "could not unregister the plug-in");
  return false;
}

// Walks the extension point table and hands the block one record per unit, made for that call and
// released after it. Without a database the block is not called.
void QBYNResultRegistrantTrueDatabaseContext::enumerateExtensionPointRecords(
    const std::function<void(const RZObject* record, bool* stop)>& block) {
  _QBDatabase* db = context_.db.get();
  if (!db) return;
  const VXStoreTableID table = db->schema()->extensionPointTable;
  _VXStoreEnumerateUnits(db->store(), table, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
    kr::Ref<const RZObject> record = registrantRecordServices().makeExtensionPointRecord(&context_, table, unit);
    // A unit for which no record can be made is passed over, and the walk goes on.
    if (!record) return;
    // The block gets a flag of its own that starts as false for each record, and the store's flag
    // is touched only to stop the walk.
    bool stopHere = false;
    block(record.get(), &stopHere);
    if (stopHere) *stop = true;
  });
}

bool QBYNResultRegistrantTrueDatabaseContext::registerNonBundledExtensionPointWithIdentifier(
    KRStringRef identifier, uint32_t platform, KRDictionaryRef SDKDictionary, KRURLRef url,
    kr::Ref<const RZError>* error) {
  const OSStatus status = _QBRegisterExtensionPoint(context_.db.get(), 0, identifier, platform, SDKDictionary, url);
  if (status == 0) return true;
  setStatusError(error, status, "-[QBYNResultRegistrantTrueDatabaseContext registerNonBundledExtensionPoint]",
                 "could not register the extension point");
  return false;
}

// Removes every extension point with this identifier that has no parent; those belonging to a
// parent stay. The result is true in all cases, so finding nothing to remove counts as done, and
// the error slot is not used.
bool QBYNResultRegistrantTrueDatabaseContext::unregisterNonBundledExtensionPointWithIdentifier(
    KRStringRef identifier, kr::Ref<const RZError>*) {
  _QBDatabase* db = context_.db.get();
  if (!db || !identifier) return true;
  // Filled during the walk and emptied into removals after it, so the table is not changed while
  // it is being enumerated.
  std::vector<QBExtensionPointID> parentless;
  _VXStoreEnumerateUnits(db->store(), db->schema()->extensionPointTable,
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
                           const QBExtensionPointData* data = _QBGetExtensionPointData(db, unit);
                           // Units with a parent are dropped before their name is copied, and so
                           // are those without an identifier, which have nothing to compare.
                           if (!data || data->parent || !data->identifier) return;
                           kr::Ref<KRStringRef> name = kr::adopt(_VXStringCopyKRString(db->store(), data->identifier));
                           // The name is tested before the comparison because the copy can come
                           // back null. More than one unit can match, and each is collected.
                           if (name && KREqual(name.get(), identifier)) parentless.push_back(unit);
                         });
  for (QBExtensionPointID unit : parentless) _QBExtensionPointRemove(db, unit);
  return true;
}

}  // namespace Quaybell
