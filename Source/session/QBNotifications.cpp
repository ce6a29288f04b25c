// QBNotifications.cpp — receivers of session notifications, their registry
// and listener, subscription (410), unsubscription (420), posting (450),
// release of all receivers and re-registration (see QBNotifications.h).
#include "session/QBNotificationReceiver.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"
#include "session/QBSessionPosts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace Quaybell::Session {

namespace {

using Quaybell::qbRQELog;

constexpr uint64_t kCommandModify = 410;
constexpr uint64_t kCommandUnschedule = 420;
constexpr uint64_t kCommandPost = 450;
constexpr QBSessionID kAllSessions = kQBSessionAll;
// Session used for the connection when a receiver is for all sessions: kAllSessions says what to
// listen to and is not itself connected to.
constexpr QBSessionID kOwnSession = -1;
// Counts a peer can make this process hold at one read.
constexpr size_t kMaxCount = 810;

// Serial queue that stands in for a lock on the registry and on the receivers' fields. A sync onto
// it from a block already running on it would wait for itself, so lookups, codes() and modify()
// must not be called from there. The queue object is not deleted, so it is still there for threads
// running during exit.
const dispatch::Queue& registryQueue() {
  static const dispatch::Queue* queue = new dispatch::Queue(dispatch::Queue::serial("qb-notificationq"));
  return *queue;
}
const dispatch::Queue& listenerQueue() {
  static const dispatch::Queue* queue = new dispatch::Queue(dispatch::Queue::serial("qb-notificationdwqq"));
  return *queue;
}

// The registry: one reference per receiver, by address; on registryQueue().
std::set<QBNotificationReceiver*>& registry() {
  // A set of bare pointers: it neither retains nor releases. CreateNotification adds the reference
  // and DeleteNotification gives it back.
  static auto* set = new std::set<QBNotificationReceiver*>;
  return *set;
}

// The process's listener, made on first use and again after the daemon
// dropped it; its generation tells subscriptions made before it apart.
struct Listener {
  std::mutex lock;  // guards the fields below; the listening connection is made, set up and cancelled under it
  dwq_connection_t connection = nullptr;
  // Goes up by one for each listener made, so 0 means that there has been none. It is not set back
  // when the listener is dropped: a subscription made with listener 1 sees 2 afterwards and knows
  // that it must name the new one.
  uint64_t generation = 0;
};
Listener& listener() {
  static auto* state = new Listener;
  return *state;
}

// Runs on the listener's queue for each event of a connection the daemon opened to this process:
// dictionaries are notifications, the invalid error ends the peer, and other events cancel it.
void handlePeerEvent(dwq_connection_t peer, dwq_object_t event) {
  if (dwq_get_type(event) == DWQ_TYPE_DICTIONARY) {
    QBNotificationReceiver::receiveNotificationFromServer(peer, event);
    return;
  }
  if (event == DWQ_ERROR_CONNECTION_INVALID) {
    QB_LOG_DEFAULT(notificationsLog(),
                   "EVENT: DWQ_ERROR_CONNECTION_INVALID on connection created from notification listener, pid=%ld, so "
                   "the server (likely) crashed.",
                   long(dwq_connection_get_pid(peer)));
    // Gives back the reference taken when the peer arrived.
    dwq_release(peer);
    // Forget the listener, so that the next subscription makes another and
    // carries it to the daemon.
    Listener& state = listener();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.connection) {
      dwq_release(state.connection);
      state.connection = nullptr;
    }
    return;
  }
  // The description is a C string that the caller must free, hence the std::free after logging.
  char* text = dwq_copy_description(event);
  QB_LOG_DEFAULT(notificationsLog(),
                 "EVENT: Unexpected response on rqe-notifications listener, so cancelling connection from pid %ld. "
                 "m=%{private}s",
                 long(dwq_connection_get_pid(peer)), text);
  std::free(text);
  dwq_connection_cancel(peer);
}

