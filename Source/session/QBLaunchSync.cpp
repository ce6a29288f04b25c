// Launch synchronisation and named connections: announcing a launched
// application (600), waiting for its check-in (610), registering and asking
// for named listeners (596, 595), the UI agent's registration with its
// retries, and the launch modifiers (380).
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRRunLoop.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "base/QBLogging.h"
#include "session/QBApplicationCheckInInternal.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using Quaybell::rqeLog;

// Seconds a check-in wait may last, counted from before the request is sent. It is atomic, so the
// test setter can change it while another thread starts a wait.
std::atomic<double> gWaitLimit{30.0};
const char* const kWaitFunction = "OSStatus waitForApplicationCheckIn(QBSessionID, QBASNRef)";

// Null and values that are not strings give an empty string, so a value taken from a reply can be
// passed without a type check first.
std::string utf8Of(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return std::string();
  return std::string(kr::utf8(static_cast<KRStringRef>(value)));
}

std::string describe(KRTypeRef value) {
  if (!value) return "(null)";
  kr::Ref<KRStringRef> text = kr::adopt(KRCopyDescription(value));
  return std::string(kr::utf8(text.get()));
}

// "connectionsessionID" and "connectionname" of 595 and 596.
void setConnectionName(dwq_object_t message, QBSessionID session, KRStringRef name) {
  if (session != 0) dwq_dictionary_set_int64(message, "connectionsessionID", session);
  const std::string text(kr::utf8(name));
  // The limit counts the closing NUL: 1023 bytes of UTF-8 pass, 1024 do not. A NUL inside the name
  // would cut the C string short and name another connection, so such a name is left out of the
  // message.
  if (text.size() + 1 <= 1024 && text.find('\0') == std::string::npos)
    dwq_dictionary_set_string(message, "connectionname", text.c_str());
}

// The type of uid is not looked at here; both callers test it with isNumber() first.
void setConnectionUID(dwq_object_t message, KRNumberRef uid) {
  int64_t value = 0;
  if (!KRNumberGetValue(uid, kKRNumberSInt64Type, &value)) value = 0;
  dwq_dictionary_set_int64(message, "connectionuid", value);
}

// False for null too, so an absent uid and one of the wrong type end alike: the message carries no
// "connectionuid".
bool isNumber(KRTypeRef value) { return value && KRGetTypeID(value) == KRNumberGetTypeID(); }

// ---- The wait --------------------------------------------------------------------

struct WaitContext {
  KRRunLoopRef runLoop = nullptr;
  int16_t result = 0;
  // Tells a wait ended by a callback from one that ran out of time; result cannot, as it starts at
  // 0, which is also a good answer.
  bool stopped = false;
};

// Runs on the waiting thread, from inside its KRRunLoopRunInMode, so it can write the WaitContext
// on that thread's stack without a lock.
void LaunchApplicationSyncCallback(KRRunLoopSourceRef, int port, void* info) {
  auto* wait = static_cast<WaitContext*>(info);
  uint8_t message[256];
  // A SOCK_SEQPACKET socket hands over one message per recv, so no reassembly is needed; bytes
  // past 256 are dropped. MSG_DONTWAIT keeps a wake-up without data from blocking the thread
  // beyond its time limit.
  const ssize_t n = ::recv(port, message, sizeof message, MSG_DONTWAIT);
  // With nothing to read, stopped stays false and the caller's loop runs again for the time that
  // is left.
  if (n < 0) return;
  if (std::optional<int16_t> value = Quaybell::Session::waitResultOfMessage(message, size_t(n))) wait->result = *value;
  wait->stopped = true;
  KRRunLoopStop(wait->runLoop);
  KRRunLoopWakeUp(wait->runLoop);
}

// The port ended before an answer came, so the wait fails with -1 at once instead of lasting to
// its limit.
void LaunchApplicationSynInvalidationCallback(KRRunLoopSourceRef, int, void* info) {
  auto* wait = static_cast<WaitContext*>(info);
  wait->result = -1;
  wait->stopped = true;
  KRRunLoopStop(wait->runLoop);
}

// ---- The agent's registration ------------------------------------------------------------

std::mutex gSchedulerLock;  // guards gScheduler; nothing nests inside (the scheduler runs after it is let go)
// Empty unless a test sets it; retries then go to the global queue's timer.
std::function<void(double, std::function<void()>)> gScheduler;

