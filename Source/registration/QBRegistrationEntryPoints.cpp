// The exported registration functions and their internal forms: bundles by
// URL or node through find-or-register, stand-alone plug-ins, extension
// points without a parent, and the operations on every bundle below a
// folder.
#include "Quaybell/registration/QBRegistrationEntryPoints.h"

#include <string>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBInvalidParameter.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "registration/QBBundleLibraries.h"
#include "registration/QBRegistrationDispatch.h"
#include "registration/QBRegistrationEntryPoints.h"
#include "tables/QBRegistrationServices.h"
#include "registration/QBBodies.h"

namespace {

using namespace Quaybell;

// The status of a Boolean result: 0, or its error's status.
OSStatus statusOf(bool succeeded, const RZError* error) {
  if (succeeded) return 0;
  // A failure that stored no error still becomes a nonzero status, so a caller that tests only the
  // status cannot take it for success.
  return error ? _QBGetOSStatusFromRZError(error) : kQBUnknownError;
}

// Stores the error of the status.
void failWith(OSStatus status, kr::Ref<const RZError>* error) {
  // A null error pointer makes this a no-op, which lets the failure paths below call it without
  // testing the pointer first.
  if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
}

// The caller's context, or one opened on the default service domain.
Database::Context givenOrOpened(QBContext* given) { return given ? Database::Context(given) : Database::Context(); }

// Whether the path lies inside the folder written with its closing "/".
bool liesInside(std::string_view path, std::string_view folder) {
  // The folder must already end with "/". With "/A/", "/A/B" lies inside, "/AB/C" differs at the
  // third byte, and "/A/" itself fails the length test, so a folder never lies inside itself.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

// ---- Bundles -----------------------------------------------------------------------

Boolean _QBRegisterBundleURL(QBContext* context, KRURLRef url, uint32_t options, KRDictionaryRef installationDictionary,
                             kr::Ref<const RZError>* error) {
  if (!url) {
    failWith(kQBParamErr, error);
    return false;
  }
  // String and base are copied separately, so a relative URL stays relative to the same base.
  // Without the force bit this only holds another reference to the caller's URL.
  kr::Ref<KRURLRef> fresh = (options & kQBRegisterForce)
                                ? kr::adopt(KRURLCreateWithString(nullptr, KRURLGetString(url), KRURLGetBaseURL(url)))
                                : kr::Ref<KRURLRef>(url);
  // If the copy could not be made, the caller's own URL is used instead of failing.
  kr::Ref<FSNode> node = FSNode::nodeWithURL(fresh ? fresh.get() : url, 0, error);
  if (!node) {
    // An error stored by the node lookup is more precise and is kept; kQBParamErr fills in only
    // where none was stored.
    if (!error || !*error) failWith(kQBParamErr, error);
    return false;
  }
  return _QBRegisterBundleNode(context, node.get(), options, installationDictionary, error);
}

Boolean _QBRegisterBundleNode(QBContext* given, FSNode* node, uint32_t options, KRDictionaryRef installationDictionary,
                              kr::Ref<const RZError>* error) {
  // A context opened here ends when this function returns, so c must not be kept by anything that
  // outlives the call.
  Database::Context context = givenOrOpened(given);
  QBContext* c = context;
  if (!c) {
    // A missing context whose status is 0 is reported as kQBUnknownError, because an error
    // carrying status 0 would read as success once converted back.
    failWith(context.status() ? context.status() : kQBUnknownError, error);
    return false;
  }
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(c, node, 0, options,
                                                                             installationDictionary, nullptr, nullptr);
  if (status == 0) return true;
  if (status == kQBBundleClassNotRegisteredErr) {
    // Only an index still at -1 after the lookup leads to the library road. An item the library
    // already lists, at index 0 for example, falls through and reports the original status.
    long index = -1;
    kr::Ref<KRStringRef> library = _QBGetLibraryBundleIdentifierAndItemIndexForNode(c, node, &index);
    // From here the library's result and error replace the node's. The caller's options and
    // installation dictionary are not passed on; the library is registered with the force bit
    // alone.
    if (library && index == -1) return _QBRegisterLibrary(c, library.get(), kQBRegisterForce, error);
  }
  failWith(status, error);
  return false;
}

Boolean _QBBundleUpdateIfNeeded(QBContext* context, uint32_t* ioBundle, uint32_t options, kr::Ref<const RZError>* error) {
  QB_REQUIRE_PARAMETER(context != nullptr, "ioContext != NULL", "QBRegistration");
  QB_REQUIRE_PARAMETER(ioBundle != nullptr, "ioBundle != NULL", "QBRegistration");
  QB_REQUIRE_PARAMETER(*ioBundle != 0, "*ioBundle != kVXStoreNullID", "QBRegistration");
  _QBDatabase* db = context->db.get();
  // Units collected for a batch can be gone by the time their turn comes, so the unit is looked up
  // again before its node is resolved.
  if (!db || !_QBBundleGet(db, *ioBundle)) {
    failWith(kQBStoreMissingErr, error);
    return false;
  }
  kr::Ref<FSNode> node;
  // The location comes from the unit's own record, so callers need to know only the unit.
  if (OSStatus status = _QBBundleCopyNode(db, *ioBundle, 0, false, &node)) {
    failWith(status, error);
    return false;
  }
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(context, node.get(), 0, options, nullptr,
                                                                             ioBundle, nullptr);
  if (status == 0) return true;
  failWith(status, error);
  return false;
}

// ---- Plug-ins ----------------------------------------------------------------------

Boolean _QBRegisterPluginNode(QBContext* context, FSNode* node, KRDictionaryRef installationDictionary,
                              uint32_t options, uint32_t existingPluginUnit, kr::Ref<const RZError>* error) {
  // Unlike _QBRegisterBundleNode, this function opens no context of its own: the caller must
  // supply one that already has a database.
  if (!context || !context->db || !node) {
    failWith(kQBParamErr, error);
    return false;
  }
  // The bookmark is made before the container is looked up, so a node that cannot be bookmarked
  // fails before a container may be registered for it.
  kr::Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, error);
  if (!bookmark) return false;
  QBContainerID container = 0;
  if (!_QBContainerFindOrRegisterWithNode(context, node, options, &container, nullptr, nullptr, error)) return false;
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::initRequest(
      kQBRegistrationActionRegisterPlugin, kQBBundleClassDWQService, container, existingPluginUnit);
  request->options = options;
  // Finding nothing is not a failure: the unit stays 0 and the request goes on without naming a
  // plug-in to replace.
  if (request->bundleUnit == 0) {
    QBPluginID found = 0;
    if (_QBPluginFindWithInfo(context->db.get(), nullptr, nullptr, 0, node, &found, nullptr)) request->bundleUnit = found;
  }
  // The path is not used. Asking for it here gives the caller the node's own error, where the
  // dispatch below could return only a status.
  if (!node->pathWithError(error)) return false;
  uint32_t unit = 0;
  const OSStatus status = _QBRegisterDirectoryNode(context, node, request.get(), bookmark.get(), installationDictionary,
                                                   nullptr, nullptr, &unit);
  if (status == 0) return true;
  failWith(status, error);
  return false;
}

// ---- Bundles below a folder --------------------------------------------------------

std::vector<uint32_t> _QBFindBundlesInDirectoryPath_NoIO(_QBDatabase* db, KRStringRef path) {
  std::vector<uint32_t> units;
  if (!db || !path) return units;
  std::string folder(kr::utf8(path));
  // "/Apps" becomes "/Apps/", so that "/Apps2/X" does not match; an empty path becomes "/". The
  // empty test must come first, since back() on an empty string is undefined.
  if (folder.empty() || folder.back() != '/') folder += '/';
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data || !data->base.bookmark) return;
    // Despite the "Get" in its name, the call's result is adopted, so the reference is released
    // here on each pass.
    kr::Ref<KRStringRef> recorded = kr::adopt(_QBAliasGetPath(db, data->base.bookmark));
    // Unit numbers rather than data pointers leave the enumeration, so that each unit can be
    // looked up afresh after the store has changed.
    if (recorded && liesInside(kr::utf8(recorded.get()), folder)) units.push_back(unit);
  });
  return units;
}

