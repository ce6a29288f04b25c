// DWQSocketActivation.h — listening sockets handed over by the service
// manager, which a named listener adopts instead of binding its own.
//
// The service manager hands sockets as descriptors 3, 4, … with
// LISTEN_PID (this process's ID), LISTEN_FDS (their count) and, optionally,
// LISTEN_FDNAMES (their names, separated by ':'). They are read once per
// process, on the first question, and the variables are removed so that
// child processes do not take them for their own. A handed descriptor is
// kept only when it is a listening Unix stream socket bound to a path;
// every other one is closed (handedListenersNotTaken names it). Variables for another
// process, or a count that is not a plain number, hand over nothing.
//
// takeHandedListener answers the kept socket bound at exactly `path` (made
// close-on-exec), once: a second question for the same path, or one for a
// path no handed socket is bound at, answers -1. Thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <string>
#include <vector>

namespace dwq {

KR_EXPORT int takeHandedListener(const std::string& path);

// What the service manager handed over and no listener has taken: the path
// of each kept socket not taken yet, and "descriptor <n> (not a listening
// Unix stream socket bound to a path)" for each one closed. A daemon asks
// once its listeners are made: a socket nobody serves would keep its
// clients waiting. Empty when nothing was handed over. Thread-safe.
KR_EXPORT std::vector<std::string> handedListenersNotTaken();
// The same as a daemon says it: "the service manager handed over sockets
// that no service of this daemon listens on: <each>"; empty when none is left.
KR_EXPORT std::string whyHandedListenersAreUnused();

// The checks on their own, for one descriptor: its bound path when it is a
// listening Unix stream socket bound to a path, else empty.
KR_EXPORT std::string listeningUnixStreamPath(int fd);

}  // namespace dwq
