// QBLaunchAdmission.h — admission steps of the launch engine that stand on
// their own: the executable-in-bundle check, the template application's
// proxy bundle path and argument list, and the decision whether a running
// instance is reused.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/launch/QBLaunchFlags.h"

#include <functional>

namespace Quaybell::Launch {

// The executable must lie inside the bundle: 0 when either path is missing,
// when both real paths are the same (a bare executable is its own bundle),
// or when the executable's real path lies under the bundle's real path plus
// "/"; -10827 otherwise, and when a real path cannot be had (each with its
// log line). A plain prefix would let /Apps/Tool.app2/x pass for
// /Apps/Tool.app.
QB_NODISCARD OSStatus checkExecutableLiesInBundle(KRStringRef nodePath, KRStringRef executablePath);

// Whether a template's "BundlePath" may name the proxy application: a
// non-empty string that begins with "/" and holds neither "/.." nor "/.".
bool isAcceptableTemplateBundlePath(KRTypeRef value);

// Issues a read sandbox extension for a path (owned token string, or null).
using SandboxExtensionMaker = std::function<KRStringRef(KRStringRef path)>;

// The environment variable under which a template's proxy receives its read
// sandbox extension for the template: a capability, so it never goes on the
// command line, which every process may read (/proc/<pid>/cmdline). The
// proxy takes it out of its environment as it starts.
inline constexpr const char* kTemplateProxySandboxExtensionVariable = "__QBTEMPLATEPROXYSANDBOXEXTENSION";

// The arguments a template application launches its proxy with (owned array
// of strings): unless the proxy's parameters (a dictionary, else none) set
// "defaultarguments" false, "--bundlepath" P, "--bundleidentifier" I (each
// pair only when its value exists) and "--"; then, when "arguments" is an
// array, its strings with "%%BUNDLEPATH%%" and "%%BUNDLEIDENTIFIER%%"
// replaced ("-" when missing), "%%BUNDLEPATHSANDBOXEXTENSION%%" by "-", and
// "--"; then the caller's arguments. Elements that are not strings, the
// caller's included, are skipped: the list becomes a command line.
// When the proxy takes the sandbox extension of its template (the default
// arguments, or the placeholder listed), `outExtension` (may be null)
// receives it (owned; null when none is issued), for the proxy's environment
// under kTemplateProxySandboxExtensionVariable. `makeExtension` issues it
// (empty: sandboxExtensionForPath).
KRArrayRef copyTemplateLaunchArguments(KRTypeRef proxyParameters, KRStringRef bundlePath, KRStringRef bundleIdentifier,
                                       KRArrayRef callerArguments, const SandboxExtensionMaker& makeExtension = {},
                                       KRStringRef* outExtension = nullptr);

// The environment of a launched process with the template proxy's variable
// as it must be (owned): `extension` under it for a template's proxy, and the
// variable removed for every other launch, whatever the launcher's
// environment or the application's Info held.
KRDictionaryRef copyEnvironmentForTemplateSandboxExtension(KRDictionaryRef environment, KRStringRef extension);

// What the running-instance decision knows of the launch.
struct RunningInstanceQuestion {
  QBLaunchFlags flags = 0;
  bool hasBundleData = false;
  bool multipleInstancesProhibited = false;  // bundle flag 0x20
  uint32_t platform = 0;
  KRStringRef bundleIdentifier = nullptr;
  KRStringRef bundlePath = nullptr;
  KRStringRef executablePath = nullptr;
  // Platform 6: the bundle's executable SDK version and the feature flag
  // "Taskmere"/"allow_halden_multi_instance".
  QBVersionNumber executableSDKVersion{};
  bool multiInstanceAllowed = true;
};

// 0 (spawn), -10652 (reuse *outASN, owned), -10829 (a single-instance
// application runs in another session), -10670 (a platform forbids another
// instance) or -10673 (the instance waits for approval of its quarantine).
// Platform 2, and platform 6 with multiple instances not allowed: a running
// copy is reused, or -10670 for a new instance. Platform 6 otherwise: a new
// copy runs beside one built with an SDK of major version 15 or later, while
// an older SDK on either side gives -10670.
QB_NODISCARD OSStatus decideRunningInstance(const RunningInstanceQuestion& question, QBASNRef* outASN);

}  // namespace Quaybell::Launch
