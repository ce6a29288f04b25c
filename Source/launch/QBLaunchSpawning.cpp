// QBLaunchSpawning.cpp — the launch engine's spawning stage: preparing,
// spawning, registering and starting a new process.
#include "launch/QBLaunchSpawning.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Quaybell/session/QBNotifications.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "launch/QBInitialEvent.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchArchitectures.h"
#include "launch/QBLaunchDisplayNameServices.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchInformationKeys.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchModifiers.h"
#include "launch/QBLaunchPolicy.h"
#include "launch/QBLaunchRequest.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchSideFunctions.h"
#include "launch/QBLaunchStart.h"
#include "launch/QBLaunchStatus.h"
#include "session/QBSessionPosts.h"
#include "settings/QBPrefsStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace Quaybell::Launch {
namespace {

constexpr QBSessionID kSession = kQBSessionCallerWithGraphicAccess;
constexpr int32_t kCPUTypeX86_64 = 0x1000007;
constexpr int32_t kCPUTypeARM64 = 0x100000C;
constexpr int32_t kSpawnStopped = 0x1;
constexpr int32_t kSpawnNoAddressRandomization = 0x8;
constexpr QBNotificationCode kQBNotifyApplicationPreLaunch = 267;
constexpr QBNotificationCode kQBNotifyApplicationPostLaunch = 268;

bool isString(KRTypeRef v) { return v && KRGetTypeID(v) == KRStringGetTypeID(); }

void setNumber(KRMutableDictionaryRef d, KRStringRef key, int64_t value) {
  kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
  KRDictionarySetValue(d, key, n.get());
}
void setString(KRMutableDictionaryRef d, KRStringRef key, KRTypeRef value) {
  if (isString(value)) KRDictionarySetValue(d, key, value);
}

// A four-character code as its string, none for 0 and '????'.
void setFourCharCode(KRMutableDictionaryRef d, KRStringRef key, uint32_t code) {
  if (code == 0 || code == 0x3F3F3F3F) return;
  const char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
  kr::Ref<KRStringRef> s = kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text), 4,
                                                             kKRStringEncodingMacRoman, false));
  if (s) KRDictionarySetValue(d, key, s.get());
}

kr::Ref<KRStringRef> storeString(QBContext* context, VXStringID id) {
  if (!context || !context->db || id == 0) return nullptr;
  return kr::adopt(_VXStringCopyKRString(context->db->store(), id));
}

// Device and inode of a node; false when either is unknown.
bool nodeIdentity(const FSNode* node, int32_t& device, uint64_t& inode) {
  device = 0;
  inode = 0;
  return node && node->getDeviceNumber(&device, nullptr) && node->getInodeNumber(&inode, nullptr);
}

kr::Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

KRStringRef currentType(KRMutableDictionaryRef information) {
  KRTypeRef t = KRDictionaryGetValue(information, _kQBApplicationTypeKey);
  return isString(t) ? static_cast<KRStringRef>(t) : nullptr;
}

// What the stage carries from step to step.
struct Spawn {
  LaunchEngineState& engine;
  kr::Ref<KRMutableDictionaryRef> information = newDictionary();
  kr::Ref<KRMutableDictionaryRef> modifiers;
  kr::Ref<KRStringRef> nodePath;
  kr::Ref<KRStringRef> executablePath;
  kr::Ref<KRArrayRef> slices;
  kr::Ref<KRDictionaryRef> constraint;
  kr::Ref<KRStringRef> version;
  kr::Ref<KRDictionaryRef> environment;
  bool betaLaunchedStopped = false;
  bool viaJobLabel = false;
  uint32_t high = 0, low = 0;
  pid_t pid = 0;
  kr::Ref<KRDataRef> auditToken;

  explicit Spawn(LaunchEngineState& state) : engine(state) {}
  const _QBOpen2Options* options() const { return engine.request.options; }
  KRStringRef identifier() const { return engine.bundleIdentifier.get(); }
  bool ok() const { return engine.status == 0; }
};

