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

bool rootSecuritySession() {
  static std::once_flag once;
  static bool root = false;
  std::call_once(once, [] { root = Quaybell::runningInRootBootstrapSession(); });
  return root;
}

bool numberValue(KRNumberRef number, int64_t* out) {
  return number && KRGetTypeID(number) == KRNumberGetTypeID() &&
         KRNumberGetValue(number, kKRNumberSInt64Type, out);
}

bool booleanResource(KRURLRef url, KRStringRef key, bool* out) {
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, key, &value, nullptr) || !value) return false;
  const kr::Ref<KRTypeRef> owned = kr::adopt(value);
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) {
    *out = KRBooleanGetValue(static_cast<KRBooleanRef>(value));
    return true;
  }
  int64_t n = 0;
  if (!numberValue(static_cast<KRNumberRef>(value), &n)) return false;
  *out = n != 0;
  return true;
}

// Step 1: another user or session, or the root security session, asks for
// a connection of its own to the UI agent.
bool wantsExplicitConnection(const _QBOpen2Options* options) {
  int64_t uid = 0;
  if (numberValue(options->launchUID(), &uid) && uint32_t(uid) != uint32_t(geteuid())) return true;
  int64_t session = 0;
  if (numberValue(options->launchSessionID(), &session) && session != -1 && session != 0) return true;
  return rootSecuritySession();
}

bool isOSStatus(const RZError* error, OSStatus status) {
  return error && KREqual(error->domain(), RZOSStatusErrorDomain) && error->code() == status;
}

// Step 6's scan of the application parameters and the items.
bool requestRequiresRemoteLaunch(KRArrayRef items, const QBApplicationParameters_V1* p) {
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
      return OSStatus(0);
    });
    if (required) return true;
  }
  const KRIndex count = items ? KRArrayGetCount(items) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const KRTypeRef item = KRArrayGetValueAtIndex(items, i);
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
  bool made = false;
  dwq_connection_t connection = nullptr;
  ~RemoteCall() {
    if (connection) dwq_release(connection);
  }
  void makeDefault() { made = true; }
};

}  // namespace

bool Quaybell::Open::urlIsApplication(KRURLRef url) {
  bool isApplication = false;
  if (booleanResource(url, kKRURLIsApplicationKey, &isApplication)) return isApplication;
  if (!url || !Quaybell::fsnode::isFileURL(url)) return false;
  const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(url, 0, nullptr);
  return node && _QBGetBundleClassForNode(nullptr, node.get()) == kApplicationClass;
}

bool urlItemRequiresRemoteLaunch(KRURLRef url) {
  // 1.
  if (!url) return false;
  // 2.
  if (Quaybell::Open::urlIsApplication(url)) {
    const kr::Ref<QBApplicationRecord> record = QBApplicationRecord::initWithURL(url, false, nullptr);
    if (record && record->isTemplateApplication()) return true;
  }
  // 3.
  bool hidden = false;
  return booleanResource(url, kKRURLIsHiddenKey, &hidden) && hidden;
}

