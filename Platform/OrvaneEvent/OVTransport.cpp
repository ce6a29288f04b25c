// The event transport: handler tables, the process's listener, sending by
// address, the launch hints (see OVTransport.h).
#include "OrvaneEvent/OVTransport.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQEntitlements.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Dispatch/Time.h"
#include "OrvaneEvent/OV.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// No router, daemon or listener to reach the target through.
constexpr int32_t kCannotReach = -609;
constexpr uint32_t kWildcard = kOVTypeWildCard;

// Wire: {"ov": 1, "event": flattened event, "wantsReply": bool} → {"status":
// int64, "reply": flattened reply event when wanted}.
constexpr int64_t kWireVersion = 1;
// An event larger than this is refused on both sides.
constexpr size_t kMaxEventBytes = 4u << 20;
constexpr long kDefaultTimeoutTicks = 3600;

const dispatch::Queue& handlerQueue() {
  static const dispatch::Queue queue =
      dispatch::Queue::serial("com.orvane.orvaneevent.handlers", dispatch::QoS::UserInitiated);
  return queue;
}

// ---- Handler tables ----------------------------------------------------------

struct Installed {
  OVEventHandlerProcPtr handler = nullptr;
  void* refcon = nullptr;
};
using Key = std::pair<uint32_t, uint32_t>;
struct Tables {
  std::mutex lock;  // guards both tables; nothing nests inside (handlers run after it is let go)
  // [0] the application's own, [1] system-level.
  std::map<Key, Installed> handlers[2];
  std::map<Key, Installed> security[2];
};
Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

bool find(std::map<Key, Installed> (&levels)[2], uint32_t eventClass, uint32_t eventID, Installed& out) {
  const Key keys[] = {{eventClass, eventID}, {eventClass, kWildcard}, {kWildcard, eventID}, {kWildcard, kWildcard}};
  for (auto& level : levels)
    for (const Key& key : keys)
      if (auto it = level.find(key); it != level.end()) {
        out = it->second;
        return true;
      }
  return false;
}

// ---- Router and listener -------------------------------------------------------

struct Routing {
  // Guards the fields below; the listener is made and activated under it, the router is called
  // outside it.
  std::mutex lock;
  bool haveRouter = false;
  OVEventRouter router{};
  dwq_connection_t listener = nullptr;  // kept for the process
  bool registered = false;
  uint64_t generation = 0;  // of the router, raised by each installation
};
Routing& routing() {
  static auto* r = new Routing;
  return *r;
}

// Registers the listener when there is one and a router, and it is not
// registered yet. The registration (a request to the session daemon) is made
// without the lock, so sends need not wait for it; two that race both
// register, the second replacing the first.
void registerListener() {
  Routing& r = routing();
  int32_t (*registerWith)(dwq_object_t) = nullptr;
  dwq_object_t endpoint = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.listener || !r.haveRouter || r.registered || !r.router.registerListener) return;
    registerWith = r.router.registerListener;
    endpoint = dwq_endpoint_create(r.listener);
    generation = r.generation;
  }
  const bool registered = endpoint && registerWith(endpoint) == 0;
  dwq_release(endpoint);
  std::lock_guard<std::mutex> guard(r.lock);
  if (registered && generation == r.generation) r.registered = true;
}

int32_t replyStatus(dwq_object_t reply) {
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) return kCannotReach;
  return int32_t(dwq_dictionary_get_int64(reply, "status"));
}

bool peerIsAgent(dwq_connection_t peer) {
  KRTypeRef value = dwq_connection_copy_entitlement_value(peer, kOVUIAgentEntitlement);
  const bool agent = value == kKRBooleanTrue;
  if (value) KRRelease(value);
  return agent;
}

// One received event, decoded, waiting to be handled.
struct Received {
  dwq_connection_t peer = nullptr;  // retained
  dwq_object_t reply = nullptr;     // retained; null when the sender waits for no answer
  OVDesc event{};
  uint32_t eventClass = 0;
  uint32_t eventID = 0;
  bool wantsReply = false;
};