// Where the process comes from and what the bundle says.
void fillBundleInformation(Spawn& spawn) {
  KRMutableDictionaryRef info = spawn.information.get();
  const FSNode* node = spawn.engine.node.get();
  const QBBundleData* data = spawn.engine.bundleData;
  int32_t device = 0;
  uint64_t inode = 0;
  const bool known = nodeIdentity(node, device, inode) && device != 0 && inode != 0;
  if (known) {
    setNumber(info, _kQBBundlePathDeviceIDKey, device);
    setNumber(info, _kQBBundlePathINodeKey, int64_t(inode));
  }
  setString(info, _kQBBundlePathKey, spawn.nodePath.get());
  if (data) {
    setString(info, _kQBExecutablePathKey, spawn.executablePath.get());
    setNumber(info, _kQBExecutablePathDeviceIDKey, device);
    setNumber(info, _kQBExecutablePathINodeKey, int64_t(data->_inoExec));
  } else if (node && !node->isDirectory()) {
    setString(info, _kQBExecutablePathKey, spawn.nodePath.get());
    setNumber(info, _kQBExecutablePathDeviceIDKey, device);
    setNumber(info, _kQBExecutablePathINodeKey, int64_t(inode));
  }
  if (!data) {
    KRDictionarySetValue(info, _kQBApplicationTypeKey, applicationTypeKeyForBundleData(nullptr));
    return;
  }
  QBContext* context = spawn.engine.request.context;
  setString(info, kKRBundleNameKey, storeString(context, data->base.bundleName).get());
  setString(info, kKRBundleIdentifierKey, spawn.identifier());
  setFourCharCode(info, _kQBFileTypeKey, data->_hfsType);
  setFourCharCode(info, _kQBFileCreatorKey, data->_hfsCreator);
  if (data->_bundleFlags & kQBBundleFlagSingleInstance)
    KRDictionarySetValue(info, _kQBMultipleInstancesProhibitedKey, kKRBooleanTrue);
  KRDictionarySetValue(info, _kQBApplicationTypeKey, applicationTypeKeyForBundleData(data));
  KRDictionarySetValue(info, _kQBExecutableFormatKey,
                       (data->_bundleFlags & kQBBundleFlagExecutableIsShellScript) ? _kQBExecutableFormatPoundBangKey
                                                                                   : _kQBExecutableFormatHXOKey);
  if ((data->_bundleFlags & kQBBundleFlagQuarantined) || (spawn.engine.effectiveFlags & kQBLaunchRequiresUserConsent))
    KRDictionarySetValue(info, _kQBLaunchedInQuarantineKey, kKRBooleanTrue);
  if (data->_bundleFlags & kQBBundleFlagBeta) KRDictionarySetValue(info, _kQBApplicationIsBetaKey, kKRBooleanTrue);
  kr::Ref<KRNumberRef> genre;
  if (data->genreID != 0) {
    uint64_t id = data->genreID;
    genre = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &id));
    KRDictionarySetValue(info, _kQBApplicationApplicationGenreKey, genre.get());
  }
  QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: app %{public}@ %{private}@, genreID=%{public}@", spawn.identifier(),
               spawn.nodePath.get(), genre.get());
}

