// The spawning stage's hand-over to the lifecycle service: the identity,
// the launch request with its one retry without the job label, and the
// status of the outcome.
#include "launch/QBLaunchSpawning.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "launch/QBLaunchRequest.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchModifiers.h"
#include "launch/QBLaunchTaskmere.h"

#include <signal.h>

namespace Quaybell::Launch {
namespace {

// Turns a prepared TaskmereLaunch into a TaskmereOutcome. The launcher builds a process identity,
// sends it with an optional role attribute through launchThruTaskmere, and translates the
// resulting error and process handle into a status, pid and audit token. launchEngineSpawn calls
// it through taskmereLauncher(), registers the process only when the status is 0 and the pid is
// positive, and runs invalidateAssertion as its last step.
kr::Ref<WQFProcessIdentity> identityFor(const TaskmereLaunch& l, bool forceUnbundled) {
  return constructWQFIdentityFromBundleData(l.context, l.bundleUnitID, l.bundleData, l.bundleIdentifier, l.executablePath,
                                            l.unique, forceUnbundled);
}

kr::Ref<WQFProcessHandle> request(const TaskmereLaunch& l, const WQFProcessIdentity* identity,
                                  const WQFDomainAttribute* attribute, kr::Ref<WQFAssertion>* assertion,
                                  kr::Ref<const RZError>* error) {
  // Both out-parameters are cleared first, so a second attempt cannot carry over the assertion or
  // error of the first.
  assertion->reset();
  error->reset();
  return launchThruTaskmere(identity, l.executablePath, l.untranslocatedBundlePath, l.bundleIdentifier, l.asn,
                            l.arguments, l.environment, l.slices, l.options, nullptr, l.spawnFlags, attribute,
                            l.spawnConstraint, l.disablePointerAuth, assertion, error);
}

}  // namespace

void endUnstartedProcess(const RZObject* process) noexcept {
  const auto* handle = dynamic_cast<const WQFProcessHandle*>(process);
  if (!handle) return;
  QB_LOG_INFO(_QBOpenLog(), "LAUNCH: ending the unstarted process %d of a failed launch", int(handle->pid()));
  (void)sendSignalThroughPidfd(handle->pidfd(), SIGKILL);
}

TaskmereLauncher defaultTaskmereLauncher() {
  return [](const TaskmereLaunch& l) {
    TaskmereOutcome out;
    uint32_t high, low;
    parts(l.asn, high, low);
    kr::Ref<WQFProcessIdentity> identity = identityFor(l, l.forceUnbundled);
    out.viaJobLabel = identity && identity->hasConsistentHovendJob();
    if (out.viaJobLabel)
      QB_LOG_INFO(_QBOpenLog(), "LAUNCH: Launching via job label %{public}@, %{public}@ %{private}@", identity->jobLabel(),
                  l.bundleIdentifier, l.executablePath);
    // The role becomes a domain attribute of the service's own domain.
    kr::Ref<WQFDomainAttribute> attribute;
    if (l.roleName)
      if (const WQFDomainAttributeClass* attributes = getWQFDomainAttributeClass())
        attribute = attributes->attributeWithDomain(KRSTR("com.orvane.quaybelld"), l.roleName);
    kr::Ref<WQFAssertion> assertion;
    kr::Ref<const RZError> error;
    kr::Ref<WQFProcessHandle> process = request(l, identity.get(), attribute.get(), &assertion, &error);
    if (shouldRetryLaunchWithoutJobLabel(error.get(), out.viaJobLabel)) {
      QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Retrying taskmere launch without job label, 0x%{public}x-0x%{public}x %{public}@ %{private}@",
                   high, low, l.bundleIdentifier, l.executablePath);
      identity = identityFor(l, true);
      process = request(l, identity.get(), attribute.get(), &assertion, &error);
    }
    QBLaunchRequestOutcome outcome =
        launchOutcomeForRequestError(error.get(), process != nullptr, l.bundleIdentifier, l.executablePath, high, low);
    out.status = outcome.status;
    out.error = outcome.error;
    // A process the outcome does not keep never runs: it was started
    // stopped, and nothing would ever continue or reap it.
    if (process && (outcome.discardProcess || out.status != 0)) endUnstartedProcess(process.get());
    if (process && !outcome.discardProcess && out.status == 0) {
      out.pid = process->pid();
      const audit_token_t token = process->auditToken();
      out.auditToken = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&token), sizeof token));
      out.process = kr::Ref<const RZObject>(process.get());
    }
    out.invalidateAssertion = [assertion] {
      if (assertion) assertion->invalidate();
    };
    return out;
  };
}

}  // namespace Quaybell::Launch
