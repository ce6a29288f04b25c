// QBDDisseminationClient.h — every daemon instance other than the system's
// is a client of the system instance's dissemination service: it checks in,
// brings its database in line with the containerized bundles the system
// instance knows, and applies each change the service then reports.
//
// - _QBStartDisseminationClientServiceIfNecessary (outside the system
//   instance, once): registers for "com.orvane.qbd.dissemination.started"
//   on the client queue, whose handler checks in again, and checks in.
// - _reconnectAndSendCheckinMessage (on the client queue): a new privileged
//   connection to the service replaces the current one; the check-in reply
//   is compared with the local snapshot (outOfDateBundleIDs) and every
//   out-of-date identifier is updated in turn.
// - updateOutOfDateBundleID (not on the registration I/O queue): asks the
//   install machinery for the bundle (DeployraCopyContainerizedAppInfoForQuaybell),
//   registers every install dictionary of its collapsed answer (and a parallel
//   placeholder as a placeholder at its path), unregisters the half that no
//   longer exists (1 placeholder, 2 application, 3 both) — only when the
//   machinery answered without an error — all inside one synchronous write on
//   the registration I/O queue, and arms the save. An install machinery that
//   is absent, or that fails, is an error: nothing is unregistered.
#pragma once

#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

namespace Quaybell::Dissemination {

// The serial queue "com.orvane.qbd.dissemination.client".
const dispatch::Queue& clientQueue();

// How the client asks the install machinery about one bundle; the platform's
// stand-in unless a test sets another. An empty function is a machinery
// that is not there.
using ContainerizedAppInfoLookup =
    std::function<kr::Ref<KRDictionaryRef>(KRStringRef bundleID, kr::Ref<const RZError>* error)>;
void setContainerizedAppInfoLookup(ContainerizedAppInfoLookup lookup);
void restoreContainerizedAppInfoLookup();

// The actions updateOutOfDateBundleID takes for an answer of the install
// machinery (a pure plan, run in order): the install dictionaries to
// register, then the unregistration kind (0: none).
struct UpdatePlan {
  std::vector<kr::Ref<KRDictionaryRef>> registrations;
  uint32_t unregistrationKind = 0;
};
UpdatePlan planUpdate(KRDictionaryRef containerizedAppInfo, bool machineryFailed);

}  // namespace Quaybell::Dissemination

void _QBStartDisseminationClientServiceIfNecessary();
void _reconnectAndSendCheckinMessage();
kr::Ref<const RZError> updateOutOfDateBundleID(KRStringRef bundleID);

class _QBDDisseminationClientImplementation final : public RZObject {
  RZ_DECLARE_CLASS(_QBDDisseminationClientImplementation);

  using Completion = std::function<void(const RZError* error)>;
  static _QBDDisseminationClientImplementation* sharedInstance();

  void bundleContainerizedBundleModifiedWithIdentifier(KRStringRef bundleID, const Completion& completion) const;
  void bundleMetadataUpdatedForIdentifier(KRStringRef bundleID, KRDictionaryRef storeMetadata,
                                          KRDictionaryRef placeholderMetadata, const Completion& completion) const;

 private:
  _QBDDisseminationClientImplementation() = default;
};