void answer(Received& received, int32_t status, const std::vector<char>& replyBytes) {
  if (received.reply) {
    dwq_dictionary_set_int64(received.reply, "status", status);
    if (!replyBytes.empty()) dwq_dictionary_set_data(received.reply, "reply", replyBytes.data(), replyBytes.size());
    dwq_connection_send_message(received.peer, received.reply);
    dwq_release(received.reply);
  }
  OVDisposeDesc(&received.event);
  dwq_release(received.peer);
  received = Received{};
}

struct PeerContext {
  dwq_connection_t peer;
};
Boolean peerIsAgentFromContext(void* context) { return peerIsAgent(static_cast<PeerContext*>(context)->peer); }

// Decodes one message into `received` (the event, its class and ID, the
// sender's token set); a status for a malformed one.
int32_t decode(dwq_connection_t peer, dwq_object_t message, Received& received) {
  size_t length = 0;
  const void* bytes = dwq_dictionary_get_data(message, "event", &length);
  if (dwq_dictionary_get_int64(message, "ov") != kWireVersion || !bytes || length == 0 || length > kMaxEventBytes)
    return kOVCorruptDataErr;
  audit_token_t token{};
  dwq_connection_get_audit_token(peer, &token);
  PeerContext context{peer};
  const OSStatus status = _OVDecodeReceivedEvent(bytes, OVSize(length), &token, &peerIsAgentFromContext, &context,
                                                 &received.event, &received.eventClass, &received.eventID);
  if (status != 0) return status;
  received.wantsReply = dwq_dictionary_get_bool(message, "wantsReply");
  return 0;
}

// Events that came before any handler of theirs was installed (an
// application checks in, and so starts listening, before it installs its own
// handlers): kept until one is, or until the sender's time-out passes. At
// most kMaxParked, each at most kLongestPark.
constexpr size_t kMaxParked = 64;
constexpr int64_t kLongestParkMs = 60 * 1000;
struct Parked {
  uint64_t id = 0;
  Received received;
};
std::vector<Parked>& parked() {  // on the handler queue only
  static auto* list = new std::vector<Parked>;
  return *list;
}
uint64_t gNextParked = 1;

// Runs the security handler and the event handler, and answers. False,
// touching nothing, when no event handler is installed for the event.
bool handle(Received& received) {
  Installed security, handler;
  bool haveSecurity = false;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!find(t.handlers, received.eventClass, received.eventID, handler)) return false;
    haveSecurity = find(t.security, received.eventClass, received.eventID, security);
  }
  OVDesc reply{};
  OVInitializeDesc(&reply);
  int32_t status = OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('a', 'n', 's', 'r'), nullptr, kOVAutoGenerateReturnID,
                                       kOVAnyTransactionID, &reply);
  if (status == 0 && haveSecurity) status = security.handler(&received.event, &reply, security.refcon);
  if (status == 0) status = handler.handler(&received.event, &reply, handler.refcon);
  std::vector<char> replyBytes;
  if (received.wantsReply && reply.descriptorType == kOVTypeEvent) {
    const OVSize needed = OVSizeOfFlattenedDesc(&reply);
    OVSize written = 0;
    if (needed > 0 && size_t(needed) <= kMaxEventBytes) {
      replyBytes.resize(size_t(needed));
      if (OVFlattenDesc(&reply, replyBytes.data(), needed, &written) == 0) replyBytes.resize(size_t(written));
      else replyBytes.clear();
    }
  }
  OVDisposeDesc(&reply);
  answer(received, status, replyBytes);
  return true;
}

// Handles the parked events that have a handler now (handler queue).
void handleParked() {
  auto& list = parked();
  for (size_t i = 0; i < list.size();) {
    if (handle(list[i].received)) list.erase(list.begin() + long(i));
    else ++i;
  }
}

