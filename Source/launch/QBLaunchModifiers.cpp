// Launch modifiers, serial-number allocation (120) and ending an application
// by serial number.
#include "launch/QBLaunchModifiers.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "System/AuditToken.h"
#include "System/VerifiedProcess.h"
#include "base/QBLogging.h"
#include "launch/QBLaunchSessionReads.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Turns launch flags into the dictionary of modifiers, obtains serial numbers from the session
// server, and ends applications by signal. The dictionary work is purely local, while the other
// two first normalize the session and require a connected server. Ending an application goes from
// serial number to process ID to pidfd, and the signal is sent through that descriptor. The
// outcome of the signal and the marking of the application as quit are independent of each other.
const KRStringRef _kQBLaunchModifierRefConKey = KRSTR("QBLaunchRefCon");
const KRStringRef _kQBLaunchModifierDoNotMakeFrontmostWhenReadyKey = KRSTR("QBLaunchDoNotBringFrontmost");
const KRStringRef _kQBLaunchModifierAsyncKey = KRSTR("QBLaunchAsync");
const KRStringRef _kQBLaunchModifierNewCopyKey = KRSTR("QBLaunchNewCopy");
const KRStringRef _kQBLaunchModifierLaunchInStoppedStateKey = KRSTR("QBLaunchStopped");
const KRStringRef _kQBLaunchModifiersLaunchedBecauseOfPersistenceKey =
    KRSTR("QBLaunchModifiersLaunchedBecauseOfPersistence");
const KRStringRef _kQBLaunchModifierLaunchedHiddenKey = KRSTR("QBLaunchedHidden");
const KRStringRef _kQBLaunchModifierLaunchAndHideOthersKey = KRSTR("QBLaunchAndHideOthers");
const KRStringRef _kQBLaunchModifierDoNotAddToRecentApplicationsKey =
    KRSTR("QBLaunchModifierDoNotAddToRecentApplications");

namespace Quaybell::Launch {
namespace {


bool isType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

}  // namespace

// Flags that are not set leave their key out instead of storing false, so readers must treat a
// missing key as off. Returns null only if the dictionary cannot be created.
KRMutableDictionaryRef createLaunchModifiers(QBLaunchFlags flags, int64_t refCon, KRTypeRef) {
  KRMutableDictionaryRef modifiers =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  if (!modifiers) return nullptr;
  // Zero is stored as absence, so a reader cannot tell a zero constant from one that was not
  // given.
  if (refCon != 0) {
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &refCon));
    KRDictionarySetValue(modifiers, _kQBLaunchModifierRefConKey, number);
  }
  const auto set = [modifiers](KRStringRef key) { KRDictionarySetValue(modifiers, key, kKRBooleanTrue); };
  if (flags & kQBLaunchNoActivation) set(_kQBLaunchModifierDoNotMakeFrontmostWhenReadyKey);
  // The default is compared as a whole value, not as a bit. The default with a further bit added
  // no longer equals it, and the async key then depends on the kQBLaunchAsync bit alone.
  if (flags == kQBLaunchFlagDefaultBehavior || (flags & kQBLaunchAsync)) set(_kQBLaunchModifierAsyncKey);
  if (flags & kQBLaunchNewInstance) set(_kQBLaunchModifierNewCopyKey);
  if (QBLaunchFlagsLeaveStopped(flags)) set(_kQBLaunchModifierLaunchInStoppedStateKey);
  if (flags & kQBLaunchLaunchedByPersistence) set(_kQBLaunchModifiersLaunchedBecauseOfPersistenceKey);
  // Hiding the new application wins over hiding the others: with both flags set, only
  // QBLaunchedHidden is stored.
  if (flags & kQBLaunchHide) set(_kQBLaunchModifierLaunchedHiddenKey);
  else if (flags & kQBLaunchHideOthers) set(_kQBLaunchModifierLaunchAndHideOthersKey);
  if (flags & kQBLaunchNoRecents) set(_kQBLaunchModifierDoNotAddToRecentApplicationsKey);
  return modifiers;
}