// The modifiers and how the application comes forward.
void prepareModifiers(Spawn& spawn) {
  KRMutableDictionaryRef info = spawn.information.get();
  const QBLaunchFlags flags = spawn.engine.effectiveFlags;
  spawn.modifiers = kr::adopt(createLaunchModifiers(flags, spawn.engine.request.asyncRefCon, nullptr));
  if (!spawn.modifiers) spawn.modifiers = newDictionary();
  KRMutableDictionaryRef modifiers = spawn.modifiers.get();
  if (spawn.engine.isTemplateApplication)
    KRDictionarySetValue(info, _kQBApplicationIsTemplateApplicationKey, kKRBooleanTrue);
  if (flags & kQBLaunchBackground) {
    if (KRStringRef type = currentType(info)) KRDictionarySetValue(modifiers, _kQBLaunchModifierOverriddenApplicationType, type);
    KRDictionarySetValue(info, _kQBApplicationTypeKey, _kQBApplicationBackgroundOnlyTypeKey);
  }
  const _QBOpen2Options* options = spawn.options();
  KRStringRef overrideType = options ? options->overrideApplicationType() : nullptr;
  if (isString(overrideType) && !KREqual(overrideType, currentType(info))) {
    if (KRStringRef type = currentType(info)) KRDictionarySetValue(modifiers, _kQBLaunchModifierOverriddenApplicationType, type);
    KRDictionarySetValue(info, _kQBApplicationTypeKey, overrideType);
  }
  if (options) {
    KRStringRef priority = options->overrideBackgroundPriorityName();
    if ((flags & kQBLaunchBackground) && (isString(priority) || isString(options->launchReason())))
      KRDictionarySetValue(info, _kQBApplicationOverriddenBackgroundDomainNameKey, isString(priority) ? priority : KRSTR(""));
    if (options->notRelaunchedForTAL()) KRDictionarySetValue(info, _kQBApplicationDoNotTALRelaunchKey, kKRBooleanTrue);
  }
  const QBBundleData* data = spawn.engine.bundleData;
  if (data && (data->_bundleFlags & kQBBundleFlagBeta) && !QBLaunchFlagsLeaveStopped(flags)) {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: launching beta app %{public}@ in stopped state", spawn.identifier());
    KRDictionarySetValue(modifiers, _kQBLaunchModifierLaunchInStoppedStateKey, kKRBooleanTrue);
    spawn.betaLaunchedStopped = true;
  }
  if (spawn.engine.translocated && spawn.engine.untranslocatedNode) {
    const FSNode* original = spawn.engine.untranslocatedNode.get();
    kr::Ref<KRStringRef> path = original->pathWithError(nullptr);
    setString(info, _kQBLaunchBeforeTranslocationLaunchBundlePathKey, path.get());
    int32_t device = 0;
    uint64_t inode = 0;
    if (nodeIdentity(original, device, inode)) {
      setNumber(info, _kQBLaunchBeforeTranslocationLaunchBundlePathDeviceIDKey, device);
      setNumber(info, _kQBLaunchBeforeTranslocationLaunchBundlePathINodeKey, int64_t(inode));
    }
    kr::Ref<KRStringRef> executable = constructExecutablePathFromBundleData(
        spawn.engine.request.context, spawn.engine.bundleUnitID, data, path.get(), false);
    if (executable) {
      setString(info, _kQBLaunchBeforeTranslocationLaunchExecutablePathKey, executable.get());
      kr::Ref<FSNode> exec = FSNode::nodeWithPath(executable.get(), 0, nullptr);
      if (nodeIdentity(exec.get(), device, inode)) {
        setNumber(info, _kQBLaunchBeforeTranslocationExecutablePathDeviceIDKey, device);
        setNumber(info, _kQBLaunchBeforeTranslocationExecutablePathINodeKey, int64_t(inode));
      }
    }
  }
  if (KREqual(currentType(info), _kQBApplicationForegroundTypeKey)) {
    if (!QBLaunchFlagsStayBehind(flags)) {
      KRDictionarySetValue(info, _kQBLaunchModifierDoNotMakeFrontmostWhenReadyKey, kKRBooleanFalse);
      KRDictionarySetValue(info, _kQBWantsToComeForwardAtRegistrationTimeKey, kKRBooleanTrue);
      kr::Ref<KRTypeRef> seed = kr::adopt(sessionReads().copyMetaItem(kSession, _kQBFrontApplicationSeedKey));
      kr::Ref<KRTypeRef> count = kr::adopt(sessionReads().copyMetaItem(kSession, _kQBUserActivityCountKey));
      if (seed) KRDictionarySetValue(info, _kQBLaunchModifiersFrontApplicationSeedKey, seed.get());
      if (count) KRDictionarySetValue(info, _kQBLaunchModifierUserActivityCountAtLaunchKey, count.get());
      QB_LOG_DEBUG(_QBOpenLog(),
                   "LAUNCH: Setting up launched app to bring itself forward at registration, seed=%{public}@ "
                   "userActitityCount=%{public}@ app=%{public}@",
                   seed.get(), count.get(), spawn.identifier());
    } else {
      KRDictionarySetValue(info, _kQBLaunchModifierDoNotMakeFrontmostWhenReadyKey, kKRBooleanTrue);
      if (flags & kQBLaunchHide) {
        QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Setting up launched app to hide itself forward at registration, app=%{public}@",
                     spawn.identifier());
        KRDictionarySetValue(info, _kQBLaunchModifierLaunchedHiddenKey, kKRBooleanTrue);
      }
    }
  }
}

