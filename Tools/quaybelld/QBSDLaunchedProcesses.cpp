// quaybelld's record of a launched process: its audit token, and the start
// of a process left stopped.
#include "QBSDLaunchedProcesses.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "System/AuditToken.h"
#include "System/VerifiedProcess.h"

namespace qbsd {

namespace {

// Keeps a launched process's audit token on its record and continues the process when a client
// clears its stopped state. The token has to be stored before the client's keys are merged,
// because the merge may call letRun(), which uses the stored token to find the process to signal.
const Log::Handle& launchLog() { return Log::Handle::get("com.orvane.quaybelld", "launch"); }

const KRStringRef kAuditTokenKey = KRSTR("QBAuditToken");
const KRStringRef kStoppedStateKey = KRSTR("QBStoppedState");

void letRun(const Application& application) {
  const int pidfd =
      sys::pidfdForProcess(application.pid, KRDictionaryGetValue(application.information.get(), kAuditTokenKey));
  // errno is saved at once here and after the signal, since close() and logging may change it.
  int error = pidfd < 0 ? errno : 0;
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0u) != 0) error = errno;
    ::close(pidfd);
  }
  if (error == 0)
    QB_LOG_DEFAULT(launchLog(), "STOPPED: continued pid=%d asn=0x0-0x%x", int(application.pid), application.low);
  else
    QB_LOG_ERROR(launchLog(), "STOPPED: could not continue pid=%d asn=0x0-0x%x, errno=%d", int(application.pid),
                 application.low, error);
}

}  // namespace

bool daemonOwnedKey(KRTypeRef key) {
  return KREqual(key, KRSTR("QBASN")) || KREqual(key, KRSTR("pid")) || KREqual(key, KRSTR("ChangeCount")) ||
         KREqual(key, kAuditTokenKey);
}

void mergeClientInformation(Application& application, KRDictionaryRef information) {
  if (!information) return;
  KRDictionaryApplyBlock(information, [&](const void* key, const void* value) {
    if (!daemonOwnedKey(key)) KRDictionarySetValue(application.information.get(), key, value);
    return true;
  });
  // Read from the client's dictionary, not the record, so a state stored earlier triggers nothing.
  // True leaves the process stopped and a missing key does nothing; false, or even the number 1,
  // continues it, because only the boolean constant itself compares equal.
  KRTypeRef stopped = KRDictionaryGetValue(information, kStoppedStateKey);
  if (stopped && stopped != kKRBooleanTrue) letRun(application);
}

void keepLaunchAuditToken(Application& application, KRTypeRef token) {
  // Only audit-token data is checked against the process; anything else
  // would name it by its process ID alone.
  const bool tokenData = token && KRGetTypeID(token) == KRDataGetTypeID() &&
                         KRDataGetLength(static_cast<KRDataRef>(token)) == KRIndex(sizeof(audit_token_t));
  // Opened only to prove that the token names this running process, then closed. A token that
  // fails is logged and leaves one kept earlier in place.
  const int pidfd = tokenData ? sys::pidfdForProcess(application.pid, token) : -1;
  if (pidfd >= 0) {
    KRDictionarySetValue(application.information.get(), kAuditTokenKey, token);
    ::close(pidfd);
  } else if (token) {
    QB_LOG_ERROR(launchLog(), "LAUNCH: dropped an audit token that does not name pid=%d", int(application.pid));
  }
}

}  // namespace qbsd