// An endpoint of the listener (made now when there is none) and its
// generation; null when it cannot be made.
dwq_endpoint_t listenerEndpoint(uint64_t* generation) {
  Listener& state = listener();
  std::lock_guard<std::mutex> guard(state.lock);
  // Looked at and made under one lock, so two subscriptions at the same time share one listener
  // and one generation.
  if (!state.connection) {
    dwq_connection_t made = dwq_connection_create(nullptr, listenerQueue());
    dwq_connection_set_event_handler(made, [](dwq_object_t event) {
      if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
      // The event is only lent to the handler, while the peer must last as long as its own
      // handler, so it is retained here and released when it turns invalid.
      dwq_connection_t peer = dwq_retain(event);
      dwq_connection_set_target_queue(peer, listenerQueue());
      // The handler is set before the peer is resumed, so that its first message finds one.
      dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) { handlePeerEvent(peer, message); });
      dwq_connection_resume(peer);
    });
    dwq_connection_activate(made);
    state.connection = made;
    ++state.generation;
  }
  *generation = state.generation;
  return dwq_endpoint_create(state.connection);
}

void cancelListener() {
  Listener& state = listener();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.connection) dwq_connection_cancel(state.connection);
}

std::string codesText(const std::vector<QBNotificationCode>& codes) {
  std::string text;
  for (QBNotificationCode code : codes) {
    if (!text.empty()) text += ",";
    text += asString(code);
  }
  return text;
}

// The uint64 of a message's key, 0 for another type.
uint64_t unsignedValue(dwq_object_t message, const char* key) {
  dwq_object_t value = dwq_dictionary_get_value(message, key);
  if (dwq_get_type(value) == DWQ_TYPE_UINT64) return dwq_uint64_get_value(value);
  if (dwq_get_type(value) == DWQ_TYPE_INT64) return uint64_t(dwq_int64_get_value(value));
  return 0;
}
// The counterpart of unsignedValue(): a code of -1, which this file sends as the uint64
// 18446744073709551615, is read back as -1.
int64_t signedValue(dwq_object_t message, const char* key) {
  dwq_object_t value = dwq_dictionary_get_value(message, key);
  if (dwq_get_type(value) == DWQ_TYPE_INT64) return dwq_int64_get_value(value);
  if (dwq_get_type(value) == DWQ_TYPE_UINT64) return int64_t(dwq_uint64_get_value(value));
  return 0;
}

// Accepts null, an array or a single ASN. The elements of an array are not looked at.
bool isASNsArgument(const void* asns) {
  return !asns || KRGetTypeID(asns) == KRArrayGetTypeID() || KRGetTypeID(asns) == _QBASNGetTypeID();
}

double currentTime() { return KRAbsoluteTimeGetCurrent(); }

}  // namespace

// ---- The receiver -------------------------------------------------------------------

KRTypeID QBNotificationReceiver::staticTypeID() {
  static const KRTypeID id = kr::registerBuiltinClass("QBNotificationReceiverRef");
  return id;
}

QBNotificationReceiver::QBNotificationReceiver(QBSessionID session, dispatch::Queue queue, QBNotificationBlock block)
    : kr::Object(staticTypeID()), session_(session), queue_(std::move(queue)), block_(std::move(block)) {}

QBNotificationReceiver::~QBNotificationReceiver() = default;

// Makes a receiver known to this process only; the daemon hears of it with the first modify(). Two
// references exist on return, the registry's and the caller's.
kr::Ref<QBNotificationReceiver> QBNotificationReceiver::CreateNotification(QBSessionID session, dispatch::Queue queue,
                                                                           QBNotificationBlock block) {
  kr::Ref<QBNotificationReceiver> receiver =
      kr::Ref<QBNotificationReceiver>::adopt(new QBNotificationReceiver(session, std::move(queue), std::move(block)));
  registryQueue().sync([&] {
    QB_LOG_DEBUG(qbRQELog(1), " -- adding %{public}s to getActiveQBNotificationReceiverRefs set",
                 std::to_string(reinterpret_cast<uintptr_t>(receiver.get())).c_str());
    // The registry's own reference, taken before the address can be found by others. It keeps the
    // receiver alive once the caller's Ref is gone, until DeleteNotification releases it.
    receiver->retain();
    registry().insert(receiver.get());
  });
  return receiver;
}

// The way from an identifier back to a receiver. The address, which may come from a caller or from
// the daemon's message, is only compared with the set and is not followed unless it is found
// there; null or an unknown one gives an empty Ref.
kr::Ref<QBNotificationReceiver> QBNotificationReceiver::CopyNotificationInformationForID(const void* notification) {
  return registryQueue().sync([&] {
    auto* candidate = static_cast<QBNotificationReceiver*>(const_cast<void*>(notification));
    auto it = registry().find(candidate);
    // The Ref retains while still on the queue, so a deletion on another thread cannot free the
    // receiver between the lookup and its use.
    return it == registry().end() ? kr::Ref<QBNotificationReceiver>() : kr::Ref<QBNotificationReceiver>(*it);
  });
}

