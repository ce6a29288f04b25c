// Admission steps of the launch engine: executable placement, template proxy
// arguments and the running-instance decision.
#include "launch/QBLaunchAdmission.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchRequest.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchStart.h"
#include "launch/QBLaunchStatus.h"
#include "launch/QBLaunchSandboxExtension.h"

#include <string>
#include <string_view>

namespace Quaybell::Launch {
namespace {

// Answers three questions before a launch starts: whether the executable lies inside its bundle,
// which arguments a template proxy receives, and whether a running instance should be used instead
// of a new process. The functions do not call each other and keep no state here; what they know of
// running applications comes from the session reads and the instance helpers. The running-instance
// decision is a series of stages sharing one status, where a later stage runs only while the
// status is still 0.
constexpr QBSessionID kSession = kQBSessionCallerWithGraphicAccess;
// Platform 6 runs several copies of an application only from this SDK on.
constexpr uint64_t kMultiInstanceSDKMajor = 15;

// Accepts null and answers false, so callers can pass lookup results directly.
bool isType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

bool itemIsTrue(QBASNRef asn, KRStringRef key) {
  // Compares with the Boolean constant itself, so a missing item, a number or a string counts as
  // false. The copied item is released on return.
  kr::Ref<KRTypeRef> item = kr::adopt(sessionReads().copyItem(kSession, asn, key));
  return item.get() == kKRBooleanTrue;
}

}  // namespace

OSStatus checkExecutableLiesInBundle(KRStringRef nodePath, KRStringRef executablePath) {
  if (!isType(nodePath, KRStringGetTypeID()) || !isType(executablePath, KRStringGetTypeID())) return 0;
  kr::Ref<KRStringRef> bundle = realPathString(nodePath);
  if (!bundle) {
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Attempting to validate the bundle path, and failed to determine nodePath %{private}s",
                 std::string(kr::utf8(nodePath)).c_str());
    return kQBLaunchNoExecutableErr;
  }
  kr::Ref<KRStringRef> executable = realPathString(executablePath);
  if (!executable) {
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Attempting to validate the bundle path, and failed to determine execPath %{private}s",
                 std::string(kr::utf8(executablePath)).c_str());
    return kQBLaunchNoExecutableErr;
  }
  // The bundle's own path is its executable when the item is a bare
  // executable (or an unregistered item launched as it is). Otherwise a
  // plain prefix would take /Apps/Tool.app2/x as inside /Apps/Tool.app: the
  // executable must lie below the bundle's folder, component by component.
  std::string folder(kr::utf8(bundle));
  const std::string_view resolved = kr::utf8(executable);
  if (resolved == folder) return 0;
  if (folder.back() != '/') folder.push_back('/');
  return resolved.starts_with(folder) ? 0 : kQBLaunchNoExecutableErr;
}

bool isAcceptableTemplateBundlePath(KRTypeRef value) {
  if (!isType(value, KRStringGetTypeID())) return false;
  const std::string_view path = kr::utf8(static_cast<KRStringRef>(value));
  // Looks at the text only, not at the file system. Relative paths are refused, and so is any
  // component that starts with a dot: "/Apps/../x" as well as "/Apps/.hidden/T.app".
  return !path.empty() && path.front() == '/' && path.find("/..") == std::string_view::npos &&
         path.find("/.") == std::string_view::npos;
}

