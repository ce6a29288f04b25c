// Open request routing: every open of documents, URLs or an application
// runs here through the local open core, or is handed to the UI agent as a
// remote open call when this process may not carry it out itself (another
// user or login session, the root security session, a deferred or
// out-of-process launch, a template application or a hidden item, or a
// launch the open core says only the agent can make).
#include "open/QBOpenRequestRouting.h"
#include "open/QBRemoteOpenCallCalls.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBSessionASN.h"
#include "base/QBCallerIdentity.h"
#include "base/QBErrors.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenStuffCallLocal.h"

namespace {

using namespace Quaybell::Open;

const Log::Handle& log() { return *_QBOpenLog(); }

constexpr OSStatus kLaunchNeedsToGoThruHelperErr = kQBLaunchNeedsToGoThruHelperErr;
constexpr QBBundleClass kApplicationClass = 2;

// The answer is worked out once per process and kept. std::call_once makes a concurrent first call
// wait until root is set.
bool rootSecuritySession() {
  static std::once_flag once;
  static bool root = false;
  std::call_once(once, [] { root = Quaybell::runningInRootBootstrapSession(); });
  return root;
}

// A null number or a value of another type gives false, so callers can pass an unset option
// straight in.
bool numberValue(KRNumberRef number, int64_t* out) {
  return number && KRGetTypeID(number) == KRNumberGetTypeID() &&
         KRNumberGetValue(number, kKRNumberSInt64Type, out);
}

// The return value says whether the property could be read, and *out carries its value; callers
// must test both. A property that is absent, null or of an unexpected type returns false.
bool booleanResource(KRURLRef url, KRStringRef key, bool* out) {
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, key, &value, nullptr) || !value) return false;
  // The copied value is owned from here on, so each return below releases it.
  const kr::Ref<KRTypeRef> owned = kr::adopt(value);
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) {
    *out = KRBooleanGetValue(static_cast<KRBooleanRef>(value));
    return true;
  }
  // A property that is not a boolean may still be a number, where anything but 0 counts as true.
  // numberValue checks the real type, so the cast alone is not relied on.
  int64_t n = 0;
  if (!numberValue(static_cast<KRNumberRef>(value), &n)) return false;
  *out = n != 0;
  return true;
}

// Whether the request needs a connection of its own to the UI agent: it
// opens for another user or session, or comes from the root security
// session.
bool wantsExplicitConnection(const _QBOpen2Options* options) {
  int64_t uid = 0;
  // Both sides are compared as 32-bit unsigned values, so a number stored as -2 matches the user
  // ID 4294967294. An unset user ID asks for nothing.
  if (numberValue(options->launchUID(), &uid) && uint32_t(uid) != uint32_t(geteuid())) return true;
  int64_t session = 0;
  // Sessions -1 and 0 do not name a particular session, so neither asks for a connection by
  // itself.
  if (numberValue(options->launchSessionID(), &session) && session != -1 && session != 0) return true;
  return rootSecuritySession();
}

bool isOSStatus(const RZError* error, OSStatus status) {
  // The domain is compared as well as the code, because the same number in another domain would
  // mean a different error.
  return error && KREqual(error->domain(), RZOSStatusErrorDomain) && error->code() == status;
}

// Whether the application the parameters name or one of the items can
// only be launched through the UI agent.
bool requestRequiresRemoteLaunch(KRArrayRef items, const QBApplicationParameters_V1* p) {
  // applicationURL is read only for versions above 0; a version 0 request names its application by
  // reference, which is checked next.
  if (p && p->version > 0 && p->applicationURL && urlItemRequiresRemoteLaunch(p->applicationURL)) {
    QB_LOG_INFO(log(), "LAUNCH: Launching with VXUI because %{private}@ ->applicationURL requires it",
                p->applicationURL);
    return true;
  }
  if (p && p->version >= 0 && p->application) {
    bool required = false;
    (void)FSShimFSRef(p->application, 1, [&](KRURLRef url) {
      if (urlItemRequiresRemoteLaunch(url)) {
        QB_LOG_INFO(log(), "LAUNCH: Launching with VXUI because %{private}@ ->application requires it.", url);
        required = true;
      }
      // The finding leaves through required, not through this status. If the reference cannot be
      // turned into a URL, required stays false and the scan goes on to the items.
      return OSStatus(0);
    });
    if (required) return true;
  }
  const KRIndex count = items ? KRArrayGetCount(items) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const KRTypeRef item = KRArrayGetValueAtIndex(items, i);
    // Entries that are null or not URLs are passed over, which keeps the cast below valid.
    if (!item || KRGetTypeID(item) != KRURLGetTypeID()) continue;
    if (urlItemRequiresRemoteLaunch(static_cast<KRURLRef>(item))) {
      QB_LOG_INFO(log(), "LAUNCH: Launching with VXUI because %{private}@ requires it", item);
      return true;
    }
  }
  return false;
}

