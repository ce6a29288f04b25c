// QBLaunchAdmission.h — admission steps of the launch engine that stand on
// their own: the executable-in-bundle check, the template application's
// proxy bundle path and argument list, and the decision whether a running
// instance is reused.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunchFlags.h"

#include <functional>

namespace Quaybell::Launch {

// 0 when the executable's real path lies under the bundle's real path plus
// "/", else -10827 (also when either cannot be resolved). Missing paths pass.
OSStatus checkExecutableLiesInBundle(KRStringRef nodePath, KRStringRef executablePath);

// Whether a template's "BundlePath" may name the proxy application: a
// non-empty string that begins with "/" and holds neither "/.." nor "/.".
bool isAcceptableTemplateBundlePath(KRTypeRef value);

// The arguments a template application launches its proxy with (owned):
// the default arguments unless the proxy's parameters turn them off, the
// parameters' "arguments" with their placeholders replaced, then the caller's.
// `extensionFor` issues a read sandbox extension for a path (owned, or null).
KRArrayRef copyTemplateLaunchArguments(KRTypeRef proxyParameters, KRStringRef bundlePath, KRStringRef bundleIdentifier,
                                       KRArrayRef callerArguments,
                                       const std::function<KRStringRef(KRStringRef path)>& extensionFor);

// What the running-instance decision knows of the launch.
struct RunningInstanceQuestion {
  QBLaunchFlags flags = 0;
  bool hasBundleData = false;
  bool multipleInstancesProhibited = false;  // bundle flag 0x20
  uint32_t platform = 0;
  KRStringRef bundleIdentifier = nullptr;
  KRStringRef bundlePath = nullptr;
  KRStringRef executablePath = nullptr;
};

// 0 (spawn), -10652 (reuse *outASN, owned), -10829 (a single-instance
// application runs in another session), -10670 (a platform forbids another
// instance) or -10673 (the instance waits for approval of its quarantine).
OSStatus decideRunningInstance(const RunningInstanceQuestion& question, QBASNRef* outASN);

}  // namespace Quaybell::Launch
