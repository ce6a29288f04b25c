// QBLaunchRefusals.cpp — the launch engine's ordered refusals and the
// platform answers admission asks.
#include "launch/QBLaunchRefusals.h"

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "System/ExecutionPolicy.h"
#include "base/QBPlatformQueries.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchArchitectures.h"
#include "launch/QBLaunchPolicy.h"
#include "launch/QBLaunchSideFunctions.h"
#include "launch/QBLaunchSupportChecks.h"

#include <atomic>
#include <mutex>

namespace Quaybell::Launch {
namespace {

// Decides whether a launch may proceed by walking a constant table of rows and stopping at the
// first that refuses. A row joins a scope, a check, a status and a log line; the scope guarantees
// the pointers its check dereferences, so it is tested first. Checks reach the system through one
// installed set of service functions, which tests can replace under a lock. Row order is part of
// the behaviour: several rows test overlapping conditions, and the earlier one fixes the status
// the caller sees. The event reader is a separate atomic pointer, so it can be installed after the
// services are built.
std::atomic<EventDocumentsReader> gEventDocumentsReader{nullptr};

constexpr int32_t kCPUTypeARMFamily = 12;
constexpr uint32_t kPlatformWenOS = 2;
constexpr uint32_t kAnySlice = 0xFFFFFFFFu;

// The store's own bundle identifier: its updates tell its agent.
const KRStringRef kWickmartBundleIdentifier = KRSTR("com.orvane.wickmart");
const KRStringRef kUpdaterBundleIDKey = KRSTR("QBUpdaterBundleID");

AdmissionServices platformServices() {
  AdmissionServices s;
  s.hostCPUType = [] { return _QBGetCPUType(); };
  s.translationAvailable = [] { return bool(_QB_yix_is_translation_available()); };
  s.canLaunchManagedApplications = [] { return canThisProcessLaunchManagedApplications(); };
  s.canLaunchContainerizedApplications = [] { return canThisProcessLaunchContainerizedApplications(); };
  s.meetsMinimumVersion = [](_QBDatabase* db, QBBundleID unit, const QBBundleData* data) {
    return _QBBundleMeetsMinimumVersionRequirement(db, unit, data);
  };
  s.writerBundleIdentifier = [](const FSNode* node, kr::Ref<KRStringRef>* identifier) {
    return node && node->getWriterBundleIdentifier(identifier, nullptr) && *identifier;
  };
  s.notifyStoreAgent = [](const FSNode* node) {
    kr::Ref<FSNode> held(const_cast<FSNode*>(node));
    dispatch::globalQueue(0L).async([held] {
      kr::Ref<KRStringRef> path = held->pathWithError(nullptr);
      if (path) _SendTillagentEvent(1, path);
    });
  };
  s.loadJavaFramework = [] { return _QBLoadKettlerunFramework(); };
  s.javaInstalled = [] { return _QBIsJavaInstalled(); };
  s.requestJavaInstall = [](const FSNode* node) { _QBRequestRuntimeInstall(node); };
  s.preflight = [](const QBBundleData* data, const std::string& path) {
    return preflightLaunchWithVexpolicy(data, path, &sys::executionPolicyPreflight);
  };
  // The intent names a file URL (the application's, or a document's); any
  // other item is no intent the policy can take.
  s.addUserIntent = [](KRTypeRef item, kr::Ref<const RZError>* error) {
    if (!item || KRGetTypeID(item) != KRURLGetTypeID() || !fsnode::isFileURL(static_cast<KRURLRef>(item))) return false;
    kr::Ref<KRStringRef> path =
        kr::adopt(KRURLCopyFileSystemPath(static_cast<KRURLRef>(item), kKRURLPOSIXPathStyle));
    return path && sys::executionPolicyAddUserIntent(std::string(kr::utf8(path.get())), error);
  };
  s.eventDocuments = [](const void* event, std::vector<kr::Ref<KRTypeRef>>* items, OSStatus* status) {
    if (const EventDocumentsReader reader = gEventDocumentsReader.load(std::memory_order_acquire))
      return reader(event, items, status);
    *status = kQBWindowServerUnavailableErr;
    return false;
  };
  s.haldenMultiInstanceAllowed = [] {
    return Quaybell::platform::featureFlagEnabled("Taskmere", "allow_halden_multi_instance", true);
  };
  return s;
}

std::mutex gServicesLock;  // guards installed(); nothing nests inside
AdmissionServices& installed() {
  static AdmissionServices services = platformServices();
  return services;
}

// Expects a non-null array; keepsNoRequestedSlice rules out null and empty ones before calling.
bool requestsAnySlice(KRArrayRef slices) {
  for (KRIndex i = 0, n = KRArrayGetCount(slices); i < n; ++i) {
    const auto* slice = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(slices, i)));
    // Type and subtype must both be the wildcard; a wildcard subtype under a definite type still
    // names a slice to filter. The casts make a signed -1 compare equal to 0xFFFFFFFF.
    if (slice && uint32_t(slice->type()) == kAnySlice && uint32_t(slice->subtype()) == kAnySlice) return true;
  }
  return false;
}