void scheduleRetry(double delay, std::function<void()> attempt) {
  std::function<void(double, std::function<void()>)> scheduler;
  {
    std::lock_guard<std::mutex> guard(gSchedulerLock);
    // Copied so that the call happens without the lock. A scheduler that runs the attempt at once
    // may come back here when it fails again, and std::mutex cannot be locked twice by one thread.
    scheduler = gScheduler;
  }
  if (scheduler) scheduler(delay, std::move(attempt));
  else dispatch::globalQueue(dispatch::QoS::Default).after(dispatch::timeAfterSeconds(delay), std::move(attempt));
}

}  // namespace

namespace Quaybell::Session {

// The result is the two bytes at offset 24, in the machine's byte order, of a message of at least
// 28 bytes. With bytes 24 and 25 both 0xFF the value is -1; a message of 27 bytes gives nullopt.
std::optional<int16_t> waitResultOfMessage(const uint8_t* bytes, size_t length) {
  if (length < 28) return std::nullopt;
  int16_t value;
  // Copied rather than read through a cast pointer, as the byte buffer promises no alignment for
  // an int16_t.
  std::memcpy(&value, bytes + 24, sizeof value);
  return value;
}

// Zero or a negative number puts the default of 30 seconds back.
void setCheckInWaitLimitForTesting(double seconds) { gWaitLimit.store(seconds > 0 ? seconds : 30.0); }

void setAgentRegistrationSchedulerForTesting(std::function<void(double delay, std::function<void()> attempt)> scheduler) {
  std::lock_guard<std::mutex> guard(gSchedulerLock);
  gScheduler = std::move(scheduler);
}

// Makes one attempt and, if it fails, queues the next with one attempt fewer and a delay half as
// long again. The return value speaks for this attempt alone; later ones report only to the log.
// Starting with 10 and 0.05 there are at most 11 attempts, after pauses of 0.05, 0.075, 0.1125 and
// so on up to about 1.92 seconds, some 5.7 seconds in all.
bool registerVXUIConnectionWithQuaybelld(uid_t uid, uint64_t attemptsRemaining, double delay) {
  QB_LOG_DEFAULT(rqeLog(), "SESSIONLAUNCHER: Registering with quaybelld, uid=%{public}d attemptsRemaining=%{public}ld delay=%{public}g",
                 int(uid), long(attemptsRemaining), delay);
  bool registered = false;
  // Without an agent connection the attempt counts as failed and is retried like a refused one.
  if (dwq_connection_t agent = _QBAgentGetConnection()) {
    OSStatus status;
    // A uid is passed along only when it differs from the effective user.
    // _QBRegisterNamedDWQConnection sends it on only for a process running as root.
    if (uid != ::geteuid()) {
      const int64_t value = uid;
      kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
      status = _QBRegisterNamedDWQConnection(-1, KRSTR("vxuiagent"), number.get(), agent);
    } else {
      status = _QBRegisterNamedDWQConnection(-1, KRSTR("vxuiagent"), nullptr, agent);
    }
    registered = status == 0;
  }
  if (!registered && attemptsRemaining != 0) {
    // The values are captured by copy, since this call has returned by the time the attempt runs.
    scheduleRetry(delay, [uid, attemptsRemaining, delay] {
      QB_LOG_DEFAULT(rqeLog(), "SESSIONLAUNCHER: Registration with quaybelld failed, retrying after %g seconds, for %{public}ld more times",
                     delay, long(attemptsRemaining));
      (void)registerVXUIConnectionWithQuaybelld(uid, attemptsRemaining - 1, delay * 1.5);
    });
  }
  return registered;
}

}  // namespace Quaybell::Session