KRArrayRef copyTemplateLaunchArguments(KRTypeRef proxyParameters, KRStringRef bundlePath, KRStringRef bundleIdentifier,
                                       KRArrayRef callerArguments, const SandboxExtensionMaker& makeExtension,
                                       KRStringRef* outExtension) {
  KRMutableArrayRef arguments = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  KRDictionaryRef parameters =
      isType(proxyParameters, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(proxyParameters) : nullptr;
  const auto add = [arguments](KRTypeRef value) { KRArrayAppendValue(arguments, value); };
  bool takesExtension = false;

  if (!parameters || boolValue(KRDictionaryGetValue(parameters, KRSTR("defaultarguments")), true)) {
    if (bundlePath) {
      add(KRSTR("--bundlepath"));
      add(bundlePath);
    }
    takesExtension = true;
    if (bundleIdentifier) {
      add(KRSTR("--bundleidentifier"));
      add(bundleIdentifier);
    }
    add(KRSTR("--"));
  }
  KRTypeRef listed = parameters ? KRDictionaryGetValue(parameters, KRSTR("arguments")) : nullptr;
  if (isType(listed, KRArrayGetTypeID())) {
    KRArrayRef list = static_cast<KRArrayRef>(listed);
    for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
      KRTypeRef element = KRArrayGetValueAtIndex(list, i);
      if (!isType(element, KRStringGetTypeID())) continue;
      KRStringRef text = static_cast<KRStringRef>(element);
      if (KREqual(text, KRSTR("%%BUNDLEPATH%%"))) {
        add(bundlePath ? KRTypeRef(bundlePath) : KRSTR("-"));
      } else if (KREqual(text, KRSTR("%%BUNDLEPATHSANDBOXEXTENSION%%"))) {
        // The extension travels in the proxy's environment instead.
        takesExtension = true;
        add(KRSTR("-"));
      } else if (KREqual(text, KRSTR("%%BUNDLEIDENTIFIER%%"))) {
        add(bundleIdentifier ? KRTypeRef(bundleIdentifier) : KRSTR("-"));
      } else {
        add(text);
      }
    }
    add(KRSTR("--"));
  }
  if (isType(callerArguments, KRArrayGetTypeID()))
    for (KRIndex i = 0, n = KRArrayGetCount(callerArguments); i < n; ++i) {
      KRTypeRef element = KRArrayGetValueAtIndex(callerArguments, i);
      if (isType(element, KRStringGetTypeID())) add(element);
    }
  if (outExtension) {
    *outExtension = nullptr;
    if (takesExtension && bundlePath) {
      kr::Ref<KRStringRef> made =
          kr::adopt(makeExtension ? makeExtension(bundlePath) : sandboxExtensionForPath(bundlePath));
      if (isType(made, KRStringGetTypeID())) *outExtension = made.leak();
    }
  }
  return arguments;
}

KRDictionaryRef copyEnvironmentForTemplateSandboxExtension(KRDictionaryRef environment, KRStringRef extension) {
  kr::Ref<KRStringRef> name = kr::makeString(kTemplateProxySandboxExtensionVariable);
  if (!extension && (!environment || !KRDictionaryContainsKey(environment, name.get())))
    return environment ? static_cast<KRDictionaryRef>(KRRetain(environment)) : nullptr;
  kr::Ref<KRMutableDictionaryRef> changed =
      environment ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, environment))
                  : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                        &kKRTypeDictionaryValueCallBacks));
  KRDictionaryRemoveValue(changed.get(), name.get());
  if (extension) KRDictionarySetValue(changed.get(), name.get(), extension);
  return KRDictionaryCreateCopy(nullptr, changed.get());
}

