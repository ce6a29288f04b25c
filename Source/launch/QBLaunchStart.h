// QBLaunchStart.h — letting a process that was launched stopped run, and the
// typed read of a serial number from a dictionary.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"

#include <functional>

namespace Quaybell::Launch {

// Whether the application's "QBStoppedState" item is the boolean true.
bool applicationIsStopped(QBASNRef asn);
// Clears "QBStoppedState" when it is set, which lets the process run.
void startApplicationIfNecessary(QBASNRef asn, KRStringRef name);
// The value under `key` (owned) when it is a serial number, else null.
QBASNRef KRDictionaryCopyValueAsQBASN(KRDictionaryRef dictionary, KRTypeRef key);

// Tests: the pause between SIGCONT attempts (default 10 ms).
void setStartRetryPauseForTesting(std::function<void()> pause);

}  // namespace Quaybell::Launch