// Erasing and marking happen in one step on the queue, so of two calls at the same time one gets
// true and the other false, and the registry's reference is released once.
bool QBNotificationReceiver::DeleteNotification(const void* notification) {
  QBNotificationReceiver* removed = registryQueue().sync([&]() -> QBNotificationReceiver* {
    auto* candidate = static_cast<QBNotificationReceiver*>(const_cast<void*>(notification));
    auto it = registry().find(candidate);
    if (it == registry().end()) return nullptr;
    registry().erase(it);
    candidate->terminated_.store(true, std::memory_order_release);
    return candidate;
  });
  if (!removed) return false;
  // Released off the queue: if this is the last reference, the destructor destroys the caller's
  // block, and something captured in it might call back into functions that wait on this queue.
  removed->release();
  return true;
}

// Returns a copy made on the queue, so the caller can walk it while the receiver changes.
std::vector<QBNotificationCode> QBNotificationReceiver::codes() const {
  return registryQueue().sync([&] { return codes_; });
}
std::vector<uint64_t> QBNotificationReceiver::affectedASNs() const {
  return registryQueue().sync([&] { return affectedASNs_; });
}
uint64_t QBNotificationReceiver::lastMessageID() const {
  return registryQueue().sync([&] { return lastMessageID_; });
}

void QBNotificationReceiver::keepRunLoop(KRRunLoopRef runLoop, KRStringRef mode) {
  runLoop_ = kr::Ref<KRRunLoopRef>(runLoop);
  runLoopMode_ = kr::Ref<KRStringRef>(mode);
}

