// QBOpenItems.cpp — the entry points that take the open's state: they read
// what their steps need of the QBOpenState and leave the outcome in it.
#include "open/QBOpenItems.h"
#include "open/QBOpenEnvironment.h"
#include "open/QBOpenState.h"

#include <optional>

namespace Quaybell::Open {

// Carries an open's data between the long-lived state and the smaller request and outcome that
// openApplication works on. _QBOpenApp builds the request, seeds the outcome from the state, makes
// the call, then writes the outcome back. The request mostly borrows: its pointers lead into the
// state and the caller's token, so both must outlive it.
OpenAppRequest requestOf(QBOpenState& state, std::optional<audit_token_t>& token, QBBundleID unit) {
  OpenAppRequest request;
  request.context = &state.context;
  request.initialEvent = state.appParams.initialEvent;
  // The applicationPSN is read only from parameters of version 1 or later; with version 0 it stays
  // null, whatever the field holds.
  request.runningApplication = state.appParams.version >= 1 ? state.appParams.applicationPSN : nullptr;
  request.asyncRefCon = int64_t(reinterpret_cast<intptr_t>(state.appParams.asyncLaunchRefCon));
  request.arguments = state.appParams.args;
  request.aeParam = state.aeParam;
  request.options = state.options.get();
  request.annotations = state.annotations;
  if (state.launcherOptions) token = state.launcherOptions->launcherAuditToken();
  request.launcherAuditToken = token ? &*token : nullptr;
  // The requested architectures as slices, and the environment the
  // application is launched with.
  state.requestedSlices = kr::adopt(requestedSlicesForAppParamsAndOpen2Options(&state.appParams, state.options.get()));
  request.slices = state.requestedSlices.get();
  request.environment = launchEnvironmentForOpenState(state, unit ? unit : state.appBundleID, &state.launchEnvironment);
  request.stateLaunchFlags = state.appParams.flags;
  return request;
}

OpenOutcome outcomeOf(QBOpenState& state) {
  OpenOutcome outcome;
  outcome.status = state.status;
  // Copied, not moved, so the state keeps its own error until storeOutcome replaces it.
  outcome.error = state.error;
  outcome.consentLaunchPending = state.consentLaunchPending != 0;
  outcome.outAppWasLaunched = state.outAppWasLaunched;
  return outcome;
}

// outAppWasLaunched is not stored back, because the outcome holds the same pointer as the state.
void storeOutcome(QBOpenState& state, OpenOutcome& outcome) {
  state.status = outcome.status;
  state.error = std::move(outcome.error);
  state.consentLaunchPending = outcome.consentLaunchPending ? 1 : 0;
}

}  // namespace Quaybell::Open

using namespace Quaybell::Open;

uint32_t _QBOpenApp(QBOpenState* state, uint32_t launchFlags, const FSNode* applicationNode, QBBundleID bundleUnit,
                    uint8_t* outLaunched, QBLaunchPSN* outPSN) {
  // Cleared before the state is checked, so the caller's flag reads 0 even when there is no state.
  if (outLaunched != nullptr) *outLaunched = 0;
  if (state == nullptr) return 0;
  std::optional<audit_token_t> token;
  const OpenAppRequest request = requestOf(*state, token);
  OpenOutcome outcome = outcomeOf(*state);
  const uint32_t reached =
      Quaybell::Open::openApplication(request, outcome, launchFlags, applicationNode, bundleUnit, outLaunched, outPSN);
  storeOutcome(*state, outcome);
  return reached;
}
