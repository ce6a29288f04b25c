// quaybelld's side of restarts: the session's reconnection helper, which
// keeps a copy of the session's applications (598, and a message on every
// change), hands it back to a new daemon (599), and wakes a daemon that died
// (98); the announcements of a start and of a session served again.
//
// Helpers. A greeting client of a session without a helper is asked to be
// one ("reconnectclient", at most one asked every two seconds); its 598
// names its listener, to which the daemon sends the session's information
// at once and after every change: {"session", "applications": [{"asn",
// "pid", "info"}]}. A helper whose listener goes away is forgotten.
//
// Handing back. The information comes from a client: only records of live
// processes that the helper may act for (its own user's, or any for root),
// in a session of the helper's user, with serial numbers not in use, are
// taken; then the session's notification is posted, and its clients check in
// and subscribe again.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Notify/Notify.h"
#include "QBSDReconnection.h"
#include "QBSDaemon.h"
#include "Quaybell/session/QBSessionProtocol.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace qbsd {
namespace {

constexpr size_t kMaxCount = 810;
constexpr auto kAskAgainAfter = std::chrono::seconds(2);

const Log::Handle& reconnectLog() { return Log::Handle::get("com.orvane.quaybelld", "reconnect"); }

struct Helper {
  pid_t pid = 0;
  dwq_connection_t listener = nullptr;  // retained
};

// Guarded by the state's lock.
struct Helpers {
  std::map<QBSessionID, std::vector<Helper>> bySession;
  std::map<QBSessionID, std::chrono::steady_clock::time_point> askedAt;
};
Helpers& helpers() {
  static auto* all = new Helpers;
  return *all;
}

// The session's information as sent to its helpers (+1).
dwq_object_t sessionInformation(const Session& session) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(message, "session", session.id);
  dwq_object_t applications = dwq_array_create(nullptr, 0);
  for (const std::shared_ptr<Application>& application : session.applications) {
    if (!application->checkedIn) continue;
    dwq_object_t record = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_uint64(record, "asn", application->low);
    dwq_dictionary_set_int64(record, "pid", application->pid);
    if (dwq_object_t info = _MyKRDWQCreateDWQObjectFromKRObject(application->information.get(), DWQ_TYPE_DICTIONARY)) {
      dwq_dictionary_set_value(record, "info", info);
      dwq_release(info);
    }
    dwq_array_append_value(applications, record);
    dwq_release(record);
  }
  dwq_dictionary_set_value(message, "applications", applications);
  dwq_release(applications);
  return message;
}

void tellHelpers(QBSessionID id) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  auto it = helpers().bySession.find(id);
  const Session* session = state.findSession(id);
  if (it == helpers().bySession.end() || it->second.empty() || !session) return;
  dwq_object_t message = sessionInformation(*session);
  for (const Helper& helper : it->second) dwq_connection_send_message(helper.listener, message);
  dwq_release(message);
}

void forgetHelper(QBSessionID id, dwq_connection_t listener) {
  std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
  std::vector<Helper>& list = helpers().bySession[id];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->listener != listener) continue;
    QB_LOG_DEFAULT(&reconnectLog(), "helper pid %d of session %d is gone", int(it->pid), int(id));
    dwq_release(it->listener);
    list.erase(it);
    return;
  }
}

// Connects to the helper's listener and keeps it; false without an endpoint.
bool addHelper(Request& request, QBSessionID id) {
  dwq_object_t endpoint = dwq_dictionary_get_value(request.message, "conn");
  if (dwq_get_type(endpoint) != DWQ_TYPE_ENDPOINT) return false;
  dwq_connection_t listener = dwq_connection_create_from_endpoint(endpoint);
  if (!listener) return false;
  dwq_connection_set_event_handler(listener, [id, listener](dwq_object_t event) {
    if (event == DWQ_ERROR_CONNECTION_INVALID) forgetHelper(id, listener);
  });
  dwq_connection_activate(listener);
  std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
  std::vector<Helper>& list = helpers().bySession[id];
  for (Helper& helper : list) {
    if (helper.pid != request.peer.pid) continue;
    // The same process registers again (as after handing back): its new
    // listener replaces the old one.
    dwq_connection_cancel(helper.listener);
    dwq_release(helper.listener);
    helper.listener = listener;
    return true;
  }
  list.push_back({request.peer.pid, listener});
  return true;
}

void askForHelper(Request& request) {
  const QBSessionID id = request.peer.ownSession();
  if (!request.reply || id <= 0) return;
  std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
  if (!helpers().bySession[id].empty()) return;
  const auto now = std::chrono::steady_clock::now();
  auto asked = helpers().askedAt.find(id);
  if (asked != helpers().askedAt.end() && now - asked->second < kAskAgainAfter) return;
  helpers().askedAt[id] = now;
  dwq_dictionary_set_bool(request.reply, "reconnectclient", true);
  dwq_dictionary_set_uint64(request.reply, "reconnectflags", 1);
}

