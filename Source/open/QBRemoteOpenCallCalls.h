// QBRemoteOpenCallCalls.h — the remote open call as the request path's calls
// reach it (QBOpenRoutingCalls.h).
#pragma once

namespace Quaybell::Open {
struct RoutingCalls;
// Fills remoteOpenCanInvokeLocally, remoteOpenCanInvokeRemotely and
// remoteOpenCall with _QBRemoteOpenCall's.
void installRemoteOpenCalls(RoutingCalls& calls);
// Whether "__QBFORCELAUNCHTHRUVXUI" holds a non-zero number: every launch
// then goes through the UI agent, as a sandboxed process's would.
bool launchForcedThroughAgentByEnvironment();
}  // namespace Quaybell::Open
