// The workspace's open operations: URLs through the completion-handler open
// function, user activities on their own serial queue, and the forms this
// platform does not carry out.
#include "Quaybell/proxies/QBApplicationWorkspace+Open.h"

#include <memory>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/open/QBOpenCompletionHandlers.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"
#include "base/QBErrors.h"
#include "base/QBServiceReplies.h"
#include "base/QBLogging.h"
#include "daemon/QBDOpenService.h"
#include "database/QBMapDBDomain.h"
#include "proxies/QBProxySupport.h"

namespace {

constexpr const char* kSource = "QBApplicationWorkspace";

// The text of the failed condition becomes the message. Callers rely on the raise not returning:
// openUserActivityWithUUID dereferences its record right after the checks.
void require(bool condition, const char* function, const char* text) {
  if (!condition) Quaybell::Proxies::raiseInvalidParameter(function, kSource, text);
}

// A null source gives a new empty dictionary, so callers can pass optional options straight in.
// Otherwise the entries go into a copy, and changes made to it do not reach the caller's
// dictionary.
kr::Ref<KRMutableDictionaryRef> mutableDictionary(KRDictionaryRef from) {
  return kr::adopt(from ? KRDictionaryCreateMutableCopy(nullptr, 0, from)
                        : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                    &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<const RZError> osStatusError(int64_t code, std::string_view debugDescription, const char* function) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, code, function, __LINE__, debugDescription);
}

// The result of a URL open that an application took.
kr::Ref<KRDictionaryRef> resultDictionary(QBASNRef asn, bool launched) {
  // Built in a mutable dictionary and returned as an immutable copy. The process serial number is
  // stored as given, so callers make sure it is not null before coming here.
  kr::Ref<KRMutableDictionaryRef> result = mutableDictionary(nullptr);
  KRDictionarySetValue(result.get(), KRSTR("newProcessSerialNumber"), asn);
  KRDictionarySetValue(result.get(), KRSTR("processWasLaunched"), launched ? kKRBooleanTrue : kKRBooleanFalse);
  return kr::adopt(KRDictionaryCreateCopy(nullptr, result.get()));
}

}  // namespace

// ---- URLs ----

kr::Ref<KRDictionaryRef> QBApplicationWorkspaceOpen::optionsFromOpenConfiguration(
    const _QBOpenConfiguration* configuration) {
  // The three UI permissions are switched on whatever the configuration says; only the override
  // flag and the referrer depend on it.
  kr::Ref<KRMutableDictionaryRef> options = mutableDictionary(nullptr);
  KRDictionarySetValue(options.get(), _kQBOpenOptionAllowLoginUIKey, kKRBooleanTrue);
  KRDictionarySetValue(options.get(), _kQBOpenOptionAllowErrorUIKey, kKRBooleanTrue);
  KRDictionarySetValue(options.get(), _kQBOpenOptionAllowConflictResolutionUIKey, kKRBooleanTrue);
  // No configuration means that overrides are allowed. They are turned off only by a configuration
  // that says so.
  const bool overrides = !configuration || configuration->allowURLOverrides();
  KRDictionarySetValue(options.get(), _kQBOpenOptionEnableURLOverridesKey, overrides ? kKRBooleanTrue : kKRBooleanFalse);
  // The referrer key is left out when there is no referrer, because a dictionary of this kind
  // cannot hold a null value.
  if (configuration && configuration->referrerURL())
    KRDictionarySetValue(options.get(), KRSTR("_kQBOpenOptionReferrerURLKey"), configuration->referrerURL());
  return kr::adopt(KRDictionaryCreateCopy(nullptr, options.get()));
}

