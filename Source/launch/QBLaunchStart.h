// QBLaunchStart.h — letting a process that was launched stopped run, and the
// typed read of a serial number from a dictionary.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"

#include <functional>

#include <sys/types.h>

namespace Quaybell::Launch {

// Whether the application's "QBStoppedState" item is the boolean true.
bool applicationIsStopped(QBASNRef asn);
// Clears "QBStoppedState" when it is set, which lets the process run.
void startApplicationIfNecessary(QBASNRef asn, KRStringRef name);
// The value under `key` (owned) when it is a serial number, else null.
QBASNRef KRDictionaryCopyValueAsQBASN(KRDictionaryRef dictionary, KRTypeRef key);

// Sends SIGCONT through a pidfd made once for the process (checked against
// `token` as pidfdForProcess does), trying again at most `retries` times:
// `beforeRetry` runs with the error before each retry, which pauses unless
// the error was EINTR. A process that is gone (ESRCH) is not tried again.
// 0, or the last error number.
int continueProcess(pid_t pid, KRTypeRef token, int retries, const std::function<void(int error)>& beforeRetry);

// Tests: the pause between SIGCONT attempts (default 10 ms).
void setStartRetryPauseForTesting(std::function<void()> pause);

}  // namespace Quaybell::Launch