// A negative descriptor gives ESRCH without a system call. Since a pidfd stays tied to one
// process, the signal cannot reach a later process that was given the same ID.
int sendSignalThroughPidfd(int pidfd, int signal) noexcept {
  if (pidfd < 0) return ESRCH;
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u) == 0) return 0;
  return errno;
}

int pidfdForProcess(pid_t pid, KRTypeRef token) { return sys::pidfdForProcess(pid, token); }

}  // namespace Quaybell::Launch

using namespace Quaybell::Launch;

// Returns a new serial number that the caller owns, or null when the session is zero, the server
// is not connected or the reply does not report success.
QBASNRef _QBAllocatePSN(QBSessionID s) {
  _RQESetFaultscribeAdditionalInfo(nullptr);
  QBASNRef asn = nullptr;
  const QBSessionID session = NormalizeQBSessionID(s);
  if (session != 0 && IsQBServerConnected(session, false)) {
    QBClientToServerConnection server(session);
    if (server.connection) {
      dwq_object_t message = createQBMessage(120);
      dwq_object_t reply = server.sendWithReply(message);
      dwq_release(message);
      // The number is read only from a dictionary reply whose success is true; otherwise asn stays
      // null and the log line below still runs.
      if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success"))
        asn = _QBASNCreateWithUInt64(nullptr, dwq_dictionary_get_uint64(reply, "asn"));
      dwq_release(reply);
    }
  }
  QB_LOG_INFO(Quaybell::rqeLog(), "allocated PSN is :%{public}s", psnAsString(asn).c_str());
  return asn;
}

OSStatus _QBKillApplication(QBSessionID s, QBASNRef asn, uint32_t options) {
  const QBSessionID session = NormalizeQBSessionID(s);
  if (session == 0) return kQBSessionIsZeroErr;
  if (!asn) return kQBParamErr;
  if (!IsQBServerConnected(session, false)) return kQBSessionNoConnectionErr;
  const SessionReads& reads = sessionReads();

  kr::Ref<KRTypeRef> terminated = kr::adopt(reads.copyItem(session, asn, _kQBApplicationWasTerminatedByTALKey));
  if (terminated.get() == kKRBooleanTrue) {
    QB_LOG_INFO(Quaybell::rqeLog(),
                "Application %{public}s was already terminated by TAL, so setting option to always remove it from the process list.",
                psnAsString(asn).c_str());
    options |= kQBKillApplicationMarkAsQuit;
  }

  OSStatus status;
  kr::Ref<KRTypeRef> pidItem = kr::adopt(reads.copyItem(session, asn, _kQBPIDKey));
  if (!pidItem) {
    QB_LOG_ERROR(Quaybell::rqeLog(), "_QBKillApplication(), Unable to determine pid of application %{public}@", asn);
    status = kQBParamErr;
  } else {
    int32_t pid = 0;
    if (!isType(pidItem, KRNumberGetTypeID()) ||
        !KRNumberGetValue(static_cast<KRNumberRef>(pidItem.get()), kKRNumberSInt32Type, &pid))
      pid = 0;
    if (pid < 2) {
      QB_LOG_ERROR(Quaybell::rqeLog(), "_QBKillApplication(), no valid pid for application %{public}@, %{public}d", asn,
                   pid);
      status = kQBParamErr;
    } else {
      const int signal = (options & kQBKillApplicationUseSIGKILL) ? SIGKILL : SIGTERM;
      QB_LOG_INFO(Quaybell::rqeLog(), "Killing process %d, sending it signal %d", pid, signal);
      kr::Ref<KRTypeRef> token = kr::adopt(reads.copyItem(session, asn, KRSTR("QBAuditToken")));
      const int pidfd = pidfdForProcess(pid, token);
      status = pidfd < 0 ? OSStatus(errno) : OSStatus(sendSignalThroughPidfd(pidfd, signal));
      if (pidfd >= 0) ::close(pidfd);
    }
  }
  if (options & kQBKillApplicationMarkAsQuit) (void)_QBApplicationQuitting(session, asn, 9);
  return status;
}
