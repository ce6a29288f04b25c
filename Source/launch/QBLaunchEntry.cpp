// QBLaunchEntry.cpp — `_QBLaunch`: the staleness checks, the
// re-registration of a stale record, the engine and the outcome line.
#include "launch/QBLaunchEntry.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchRequest.h"
#include "launch/QBLaunchSupportChecks.h"

#include <cmath>
#include <mutex>

namespace Quaybell::Launch {
namespace {

// Launches an application after making sure that its stored record still matches what is on disk.
// _QBLaunch asks launchRecordNeedsReregistration; a current record goes straight to the engine
// with the caller's context, while a stale one is registered again in a temporary context that
// serves the engine and is then closed. Both routes end in the same place, which hands out the
// serial number and logs the outcome. The calls for contexts, registration and the engine go
// through a table guarded by a lock, so that tests can replace them.
const Log::Handle& log() { return *_QBOpenLog(); }

LaunchEntryServices realServices() {
  LaunchEntryServices s;
  s.openContext = [](QBContext* context) { return _QBContextInit(context); };
  s.closeContext = [](QBContext* context) { _QBContextDestroy(context); };
  // Fixes the arguments a launch has no use for at null, so a replacement has only the node, the
  // options and the two results to handle.
  s.registerBundle = [](QBContext* context, FSNode* node, uint32_t options, QBBundleID* unit, const QBBundleData** data) {
    return _QBFindOrRegisterBundleNode(context, node, nullptr, options, nullptr, unit, data);
  };
  s.engine = _QBLaunchWithTaskmere;
  return s;
}

std::mutex gLock;  // guards installed(); nothing nests inside
LaunchEntryServices& installed() {
  static LaunchEntryServices services = realServices();
  return services;
}

// Returns a copy, so the lock is free again before a launch starts and a slow engine does not
// block others. A launch under way keeps the functions it began with even if the table is replaced
// meanwhile.
LaunchEntryServices services() {
  std::lock_guard<std::mutex> guard(gLock);
  return installed();
}

// A content modification date in whole seconds, truncated toward zero.
int32_t wholeSeconds(double seconds) { return static_cast<int32_t>(std::trunc(seconds)); }

}  // namespace

// The first reason found answers true. The order goes from the record itself to the bundle's date
// and then to the executable, and each test relies on those before it. The context must not be
// null, which _QBLaunch makes sure of. A date or node that cannot be read counts as stale, because
// the record cannot be confirmed.
bool launchRecordNeedsReregistration(QBContext* context, QBBundleID unit, const FSNode* appNode) {
  const void* pointer = context;
  const int32_t unitNumber = static_cast<int32_t>(unit);
  const QBBundleData* data = context->db ? _QBBundleGet(context->db.get(), unit) : nullptr;
  if (!data) {
    QB_LOG_INFO(log(), "LAUNCH: Bundle data is NULL so it must be re-registered before attempting launch, %{public}p %{public}d",
                pointer, unitNumber);
    return true;
  }
  if (!_QBBundleMeetsMinimumVersionRequirement(context->db.get(), unit, data)) {
    QB_LOG_INFO(log(), "LAUNCH: Bundle needs to be re-registered before attempting launch to meet minimum version requirements, %{public}p %{public}d",
                pointer, unitNumber);
    return true;
  }
  KRURLRef url = appNode ? appNode->URL() : nullptr;
  double seconds = 0;
  kr::Ref<const RZError> error;
  // A missing node ends here as well, and the code further down depends on that when it uses
  // appNode without a test.
  if (!appNode || !appNode->getContentModificationDate(&seconds, &error)) {
    QB_LOG_ERROR(log(), "LAUNCH: Unable to validate executable mod date inside bundle %{public}p %{public}d %{private}@, error=%{public}@",
                 pointer, unitNumber, url, error);
    return true;
  }
  // The stored date has no fraction, so the one on disk is cut the same way: 1000.9 matches a
  // stored 1000, while 1001.0 does not. Any difference counts, so a bundle replaced by an older
  // one is registered again too.
  if (wholeSeconds(seconds) != data->_mtime) {
    QB_LOG_INFO(log(), "LAUNCH: Forcing re-registration of bundle %{public}p %{public}d %{private}@ because the bundle mod date is changed, %{public}d vs %{public}d",
                pointer, unitNumber, url, wholeSeconds(seconds), data->_mtime);
    return true;
  }
  // Such a bundle runs its proxy's executable, so there is no executable of its own to compare.
  if (data->_plistContentFlags & kQBPlistContentHasSubstitutedExecutable) return false;
  kr::Ref<KRStringRef> path = appNode->pathWithError(nullptr);
  if (!path) {
    QB_LOG_INFO(log(), "LAUNCH: Forcing re-registration of bundle %{public}p %{public}d %{private}@ because the node path cannot be created.",
                pointer, unitNumber, url);
    return true;
  }
  kr::Ref<KRStringRef> executablePath = constructExecutablePathFromBundleData(context, unit, data, path, false);
  // With no executable path there is nothing left to compare, and the record passes on the
  // strength of the bundle's date.
  if (!executablePath) return false;
  kr::Ref<FSNode> executable = FSNode::nodeWithPath(executablePath, kFSNodeFlagCheckReachable, &error);
  if (!executable) {
    QB_LOG_ERROR(log(), "LAUNCH: Unable to make node to executable inside bundle %{public}p %{public}d %{private}@, error=%{public}@",
                 pointer, unitNumber, executablePath, error);
    return true;
  }
  if (!executable->isExecutableModeFile()) {
    QB_LOG_INFO(log(), "LAUNCH: Forcing re-registration of bundle %{public}p %{public}d %{private}@ because the executable is not +x",
                pointer, unitNumber, executablePath);
    return true;
  }
  // A stored date below 1 is not compared, as it would differ from nearly every real file and
  // force a registration at each launch.
  if (data->_executablemtime < 1) return false;
  // Reuses seconds, which held the bundle's date until now and from here on holds the
  // executable's.
  if (!executable->getContentModificationDate(&seconds, &error)) {
    QB_LOG_ERROR(log(), "LAUNCH: Unable to validate executable mod date inside bundle %{public}p %{public}d %{private}@, error=%{public}@",
                 pointer, unitNumber, executablePath, error);
    return true;
  }
  if (wholeSeconds(seconds) == data->_executablemtime) return false;
  QB_LOG_INFO(log(), "LAUNCH: Forcing re-registration of bundle %{public}p %{public}d %{private}@ because the executable mod date is changed, %{public}d vs %{public}d",
              pointer, unitNumber, executablePath, wholeSeconds(seconds), data->_executablemtime);
  return true;
}

// Entries left null are filled with the real functions, so a test sets only what it wants to
// replace, and passing an empty table restores the normal behavior.
void setLaunchEntryServicesForTesting(LaunchEntryServices s) {
  const LaunchEntryServices real = realServices();
  if (!s.openContext) s.openContext = real.openContext;
  if (!s.closeContext) s.closeContext = real.closeContext;
  if (!s.registerBundle) s.registerBundle = real.registerBundle;
  if (!s.engine) s.engine = real.engine;
  std::lock_guard<std::mutex> guard(gLock);
  installed() = std::move(s);
}

// The texts are literals that the caller must not free. A status without a name, 0 included, gives
// an empty string and not null, so the result can go straight into a %s.
const char* launchStatusName(OSStatus status) noexcept {
  switch (status) {
    case kQBParamErr: return "invalid parameters";
    case kQBAlreadyRunningStatus: return "already running";
    case kQBSelfProhibitedErr: return "launching itself refused";
    case kQBBackupSnapshotErr: return "in a snapshot or generational storage";
    case kQBJavaRuntimeMissingErr: return "Java runtime not installed";
    case kQBInTrashErr: return "in the trash";
    case kQBWindowsExecutableErr: return "unsupported executable format";
    case kQBLaterSystemVersionRequiredErr: return "needs a later system version";
    case kQBPowerPCOnlyErr: return "PowerPC only";
    case kQBGarbageCollectionRequiredErr: return "needs garbage collection";
    case kQBProtectedFolderErr: return "in a protected folder";
    case kQBLaunchNeedsToGoThruHelperErr: return "must launch through the agent";
    case kQBNeedsTranslationErr: return "needs binary translation";
    case kQBNoOtherInstanceErr: return "platform forbids another instance";
    case kQBRefusedByPolicyErr: return "refused by the system policy";
    case kQBTemplateProxyErr: return "template proxy application unusable";
    case kQBBeingUpdatedErr: return "being updated";
    case kQBUnknownError: return "launch failed";
    case kQBApplicationNotFoundErr: return "application not found";
    case kQBIncompatibleSystemVersionErr: return "incompatible system version";
    case kQBNoLaunchPermissionErr: return "launch not permitted";
    case kQBNoExecutableErr: return "no executable";
    case kQBCompatibilityEnvironmentErr: return "compatibility environment not supported";
    case kQBMultipleSessionsNotSupportedErr: return "runs in another session";
    default: return "";
  }
}

}  // namespace Quaybell::Launch