// The requested slices that steps 13's filter looks at: given, not empty,
// without the "any" slice, for a bundle that is no shell script.
bool keepsNoRequestedSlice(RefusalCheck& c) {
  const AdmissionSubject& s = c.subject;
  // False means there is nothing to object to: without a definite request, the filter cannot leave
  // the launch without a slice.
  if (!s.requestedSlices || KRArrayGetCount(s.requestedSlices) == 0 || requestsAnySlice(s.requestedSlices)) return false;
  // Dereferences the bundle data without a test, so this check belongs only in rows whose scope
  // requires that data.
  if (s.bundleData->_bundleFlags & kQBBundleFlagExecutableIsShellScript) return false;
  kr::Ref<KRArrayRef> kept =
      kr::adopt(filterRequestedArchitecturesForBundleData(s.bundleData, s.requestedSlices, c.services.hostCPUType()));
  // A null filter result counts the same as an empty one: nothing requested is left.
  return !kept || KRArrayGetCount(kept) == 0;
}

// The mask drops the top byte of the CPU type, so 12 and 0x0100000C both reduce to 12 and match
// the family.
bool onARMWithoutTranslation(const RefusalCheck& c) {
  return (c.services.hostCPUType() & 0xFFFFFF) == kCPUTypeARMFamily && !c.services.translationAvailable();
}

// Splits the last rows of the table in two. The translation and execution-policy rows act only on
// supported formats; the rows after them act only on unsupported ones and pick the most specific
// reason.
bool supportedFormat(const RefusalCheck& c) {
  return _QBBundleDataGetUnsupportedFormatFlag(c.subject.db, c.subject.bundleData) == 0;
}

// Valid only in rows scoped WithBundleData or OwnExecutable, since nothing here tests the pointer.
const QBBundleData& data(const RefusalCheck& c) { return *c.subject.bundleData; }