// The serial number and the compatibility fixes.
void allocateSerialNumberAndApplyFixes(Spawn& spawn) {
  if (!spawn.engine.asn) spawn.engine.asn = kr::adopt(_QBAllocatePSN(kSession));
  parts(spawn.engine.asn.get(), spawn.high, spawn.low);
  const QBBundleData* data = spawn.engine.bundleData;
  if (data && _QBVersionNumberCompare(data->base.version, _kQBVersionNumberNull) != kKRCompareEqualTo)
    spawn.version = kr::Ref<KRStringRef>(_QBVersionNumberGetStringRepresentation(data->base.version));
  KRStringRef identifier = spawn.identifier();
  const QBCompatibilityFixCheck check = _QBLaunchCompatibilityFixCheck();
  const bool disable = (spawn.version && identifier && KRStringGetLength(identifier) > 0 &&
                        !check("9333942", identifier, spawn.version.get())) ||
                       !check("9315049", nullptr, nullptr);
  if (disable) KRDictionarySetValue(spawn.modifiers.get(), _kQBLaunchModifierLaunchWithASLRDisabledKey, kKRBooleanTrue);
}

// A speculative read of a foreground application's executable.
void readAhead(const Spawn& spawn) {
  if (QBLaunchFlagsStayBehind(spawn.engine.effectiveFlags) || !spawn.executablePath ||
      !KREqual(currentType(spawn.information.get()), _kQBApplicationForegroundTypeKey))
    return;
  const std::string path(kr::utf8(spawn.executablePath.get()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

// Pointer authentication is disabled only on an ARM host whose
// user did not enable it for the application.
bool disablesPointerAuthentication(const Spawn& spawn) {
  if ((_QBGetCPUType() & 0xFFFFFF) != 12) return false;
  std::optional<bool> enabled =
      PrefsStorage::GetShared().getPointerKeysEnabledPreferenceForNode(spawn.engine.node.get(), nullptr);
  if (!enabled) {
    QB_LOG_DEBUG(_QBOpenLog(), "Could not check key state preference for node %@: %@", spawn.nodePath.get(), nullptr);
    return true;
  }
  return !*enabled;
}

kr::Ref<KRDictionaryRef> informationWithSerialNumber(const Spawn& spawn, bool withPid) {
  kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, spawn.information.get()));
  if (spawn.engine.asn) KRDictionarySetValue(copy.get(), _kQBASNKey, spawn.engine.asn.get());
  if (withPid) setNumber(copy.get(), _kQBPIDKey, spawn.pid);
  return kr::Ref<KRDictionaryRef>(copy.get());
}

// What only the spawn could tell.
void completeInformation(Spawn& spawn) {
  KRMutableDictionaryRef info = spawn.information.get();
  KRDictionarySetValue(info, _kQBLaunchedByQuaybellKey, kKRBooleanTrue);
  if (spawn.engine.asn) KRDictionarySetValue(info, _kQBASNKey, spawn.engine.asn.get());
  setNumber(info, _kQBPIDKey, spawn.pid);
  if (spawn.auditToken) KRDictionarySetValue(info, _kQBAuditTokenKey, spawn.auditToken.get());
  kr::Ref<QBASNRef> parent =
      spawn.engine.request.launcherAuditToken
          ? kr::adopt(_QBASNCreateWithPid(nullptr, audit_token_to_pid(*spawn.engine.request.launcherAuditToken)))
          : kr::adopt(_QBCopyCurrentApplicationASN());
  if (parent) KRDictionarySetValue(info, _kQBParentASNKey, parent.get());
  kr::Ref<KRDateRef> start = kr::adopt(KRDateCreate(nullptr, spawn.engine.startDate));
  KRDictionarySetValue(info, _kQBLaunchTimeKey, start.get());
  setNumber(info, _kQBLaunchEventRecordTimeKey, int64_t(PXSCurrentEventTimestamp()));
  KRDictionarySetValue(info, _kQBLaunchedByQuaybellThruHovendKey, kKRBooleanTrue);
  if (KRTypeRef refCon = KRDictionaryGetValue(spawn.modifiers.get(), _kQBLaunchModifierRefConKey))
    KRDictionarySetValue(info, _kQBModifierRefConKey, refCon);
  if (spawn.engine.effectiveFlags & kQBLaunchRequiresUserConsent)
    KRDictionarySetValue(info, _kQBApplicationLockedInStoppedStateKey, kKRBooleanTrue);
  KRDictionarySetValue(info, _kQBApplicationInStoppedStateKey, kKRBooleanTrue);
  if (!KRDictionaryGetValue(info, _kQBDisplayNameKey)) {
    // The display-name constructor's name, else the bundle data's display
    // name, else one made from the paths. The first and the last answer only
    // where display names are installed; the bundle name and the
    // executable's file name remain after them.
    const QBBundleData* data = spawn.engine.bundleData;
    const LaunchDisplayNameServices& names = launchDisplayNameServices();
    kr::Ref<KRStringRef> name =
        data ? kr::adopt(names.unlocalizedNameOfApplication(spawn.engine.request.context, spawn.engine.bundleUnitID,
                                                            data, spawn.engine.node.get()))
             : nullptr;
    if (!name && data) name = storeString(spawn.engine.request.context, data->base.displayName);
    if (!name)
      name = kr::adopt(names.CopyAndConstructAppropriateDisplayName(spawn.nodePath.get(), spawn.executablePath.get()));
    if (!name && data) name = storeString(spawn.engine.request.context, data->base.bundleName);
    if (!name && spawn.executablePath) {
      const std::string_view path = kr::utf8(spawn.executablePath.get());
      name = kr::makeString(std::string(path.substr(path.rfind('/') + 1)));
    }
    setString(info, _kQBDisplayNameKey, name.get());
  }
}

// The session daemon learns of the process. -13052 (it already
// knows one for this process ID) turns the launch into a reuse.
void registerWithSession(Spawn& spawn) {
  KRDictionaryRef reply = nullptr;
  // The executable descriptor is -1: no descriptor goes to the daemon (a 0
  // would hand it this process's standard input).
  const OSStatus result = _RQENotifyServerSideAboutLaunchedApplication(
      kSession, spawn.information.get(), -1, spawn.modifiers.get(), spawn.pid, !spawn.viaJobLabel, &reply);
  kr::Ref<KRDictionaryRef> record = kr::adopt(reply);
  if (result != 0 && result != kQBLaunchAlreadyRegisteredForPidErr) {
    spawn.engine.status = result;
    return;
  }
  kr::Ref<QBASNRef> recorded = kr::adopt(KRDictionaryCopyValueAsQBASN(record.get(), _kQBASNKey));
  if (record && recorded) addToLocallyLaunchedApplications(recorded.get(), record.get());
  if (result == kQBLaunchAlreadyRegisteredForPidErr) {
    if (recorded) spawn.engine.asn = recorded;
    parts(spawn.engine.asn.get(), spawn.high, spawn.low);
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: An application for this pid %d is already running, 0x%llx-0x%llx %{public}@ %{private}@",
                spawn.pid, (unsigned long long)spawn.high, (unsigned long long)spawn.low, spawn.identifier(),
                spawn.executablePath.get());
    spawn.engine.status = kQBLaunchAlreadyRunningStatus;
  }
}