void QBApplicationWorkspaceOpen::commonClientOpenURL(KRURLRef url, KRDictionaryRef options,
                                                     const _QBOpenConfiguration*, bool synchronous,
                                                     const URLOpenCompletion& completion) const {
  require(url != nullptr, "-[QBApplicationWorkspace commonClientOpenURL:options:configuration:synchronous:completionHandler:]",
          "url != nil");
  // Holds its own reference to the options; it may be null when the open is asynchronous and the
  // caller gave none.
  kr::Ref<KRDictionaryRef> effective(options);
  // The synchronous flag is added to a copy, which leaves the caller's dictionary unchanged. An
  // asynchronous open passes the options through as they are.
  if (synchronous) {
    kr::Ref<KRMutableDictionaryRef> copy = mutableDictionary(options);
    KRDictionarySetValue(copy.get(), _kQBOpenOptionSynchronousKey, kKRBooleanTrue);
    effective = kr::adopt(KRDictionaryCreateCopy(nullptr, copy.get()));
  }
  QB_LOG_DEBUG(_QBDefaultLog(), "Opening URL %{private}@ with default options synchronous: %u",
               Quaybell::loggableURL(url).get(), unsigned(synchronous));
  // The open may complete after this method has returned, and the failure log still needs the URL,
  // so the block holds a reference of its own.
  kr::Ref<KRURLRef> kept(url);
  _QBOpenURLWithCompletionHandler(url, effective.get(), [kept, completion](QBASNRef asn, uint8_t launched,
                                                                           const RZError* error) {
    kr::Ref<KRDictionaryRef> result;
    // Success is judged by the serial number, not by the error. Without one, the result stays null
    // and the failure is logged.
    if (asn)
      result = resultDictionary(asn, launched != 0);
    else
      QB_LOG_ERROR(_QBDefaultLog(), "Failed to open URL %{private}@: %{public}@", kept.get(), error);
    // The result belongs to this block and is released when it ends, so a completion that needs it
    // longer must take its own reference. The synchronous openURL below does exactly that.
    if (completion) completion(result.get(), error);
  });
}

void QBApplicationWorkspaceOpen::openURL(KRURLRef url, const _QBOpenConfiguration* configuration,
                                         const URLOpenCompletion& completion) const {
  // The configuration takes effect through the options built here; commonClientOpenURL does not
  // read the configuration parameter itself.
  commonClientOpenURL(url, optionsFromOpenConfiguration(configuration).get(), configuration, false, completion);
}

kr::Ref<KRDictionaryRef> QBApplicationWorkspaceOpen::openURL(KRURLRef url, const _QBOpenConfiguration* configuration,
                                                             kr::Ref<const RZError>* outError) const {
  // The synchronous open has completed when commonClientOpenURL returns.
  kr::Ref<KRDictionaryRef> result;
  kr::Ref<const RZError> error;
  // Passing true for synchronous is what permits the block to capture locals by reference. With an
  // asynchronous open it could write to them after this frame is gone.
  commonClientOpenURL(url, optionsFromOpenConfiguration(configuration).get(), configuration, true,
                      [&](KRDictionaryRef delivered, const RZError* failure) {
                        // Own references are taken, because the delivered dictionary is released
                        // once the callback ends.
                        result = kr::Ref<KRDictionaryRef>(delivered);
                        error = kr::Ref<const RZError>(failure);
                      });
  // Written after a success too, so an old error in the caller's variable is replaced, by null if
  // the open reported none.
  if (outError) *outError = std::move(error);
  return result;
}

bool QBApplicationWorkspaceOpen::openURLWithOptions(KRURLRef, KRDictionaryRef, kr::Ref<const RZError>* outError) const {
  // The URL and the options are ignored: the method reports kQBUnimplementedErr when there is a
  // place for it, and returns false.
  if (outError)
    *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, kQBUnimplementedErr,
                                      "-[QBApplicationWorkspace openURL:withOptions:error:]", __LINE__);
  return false;
}

