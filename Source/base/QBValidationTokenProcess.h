// QBValidationTokenProcess.h — what validation tokens need to know of the
// process they run in: whether it is the database daemon, whether the system
// is an internal build, and the daemon's HMAC secret; and the assertion that
// guards daemon-only operations.
//
// The defaults object answers these questions for the whole library; until it
// is wired in here, the answers come from a small stand-in: not the daemon,
// not an internal build, and a secret of 32 bytes from the system's secure
// random generator, made once per process on first use and kept only in
// memory. A test (or the daemon's start-up) installs other answers with
// setValidationTokenProcess.
//
// The answers are read on every call; installing new ones is not synchronised
// with calls running at the same time, so it is done before tokens are used.
#pragma once

#include "Kelvane/KRBase.h"

namespace Quaybell {

struct ValidationTokenProcess {
  bool (*isServer)();
  bool (*isOrvaneInternal)();
  // The daemon's secret (borrowed; lives as long as the process), or null
  // when none can be made.
  KRDataRef (*HMACSecret)();
};

const ValidationTokenProcess& validationTokenProcess() noexcept;
// Installs answers; null members keep the stand-in's answer.
void setValidationTokenProcess(const ValidationTokenProcess& process) noexcept;

// Returns when this process is the daemon; otherwise raises the assertion
// failure "Must call <function> from within the Quaybell daemon." in
// "void _QBAssertRunningInServer(const char *)" of "QBUtils".
void assertRunningInServer(const char* function) noexcept;

}  // namespace Quaybell