void park(Received received, int64_t timeoutMs) {
  if (parked().size() >= kMaxParked || timeoutMs == 0) {
    answer(received, kOVEventNotHandledErr, {});
    return;
  }
  // Nine tenths of what the sender has left, so that its answer comes
  // before the sender stops waiting.
  if (timeoutMs < 0 || timeoutMs > kLongestParkMs) timeoutMs = kLongestParkMs;
  timeoutMs = timeoutMs * 9 / 10;
  const uint64_t id = gNextParked++;
  parked().push_back(Parked{id, received});
  handlerQueue().after(dispatch::now() + uint64_t(timeoutMs) * dispatch::kNSecPerMSec, [id] {
    auto& list = parked();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->id == id) {
        answer(it->received, kOVEventNotHandledErr, {});
        list.erase(it);
        return;
      }
  });
}

void servePeer(dwq_connection_t peer) {
  dwq_retain(peer);
  dwq_connection_set_target_queue(peer, handlerQueue());
  dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) {
    if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) {
      if (message == DWQ_ERROR_CONNECTION_INVALID) dwq_release(peer);
      return;
    }
    Received received;
    received.peer = dwq_retain(peer);
    received.reply = dwq_dictionary_create_reply(message);
    if (const int32_t status = decode(peer, message, received); status != 0) {
      answer(received, status, {});
      return;
    }
    if (!received.wantsReply && received.reply) {
      // A sender that waits for no answer hears at once that its event came.
      dwq_dictionary_set_int64(received.reply, "status", 0);
      dwq_connection_send_message(peer, received.reply);
      dwq_release(received.reply);
      received.reply = nullptr;
    }
    if (!handle(received)) park(received, dwq_dictionary_get_int64(message, "timeout"));
  });
  dwq_connection_resume(peer);
}

void startListener() {
  Routing& r = routing();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.listener) {
      r.listener = dwq_connection_create(nullptr, handlerQueue());
      dwq_connection_set_event_handler(r.listener, [](dwq_object_t event) {
        if (dwq_get_type(event) == DWQ_TYPE_CONNECTION) servePeer(event);
      });
      dwq_connection_activate(r.listener);
    }
  }
  registerListener();
}

OSErr install(bool securityTable, OVEventClass eventClass, OVEventID eventID, OVEventHandlerProcPtr handler,
              void* refcon, Boolean systemLevel) {
  if (!handler) return kOVParamErr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto& levels = securityTable ? t.security : t.handlers;
    levels[systemLevel ? 1 : 0][{eventClass, eventID}] = Installed{handler, refcon};
  }
  startListener();
  if (!securityTable) handlerQueue().async([] { handleParked(); });
  return 0;
}

// ---- Sending -------------------------------------------------------------------------

struct Address {
  uint64_t packedASN = 0;
  pid_t pid = 0;
  std::string bundlePath;
  std::string bundleIdentifier;
  bool operator<(const Address& o) const {
    return std::tie(packedASN, pid, bundlePath, bundleIdentifier) <
           std::tie(o.packedASN, o.pid, o.bundlePath, o.bundleIdentifier);
  }
};

// The file-system path of an application URL's string; empty when it is none.
std::string pathOfApplicationURL(const char* bytes, size_t length) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(bytes),
                                                         KRIndex(length), kKRStringEncodingUTF8, nullptr));
  kr::Ref<KRStringRef> scheme = kr::adopt(url ? KRURLCopyScheme(url.get()) : nullptr);
  if (!scheme || kr::utf8(scheme.get()) != "file") return {};
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  std::string text = path ? std::string(kr::utf8(path.get())) : std::string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

constexpr uint64_t kCurrentProcessASN = 2;