OSStatus decideRunningInstance(const RunningInstanceQuestion& q, QBASNRef* outASN) {
  OSStatus status = 0;
  kr::Ref<QBASNRef> found;
  uint32_t high = 0, low = 0;

  if (!(q.flags & kQBLaunchNewInstance)) {
    // The wait and the search both need the applications at the bundle path:
    // one question serves both unless a copy held the launch meanwhile.
    RunningAtPath atBundlePath;
    if (q.bundleIdentifier && q.bundlePath) atBundlePath = waitWhileACopyIsExiting(q.bundlePath);
    kr::Ref<QBASNRef> existing = kr::adopt(copyExistingApplicationWithSameExecutablePath(
        q.bundlePath, q.executablePath, atBundlePath.current ? &atBundlePath : nullptr));
    if (existing) {
      parts(existing, high, low);
      if (itemIsTrue(existing, _kQBApplicationWasTerminatedByTALKey)) {
        QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Application 0x%{public}x-0x%{public}x is applicationIsTALTerminated.", high, low);
        QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Launching previously tal-terminated applications, 0x%{public}x-0x%{public}x/node=%{public}@.",
                     high, low, q.bundlePath);
      } else if (sessionReads().isRunning(kSession, existing)) {
        QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Application is already running, 0x%{public}x-0x%{public}x, so not launching it again, %{public}@.",
                     high, low, q.bundlePath);
        found = existing;
        status = kQBLaunchAlreadyRunningStatus;
      }
    }
  }

  if (status == 0 && q.hasBundleData && q.multipleInstancesProhibited) {
    QBASNRef single = nullptr;
    if (checkForMultipleLaunchProhibitedApplication(q.bundleIdentifier, &single)) {
      if (single) {
        found = kr::adopt(single);
        parts(found, high, low);
        QB_LOG_DEBUG(_QBOpenLog(),
                     "LAUNCH: Application 0x%{public}x-0x%{public}x already running, so will just send initial OrvaneEvent and activate if neccesary.",
                     high, low);
        status = kQBLaunchAlreadyRunningStatus;
      } else {
        QB_LOG_ERROR(_QBOpenLog(),
                     "LAUNCH: Application %{public}@/%{private}@ already running in anther session, so returning kQBMultipleSessionsNotSupportedErr.",
                     q.bundleIdentifier, q.bundlePath);
        status = kQBLaunchInAnotherSessionErr;
      }
    }
  }

  const bool reuseOnPlatform = q.platform == 2 || (q.platform == 6 && !q.multiInstanceAllowed);
  if (status == 0 && q.hasBundleData && reuseOnPlatform) {
    QBASNRef other = nullptr;
    if (isBundleIdentifierAlreadyRunning(q.bundleIdentifier, &other)) {
      found = kr::adopt(other);
      parts(found, high, low);
      if (q.flags & kQBLaunchNewInstance) {
        QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Platform restriction prohibiting new-instance launch of %{public}@, 0x%{public}x-0x%{public}x from %{private}@",
                     q.bundleIdentifier, high, low, q.bundlePath);
        status = kQBLaunchNoOtherInstanceErr;
        found.reset();
      } else {
        QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Platform restriction prohibiting additional launch of %{public}@, 0x%{public}x-0x%{public}x from %{private}@",
                     q.bundleIdentifier, high, low, q.bundlePath);
        status = kQBLaunchAlreadyRunningStatus;
      }
    }
  } else if (status == 0 && q.hasBundleData && q.platform == 6) {
    QBASNRef other = nullptr;
    if (isBundleIdentifierAlreadyRunning(q.bundleIdentifier, &other)) {
      kr::Ref<QBASNRef> running = kr::adopt(other);
      if (_QBVersionNumberGetMajorComponent(q.executableSDKVersion) < kMultiInstanceSDKMajor) {
        status = kQBLaunchNoOtherInstanceErr;
      } else {
        kr::Ref<KRTypeRef> reported = kr::adopt(sessionReads().copyItem(kSession, running, KRSTR("QBExecutableSDKVersion")));
        const QBVersionNumber runningSDK = isType(reported, KRStringGetTypeID())
                                               ? _QBGetVersionFromString(static_cast<KRStringRef>(reported.get()))
                                               : QBVersionNumber{};
        if (reported && isType(reported, KRStringGetTypeID()) &&
            _QBVersionNumberGetMajorComponent(runningSDK) < kMultiInstanceSDKMajor) {
          parts(running, high, low);
          QB_LOG_ERROR(_QBOpenLog(),
                       "LAUNCH: Platform restriction prohibiting new-instance launch of Halden Tressel pre-WenOS SDK12.0 %{public}@ %{public}@, 0x%{public}x-0x%{public}x from %{private}@",
                       q.bundleIdentifier, reported.get(), high, low, q.bundlePath);
          status = kQBLaunchNoOtherInstanceErr;
        }
      }
    }
  }

  if (status == kQBLaunchAlreadyRunningStatus && applicationIsStopped(found) && itemIsTrue(found, KRSTR("QBLaunchedInQuarantine"))) {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Application 0x%{public}x-0x%{public}x is launched quarantined.", high, low);
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: cannot open an app or documents for an app while it is waiting for wardlock approval, app=%@",
                 q.bundleIdentifier);
    status = kQBLaunchRefusedByPolicyErr;
    found.reset();
  }
  if (outASN) *outASN = status == kQBLaunchAlreadyRunningStatus ? found.leak() : nullptr;
  return status;
}

}  // namespace Quaybell::Launch