Boolean _QBModifyURLsRelativeToURLCommon(KRURLRef base, const QBRelativeURLAction& action, long* countOut,
                                         kr::Ref<const RZError>* error) {
  QB_REQUIRE_PARAMETER(base != nullptr, "inBaseURL != NULL", "QBExternalPriv");
  Database::Context context;
  QBContext* c = context;
  if (!c) {
    if (error) *error = kr::Ref<const RZError>(context.error());
    return false;
  }
  kr::Ref<FSNode> node = FSNode::nodeWithURL(base, 0, error);
  kr::Ref<KRStringRef> path = node ? node->pathWithError(error) : nullptr;
  if (!path) return false;
  const std::vector<uint32_t> units = _QBFindBundlesInDirectoryPath_NoIO(c->db.get(), path.get());
  // The action returns nothing, so a unit that fails does not stop the ones after it. The count is
  // of units found, not of successes: with three found and one refused, the result is still true
  // and the count 3.
  for (uint32_t unit : units) action(c, unit);
  if (countOut) *countOut = long(units.size());
  return true;
}

// ---- Exported functions ------------------------------------------------------------

OSStatus QBRegisterURL(KRURLRef url, Boolean update) {
  kr::Ref<const RZError> error;
  // The update flag only adds the force bit, which also makes _QBRegisterBundleURL work on a fresh
  // copy of the URL.
  const uint32_t options = kQBRegisterPublicInterface | (update ? uint32_t(kQBRegisterForce) : 0u);
  const bool registered = _QBRegisterBundleURL(nullptr, url, options, nullptr, &error);
  return statusOf(registered, error.get());
}