// The remote call this request goes through: made or not, on an explicit
// connection (owned) or the call's default one.
struct RemoteCall {
  // made and connection are separate because a remote call with a null connection is a valid
  // state: it uses the default connection.
  bool made = false;
  dwq_connection_t connection = nullptr;
  ~RemoteCall() {
    // The release happens when the routing function returns, after the remote call that borrows
    // the connection has finished.
    if (connection) dwq_release(connection);
  }
  void makeDefault() { made = true; }
};

// The caller's request as this call routes it.
struct RoutedRequest {
  KRArrayRef items;
  QBRolesMask roleMask;
  const OVKeyDesc* aeParam;
  const QBApplicationParameters_V1* appParams;
  _QBOpen2Options* options;
  QBLaunchPSN* outPSNs;
  int64_t psnCount;
  KRURLRef* outAppURL;
  uint8_t* outAppWasLaunched;
};

// A connection of the request's own to the UI agent, in the session the
// options name (the caller's with graphic access otherwise) and for the
// user they name; without one the open is tried in this process.
void connectToAgentExplicitly(_QBOpen2Options* options, RemoteCall& remote) {
  QBSessionID session = kQBSessionCallerWithGraphicAccess;
  int64_t requested = 0;
  if (numberValue(options->launchSessionID(), &requested) && int32_t(requested) != 0) session = QBSessionID(requested);
  dwq_connection_t connection = _QBCreateVXUIConnectionForLaunching(session, KRSTR("vxuiagent"), options->launchUID());
  if (!connection) {
    QB_LOG_DEBUG(log(), "Unable to get remote VXUI connection, so falling back to local launch attempt.");
    return;
  }
  QB_LOG_DEBUG(log(), "Using remote open call because caller specified it or was EUID == 0");
  if (_QBAgentSetConnection(connection)) {
    remote.made = true;
    remote.connection = connection;
  } else {
    QB_LOG_ERROR(log(), "Unable to get a connection to VXUI in order to launch from out of process.");
    dwq_release(connection);
  }
}

// This process as the launcher, treated as sandboxed when the environment
// forces launches through the agent.
kr::Ref<_QBLauncherOptions> launcherOptionsForSelf() {
  const kr::Ref<_QBLauncherOptions> launcherOptions = _QBLauncherOptions::initWithSelf();
  if (launchForcedThroughAgentByEnvironment()) {
    launcherOptions->setLauncherShouldBeTreatedAsIfInSandbox(true);
    QB_LOG_INFO(log(), "LAUNCH: Forcing launch thru VXUI because __QBFORCELAUNCHTHRUVXUI is set.");
  }
  return launcherOptions;
}

// Where the request may open.
struct OpenPlaces {
  bool locally = false;
  bool remotely = false;
};

// Remotely when the remote call allows it; locally when the local call
// allows it, the launch waits neither for this process's exit nor for
// another process, no launcher audit token is given (except in the agent)
// and, when both are possible, no item needs the agent.
OpenPlaces placesToOpen(const RoutedRequest& request) {
  const RoutingCalls& calls = routingCalls();
  OpenPlaces places;
  places.locally = calls.remoteOpenCanInvokeLocally() && !request.options->launchWhenThisProcessExits() &&
                   !request.options->launchOutOfProcess();
  places.remotely = calls.remoteOpenCanInvokeRemotely();
  if (request.options->launcherAuditToken() && !_QBIsAgent()) places.locally = false;
  if (places.locally && places.remotely && requestRequiresRemoteLaunch(request.items, request.appParams))
    places.locally = false;
  return places;
}