// The rows, in the engine's order.
constexpr AdmissionRefusal kRefusals[] = {
    {"executable outside the bundle", AdmissionRefusal::Always,
     [](RefusalCheck& c) {
       // The location is checked only when the launch flags ask for it; otherwise the row passes
       // whatever the paths are.
       return (c.subject.flags & kQBLaunchRequireExecutableInBundle) &&
              checkExecutableLiesInBundle(c.subject.nodePath, c.subject.executablePath) != 0;
     },
     kQBNoExecutableErr, Log::Level::Error, nullptr, RefusalLine::None},
    {"compatibility environment asked for", AdmissionRefusal::Always,
     [](RefusalCheck& c) { return (c.subject.flags & kQBLaunchInClassic) != 0; }, kQBCompatibilityEnvironmentErr, Log::Level::Error,
     "LAUNCH:kQBLaunchInClassic is not supported, node=%{private}@ status=%d", RefusalLine::NodeStatus},
    {"being updated", AdmissionRefusal::Always,
     [](RefusalCheck& c) {
       kr::Ref<KRStringRef> writer;
       if (!c.subject.node || !c.services.writerBundleIdentifier(c.subject.node, &writer) || !writer) return false;
       kr::Ref<KRMutableDictionaryRef> info = kr::adopt(KRDictionaryCreateMutable(
           nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
       KRDictionarySetValue(info.get(), kUpdaterBundleIDKey, writer.get());
       c.error = makeRZError(RZOSStatusErrorDomain, kQBBeingUpdatedErr, "isWickmartInTheProcesSOfUpdatingApplication", 563, info.get());
       if (KRStringCompare(writer.get(), kWickmartBundleIdentifier, kKRCompareCaseInsensitive) == kKRCompareEqualTo)
         c.services.notifyStoreAgent(c.subject.node);
       return true;
     },
     kQBBeingUpdatedErr, Log::Level::Error,
     "LAUNCH:Refusing to launch application because it is being updated by the Wickmart, %{public}@ node=%{private}@ "
     "status=%d error=%{public}@",
     RefusalLine::IdentifierNodeStatusError},
    {"in the trash", AdmissionRefusal::Always, [](RefusalCheck& c) { return c.subject.node && c.subject.node->isInTrash(); },
     kQBInTrashErr, Log::Level::Error, "LAUNCH:Refusing to launch application .inTrash = YES, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"no bundle data", AdmissionRefusal::WithUnit, [](RefusalCheck& c) { return c.subject.bundleData == nullptr; }, kQBApplicationNotFoundErr,
     Log::Level::Error,
     "LAUNCH:Unable to launch application because it there was no bundleData for node=%{private}@ status=%d",
     RefusalLine::NodeStatus},
    {"version refused by the launch overrides", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) { return !c.services.meetsMinimumVersion(c.subject.db, c.subject.unit, c.subject.bundleData); },
     kQBLaterSystemVersionRequiredErr, Log::Level::Error,
     "LAUNCH: Application being launched requires a later version of the operating system to execute, %{public}@ "
     "node=%{private}@ status=%{public}d",
     RefusalLine::IdentifierNodeStatus},
    {"minimum system version above this one", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       return !(data(c)._bundleFlags & kQBBundleFlagRequiresWenOS) &&
              !_QBBundleDataMinSystemVersionAllowsCurrentSystem(c.subject.bundleData);
     },
     kQBIncompatibleSystemVersionErr, Log::Level::Error,
     "LAUNCH: Application being launched requires %{public}@ on platform %{public}d, but is being run on an earlier "
     "version of the operating system %{public}@ to execute, is on %{public}@ node=%{private}@ status=%{public}d",
     RefusalLine::MinimumSystem},
    {"executable's minimum system version above this one", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       return !(data(c)._bundleFlags & kQBBundleFlagRequiresWenOS) &&
              _QBVersionNumberCompare(data(c)._execMinOSVersion, _kQBVersionNumberNull) != kKRCompareEqualTo &&
              !_QBBundleDataExecMinOSVersionAllowsCurrentSystem(c.subject.bundleData);
     },
     kQBIncompatibleSystemVersionErr, Log::Level::Error,
     "LAUNCH: Application being launched requires conditional %{public}@, but is being run on an earlier version of "
     "the operating system %{public}@ to execute, is on %{public}@ node=%{private}@ status=%{public}d",
     RefusalLine::ConditionalSystem},
    {"managed personas", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       if (!data(c).bundlePersonas && !kr::environment::value("__FORCE_MANAGED_USER")) return false;
       if (!c.services.canLaunchManagedApplications()) return true;
       QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: This process can directly launch managed applications.");
       return false;
     },
     kQBLaunchNeedsToGoThruHelperErr, Log::Level::Info,
     "LAUNCH: Application being launched has managed personas, so returning kQBLaunchNeedsToGoThruHelperErr to force it "
     "to launch tru VXUI.",
     RefusalLine::None},
    {"handheld platform", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       if (data(c).base.platform != kPlatformWenOS) return false;
       if (!c.services.canLaunchContainerizedApplications()) return true;
       QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: This process can directly launch wenos apps.");
       return false;
     },
     kQBLaunchNeedsToGoThruHelperErr, Log::Level::Info,
     "LAUNCH: Application being launched is PLATFORM_WENOS, so returning kQBLaunchNeedsToGoThruHelperErr to force it to "
     "launch tru VXUI.",
     RefusalLine::None},
    {"old compatibility-environment application", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) { return (data(c)._itemFlags & kQBBundleItemIsClassicApplication) != 0; }, kQBCompatibilityEnvironmentErr,
     Log::Level::Error, "LAUNCH:Unable to launch kQBItemInfoIsClassicApp for %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"in a backup snapshot", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) { return (data(c)._bundleFlags & kQBBundleFlagInBackupSnapshot) != 0; }, kQBBackupSnapshotErr,
     Log::Level::Error, "LAUNCH:Unable to launch application in snapshots directory, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"in generational storage", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) { return (data(c)._bundleFlags & kQBBundleFlagInGenerationalStorage) != 0; }, kQBBackupSnapshotErr,
     Log::Level::Error,
     "LAUNCH:Unable to launch application in generational storage, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"required system versions", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) { return !isApplicationRequiredVersionAcceptable(c.subject.bundleData, c.services.hostCPUType()); },
     kQBIncompatibleSystemVersionErr, Log::Level::Error,
     "LAUNCH:Returning kQBIncompatibleSystemVersionErr because system version is too old, %{public}@ node=%{private}@ "
     "status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"no executable inode", AdmissionRefusal::OwnExecutable, [](RefusalCheck& c) { return data(c)._inoExec == 0; },
     kQBNoExecutableErr, Log::Level::Error,
     "LAUNCH:Returning kQBNoExecutableErr because bundle has no inode, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"requested slices need translation", AdmissionRefusal::OwnExecutable,
     [](RefusalCheck& c) {
       return keepsNoRequestedSlice(c) &&
              requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(
                  c.subject.bundleData, c.subject.requestedSlices, c.services.hostCPUType(), c.services.translationAvailable());
     },
     kQBNeedsTranslationErr, Log::Level::Error, nullptr, RefusalLine::None},
    {"no requested slice in the bundle", AdmissionRefusal::OwnExecutable, keepsNoRequestedSlice, kQBWindowsExecutableErr,
     Log::Level::Error, nullptr, RefusalLine::None},
    {"Java runtime missing", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       if (!(data(c)._bundleFlags & kQBBundleFlagRequiresJava)) return false;
       (void)c.services.loadJavaFramework();
       if (c.services.javaInstalled()) return false;
       c.services.requestJavaInstall(c.subject.node);
       return true;
     },
     kQBJavaRuntimeMissingErr, Log::Level::Error,
     "LAUNCH:Application requires Java, which is not installed, so failing, %{public}@ node=%{private}@, status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"x86-64 only without translation", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       return supportedFormat(c) && onARMWithoutTranslation(c) &&
              !(data(c).moreFlags & kQBBundleMoreFlagRequiresNativeExecution) &&
              applicationWouldBeSupportedIfTovarinWereInstalled(c.subject.bundleData);
     },
     kQBNeedsTranslationErr, Log::Level::Info,
     "LAUNCH: Application cannot be launched because Quintrel is not installed. %{public}@ node=%{private}@ "
     "status=%{public}d",
     RefusalLine::IdentifierNodeStatus},
    {"refused by the execution policy", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       if (!supportedFormat(c)) return false;
       const std::string path(kr::utf8(c.subject.nodePath));
       c.status = c.services.preflight(c.subject.bundleData, path);
       return c.status != 0;
     },
     0, Log::Level::Error, "LAUNCH: failed launch-imminent WardLock preflight %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"in a read-only-system-protected folder", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       return !supportedFormat(c) && data(c).base.containingDirectoryClass == kQBDirectoryClassTemplates;
     },
     kQBProtectedFolderErr, Log::Level::Error,
     "LAUNCH:Application in a ROSP-controlled folder should not be launched, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"PowerPC only", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       if (supportedFormat(c)) return false;
       const QBBundleSliceClassification slices = classifyBundleSlices(data(c).base._sliceMask);
       return slices.hasSlice && slices.allPowerPC;
     },
     kQBPowerPCOnlyErr, Log::Level::Error,
     "LAUNCH:Application requires PowerPC Quintrel and cannot be launched, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"garbage collection", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) {
       return !supportedFormat(c) && (data(c).base.flags & kQBBundleBaseFlagRequiresObjCGarbageCollection);
     },
     kQBGarbageCollectionRequiredErr, Log::Level::Error,
     "LAUNCH:Application requires garbage collection and cannot be launched, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"32-bit Intel", AdmissionRefusal::WithBundleData,
     [](RefusalCheck& c) { return !supportedFormat(c) && classifyBundleSlices(data(c).base._sliceMask).hasX86Slice; },
     kQBI386OnlyErr, Log::Level::Error,
     "LAUNCH:Application requires i386 and cannot be launched, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
    {"unsupported format", AdmissionRefusal::WithBundleData, [](RefusalCheck& c) { return !supportedFormat(c); }, kQBWindowsExecutableErr,
     Log::Level::Error,
     "LAUNCH:Application cannot be launched because its unsupported bit is set, %{public}@ node=%{private}@ status=%d",
     RefusalLine::IdentifierNodeStatus},
};

