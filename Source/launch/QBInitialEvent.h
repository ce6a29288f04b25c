// QBInitialEvent.h — announcing a new process to the inter-application event
// service and delivering the event it was launched for, and the UI agent's
// message about a beta application left stopped.
//
// The event service and the open core's event calls are reached through
// InitialEventCalls. Until the open core lands they answer as an absent
// event service: the hint fails, nothing is sent, and the launch goes on
// (the application then starts without its initial event).
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "System/AuditToken.h"

#include <functional>
#include <string>

namespace Quaybell::Launch {

// The open core's event descriptor, opaque here.
using OrvaneEvent = const void*;

struct InitialEventCalls {
  // The event's class and ID; false when they cannot be read.
  std::function<bool(OrvaneEvent, uint32_t& eventClass, uint32_t& eventID)> classAndID;
  // The synchronous hint; on success `port` may receive a send right (else -1).
  std::function<bool(KRStringRef bundleIdentifier, KRStringRef displayName, QBASNRef asn, uint32_t creator, pid_t pid,
                     KRDictionaryRef options, int& port)>
      hintSync;
  // The asynchronous hint: false when it could not be made; `completion` then
  // never runs, else once with an optional error.
  std::function<bool(KRStringRef bundleIdentifier, KRStringRef displayName, QBASNRef asn, uint32_t creator, pid_t pid,
                     KRDictionaryRef options, dispatch::Queue queue, std::function<void(KRTypeRef error)> completion)>
      hintAsync;
  std::function<OrvaneEvent(OrvaneEvent)> duplicate;  // null on failure
  // Sets the address attribute ('port' or 'kpid', 4 bytes).
  std::function<bool(OrvaneEvent, uint32_t type, const void* bytes, size_t length)> setAddress;
  std::function<void(OrvaneEvent copy, OrvaneEvent annotations, const audit_token_t* token, uint32_t launchFlags,
                     KRTypeRef options)>
      send;
  std::function<void(OrvaneEvent)> dispose;
  std::function<void(int port)> releasePort;
};

// The open core (its bodies) and tests: members left empty answer as an
// absent service.
void setInitialEventCallsForTesting(InitialEventCalls calls);
// The members last installed, those left empty still empty.
InitialEventCalls installedInitialEventCalls();

// "clss/evid" of the event, or empty when they cannot be read.
std::string orvaneEventSuiteAndIDasString(OrvaneEvent event);

void hintOrvaneEventsAndSendInitialOrvaneEvent(KRStringRef bundleIdentifier, KRStringRef displayName, uint32_t creatorCode,
                                               QBASNRef asn, pid_t pid, OrvaneEvent initialEvent,
                                               OrvaneEvent annotations, const audit_token_t* auditToken,
                                               uint32_t launchFlags, KRTypeRef options);

// Command 10 to the UI agent, without waiting for a reply; false when there
// is no agent connection.
bool informVXUIAOfStoppedBetaAppLaunch(QBASNRef asn, KRTypeRef node);

}  // namespace Quaybell::Launch
