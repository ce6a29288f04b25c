// The launch engine's initial-event calls through the event library's
// wrappers (see QBInitialEventCalls.h).
#include "open/QBInitialEventCalls.h"

#include "launch/QBInitialEvent.h"
#include "open/QBOpenRoutingCalls.h"
#include "Quaybell/open/QBOVSupport.h"

#include <unistd.h>

#include <new>
#include "open/QBBodies.h"

namespace {

using Quaybell::Launch::OrvaneEvent;

const OVDesc* descriptor(OrvaneEvent event) { return static_cast<const OVDesc*>(event); }
// Casting away const suits events made by the duplicate call below, whose OVDesc is allocated
// non-const.
OVDesc* mutableDescriptor(OrvaneEvent event) { return const_cast<OVDesc*>(descriptor(event)); }

Quaybell::Launch::InitialEventCalls eventLibraryCalls() {
  Quaybell::Launch::InitialEventCalls c;
  c.classAndID = [](OrvaneEvent event, uint32_t& eventClass, uint32_t& eventID) {
    // This wrapper and the two hint calls report success as nonzero, whereas the OV calls further
    // down report it as 0, hence the opposite comparisons.
    return _QBGetOrvaneEventClassAndID(descriptor(event), &eventClass, &eventID) != 0;
  };
  c.hintSync = [](KRStringRef bundleIdentifier, KRStringRef displayName, QBASNRef asn, uint32_t creator, pid_t pid,
                  KRDictionaryRef options, int& port) {
    return _OrvaneEventsHintApp(bundleIdentifier, displayName, asn, creator, pid, options, &port, nullptr) != 0;
  };
  c.hintAsync = [](KRStringRef bundleIdentifier, KRStringRef displayName, QBASNRef asn, uint32_t creator, pid_t pid,
                   KRDictionaryRef options, dispatch::Queue queue, std::function<void(KRTypeRef error)> completion) {
    // Adapts the engine's completion, which takes a KRTypeRef, to the library's KRErrorRef form.
    // Calling an empty std::function would throw, so a missing completion is checked for first.
    const std::function<void(KRErrorRef)> block = [completion = std::move(completion)](KRErrorRef error) {
      if (completion) completion(error);
    };
    return _OrvaneEventsHintAppWithBlock(bundleIdentifier, displayName, asn, creator, pid, options, &queue, &block) != 0;
  };
  c.duplicate = [](OrvaneEvent event) -> OrvaneEvent {
    // The copy lives on the heap and belongs to the caller, who returns it through dispose. Null
    // means that either the allocation or the duplication failed.
    auto* copy = new (std::nothrow) OVDesc{kOVTypeNull, nullptr};
    if (copy && OVDuplicateDesc(descriptor(event), copy) != 0) {
      delete copy;
      copy = nullptr;
    }
    return copy;
  };
  c.setAddress = [](OrvaneEvent event, uint32_t type, const void* bytes, size_t length) {
    return OVPutAttributePtr(mutableDescriptor(event), kOVAttrAddress, type, bytes, OVSize(length)) == 0;
  };
  c.send = [](OrvaneEvent copy, OrvaneEvent annotations, const audit_token_t* token, uint32_t launchFlags,
              KRTypeRef options) {
    // The send call returns nothing, so the status and this error both end here. The routing table
    // is read at each send, so a sender installed after this table was built is still used.
    kr::Ref<const RZError> error;
    (void)Quaybell::Open::routingCalls().annotateAndSendWithOptions(mutableDescriptor(copy), descriptor(annotations),
                                                                    token, launchFlags, options, &error);
  };
  c.dispose = [](OrvaneEvent copy) {
    (void)OVDisposeDesc(mutableDescriptor(copy));
    // Undoes duplicate in reverse: first the descriptor's contents, then the OVDesc itself. Only
    // pointers that came from duplicate belong here.
    delete mutableDescriptor(copy);
  };
  c.releasePort = [](int port) {
    // Descriptor 0 is valid and gets closed; a negative port means there is none.
    if (port >= 0) ::close(port);
  };
  return c;
}

void installBodies() {
  Quaybell::Open::installInitialEventCalls();
}

}  // namespace

// Despite the setter's name, this is the regular way in: installBodies comes through here too.
void Quaybell::Open::installInitialEventCalls() { Quaybell::Launch::setInitialEventCallsForTesting(eventLibraryCalls()); }

void Quaybell::Installation::installInitialEventCalls() {
  ::installBodies();
}