// Updates the codes, then sends the full subscription to the daemon and waits for its reply. The
// local codes stay changed even if the daemon cannot be reached, and a later call, such as the one
// from ReEstablishListeners, sends them again. Calling it with nothing to add or remove therefore
// repeats the present subscription.
bool QBNotificationReceiver::modify(uint32_t addCount, const QBNotificationCode* addCodes, uint32_t removeCount,
                                    const QBNotificationCode* removeCodes, const void* addASNs,
                                    const void* removeASNs) {
  // The codes change on the registry's queue; the message is built from what
  // they are then.
  std::vector<QBNotificationCode> codes;
  registryQueue().sync([&] {
    // Removals go first, so a code in both lists ends up subscribed. From 5,7 with 7 removed and
    // 9,5 added the result is 5,9: the 5 is already there and is not added twice.
    for (uint32_t i = 0; i < removeCount && !codes_.empty(); ++i) {
      if (removeCodes[i] == kQBNotifyAllNotifications) {
        codes_.clear();
        break;
      }
      codes_.erase(std::remove(codes_.begin(), codes_.end(), removeCodes[i]), codes_.end());
    }
    for (uint32_t i = 0; i < addCount; ++i) {
      if (addCodes[i] == kQBNotifyAllNotifications) {
        // Asking for all replaces the single codes, and the rest of the list is not read.
        codes_.assign(1, kQBNotifyAllNotifications);
        break;
      }
      if (std::find(codes_.begin(), codes_.end(), addCodes[i]) == codes_.end()) codes_.push_back(addCodes[i]);
    }
    // Copied on the queue; the message below is built from this copy without going back to it.
    codes = codes_;
  });

  const QBSessionID session = this->session();
  QBClientToServerConnection server(session == kAllSessions ? kOwnSession : session, nullptr);
  if (!server.connection) return false;
  dwq_object_t message = createQBMessage(kCommandModify);
  if (!message) return false;
  // A subscription names the listener when it has none yet, and again when
  // the listener it named is gone (the daemon that knew it went away).
  uint64_t generation = 0;
  // Generation of the listener that the last successful subscription named, 0 if there was none.
  uint64_t named = registryQueue().sync([&] { return listenerGeneration_; });
  {
    Listener& state = listener();
    // Held only for this look: listenerEndpoint() locks the same mutex, which one thread cannot
    // lock twice, so the braces must close before it is called.
    std::lock_guard<std::mutex> guard(state.lock);
    generation = state.connection ? state.generation : 0;
  }
  if (serverID() == 0 || generation == 0 || generation != named) {
    // Also updates generation, since the listener may be made just now; that newer number is what
    // gets recorded after a successful reply.
    if (dwq_endpoint_t endpoint = listenerEndpoint(&generation)) {
      dwq_dictionary_set_value(message, "listener", endpoint);
      dwq_release(endpoint);
    }
    dwq_dictionary_set_bool(message, "needsassertions", false);
  }
  // The receiver's address is its identifier. The daemon sends it back as "clientid" with a
  // notification, and receiveNotificationFromServer looks it up in the registry.
  dwq_dictionary_set_uint64(message, "clientid", uint64_t(reinterpret_cast<uintptr_t>(this)));
  if (session == kAllSessions) dwq_dictionary_set_bool(message, "allsessions", true);
  // Left out while it is 0, that is until a reply has given the subscription a number.
  if (uint32_t id = serverID()) dwq_dictionary_set_uint64(message, "id", id);
  // The whole set goes out, not the change made by this call; with no codes left the key is
  // missing from the message.
  if (!codes.empty()) {
    dwq_object_t set = dwq_array_create(nullptr, 0);
    // Widened with its sign before the cast, so the code -1 goes out as 18446744073709551615 and
    // signedValue() can turn it back.
    for (QBNotificationCode code : codes) dwq_array_append_uint64(set, uint64_t(int64_t(code)));
    dwq_dictionary_set_value(message, "set", set);
    dwq_release(set);
  }
  if (addASNs) {
    dwq_object_t asns = createDWQArrayOfNormalizedASNs(addASNs);
    dwq_dictionary_set_value(message, "addasn", asns);
    dwq_release(asns);
  }
  if (removeASNs) {
    dwq_object_t asns = createDWQArrayOfNormalizedASNs(removeASNs);
    dwq_dictionary_set_value(message, "removeasn", asns);
    dwq_release(asns);
  }
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const bool success = dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success");
  // A failed call leaves the number, session and generation as they were, so the next call again
  // sees whether the listener has to be named.
  if (success) {
    serverID_.store(uint32_t(unsignedValue(reply, "id")), std::memory_order_relaxed);
    session_.store(QBSessionID(signedValue(reply, "session")), std::memory_order_relaxed);
    std::vector<uint64_t> affected;
    if (dwq_object_t asns = dwq_dictionary_get_array(reply, "affectedasns")) {
      // The count comes from another process and is capped at kMaxCount; further entries, zeros
      // and values of another type are passed over.
      for (size_t i = 0, n = std::min(dwq_array_get_count(asns), kMaxCount); i < n; ++i) {
        dwq_object_t value = dwq_array_get_value(asns, i);
        if (dwq_get_type(value) == DWQ_TYPE_UINT64 && dwq_uint64_get_value(value) != 0)
          affected.push_back(dwq_uint64_get_value(value));
      }
    }
    registryQueue().sync([&] {
      affectedASNs_ = std::move(affected);
      // Recorded only once the daemon has accepted the subscription; until then the receiver
      // counts as not knowing this listener.
      listenerGeneration_ = generation;
    });
  }
  dwq_release(reply);
  return success;
}

void QBNotificationReceiver::deliver(QBNotificationCode code, double when, kr::Ref<const kr::Object> data,
                                     kr::Ref<const kr::Object> asn, QBSessionID session) {
  // Keeps the receiver alive until the block has run, even if it is unscheduled meanwhile. The
  // data and the ASN are held by the same lambda.
  kr::Ref<QBNotificationReceiver> self(this);
  queue_.async([self, code, when, data, asn, session] {
    // Tested when the block runs, not when it is queued, so a notification still waiting on the
    // queue at the time of unscheduling is dropped.
    if (self->terminated()) return;
    self->block_(code, when, data.get(), static_cast<QBASNRef>(static_cast<KRTypeRef>(asn.get())), session, self.get());
  });
}