// The initial event, then the process runs unless it is
// to stay stopped.
void deliverAndStart(Spawn& spawn) {
  const QBBundleData* data = spawn.engine.bundleData;
  KRTypeRef name = KRDictionaryGetValue(spawn.information.get(), _kQBDisplayNameKey);
  hintOrvaneEventsAndSendInitialOrvaneEvent(
      spawn.identifier(), isString(name) ? static_cast<KRStringRef>(name) : nullptr, data ? data->_hfsCreator : 0,
      spawn.engine.asn.get(), spawn.pid, spawn.engine.request.initialEvent, spawn.engine.request.annotations,
      spawn.engine.request.launcherAuditToken, spawn.engine.effectiveFlags, spawn.options());
  if (spawn.engine.translocated) {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: Launched translocated app 0x%{public}x-0x%{public}x %{public}@/%{private}@, so checking it in "
                "with pid %{public}d.",
                spawn.high, spawn.low, spawn.identifier(), spawn.nodePath.get(), spawn.pid);
    _QBTranslocateAppLaunchCheckIn(spawn.pid);
    spawn.engine.translocatedAppCheckedIn = true;
  }
  const QBLaunchFlags flags = spawn.engine.effectiveFlags;
  if (flags & kQBLaunchRequiresUserConsent) {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: 0x%{public}x-0x%{public}x %{public}@ launched with launchInQuarantine == true, so not starting the "
                "application.",
                spawn.high, spawn.low, spawn.identifier());
  } else if (flags & kQBLaunchStopProcess) {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: 0x%{public}x-0x%{public}x %{public}@ launched with launchInStoppedState=true, and not starting "
                "the application.",
                spawn.high, spawn.low, spawn.identifier());
  } else if (spawn.betaLaunchedStopped) {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: Application 0x%{public}x-0x%{public}x %{public}@ launched with pid %{public}d, was a beta app; "
                "sending ping to VXUIA.",
                spawn.high, spawn.low, spawn.identifier(), spawn.pid);
    if (!informVXUIAOfStoppedBetaAppLaunch(spawn.engine.asn.get(), spawn.engine.node.get()))
      QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Could not ping VXUIA for suspended beta app 0x%{public}x-0x%{public}x %{public}@!",
                   spawn.high, spawn.low, spawn.identifier());
  } else {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: Application 0x%{public}x-0x%{public}x %{public}@ launched with pid %{public}d, starting the "
                "application.",
                spawn.high, spawn.low, spawn.identifier(), spawn.pid);
    startApplicationIfNecessary(spawn.engine.asn.get(), spawn.identifier());
  }
}

