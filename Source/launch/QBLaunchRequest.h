// QBLaunchRequest.h — the functions around the hand-over of a launch to the
// process-lifecycle service: the job label of an unbundled identity, the
// real path of a path, the application type of a bundle and its rank, and
// the status the engine makes of the request's outcome (with its one retry
// without the job label).
//
// All of them run on the caller's thread and keep no state.
#pragma once

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/Taskmere.h"
#include "launch/QBLaunchStatus.h"

struct QBBundleData;

// The lifecycle service's request-error domain; its codes are
// System/Taskmere.h's.
extern const KRStringRef kQBTaskmereRequestErrorDomain;  // "WQFRequestErrorDomain"

// The job label of an unbundled identity: "application.<identifier>.<UUID
// or ->" with a bundle identifier; else "application.<name>.<UUID>" with
// the letters, digits and dots of the executable's file name (at most 32)
// when there are any; else "application.<UUID>". Owned.
KRStringRef _QBCopyLaunchJobLabel(KRStringRef bundleIdentifier, KRStringRef executablePath, bool unique);

// The real path of a path (realpath with a buffer of the C library's own,
// so a path of any length resolves): null for null, an empty string, a
// failure or an empty result; the input itself (retained) when it is
// already real; otherwise a new string.
kr::Ref<KRStringRef> realPathString(KRStringRef path);

// "BackgroundOnly", "UIElement" or "Foreground" by the bundle flags (null
// data: "Foreground"); borrowed constants.
KRStringRef applicationTypeKeyForBundleData(const QBBundleData* bundleData);
// 1 "BackgroundOnly", 2 "UIElement", 3 "Foreground", 0 anything else or null.
int applicationTypeRank(KRStringRef typeKey);
// The number's boolean value, else the default.
bool boolValue(KRTypeRef object, bool defaultValue);

// Whether a failed request is tried once more without the job label: the
// request went through a job label and failed with code 5 over an
// interrupted POSIX call (code 4).
bool shouldRetryLaunchWithoutJobLabel(const RZError* error, bool launchedViaJobLabel);

// What the engine makes of a request's error (null: none) once any retry
// is done: the status, the error it hands on (null when dropped; wrapped in
// an OSStatus-domain error under "_QBLaunchWithTaskmere" when its own status
// differs), and whether the process handle is discarded. Without a process
// handle (`hasProcess` false after the table) the launch fails with
// -10810 even when the table said 0. Each row logs its "LAUNCH:" line.
struct QBLaunchRequestOutcome {
  OSStatus status = 0;
  kr::Ref<const RZError> error;
  bool discardProcess = false;
};
QBLaunchRequestOutcome launchOutcomeForRequestError(const RZError* error, bool hasProcess, KRStringRef bundleIdentifier,
                                                    KRStringRef executablePath, uint32_t asnHigh, uint32_t asnLow);

struct QBContext;

// The executable path of a registered bundle: the bundle path itself for an
// unregistered bundle (no context, database, data or unit) and for a bare
// executable (the bundle's file identifier is its executable's); null for a
// bundle with a substituted executable and for one without an executable
// path (the caller then takes the bundle path); else "<bundle
// path>/<executable path>", where `stripWrappedPath` removes a wrapper's
// wrapped relative path (and one "/" after it) from the front.
kr::Ref<KRStringRef> constructExecutablePathFromBundleData(QBContext* context, QBBundleID bundleUnitID,
                                                           const QBBundleData* bundleData, KRStringRef bundlePath,
                                                           bool stripWrappedPath);
