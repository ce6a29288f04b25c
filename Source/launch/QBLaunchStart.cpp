// Starting applications that were launched stopped.
#include "launch/QBLaunchStart.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "base/QBLogging.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchModifiers.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchStatus.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace Quaybell::Launch {
namespace {

// Lets a stopped process run by either of two independent routes. The serial-number route reads
// the stopped item from the session daemon and, when it is set, posts it back as false and returns
// without waiting. The process-ID route takes the pid and audit token from an information
// dictionary, sends SIGCONT through a pidfd and repeats on failure, so it blocks its caller until
// it succeeds or gives up. Its pause lives in one replaceable function shared by the whole
// process; at 100 retries of 10 ms the pauses add up to about one second.
constexpr int kStartRetries = 100;

// The function object is allocated once and never deleted, so a retry that runs during process
// exit still finds it. Returning a reference lets the test setter replace it in place.
std::function<void()>& retryPause() {
  static auto* pause = new std::function<void()>([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  return *pause;
}

// Both halves are zeroed first because the extraction's result is ignored, and callers pass
// uninitialised variables that go straight into log lines.
void asnParts(QBASNRef asn, uint32_t& high, uint32_t& low) {
  high = low = 0;
  (void)_QBASNExtractHighAndLowParts(asn, &high, &low);
}

}  // namespace

bool applicationIsStopped(QBASNRef asn) {
  kr::Ref<KRTypeRef> item =
      kr::adopt(sessionReads().copyItem(kQBSessionCallerWithGraphicAccess, asn, _kQBApplicationInStoppedStateKey));
  // Compares identity with the shared true object: a null item, false or a number 1 all count as
  // not stopped.
  const bool stopped = item.get() == kKRBooleanTrue;
  if (stopped) {
    uint32_t high, low;
    asnParts(asn, high, low);
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Application 0x%{public}x-0x%{public}x is stopped.", high, low);
  }
  return stopped;
}

void startApplicationIfNecessary(QBASNRef asn, KRStringRef name) {
  if (!applicationIsStopped(asn)) return;
  uint32_t high, low;
  asnParts(asn, high, low);
  QB_LOG_INFO(_QBOpenLog(),
              "LAUNCH: Starting application with ASN 0x%{public}x-0x%{public}x %{public}@ because it was launched and still stopped.",
              high, low, name);
  QB_LOG_DEFAULT(processManagerFront(), "LAUNCH: 0x%{public}x-0x%{public}x %{public}@ starting stopped process.", high,
                 low, name);
  // The launch needs no answer, only a failure logged: the change goes
  // without waiting, and the session daemon applies it before any later
  // request of this process (the check-in wait, the post-launch notice).
  kr::Ref<KRStringRef> named = kr::Ref<KRStringRef>(name);
  // The callback may run after this method has returned, so it captures the two numbers and its
  // own reference to the name instead of the borrowed arguments.
  sessionReads().postItem(kQBSessionCallerWithGraphicAccess, asn, _kQBApplicationInStoppedStateKey, kKRBooleanFalse,
                          [high, low, named](OSStatus status) {
                            if (status != 0)
                              QB_LOG_ERROR(_QBOpenLog(),
                                           "LAUNCH: Application 0x%{public}x-0x%{public}x %{public}@ could not be "
                                           "started, err=%{public}d",
                                           high, low, named.get(), int(status));
                          });
}

QBASNRef KRDictionaryCopyValueAsQBASN(KRDictionaryRef dictionary, KRTypeRef key) {
  if (!dictionary || !key || KRGetTypeID(dictionary) != KRDictionaryGetTypeID()) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  // The type is checked before the cast below, so a value of another type gives null instead of
  // being treated as a serial number.
  if (!value || KRGetTypeID(value) != _QBASNGetTypeID()) return nullptr;
  return static_cast<QBASNRef>(KRRetain(value));
}

int continueProcess(pid_t pid, KRTypeRef token, int retries, const std::function<void(int error)>& beforeRetry) {
  // The pidfd is made once: every retry then reaches the same process, never
  // one that took its process ID after it ended.
  const int pidfd = pidfdForProcess(pid, token);
  // errno is read at once, before another call can overwrite it.
  int error = pidfd < 0 ? errno : sendSignalThroughPidfd(pidfd, SIGCONT);
  // The first send is not counted: `retries` of 100 allows up to 101 sends, and 0 allows one.
  for (int attempt = 0; error != 0 && error != ESRCH && attempt < retries; ++attempt) {
    if (beforeRetry) beforeRetry(error);
    // An interrupted call says nothing about the process, so it is repeated without a pause,
    // though it still uses up a retry.
    if (error != EINTR) retryPause()();
    error = sendSignalThroughPidfd(pidfd, SIGCONT);
  }
  if (pidfd >= 0) ::close(pidfd);
  return error;
}

void setStartRetryPauseForTesting(std::function<void()> pause) { retryPause() = std::move(pause); }

}  // namespace Quaybell::Launch

using namespace Quaybell::Launch;

OSStatus _QBStartLaunchedApplication(QBSessionID, KRDictionaryRef information) {
  if (!information || KRGetTypeID(information) != KRDictionaryGetTypeID()) return kQBParamErr;
  int64_t wide = 0;
  KRTypeRef pidValue = KRDictionaryGetValue(information, _kQBPIDKey);
  if (pidValue && KRGetTypeID(pidValue) == KRNumberGetTypeID())
    (void)KRNumberGetValue(static_cast<KRNumberRef>(pidValue), kKRNumberSInt64Type, &wide);
  const pid_t pid = pid_t(int32_t(wide));
  // A missing or non-numeric pid leaves `wide` at 0 and is refused here, as are negative values
  // and 1, the init process.
  if (pid < 2) return kQBParamErr;
  KRTypeRef token = KRDictionaryGetValue(information, KRSTR("QBAuditToken"));

  const int error = continueProcess(pid, token, kStartRetries, [pid](int failed) {
    QB_LOG_ERROR(Quaybell::rqeLog(), "SIGCONT to pid %d failed or the process did not actually start, errno=%d", pid,
                 failed);
    QB_LOG_DEBUG(Quaybell::rqeLog(), "Failed sending SIGCONT to process, errno=%d pid=%d so waiting a bit and trying again.",
                 failed, pid);
  });
  // Every errno becomes the same status; the number itself appears only in the lines logged before
  // a retry.
  return error == 0 ? 0 : kQBLaunchFailedErr;
}