TaskmereLauncher& currentLauncher() {
  static auto* launcher = new TaskmereLauncher(defaultTaskmereLauncher());
  return *launcher;
}

}  // namespace

const TaskmereLauncher& taskmereLauncher() { return currentLauncher(); }

void setTaskmereLauncherForTesting(TaskmereLauncher launcher) {
  currentLauncher() = launcher ? std::move(launcher) : defaultTaskmereLauncher();
}

KRStringRef executionRoleNameForLaunch(KRStringRef overrideBackgroundPriorityName, KRStringRef overrideApplicationType,
                                       KRStringRef informationType, QBLaunchFlags flags) {
  if (isString(overrideBackgroundPriorityName)) return overrideBackgroundPriorityName;
  KRStringRef type = isString(overrideApplicationType) ? overrideApplicationType : informationType;
  if (KREqual(type, _kQBApplicationForegroundTypeKey)) {
    if (!(flags & kQBLaunchNoActivation)) return KRSTR("LaunchRoleUserInteractive");
    return (flags & kQBLaunchLaunchedByPersistence) ? KRSTR("LaunchRoleLaunchTAL") : KRSTR("LaunchRoleUserInteractiveNonFocal");
  }
  if (KREqual(type, _kQBApplicationUIElementTypeKey)) return KRSTR("LaunchRoleUserInteractive");
  if (KREqual(type, _kQBApplicationBackgroundOnlyTypeKey)) return KRSTR("LaunchRoleBackground");
  return nullptr;
}

int32_t spawnFlagWordForModifiers(KRDictionaryRef modifiers) {
  const bool noASLR =
      modifiers && KRDictionaryGetValue(modifiers, _kQBLaunchModifierLaunchWithASLRDisabledKey) == kKRBooleanTrue;
  return kSpawnStopped | (noASLR ? kSpawnNoAddressRandomization : 0);
}

KRArrayRef _QBGetArchitecturesArrayWithUserPreference(KRArrayRef architectures, const FSNode* node) {
  kr::Ref<KRStringRef> preferred = node ? PrefsStorage::GetShared().getPreferredArchitecture(node, nullptr) : nullptr;
  if (!preferred) return architectures ? static_cast<KRArrayRef>(KRRetain(architectures)) : nullptr;
  KRMutableArrayRef names = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  KRArrayAppendValue(names, preferred.get());
  if (architectures) KRArrayAppendArray(names, architectures, KRRangeMake(0, KRArrayGetCount(architectures)));
  KRArrayAppendValue(names, KRSTR("any"));
  return names;
}

