// The menu-service controller over named DWQ services: a provider listens
// under its bundle identifier and answers each perform message with whether
// the service ran.
#include "OstrabaseIPC/KRServiceController.h"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "DWQ/DWQ.h"

namespace {

// Listener and caller both build the service name through serviceNameFor, so they meet on the same
// string: a provider "com.example.Editor" becomes "menu-services.com.example.Editor".
constexpr const char* kServicePrefix = "menu-services.";
constexpr uint64_t kConnectProbeNanoseconds = 200'000'000;

std::string serviceNameFor(KRStringRef provider) { return kServicePrefix + std::string(kr::utf8(provider)); }

// Holds one reference and releases it at scope end, so early returns need no cleanup; null is
// allowed. Not copyable, because a copy would release the same reference twice.
struct Owned {
  dwq_object_t object;
  explicit Owned(dwq_object_t o) : object(o) {}
  ~Owned() {
    if (object) dwq_release(object);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

uint64_t nanosecondsOf(double seconds) {
  // The negated test also catches NaN, which, like a value too large, must not reach the cast to
  // an integer. The cap of 1e18 leaves room to add two results: 2e18 still fits in 64 bits. 1.5
  // seconds gives 1500000000.
  if (!(seconds > 0)) return 0;
  return seconds >= 1e9 ? uint64_t(1e18) : uint64_t(seconds * 1e9);
}

// Sends the request to the provider and answers its reply (owned), or null
// when none came within the time.
dwq_object_t ask(KRStringRef provider, dwq_object_t request, uint64_t nanoseconds) {
  // Each request gets a connection of its own, cancelled before returning. Its events are ignored;
  // callers learn of a failure from the reply, which is null or not a dictionary.
  Owned connection(dwq_connection_create_mach_service(serviceNameFor(provider).c_str(), dispatch::Queue(), 0));
  dwq_connection_set_event_handler(connection.object, [](dwq_object_t) {});
  dwq_connection_activate(connection.object);
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync_within(connection.object, request, nanoseconds);
  dwq_connection_cancel(connection.object);
  return reply;
}

kr::Ref<KRStringRef> textOf(dwq_object_t dictionary, const char* key) {
  const char* text = dwq_dictionary_get_string(dictionary, key);
  return text ? kr::makeString(text) : nullptr;
}

}  // namespace

// Blocks for up to 200 ms. The provider answers "ping" with a dictionary that has no fields and
// does not run its handler, so the reply's type alone decides.
Boolean KRServiceControllerCanConnect(KRStringRef provider) {
  if (!provider) return false;
  Owned request(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_string(request.object, "op", "ping");
  Owned reply(ask(provider, request.object, kConnectProbeNanoseconds));
  return reply.object && dwq_get_type(reply.object) == DWQ_TYPE_DICTIONARY;
}

Boolean KRServiceControllerPerformService(KRStringRef provider, uint32_t, KRStringRef message,
                                          KRStringRef pasteboardName, KRStringRef userData, Boolean,
                                          double sendTimeout, double replyTimeout, Boolean, KRStringRef* outErrorText) {
  // The text is leaked to the caller, who then owns it. On success *outErrorText is not written.
  auto fail = [&](const char* why) {
    if (outErrorText) *outErrorText = kr::makeString(why).leak();
    return Boolean(false);
  };
  if (!provider || !message) return fail("No service provider or message was given.");
  Owned request(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_string(request.object, "op", "perform");
  dwq_dictionary_set_string(request.object, "message", std::string(kr::utf8(message)).c_str());
  if (pasteboardName)
    dwq_dictionary_set_string(request.object, "pasteboard", std::string(kr::utf8(pasteboardName)).c_str());
  if (userData) dwq_dictionary_set_string(request.object, "userData", std::string(kr::utf8(userData)).c_str());
  // The two timeouts form one budget for the whole exchange: 2 s to send and 30 s to reply allow
  // 32 s in total, however the time is spent.
  Owned reply(ask(provider, request.object, nanosecondsOf(sendTimeout) + nanosecondsOf(replyTimeout)));
  if (!reply.object) return fail("The service provider did not answer in time.");
  if (dwq_get_type(reply.object) != DWQ_TYPE_DICTIONARY) return fail("The service provider could not be reached.");
  if (dwq_dictionary_get_bool(reply.object, "performed")) return true;
  kr::Ref<KRStringRef> text = textOf(reply.object, "error");
  // A provider that refuses without a text gives false with a null error text, unlike the failures
  // above.
  if (outErrorText) *outErrorText = text ? text.leak() : nullptr;
  return false;
}

// What the listener and its peers share. A provider that goes away stops
// serving at once: its peers are cancelled, no handler starts afterwards, and
// the destructor waits for the handlers already running, so that nothing a
// handler holds is used after its provider is gone.
struct KRServiceProvider::Listener {
  dwq_connection_t connection = nullptr;
  KRServiceHandler handler;
  std::mutex lock;  // guards stopped, running and peers, with idle; nothing nests inside
  std::condition_variable idle;
  bool stopped = false;
  // Calls of answer() that have passed the stopped check and not yet finished.
  int running = 0;
  std::vector<dwq_connection_t> peers;  // retained
};

namespace {

// Answers one message of a peer; false when the provider has stopped.
void answer(const std::shared_ptr<KRServiceProvider::Listener>& shared, dwq_object_t message) {
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
  {
    // Test and increment share one lock hold; otherwise the destructor could see running at 0
    // between them and return while a handler is about to start.
    std::lock_guard<std::mutex> guard(shared->lock);
    if (shared->stopped) return;
    ++shared->running;
  }
  Owned reply(dwq_dictionary_create_reply(message));
  if (reply.object) {
    const char* op = dwq_dictionary_get_string(message, "op");
    if (op && std::string(op) == "perform") {
      kr::Ref<KRStringRef> name = textOf(message, "message"), pasteboard = textOf(message, "pasteboard"),
                           userData = textOf(message, "userData"), error;
      // Runs without the lock, so the destructor can set stopped meanwhile. Without a message name
      // the handler is skipped and the reply says not performed, with no error text.
      const bool performed = name && shared->handler(name.get(), pasteboard.get(), userData.get(), &error);
      dwq_dictionary_set_bool(reply.object, "performed", performed);
      if (!performed && error) dwq_dictionary_set_string(reply.object, "error", std::string(kr::utf8(error.get())).c_str());
    }
    dwq_connection_send_message(dwq_dictionary_get_remote_connection(message), reply.object);
  }
  // Counted down only after the reply is sent, so the destructor waits for the sending too.
  std::lock_guard<std::mutex> guard(shared->lock);
  if (--shared->running == 0) shared->idle.notify_all();
}

}  // namespace

KRServiceProvider::KRServiceProvider(KRStringRef bundleIdentifier, dispatch::Queue queue, KRServiceHandler handler)
    : listener_(std::make_shared<Listener>()) {
  listener_->handler = std::move(handler);
  listener_->connection = dwq_connection_create_mach_service(serviceNameFor(bundleIdentifier).c_str(), queue,
                                                             DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  // The handlers hold the listener weakly and so do not prolong its life; an event that comes
  // after it is gone finds null and is dropped.
  std::weak_ptr<Listener> weak = listener_;
  dwq_connection_set_event_handler(listener_->connection, [weak](dwq_object_t peer) {
    if (dwq_get_type(peer) != DWQ_TYPE_CONNECTION) return;
    std::shared_ptr<Listener> shared = weak.lock();
    if (!shared) return;
    {
      // Checking stopped and adding the peer under one lock means that a peer is either refused
      // here or found by the destructor's swap.
      std::lock_guard<std::mutex> guard(shared->lock);
      if (shared->stopped) return;
      shared->peers.push_back(static_cast<dwq_connection_t>(dwq_retain(peer)));
    }
    dwq_connection_set_event_handler(peer, [weak](dwq_object_t message) {
      if (std::shared_ptr<Listener> shared = weak.lock()) answer(shared, message);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener_->connection);
}

// Must not be called from within the service handler: that call is itself counted in running, so
// the wait would never end.
KRServiceProvider::~KRServiceProvider() {
  std::vector<dwq_connection_t> peers;
  {
    std::lock_guard<std::mutex> guard(listener_->lock);
    listener_->stopped = true;
    // Takes the peers out so that they can be cancelled and released without holding the lock,
    // which answer() needs to finish.
    peers.swap(listener_->peers);
  }
  dwq_connection_cancel(listener_->connection);
  dwq_release(listener_->connection);
  for (dwq_connection_t peer : peers) {
    dwq_connection_cancel(peer);
    dwq_release(peer);
  }
  std::unique_lock<std::mutex> guard(listener_->lock);
  listener_->idle.wait(guard, [this] { return listener_->running == 0; });
}