// Sends command 600 and waits for the reply. The status and the result are read separately, so the
// caller may get a dictionary together with an error such as kQBSessionAlreadyCheckedInErr. The
// dictionary in outResult belongs to the caller.
OSStatus _RQENotifyServerSideAboutLaunchedApplication(QBSessionID s, KRDictionaryRef info, int executableFD,
                                                      KRDictionaryRef modifiers, int pid, bool rbExitNotification,
                                                      KRDictionaryRef* outResult) {
  // Cleared before the first return, so that the caller finds null after every early failure.
  if (outResult) *outResult = nullptr;
  if (!IsQBServerConnected(kQBSessionAll, false)) return kQBSessionNoConnectionErr;
  const QBSessionID session = NormalizeQBSessionID(s);
  QB_LOG_DEFAULT(rqeLog(), "notifying server side, pid=%d appInfo=%{public}s launchModifiers=%{public}s sessionID=%ld", pid,
                 describe(info).c_str(), describe(modifiers).c_str(), long(session));
  QBClientToServerConnection server(session);
  if (!server.connection) return kQBSessionNoConnectionErr;
  dwq_object_t message = createQBMessage(600);
  KRTypeRef asn = info ? KRDictionaryGetValue(info, KRSTR("QBASN")) : nullptr;
  if (asn && KRGetTypeID(asn) == _QBASNGetTypeID()) dwq_dictionary_set_uint64(message, "asn", _QBASNToUInt64(asn));
  // A negative descriptor means there is none to send.
  if (executableFD >= 0) dwq_dictionary_set_fd(message, "executableFD", executableFD);
  dwq_object_t convertedInfo = _MyKRDWQCreateDWQObjectFromKRObject(info, nullptr);
  dwq_object_t convertedModifiers = _MyKRDWQCreateDWQObjectFromKRObject(modifiers, nullptr);
  dwq_dictionary_set_value(message, "info", convertedInfo);
  dwq_dictionary_set_value(message, "modifiers", convertedModifiers);
  dwq_release(convertedInfo);
  dwq_release(convertedModifiers);
  // Narrowed to 32 bits first, so that a pid of -1 travels as 4294967295 and is not sign-extended
  // to 64 bits.
  dwq_dictionary_set_uint64(message, "pid", uint64_t(uint32_t(pid)));
  dwq_dictionary_set_bool(message, "rbExitNotification", rbExitNotification);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  if (!reply) return kQBSessionNoConnectionErr;
  const OSStatus status =
      dwq_get_type(dwq_dictionary_get_value(reply, "error")) == DWQ_TYPE_INT64 ? OSStatus(dwq_dictionary_get_int64(reply, "error")) : 0;
  kr::Ref<KRDictionaryRef> result;
  if (dwq_dictionary_get_bool(reply, "success"))
    result = kr::adopt(static_cast<KRDictionaryRef>(
        _MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(reply, "result"), KRDictionaryGetTypeID())));
  dwq_release(reply);
  // An application that had already checked in is logged as launched too, provided the daemon sent
  // its dictionary.
  if (result && (status == 0 || status == kQBSessionAlreadyCheckedInErr)) {
    KRTypeRef path = KRDictionaryGetValue(result.get(), KRSTR("KRBundleExecutablePath"));
    QB_LOG_DEFAULT(rqeLog(), "LaunchedApplication: %{public}s, psn=%{public}s", utf8Of(path).c_str(),
                   psnAsString(KRDictionaryGetValue(result.get(), KRSTR("QBASN"))).c_str());
  } else {
    QB_LOG_DEFAULT(rqeLog(), "LaunchedApplication: failed with error %d %{public}s%{public}s", int(status),
                   status == kQBSessionNoConnectionErr ? "no connection to quaybelld " : "", describe(info).c_str());
  }
  if (outResult) *outResult = result.leak();
  return status;
}