OSStatus QBRegisterFSRef(const FSRef* reference, Boolean update) {
  return FSShimFSRef(reference, 0, [&](KRURLRef url) { return QBRegisterURL(url, update); });
}

OSStatus _QBRegisterURLWithOptions(KRURLRef url, uint32_t options) {
  kr::Ref<const RZError> error;
  // The public-interface bit is added whatever the caller passes; the daemon's handler for a peer
  // registering itself, for one, calls with either 0 or kQBRegisterTrusted.
  const bool registered = _QBRegisterBundleURL(nullptr, url, options | kQBRegisterPublicInterface, nullptr, &error);
  return statusOf(registered, error.get());
}

OSStatus _QBRegisterPluginURL(KRURLRef url) {
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url, 0, &error) : nullptr;
  // A null URL never reaches the node lookup and leaves no error, which is how it ends as
  // kQBParamErr.
  if (!node) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBParamErr;
  QBContext context;
  // After a successful init, each way out has to pass _QBContextDestroy; a return added between
  // the two must destroy the context itself. The error is a separate reference and remains
  // readable afterwards.
  if (OSStatus status = _QBContextInit(&context)) return status;
  const bool registered = _QBRegisterPluginNode(&context, node.get(), nullptr, 0, 0, &error);
  _QBContextDestroy(&context);
  return statusOf(registered, error.get());
}

OSStatus _QBRegisterExtensionPointInfo(KRStringRef identifier, KRDictionaryRef SDKDictionary) {
  // The form without a platform argument registers for platform 1, with no parent bundle and no
  // declaring URL.
  return _QBRegisterExtensionPoint(nullptr, 0, identifier, 1, SDKDictionary, nullptr);
}

OSStatus _QBRegisterPlatformExtensionPointInfo(KRStringRef identifier, uint32_t platform, KRDictionaryRef SDKDictionary) {
  return _QBRegisterExtensionPoint(nullptr, 0, identifier, platform, SDKDictionary, nullptr);
}

OSStatus _QBRegisterPlatformFrameworkExtensionPointInfo(KRStringRef identifier, uint32_t platform, KRURLRef frameworkURL,
                                                        KRDictionaryRef SDKDictionary) {
  QB_LOG_DEBUG(*_QBExtensionsLog(),
               "%s Registering extension point with identifier '%@' platform: %d url '%@' SDK Dictionary: %@",
               __PRETTY_FUNCTION__, identifier, int(platform), frameworkURL, SDKDictionary);
  return _QBRegisterExtensionPoint(nullptr, 0, identifier, platform, SDKDictionary, frameworkURL);
}

Boolean _QBUnregisterURLsRelativeToURL(KRURLRef base, uint32_t options, void*, long* countOut,
                                       kr::Ref<const RZError>* outError) {
  const uint32_t each = options | kQBRegisterReinitializeContext | kQBRegisterPublicInterface;
  // The status of each removal is dropped, so outError tells only of a context, node or path that
  // could not be had.
  return _QBModifyURLsRelativeToURLCommon(
      base, [each](QBContext* context, uint32_t unit) { (void)_QBUnregisterBundle(context, unit, each); }, countOut,
      outError);
}

Boolean _QBUpdateRegistrationForURLsRelativeToURL(KRURLRef base, uint32_t options, void*, long* countOut,
                                                  kr::Ref<const RZError>* outError) {
  const uint32_t each = options | kQBRegisterReinitializeContext | kQBRegisterPublicInterface;
  // The address passed is that of the lambda's own parameter, so a changed unit number is written
  // there and lost when the call ends; the collected list stays as it was.
  return _QBModifyURLsRelativeToURLCommon(
      base, [each](QBContext* context, uint32_t unit) { (void)_QBBundleUpdateIfNeeded(context, &unit, each, nullptr); },
      countOut, outError);
}

namespace {

void installEntryPoints() {
  // The current table is read, one entry replaced and the whole written back, which preserves
  // entries installed earlier. Starting from an empty table would wipe them.
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  // The entry's fourth argument is ignored, and bundles registered through this road carry no
  // installation dictionary.
  bodies._QBRegisterBundleNode = [](QBContext* context, FSNode* node, uint32_t options, uint32_t,
                                    kr::Ref<const RZError>* outError) -> Boolean {
    return _QBRegisterBundleNode(context, node, options, nullptr, outError);
  };
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installRegistrationEntryPoints() {
  ::installEntryPoints();
}
