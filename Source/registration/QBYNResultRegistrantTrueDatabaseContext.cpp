// The daemon's database context of the registrants.
#include "registration/QBYNResultRegistrantTrueDatabaseContext.h"

#include "Quaybell/base/QBErrors.h"
#include "base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "filesystem/FSNode.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/registration/QBAppUnregistration.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "registration/QBRegistrationEntryPoints.h"
#include "tables/QBRegistrationServices.h"

namespace Quaybell {

namespace {

// An error of the OSStatus domain with the status, naming the operation and
// the line that failed, with the explanation as its debug description.
void setStatusError(kr::Ref<const RZError>* error, OSStatus status, const char* operation, int line,
                    const char* explanation) {
  if (error) *error = makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, operation, line, explanation);
}

constexpr const char* kRegisterBundleNode =
    "-[QBYNResultRegistrantTrueDatabaseContext "
    "registerBundleNodeReinitializingContext:inBundleContainer:installDictionary:personasWithAttributes:error:]";
constexpr const char* kFindApplicationBundleAtNode =
    "-[QBYNResultRegistrantTrueDatabaseContext findApplicationBundleAtNode:error:]";
constexpr const char* kUnregisterApplicationWithBundleIdentifier =
    "-[QBYNResultRegistrantTrueDatabaseContext unregisterApplicationWithBundleIdentifier:type:error:]";
constexpr const char* kUnregisterApplicationBundleByUnit =
    "-[QBYNResultRegistrantTrueDatabaseContext unregisterApplicationBundleByUnit:error:]";
constexpr const char* kUnregisterPluginBundleByUnit =
    "-[QBYNResultRegistrantTrueDatabaseContext unregisterPluginBundleByUnit:error:]";
constexpr const char* kRegisterNonBundledExtensionPoint =
    "-[QBYNResultRegistrantTrueDatabaseContext "
    "registerNonBundledExtensionPointWithIdentifier:platform:SDKDict:url:error:]";

}  // namespace

// A null database is accepted here, so methods that read the database directly check for it first.
QBYNResultRegistrantTrueDatabaseContext::QBYNResultRegistrantTrueDatabaseContext(_QBDatabase* database) {
  context_.db = kr::Ref<_QBDatabase>(database);
}

bool QBYNResultRegistrantTrueDatabaseContext::fullBundleExistsForIdentifier(KRStringRef identifier,
                                                                           const FSNode* matchingNode) {
  const QBBundleID unit = Registration::findContainerizedApplication(
      &context_, identifier, false, kQBBundleClassApplication, nullptr, KRSTR("must be in bundle container"));
  if (!unit) return false;
  if (!matchingNode) return true;
  // The bundle that was found must be the one at the node.
  kr::Ref<FSNode> node;
  return _QBBundleCopyNode(context_.db.get(), unit, 0, false, &node) == 0 && node && node->equals(*matchingNode);
}

bool QBYNResultRegistrantTrueDatabaseContext::containerizedBundleExistsForIdentifier(KRStringRef identifier) {
  KRStringRef filter = KRSTR("app in container");
  return Registration::findContainerizedApplication(&context_, identifier, false, kQBBundleClassApplication, nullptr,
                                                    filter) != 0 ||
         Registration::findContainerizedApplication(&context_, identifier, true, kQBBundleClassApplication, nullptr,
                                                    filter) != 0;
}

