// quaybelld's commands of greeting, check-in, readiness and quitting, serial
// numbers and their comparison: 100, 120, 130, 140, 500, 505, 520, 590, 597,
// and the launch modifiers of 380.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "QBSDLaunchedProcesses.h"
#include "QBSDaemon.h"
#include "Quaybell/session/QBSessionProtocol.h"

#include <unistd.h>

namespace qbsd {
namespace {

// Takes a process through its life as the daemon sees it, from greeting and check-in to readiness
// and quitting. The table at the end binds command numbers to handlers, which read the request's
// message, work on the shared State and answer in the request's reply, which may be null. 500
// makes or completes a record and marks it checked in; 505 and 597 accept only such a record of
// the caller, while 380, 520 and 590 find one by its "asn" and require that the caller may act for
// it.
const Log::Handle& checkInLog() { return Log::Handle::get("com.orvane.quaybelld", "checkin"); }

bool putRecord(Request& request, const char* key, const Application& application) {
  dwq_object_t record = _MyKRDWQCreateDWQObjectFromKRObject(application.information.get(), DWQ_TYPE_DICTIONARY);
  if (!record) return false;
  dwq_dictionary_set_value(request.reply, key, record);
  dwq_release(record);
  return true;
}

// The received "info" as a dictionary (+1), or null.
KRDictionaryRef receivedDictionary(dwq_object_t message, const char* key) {
  dwq_object_t value = dwq_dictionary_get_value(message, key);
  if (dwq_get_type(value) != DWQ_TYPE_DICTIONARY) return nullptr;
  return static_cast<KRDictionaryRef>(_MyKRDWQCreateKRObjectFromDWQObject(value, KRDictionaryGetTypeID()));
}

// The process a check-in is for: "pid" when the caller names one it may act
// for, else the caller itself; 0 when it names one it may not.
pid_t checkInProcess(Request& request, KRDictionaryRef info) {
  KRTypeRef value = info ? KRDictionaryGetValue(info, KRSTR("pid")) : nullptr;
  int64_t pid = 0;
  // A missing, mistyped or out-of-range pid is no error but stands for the caller. The upper bound
  // has to be tested before the casts below: 4294967297 cut to 32 bits would be process 1.
  if (!value || KRGetTypeID(value) != KRNumberGetTypeID() ||
      !KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &pid) || pid <= 0 || pid > INT32_MAX)
    return request.peer.pid;
  if (pid_t(pid) == request.peer.pid) return request.peer.pid;
  return request.mayActFor(pid_t(pid)) ? pid_t(pid) : 0;
}

void greeting(Request& request) {
  // Kept on the peer, which outlives this message, and set before the reply is tested, so a
  // greeting that wants no answer still counts. Other numbers leave the earlier value.
  if (request.requestedSession > 0 && request.requestedSession <= INT32_MAX)
    request.peer.greetedSession = QBSessionID(request.requestedSession);
  if (!request.reply) return;
  dwq_dictionary_set_uint64(request.reply, "serverversion", kQBSessionProtocolVersion);
  dwq_dictionary_set_bool(request.reply, "reconnectclient", false);
  dwq_dictionary_set_uint64(request.reply, "reconnectflags", 0);
  dwq_object_t options = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_value(request.reply, "reconnectoptions", options);
  dwq_release(options);
  contributeToGreeting(request);
}

void allocateSerialNumber(Request& request) {
  Session* session = request.callerSession();
  // callerSession has already put its refusal in the reply. Without a reply no number is reserved,
  // since nobody could learn it.
  if (!session || !request.reply) return;
  dwq_dictionary_set_uint64(request.reply, "asn", State::shared().reserveSerialNumber());
  request.succeed();
}

// The daemon's number for a packed value: (0, n) of a record, (1, p) or a
// bare process ID of a running application, when the peer may see that
// application; otherwise the value itself, so that a peer learns nothing of
// other users' applications (a pid compares as a number, never as the
// application it runs).
uint64_t resolveForComparison(const Request& request, uint64_t packed) {
  State& state = State::shared();
  std::shared_ptr<Application> app = state.applicationForPacked(packed);
  // Tried only when no record matched, so a serial number wins over an equal process ID. The test
  // of the upper word keeps an unmatched (1, p) from being looked up again by p.
  if (!app && (packed >> 32) == 0) app = state.applicationForPid(pid_t(uint32_t(packed)));
  return app && request.maySee(*app) ? app->low : packed;
}

void compareSerialNumbers(Request& request) {
  if (!request.reply) return;
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  // Both sides are brought to one form first: if the visible record 0x1001 runs as pid 812, then
  // 812 and 0x1001 both become 0x1001 and compare equal.
  const uint64_t a = resolveForComparison(request, dwq_dictionary_get_uint64(request.message, "asn1"));
  const uint64_t b = resolveForComparison(request, dwq_dictionary_get_uint64(request.message, "asn2"));
  int64_t result = 0;
  // The upper words decide, the lower ones only when those are equal. The unsigned difference
  // wraps and is then read as signed: 5 against 7 gives 0xFFFFFFFE, that is -2, and 1 against
  // 0xFFFFFFFF gives 2, so a number just past the wrap sorts after the one before it.
  if (a != b) result = (a >> 32) != (b >> 32) ? int32_t(uint32_t(a >> 32) - uint32_t(b >> 32)) : int32_t(uint32_t(a) - uint32_t(b));
  if (a != b && result == 0) result = a < b ? -1 : 1;
  dwq_dictionary_set_int64(request.reply, "result", result);
  request.succeed();
}

void goingAway(Request&) {}  // the client tears its connection down itself

void checkIn(Request& request) {
  kr::Ref<KRDictionaryRef> info = kr::adopt(receivedDictionary(request.message, "info"));
  if (!info) {
    request.refuse(kBadArgument, "it carries no check-in information");
    return;
  }
  State& state = State::shared();
  // Taken before the session is looked up and held to the end, so the Session pointer stays usable
  // and two check-ins for one process cannot both add a record. callerSession takes the same lock
  // again, which a recursive mutex allows.
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  Session* session = request.callerSession();
  if (!session) return;
  const pid_t pid = checkInProcess(request, info.get());
  if (pid == 0) {
    request.refuse(kNotPermitted, "the process is another user's");
    request.crashString("quaybelld refused a check-in for a process of another user");
    return;
  }
  std::shared_ptr<Application> application = state.applicationForPid(pid);
  if (application && application->session != session->id) {
    request.refuse(kNotPermitted, "the process runs in another session");
    request.crashString("quaybelld refused a check-in into another session than the one the process runs in");
    return;
  }
  // A record can exist before its process has checked in. A repeated check-in merges nothing and
  // sends no event; it is answered with the record as it stands.
  const bool first = !application || !application->checkedIn;
  if (!application) {
    uid_t uid = request.peer.uid;
    // A root peer may check in another user's process, so the owner is looked up: for pid 700 of
    // user 501 the record gets 501, not root's 0.
    if (pid != request.peer.pid && !processUser(pid, uid)) {
      request.fail(kBadArgument);
      return;
    }
    application = state.addApplication(*session, pid, uid);
  }
  if (first) {
    mergeClientInformation(*application, info.get());
    // Follows the merge, so that a type the client sent is kept and only a missing one becomes
    // Foreground.
    if (!KRDictionaryGetValue(application->information.get(), KRSTR("ApplicationType")))
      KRDictionarySetValue(application->information.get(), KRSTR("ApplicationType"), KRSTR("Foreground"));
    application->checkedIn = true;
  }
  // A death port is taken only from a process that checks itself in; one sent on behalf of another
  // pid is ignored.
  if (pid == request.peer.pid) {
    const int port = dwq_dictionary_dup_port(request.message, "deathport");
    if (port >= 0) state.watchDeathPort(application, port);
  }
  QB_LOG_DEFAULT(checkInLog(), "CHECKEDIN: pid=%d asn=0x0-0x%x", int(pid), application->low);
  if (first) state.notify(ApplicationEvent::CheckedIn, *application);
  if (!request.reply) return;
  if (putRecord(request, "result", *application)) request.succeed();
  else request.fail(kBadArgument);
}

void markReady(State& state, Application& application);

// Runs `body` with the state locked for the caller's own checked-in record.
template <class F>
void withCallersApplication(Request& request, F&& body) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  std::shared_ptr<Application> application = state.applicationForPid(request.peer.pid);
  // A record that has not checked in counts as none, so 505 and 597 answer kNoSuchApplication
  // until 500 has run.
  if (!application || !application->checkedIn) request.fail(kNoSuchApplication);
  else body(state, application);
}

