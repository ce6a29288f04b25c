// quaybelld's session notifications: subscriptions (410), their end (420),
// posts of clients (450), the events of applications, and current event
// states of the window layer (900).
//
// A subscription belongs to the process that made it and speaks to the
// listener it named: the daemon connects to the listener's endpoint and
// sends each matching event there, numbered 1, 2, … per subscription, so a
// client sees them in order. A subscription ends with 420 from its process
// or when its listener goes away (the client died). A subscription for all
// sessions hears only sessions of its process's user (root: every one); a
// post goes only to a session the poster may see.
//
// A subscription the daemon does not know (a client re-subscribing after a
// restart) is made anew under a new identifier, and its numbering is reset
// first (0x7ffffffd with number 0), so that the client's count starts over.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDate.h"
#include "Log/Log.h"
#include "QBSDaemon.h"
#include "QBSDNotifications.h"
#include "Quaybell/session/QBNotificationCode.h"
#include "Quaybell/session/QBSessionProtocol.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace qbsd {
namespace {

// Counts a client can make the daemon hold at one read.
constexpr size_t kMaxCount = 810;

const Log::Handle& notificationsLog() { return Log::Handle::get("com.orvane.quaybelld", "notifications"); }

struct Subscription {
  uint32_t id = 0;
  uint64_t clientID = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  bool allSessions = false;
  QBSessionID session = 0;
  dwq_connection_t listener = nullptr;  // retained; to the client's listener
  bool allCodes = false;
  std::set<int32_t> codes;
  std::set<uint64_t> asns;  // packed; empty: every application
  uint64_t lastMessageID = 0;
};

// Guarded by the state's lock (observers are called with it held).
struct Subscriptions {
  std::map<uint32_t, Subscription> byID;
  uint32_t nextID = 1;
};
Subscriptions& subscriptions() {
  static auto* all = new Subscriptions;
  return *all;
}

void endSubscription(uint32_t id) {
  std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
  auto it = subscriptions().byID.find(id);
  if (it == subscriptions().byID.end()) return;
  dwq_connection_t listener = it->second.listener;
  subscriptions().byID.erase(it);
  dwq_connection_cancel(listener);
  dwq_release(listener);
}

// Sends one event to a subscription, numbered next.
void send(Subscription& subscription, QBSessionID session, int32_t code, double when, uint64_t affected,
          dwq_object_t info, uint64_t messageID) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_uint64(message, "clientid", subscription.clientID);
  dwq_dictionary_set_int64(message, "session", session);
  dwq_dictionary_set_int64(message, "code", code);
  dwq_dictionary_set_double(message, "when", when);
  if (info) dwq_dictionary_set_value(message, "info", info);
  dwq_dictionary_set_uint64(message, "affected", affected);
  dwq_dictionary_set_uint64(message, "msgid", messageID);
  dwq_connection_send_message(subscription.listener, message);
  dwq_release(message);
}

bool wants(const Subscription& subscription, QBSessionID session, uid_t owner, int32_t code, uint64_t affected) {
  if (subscription.allSessions) {
    if (subscription.uid != 0 && subscription.uid != owner) return false;
  } else if (subscription.session != session) {
    return false;
  }
  if (!subscription.allCodes && !subscription.codes.count(code)) return false;
  return subscription.asns.empty() || (affected && subscription.asns.count(affected));
}

// The uint64 values of an array (at most kMaxCount), else nothing.
std::vector<uint64_t> unsignedValues(dwq_object_t message, const char* key) {
  std::vector<uint64_t> values;
  dwq_object_t array = dwq_dictionary_get_array(message, key);
  for (size_t i = 0, n = std::min(dwq_array_get_count(array), kMaxCount); i < n; ++i) {
    dwq_object_t value = dwq_array_get_value(array, i);
    if (dwq_get_type(value) == DWQ_TYPE_UINT64) values.push_back(dwq_uint64_get_value(value));
    if (dwq_get_type(value) == DWQ_TYPE_INT64) values.push_back(uint64_t(dwq_int64_get_value(value)));
  }
  return values;
}

// A new subscription speaking to the listener of `endpoint`; 0 when it
// cannot be reached.
uint32_t makeSubscription(Request& request, dwq_object_t endpoint) {
  dwq_connection_t listener = dwq_connection_create_from_endpoint(endpoint);
  if (!listener) return 0;
  Subscriptions& all = subscriptions();
  const uint32_t id = all.nextID++;
  if (all.nextID == 0) all.nextID = 1;
  dwq_connection_set_event_handler(listener, [id](dwq_object_t event) {
    if (event == DWQ_ERROR_CONNECTION_INVALID) endSubscription(id);
  });
  dwq_connection_activate(listener);
  Subscription& subscription = all.byID[id];
  subscription.id = id;
  subscription.pid = request.peer.pid;
  subscription.uid = request.peer.uid;
  subscription.listener = listener;
  return id;
}

