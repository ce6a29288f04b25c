// QBLaunchCompletion.cpp — the launch engine's reuse of a running instance
// and the end of every launch.
#include "launch/QBLaunchEngine.h"

#include "launch/QBLaunchSessionReads.h"

namespace Quaybell::Launch {

// Not built yet: the instance is reused as it is.
void launchEngineReuse(LaunchEngineState&) {}

OSStatus launchEngineComplete(LaunchEngineState& state, QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError) {
  if (outPSN) parts(state.asn.get(), outPSN->high, outPSN->low);
  if (outError) *outError = state.error;
  state.asn.reset();
  return state.status;
}

}  // namespace Quaybell::Launch
