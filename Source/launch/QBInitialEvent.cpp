// The hint to the event service and the delivery of a launch's first event.
#include "launch/QBInitialEvent.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "launch/QBLaunchSessionReads.h"
#include "session/QBSessionNeighbours.h"

namespace Quaybell::Launch {
namespace {

// Announces a new process to the event service and, if the launch carries an event, sends the
// process an addressed copy of it. Service calls go through one replaceable table of functions,
// whose default entries fail or do nothing. A launch with an event uses the synchronous hint,
// because the port it may return is needed for delivery; one without uses the asynchronous hint.
// The message about a stopped beta application is independent and goes over the agent connection.
// Event classes and IDs are compared as packed codes, first character in the top byte: "aevt" is
// 0x61657674.
constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// Fills every member, because the code below calls them without checking and an empty
// std::function would throw.
InitialEventCalls absentService() {
  InitialEventCalls c;
  c.classAndID = [](OrvaneEvent, uint32_t&, uint32_t&) { return false; };
  c.hintSync = [](KRStringRef, KRStringRef, QBASNRef, uint32_t, pid_t, KRDictionaryRef, int& port) {
    port = -1;
    return false;
  };
  c.hintAsync = [](KRStringRef, KRStringRef, QBASNRef, uint32_t, pid_t, KRDictionaryRef, dispatch::Queue,
                   std::function<void(KRTypeRef)>) { return false; };
  c.duplicate = [](OrvaneEvent) -> OrvaneEvent { return nullptr; };
  c.setAddress = [](OrvaneEvent, uint32_t, const void*, size_t) { return false; };
  c.send = [](OrvaneEvent, OrvaneEvent, const audit_token_t*, uint32_t, KRTypeRef) {};
  c.dispose = [](OrvaneEvent) {};
  c.releasePort = [](int) {};
  return c;
}

InitialEventCalls& calls() {
  static auto* current = new InitialEventCalls(absentService());
  return *current;
}
InitialEventCalls& installed() {
  static auto* given = new InitialEventCalls;
  return *given;
}

// Whether the application shows the event itself, so the service must not
// send it an open-application event of its own.
bool suppressesInitialOpenEvent(uint32_t eventClass, uint32_t eventID) {
  // Class and ID must match as a pair: 'aevt' with 'odoc' suppresses the open event, 'aevt' with
  // any ID outside the four listed does not.
  if (eventClass == fourCC("GURL")) return eventID == fourCC("GURL");
  if (eventClass == fourCC("ascr")) return eventID == fourCC("noop");
  if (eventClass == fourCC("aevt"))
    return eventID == fourCC("oapp") || eventID == fourCC("odoc") || eventID == fourCC("pdoc") ||
           eventID == fourCC("rapp");
  return false;
}

}  // namespace

InitialEventCalls installedInitialEventCalls() { return installed(); }

void setInitialEventCallsForTesting(InitialEventCalls c) {
  installed() = c;
  InitialEventCalls d = absentService();
  if (!c.classAndID) c.classAndID = d.classAndID;
  if (!c.hintSync) c.hintSync = d.hintSync;
  if (!c.hintAsync) c.hintAsync = d.hintAsync;
  if (!c.duplicate) c.duplicate = d.duplicate;
  if (!c.setAddress) c.setAddress = d.setAddress;
  if (!c.send) c.send = d.send;
  if (!c.dispose) c.dispose = d.dispose;
  if (!c.releasePort) c.releasePort = d.releasePort;
  calls() = std::move(c);
}

std::string orvaneEventSuiteAndIDasString(OrvaneEvent event) {
  uint32_t eventClass = 0, eventID = 0;
  if (!event || !calls().classAndID(event, eventClass, eventID)) return {};
  // Nine slashes, of which the loop overwrites positions 0 to 3 and 5 to 8; the one at position 4
  // remains as the separator, as in "aevt/odoc".
  std::string label(9, '/');
  for (int i = 0; i < 4; ++i) {
    label[size_t(i)] = char(eventClass >> (24 - 8 * i));
    label[size_t(5 + i)] = char(eventID >> (24 - 8 * i));
  }
  return label;
}

// Reports nothing to the caller; failures are only logged. Without a positive pid neither hint is
// attempted, and the failure message at the end is written.
void hintOrvaneEventsAndSendInitialOrvaneEvent(KRStringRef bundleIdentifier, KRStringRef displayName, uint32_t creatorCode,
                                               QBASNRef asn, pid_t pid, OrvaneEvent initialEvent,
                                               OrvaneEvent annotations, const audit_token_t* auditToken,
                                               uint32_t launchFlags, KRTypeRef options) {
  const InitialEventCalls& c = calls();
  uint32_t high, low;
  parts(asn, high, low);
  bool hinted = false;
  if (pid > 0 && initialEvent) {
    uint32_t eventClass = 0, eventID = 0;
    // If class and ID cannot be read, suppress stays false and the service is free to send its own
    // open event.
    const bool suppress = c.classAndID(initialEvent, eventClass, eventID) && suppressesInitialOpenEvent(eventClass, eventID);
    kr::Ref<KRDictionaryRef> hintOptions = kr::adopt(
        KRDictionaryCreateWithItem(KRSTR("SupressInitialOAPPEvent"), suppress ? kKRBooleanTrue : kKRBooleanFalse));
    int port = -1;
    hinted = c.hintSync(bundleIdentifier, displayName, asn, creatorCode, pid, hintOptions, port);
    if (hinted) {
      QB_LOG_INFO(_QBOpenLog(), "LAUNCH:Completed sync hint of application 0x%{public}x-0x%{public}x %{public}@ to orvaneeventsd",
                  high, low, bundleIdentifier);
      // The address is set on a duplicate, so the caller's event stays unchanged. If duplication
      // fails, nothing is sent, though the hint still counts as made.
      if (OrvaneEvent copy = c.duplicate(initialEvent)) {
        const uint32_t portName = uint32_t(port);
        const int32_t pidValue = pid;
        // The port is the preferred address. The pid is used when no port came back or when
        // setting the port failed; if both fail, the event is not sent.
        const bool addressed = (port >= 0 && c.setAddress(copy, fourCC("port"), &portName, sizeof portName)) ||
                               c.setAddress(copy, fourCC("kpid"), &pidValue, sizeof pidValue);
        if (addressed) {
          QB_LOG_INFO(_QBOpenLog(),
                      "LAUNCH: Sending initial OrvaneEvent %{public}s, 0x%{public}x-0x%{public}x app=%{public}@ to pid %d",
                      orvaneEventSuiteAndIDasString(initialEvent).c_str(), high, low, bundleIdentifier, pid);
          c.send(copy, annotations, auditToken, launchFlags, options);
        }
        c.dispose(copy);
      }
    }
    // Released only after the send, since the copy may be addressed by this port. It stands
    // outside the success branch, so a port returned with a failed hint is released too.
    if (port >= 0) c.releasePort(port);
  } else if (pid > 0) {
    kr::Ref<KRDictionaryRef> hintOptions = kr::adopt(KRDictionaryCreateWithItem(KRSTR("noHintedPort"), kKRBooleanTrue));
    // The completion can run after this function has returned, so it holds its own reference to
    // the identifier and copies of the two serial number halves.
    kr::Ref<KRStringRef> name(bundleIdentifier);
    kr::Ref<QBASNRef> serial(asn);
    hinted = c.hintAsync(bundleIdentifier, displayName, asn, creatorCode, pid, hintOptions,
                         dispatch::globalQueue(dispatch::QoS::Default), [name, serial, high, low](KRTypeRef error) {
                           if (error)
                             QB_LOG_ERROR(_QBOpenLog(),
                                          "LAUNCH: _OrvaneEventsHintAppWithBlock 0x%{public}x-0x%{public}x %{public}@ error: %@",
                                          high, low, name.get(), error);
                           QB_LOG_INFO(_QBOpenLog(), "LAUNCH: Completed async hint of application %{public}@ to orvaneeventsd",
                                       name.get());
                         });
  }
  // For the asynchronous hint, hinted only means that the request was accepted; later errors are
  // logged by the completion.
  if (!hinted)
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: _OrvaneEventsHintApp* failed, 0x%{public}x-0x%{public}x app=%{public}@ pid=%{public}d",
                 high, low, bundleIdentifier, int(pid));
}

// True means the message was handed to the connection, not that the agent acted on it.
bool informVXUIAOfStoppedBetaAppLaunch(QBASNRef asn, KRTypeRef) {
  dwq_connection_t agent = _QBAgentGetConnection();
  if (!agent) {
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Could not get DWQ connection to agent");
    return false;
  }
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!message) {
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Could not create payload for agent message");
    return false;
  }
  dwq_dictionary_set_int64(message, "cmd", 10);
  dwq_dictionary_set_uint64(message, "QBQAppPSN", _QBASNToUInt64(asn));
  dwq_connection_send_message(agent, message);
  // The message was created here, so this function drops its reference once it is sent.
  dwq_release(message);
  return true;
}

}  // namespace Quaybell::Launch