bool QBApplicationWorkspaceOpen::openSensitiveURLWithOptions(KRURLRef url, KRDictionaryRef options,
                                                             kr::Ref<const RZError>* error) const {
  // The option is set on a copy of the caller's options, and the work is left to
  // openURLWithOptions. The outcome is therefore that method's false and its unimplemented error.
  kr::Ref<KRMutableDictionaryRef> sensitive = mutableDictionary(options);
  KRDictionarySetValue(sensitive.get(), KRSTR("QBOpenSensitiveURLOption"), kKRBooleanTrue);
  return openURLWithOptions(url, sensitive.get(), error);
}

// ---- Applications ----

void _QBCommonOpenApplicationWithBundleIdentifier(const QBApplicationWorkspaceOpen*, KRStringRef bundleIdentifier,
                                                  const _QBOpenConfiguration*,
                                                  const QBApplicationWorkspaceOpen::OpenCompletion& completion) {
  // Checked before the completion, so a null identifier raises even when nobody waits for a
  // result.
  require(bundleIdentifier != nullptr, "_QBCommonOpenApplicationWithBundleIdentifier", "bundleIdentifier != nil");
  if (!completion) return;
  // The error is held in a local so that it lives through the completion call, which happens
  // before this function returns.
  kr::Ref<const RZError> error = Quaybell::makeRZError(RZOSStatusErrorDomain, kQBUnimplementedErr,
                                                       "_QBCommonOpenApplicationWithBundleIdentifier", __LINE__);
  completion(false, error.get());
}

void QBApplicationWorkspaceOpen::openApplicationWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                     const _QBOpenConfiguration* configuration,
                                                                     const OpenCompletion& completion) const {
  _QBCommonOpenApplicationWithBundleIdentifier(this, bundleIdentifier, configuration, completion);
}

// ---- User activities ----

const dispatch::Queue& QBApplicationWorkspaceOpen::userActivityQueue() {
  // Created on first use and kept through a pointer that is never deleted, so the queue is not
  // torn down with the other statics at exit while blocks may still be using it.
  static const dispatch::Queue* const queue =
      new dispatch::Queue(dispatch::Queue::serial("QBApplicationWorkspace openUserActivity queue"));
  return *queue;
}

void QBApplicationWorkspaceOpen::openUserActivity(RZUserActivity* activity, const QBApplicationProxy* application,
                                                  KRDictionaryRef options, const OpenCompletion& completion) const {
  // No checks are made here. A null activity falls through to the parameter error in
  // _openUserActivity, and a null application makes that method look one up by activity type.
  _openUserActivity(activity, nullptr, nullptr, application, options, completion);
}

void QBApplicationWorkspaceOpen::openUserActivityUsingApplicationRecord(RZUserActivity* activity,
                                                                        const QBApplicationRecord* record,
                                                                        const _QBOpenConfiguration* configuration,
                                                                        const OpenCompletion& completion) const {
  require(activity != nullptr,
          "-[QBApplicationWorkspace openUserActivity:usingApplicationRecord:configuration:completionHandler:]",
          "userActivity != nil");
  // The record is optional. Without one the proxy is null, and the application is looked up by the
  // activity's type. The local reference keeps the proxy alive until _openUserActivity has taken
  // its own.
  kr::Ref<const kr::Object> proxy = record ? record->compatibilityObject() : nullptr;
  _openUserActivity(activity, nullptr, nullptr, rz::cast<QBApplicationProxy>(proxy.get()),
                    optionsFromOpenConfiguration(configuration).get(), completion);
}

void QBApplicationWorkspaceOpen::openUserActivityWithUUID(KRUUIDRef uuid, KRStringRef activityType,
                                                          const QBApplicationRecord* record,
                                                          const _QBOpenConfiguration* configuration,
                                                          const OpenCompletion& completion) const {
  const char* function =
      "-[QBApplicationWorkspace openUserActivityWithUUID:activityType:usingApplicationRecord:configuration:"
      "completionHandler:]";
  require(uuid != nullptr, function, "uuid != nil");
  require(activityType != nullptr, function, "activityType != nil");
  // The record is required here, unlike in the form above: with only a UUID there is no activity
  // object, and _openUserActivity looks up applications only for activities.
  require(record != nullptr, function, "appRecord != nil");
  kr::Ref<const kr::Object> proxy = record->compatibilityObject();
  _openUserActivity(nullptr, uuid, activityType, rz::cast<QBApplicationProxy>(proxy.get()),
                    optionsFromOpenConfiguration(configuration).get(), completion);
}

