// Removing containerized applications by identifier or unit, and registering
// the bundle of an install result.
#include "Quaybell/registration/QBAppUnregistration.h"

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "registration/QBGivenOrOpenedContext.h"
#include "registration/QBInstallResultValues.h"
#include "registration/QBInstallStepLog.h"

using namespace Quaybell;
using namespace Quaybell::Registration;

namespace {

// Unregisters applications and their placeholders and reports in a kind value what was removed and
// what stays behind. Removal by identifier looks up both records, lets the options choose between
// them, and is wrapped by a function that supplies the context and logs the step. Removal by unit
// is told the record and looks for its counterpart only to work out the kind. Registering an
// install result runs the other way, from a path to a node to a new record, in a context of its
// own.
const Log::Handle& log() { return *_QBInstallLog(); }

constexpr uint64_t kFullApplicationLookup = 0x80;
// This value includes the 0x80 of the full lookup and adds 0x400, so a change to the shared bit
// has to be made in both.
constexpr uint64_t kPlaceholderLookup = 0x480;

// The filter passes only records with a container alias, so a bundle that merely shares the
// identifier is not picked for removal.
bool isContainerized(QBContext*, QBBundleID, const QBBundleData* data) {
  return data && data->appContainerAlias != 0;
}

// The empty string lets a format name all of its parts and print nothing for those that don't
// apply.
KRStringRef text(bool value, const char* yes) { return value ? kr::constantString(yes) : KRSTR(""); }

}  // namespace

namespace Quaybell::Registration {

QBBundleID findContainerizedApplication(QBContext* context, KRStringRef bundleIdentifier, bool placeholder,
                                        QBBundleClass bundleClass, const QBBundleData** outData,
                                        KRStringRef filterName) {
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const bool found = _QBBundleFindWithInfoAndNo_IOFilter(
      context, 0, bundleIdentifier, false, bundleClass, placeholder ? kPlaceholderLookup : kFullApplicationLookup,
      _kQBVersionNumberNull, filterName ? filterName : KRSTR("only bundle-containerized bundles"), &isContainerized,
      &unit, &data, nullptr);
  if (!found) return 0;
  if (outData) *outData = data;
  return unit;
}

}  // namespace Quaybell::Registration

OSStatus _QBUnregisterAppWithBundleIDUsingContext(KRStringRef identifier, uint32_t options, QBContext* context,
                                                  uint32_t* outKind) {
  // Both lookups are done before anything is removed, so the choice below rests on the state at
  // the start.
  const QBBundleID placeholder = findContainerizedApplication(context, identifier, true);
  QB_LOG_DEFAULT(log(), "%@ placeholder to remove for %@", text(placeholder, "Found"), identifier);
  QBBundleID app = findContainerizedApplication(context, identifier, false);
  // Only when there is no match in the default class is a VPN plug-in tried. The placeholder
  // lookup has no such second try.
  if (!app) app = findContainerizedApplication(context, identifier, false, kQBBundleClassVPNPlugin);
  QB_LOG_DEFAULT(log(), "%@ app to remove for %@", app ? KRSTR("Found") : KRSTR("No"), identifier);

  // These two look at the low two bits alone, so higher bits don't disturb them, while the third
  // test below compares the whole value.
  const bool placeholderOnly = (options & 3) == kQBUnregisterAppPlaceholderOnly;
  const bool applicationOnly = (options & 3) == kQBUnregisterAppApplicationOnly;
  const bool ifParallel = options == kQBUnregisterAppPlaceholderOnlyIfParallel;
  uint32_t kind = kQBAppUnregisteredNothing;
  OSStatus result = 0;
  // With both present, only the placeholder goes and the kind says that the application remains. A
  // placeholder on its own takes the last branch instead, where the same option gives
  // kQBAppUnregisteredPlaceholder.
  if (placeholder && app && placeholderOnly) {
    result = _QBUnregisterBundle(context, placeholder, 0);
    QB_LOG_DEFAULT(log(), "_QBUnregisterBundle(%@) returned %d for placeholder only", identifier, int(result == 0));
    // The kind is set whatever the status, so it describes a removal only when the function
    // returns 0.
    kind = kQBAppUnregisteredPlaceholderAppRemains;
  } else if (!placeholder && !app) {
    QB_LOG_DEFAULT(log(), "No bundles to remove for %@", identifier);
  } else {
    OSStatus placeholderStatus = 0;
    if (placeholder && !applicationOnly && !ifParallel) {
      placeholderStatus = _QBUnregisterBundle(context, placeholder, 0);
      QB_LOG_DEFAULT(log(), "_QBUnregisterBundle(%@) returned %d for placeholder", identifier,
                     int(placeholderStatus == 0));
      kind = kQBAppUnregisteredPlaceholder;
    }
    // Nothing further is removed here. If only a placeholder exists and the application alone was
    // asked for, the result is 0 and the kind stays kQBAppUnregisteredNothing.
    if (!app || placeholderOnly) {
      QB_LOG_DEFAULT(log(),
                     "no bundles to remove for %@ (found app: %d placeholder: %d app only: %d placeholder only: %d "
                     "placeholder only if parallel: %d)",
                     identifier, int(app != 0), int(placeholder != 0), int(applicationOnly), int(placeholderOnly),
                     int(ifParallel));
      // A failed placeholder removal is the result when nothing else is
      // removed: it must not be reported as success.
      result = placeholderStatus;
    } else {
      result = _QBUnregisterBundle(context, app, 0);
      QB_LOG_DEFAULT(log(), "_QBUnregisterBundle(%@) returned %d for app", identifier, int(result == 0));
      // The placeholder can remain only when it was found and the options excluded it. In the
      // plain case it was dealt with above, and the kind names the application alone.
      kind = applicationOnly && placeholder ? kQBAppUnregisteredAppPlaceholderRemains : kQBAppUnregisteredApp;
    }
  }
  if (outKind) *outKind = kind;
  return result;
}

