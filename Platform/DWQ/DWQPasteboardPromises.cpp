// How the promises of a shared pasteboard (Kelvane/KRPasteboard.h) travel:
// the provider listens on the user's named service
// "com.orvane.pasteboard.promises.<pasteboard>"; a reader asks it one
// question per connection and blocks for the answer. The user's service
// folder is the user's alone, so only the user's own processes serve or ask.
//
// A question: {"op": "location" | "data", "generation", "folder"} or
// {"op": "data", "generation", "item", "flavor"}; the answer:
// {"status" (int64), "data"}.
#include "DWQ/DWQ.h"
#include "Kelvane/KRPasteboard.h"

#include <memory>
#include <string>
#include <utility>

namespace {

// Carries promise questions between processes over one named service per pasteboard. A static
// object installs askProvider and serveProvider as the transport. askProvider opens a connection,
// sends a single dictionary and waits; on the other side the listener from serveProvider gives
// each peer a handler that passes messages to answerQuestion, which calls the provider and
// replies. Both sides build the name with serviceName, so they meet only if given the same
// pasteboard string.
std::string serviceName(const std::string& pasteboard) { return "com.orvane.pasteboard.promises." + pasteboard; }

kr::PasteboardPromiseAnswer askProvider(const kr::PasteboardPromiseQuestion& question) {
  kr::PasteboardPromiseAnswer answer;
  dwq_connection_t connection =
      dwq_connection_create_mach_service(serviceName(question.pasteboard).c_str(), dispatch::Queue(), 0);
  if (!connection) return answer;
  // Events on this connection are ignored, because the answer comes back from the synchronous send
  // below.
  dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
  dwq_connection_activate(connection);
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(message, "op", question.location ? "location" : "data");
  dwq_dictionary_set_uint64(message, "generation", question.generation);
  if (question.location) {
    dwq_dictionary_set_string(message, "folder", question.folder.c_str());
  } else {
    dwq_dictionary_set_uint64(message, "item", question.item);
    dwq_dictionary_set_string(message, "flavor", question.flavor.c_str());
  }
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
  // Only a dictionary is read. With any other reply, or none, the answer keeps the values it was
  // constructed with, as it does when no connection could be made.
  if (reply && dwq_get_type(reply) == DWQ_TYPE_DICTIONARY) {
    answer.status = int32_t(dwq_dictionary_get_int64(reply, "status"));
    size_t length = 0;
    // The bytes belong to the reply, so they are copied out before it is released.
    if (const void* bytes = dwq_dictionary_get_data(reply, "data", &length))
      answer.data.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
  }
  if (reply) dwq_release(reply);
  dwq_release(message);
  dwq_connection_cancel(connection);
  dwq_release(connection);
  return answer;
}

// Runs the provider's callback inside the peer's event handler, so the peer waits for as long as
// the callback takes.
void answerQuestion(const kr::PasteboardPromiseProvider& provider, dwq_connection_t peer, dwq_object_t message) {
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  // Without a reply object the question is dropped before the provider is called.
  if (!reply) return;
  const char* op = dwq_dictionary_get_string(message, "op");
  const uint64_t generation = dwq_dictionary_get_uint64(message, "generation");
  // This status stands when the op is missing or unknown, when a needed string is absent, or when
  // the provider left the callback empty.
  int32_t status = kKRPasteboardNoSuchFlavorErr;
  std::vector<uint8_t> data;
  if (op && std::string_view(op) == "location") {
    const char* folder = dwq_dictionary_get_string(message, "folder");
    if (folder && provider.setPasteLocation) status = provider.setPasteLocation(generation, folder);
  } else if (op && std::string_view(op) == "data") {
    const char* flavor = dwq_dictionary_get_string(message, "flavor");
    if (flavor && provider.provideData)
      status = provider.provideData(generation, dwq_dictionary_get_uint64(message, "item"), flavor, data);
  }
  dwq_dictionary_set_int64(reply, "status", status);
  // Bytes travel only with status 0. A successful "location" answer therefore carries an empty
  // data entry.
  if (status == 0) dwq_dictionary_set_data(reply, "data", data.data(), data.size());
  dwq_connection_send_message(peer, reply);
  dwq_release(reply);
}

std::shared_ptr<void> serveProvider(const std::string& pasteboard, kr::PasteboardPromiseProvider provider) {
  // The listener's handler and every peer's handler hold a reference, so the provider lives until
  // the last of them is gone.
  auto shared = std::make_shared<const kr::PasteboardPromiseProvider>(std::move(provider));
  dwq_connection_t listener = dwq_connection_create_mach_service(serviceName(pasteboard).c_str(), dispatch::Queue(),
                                                                 DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  if (!listener) return nullptr;
  dwq_connection_set_event_handler(listener, [shared](dwq_object_t event) {
    // The listener also receives events that are not new peers; those are ignored.
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [shared, peer](dwq_object_t message) {
      answerQuestion(*shared, peer, message);
    });
    // The peer is resumed only after its handler is set, so its first message finds one.
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  // A reason present right after activation means that the listener did not come up. The string is
  // a copy that must be freed, and the caller gets null instead of a handle.
  if (char* reason = dwq_connection_copy_invalidation_reason(listener)) {
    std::free(reason);
    dwq_release(listener);
    return nullptr;
  }
  // The returned handle owns the listener: dropping its last copy cancels the connection and then
  // releases it. The caller must keep it for as long as promises should be served.
  return std::shared_ptr<void>(listener, [](void* l) {
    auto connection = static_cast<dwq_connection_t>(l);
    dwq_connection_cancel(connection);
    dwq_release(connection);
  });
}

// The constructor runs during static initialisation, so nothing has to call into this code to
// install the transport.
const struct InstallPasteboardPromises {
  InstallPasteboardPromises() noexcept { kr::setPasteboardPromiseTransport({&askProvider, &serveProvider}); }
} gInstallPasteboardPromises;

}  // namespace