bool readAddress(const OVDesc* event, Address& address) {
  char bytes[4096] = {};
  DescType type = 0;
  OVSize size = 0;
  if (OVGetAttributePtr(event, kOVAttrAddress, kWildcard, &type, bytes, sizeof bytes, &size) != 0) return false;
  if (type == kOVTypeApplicationURL && size > 0 && size_t(size) <= sizeof bytes) {
    address.bundlePath = pathOfApplicationURL(bytes, size_t(size));
    return !address.bundlePath.empty();
  }
  if (type == kOVTypeProcessSerialNumber && size == 8) {
    uint32_t high = 0, low = 0;
    std::memcpy(&high, bytes, 4);
    std::memcpy(&low, bytes + 4, 4);
    address.packedASN = uint64_t(high) << 32 | low;
    // The serial number (0, 2) names the sending process itself.
    if (address.packedASN == kCurrentProcessASN) {
      address.packedASN = 0;
      address.pid = ::getpid();
    }
    return address.packedASN != 0 || address.pid > 0;
  }
  if (type == kOVTypeKernelProcessID && size == 4) {
    int32_t pid = 0;
    std::memcpy(&pid, bytes, 4);
    address.pid = pid;
    return pid > 0;
  }
  if (type == kOVTypeBundleID && size > 0 && size_t(size) < sizeof bytes) {
    // The identifier's bytes, without a terminator: one inside is no identifier.
    address.bundleIdentifier.assign(bytes, size_t(size));
    return address.bundleIdentifier.find('\0') == std::string::npos;
  }
  return false;
}

// Connections to targets' listeners, kept until they break, and the serial
// queue of each target's sends without a reply (one target that does not
// listen yet holds up only the events to it).
struct Targets {
  std::mutex lock;  // guards both maps; a broken connection is cancelled under it
  std::map<Address, dwq_connection_t> connections;
  std::map<Address, dispatch::Queue> queues;
};
Targets& targets() {
  static auto* t = new Targets;
  return *t;
}

// The sends without a reply still on their way. Such a send goes out in the
// background and reaches its target only once the target listens (a process
// just launched may not yet); a process that ends right after sending would
// take the event with it. So the first background send registers an exit
// step that waits until every pending send has been delivered or has run
// out of time (a send without a time limit is waited for as long as one
// with the default limit).
struct PendingSends {
  std::mutex lock;  // guards count and latest, with changed; nothing nests inside
  std::condition_variable changed;
  size_t count = 0;
  std::chrono::steady_clock::time_point latest{};  // when the last of them runs out of time
};
PendingSends& pendingSends() {
  static auto* p = new PendingSends;
  return *p;
}
void waitForPendingSends() {
  PendingSends& p = pendingSends();
  std::unique_lock<std::mutex> guard(p.lock);
  p.changed.wait_until(guard, p.latest, [&] { return p.count == 0; });
}
void beginPendingSend(int64_t timeoutMs) {
  PendingSends& p = pendingSends();
  const int64_t limit = timeoutMs < 0 ? int64_t(kDefaultTimeoutTicks) * 1000 / 60 : timeoutMs;
  std::lock_guard<std::mutex> guard(p.lock);
  ++p.count;
  p.latest = std::max(p.latest, std::chrono::steady_clock::now() + std::chrono::milliseconds(limit));
}
void endPendingSend() {
  PendingSends& p = pendingSends();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    --p.count;
  }
  p.changed.notify_all();
}

void forget(const Address& address, dwq_connection_t connection) {
  Targets& t = targets();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.connections.find(address);
  if (it == t.connections.end() || it->second != connection) return;
  t.connections.erase(it);
  dwq_connection_cancel(connection);
  dwq_release(connection);
}

// The kept connection (+1) to the target, or a new one through the router.
int32_t connectionTo(const Address& address, int64_t timeoutMs, dwq_connection_t& out) {
  Targets& t = targets();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (auto it = t.connections.find(address); it != t.connections.end()) {
      out = dwq_retain(it->second);
      return 0;
    }
  }
  OVEventRouter router{};
  {
    Routing& r = routing();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.haveRouter || !r.router.copyListener) return kCannotReach;
    router = r.router;
  }
  dwq_object_t endpoint = nullptr;
  const int32_t status = router.copyListener(
      address.packedASN, address.pid, address.bundlePath.empty() ? nullptr : address.bundlePath.c_str(),
      address.bundleIdentifier.empty() ? nullptr : address.bundleIdentifier.c_str(), timeoutMs, &endpoint);
  if (status != 0) return status;
  dwq_connection_t connection = dwq_connection_create_from_endpoint(endpoint);
  dwq_release(endpoint);
  if (!connection) return kCannotReach;
  dwq_connection_set_event_handler(connection, [address, connection](dwq_object_t event) {
    if (event == DWQ_ERROR_CONNECTION_INVALID || event == DWQ_ERROR_CONNECTION_INTERRUPTED) forget(address, connection);
  });
  dwq_connection_activate(connection);
  std::lock_guard<std::mutex> guard(t.lock);
  auto [it, added] = t.connections.emplace(address, connection);
  if (!added) {  // another send connected first: use its connection
    dwq_connection_cancel(connection);
    dwq_release(connection);
  }
  out = dwq_retain(it->second);
  return 0;
}