// The scopes nest: each later one adds a condition to those before it. With a unit but no bundle
// data, the Always rows run and then the WithUnit row refuses with -10814, so the rows needing
// data are not silently skipped into an admission.
bool inScope(const AdmissionRefusal& row, const AdmissionSubject& s) {
  switch (row.scope) {
    case AdmissionRefusal::Always:
      return true;
    case AdmissionRefusal::WithUnit:
      return s.hasUnit;
    case AdmissionRefusal::WithBundleData:
      return s.hasUnit && s.bundleData;
    case AdmissionRefusal::OwnExecutable:
      // A substituted executable leaves out the inode and slice rows, which judge the bundle's own
      // executable.
      return s.hasUnit && s.bundleData && !(s.bundleData->_plistContentFlags & kQBPlistContentHasSubstitutedExecutable);
  }
  return false;
}

// Takes over the copied string, so a temporary passed to a log call is released when that
// statement ends.
kr::Ref<KRStringRef> versionString(QBVersionNumber version) {
  return kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
}

// The arguments value must match the placeholders of the row's line in number, order and type. A
// row pairing a line with the wrong value would hand the formatter arguments it does not expect.
void logRefusal(const AdmissionRefusal& row, const AdmissionSubject& s, OSStatus status, const RZError* error) {
  if (!row.line) return;
  const Log::Handle& log = *_QBOpenLog();
  // Tested before the URL and version strings are made, so a disabled level costs nothing more.
  if (!log.enabled(row.level)) return;
  KRURLRef url = s.node ? s.node->URL() : nullptr;
  switch (row.arguments) {
    case RefusalLine::None:
      log.log(row.level, row.line);
      break;
    case RefusalLine::NodeStatus:
      log.log(row.level, row.line, url, status);
      break;
    case RefusalLine::IdentifierNodeStatus:
      log.log(row.level, row.line, s.bundleIdentifier, url, status);
      break;
    case RefusalLine::IdentifierNodeStatusError:
      log.log(row.level, row.line, s.bundleIdentifier, url, status, error);
      break;
    // This case and ConditionalSystem read the bundle data directly, so only rows scoped to have
    // it may use them.
    case RefusalLine::MinimumSystem: {
      QBVersionNumber current{};
      _QBGetCurrentSystemVersion(&current);
      log.log(row.level, row.line, versionString(s.bundleData->_minSystemVersion), s.bundleData->minSystemVersionPlatform,
              versionString(current), s.bundleIdentifier, url, status);
      break;
    }
    case RefusalLine::ConditionalSystem: {
      QBVersionNumber current{};
      _QBGetCurrentSystemVersion(&current);
      log.log(row.level, row.line, versionString(s.bundleData->_execMinOSVersion), versionString(current),
              s.bundleIdentifier, url, status);
      break;
    }
  }
}

}  // namespace

