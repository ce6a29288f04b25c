// QBLaunchSpawning.h — the parts of the spawning stage that stand on their
// own: the execution role of a launch, the spawn-flag word, the slices a
// launch asks for, and the registration reply's mapping.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBBundleData.h"

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>

class FSNode;
class _QBOpen2Options;
struct QBBundleData;
struct QBContext;

namespace Quaybell::Launch {

// The role the process runs in (a borrowed string, or null for none): the
// options' background priority name itself when given; else by the
// override type, or the information's type: "Foreground" is
// "LaunchRoleUserInteractive", or without activation "LaunchRoleLaunchTAL"
// (by persistence) or "LaunchRoleUserInteractiveNonFocal"; "UIElement"
// "LaunchRoleUserInteractive"; "BackgroundOnly" "LaunchRoleBackground".
KRStringRef executionRoleNameForLaunch(KRStringRef overrideBackgroundPriorityName, KRStringRef overrideApplicationType,
                                       KRStringRef informationType, QBLaunchFlags effectiveFlags);

// The spawn-flag word: bit 0 (start stopped) always, bit 3 (no address
// randomisation) when the modifiers ask for it. The engine reads the
// modifiers after the compatibility fixes, so a fix reaches the spawn.
int32_t spawnFlagWordForModifiers(KRDictionaryRef modifiers);

// The architecture names with the user's preferred one first and "any"
// last, or the names unchanged (retained) without a preference. Owned.
KRArrayRef _QBGetArchitecturesArrayWithUserPreference(KRArrayRef architectures, const FSNode* node);

// The slices (QBSliceInfo) of a launch (owned, possibly empty), or null for
// none: a copy of the requested ones; else none for a shell script or a
// bundle of fewer than two architectures; else the bundle's names in the
// user's order. `status` becomes -10669 when the first slice is x86-64 and
// only translation would run it.
KRArrayRef copyLaunchSlices(QBContext* context, QBBundleID unit, const QBBundleData* bundleData, const FSNode* node,
                            KRArrayRef requestedSlices, KRStringRef bundleIdentifier, OSStatus* status);

// What the engine hands the lifecycle service for one spawn (borrowed).
struct TaskmereLaunch {
  QBContext* context = nullptr;
  QBBundleID bundleUnitID = 0;
  const QBBundleData* bundleData = nullptr;
  KRStringRef bundleIdentifier = nullptr;
  KRStringRef executablePath = nullptr;
  KRStringRef untranslocatedBundlePath = nullptr;  // translocated launches only
  QBASNRef asn = nullptr;
  KRArrayRef arguments = nullptr;
  KRDictionaryRef environment = nullptr;
  KRArrayRef slices = nullptr;
  const _QBOpen2Options* options = nullptr;
  int32_t spawnFlags = 0;
  KRStringRef roleName = nullptr;  // becomes the domain attribute, or none
  KRDictionaryRef spawnConstraint = nullptr;
  bool disablePointerAuth = false;
  bool unique = false;          // a new instance: a fresh identity
  bool forceUnbundled = false;  // a template application: the job-label identity
};

// What came back: the status after the error table and its one retry, the
// process (pid > 0) with its audit token, and whether the launch went
// through a job label.
struct TaskmereOutcome {
  OSStatus status = 0;
  kr::Ref<const RZError> error;
  pid_t pid = 0;
  kr::Ref<KRDataRef> auditToken;
  bool viaJobLabel = false;
  kr::Ref<const RZObject> process;  // the service's handle, kept for the launch
  std::function<void()> invalidateAssertion;
};

// The identity, the request and the outcome's status (the lifecycle
// service's functions); tests install their own.
using TaskmereLauncher = std::function<TaskmereOutcome(const TaskmereLaunch&)>;
const TaskmereLauncher& taskmereLauncher();
TaskmereLauncher defaultTaskmereLauncher();
void setTaskmereLauncherForTesting(TaskmereLauncher launcher);

// Ends a process that the lifecycle service started stopped and that the
// launch then failed to start: SIGKILL through its pidfd (the service reaps
// it), so that no failed launch leaves a stopped process behind. Nothing for
// an outcome without the service's process handle.
void endUnstartedProcess(const RZObject* process) noexcept;

}  // namespace Quaybell::Launch