void QBApplicationWorkspaceOpen::_openUserActivity(RZUserActivity* activity, KRUUIDRef uuid,
                                                   KRStringRef activityTypeForUUID,
                                                   const QBApplicationProxy* application, KRDictionaryRef,
                                                   const OpenCompletion& given) const {
  const char* function =
      "-[QBApplicationWorkspace _openUserActivity:orUserActivityUUID:activityTypeForUUID:withApplicationProxy:"
      "options:completionHandler:]";
  // An empty completion is replaced by one that does nothing, so the later calls need no test. It
  // is also a copy, which the queued block can keep after the caller's reference has ended.
  const OpenCompletion completion = given ? given : OpenCompletion([](bool, const RZError*) {});
  (void)userActivityQueue();

  // The application: the given proxy, or for an activity without one the
  // application that continues its type. Activities on this platform name
  // neither a matching bundle identifier nor a team, so the advertised form
  // of the type (bare for system types) is what is looked up.
  QBApplicationProxy::Ref proxy(application);
  // Set only for an application the caller gave, not for one found by type. The choice of error at
  // the end depends on that difference.
  bool givenAndInstalled = false;
  if (activity && application) {
    givenAndInstalled = application->appState()->isInstalled();
  } else if (activity) {
    // Passing null for both identifiers asks for the plain form of the type. If no string comes
    // back, the proxy stays null and the method ends with an application-not-found error.
    kr::Ref<KRStringRef> advertised = kr::adopt(
        _QBCopyAdvertisementStringForTeamIdentifierAndActivityType(nullptr, nullptr, activity->activityType()));
    if (advertised) proxy = QBApplicationWorkspaceQueries().applicationForUserActivityType(advertised.get());
  }

  // Restricted applications are turned away along with those not installed. For a UUID the proxy
  // can only be the one passed in, since the lookup above runs for activities alone.
  if ((activity || uuid) && proxy && proxy->isInstalled() && !proxy->isRestricted()) {
    // The block runs after this method may have returned, so it needs its own references to the
    // arguments. Just one of activity and UUID is set by the callers here, and the other stays
    // null.
    kr::Ref<RZUserActivity> keptActivity(activity);
    kr::Ref<KRUUIDRef> keptUUID(uuid);
    kr::Ref<KRStringRef> keptType(activityTypeForUUID);
    userActivityQueue().async([proxy, keptActivity, keptUUID, keptType, completion, function] {
      kr::Ref<KRURLRef> bundleURL = proxy->bundleURL() ? kr::Ref<KRURLRef>(proxy->bundleURL()) : nullptr;
      // The bundle URL is read on the queue, not when the request was made, so it may be missing
      // by now even though the checks above passed.
      if (!bundleURL) {
        completion(false, osStatusError(kQBApplicationNotFoundErr, {}, function).get());
        return;
      }
      kr::Ref<const RZError> error;
      // The activity decides which form is used: with an activity object, the event is built from
      // the object, its identifier and its type; otherwise from the UUID and the type string
      // alone.
      kr::Ref<const RZOrvaneEventDescriptor> event =
          keptActivity ? _QBGetOrvaneEventToOpenUserActivity(
                             bundleURL.get(),
                             QBUserActivityReference{rz::handle<KRTypeRef>(keptActivity.get()),
                                                     keptActivity->uniqueIdentifier(), keptActivity->activityType()},
                             &error)
                       : _QBGetOrvaneEventToOpenUserActivityByUUID(bundleURL.get(), keptUUID.get(), keptType.get(),
                                                                   &error);
      // Without an event the application would open but never receive the activity, so the open is
      // not attempted and the builder's error is passed on.
      if (!event) {
        completion(false, error.get());
        return;
      }
      kr::Ref<KRMutableDictionaryRef> options = mutableDictionary(nullptr);
      // What is opened is the application's bundle, and the activity travels with it as the
      // initial event. This dictionary starts empty, so options given by the caller do not reach
      // the open.
      KRDictionarySetValue(options.get(), _kQBOpenOptionInitialOrvaneEventKey, rz::handle<KRTypeRef>(event.get()));
      _QBOpenURLWithCompletionHandler(bundleURL.get(), options.get(),
                                      [completion](QBASNRef asn, uint8_t, const RZError* failure) {
                                        // As with URLs, the serial number decides. A success
                                        // delivers a null error, even if the open reported one.
                                        if (asn)
                                          completion(true, nullptr);
                                        else
                                          completion(false, failure);
                                      });
    });
    // The queued block now owns the duty to complete. Going on would call the completion a second
    // time with an error.
    return;
  }

  kr::Ref<const RZError> error;
  // The error depends on what was given. An activity with no application, or with one not
  // installed, gives application not found. A UUID whose application is not installed gives the
  // "must be non-nil and installed" text. The rest falls to invalid parameters, for example an
  // activity whose given application is installed but restricted, or neither activity nor UUID.
  if (activity && (!application || !givenAndInstalled))
    error = osStatusError(kQBApplicationNotFoundErr, {}, function);
  else if (!activity && uuid && (!proxy || !proxy->appState()->isInstalled()))
    error = osStatusError(kQBParamErr, "Application must be non-nil and installed.", function);
  else
    error = osStatusError(kQBParamErr, "invalid input parameters", function);
  // Failures found here are delivered before the method returns, not on the activity queue, so a
  // completion must be prepared to run on either.
  completion(false, error.get());
}