// 410: makes or changes the caller's subscription.
void modify(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  const bool allSessions = dwq_dictionary_get_bool(request.message, "allsessions");
  Session* session = request.callerSession();
  if (!session) return;
  Subscriptions& all = subscriptions();
  const uint64_t known = dwq_dictionary_get_uint64(request.message, "id");
  auto it = known ? all.byID.find(uint32_t(known)) : all.byID.end();
  if (it != all.byID.end() && it->second.pid != request.peer.pid) it = all.byID.end();  // not the caller's
  const bool renewed = it == all.byID.end() && known != 0;
  if (it == all.byID.end()) {
    dwq_object_t endpoint = dwq_dictionary_get_value(request.message, "listener");
    const uint32_t id = dwq_get_type(endpoint) == DWQ_TYPE_ENDPOINT ? makeSubscription(request, endpoint) : 0;
    if (!id) return request.fail(kBadArgument);
    it = all.byID.find(id);
  }
  Subscription& subscription = it->second;
  subscription.clientID = dwq_dictionary_get_uint64(request.message, "clientid");
  subscription.allSessions = allSessions;
  subscription.session = session->id;
  subscription.codes.clear();
  subscription.allCodes = false;
  for (uint64_t code : unsignedValues(request.message, "set")) {
    if (int32_t(code) == kQBNotifyAllNotifications) subscription.allCodes = true;
    subscription.codes.insert(int32_t(code));
  }
  for (uint64_t asn : unsignedValues(request.message, "addasn"))
    if (subscription.asns.size() < kMaxCount) subscription.asns.insert(asn);
  for (uint64_t asn : unsignedValues(request.message, "removeasn")) subscription.asns.erase(asn);
  if (renewed)
    send(subscription, session->id, kQBNotifyNotificationResetSequenceNumber, KRAbsoluteTimeGetCurrent(), 0, nullptr, 0);
  QB_LOG_DEBUG(&notificationsLog(), "subscription %u of pid %d: %zu codes%s, %zu applications", subscription.id,
               int(subscription.pid), subscription.codes.size(), subscription.allSessions ? " in all sessions" : "",
               subscription.asns.size());
  if (!request.reply) return;
  dwq_dictionary_set_uint64(request.reply, "id", subscription.id);
  dwq_dictionary_set_int64(request.reply, "session", allSessions ? kQBSessionAll : session->id);
  dwq_object_t affected = dwq_array_create(nullptr, 0);
  for (uint64_t asn : subscription.asns) dwq_array_append_uint64(affected, asn);
  dwq_dictionary_set_value(request.reply, "affectedasns", affected);
  dwq_release(affected);
  request.succeed();
}

// 420: the caller's subscription ends.
void unschedule(Request& request) {
  const uint64_t id = dwq_dictionary_get_uint64(request.message, "id");
  {
    std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
    auto it = subscriptions().byID.find(uint32_t(id));
    if (it == subscriptions().byID.end() || (it->second.pid != request.peer.pid && !request.peer.root())) return;
  }
  endSubscription(uint32_t(id));
}

// 450: a client's post to a session it may see.
void post(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  dwq_object_t requested = dwq_dictionary_get_value(request.message, "requestedsession");
  const int64_t id = dwq_get_type(requested) == DWQ_TYPE_INT64 ? dwq_int64_get_value(requested) : 0;
  Session* session = nullptr;
  if (id > 0 && id <= INT32_MAX) {
    session = state.findSession(QBSessionID(id));
    if (session && !request.maySee(*session)) return request.refuse(kNotPermitted, "the session is another user's");
  } else {
    session = request.callerSession();  // the caller's own
  }
  const int32_t code = int32_t(dwq_dictionary_get_uint64(request.message, "code"));
  if (!session || code == 0) return request.fail(kBadArgument);
  dwq_object_t when = dwq_dictionary_get_value(request.message, "when");
  postNotification(session->id, code, dwq_get_type(when) == DWQ_TYPE_DOUBLE ? dwq_double_get_value(when) : 0,
                   dwq_dictionary_get_uint64(request.message, "asn"), dwq_dictionary_get_value(request.message, "data"));
  request.succeed();
}

// 900: the window layer's input and full-screen changes while a launch is
// in progress; no reply.
void currentEventState(Request& request) {
  QB_LOG_DEBUG(&notificationsLog(), "event state from pid %d: datatype=%llu value1=%llu value2=%llu",
               int(request.peer.pid), (unsigned long long)dwq_dictionary_get_uint64(request.message, "datatype"),
               (unsigned long long)dwq_dictionary_get_uint64(request.message, "value1"),
               (unsigned long long)dwq_dictionary_get_uint64(request.message, "value2"));
}

int32_t codeOf(ApplicationEvent event) {
  switch (event) {
    case ApplicationEvent::Launched:
      return kQBNotifyApplicationLaunch;
    case ApplicationEvent::CheckedIn:
      return kQBNotifyApplicationBirth;
    case ApplicationEvent::Ready:
      return kQBNotifyApplicationReady;
    case ApplicationEvent::InformationChanged:
      return kQBNotifyApplicationInformationChanged;
    case ApplicationEvent::Quit:
    case ApplicationEvent::Died:
      return kQBNotifyApplicationDeath;
  }
  return 0;
}

const bool gRegistered = [] {
  registerCommands({{410, &modify}, {420, &unschedule}, {450, &post}, {900, &currentEventState}});
  addApplicationObserver([](ApplicationEvent event, const Application& application) {
    dwq_object_t info = application.information
                            ? _MyKRDWQCreateDWQObjectFromKRObject(application.information.get(), DWQ_TYPE_DICTIONARY)
                            : nullptr;
    postNotification(application.session, codeOf(event), KRAbsoluteTimeGetCurrent(), application.packedASN(), info);
    dwq_release(info);
  });
  return true;
}();

}  // namespace

void postNotification(QBSessionID session, int32_t code, double when, uint64_t affected, dwq_object_t info) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  const Session* target = state.findSession(session);
  const uid_t owner = target ? target->owner : 0;
  for (auto& [id, subscription] : subscriptions().byID)
    if (wants(subscription, session, owner, code, affected))
      send(subscription, session, code, when, affected, info, ++subscription.lastMessageID);
}

size_t subscriptionCountForTesting() {
  std::lock_guard<std::recursive_mutex> guard(State::shared().lock());
  return subscriptions().byID.size();
}

}  // namespace qbsd
