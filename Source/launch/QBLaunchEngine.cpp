// QBLaunchEngine.cpp — the launch engine's frame and its admission.
#include "launch/QBLaunchEngine.h"

#include "Kelvane/KRDate.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "filesystem/FSNode.h"

namespace Quaybell::Launch {

void LaunchEngineState::rereadBundleData() {
  QBContext* context = request.context;
  bundleData = context && context->db && bundleUnitID ? _QBBundleGet(context->db.get(), bundleUnitID) : nullptr;
}

bool launchEngineAdmit(LaunchEngineState& state) {
  state.startDate = KRAbsoluteTimeGetCurrent();
  state.effectiveFlags = state.request.launchFlags;
  if (state.effectiveFlags & (kQBLaunchLaunchedByPersistence | kQBLaunchBackground))
    state.effectiveFlags |= kQBLaunchNoActivation;
  state.bundleUnitID = state.request.bundleUnitID;
  state.rereadBundleData();
  state.node = kr::Ref<FSNode>(const_cast<FSNode*>(state.request.appNode));
  return true;
}

}  // namespace Quaybell::Launch

using namespace Quaybell::Launch;

OSStatus _QBLaunchWithTaskmere(QBContext* context, const FSNode* appNode, QBLaunchFlags launchFlags, int64_t asyncRefCon,
                               KRArrayRef arguments, OrvaneEvent initialEvent, OrvaneEvent annotations,
                               KRArrayRef slices, KRDictionaryRef environment, QBBundleID bundleUnitID,
                               const audit_token_t* launcherAuditToken, const _QBOpen2Options* options,
                               QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError) {
  if (outError) outError->reset();
  if (outPSN) *outPSN = {};
  LaunchEngineState state;
  state.request = {context,     appNode, launchFlags,  asyncRefCon,        arguments, initialEvent,
                   annotations, slices,  environment, bundleUnitID, launcherAuditToken, options};
  if (!launchEngineAdmit(state)) {
    if (outError) *outError = state.error;
    return state.status;
  }
  if (state.status == 0) launchEngineSpawn(state);
  if (state.status == kQBLaunchAlreadyRunningStatus) launchEngineReuse(state);
  return launchEngineComplete(state, outPSN, outError);
}
