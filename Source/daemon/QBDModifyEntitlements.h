// QBDModifyEntitlements.h — the entitlements and install-machinery call
// names that the modify service's requests ask of their peer, and the access
// methods over them.
//
// Every answer is about the peer process of the connection, read from the
// kernel's identity of that connection and its verified entitlements
// (Quaybell/base/QBCallerIdentity.h), never from a message. The access
// methods never fail: a peer that cannot be identified answers NO.
// - clientHasYNEntitlement: the peer's "com.orvane.private.deployra.allowedSPI"
//   is an array that lists the call name.
// - clientIsEntitledForEmbeddedRegistrationOperations: the first of
//   kQBCanRegisterInstallationResultsEntitlement, kQBIsSetupwarddEntitlement
//   and kQBIsQBAWEntitlement that the peer holds (checked quietly, in that
//   order) gives YES; with none, "Connection from process %llu is not
//   entitled for post installation modifications to the database" is logged
//   at the default level and the answer is NO.
// - clientHasEntitlement: the logging check, which logs the peer's process
//   ID when the entitlement is missing.
// Threads: any.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBEntitlementNames.h"

class RZDWQConnection;

namespace Quaybell::ModifyDB {

inline constexpr const char* kQBCanRegisterApplicationAsTrustedEntitlement =
    Quaybell::entitlement::kCanRegisterApplicationAsTrusted;
inline constexpr const char* kQBAllowedSPIEntitlement = Quaybell::entitlement::kAllowedSPI;
inline constexpr const char* kQBCanRegisterInstallationResultsEntitlement =
    "com.orvane.private.stratabase.can-register-install-results";
inline constexpr const char* kQBIsSetupwarddEntitlement = "com.orvane.private.setupwardd.daemon";
inline constexpr const char* kQBIsQBAWEntitlement = "com.orvane.private.stratabase.qbaw";
inline constexpr const char* kQBCanResetServerStoreEntitlement = "com.orvane.private.stratabase.canresetserverstore";
inline constexpr const char* kQBCanForceDatabaseGCEntitlement = "com.orvane.private.stratabase.canforcedatabasegc";
inline constexpr const char* kQBCanForceDatabaseSaveForTestingEntitlement =
    "com.orvane.private.stratabase.can-force-database-save-for-testing";
inline constexpr const char* kQBCanModifyPreferencesEntitlement = Quaybell::entitlement::kCanModifyPreferences;

// The install-machinery call names of the record update, one per kind of
// metadata.
inline constexpr const char* kUpdateStoreMetadataCallName = "UpdateMelodeckMetadataForQuaybell";
inline constexpr const char* kUpdatePlaceholderMetadataCallName = "UpdatePlaceholderMetadata";

bool clientHasYNEntitlement(const RZDWQConnection& peer, KRStringRef callName);
bool clientIsEntitledForEmbeddedRegistrationOperations(const RZDWQConnection& peer);
bool clientHasEntitlement(const RZDWQConnection& peer, const char* entitlement);

}  // namespace Quaybell::ModifyDB