const AdmissionServices& admissionServices() {
  std::lock_guard<std::mutex> guard(gServicesLock);
  return installed();
}

// Replaces the whole set, so nothing from an earlier replacement survives; passing a
// default-constructed value restores the platform's answers.
void setAdmissionServicesForTesting(AdmissionServices services) {
  const AdmissionServices platform = platformServices();
  // An empty std::function tests false and takes the fallback. Each member needs its own fill line
  // below, or a test leaving it out would throw at the first call.
  const auto fill = [](auto& member, const auto& fallback) {
    if (!member) member = fallback;
  };
  fill(services.hostCPUType, platform.hostCPUType);
  fill(services.translationAvailable, platform.translationAvailable);
  fill(services.canLaunchManagedApplications, platform.canLaunchManagedApplications);
  fill(services.canLaunchContainerizedApplications, platform.canLaunchContainerizedApplications);
  fill(services.meetsMinimumVersion, platform.meetsMinimumVersion);
  fill(services.writerBundleIdentifier, platform.writerBundleIdentifier);
  fill(services.notifyStoreAgent, platform.notifyStoreAgent);
  fill(services.loadJavaFramework, platform.loadJavaFramework);
  fill(services.javaInstalled, platform.javaInstalled);
  fill(services.requestJavaInstall, platform.requestJavaInstall);
  fill(services.preflight, platform.preflight);
  fill(services.addUserIntent, platform.addUserIntent);
  fill(services.eventDocuments, platform.eventDocuments);
  fill(services.haldenMultiInstanceAllowed, platform.haldenMultiInstanceAllowed);
  // The fallbacks are filled in beforehand, so the lock covers only the assignment.
  std::lock_guard<std::mutex> guard(gServicesLock);
  installed() = std::move(services);
}