// 598: the caller becomes a helper of its session.
void registerHelper(Request& request) {
  std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
  Session* session = request.callerSession();
  if (!session) return;
  if (!addHelper(request, session->id)) return request.fail(kBadArgument);
  tellHelpers(session->id);
  request.succeed();
}

// Takes one record of handed-back information; false when it is refused.
bool restoreApplication(Request& request, Session& session, dwq_object_t record) {
  State& state = State::shared();
  if (dwq_get_type(record) != DWQ_TYPE_DICTIONARY) return false;
  dwq_object_t asnValue = dwq_dictionary_get_value(record, "asn");
  dwq_object_t pidValue = dwq_dictionary_get_value(record, "pid");
  if (dwq_get_type(asnValue) != DWQ_TYPE_UINT64 || dwq_get_type(pidValue) != DWQ_TYPE_INT64) return false;
  const uint64_t low = dwq_uint64_get_value(asnValue);
  const int64_t pid = dwq_int64_get_value(pidValue);
  if (low == 0 || low > UINT32_MAX || pid <= 0 || pid > INT32_MAX) return false;
  uid_t uid = 0;
  if (!processUser(pid_t(pid), uid) || (uid != request.peer.uid && !request.peer.root())) return false;
  if (state.application(uint32_t(low)) || state.applicationForPid(pid_t(pid))) return false;  // in use already
  std::shared_ptr<Application> application = state.addApplication(session, pid_t(pid), uid, uint32_t(low));
  state.noteSerialNumberInUse(uint32_t(low));
  if (dwq_object_t info = dwq_dictionary_get_dictionary(record, "info")) {
    kr::Ref<KRTypeRef> restored = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(info, KRDictionaryGetTypeID()));
    if (restored)
      KRDictionaryApplyBlock(static_cast<KRDictionaryRef>(restored.get()), [&](const void* key, const void* value) {
        if (!KREqual(key, KRSTR("QBASN")) && !KREqual(key, KRSTR("pid")))
          KRDictionarySetValue(application->information.get(), key, value);
        return true;
      });
  }
  application->checkedIn = true;
  state.notify(ApplicationEvent::CheckedIn, *application);
  return true;
}

// 599: a helper hands the saved information back.
void handBack(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  dwq_object_t blob = dwq_dictionary_get_dictionary(request.message, "blob");
  dwq_object_t id = dwq_dictionary_get_value(blob, "session");
  if (!blob || dwq_get_type(id) != DWQ_TYPE_INT64 || dwq_int64_get_value(id) <= 0 || dwq_int64_get_value(id) > INT32_MAX)
    return request.refuse(kBadArgument, "it carries no session to hand back");
  // The same rule as every request's session: the peer's user's, the
  // kernel's for a peer of an instance that other users reach, and no more
  // sessions than a user may have.
  Session* session = request.visibleSession(dwq_int64_get_value(id));
  if (!session) return;
  size_t restored = 0, refused = 0;
  dwq_object_t applications = dwq_dictionary_get_array(blob, "applications");
  for (size_t i = 0, n = std::min(dwq_array_get_count(applications), kMaxCount); i < n; ++i)
    (restoreApplication(request, *session, dwq_array_get_value(applications, i)) ? restored : refused)++;
  QB_LOG_DEFAULT(&reconnectLog(), "session %d handed back by pid %d: %zu applications restored, %zu refused",
                 int(session->id), int(request.peer.pid), restored, refused);
  (void)addHelper(request, session->id);
  const QBSessionID served = session->id;
  const bool rootSession = session->owner == 0;
  tellHelpers(served);
  request.succeed();
  announceSession(served, rootSession);
}

// 98: a helper wakes the daemon; being here, it is awake.
void wake(Request&) {}

const bool gRegistered = [] {
  registerCommands({{98, &wake}, {598, &registerHelper}, {599, &handBack}});
  addGreetingContributor(&askForHelper);
  addApplicationObserver([](ApplicationEvent, const Application& application) { tellHelpers(application.session); });
  return true;
}();

}  // namespace

void announceStartup() { (void)notify_post("com.orvane.stratabase.quaybell.startup"); }

void announceSession(QBSessionID session, bool rootSession) {
  char name[64];
  std::snprintf(name, sizeof name, "com.orvane.stratabase.quaybell.session.%d", int(session));
  (void)notify_post(name);
  if (rootSession) (void)notify_post("com.orvane.stratabase.quaybell.session.root");
}

}  // namespace qbsd