// Blocks the calling thread until the daemon reports the check-in, the port ends or the limit
// passes. The socket pair carries the answer: the daemon gets pair[1] with command 610, and the
// run loop source watches pair[0]. The result is the daemon's 16-bit value, 0 when the application
// was there already, or -1 for a refused request, a lost port or a timeout.
OSStatus _QBWaitForApplicationCheckIn(QBSessionID session, QBASNRef asn) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;  // no port, no wait: an error
  WaitContext wait;
  wait.runLoop = KRRunLoopGetCurrent();
  // The source holds a bare pointer to wait, which lives on this stack, so the source must be
  // invalidated before the function returns.
  KRRunLoopSourceContext context{0, &wait, nullptr, nullptr, nullptr};
  KRRunLoopSourceRef source = KRRunLoopSourceCreateWithPort(nullptr, pair[0], 0, &LaunchApplicationSyncCallback,
                                                            &LaunchApplicationSynInvalidationCallback, &context);
  if (!source) {
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  kr::Ref<KRStringRef> mode = kr::adopt(KRStringCreateWithCString(nullptr, "com.orvane.wendacor.synclaunch", kKRStringEncodingUTF8));
  // The source is added in a mode of its own, so that blocking here does not run the thread's
  // default-mode sources in the middle of the caller's work.
  KRRunLoopAddSource(wait.runLoop, source, mode.get());
  QB_LOG_DEFAULT(rqeLog(), "%{public}s, blocking on port %d for asn %{public}s because of sync launch.", kWaitFunction, pair[0],
                 psnAsString(asn).c_str());
  // Taken before the request, so the daemon's reply time counts against the limit: with 30 seconds
  // and a reply after 2, the run loop gets 28.
  const dispatch::Time start = dispatch::now();

  OSStatus status = kQBSessionNoConnectionErr;
  {
    // The braces end the server object before the thread starts to block.
    QBClientToServerConnection server(session);
    if (server.connection) {
      dwq_object_t message = createQBMessage(610);
      dwq_dictionary_set_uint64(message, "asn", _QBASNToUInt64(asn));
      dwq_dictionary_set_port(message, "port", pair[1]);
      dwq_object_t reply = server.sendWithReply(message);
      dwq_release(message);
      if (!reply) status = kQBSessionNoConnectionErr;
      else if (dwq_dictionary_get_bool(reply, "success")) status = 0;
      else if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY)
        status = dwq_get_type(dwq_dictionary_get_value(reply, "error")) == DWQ_TYPE_INT64
                     ? OSStatus(dwq_dictionary_get_int64(reply, "error"))
                     : 0;
      else status = kQBSessionNoConnectionErr;
      dwq_release(reply);
    }
  }
  ::close(pair[1]);  // only the daemon's copy stays: its end closing invalidates the wait

  int result;
  if (status == 0) {
    const double limit = gWaitLimit.load();
    double left = limit - double(dispatch::now() - start) / 1e9;
    // The run returns after one handled source, also when the callback found nothing to read, so
    // the time left is worked out anew and the loop entered again until stopped is set.
    while (!wait.stopped && left > 0) {
      KRRunLoopRunInMode(mode.get(), left, true);
      left = limit - double(dispatch::now() - start) / 1e9;
    }
    // A wait that ran out of time is an error, not a wake-up with 0.
    result = wait.stopped ? wait.result : -1;
    QB_LOG_DEFAULT(rqeLog(), "%{public}s, synchronous launch blocking run loop has stopped with err = %d", kWaitFunction, result);
  } else if (status == kQBSessionAlreadyCheckedInErr) {
    QB_LOG_DEFAULT(rqeLog(), "%{public}s, synchronous launch but the target checked in before we could get into the list of waiters, so assume everything is ok.",
                   kWaitFunction);
    // The daemon keeps no waiter for an application that is already there, so no message would
    // come and waiting would only end in a timeout.
    result = 0;
  } else {
    result = -1;
    QB_LOG_DEFAULT(rqeLog(), "%{public}s, result = %d from getProcessDispatchTable()->BlockUntilApplicationRegisters", kWaitFunction,
                   int(status));
  }
  KRRunLoopRemoveSource(wait.runLoop, source, mode.get());
  // By now result is a copy, so an invalidation callback set off here can still write to wait
  // without changing the answer.
  KRRunLoopSourceInvalidate(source);
  KRRelease(source);
  ::close(pair[0]);
  return result;
}

// Each failure, from a missing name to a refusal by the daemon, comes back as the same
// kQBParamErr.
OSStatus _QBRegisterNamedDWQConnection(QBSessionID sessionID, KRStringRef name, KRNumberRef uid, dwq_connection_t listener) {
  if (!name || !IsQBServerConnected(-1, true)) return kQBParamErr;
  QBClientToServerConnection server(-1);
  if (!server.connection) return kQBParamErr;
  dwq_object_t message = createQBMessage(596);
  setConnectionName(message, sessionID, name);
  // Only a process running as root names another user; for others the uid is dropped without an
  // error.
  if (isNumber(uid) && ::geteuid() == 0) setConnectionUID(message, uid);
  dwq_object_t endpoint = listener ? dwq_endpoint_create(listener) : nullptr;
  dwq_dictionary_set_value(message, "connectionendpoint", endpoint);
  dwq_release(endpoint);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const OSStatus status = dwq_dictionary_get_bool(reply, "success") ? 0 : kQBParamErr;
  dwq_release(reply);
  return status;
}