// Takes a message from the listener's queue to the receiver it names: lookup by "clientid", check
// of the sequence number, conversion of the values, then deliver() onto the receiver's own queue.
// The user's callback does not run here, so a slow one does not hold up messages for other
// receivers.
void QBNotificationReceiver::receiveNotificationFromServer(dwq_connection_t peer, dwq_object_t message) {
  if (dwq_dictionary_get_bool(message, "nop")) {
    QB_LOG_DEBUG(qbRQELog(1), "-- received NOP message on our connection to the server.");
    return;
  }
  const uint64_t clientID = unsignedValue(message, "clientid");
  kr::Ref<QBNotificationReceiver> receiver =
      CopyNotificationInformationForID(reinterpret_cast<const void*>(uintptr_t(clientID)));
  if (!receiver) {
    QB_LOG_DEFAULT(notificationsLog(),
                   "NOTIFICATION: Recevied notification for clientID %ld, from pid %ld, but didn't have a local matching "
                   "notification.",
                   long(clientID), long(dwq_connection_get_pid(peer)));
    return;
  }
  const QBNotificationCode code = QBNotificationCode(signedValue(message, "code"));
  const uint64_t messageID = unsignedValue(message, "msgid");
  const bool reset = code == kQBNotifyNotificationResetSequenceNumber;
  // Reading the last number and storing the new one is a single step on the queue.
  const uint64_t expected = registryQueue().sync([&] {
    const uint64_t last = receiver->lastMessageID_;
    receiver->lastMessageID_ = messageID;
    return last;
  });
  // A reset only sets the starting point and is not passed to the callback. If the last number was
  // 41 and a reset comes with 0, a following message 1 is in order.
  if (reset) return;
  // A lower number is logged and the notification is still delivered. After 41, a 40 is reported,
  // while a second 41 is not, and the number just received becomes the one to compare with next.
  if (messageID < expected) {
    char* text = dwq_copy_description(message);
    QB_LOG_ERROR(notificationsLog(),
                 "RECEIVED OUT-OF-SEQUENCE NOTIFICATION: got %lld, expected at least %lld, %ld, from pid %ld, %{private}s",
                 (long long)messageID, (long long)expected, long(code), long(dwq_connection_get_pid(peer)), text);
    std::free(text);
  }
  dwq_object_t when = dwq_dictionary_get_value(message, "when");
  // A time that is missing or not a double becomes 0.
  const double time = dwq_get_type(when) == DWQ_TYPE_DOUBLE ? dwq_double_get_value(when) : 0;
  kr::Ref<const kr::Object> info;
  if (dwq_object_t value = dwq_dictionary_get_value(message, "info"))
    info = kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(_MyKRDWQCreateKRObjectFromDWQObject(value, 0)));
  kr::Ref<const kr::Object> asn;
  // An "affected" of 0 or a missing one means that the notification concerns no application, and
  // the callback gets a null ASN.
  if (uint64_t affected = unsignedValue(message, "affected"))
    asn = kr::Ref<const kr::Object>::adopt(
        static_cast<const kr::Object*>(static_cast<KRTypeRef>(_QBASNCreateWithUInt64(nullptr, affected))));
  const QBSessionID session = QBSessionID(signedValue(message, "session"));
  QB_LOG_DEBUG(qbRQELog(1), "NOTIFICATION: receive, %{public}lx %{public}lx/%{public}s asn=%{public}@ %{public}@",
               (unsigned long)clientID, (unsigned long)uint32_t(code), asString(code).c_str(), asn.get(), info.get());
  receiver->deliver(code, time, std::move(info), std::move(asn), session);
}

// Marks all receivers terminated, tells each one once and cancels the listener. The receivers stay
// in the registry, so their identifiers can still be unscheduled afterwards.
void QBNotificationReceiver::ReleaseAllNotifications() {
  QB_LOG_DEFAULT(notificationsLog(), "NOTIFICATION: Terminating any existing QBNotifications since we are disconnecting from quaybelld.");
  // Marked on the registry's queue, so that each is terminated once however
  // often this runs; told on their own queues.
  std::vector<kr::Ref<QBNotificationReceiver>> terminated = registryQueue().sync([] {
    std::vector<kr::Ref<QBNotificationReceiver>> marked;
    for (QBNotificationReceiver* receiver : registry())
      if (!receiver->terminated_.exchange(true, std::memory_order_acq_rel)) marked.emplace_back(receiver);
    return marked;
  });
  const double now = currentTime();
  for (kr::Ref<QBNotificationReceiver>& self : terminated) {
    const QBSessionID session = self->session();
    // Taken before self is moved into the lambda, which leaves the Ref empty; the queue is still
    // needed to post that lambda.
    QBNotificationReceiver* receiver = self.get();
    receiver->queue_.async([self = std::move(self), session, now] {
      // Calls the block directly, because deliver() would drop this last callback: the receiver is
      // already marked terminated.
      self->block_(kQBNotifyNotificationsTerminated, now, nullptr, nullptr, session, self.get());
    });
  }
  // Queued without waiting, so the function may return before the listener is cancelled.
  registryQueue().async([] {
    QB_LOG_DEFAULT(notificationsLog(), "NOTIFICATION: Cancelling listener dwq connection from quaybelld.");
    cancelListener();
  });
}