int64_t millisecondsOf(long ticks) {
  if (ticks == kOVNoTimeout) return -1;
  if (ticks == kOVDefaultTimeout || ticks < 0) ticks = kDefaultTimeoutTicks;
  return int64_t(ticks) * 1000 / 60;
}

// Delivers the flattened event and waits for the receiver's answer; the
// status, and the answer (+1) into `answer` when there is one.
int32_t deliver(const Address& address, dwq_object_t message, int64_t timeoutMs, dwq_object_t* answer,
                audit_token_t* peerToken = nullptr) {
  const dispatch::Time deadline =
      timeoutMs < 0 ? dispatch::kTimeForever : dispatch::now() + uint64_t(timeoutMs) * dispatch::kNSecPerMSec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const dispatch::Time now = dispatch::now();
    if (deadline != dispatch::kTimeForever && now >= deadline) return kOVTimeoutErr;
    const int64_t left = deadline == dispatch::kTimeForever ? -1 : int64_t((deadline - now) / dispatch::kNSecPerMSec);
    dwq_connection_t connection = nullptr;
    const int32_t status = connectionTo(address, left, connection);
    if (status != 0) return status;
    // What is left after the look-up bounds how long the receiver keeps the
    // event for a handler to come.
    dwq_dictionary_set_int64(message, "timeout",
                             deadline == dispatch::kTimeForever
                                 ? -1
                                 : int64_t((deadline > dispatch::now() ? deadline - dispatch::now() : 0) /
                                           dispatch::kNSecPerMSec));
    dwq_object_t reply =
        deadline == dispatch::kTimeForever
            ? dwq_connection_send_message_with_reply_sync(connection, message)
            : dwq_connection_send_message_with_reply_sync_within(connection, message, deadline > dispatch::now() ? deadline - dispatch::now() : 1);
    if (!reply) {  // the time-out
      dwq_release(connection);
      return kOVTimeoutErr;
    }
    if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY) {
      if (peerToken) dwq_connection_get_audit_token(connection, peerToken);  // known once the target answered
      dwq_release(connection);
      const int32_t answered = replyStatus(reply);
      if (answer) *answer = reply;
      else dwq_release(reply);
      return answered;
    }
    // The target's listener went away: once more, through a new look-up.
    dwq_release(reply);
    forget(address, connection);
    dwq_release(connection);
  }
  return kCannotReach;
}

Boolean neverTheAgent(void*) { return false; }

// The reply to a send of kOVSendQueueReply: an "aevt"/"ansr" event handled in
// this process like any event that comes in (its "tokn" the target's, from the
// kernel), or kept until a handler of it is installed.
void handleQueuedReply(dwq_object_t answer, const audit_token_t& target) {
  size_t length = 0;
  const void* bytes = dwq_dictionary_get_data(answer, "reply", &length);
  if (!bytes || length == 0 || length > kMaxEventBytes) return;
  Received received;
  if (_OVDecodeReceivedEvent(bytes, OVSize(length), &target, &neverTheAgent, nullptr, &received.event,
                             &received.eventClass, &received.eventID) != 0)
    return;
  handlerQueue().async([received]() mutable {
    if (!handle(received)) park(received, kLongestParkMs);
  });
}

}  // namespace

// ---- The library's functions -------------------------------------------------------

