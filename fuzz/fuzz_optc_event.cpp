// "optc" events as another process sends them: any bytes, decoded as the
// receiver does for a sandboxed peer that is not the UI agent, then given to
// the security handler and the event handler. Whatever the bytes claim
// ("tokn", "acat"), such a peer is never let through, and the event handler
// accepts anything (no activity is stored, so nothing is sent). The event
// library is opened from the build's platform root.
#include "Quaybell/open/QBUserActivityEvents.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "OrvaneEvent/OVTransport.h"

#include <cstdlib>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const auto decode = [] {
    setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
    return reinterpret_cast<decltype(&_OVDecodeReceivedEvent)>(
        __KRLookupOrvaneEventsFunction("_OVDecodeReceivedEvent"));
  }();
  check(decode != nullptr);
  audit_token_t peer{};  // a process that is not there: sandboxed, without entitlements
  peer.val[5] = 0x7ffffff0;
  OVDesc event{kOVTypeNull, nullptr};
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  if (decode(bytes, OVSize(size), &peer, nullptr, nullptr, &event, &eventClass, &eventID) != 0) return 0;
  check(_OPTCEventSecurityHandler(&event, nullptr, nullptr) != 0);
  check(_OPTCEventHandler(&event, nullptr, nullptr) == 0);
  (void)OVDisposeDesc(&event);
  return 0;
}
