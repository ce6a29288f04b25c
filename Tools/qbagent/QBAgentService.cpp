// QBAgentService.cpp — qbagent's listeners and record (see QBAgentService.h).
#include "QBAgentService.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQSocketActivation.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Queue.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "QBAgentCodeEvaluation.h"
#include "QBAgentDelivery.h"
#include "QBAgentQuestions.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOrvaneEvents.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBExitStatus.h"
#include "Quaybell/base/QBServiceRefusals.h"
#include "Quaybell/open/QBRemoteOpenCall.h"
#include "Quaybell/session/QBApplicationCheckIn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbagent {

namespace {

constexpr const char* kAgentEntitlement = Quaybell::entitlement::kIsStratabaseUIAgent;

struct Service {
  Policy policy;
  // Whether this process is the UI agent (its signature holds the agent's
  // entitlement), decided once at start: only the agent carries out remote
  // opens, which the library runs for the agent alone.
  bool agent = false;
  int record = -1;  // the record file, open for appending; -1 for none
  dispatch::Queue queue;
  // Remote opens run here, off the questions' queue: an open may ask this
  // agent a quarantine question of its own and waits for the answer.
  dispatch::Queue opens;
};

// Appends one line with one write, so lines of questions answered at once
// never mix.
void recordLine(const Service& service, std::string line) {
  if (service.record < 0) return;
  line += '\n';
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(service.record, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    at += written;
    left -= size_t(written);
  }
}

// A consented quarantine resolution: the applications launched and held for
// the user's consent ("firstLaunchPSN" and the held ones the items name) are
// started, which lets the open that waits for their check-in go on, and the
// withheld items go to their applications.
void goOnWithConsentedItems(dwq_object_t message) {
  if (dwq_dictionary_get_int64(message, "cmd") != kQBAgentCommandResolveQuarantine) return;
  dwq_object_t data = dwq_dictionary_get_value(message, "data");
  const bool hasData = dwq_get_type(data) == DWQ_TYPE_DATA;
  const auto* bytes = hasData ? static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(data)) : nullptr;
  const size_t length = hasData ? dwq_data_get_length(data) : 0;
  std::vector<uint64_t> held = heldApplicationsOf(bytes, length);
  const uint64_t first = dwq_dictionary_get_uint64(message, "firstLaunchPSN");
  if (first != 0 && std::find(held.begin(), held.end(), first) == held.end()) held.insert(held.begin(), first);
  for (const uint64_t packed : held) (void)startHeldApplication(packed);
  for (const Delivery& delivery : deliveriesOf(bytes, length)) (void)deliver(delivery);
}

const Log::Handle& agentLog() { return Log::Handle::get("com.orvane.qbagent", "service"); }

// A remote open that this process cannot carry out, not being the agent: the
// caller hears -54 in the form of a failed open ("success" false and the
// archived error), never a process that went away.
void refuseRemoteOpen(dwq_connection_t peer, dwq_object_t message) {
  Quaybell::logRefusal(agentLog(), "qbagent", "remote open", dwq_connection_get_pid(peer), dwq_connection_get_euid(peer),
                       "this program does not hold the UI agent's entitlement");
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  if (!reply) return;
  dwq_dictionary_set_bool(reply, "success", false);
  kr::Ref<const RZError> error = RZError::errorWithDomain(
      RZOSStatusErrorDomain, kQBPermissionErr, std::string("qbagent does not hold the UI agent's entitlement ") + kAgentEntitlement);
  if (kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(error.get(), true, nullptr))
    dwq_dictionary_set_data(reply, "error", KRDataGetBytePtr(archive.get()), size_t(KRDataGetLength(archive.get())));
  dwq_connection_send_message(peer, reply);
  dwq_release(reply);
}

// The template-application endpoint request holds "cmd" alone; the library
// answers it in any process, checking its caller itself.
bool isRemoteOpenCall(dwq_object_t message) { return dwq_dictionary_get_count(message) != 1; }

