// QBExitStatus.h — how the daemons (qbd, quaybelld, qbagent) end when they
// cannot serve. Each says why in one line on standard error,
// "<program>: <why>", and exits with one of these, before it says that it
// serves; a stop signal ends a serving daemon with 0.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Another process listens on one of its service names (a second daemon for
// the same place), or the folder of its services cannot be used (the
// runtime folder, QBD_SERVICE_BASE).
inline constexpr int kQBExitCannotServe = 69;
// Its database cannot be kept: the data folder cannot be made or written.
inline constexpr int kQBExitCannotKeepDatabase = 73;
// What it was configured with is of no use: sockets the service manager
// handed over that none of its services listens on, or (qbagent) a policy
// or record file it cannot read or write.
inline constexpr int kQBExitUnusableConfiguration = 78;

// Says why in the program's one line, "<program>: <why>", and ends the
// process with `status` at once: a daemon that cannot serve has started
// queues and services it never stops, and no exit handler of theirs is worth
// running then. `why` empty: the line was said already.
[[noreturn]] inline void qbEndWithoutServing(int status, const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(status);
}