KRArrayRef copyLaunchSlices(QBContext* context, QBBundleID unit, const QBBundleData* data, const FSNode* node,
                            KRArrayRef requested, KRStringRef bundleIdentifier, OSStatus* status) {
  if (requested) return KRArrayCreateCopy(nullptr, requested);
  if (!data) return nullptr;
  if ((data->_bundleFlags & kQBBundleFlagExecutableIsShellScript) || numberOfArchitecturesInBundle(data) < 2) return nullptr;
  kr::Ref<KRArrayRef> valid;
  if (data->_plistContentFlags &
      (kQBPlistContentHasExecutableArchitectures | kQBPlistContentHasMinimumSystemVersionsByArchitecture))
    valid = kr::adopt(_QBBundleCopyArchitecturesValidOnCurrentSystem(context && context->db ? context->db.get() : nullptr, unit));
  kr::Ref<KRArrayRef> names = kr::adopt(_QBGetArchitecturesArrayWithUserPreference(valid.get(), node));
  kr::Ref<KRArrayRef> slices = kr::adopt(arrayOfSliceInfosFromQBCPUTypeStrings(names.get()));
  const int32_t host = _QBGetCPUType();
  if ((data->moreFlags & kQBBundleMoreFlagRequiresNativeExecution) && host == kCPUTypeARM64 && slices) {
    KRMutableArrayRef native = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
    for (KRIndex i = 0; i < KRArrayGetCount(slices.get()); ++i) {
      auto* slice = static_cast<const QBSliceInfo*>(KRArrayGetValueAtIndex(slices.get(), i));
      if (slice->type() == kCPUTypeARM64) KRArrayAppendValue(native, slice);
    }
    slices = kr::adopt(static_cast<KRArrayRef>(native));
  }
  if (!slices || KRArrayGetCount(slices.get()) == 0) {
    QB_LOG_ERROR(_QBOpenLog(),
                 "LAUNCH: No architectures specified in launch archictectures %{public}s for app=%{public}@ %{private}@ "
                 "which likely is an error.",
                 "()", bundleIdentifier, node ? node->URL() : nullptr);
    return slices ? static_cast<KRArrayRef>(KRRetain(slices.get())) : KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks);
  }
  auto* first = static_cast<const QBSliceInfo*>(KRArrayGetValueAtIndex(slices.get(), 0));
  if ((host & 0xFFFFFF) == 12 && first->type() == kCPUTypeX86_64) {
    kr::Ref<const QBSliceInfo> x86 = QBSliceInfo::initWithTypeSubtype(kCPUTypeX86_64, kQBCPUSubtypeAny);
    const void* one = x86.get();
    kr::Ref<KRArrayRef> request = kr::adopt(KRArrayCreate(nullptr, &one, 1, &kKRTypeArrayCallBacks));
    if (requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(data, request.get(), host, false)) {
      QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: User preference exists for x86_64 but runtime support is not installed.");
      if (status) *status = kQBLaunchNeedsTranslationErr;
    }
  }
  return static_cast<KRArrayRef>(KRRetain(slices.get()));
}

