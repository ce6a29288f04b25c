// The daemon's database context of the registrants.
#include "registration/QBYNResultRegistrantTrueDatabaseContext.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "registration/QBRegistrantRecordServices.h"
#include "tables/QBRegistrationServices.h"

namespace Quaybell {

namespace {

void setStatusError(kr::Ref<const RZError>* error, OSStatus status, const char* function, const char* text) {
  if (!error) return;
  kr::Ref<KRStringRef> description = kr::makeString(text);
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, description.get(), nullptr, nullptr));
  *error = makeRZError(RZOSStatusErrorDomain, status, function, __LINE__, info.get());
}

// The operations whose engines are not in this library yet.
void setUnavailable(kr::Ref<const RZError>* error, const char* operation) { setHookAbsentError(error, operation); }

}  // namespace

QBYNResultRegistrantTrueDatabaseContext::QBYNResultRegistrantTrueDatabaseContext(_QBDatabase* database) {
  context_.db = kr::Ref<_QBDatabase>(database);
}

bool QBYNResultRegistrantTrueDatabaseContext::fullBundleExistsForIdentifier(KRStringRef, const FSNode*) {
  return false;
}

bool QBYNResultRegistrantTrueDatabaseContext::containerizedBundleExistsForIdentifier(KRStringRef) { return false; }

QBBundleID QBYNResultRegistrantTrueDatabaseContext::registerBundleNode(FSNode* node, bool inBundleContainer,
                                                                       KRDictionaryRef installDictionary,
                                                                       KRArrayRef /*personas: not used*/,
                                                                       kr::Ref<const RZError>* error) {
  QBBundleID unit = 0;
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
      &context_, node, 0, registrantBundleRegistrationOptions(inBundleContainer), installDictionary, &unit, nullptr);
  if (status != 0) {
    setStatusError(error, status, "-[QBYNResultRegistrantTrueDatabaseContext registerBundleNode:]",
                   "could not register full bundle unit while registering parallel placeholder");
    return 0;
  }
  return unit;
}

bool QBYNResultRegistrantTrueDatabaseContext::registerPluginNode(FSNode*, KRDictionaryRef, VXStoreUnitID,
                                                                 kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBRegisterPluginNode");
  return false;
}

QBBundleID QBYNResultRegistrantTrueDatabaseContext::findApplicationBundleAtNode(const FSNode*,
                                                                                kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBBundleFindWithNode");
  return 0;
}

VXStoreUnitID QBYNResultRegistrantTrueDatabaseContext::findPluginAtNode(const FSNode*, kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBPluginFindWithInfo");
  return 0;
}

kr::Ref<const RZObject> QBYNResultRegistrantTrueDatabaseContext::findContainerizedRecordForBundleUnit(
    QBBundleID unit, kr::Ref<const RZError>* error) {
  return registrantRecordServices().makeApplicationRecord(&context_, unit, error);
}

PostUnregistrationAction QBYNResultRegistrantTrueDatabaseContext::unregisterApplicationWithBundleIdentifier(
    KRStringRef, uint32_t, kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBUnregisterAppWithBundleID");
  return nullptr;
}

PostUnregistrationAction QBYNResultRegistrantTrueDatabaseContext::unregisterApplicationBundleByUnit(
    QBBundleID, kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBUnregisterAppByUnit");
  return nullptr;
}

bool QBYNResultRegistrantTrueDatabaseContext::unregisterPluginBundleByUnit(VXStoreUnitID,
                                                                           kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBPluginUnregister");
  return false;
}

void QBYNResultRegistrantTrueDatabaseContext::enumerateExtensionPointRecords(
    const std::function<void(const RZObject* record, bool* stop)>& block) {
  _QBDatabase* db = context_.db.get();
  if (!db) return;
  const VXStoreTableID table = db->schema()->extensionPointTable;
  _VXStoreEnumerateUnits(db->store(), table, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
    kr::Ref<const RZObject> record = registrantRecordServices().makeExtensionPointRecord(&context_, table, unit);
    if (!record) return;
    bool stopHere = false;
    block(record.get(), &stopHere);
    if (stopHere) *stop = true;
  });
}

bool QBYNResultRegistrantTrueDatabaseContext::registerNonBundledExtensionPointWithIdentifier(
    KRStringRef, uint32_t, KRDictionaryRef, KRURLRef, kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBRegisterExtensionPoint");
  return false;
}

bool QBYNResultRegistrantTrueDatabaseContext::unregisterNonBundledExtensionPointWithIdentifier(
    KRStringRef, kr::Ref<const RZError>* error) {
  setUnavailable(error, "_QBExtensionPointRemove");
  return false;
}

}  // namespace Quaybell