void callerInformation(Request& request) {
  withCallersApplication(request, [&](State&, const std::shared_ptr<Application>& application) {
    if (request.reply && putRecord(request, "result", *application)) request.succeed();
  });
}

// The application a request names with "asn", when the caller may act for it.
std::shared_ptr<Application> namedApplication(Request& request) {
  // Needs the state's lock, which withNamedApplication holds. A null result means that the error
  // is already in the reply, so callers add nothing.
  State& state = State::shared();
  std::shared_ptr<Application> application = state.applicationForPacked(dwq_dictionary_get_uint64(request.message, "asn"));
  if (!application) {
    request.fail(kNoSuchApplication);
    return nullptr;
  }
  if (!request.mayActFor(application->pid)) {
    request.refuse(kNotPermitted, "the application is another user's");
    request.crashString("quaybelld refused a request about an application of another user");
    return nullptr;
  }
  Session* session = state.findSession(application->session);
  if (session && !request.maySee(*session)) {
    request.refuse(kNotPermitted, "the application's session is another user's");
    return nullptr;
  }
  return application;
}

// Runs `body` with the state locked for the application the request names,
// when the caller may act for it.
template <class F>
void withNamedApplication(Request& request, F&& body) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  if (std::shared_ptr<Application> application = namedApplication(request)) body(state, application);
}