// Opens in this process, which needs the launcher's audit token (kQBNoLaunchPermissionErr
// without one). A launch that must go through the helper is retried through
// the agent when a remote call may be made: *retryRemotely is then set, on
// the call's default connection, and the error cleared. Whether it opened.
bool openLocally(const RoutedRequest& request, OVDesc* annotations, _QBLauncherOptions* launcherOptions,
                 bool hasLauncherToken, bool mayInvokeRemotely, RemoteCall& remote, kr::Ref<const RZError>& error,
                 bool* retryRemotely) {
  if (!hasLauncherToken) {
    error = nullptr;
    _QBGetRZErrorFromOSStatusImpl(kQBNoLaunchPermissionErr, &error, "_QBOpenStuffWithPreSanitizedURLs", __LINE__);
    return false;
  }
  const bool opened = _QBOpenStuffCallLocal(request.items, request.roleMask, request.aeParam, request.appParams,
                                            annotations, request.options, launcherOptions, request.outPSNs,
                                            request.psnCount, request.outAppURL, request.outAppWasLaunched, &error);
  if (!opened && mayInvokeRemotely && isOSStatus(error.get(), kLaunchNeedsToGoThruHelperErr)) {
    QB_LOG_INFO(log(),
                "LAUNCH: Local launch attempt failed with kQBLaunchNeedsToGoThruHelperErr ; retrying with "
                "StratabaseUIAgent");
    error = nullptr;
    remote.makeDefault();
    *retryRemotely = true;
  }
  return opened;
}

// Opens through the UI agent on the remote call's connection; the caller's
// outputs change only when it succeeds. Error UI is off for the request
// afterwards. Whether it opened.
bool openRemotely(const RoutedRequest& request, const RemoteCall& remote, OVDesc* annotations,
                  _QBLauncherOptions* launcherOptions, kr::Ref<const RZError>& error) {
  const long count = request.items ? long(KRArrayGetCount(request.items)) : 0;
  QB_LOG_INFO(log(), "LAUNCH: Launching thru StratabaseUIAgent with %{public}ld items", count);
  RoutingCalls::RemoteOpenRequest remoteRequest;
  remoteRequest.connection = remote.connection;
  remoteRequest.items = request.items;
  remoteRequest.roleMask = request.roleMask;
  remoteRequest.aeParam = request.aeParam;
  remoteRequest.appParams = request.appParams;
  remoteRequest.inheritEnvironment = request.options->inheritCurrentEnvironment();
  remoteRequest.annotations = annotations;
  remoteRequest.options = request.options;
  remoteRequest.psnCount = request.psnCount;
  remoteRequest.launcherOptions = launcherOptions;
  // The call fills copies; the caller's outputs change only on success.
  std::vector<QBLaunchPSN> psns(request.outPSNs && request.psnCount > 0 ? size_t(request.psnCount) : 0);
  KRURLRef appURL = nullptr;
  uint8_t launched = 0;
  error = nullptr;
  const bool opened = routingCalls().remoteOpenCall(remoteRequest, psns.empty() ? nullptr : psns.data(),
                                                    request.outAppURL ? &appURL : nullptr, &launched, &error);
  if (opened) {
    for (size_t i = 0; i < psns.size(); ++i) request.outPSNs[i] = psns[i];
    if (request.outAppURL) *request.outAppURL = appURL;
    if (request.outAppWasLaunched) *request.outAppWasLaunched = launched;
  } else if (appURL) {
    KRRelease(appURL);
  }
  request.options->setAllowErrorUI(false);
  return opened;
}

}  // namespace

bool Quaybell::Open::urlIsApplication(KRURLRef url) {
  bool isApplication = false;
  if (booleanResource(url, kKRURLIsApplicationKey, &isApplication)) return isApplication;
  if (!url || !Quaybell::fsnode::isFileURL(url)) return false;
  const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(url, 0, nullptr);
  return node && _QBGetBundleClassForNode(nullptr, node.get()) == kApplicationClass;
}

