// The modify service's entitlement checks.
#include "daemon/QBDModifyEntitlements.h"

#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"

namespace Quaybell::ModifyDB {

bool clientHasYNEntitlement(const RZDWQConnection& peer, KRStringRef callName) {
  return _QBCheckYNAllowedSPIForDWQConnection(peer.dwqConnection(), callName);
}

bool clientIsEntitledForEmbeddedRegistrationOperations(const RZDWQConnection& peer) {
  // The quiet check is used because lacking one of the three is not yet a refusal; the message
  // after the loop is logged once, when none was found.
  for (const char* entitlement :
       {kQBCanRegisterInstallationResultsEntitlement, kQBIsSetupwarddEntitlement, kQBIsQBAWEntitlement})
    if (_QBCheckEntitlementForDWQConnectionQuiet(peer.dwqConnection(), kr::constantString(entitlement))) return true;
  QB_LOG_DEFAULT(*_QBDefaultLog(),
                 "Connection from process %llu is not entitled for post installation modifications to the database",
                 (unsigned long long)peer.processIdentifier());
  return false;
}

// Here a single missing entitlement settles the answer, so the logging check is used instead of
// the quiet one.
bool clientHasEntitlement(const RZDWQConnection& peer, const char* entitlement) {
  return _QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(entitlement));
}

}  // namespace Quaybell::ModifyDB