void markReady(State& state, Application& application) {
  // Makes the call idempotent: a repeated 520, or one after a 597 with "signal", still succeeds
  // but notifies no second time.
  if (application.ready) return;
  application.ready = true;
  state.notify(ApplicationEvent::Ready, application);
}

void signalReady(Request& request) {
  withNamedApplication(request, [&](State& state, const std::shared_ptr<Application>& application) {
    markReady(state, *application);
    request.succeed();
  });
}

void quitting(Request& request) {
  withNamedApplication(request, [&](State& state, const std::shared_ptr<Application>& application) {
    const int64_t status = dwq_dictionary_get_int64(request.message, "exitstatus");
    QB_LOG_DEFAULT(checkInLog(), "QUIT:asn=0x0-0x%x exitStatus=%d", application->low, int(status));
    // withNamedApplication holds its own shared_ptr, so the record outlives its removal. The exit
    // status is only logged; what is handed on is the Quit event, on which the event commands'
    // observer fails look-ups still waiting for this process.
    state.removeApplication(application, ApplicationEvent::Quit);
    request.succeed();
  });
}

// A process checking in again after the daemon restarted, from what it kept;
// without a record of it the client checks in anew (500).
void reCheckIn(Request& request) {
  // Unlike checkIn, this merges the information on each call, sends no CheckedIn event and answers
  // without the record.
  withCallersApplication(request, [&](State& state, const std::shared_ptr<Application>& application) {
    kr::Ref<KRDictionaryRef> info = kr::adopt(receivedDictionary(request.message, "info"));
    mergeClientInformation(*application, info.get());
    const int port = dwq_dictionary_dup_port(request.message, "deathport");
    if (port >= 0) state.watchDeathPort(application, port);
    if (dwq_dictionary_get_bool(request.message, "signal")) markReady(state, *application);
    request.succeed();
  });
}

void postLaunchModifiers(Request& request) {
  withNamedApplication(request, [&](State& state, const std::shared_ptr<Application>& application) {
    dwq_object_t modifiers = dwq_dictionary_get_value(request.message, "modifiers");
    kr::Ref<KRTypeRef> converted = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(modifiers, 0));
    // Tested before the assignment, so an unreadable value leaves the former modifiers in place.
    if (modifiers && !converted) {
      request.refuse(kBadArgument, "its launch modifiers cannot be read");
      return;
    }
    application->launchModifiers = converted;
    state.notify(ApplicationEvent::InformationChanged, *application);
    if (request.reply) dwq_dictionary_set_int64(request.reply, "error", 0);
    request.succeed();
  });
}

// The constant exists for its initializer, which fills the command table before requests are
// served. A number that is registered twice aborts the start.
const bool gRegistered = registerCommands({
    {kQBDWQInitializeConnection, &greeting},
    {120, &allocateSerialNumber},
    {130, &compareSerialNumbers},
    {140, &goingAway},
    {380, &postLaunchModifiers},
    {500, &checkIn},
    {505, &callerInformation},
    {520, &signalReady},
    {590, &quitting},
    {597, &reCheckIn},
});

}  // namespace
}  // namespace qbsd