void answer(const Service& service, dwq_connection_t peer, dwq_object_t message) {
  recordLine(service, describeQuestion(message, dwq_connection_get_pid(peer)));
  if (dwq_dictionary_get_int64(message, "cmd") == kQBAgentCommandRemoteOpen) {
    if (!service.agent && isRemoteOpenCall(message)) return refuseRemoteOpen(peer, message);
    dwq_connection_t connection = dwq_retain(peer);
    dwq_object_t call = dwq_retain(message);
    service.opens.async([connection, call] {
      _QBOpenCallInvokeWithDWQ(connection, call);
      dwq_release(call);
      dwq_release(connection);
    });
    return;
  }
  const Answer decided = answerQuestion(service.policy, message);
  if (!decided.reply) return;
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  if (!reply) return;  // the sender waits for nothing
  dwq_dictionary_set_int64(reply, kQBAgentStatusKey, decided.status);
  dwq_connection_send_message(peer, reply);
  dwq_release(reply);
  if (decided.status == 0) goOnWithConsentedItems(message);
}

// A listener whose every peer is answered; NULL when it cannot serve.
dwq_connection_t listen(const Service& service, const char* name) {
  dwq_connection_t listener = name ? dwq_connection_create_mach_service(name, service.queue,
                                                                        DWQ_CONNECTION_MACH_SERVICE_LISTENER)
                                   : dwq_connection_create(nullptr, service.queue);
  dwq_connection_set_event_handler(listener, [&service](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [&service, peer](dwq_object_t message) {
      if (dwq_get_type(message) == DWQ_TYPE_DICTIONARY) answer(service, peer, message);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  if (char* reason = dwq_connection_copy_invalidation_reason(listener)) {
    std::fprintf(stderr, "qbagent: cannot serve %s: %s\n", name ? name : "(anonymous)", reason);
    std::free(reason);
    dwq_release(listener);
    return nullptr;
  }
  return listener;
}

}  // namespace

int run(const Options& options) {
  static Service service;  // lives as long as the process serves
  service.agent = _QBIsAgent();
  if (!service.agent)
    std::fprintf(stderr,
                 "qbagent: this program is not signed with the entitlement \"%s\": remote opens are refused "
                 "with -54 (see the README for running an entitled agent)\n",
                 kAgentEntitlement);
  service.queue = dispatch::Queue::serial("com.orvane.qbagent");
  service.opens = dispatch::Queue::serial("com.orvane.qbagent.opens");
  // The event library qbagent links sends its deliveries through quaybelld.
  _QBRouteLinkedOrvaneEventsLibrary();
  if (!options.policyPath.empty()) {
    std::string error;
    std::optional<Policy> policy = loadPolicy(options.policyPath, &error);
    if (!policy) {
      qbEndWithoutServing(kQBExitUnusableConfiguration, error);
    }
    service.policy = *policy;
  }
  if (!options.recordPath.empty()) {
    service.record = ::open(options.recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (service.record < 0) {
      qbEndWithoutServing(kQBExitUnusableConfiguration, options.recordPath + ": " + std::strerror(errno));
    }
  }
  std::string codeEvaluationError;
  std::optional<CodeEvaluationPolicy> codeEvaluation = loadCodeEvaluationPolicy(options.policyPath, &codeEvaluationError);
  if (!codeEvaluation) {
    qbEndWithoutServing(kQBExitUnusableConfiguration, codeEvaluationError);
  }
  if (!listen(service, kQBStratabaseUIAgentDWQName)) qbEndWithoutServing(kQBExitCannotServe, "");
  // Sockets the service manager made for names the agent does not serve
  // would keep their clients waiting on a socket nobody answers.
  if (const std::string unused = dwq::whyHandedListenersAreUnused(); !unused.empty()) {
    qbEndWithoutServing(kQBExitUnusableConfiguration, unused);
  }
  (void)serveCodeEvaluation(std::move(*codeEvaluation), [](std::string line) { recordLine(service, std::move(line)); });
  // The session daemon hands out endpoints of an anonymous listener as the
  // named connection "vxuiagent"; registering it retries while the daemon
  // is not there yet.
  if (dwq_connection_t own = listen(service, nullptr)) {
    _QBAgentSetOwnListener(own);
    (void)_QBRegisterAsSessionLauncherClient(::geteuid());
  }
  dispatch::main();
}

}  // namespace qbagent
