// QBLaunch.h — the one door through which the open machinery launches an
// application: a stale database record is registered again first, then the
// launch engine runs.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/AuditToken.h"

#include <cstdint>

class FSNode;
class _QBOpen2Options;
struct QBContext;

// The serial number handed back to a caller as its two words.
struct QBLaunchPSN {
  uint32_t high = 0;
  uint32_t low = 0;
};

// Launches the application at `appNode` (unit 0: not registered). Without a
// context or unit no record is checked; otherwise a record that is missing,
// whose version the launch overrides refuse, or whose bundle or executable
// modification time (whole seconds, truncated) differs from the disk's, or
// whose executable lost its executable mode, is registered again (options
// 0x2000001) in a fresh context that the launch then uses. `options` null:
// the default options. 0: launched; -10652: an instance already ran and was
// reused (its serial number in *outPSN); other: the launch failed, or the
// re-registration or the fresh context did (their status, no error object).
QB_NODISCARD QB_EXPORT OSStatus _QBLaunch(QBContext* context, QBBundleID bundleUnitID, const FSNode* appNode,
                             QBLaunchFlags launchFlags, const _QBOpen2Options* options, int64_t asyncRefCon,
                             KRArrayRef arguments, const void* initialEvent, const void* annotations, KRArrayRef slices,
                             KRDictionaryRef environment, const audit_token_t* launcherAuditToken, QBLaunchPSN* outPSN,
                             kr::Ref<const RZError>* outError);