QBBundleID QBYNResultRegistrantTrueDatabaseContext::registerBundleNode(FSNode* node, bool inBundleContainer,
                                                                       KRDictionaryRef installDictionary,
                                                                       KRArrayRef /*personas: not used*/,
                                                                       kr::Ref<const RZError>* error) {
  QBBundleID unit = 0;
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
      &context_, node, 0, registrantBundleRegistrationOptions(inBundleContainer), installDictionary, &unit, nullptr);
  if (status != 0) {
    setStatusError(error, status, kRegisterBundleNode, __LINE__,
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
  setStatusError(error, status ? status : kQBApplicationNotFoundErr, kFindApplicationBundleAtNode, __LINE__,
                 "no application bundle at the node");
  return 0;
}

VXStoreUnitID QBYNResultRegistrantTrueDatabaseContext::findPluginAtNode(const FSNode* node, kr::Ref<const RZError>*) {
  QBPluginID unit = 0;
  if (!context_.db || !node) return 0;
  return _QBPluginFindWithInfo(context_.db.get(), nullptr, nullptr, 0, node, &unit, nullptr) ? unit : 0;
}

const QBPluginData* QBYNResultRegistrantTrueDatabaseContext::pluginDataForPlugin(VXStoreUnitID plugin) {
  return context_.db && plugin ? _QBGetPlugin(context_.db.get(), plugin) : nullptr;
}

kr::Ref<const RZObject> QBYNResultRegistrantTrueDatabaseContext::findContainerizedRecordForBundleUnit(
    QBBundleID unit, kr::Ref<const RZError>* error) {
  kr::Ref<QBApplicationRecord> record = QBApplicationRecord::_initWithContext(&context_, unit, nullptr, error);
  return kr::Ref<const RZObject>(record.get());
}

PostUnregistrationAction QBYNResultRegistrantTrueDatabaseContext::unregisterApplicationWithBundleIdentifier(
    KRStringRef identifier, uint32_t type, kr::Ref<const RZError>* error) {
  const OSStatus status =
      _QBUnregisterAppWithBundleID(&context_, identifier, unregistrationOptionsForType(type), nullptr);
  if (status == 0) return [](const kr::Object*) {};
  setStatusError(error, status, kUnregisterApplicationWithBundleIdentifier, __LINE__,
                 "could not unregister the application");
  return nullptr;
}

PostUnregistrationAction QBYNResultRegistrantTrueDatabaseContext::unregisterApplicationBundleByUnit(
    QBBundleID unit, kr::Ref<const RZError>* error) {
  const QBBundleData* data = context_.db ? _QBBundleGet(context_.db.get(), unit) : nullptr;
  if (!data) {
    QB_LOG_ERROR(*_QBInstallLog(), "couldn't find bundle for unit %llx, but we should have it in this flow!",
                 static_cast<unsigned long long>(unit));
    setStatusError(error, kQBApplicationNotFoundErr, kUnregisterApplicationBundleByUnit, __LINE__, "no bundle data");
    return nullptr;
  }
  if (_QBUnregisterAppByUnit(&context_, unit, data, nullptr, error)) return [](const kr::Object*) {};
  return nullptr;
}

bool QBYNResultRegistrantTrueDatabaseContext::unregisterPluginBundleByUnit(VXStoreUnitID unit,
                                                                           kr::Ref<const RZError>* error) {
  const OSStatus status = _QBPluginUnregister(context_.db.get(), unit);
  if (status == 0) return true;
  setStatusError(error, status, kUnregisterPluginBundleByUnit, __LINE__, "could not unregister the plug-in");
  return false;
}

void QBYNResultRegistrantTrueDatabaseContext::enumerateExtensionPointRecords(
    const std::function<void(const RZObject* record, bool* stop)>& block) {
  _QBDatabase* db = context_.db.get();
  if (!db) return;
  _VXStoreEnumerateUnits(db->store(), db->schema()->extensionPointTable,
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
                           kr::Ref<QBExtensionPointRecord> record = QBExtensionPointRecord::make(&context_, unit);
                           if (!record) return;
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
  setStatusError(error, status, kRegisterNonBundledExtensionPoint, __LINE__, "could not register the extension point");
  return false;
}

// Removes every extension point with this identifier that has no parent; those belonging to a
// parent stay. The result is true in all cases, so finding nothing to remove counts as done, and
// the error slot is not used.
bool QBYNResultRegistrantTrueDatabaseContext::unregisterNonBundledExtensionPointWithIdentifier(
    KRStringRef identifier, kr::Ref<const RZError>*) {
  _QBDatabase* db = context_.db.get();
  if (!db || !identifier) return true;
  // Collected first: a removal during the enumeration would change the table
  // being walked.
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