bool _QBOpenStuffWithPreSanitizedURLs(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                      const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                      QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL,
                                      uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError) {
  const RoutingCalls& calls = routingCalls();
  kr::Ref<_QBOpen2Options> ownOptions;
  if (!options) {
    ownOptions = _QBOpen2Options::defaultOptions();
    options = ownOptions.get();
  }
  RemoteCall remote;
  // 1, 2.
  if (wantsExplicitConnection(options)) {
    QBSessionID session = kQBSessionCallerWithGraphicAccess;
    int64_t requested = 0;
    if (numberValue(options->launchSessionID(), &requested) && int32_t(requested) != 0)
      session = QBSessionID(requested);
    dwq_connection_t connection = _QBCreateVXUIConnectionForLaunching(session, KRSTR("vxuiagent"), options->launchUID());
    if (connection) {
      QB_LOG_DEBUG(log(), "Using remote open call because caller specified it or was EUID == 0");
      if (_QBAgentSetConnection(connection)) {
        remote.made = true;
        remote.connection = connection;
      } else {
        QB_LOG_ERROR(log(), "Unable to get a connection to VXUI in order to launch from out of process.");
        dwq_release(connection);
      }
    } else {
      QB_LOG_DEBUG(log(), "Unable to get remote VXUI connection, so falling back to local launch attempt.");
    }
  }
  // 3.
  const kr::Ref<_QBLauncherOptions> launcherOptions = _QBLauncherOptions::initWithSelf();
  if (launchForcedThroughAgentByEnvironment()) {
    launcherOptions->setLauncherShouldBeTreatedAsIfInSandbox(true);
    QB_LOG_INFO(log(), "LAUNCH: Forcing launch thru VXUI because __QBFORCELAUNCHTHRUVXUI is set.");
  }
  // 4, 5.
  bool mayInvokeLocally =
      calls.remoteOpenCanInvokeLocally() && !options->launchWhenThisProcessExits() && !options->launchOutOfProcess();
  const bool mayInvokeRemotely = calls.remoteOpenCanInvokeRemotely();
  if (options->launcherAuditToken() && !_QBIsAgent()) mayInvokeLocally = false;
  // 6.
  if (mayInvokeLocally && mayInvokeRemotely && requestRequiresRemoteLaunch(items, appParams)) mayInvokeLocally = false;
  // 7.
  if (!remote.made && mayInvokeRemotely && !mayInvokeLocally) remote.makeDefault();

  // 8.
  OVDesc annotations{kOVTypeNull, nullptr};
  kr::Ref<const RZError> error;
  const std::optional<audit_token_t> launcherToken = launcherOptions->launcherAuditToken();
  bool result = calls.createAnnotations(aeParam, appParams, launcherToken ? &*launcherToken : nullptr, &annotations,
                                        &error);
  if (result) {
    // 9.
    bool goRemote = remote.made;
    if (!goRemote) {
      if (!launcherToken) {
        error = nullptr;
        _QBGetRZErrorFromOSStatusImpl(kQBNoLaunchPermissionErr, &error, "_QBOpenStuffWithPreSanitizedURLs", __LINE__);
        result = false;
      } else {
        result = _QBOpenStuffCallLocal(items, roleMask, aeParam, appParams, &annotations, options,
                                       launcherOptions.get(), outPSNs, psnCount, outAppURL, outAppWasLaunched, &error);
        if (!result && mayInvokeRemotely && isOSStatus(error.get(), kLaunchNeedsToGoThruHelperErr)) {
          QB_LOG_INFO(log(),
                      "LAUNCH: Local launch attempt failed with kQBLaunchNeedsToGoThruHelperErr ; retrying with "
                      "StratabaseUIAgent");
          error = nullptr;
          remote.makeDefault();
          goRemote = true;
        }
      }
    }
    // 10.
    if (goRemote) {
      const long count = items ? long(KRArrayGetCount(items)) : 0;
      QB_LOG_INFO(log(), "LAUNCH: Launching thru StratabaseUIAgent with %{public}ld items", count);
      RoutingCalls::RemoteOpenRequest request;
      request.connection = remote.connection;
      request.items = items;
      request.roleMask = roleMask;
      request.aeParam = aeParam;
      request.appParams = appParams;
      request.inheritEnvironment = options->inheritCurrentEnvironment();
      request.annotations = &annotations;
      request.options = options;
      request.psnCount = psnCount;
      request.launcherOptions = launcherOptions.get();
      // The call fills copies; the caller's outputs change only on success.
      std::vector<QBLaunchPSN> psns(outPSNs && psnCount > 0 ? size_t(psnCount) : 0);
      KRURLRef appURL = nullptr;
      uint8_t launched = 0;
      error = nullptr;
      result = calls.remoteOpenCall(request, psns.empty() ? nullptr : psns.data(), outAppURL ? &appURL : nullptr,
                                    &launched, &error);
      if (result) {
        for (size_t i = 0; i < psns.size(); ++i) outPSNs[i] = psns[i];
        if (outAppURL) *outAppURL = appURL;
        if (outAppWasLaunched) *outAppWasLaunched = launched;
      } else if (appURL) {
        KRRelease(appURL);
      }
      options->setAllowErrorUI(false);
    }
  }
  // 11.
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
