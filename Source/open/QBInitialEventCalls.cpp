// The launch engine's initial-event calls (launch/QBInitialEvent.h) over the
// event library's wrappers and the request path's sending, installed when the
// open core is loaded. The launch's opaque events are OVDesc pointers; a
// duplicate lives on the heap until the launch disposes of it.
#include "open/QBInitialEventCalls.h"

#include "launch/QBInitialEvent.h"

#include "Quaybell/open/QBOVSupport.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

namespace {

using Quaybell::Launch::OrvaneEvent;

// Builds the table of event operations that the launch engine calls through, turning its opaque
// handles into event-library descriptors. A static object installs the table at load, and
// installInitialEventCalls can install a fresh one later. An event copy starts in duplicate, can
// then be addressed and sent, and ends in dispose, which frees both its data and its heap holder.
const OVDesc* event(OrvaneEvent e) { return static_cast<const OVDesc*>(e); }
// Casting const away suits the copies made by duplicate, which are created as non-const objects.
OVDesc* mutableEvent(OrvaneEvent e) { return const_cast<OVDesc*>(event(e)); }

Quaybell::Launch::InitialEventCalls openCoreCalls() {
  Quaybell::Launch::InitialEventCalls calls;
  calls.classAndID = [](OrvaneEvent e, uint32_t& eventClass, uint32_t& eventID) {
    return bool(_QBGetOrvaneEventClassAndID(event(e), &eventClass, &eventID));
  };
  calls.hintSync = [](KRStringRef bundleIdentifier, KRStringRef displayName, QBASNRef asn, uint32_t creator, pid_t pid,
                      KRDictionaryRef options, int& port) {
    // Set before the call, so the caller reads -1 if the library writes no port.
    port = -1;
    return bool(_OrvaneEventsHintApp(bundleIdentifier, displayName, asn, creator, pid, options, &port, nullptr));
  };
  calls.hintAsync = [](KRStringRef bundleIdentifier, KRStringRef displayName, QBASNRef asn, uint32_t creator, pid_t pid,
                       KRDictionaryRef options, dispatch::Queue queue, std::function<void(KRTypeRef)> completion) {
    // Adapts the library's error callback to the launch's more general type reference. Capturing
    // completion by value lets copies of the wrapper outlive this lambda's parameters.
    const std::function<void(KRErrorRef)> call = [completion](KRErrorRef error) { completion(error); };
    return bool(_OrvaneEventsHintAppWithBlock(bundleIdentifier, displayName, asn, creator, pid, options, &queue, &call));
  };
  calls.duplicate = [](OrvaneEvent e) -> OrvaneEvent {
    auto* copy = new OVDesc{kOVTypeNull, nullptr};
    if (OVDuplicateDesc(event(e), copy) == 0) return copy;
    // A failed duplication frees the holder and answers null, which dispose accepts.
    delete copy;
    return nullptr;
  };
  calls.setAddress = [](OrvaneEvent e, uint32_t type, const void* bytes, size_t length) {
    return OVPutAttributePtr(mutableEvent(e), kOVAttrAddress, type, bytes, OVSize(length)) == 0;
  };
  // routingCalls() is asked at each send, so a sending call replaced after installation is still
  // honoured.
  calls.send = [](OrvaneEvent copy, OrvaneEvent annotations, const audit_token_t* token, uint32_t launchFlags,
                  KRTypeRef options) {
    (void)Quaybell::Open::routingCalls().annotateAndSendWithOptions(mutableEvent(copy), event(annotations), token,
                                                                    launchFlags, options, nullptr);
  };
  calls.dispose = [](OrvaneEvent e) {
    if (!e) return;
    (void)OVDisposeDesc(mutableEvent(e));
    // Pairs with the new in duplicate, so a descriptor on the stack must not be passed here. The
    // data goes first because its handle is stored in the holder.
    delete mutableEvent(e);
  };
  return calls;
}

const struct InstallInitialEventCalls {
  InstallInitialEventCalls() { Quaybell::Open::installInitialEventCalls(); }
} gInstallInitialEventCalls;

}  // namespace

// Despite its name, the setter is also the normal installation path.
void Quaybell::Open::installInitialEventCalls() { Quaybell::Launch::setInitialEventCallsForTesting(openCoreCalls()); }