void launchEngineSpawn(LaunchEngineState& state) {
  Spawn spawn(state);
  // The node's path, the bundle data as it is now and the executable.
  spawn.nodePath = state.node ? state.node->pathWithError(nullptr) : nullptr;
  QB_LOG_INFO(_QBOpenLog(), "LAUNCH: _QBLaunchThruTaskmere: %{public}@ / %{private}@", spawn.identifier(),
              spawn.nodePath.get());
  state.rereadBundleData();
  spawn.executablePath = state.executablePath ? state.executablePath : spawn.nodePath;
  // The bundle's information and the launch modifiers (no persona: managed
  // applications do not exist here).
  fillBundleInformation(spawn);
  prepareModifiers(spawn);
  // The slices to launch.
  spawn.slices = kr::adopt(copyLaunchSlices(state.request.context, state.bundleUnitID, state.bundleData,
                                            state.node.get(), state.request.slices, spawn.identifier(), &state.status));
  if (!spawn.ok()) return;
  // The spawn constraints, which a bundle that requires a secure launch
  // must have.
  const _QBOpen2Options* options = spawn.options();
  kr::Ref<KRArrayRef> hashes = kr::adopt(createSpawnConstraintsCDHashesArray(state.request.context, state.bundleData));
  spawn.constraint = kr::adopt(createSpawnConstraintsDictionaryFromParts(
      hashes.get(), options != nullptr, options ? options->spawnConstraints() : nullptr,
      options ? options->overriddenSpawnConstraints() : nullptr, spawn.identifier()));
  if (state.bundleData && (state.bundleData->moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) && !spawn.constraint) {
    QB_LOG_ERROR(_QBOpenLog(),
                 "LAUNCH: Launch requires secure launch with spawn constraints, but none are present or valid, so "
                 "returning permErr for %{private}@",
                 spawn.nodePath.get());
    state.status = kQBLaunchPermErr;
    return;
  }
  // The serial number and fixes, the read-ahead, the environment, pointer
  // authentication and the execution role.
  allocateSerialNumberAndApplyFixes(spawn);
  readAhead(spawn);
  spawn.environment = kr::adopt(constructEnvironmentDictionary(
      state.request.context, state.bundleData, spawn.identifier(), spawn.version.get(),
      options ? options->inheritCurrentEnvironment() : true, options, state.request.environment));
  spawn.environment = kr::adopt(copyEnvironmentForTemplateSandboxExtension(spawn.environment.get(),
                                                                           state.templateSandboxExtension.get()));
  const bool noPointerAuth = disablesPointerAuthentication(spawn);
  KRStringRef role = executionRoleNameForLaunch(options ? options->overrideBackgroundPriorityName() : nullptr,
                                                options ? options->overrideApplicationType() : nullptr,
                                                currentType(spawn.information.get()), state.effectiveFlags);
  // The pre-launch notice. Its answer is not used: it goes without waiting,
  // ahead of what follows.
  (void)Quaybell::Session::postNotificationWithoutWaiting(
      kSession, kQBNotifyApplicationPreLaunch, informationWithSerialNumber(spawn, false).get(), state.asn.get(), 0);
  // The identity and the request. The spawn-flag word is
  // read now, after the compatibility fixes, so a fix reaches the spawn.
  TaskmereLaunch request;
  request.context = state.request.context;
  request.bundleUnitID = state.bundleUnitID;
  request.bundleData = state.bundleData;
  request.bundleIdentifier = spawn.identifier();
  request.executablePath = spawn.executablePath.get();
  request.untranslocatedBundlePath = state.translocated ? state.bundlePath.get() : nullptr;
  request.asn = state.asn.get();
  request.arguments = state.launchArguments ? state.launchArguments.get() : state.request.arguments;
  request.environment = spawn.environment.get();
  request.slices = spawn.slices.get();
  request.options = options;
  request.spawnFlags = spawnFlagWordForModifiers(spawn.modifiers.get());
  request.roleName = role;
  request.spawnConstraint = spawn.constraint.get();
  request.disablePointerAuth = noPointerAuth;
  request.unique = (state.effectiveFlags & kQBLaunchNewInstance) != 0;
  request.forceUnbundled = state.isTemplateApplication;
  TaskmereOutcome spawned = taskmereLauncher()(request);
  spawn.viaJobLabel = spawned.viaJobLabel;
  state.status = spawned.status;
  if (spawned.error) state.error = spawned.error;
  if (state.status == 0 && spawned.pid > 0) {
    spawn.pid = spawned.pid;
    spawn.auditToken = spawned.auditToken;
    QB_LOG_INFO(_QBOpenLog(), "LAUNCH: Successful launched 0x%{public}x-0x%{public}x pid=%d %{public}@ %{public}@ '%{private}@'",
                spawn.high, spawn.low, spawn.pid, spawn.identifier(),
                (state.effectiveFlags & kQBLaunchRequiresUserConsent) ? KRSTR("(quarantined) ") : KRSTR(""),
                spawn.executablePath.get());
    completeInformation(spawn);
    registerWithSession(spawn);
    if (spawn.ok()) deliverAndStart(spawn);
    // The session does not know the process (it refused it, or its daemon is
    // gone): it stays stopped for good unless it ends here.
    else if (state.status != kQBLaunchAlreadyRunningStatus) endUnstartedProcess(spawned.process.get());
  }
  // The post-launch notice, for every attempt.
  (void)Quaybell::Session::postNotificationWithoutWaiting(kSession, kQBNotifyApplicationPostLaunch,
                                                          informationWithSerialNumber(spawn, spawn.pid > 0).get(),
                                                          state.asn.get(), 0);
  if (spawned.invalidateAssertion) spawned.invalidateAssertion();
}

}  // namespace Quaybell::Launch