OSStatus _QBUnregisterAppWithBundleID(QBContext* given, KRStringRef identifier, uint32_t options, uint32_t* outKind) {
  _QBLogStepStart(kInstallStepUnregistration, true, identifier, KRSTR("Beginning _QBUnregisterAppWithBundleID%@%@%@"),
                  text((options & 3) == 1, " (placeholder only)"), text(options == 4, " (placeholder only if parallel)"),
                  text((options & 3) == 2, " (app only)"));
  // The context's status must be checked before its pointer is used, since opening one can fail.
  GivenOrOpenedContext context(given);
  OSStatus result = context.status();
  if (result == 0) {
    // The lookups need an identifier, so null is refused here. In that case outKind is not
    // written.
    if (!identifier) {
      QB_LOG_ERROR(log(), "no bundleID in %s", "_QBUnregisterAppWithBundleID");
      result = kQBParamErr;
    } else {
      result = _QBUnregisterAppWithBundleIDUsingContext(identifier, options, context.get(), outKind);
    }
  }
  // Both outcomes log a finish, so each start logged above has its counterpart.
  if (result == 0) {
    _QBLogStepFinished(kInstallStepUnregistration, true, identifier, KRSTR("Finished _QBUnregisterAppWithBundleID"));
  } else {
    QB_LOG_ERROR(log(), "Quaybell: Failed to unregister app %@ with error %d", identifier, int(result));
    _QBLogStepFinished(kInstallStepUnregistration, false, identifier, KRSTR("Finished _QBUnregisterAppWithBundleID"));
  }
  return result;
}

Boolean _QBUnregisterAppByUnit(QBContext* context, QBBundleID unit, const QBBundleData* data, uint32_t* outKind,
                               kr::Ref<const RZError>* outError) {
  if (!context || !context->db || !data) {
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return false;
  }
  // What is needed from data is read into locals before the removal, so the record isn't read once
  // it is gone.
  const bool removingPlaceholder = (data->_bundleFlags & kQBBundleFlagPlaceholder) != 0;
  const bool removingSystemPlaceholder = data->_clas == kQBBundleClassSystemPlaceholder;
  kr::Ref<KRStringRef> identifier =
      data->base.exactIdentifier ? kr::adopt(_VXStringCopyKRString(context->db->store(), data->base.exactIdentifier))
                                 : nullptr;
  bool parallel = false;
  // The search is for the opposite kind: removing a placeholder looks for the full application,
  // and the reverse. Without an identifier, or for a system placeholder, no counterpart is looked
  // for and parallel stays false.
  if (identifier && !removingSystemPlaceholder) {
    QBBundleID found = 0;
    const QBBundleData* foundData = nullptr;
    parallel = _QBBundleFindWithInfoAndNo_IOFilter(
        context, 0, identifier.get(), false, kQBBundleClassApplication,
        removingPlaceholder ? kFullApplicationLookup : kPlaceholderLookup, _kQBVersionNumberNull, nullptr, {}, &found,
        &foundData, nullptr);
    // The lookup can come back with the very unit being removed, which is no counterpart.
    parallel = parallel && found != unit;
  }
  QB_LOG_DEFAULT(log(),
                 "Will unregister app by unit (0x%llx), removingPlaceholder: %d removingSystemPlaceholder: %d "
                 "foundParallelBundle: %d",
                 static_cast<unsigned long long>(unit), int(removingPlaceholder), int(removingSystemPlaceholder),
                 int(parallel));
  // On failure outKind is left untouched; only the error is set.
  if (const OSStatus status = _QBUnregisterBundle(context, unit, 0)) {
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
    return false;
  }
  // A placeholder with a full application beside it gives kQBAppUnregisteredPlaceholderAppRemains;
  // without one it gives kQBAppUnregisteredPlaceholder.
  if (outKind)
    *outKind = removingPlaceholder ? (parallel ? kQBAppUnregisteredPlaceholderAppRemains : kQBAppUnregisteredPlaceholder)
                                   : (parallel ? kQBAppUnregisteredAppPlaceholderRemains : kQBAppUnregisteredApp);
  return true;
}

Boolean _QBRegisterYNInstallDictionary(KRDictionaryRef dictionary, kr::Ref<const RZError>* outError) {
  KRStringRef path = stringValue(dictionary, "Path");
  KRStringRef identifier = stringValue(dictionary, "KRBundleIdentifier");
  if (!path || !identifier) {
    QB_LOG_ERROR(log(), "Deployra returned result without both bundleID and installation path");
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return false;
  }
  kr::Ref<const RZError> error;
  // This is the status reported if a step before registration fails without supplying an error.
  OSStatus status = kQBParamErr;
  kr::Ref<FSNode> node = FSNode::alloc()->initWithPath(path, 0, &error);
  if (node) {
    QBContext context{};
    // The context is destroyed only if this succeeded, and then before the result is looked at, so
    // both outcomes release it.
    if (_QBContextInitReturningError(&context, &error)) {
      QBBundleID unit = 0;
      status = _QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0x13, dictionary, &unit, nullptr);
      _QBContextDestroy(&context);
      if (status == 0) return true;
    }
  }
  // An error from the node or the context says more than the status and is kept; a failed
  // registration brings only its status, which is wrapped here.
  if (!error) error = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
  QB_LOG_ERROR(log(), "unable to register %@: %@", path, error.get());
  if (outError) *outError = error;
  return false;
}
