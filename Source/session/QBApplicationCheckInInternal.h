// QBApplicationCheckInInternal.h — the parts of check-in and launch
// synchronisation that tests drive on their own.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "System/AuditToken.h"

#include <functional>
#include <optional>

namespace Quaybell::Session {

// The check-in dictionary as it is sent (owned): `info` completed with the
// executable path, check-in time, display name, architecture, application
// type, beta flag, relaunch flag, sandbox extension (for `daemonToken`) and
// platform. Null when `info` is not a dictionary.
KRMutableDictionaryRef copyCompletedCheckInDictionary(KRDictionaryRef info, const audit_token_t* daemonToken);

// The memory-pressure action a check-in dictionary asks for (1 throttle, 2
// suspend, 3 terminate, 0 none), or none when it asks for nothing.
std::optional<int> processControlStateForCheckIn(KRDictionaryRef info);

// Tests: how check-in sleeps between its retries, the kept check-in
// information, the death port and the bring-forward number.
void setCheckInSleepForTesting(std::function<void(double seconds)> sleep);
KRDictionaryRef copyKeptCheckInInformationForTesting();
void resetCheckInStateForTesting();
QBASNRef copyBringForwardASNForTesting();

// The wait port's message callback applies this: the int16 at offset 24 of a
// message of at least 28 bytes, else nothing.
std::optional<int16_t> waitResultOfMessage(const uint8_t* bytes, size_t length);

// Tests: how the agent's registration schedules its retries (delay in
// seconds, then the block), and runs each attempt.
void setAgentRegistrationSchedulerForTesting(std::function<void(double delay, std::function<void()> attempt)> scheduler);
bool registerVXUIConnectionWithQuaybelld(uid_t uid, uint64_t attemptsRemaining, double delay);

}  // namespace Quaybell::Session
