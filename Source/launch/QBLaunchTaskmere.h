// QBLaunchTaskmere.h — the hand-over of a launch to the process-lifecycle
// service: the identity a process runs under, and the launch request made of
// the prepared launch.
//
// The service's framework (System/Taskmere.h) is opened on first use, once
// per process, from the platform root; each class object and the request
// error domain are looked up once and kept. Without the framework (or one of
// its classes) the identity and the process handle are null, and the request
// reports no error: the engine then fails the launch with -10810.
//
// Everything runs on the caller's thread; the look-ups are thread-safe.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/Taskmere.h"

class _QBOpen2Options;

// The class objects and the error domain, looked up once (null when the
// framework or the symbol is missing).
const WQFProcessIdentityClass* getWQFProcessIdentityClass();
const WQFLaunchContextClass* getWQFLaunchContextClass();
const WQFLaunchRequestClass* getWQFLaunchRequestClass();
const WQFDomainAttributeClass* getWQFDomainAttributeClass();
KRStringRef getWQFRequestErrorDomain();

// The identity to launch the bundle under: with bundle data and not
// `forceUnbundled`, the one the service derives from the application
// record's first registered identity (unique with a fresh UUID when
// `unique`); otherwise, or when that gives none, an unbundled identity named
// by the job label (_QBCopyLaunchJobLabel). Null without the service.
kr::Ref<WQFProcessIdentity> constructWQFIdentityFromBundleData(QBContext* context, QBBundleID bundleUnitID,
                                                               const QBBundleData* bundleData,
                                                               KRStringRef bundleIdentifier,
                                                               KRStringRef executablePath, bool unique,
                                                               bool forceUnbundled);

// Fills a launch context for the identity (explanation, bundle identifier,
// arguments, the real executable path, spawn flags, environment, the slices'
// CPU types and subtypes, persona, the real bundle path before
// translocation, the options' file-URL standard streams, the attribute, a
// non-empty spawn constraint, pointer authentication), executes a request
// of it and answers the process handle, or null. The assertion and the
// error go to the out-parameters given (a failed request hands out no
// assertion). `asn` is used only in log lines; `slices` holds QBSliceInfo
// objects; `options` may be null.
kr::Ref<WQFProcessHandle> launchThruTaskmere(const WQFProcessIdentity* identity, KRStringRef executablePath,
                                             KRStringRef bundlePath, KRStringRef bundleIdentifier, QBASNRef asn,
                                             KRArrayRef arguments, KRDictionaryRef environment, KRArrayRef slices,
                                             const _QBOpen2Options* options, KRNumberRef persona,
                                             int32_t spawnFlags, const WQFDomainAttribute* attribute,
                                             KRDictionaryRef spawnConstraint, bool disablePointerAuth,
                                             kr::Ref<WQFAssertion>* outAssertion, kr::Ref<const RZError>* outError);

namespace Quaybell::Launch {

// The framework's library handle (null when it is missing), for tests that
// reach its test-only functions.
void* taskmereLibrary();

}  // namespace Quaybell::Launch