// ---- Document operations ----

QBApplicationWorkspaceOpen::Operation QBApplicationWorkspaceOpen::operationToOpenResource(
    KRURLRef, KRStringRef, KRStringRef, bool, const void*, KRDictionaryRef, KRDictionaryRef, const void*) const {
  // No operation is made for any input, so callers have to handle null.
  return nullptr;
}

// ---- Failure report ----

namespace {

// Has the same values as kOpenService in the maintenance file. Each is private to its file, so a
// change to one has to be repeated in the other.
const QBDServiceClass kOpenServiceClass{"_QBDOpenService", kQBConnectionTypeOpen, false,
                                        &Quaybell::Daemon::makeOpenServiceInterface};

}  // namespace

void QBApplicationWorkspaceOpen::_QBFailedToOpenURL(KRURLRef url, KRURLRef bundleURL) const {
  QB_LOG_INFO(_QBDefaultLog(), "_QBFailedToOpenURL:%{private}@ withBundle:%{private}@", url, bundleURL);
  kr::Ref<RZDWQRemoteObjectProxy> proxy = DWQProxyWithErrorHandler(kOpenServiceClass, nullptr);
  if (!proxy) return;
  // The service names the application by the text of its bundle URL.
  kr::Ref<KRStringRef> bundle(bundleURL ? KRURLGetString(bundleURL) : nullptr);
  kr::Ref<KRURLRef> keptBundle(bundleURL);
  proxy->call(Quaybell::Daemon::kFailedToOpenApplication,
              {kr::Ref<const kr::Object>(rz::object(bundle.get())), kr::Ref<const kr::Object>(rz::object(url))},
              [keptBundle](RZDWQArguments reply) {
                if (Quaybell::argumentAt<bool>(reply, 0).value_or(false)) {
                  QB_LOG_INFO(_QBDefaultLog(), "Finished presenting restoration prompt for %{private}@.",
                              keptBundle.get());
                } else {
                  QB_LOG_ERROR(_QBDefaultLog(), "*** ERROR *** Presenting restoration prompt for %{private}@: %@",
                               keptBundle.get(), Quaybell::replyError(reply));
                }
              });
}