using namespace Quaybell::Launch;

OSStatus _QBLaunch(QBContext* context, QBBundleID bundleUnitID, const FSNode* appNode, QBLaunchFlags launchFlags,
                   const _QBOpen2Options* options, int64_t asyncRefCon, KRArrayRef arguments, const void* initialEvent,
                   const void* annotations, KRArrayRef slices, KRDictionaryRef environment,
                   const audit_token_t* launcherAuditToken, QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError) {
  // Taken once, so the context is opened and closed by functions of the same table.
  const LaunchEntryServices s = services();
  // Owns the default options until the function returns, because options only borrows them and the
  // engine expects a pointer that is not null.
  kr::Ref<const _QBOpen2Options> defaults;
  if (!options) {
    defaults = _QBOpen2Options::defaultOptions();
    options = defaults.get();
  }
  // A local value, so the log lines at the end have a serial number to print even when the caller
  // passes no outPSN.
  QBLaunchPSN psn;
  OSStatus status = 0;
  // Both routes share this call, so they can differ only in the context and the unit. It captures
  // by reference and must not outlive the function.
  const auto runEngine = [&](QBContext* c, QBBundleID unit) {
    return s.engine(c, appNode, launchFlags, asyncRefCon, arguments, initialEvent, annotations, slices, environment, unit,
                    launcherAuditToken, options, &psn, outError);
  };
  // Without a context or a unit there is no record that could be stale, and the engine is called
  // directly.
  if (context && bundleUnitID && launchRecordNeedsReregistration(context, bundleUnitID, appNode)) {
    QBContext fresh;
    status = s.openContext(&fresh);
    if (status == 0) {
      QBBundleID unit = 0;
      const QBBundleData* data = nullptr;
      // The engine gets the unit returned here and not the caller's, since the old number may
      // point to the stale record.
      status = s.registerBundle(&fresh, const_cast<FSNode*>(appNode), kQBLaunchReregistrationOptions, &unit, &data);
      if (status == 0) status = runEngine(&fresh, unit);
      // Runs after a failed registration or launch too, but not when opening failed. The engine
      // borrows the context, so closing has to wait until it has returned.
      s.closeContext(&fresh);
    }
  } else {
    status = runEngine(context, bundleUnitID);
  }
  if (outPSN) *outPSN = psn;

  KRURLRef url = appNode ? appNode->URL() : nullptr;
  // Told apart from the failures for the log only; the caller still receives the nonzero status
  // and has to treat it as a reuse.
  if (status == kQBLaunchAlreadyRunningStatus)
    QB_LOG_INFO(_QBOpenLog(), "LAUNCH: Launch of %{private}@ matched already running application, 0x%{public}x-0x%{public}x",
                url, psn.high, psn.low);
  else if (status != 0)
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Launch failure with %{public}d/%{public}s %{private}@", status,
                 launchStatusName(status), url);
  else
    QB_LOG_INFO(_QBOpenLog(), "LAUNCH: Launch of %{private}@ launched successfully, 0x%{public}x-0x%{public}x", url,
                psn.high, psn.low);
  return status;
}