bool urlItemRequiresRemoteLaunch(KRURLRef url) {
  if (!url) return false;
  // A template application,
  if (Quaybell::Open::urlIsApplication(url)) {
    const kr::Ref<QBApplicationRecord> record = QBApplicationRecord::initWithURL(url, false, nullptr);
    if (record && record->isTemplateApplication()) return true;
  }
  // or a hidden item.
  bool hidden = false;
  return booleanResource(url, kKRURLIsHiddenKey, &hidden) && hidden;
}

bool _QBOpenStuffWithPreSanitizedURLs(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                      const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                      QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL,
                                      uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError) {
  kr::Ref<_QBOpen2Options> ownOptions;
  if (!options) {
    ownOptions = _QBOpen2Options::defaultOptions();
    options = ownOptions.get();
  }
  const RoutedRequest request{items, roleMask, aeParam, appParams, options, outPSNs, psnCount, outAppURL,
                              outAppWasLaunched};
  RemoteCall remote;
  if (wantsExplicitConnection(options)) connectToAgentExplicitly(options, remote);
  const kr::Ref<_QBLauncherOptions> launcherOptions = launcherOptionsForSelf();
  const OpenPlaces places = placesToOpen(request);
  // A request that may only open remotely goes on the call's default
  // connection when it has none of its own.
  if (!remote.made && places.remotely && !places.locally) remote.makeDefault();

  OVDesc annotations{kOVTypeNull, nullptr};
  kr::Ref<const RZError> error;
  const std::optional<audit_token_t> launcherToken = launcherOptions->launcherAuditToken();
  bool result = routingCalls().createAnnotations(aeParam, appParams, launcherToken ? &*launcherToken : nullptr,
                                                 &annotations, &error);
  if (result) {
    bool goRemote = remote.made;
    if (!goRemote)
      result = openLocally(request, &annotations, launcherOptions.get(), launcherToken.has_value(), places.remotely,
                           remote, error, &goRemote);
    if (goRemote) result = openRemotely(request, remote, &annotations, launcherOptions.get(), error);
  }
  if (!result && outError) {
    if (!error) _QBGetRZErrorFromOSStatusImpl(kQBUnknownError, &error, "_QBOpenStuffWithPreSanitizedURLs", __LINE__);
    *outError = error;
  }
  (void)OVDisposeDesc(&annotations);
  return result;
}

OSStatus _QBOpenApplication_Common(const QBApplicationParameters_V1* p, const OVKeyDesc* aeParam, QBLaunchPSN* outPSN,
                                   KRURLRef* outAppURL) {
  if (!p || p->version > 1 || p->version < 0) return kQBParamErr;
  if (p->version == 0 && !p->application) return kQBParamErr;
  if (p->version == 1 && !p->application && !p->applicationURL && !p->applicationPSN) return kQBParamErr;
  kr::Ref<const RZError> error;
  if (_QBOpenStuff(nullptr, 0, aeParam, p, nullptr, outPSN, outPSN ? 1 : 0, outAppURL, nullptr, &error)) return 0;
  return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
}

bool _QBOpenURLsWithRole_Common(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                const QBApplicationParameters_V1* p, _QBOpen2Options* options, QBLaunchPSN* outPSNs,
                                int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched,
                                kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  bool result = false;
  if (urls && (!p || p->version == 0 || p->version == 1))
    result = _QBOpenStuff(urls, roleMask, aeParam, p, options, outPSNs, psnCount, outAppURL, outAppWasLaunched,
                          &error);
  else
    error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, "_QBOpenURLsWithRole_Common",
                                                      __LINE__, "invalid input parameters");
  if (!result && outError) *outError = error;
  return result;
}

OSStatus _QBOpenURLsWithRole_CommonLegacy(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                          const QBApplicationParameters_V1* p, QBLaunchPSN* outPSNs,
                                          int64_t psnCount, KRURLRef* outAppURL) {
  kr::Ref<const RZError> error;
  if (_QBOpenURLsWithRole_Common(urls, roleMask, aeParam, p, nullptr, outPSNs, psnCount, outAppURL, nullptr, &error))
    return 0;
  return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
}
