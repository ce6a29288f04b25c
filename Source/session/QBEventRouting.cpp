// Registering event listeners with the session daemon and finding them (1100,
// 1110).
#include "session/QBEventRouting.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Quaybell/base/QBErrors.h"
#include "session/QBClientToServerConnection.h"

#include <mutex>

namespace Quaybell::Session {

namespace {

// The reply's status: 0 on success, the daemon's error, or -600 for an error
// object or a reply without one.
QB_NODISCARD OSStatus replyStatus(dwq_object_t reply) {
  // An error object is not a dictionary, so a lost connection ends here as -600 before any key is
  // read.
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) return kQBSessionNoReplyErr;
  if (dwq_dictionary_get_bool(reply, "success")) return 0;
  const int64_t error = dwq_dictionary_get_int64(reply, "error");
  // The 64-bit value must fit an OSStatus, or the cast could change it: -1712 passes through as it
  // is, while 0 without "success" and 0x100000000 both become -600.
  return error != 0 && error >= INT32_MIN && error <= INT32_MAX ? OSStatus(error) : kQBSessionNoReplyErr;
}

// The endpoint registered last, registered again with a restarted daemon.
std::mutex gKeptLock;  // guards gKept; nothing nests inside (the endpoint is sent after it is let go)
dwq_object_t gKept = nullptr;  // retained

// Blocks until the daemon answers. The caller must keep `endpoint` alive meanwhile and must not
// hold gKeptLock.
QB_NODISCARD OSStatus sendRegistration(dwq_object_t endpoint) {
  QBClientToServerConnection server(-1);
  if (!server.connection) return kQBSessionNoConnectionErr;
  dwq_object_t message = createQBMessage(1100, "endpoint", endpoint);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const OSStatus status = replyStatus(reply);
  dwq_release(reply);
  return status;
}

}  // namespace

OSStatus registerEventListener(dwq_object_t endpoint) {
  if (dwq_get_type(endpoint) != DWQ_TYPE_ENDPOINT) return kQBParamErr;
  {
    std::lock_guard<std::mutex> guard(gKeptLock);
    // Retained before the old one is released, since both may be the same object. It is kept
    // before the daemon has answered, so a failed registration can still be repeated by
    // reRegisterEventListener.
    dwq_retain(endpoint);
    dwq_release(gKept);
    gKept = endpoint;
  }
  return sendRegistration(endpoint);
}

void reRegisterEventListener() {
  dwq_object_t endpoint = nullptr;
  {
    std::lock_guard<std::mutex> guard(gKeptLock);
    // The extra reference keeps the endpoint alive during the send, when registerEventListener may
    // replace gKept on another thread.
    if (gKept) endpoint = dwq_retain(gKept);
  }
  if (!endpoint) return;
  (void)sendRegistration(endpoint);
  dwq_release(endpoint);
}

OSStatus copyEventListener(uint64_t packedASN, pid_t pid, const char* bundlePath, const char* bundleIdentifier,
                           int64_t timeoutMs, dwq_object_t* endpoint, pid_t* targetPid) {
  const bool byPath = bundlePath && *bundlePath;
  if (!endpoint || (packedASN == 0 && pid <= 0 && !byPath && (!bundleIdentifier || !*bundleIdentifier))) return kQBParamErr;
  *endpoint = nullptr;
  QBClientToServerConnection server(-1);
  if (!server.connection) return kQBSessionNoConnectionErr;
  dwq_object_t message = createQBMessage(1110);
  // One key goes out, the first that is given: with packedASN 0, pid 42 and a path, the message
  // carries "pid" 42 and no path.
  if (packedASN != 0) dwq_dictionary_set_uint64(message, "asn", packedASN);
  else if (pid > 0) dwq_dictionary_set_int64(message, "pid", pid);
  else if (byPath) dwq_dictionary_set_string(message, "bundlepath", bundlePath);
  else dwq_dictionary_set_string(message, "bundleid", bundleIdentifier);
  dwq_dictionary_set_int64(message, "timeout", timeoutMs);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  OSStatus status = replyStatus(reply);
  dwq_object_t found = status == 0 ? dwq_dictionary_get_value(reply, "endpoint") : nullptr;
  // A success without a usable endpoint counts as no reply, so status 0 guarantees that
  // `*endpoint` is set.
  if (status == 0 && dwq_get_type(found) != DWQ_TYPE_ENDPOINT) status = kQBSessionNoReplyErr;
  if (status == 0) {
    *endpoint = dwq_retain(found);
    // `found` belongs to the reply, so the endpoint is retained and the process ID read before the
    // reply is released. On failure `*targetPid` stays untouched.
    if (targetPid) *targetPid = pid_t(dwq_dictionary_get_int64(reply, "pid"));
  }
  dwq_release(reply);
  return status;
}

}  // namespace Quaybell::Session