// Asks with command 595 for the listener registered under the name and makes a connection to it.
// Null stands for no daemon, a refusal or a reply without an endpoint. The connection has no event
// handler yet and is not resumed; that is left to the caller.
dwq_connection_t _QBCreateVXUIConnectionForLaunching(QBSessionID sessionID, KRStringRef name, KRNumberRef uid) {
  QB_LOG_DEFAULT(rqeLog(), "sessionID=%ld nameRef=%{public}s preferredUID=%{public}@", long(sessionID), utf8Of(name).c_str(), uid);
  QBClientToServerConnection server(-1);
  if (!server.connection) return nullptr;
  dwq_object_t message = createQBMessage(595);
  if (name) setConnectionName(message, sessionID, name);
  else if (sessionID != 0) dwq_dictionary_set_int64(message, "connectionsessionID", sessionID);
  // Unlike registration, asking sends the preferred uid whatever the effective user is.
  if (isNumber(uid)) setConnectionUID(message, uid);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  dwq_connection_t connection = nullptr;
  // Borrowed from the reply, so the connection is made from it before the reply is released.
  dwq_object_t endpoint = dwq_dictionary_get_value(reply, "connectionendpoint");
  if (dwq_dictionary_get_bool(reply, "success") && dwq_get_type(endpoint) == DWQ_TYPE_ENDPOINT)
    connection = dwq_connection_create_from_endpoint(endpoint);
  dwq_release(reply);
  QB_LOG_DEFAULT(rqeLog(), "sessionID=%ld nameRef=%{public}s preferredUIDP=%{public}@ conn=%{public}s", long(sessionID),
                 utf8Of(name).c_str(), uid, connection ? dwqAsString(connection).c_str() : "(null)");
  return connection;
}

// Returns 0 at once, before the first attempt has run; whether the registration worked is seen
// only in the log.
OSStatus _QBRegisterAsSessionLauncherClient(uid_t uid) {
  QB_LOG_DEFAULT(rqeLog(), "uid=%ld (euid=%ld)", long(uid), long(::geteuid()));
  dispatch::globalQueue(dispatch::QoS::Default).async([uid] {
    if (!Quaybell::Session::registerVXUIConnectionWithQuaybelld(uid, 10, 0.05))
      QB_LOG_DEFAULT(rqeLog(), "SESSIONLAUNCHER: Initial registration with quaybelld failed, retrying in %g seconds for %{public}ld times",
                     0.05, 10L);
  });
  return 0;
}

// The checks run in a fixed order that decides the status: session 0 first, then the arguments,
// then the connection. A reply with neither "success" nor an integer "error" gives
// kQBSessionNoReplyErr.
OSStatus _QBPostLaunchModifiers(QBSessionID s, QBASNRef asn, KRDictionaryRef modifiers) {
  const QBSessionID session = NormalizeQBSessionID(s);
  if (session == 0) return kQBSessionIsZeroErr;
  if (!asn || !modifiers || KRGetTypeID(modifiers) != KRDictionaryGetTypeID()) return kQBParamErr;
  if (!IsQBServerConnected(session, false)) return kQBSessionNoConnectionErr;
  QBClientToServerConnection server(session);
  if (!server.connection) return kQBSessionNoConnectionErr;
  dwq_object_t message = createQBMessage(380);
  dwq_dictionary_set_uint64(message, "asn", normalizedASN(session, asn));
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(modifiers, DWQ_TYPE_DICTIONARY);
  dwq_dictionary_set_value(message, "modifiers", converted);
  dwq_release(converted);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  OSStatus status;
  if (dwq_dictionary_get_bool(reply, "success")) status = 0;
  else if (dwq_get_type(dwq_dictionary_get_value(reply, "error")) == DWQ_TYPE_INT64)
    status = OSStatus(dwq_dictionary_get_int64(reply, "error"));
  else status = kQBSessionNoReplyErr;
  dwq_release(reply);
  return status;
}