void QBNotificationReceiver::ReEstablishListeners() {
  QB_LOG_DEFAULT(notificationsLog(), "-- Re-registering notifications with server");
  QBClientToServerConnection server(kOwnSession, nullptr);
  // Without a connection nothing is touched, and the receivers keep their state for another try.
  if (!server.connection) return;
  // The daemon that knew the listener is gone, whether or not its
  // connection to the listener has been seen to end yet (that event and the
  // restart's notice come on different queues): every subscription names
  // the listener again, without which the new daemon cannot take it.
  std::vector<kr::Ref<QBNotificationReceiver>> receivers = registryQueue().sync([] {
    std::vector<kr::Ref<QBNotificationReceiver>> all;
    for (QBNotificationReceiver* receiver : registry())
      if (!receiver->terminated()) {
        // Generations of real listeners start at 1, so a 0 cannot match and makes modify() put the
        // listener into the message.
        receiver->listenerGeneration_ = 0;
        all.emplace_back(receiver);
      }
    return all;
  });
  // Each subscription is sent from this thread: modify() itself waits on the
  // registry's queue and for the daemon's reply.
  for (const kr::Ref<QBNotificationReceiver>& receiver : receivers) {
    QB_LOG_DEFAULT(notificationsLog(), " --  restablishing notification id %ld fCodes=%{public}s fRestrictToPids=%s",
                   long(receiver->serverID()), codesText(receiver->codes()).c_str(), "");
    (void)receiver->modify(0, nullptr, 0, nullptr, nullptr, nullptr);
  }
}

}  // namespace Quaybell::Session

// ---- Exported ---------------------------------------------------------------------------

using Quaybell::notificationsLog;
using Quaybell::qbRQELog;
using Quaybell::Session::QBNotificationReceiver;

// Checks the arguments and the connection, registers a receiver and returns its address as the
// identifier. Without asns the daemon is not told yet: nothing is subscribed until
// _QBModifyNotification adds codes.
const void* _QBScheduleNotificationOnQueueWithBlock(QBSessionID session, const void* asns, dispatch::Queue queue,
                                                    QBNotificationBlock block) {
  // The value for all sessions is kept as it is, so that modify() can recognize it and set
  // "allsessions".
  if (session != Quaybell::Session::kAllSessions) session = NormalizeQBSessionID(session);
  if (session == 0 || !block || !Quaybell::Session::isASNsArgument(asns)) return nullptr;
  if (!IsQBServerConnected(session == Quaybell::Session::kAllSessions ? Quaybell::Session::kOwnSession : session, false))
    return nullptr;
  kr::Ref<QBNotificationReceiver> receiver =
      QBNotificationReceiver::CreateNotification(session, std::move(queue), std::move(block));
  // The outcome is not passed on. The identifier is returned even if the daemon refused, and a
  // later modify sends the subscription again.
  if (asns) (void)receiver->modify(0, nullptr, 0, nullptr, asns, nullptr);
  QB_LOG_DEFAULT(notificationsLog(), "NOTIFICATION: schedule, id=%{public}lx", (unsigned long)uintptr_t(receiver.get()));
  // The caller gets no reference of its own, only an identifier that holds until
  // _QBUnscheduleNotificationFunction is called.
  return receiver.get();  // the registry holds it
}

// Wraps the function and its context in a block. The context is kept as a bare pointer, so it must
// stay valid for as long as callbacks can come.
const void* _QBScheduleNotificationFunctionOnQueue_f(QBSessionID session, QBNotificationFunction function,
                                                     void* context, const void* asns, dispatch::Queue queue) {
  if (!function) return nullptr;
  return _QBScheduleNotificationOnQueueWithBlock(
      session, asns, std::move(queue),
      [function, context](QBNotificationCode code, double when, const void* data, QBASNRef asn, QBSessionID s,
                          const void* notification) {
        if (code == kQBNotifyApplicationPresentationModeChanged)
          QB_LOG_DEFAULT(notificationsLog(), "PRESENTATIONMODE: %{public}s affectedASN=%{public}@ info=%{public}@",
                         Quaybell::asString(code).c_str(), static_cast<KRTypeRef>(asn), data);
        function(code, when, data, asn, context, s, notification);
      });
}

