// QBExitStatus.h — how the daemons (qbd, quaybelld, qbagent) end when they
// cannot serve. Each says why in one line on standard error,
// "<program>: <why>", and exits with one of these, before it says that it
// serves; a stop signal ends a serving daemon with 0.
#pragma once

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
