// quaybelld's routing of inter-application events: 1100 (a process
// registers the listener on which it receives events) and 1110 (a sender asks
// for the listener of a target, named by serial number, process ID, or the
// bundle path or bundle identifier of a running application of the caller's
// session).
//
// A listener belongs to the process that registered it, as the kernel names
// the peer; it is forgotten when that process exits. A look-up whose target
// has no listener yet is held, its reply deferred, until the target registers
// one (a stopped launch checks in, and so installs its first handler, only
// after the launcher sent its initial event), until the time-out the sender
// gives, or until the target quits or dies; the last two answer an error.
// A peer finds the listeners of processes of its own user only (root: all).
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Source.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "QBSDaemon.h"
#include "Quaybell/base/QBErrors.h"

#include <climits>
#include <string>

namespace qbsd {
namespace {

// The send time-out passed, and the target has no listener yet.
constexpr int64_t kTimedOut = kQBEventTimeoutErr;
// How many look-ups one peer may have held at once, and the longest hold
// (a sender that asks for no time-out still gets one).
constexpr size_t kMaxHoldsPerPeer = 64;
constexpr int64_t kLongestHoldMs = 3600 * 1000;

struct EventListener {
  dwq_object_t endpoint = nullptr;  // retained
  dispatch::Source exitWatch;
};

struct Hold {
  pid_t target = 0;
  dwq_connection_t connection = nullptr;  // retained
  dwq_object_t reply = nullptr;           // retained
  dispatch::Source timer;
  dispatch::Source exitWatch;
};

// Both under the state's lock.
std::map<pid_t, EventListener>& listeners() {
  static auto* map = new std::map<pid_t, EventListener>;
  return *map;
}
std::map<uint64_t, Hold>& holds() {
  static auto* map = new std::map<uint64_t, Hold>;
  return *map;
}
uint64_t gNextHold = 1;

const dispatch::Queue& eventQueue() {
  static const dispatch::Queue queue = dispatch::Queue::serial("quaybelld.events", dispatch::QoS::UserInteractive);
  return queue;
}

void answer(dwq_object_t reply, pid_t target, dwq_object_t endpoint, int64_t status) {
  if (endpoint) {
    dwq_dictionary_set_value(reply, "endpoint", endpoint);
    dwq_dictionary_set_int64(reply, "pid", target);
    dwq_dictionary_set_bool(reply, "success", true);
  } else {
    dwq_dictionary_set_bool(reply, "success", false);
    dwq_dictionary_set_int64(reply, "error", status);
  }
}

// Ends a hold with the endpoint, or with `status` when there is none (lock held).
void finishHold(uint64_t id, dwq_object_t endpoint, int64_t status) {
  auto it = holds().find(id);
  if (it == holds().end()) return;
  Hold hold = std::move(it->second);
  holds().erase(it);
  if (hold.timer) hold.timer.cancel();
  if (hold.exitWatch) hold.exitWatch.cancel();
  answer(hold.reply, hold.target, endpoint, status);
  dwq_connection_send_message(hold.connection, hold.reply);
  dwq_release(hold.reply);
  dwq_release(hold.connection);
}

void finishHoldsFor(pid_t target, dwq_object_t endpoint, int64_t status) {
  std::vector<uint64_t> ids;
  for (const auto& [id, hold] : holds())
    if (hold.target == target) ids.push_back(id);
  for (uint64_t id : ids) finishHold(id, endpoint, status);
}

void forgetListener(pid_t pid) {
  auto it = listeners().find(pid);
  if (it == listeners().end()) return;
  if (it->second.exitWatch) it->second.exitWatch.cancel();
  dwq_release(it->second.endpoint);
  listeners().erase(it);
}

void registerEventListener(Request& request) {
  dwq_object_t endpoint = dwq_dictionary_get_value(request.message, "endpoint");
  const pid_t pid = request.peer.pid;
  if (dwq_get_type(endpoint) != DWQ_TYPE_ENDPOINT || pid <= 0) {
    request.refuse(kBadArgument, "it carries no listener endpoint");
    return;
  }
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  dispatch::Source exitWatch = dispatch::Source::processExit(pid, eventQueue());
  if (!exitWatch) {
    request.fail(kBadArgument);
    return;
  }
  forgetListener(pid);
  exitWatch.setEventHandler([pid] {
    std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
    forgetListener(pid);
    finishHoldsFor(pid, nullptr, kNoSuchApplication);
  });
  exitWatch.activate();
  listeners()[pid] = EventListener{dwq_retain(endpoint), exitWatch};
  finishHoldsFor(pid, endpoint, 0);
  request.succeed();
}

// The process the look-up names, or 0 with the refusal set.
pid_t lookupTarget(Request& request) {
  State& state = State::shared();
  dwq_object_t asn = dwq_dictionary_get_value(request.message, "asn");
  if (dwq_get_type(asn) == DWQ_TYPE_UINT64) {
    std::shared_ptr<Application> application = state.applicationForPacked(dwq_uint64_get_value(asn));
    if (!application) {
      request.fail(kNoSuchApplication);
      return 0;
    }
    if (!request.maySee(*application)) {
      request.refuse(kNotPermitted, "the application is another user's");
      return 0;
    }
    return application->pid;
  }
  if (const char* bundlePath = dwq_dictionary_get_string(request.message, "bundlepath")) {
    // A running application of the caller's session, by its bundle's path.
    Session* session = request.callerSession();
    if (!session) return 0;
    std::string wanted = bundlePath;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    for (const auto& application : session->applications) {
      KRTypeRef path = KRDictionaryGetValue(application->information.get(), KRSTR("QBBundlePath"));
      if (!path || KRGetTypeID(path) != KRStringGetTypeID()) continue;
      std::string text(kr::utf8(static_cast<KRStringRef>(path)));
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      if (text == wanted) return application->pid;
    }
    request.fail(kNoSuchApplication);
    return 0;
  }
  if (const char* bundleIdentifier = dwq_dictionary_get_string(request.message, "bundleid")) {
    // The first application of the caller's session, in launch order, that
    // runs with the identifier (compared exactly, as the session's matching
    // of running applications compares it).
    Session* session = request.callerSession();
    if (!session) return 0;
    kr::Ref<KRStringRef> wanted = kr::makeString(bundleIdentifier);
    for (const auto& application : session->applications) {
      KRTypeRef identifier = KRDictionaryGetValue(application->information.get(), KRSTR("KRBundleIdentifier"));
      if (application->pid > 0 && identifier && KRGetTypeID(identifier) == KRStringGetTypeID() &&
          KREqual(identifier, wanted.get()))
        return application->pid;
    }
    request.fail(kNoSuchApplication);
    return 0;
  }
  dwq_object_t pidValue = dwq_dictionary_get_value(request.message, "pid");
  const int64_t pid = dwq_get_type(pidValue) == DWQ_TYPE_INT64 ? dwq_int64_get_value(pidValue) : 0;
  if (pid <= 0 || pid > INT32_MAX) {
    request.refuse(kBadArgument, "it names no process");
    return 0;
  }
  uid_t owner = 0;
  if (!processUser(pid_t(pid), owner)) {
    request.fail(kNoSuchApplication);
    return 0;
  }
  if (owner != request.peer.uid && !request.peer.root()) {
    request.refuse(kNotPermitted, "the process is another user's");
    return 0;
  }
  return pid_t(pid);
}

void copyEventListener(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  const pid_t target = lookupTarget(request);
  if (target <= 0 || !request.reply) return;
  if (auto it = listeners().find(target); it != listeners().end()) {
    answer(request.reply, target, it->second.endpoint, 0);
    return;
  }
  int64_t timeout = dwq_dictionary_get_int64(request.message, "timeout");
  if (timeout < 0 || timeout > kLongestHoldMs) timeout = kLongestHoldMs;
  size_t held = 0;
  for (const auto& entry : holds()) held += entry.second.connection == request.peer.connection;
  if (timeout == 0) {
    request.fail(kTimedOut);
    return;
  }
  if (!request.peer.connection || held >= kMaxHoldsPerPeer) {
    request.refuse(kNotPermitted, "it waits for as many listeners as a peer may");
    return;
  }
  dispatch::Source exitWatch = dispatch::Source::processExit(target, eventQueue());
  if (!exitWatch) {
    request.fail(kNoSuchApplication);
    return;
  }
  const uint64_t id = gNextHold++;
  auto ended = [id](int64_t status) {
    return [id, status] {
      std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
      finishHold(id, nullptr, status);
    };
  };
  exitWatch.setEventHandler(ended(kNoSuchApplication));
  dispatch::Source timer = dispatch::Source::timer(eventQueue());
  timer.setTimer(dispatch::now() + uint64_t(timeout) * dispatch::kNSecPerMSec, dispatch::kTimeForever,
                 dispatch::kNSecPerMSec);
  timer.setEventHandler(ended(kTimedOut));
  holds()[id] = Hold{target, dwq_retain(request.peer.connection), dwq_retain(request.reply), timer, exitWatch};
  request.replyDeferred = true;
  exitWatch.activate();
  timer.activate();
}

// A target that quits while a sender waits for its listener ends the wait.
const bool gObserving = [] {
  addApplicationObserver([](ApplicationEvent event, const Application& application) {
    if (event == ApplicationEvent::Quit || event == ApplicationEvent::Died)
      finishHoldsFor(application.pid, nullptr, kNoSuchApplication);
  });
  return true;
}();

const bool gRegistered = registerCommands({
    {1100, &registerEventListener},
    {1110, &copyEventListener},
});

}  // namespace
}  // namespace qbsd
