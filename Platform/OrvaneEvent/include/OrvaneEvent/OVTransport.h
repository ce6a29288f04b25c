// OVTransport.h — how events travel between processes.
//
// Receiving. The first handler a process installs (OVInstallEventHandler or
// _OVInstallEventSecurityHandler) starts its listener: an anonymous DWQ
// listener whose endpoint the process registers with the session daemon
// through the router its host installed (_OVSetEventRouter; installed later,
// the router registers the listener then). Every message is one flattened
// event; it is checked and unflattened on its own, so a malformed one fails
// only itself (-1702). The sender's audit token "tokn" is the kernel's, from
// the connection the event came on: a "tokn" inside the event counts only
// when the sender holds the UI agent's entitlement
// "com.orvane.private.isvxuia" (the agent sends on behalf of its callers).
// Handlers run one at a time, in arrival order, on the library's serial
// queue "com.orvane.orvaneevent.handlers": first the security handler of the
// event's class and ID (a nonzero status refuses the event with it), then
// its event handler, with a reply event ("aevt"/"ansr") that goes back to a
// sender that waits for it. Handlers are looked up by class and ID, either
// of which may be installed as the wildcard "****"; an application's own
// handler comes before a system-level one. An event that no installed
// handler takes waits (at most 64 of them, each at most a minute) until one
// is installed, or until nine tenths of the time its sender had left when it
// was sent are gone (-1708, which the sender then still hears): an
// application checks in, and so starts listening, before it installs
// handlers of its own.
//
// Sending (OVSendMessage). The event's address attribute "addr" names the
// target: a serial number ("psn ", two 32-bit halves, high first), a process
// ID ("kpid", 32 bits), a running application's URL ("aprl", a file URL's
// string) or a bundle identifier ("bund", its UTF-8 bytes without a
// terminator: the first application of the sender's session that runs with
// it). The router asks the session daemon for the target's listener; the
// daemon holds the question until the target has registered one, within the
// time-out. Time-outs are in ticks of 1/60 second: kOVDefaultTimeout (-1) is
// one minute, kOVNoTimeout (-2) the daemon's longest.
// - kOVSendNoReply or kOVSendQueueReply: the call returns once the event is
//   addressed and flattened; it is delivered in the background, in the order
//   sent to each target, and acknowledged by the receiver on arrival (no
//   reply) or once handled (queued reply). A queued reply comes back to this
//   process as an "aevt"/"ansr" event for its handlers (its "tokn" the
//   target's), kept like any event until a handler of it is installed.
// - kOVSendWaitReply: the call waits for the handler's reply (or -1712 at the
//   time-out), and the reply event goes to `reply`. A handler that sends to
//   its own process and waits so waits until the time-out: the handlers'
//   queue is its own.
// Connections to targets are kept and reused until they break; a send on a
// broken one is made once more on a new one.
//
// Statuses: -50 a missing or malformed argument or address, -600 no such
// target (or it ended before it listened), -609 no router, daemon or
// listener to reach, -1702 a malformed event, -1708 no handler, -1712 the
// time-out.
#pragma once

#include "DWQ/DWQBase.h"
#include "Kelvane/KRBase.h"
#include "OrvaneEvent/OV.h"
#include "System/AuditToken.h"

#include <stdint.h>
#include <sys/types.h>

// Time-outs of OVSendMessage besides a number of ticks (OV.h has the send
// modes).
enum : long {
  kOVDefaultTimeout = -1,
  kOVNoTimeout = -2,
};

// What the host process gives the library to reach the session daemon.
typedef struct OVEventRouter {
  // Registers this process's listener endpoint; 0 or an error status.
  int32_t (*registerListener)(dwq_object_t endpoint);
  // The endpoint (+1) of the target's listener: by packed serial number,
  // else by process ID, else (both 0) the running application of the
  // sender's session whose bundle is at `bundlePath`, else (no path) the
  // first one that runs with the bundle identifier `bundleIdentifier`; waits
  // at most `timeoutMs` (negative: as long as the daemon holds) for a target
  // that has none yet. 0 or an error status.
  int32_t (*copyListener)(uint64_t packedASN, pid_t pid, const char* bundlePath, const char* bundleIdentifier,
                          int64_t timeoutMs, dwq_object_t* endpoint);
} OVEventRouter;

// The entitlement of the UI agent: events it sends may carry the audit token
// of the caller they are sent for.
inline constexpr char kOVUIAgentEntitlement[] = "com.orvane.private.isvxuia";

KR_EXTERN_C_BEGIN

// Installs the router (copied; null removes it). A listener started before
// is registered now.
KR_EXPORT void _OVSetEventRouter(const OVEventRouter* router);

// What the receiver does with the bytes of one message: the event they
// flatten (else -1702, and the null descriptor), its class and ID, and its
// "tokn" attribute set to `peerToken` unless it holds a 32-byte token and
// `peerIsAgent(context)` answers true. The receiver's own step, exported for
// its tests and fuzzing.
KR_EXPORT OSStatus _OVDecodeReceivedEvent(const void* bytes, OVSize length, const audit_token_t* peerToken,
                                          Boolean (*peerIsAgent)(void* context), void* context, OrvaneEvent* event,
                                          OVEventClass* eventClass, OVEventID* eventID);

KR_EXTERN_C_END