// Variant for a run loop: the notification reaches the block on a global queue, which passes it on
// to the loop, and the function runs there in the given mode. Without a loop the calling thread's
// is used, without a mode the default one.
const void* _QBScheduleNotificationFunction(QBSessionID session, QBNotificationFunction function, void* context,
                                            const void* asns, KRRunLoopRef runLoop, KRStringRef mode) {
  session = NormalizeQBSessionID(session);
  if (session == 0 || !function || !Quaybell::Session::isASNsArgument(asns)) return nullptr;
  kr::Ref<KRRunLoopRef> loop(runLoop ? runLoop : KRRunLoopGetCurrent());
  kr::Ref<KRStringRef> inMode(mode ? mode : kKRRunLoopDefaultMode);
  const void* notification = _QBScheduleNotificationOnQueueWithBlock(
      session, asns, dispatch::globalQueue(dispatch::QoS::UserInteractive),
      [function, context, loop, inMode](QBNotificationCode code, double when, const void* data, QBASNRef asn,
                                        QBSessionID s, const void* notification) {
        // The pointers are held only while this block runs, but the inner block runs later on the
        // loop's thread, so both objects are retained for it.
        kr::Ref<const kr::Object> keptData(static_cast<const kr::Object*>(data));
        kr::Ref<const kr::Object> keptASN(static_cast<const kr::Object*>(static_cast<KRTypeRef>(asn)));
        KRRunLoopPerformBlock(loop.get(), inMode.get(), [=] {
          function(code, when, keptData.get(), static_cast<QBASNRef>(static_cast<KRTypeRef>(keptASN.get())), context, s,
                   notification);
        });
        // Adding a block does not wake a sleeping loop; without this the callback would wait for
        // the loop's next event.
        KRRunLoopWakeUp(loop.get());
      });
  // Scheduling may have failed with null; the lookup then finds nothing and there is no receiver
  // to attach the loop to.
  if (kr::Ref<QBNotificationReceiver> receiver = QBNotificationReceiver::CopyNotificationInformationForID(notification))
    receiver->keepRunLoop(loop.get(), inMode.get());
  return notification;
}

OSStatus _QBModifyNotification(const void* notification, uint32_t addCount, const QBNotificationCode* addCodes,
                               uint32_t removeCount, const QBNotificationCode* removeCodes, const void* addASNs,
                               const void* removeASNs) {
  // The reference taken here keeps the receiver alive through the exchange with the daemon, even
  // if another thread unschedules it meanwhile.
  kr::Ref<QBNotificationReceiver> receiver = QBNotificationReceiver::CopyNotificationInformationForID(notification);
  if (!receiver) return kQBParamErr;
  const QBSessionID session = receiver->session();
  if (!IsQBServerConnected(session == Quaybell::Session::kAllSessions ? Quaybell::Session::kOwnSession : session, false))
    return kQBParamErr;
  // A count without its array is refused before modify(), which reads the arrays without testing
  // the pointers.
  if ((addCount && !addCodes) || (removeCount && !removeCodes)) return kQBParamErr;
  const bool success = receiver->modify(addCount, addCodes, removeCount, removeCodes, addASNs, removeASNs);
  const unsigned long id = (unsigned long)uintptr_t(notification);
  for (uint32_t i = 0; i < addCount; ++i)
    QB_LOG_DEBUG(qbRQELog(1), "NOTIFICATION: %{public}lx modify( +%lx/%{public}s", id, (unsigned long)uint32_t(addCodes[i]),
                 Quaybell::asString(addCodes[i]).c_str());
  for (uint32_t i = 0; i < removeCount; ++i)
    QB_LOG_DEBUG(qbRQELog(1), "NOTIFICATION: %{public}lx modify( -%lx/%{public}s", id,
                 (unsigned long)uint32_t(removeCodes[i]), Quaybell::asString(removeCodes[i]).c_str());
  if (addASNs) QB_LOG_DEBUG(qbRQELog(1), "NOTIFICATION: %{public}lx modify( +%{public}@", id, addASNs);
  if (removeASNs) QB_LOG_DEBUG(qbRQELog(1), "NOTIFICATION: %{public}lx modify( -%{public}@", id, removeASNs);
  return success ? 0 : kQBParamErr;
}

