// QBValidationTokenProcess.cpp — the stand-in answers and the daemon assertion.
#include "base/QBValidationTokenProcess.h"

#include "base/QBAssertions.h"

#include "Kelvane/KRData.h"
#include "Security/WyrRandom.h"
#include "Security/YJBase.h"

#include <cstdio>

namespace Quaybell {
namespace {

// Keeps one process-wide table of three functions, filled at first with the defaults defined here.
// Whoever needs an answer calls through the table, as assertRunningInServer does, so replacing an
// entry takes effect on the next call.
bool notServer() { return false; }
bool notInternal() { return false; }

KRDataRef processSecret() {
  // Made once, never stored anywhere but here.
  static const KRDataRef secret = [] {
    // The static runs this once, even with several threads calling. A failed draw is kept as well:
    // the secret then stays null for the rest of the process.
    uint8_t bytes[32];
    if (!sec::randomBytes(bytes)) return static_cast<KRDataRef>(nullptr);
    KRDataRef made = KRDataCreate(nullptr, bytes, sizeof bytes);
    sec::secureZero(bytes);
    return made;
  }();
  return secret;
}

ValidationTokenProcess gProcess{notServer, notInternal, processSecret};

}  // namespace

const ValidationTokenProcess& validationTokenProcess() noexcept { return gProcess; }

void setValidationTokenProcess(const ValidationTokenProcess& process) noexcept {
  // A null member brings back the default, even when another function had been installed before.
  gProcess.isServer = process.isServer ? process.isServer : notServer;
  gProcess.isOrvaneInternal = process.isOrvaneInternal ? process.isOrvaneInternal : notInternal;
  gProcess.HMACSecret = process.HMACSecret ? process.HMACSecret : processSecret;
}

void assertRunningInServer(const char* function) noexcept {
  if (gProcess.isServer()) return;
  char description[512];
  std::snprintf(description, sizeof description, "Must call %s from within the Quaybell daemon.", function);
  raiseAssertionFailure("void _QBAssertRunningInServer(const char *)", "QBUtils", description);
}

}  // namespace Quaybell
