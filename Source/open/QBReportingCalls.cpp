// The request path's event stamping, error reporting, read-me, user-activity
// and "optc" operations in the open core's calls (see QBReportingCalls.h).
#include "open/QBReportingCalls.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/RZUserActivity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBEventAnnotation.h"
#include "Quaybell/open/QBOpenDiagnostics.h"
#include "Quaybell/open/QBOpenErrors.h"
#include "Quaybell/open/QBRecentItems.h"
#include "Quaybell/open/QBUserActivityEvents.h"

namespace Quaybell::Open {

namespace {

constexpr OSStatus kActivityRefusedData = kQBDataErr;

// The activity's data: an empty one when it carries none; -10817 for an
// object that is not an activity.
kr::Ref<KRDataRef> dataForUserActivity(KRTypeRef activity, kr::Ref<const RZError>* error) {
  const kr::Object* object = rz::object(activity);
  // A null activity is refused like an object of another class. The error is filled only when the
  // caller passed a place for it.
  if (!object || !rz::isKindOf(object, RZUserActivity::staticClass())) {
    if (error) _QBGetRZErrorFromOSStatus(kActivityRefusedData, error);
    return nullptr;
  }
  KRDataRef data = static_cast<const RZUserActivity*>(object)->data();
  // Returning an empty data object keeps null free to mean refusal alone.
  return data ? kr::Ref<KRDataRef>(data) : kr::adopt(KRDataCreate(nullptr, nullptr, 0));
}

}  // namespace

// Assigns without looking at what a member held, so an override must be set after this runs.
void installReportingCalls(RoutingCalls& c) {
  c.annotateAndSendWithOptions = &_QBAnnotateAndSendOrvaneEventWithOptions;
  c.restoreApplicationType = [](const QBLaunchPSN& psn) { restoreTALApplicationToForegroundStatusIfNecessary(&psn); };
  c.canSandboxedApplicationSendEvent = &canSandboxedApplicationSendEvent;
  c.targetCheck = &_QBCheckOrvaneEventIsOkayForTargetApplication;
  c.createErrorDict = [](QBContext* context, OSStatus status, OVEventID action, const FSNode* node, QBBundleID unit) {
    // The created dictionary's reference is adopted, so the caller's kr::Ref releases it.
    return kr::adopt(_QBCreateErrorDict(context, status, action, node, unit));
  };
  c.errorDictPost = &_QBErrorDictPost;
  c.genericReadMeNodeForBundle = &_QBGetGenericReadMeNodeForBundle;
  c.optcEventHandler = &_OPTCEventHandler;
  c.optcSecurityHandler = &_OPTCEventSecurityHandler;
  c.dataForUserActivity = &dataForUserActivity;
  c.open2AppendDiagnostics = &appendOpenDiagnostic;
  c.createAnnotations = &_QBCreateAnnotations;
  c.errorStatusIsDisplayedToUser = &_QBErrorStatusIsDisplayedToUser;
  c.errorDictAddItem = [](KRMutableDictionaryRef dictionary, const FSNode* document, KRURLRef url) {
    // The document wins when both are given; the URL is used only without one.
    if (document)
      _QBErrorDictAddDocument(dictionary, document);
    else
      _QBErrorDictAddURL(dictionary, url);
  };
  c.postOpenErrorIfPresentable = &_QBPostOpenErrorIfPresentable;
  c.generateAnnotations = [](const OrvaneEvent* event, const audit_token_t* token, OVDesc* outAnnotation) {
    return generateAnnotations(event, token, outAnnotation);
  };
  c.mergeAnnotation = [](OrvaneEvent* event, const OVDesc* annotation) { return mergeAnnotation(event, annotation); };
  c.addNodesToRecentsAfterOpening = &_QBAddNodesToRecentsAfterOpening;
}

}  // namespace Quaybell::Open