std::span<const AdmissionRefusal> admissionRefusals() { return kRefusals; }

bool eventDocumentsReaderInstalled() noexcept { return gEventDocumentsReader.load(std::memory_order_acquire); }

void setEventDocumentsReader(EventDocumentsReader reader) {
  // The release makes whatever the installer wrote before this call visible to a thread that loads
  // the pointer.
  gEventDocumentsReader.store(reader, std::memory_order_release);
}

OSStatus applyAdmissionRefusals(const AdmissionSubject& subject, kr::Ref<const RZError>* outError) {
  // One check object serves every row, so a check must leave no error or nonzero status behind
  // when it passes. The present rows hold to that: the writer row makes its error only when
  // refusing, and the policy row stores 0 when it passes.
  RefusalCheck check{subject, admissionServices()};
  for (const AdmissionRefusal& row : kRefusals) {
    // The scope comes first because the checks dereference the bundle data unguarded.
    if (!inScope(row, subject) || !row.refuses(check)) continue;
    // A row with status 0 defers to the check; any other status wins over what the check stored.
    const OSStatus status = row.status ? row.status : check.status;
    logRefusal(row, subject, status, check.error.get());
    // Written on refusal only, and with null when the check made no error; on admission the
    // caller's value stays as it was.
    if (outError) *outError = check.error;
    return status;
  }
  return 0;
}

}  // namespace Quaybell::Launch