// Stops the callbacks first and informs the daemon second. kQBSessionNoConnectionErr therefore
// means only that the daemon was not told; the receiver is gone from the registry in that case
// too, and a second call gives kQBSessionUnknownNotificationErr.
OSStatus _QBUnscheduleNotificationFunction(const void* notification) {
  // Taken before the deletion, because the session and the daemon's number are still read from the
  // receiver afterwards.
  kr::Ref<QBNotificationReceiver> receiver = QBNotificationReceiver::CopyNotificationInformationForID(notification);
  if (!receiver) return kQBSessionUnknownNotificationErr;
  QB_LOG_DEFAULT(notificationsLog(), "NOTIFICATION: unschedule, id=%{public}lx", (unsigned long)uintptr_t(notification));
  (void)QBNotificationReceiver::DeleteNotification(notification);
  const QBSessionID session = receiver->session();
  const QBSessionID own = session == Quaybell::Session::kAllSessions ? Quaybell::Session::kOwnSession : session;
  if (!IsQBServerConnected(own, false)) return kQBSessionNoConnectionErr;
  QBClientToServerConnection server(own, nullptr);
  if (!server.connection) return kQBSessionNoConnectionErr;
  dwq_object_t message = createQBMessage(Quaybell::Session::kCommandUnschedule);
  dwq_dictionary_set_uint64(message, "id", receiver->serverID());
  // Sent without waiting for a reply, so the 0 below does not say that the daemon has carried it
  // out.
  server.send(message);
  dwq_release(message);
  return 0;
}

namespace {

// The post (450) of a notification, or null with the status for the caller.
dwq_object_t postMessage(QBSessionID session, QBNotificationCode code, const void* data, QBASNRef asn, double when,
                         OSStatus& status) {
  // Set in advance for the early returns below; it becomes 0 only when the message is complete.
  status = kQBParamErr;
  session = NormalizeQBSessionID(session);
  if (session == 0 || code == 0) return nullptr;
  if (asn && KRGetTypeID(asn) != _QBASNGetTypeID()) return nullptr;
  if (!IsQBServerConnected(Quaybell::Session::kOwnSession, false)) return nullptr;
  dwq_object_t message = createQBMessage(Quaybell::Session::kCommandPost);
  // The post travels over the connection of the process's own session, so the session it is meant
  // for has to be named in the message.
  dwq_dictionary_set_int64(message, "requestedsession", session);
  dwq_dictionary_set_uint64(message, "code", uint64_t(int64_t(code)));
  dwq_dictionary_set_double(message, "when", when);
  if (asn) dwq_dictionary_set_uint64(message, "asn", normalizedASN(session, asn));
  if (data) {
    // Data that cannot be converted is left out, and the notification is posted without it.
    if (dwq_object_t value = _MyKRDWQCreateDWQObjectFromKRObject(data, 0)) {
      dwq_dictionary_set_value(message, "data", value);
      dwq_release(value);
    }
  }
  status = 0;
  return message;
}

// Shared by the waiting and the non-waiting post. Even with wait the reply's content is not read:
// 0 means that the message was handed to a connection, not that the daemon accepted it.
QB_NODISCARD OSStatus post(QBSessionID session, QBNotificationCode code, const void* data, QBASNRef asn, double when, bool wait) {
  OSStatus status = 0;
  dwq_object_t message = postMessage(session, code, data, asn, when, status);
  if (!message) return status;
  QBClientToServerConnection server(Quaybell::Session::kOwnSession, nullptr);
  if (server.connection) {
    if (wait)
      dwq_release(server.sendWithReply(message));
    else
      server.send(message);
  }
  dwq_release(message);
  return server.connection ? 0 : kQBParamErr;
}

}  // namespace

OSStatus _QBSendNotification(QBSessionID session, QBNotificationCode code, const void* data, QBASNRef asn,
                             double when) {
  return post(session, code, data, asn, when, true);
}

OSStatus Quaybell::Session::postNotificationWithoutWaiting(QBSessionID session, QBNotificationCode code,
                                                           const void* data, QBASNRef asn, double when) {
  return post(session, code, data, asn, when, false);
}

void _QBNotificationReleaseAllNotifications(void) { QBNotificationReceiver::ReleaseAllNotifications(); }

void _QBReRegisterNotifications(void) { QBNotificationReceiver::ReEstablishListeners(); }

OSStatus _QBGetNotificationInformation(void) { return kQBUnimplementedErr; }
