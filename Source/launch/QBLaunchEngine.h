// QBLaunchEngine.h — the launch engine `_QBLaunchWithTaskmere` and the state
// of one call of it.
//
// One call runs on the caller's thread in three stages over one
// LaunchEngineState: admission (QBLaunchEngine.cpp) refuses what may not or
// cannot run, translocates, and decides between a running instance and a
// spawn; the spawning stage (QBLaunchSpawning.cpp) prepares and spawns a new
// process when admission left the status 0; the reuse stage and the
// completion (QBLaunchCompletion.cpp) bring a running instance forward
// (status -10652) and finish every launch that got past the
// running-instance decision, writing the outputs.
#pragma once

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBBundleData.h"
#include "launch/QBLaunchStatus.h"
#include "System/AuditToken.h"
#include "launch/QBInitialEvent.h"

#include <cstdint>

class FSNode;
class _QBOpen2Options;
struct QBContext;

namespace Quaybell::Launch {

using ::QBLaunchPSN;

// What the caller of the engine passes, borrowed for the call.
struct LaunchEngineRequest {
  QBContext* context = nullptr;
  const FSNode* appNode = nullptr;
  QBLaunchFlags launchFlags = 0;
  int64_t asyncRefCon = 0;
  KRArrayRef arguments = nullptr;        // strings, or null
  OrvaneEvent initialEvent = nullptr;
  OrvaneEvent annotations = nullptr;
  KRArrayRef slices = nullptr;           // QBSliceInfo values, or null
  KRDictionaryRef environment = nullptr;
  QBBundleID bundleUnitID = 0;
  const audit_token_t* launcherAuditToken = nullptr;
  const _QBOpen2Options* options = nullptr;  // never null in the engine
};

// The state of one engine call; every stage reads and writes it.
struct LaunchEngineState {
  LaunchEngineRequest request;

  // The status cell: every step runs only while it is 0 unless it says
  // otherwise; the first refusal sets it.
  OSStatus status = 0;
  // The bundle unit (a template substitution replaces it by the proxy's) and
  // its bundle data, read again where a stage says so (null: none).
  QBBundleID bundleUnitID = 0;
  const QBBundleData* bundleData = nullptr;
  // The caller's flags plus kQBLaunchNoActivation for a launch by
  // persistence or in the background.
  QBLaunchFlags effectiveFlags = 0;
  KRAbsoluteTime startDate = 0;

  // The node in use: the caller's node, or its translocated copy.
  kr::Ref<FSNode> node;
  bool translocated = false;
  kr::Ref<FSNode> untranslocatedNode;
  kr::Ref<FSNode> secureDirectory;
  // Set by the spawning stage once a launched process was checked in with
  // the translocation service; the completion then keeps the secure folder.
  bool translocatedAppCheckedIn = false;

  // The serial number of the instance the decision found, or the one
  // allocated for a spawn; owned by the engine.
  kr::Ref<QBASNRef> asn;

  kr::Ref<KRArrayRef> launchArguments;
  // The read sandbox extension a template's proxy gets for its template, in
  // its environment only (kTemplateProxySandboxExtensionVariable).
  kr::Ref<KRStringRef> templateSandboxExtension;
  kr::Ref<KRStringRef> executablePath;
  kr::Ref<KRStringRef> bundlePath;
  kr::Ref<KRStringRef> bundleIdentifier;
  // A template application whose executable is its proxy application's.
  bool isTemplateApplication = false;

  kr::Ref<const RZError> error;

  // Re-reads the bundle data of the current unit (null without context,
  // database or unit).
  void rereadBundleData();
};

// The stages after admission. Each runs on the caller's thread and changes
// only the state.
// A launch that passed admission with status 0 and no instance to reuse.
void launchEngineSpawn(LaunchEngineState& state);
// A running instance (status -10652, with state.asn) is reused.
void launchEngineReuse(LaunchEngineState& state);
// The end of every launch that reached the running-instance decision: writes
// the serial number and the error to the outputs and returns the status.
QB_NODISCARD OSStatus launchEngineComplete(LaunchEngineState& state, QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError);

// The exact bundle identifier of the unit (null without context, database,
// unit or data).
kr::Ref<KRStringRef> bundleIdentifierForBundleID(QBContext* context, QBBundleID bundleUnitID);

// Admission alone (entry log, refusals, translocation, self launch, unsigned
// intent, instance decision, template substitution): true when the engine
// goes on to the later stages, false when a refusal returns at once.
bool launchEngineAdmit(LaunchEngineState& state);

}  // namespace Quaybell::Launch

// The launch engine: admission, then the spawn (status 0) or the reuse of a
// running instance (-10652), then the completion. 0: launched; -10652: an
// instance already ran and was reused; other: refused or failed. `outPSN`
// receives the serial number's words (both 0 without one), `outError` the
// error object (null, or one whose status is the result).
QB_NODISCARD OSStatus _QBLaunchWithTaskmere(QBContext* context, const FSNode* appNode, QBLaunchFlags launchFlags, int64_t asyncRefCon,
                               KRArrayRef arguments, Quaybell::Launch::OrvaneEvent initialEvent,
                               Quaybell::Launch::OrvaneEvent annotations, KRArrayRef slices,
                               KRDictionaryRef environment, QBBundleID bundleUnitID,
                               const audit_token_t* launcherAuditToken, const _QBOpen2Options* options,
                               Quaybell::Launch::QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError);