OSStatus _OVDecodeReceivedEvent(const void* bytes, OVSize length, const audit_token_t* peerToken,
                                Boolean (*peerIsAgent)(void* context), void* context, OrvaneEvent* event,
                                OVEventClass* eventClass, OVEventID* eventID) {
  if (!event || !peerToken || !eventClass || !eventID) return kOVParamErr;
  OVInitializeDesc(event);
  if (!bytes || length <= 0 || size_t(length) > kMaxEventBytes) return kOVCorruptDataErr;
  // Class and ID are four bytes each; a shorter one would be read in part.
  DescType type = 0;
  OVSize classSize = 0, idSize = 0;
  if (_OVUnflattenDescFromBytes(bytes, length, event) != 0 || event->descriptorType != kOVTypeEvent ||
      OVGetAttributePtr(event, kOVAttrEventClass, kOVTypeType, &type, eventClass, sizeof *eventClass, &classSize) !=
          0 ||
      OVGetAttributePtr(event, kOVAttrEventID, kOVTypeType, &type, eventID, sizeof *eventID, &idSize) != 0 ||
      classSize != OVSize(sizeof *eventClass) || idSize != OVSize(sizeof *eventID)) {
    OVDisposeDesc(event);
    return kOVCorruptDataErr;
  }
  // The sender is who the kernel says, unless the UI agent forwards a
  // token of the process it acts for.
  audit_token_t token{};
  OVSize tokenSize = 0;
  const bool forwarded = OVGetAttributePtr(event, kOVAttrSenderAuditToken, kOVTypeAuditToken, &type, &token,
                                           sizeof token, &tokenSize) == 0 &&
                         tokenSize == OVSize(sizeof token) && type == kOVTypeAuditToken && peerIsAgent &&
                         peerIsAgent(context);
  if (!forwarded &&
      OVPutAttributePtr(event, kOVAttrSenderAuditToken, kOVTypeAuditToken, peerToken, sizeof *peerToken) != 0) {
    OVDisposeDesc(event);
    return kOVCorruptDataErr;
  }
  // "acat", the token of the UI agent that let the event through, counts
  // only from the agent itself: from anyone else it becomes the sender's own.
  constexpr OVKeyword kAgentApproval = OV_FOURCC('a', 'c', 'a', 't');
  OVDesc approval;
  OVInitializeDesc(&approval);
  const bool approved = OVGetAttributeDesc(event, kAgentApproval, kWildcard, &approval) == 0;
  OVDisposeDesc(&approval);
  if (approved && !(peerIsAgent && peerIsAgent(context)) &&
      OVPutAttributePtr(event, kAgentApproval, kOVTypeAuditToken, peerToken, sizeof *peerToken) != 0) {
    OVDisposeDesc(event);
    return kOVCorruptDataErr;
  }
  return 0;
}

void _OVSetEventRouter(const OVEventRouter* router) {
  Routing& r = routing();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.haveRouter = router != nullptr;
    r.router = router ? *router : OVEventRouter{};
    r.registered = false;
    ++r.generation;
  }
  registerListener();
}

OSErr OVInstallEventHandler(OVEventClass theEventClass, OVEventID theEventID, OVEventHandlerUPP handler,
                            void* handlerRefcon, Boolean isSysHandler) {
  return install(false, theEventClass, theEventID, handler, handlerRefcon, isSysHandler);
}

OSErr OVRemoveEventHandler(OVEventClass theEventClass, OVEventID theEventID, OVEventHandlerUPP handler,
                           Boolean isSysHandler) {
  Tables& t = tables();
  std::lock_guard<std::mutex> guard(t.lock);
  auto& level = t.handlers[isSysHandler ? 1 : 0];
  auto it = level.find({theEventClass, theEventID});
  if (it == level.end() || (handler && it->second.handler != handler)) return kOVHandlerNotFoundErr;
  level.erase(it);
  return 0;
}

OSErr _OVInstallEventSecurityHandler(OVEventClass theEventClass, OVEventID theEventID, OVEventHandlerUPP handler,
                                     void* handlerRefcon, Boolean isSysHandler) {
  return install(true, theEventClass, theEventID, handler, handlerRefcon, isSysHandler);
}

OSStatus OVSendMessage(const OrvaneEvent* event, OrvaneEvent* reply, OVSendMode sendMode, long timeOutInTicks) {
  if (!event) return kOVParamErr;
  if (reply) OVInitializeDesc(reply);
  Address address;
  if (event->descriptorType != kOVTypeEvent || !readAddress(event, address)) return kOVParamErr;
  const OVSize size = OVSizeOfFlattenedDesc(event);
  if (size <= 0 || size_t(size) > kMaxEventBytes) return kOVParamErr;
  std::vector<char> bytes(static_cast<size_t>(size));
  OVSize written = 0;
  if (OSStatus status = OVFlattenDesc(event, bytes.data(), size, &written); status != 0) return status;
  const bool wait = (sendMode & 0x3) == kOVSendWaitReply;
  const bool queueReply = (sendMode & 0x3) == kOVSendQueueReply;
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(message, "ov", kWireVersion);
  dwq_dictionary_set_data(message, "event", bytes.data(), size_t(written));
  dwq_dictionary_set_bool(message, "wantsReply", (wait && reply) || queueReply);
  const int64_t timeoutMs = millisecondsOf(timeOutInTicks);
  if (!wait) {
    // In the background, in the order sent; the receiver's answer is how the
    // delivery knows that a kept connection still worked, and with
    // kOVSendQueueReply it carries the reply, handled here as an event.
    dispatch::Queue queue;
    {
      Targets& t = targets();
      std::lock_guard<std::mutex> guard(t.lock);
      auto [it, added] = t.queues.emplace(address, dispatch::Queue());
      if (added) it->second = dispatch::Queue::serial("com.orvane.orvaneevent.send", dispatch::QoS::UserInitiated);
      queue = it->second;
    }
    beginPendingSend(timeoutMs);
    queue.async([address, message, timeoutMs, queueReply] {
      dwq_object_t answer = nullptr;
      audit_token_t target{};
      (void)deliver(address, message, timeoutMs, queueReply ? &answer : nullptr, &target);
      dwq_release(message);
      if (answer) handleQueuedReply(answer, target);
      dwq_release(answer);
      endPendingSend();
    });
    // Registered after the queue's first use, so that the exit step runs
    // before anything the delivery uses is torn down.
    static const bool waitsAtExit = std::atexit(waitForPendingSends) == 0;
    (void)waitsAtExit;
    return 0;
  }
  dwq_object_t answer = nullptr;
  const int32_t status = deliver(address, message, timeoutMs, &answer);
  dwq_release(message);
  if (answer && reply) {
    size_t length = 0;
    const void* replyBytes = dwq_dictionary_get_data(answer, "reply", &length);
    if (replyBytes && length > 0 && length <= kMaxEventBytes &&
        _OVUnflattenDescFromBytes(replyBytes, OVSize(length), reply) != 0)
      OVInitializeDesc(reply);
  }
  dwq_release(answer);
  return status;
}

// The event service of this platform keeps no launch state: the session
// daemon holds a sender's look-up until the launched process listens, so a
// hint is taken for any live process and hands back no port (the launcher
// then addresses the initial event by process ID).
Boolean _OrvaneEventsHintApp(KRStringRef, KRStringRef, KRTypeRef, uint32_t, pid_t pid, KRDictionaryRef, int* portOut,
                             void*) {
  if (portOut) *portOut = -1;
  return pid > 0;
}

Boolean _OrvaneEventsHintAppWithBlock(KRStringRef, KRStringRef, KRTypeRef, uint32_t, pid_t pid, KRDictionaryRef,
                                      const dispatch::Queue* queue,
                                      const std::function<void(KRErrorRef error)>* completion) {
  if (pid <= 0 || !queue) return false;
  if (completion && *completion) queue->async([block = *completion] { block(nullptr); });
  return true;
}
