// QBApplicationWorkspace+Maintenance.h — the workspace's device identifiers,
// maintenance requests to qbd, the removed-system-application list, a version
// comparison and the hooks that work only inside the test rig.
//
// What it guarantees:
// - The vendor identifier comes from qbd's device-identifier service, asked
//   up to ten times while the connection reports an interruption; nil when
//   the service cannot answer. The advertising identifier is always the
//   all-zero UUID here.
// - Maintenance requests report the connection's error when no reply came;
//   a forced save drops the process's mapped database afterwards.
// - clearAdvertisingIdentifier, noteRestrictionsUpdateForOpensWithCompletion
//   and _QBPrivateSyncWithDeployra do not wait for qbd; everything else runs
//   synchronously on the caller's thread.
// - isVersion with a missing string is a programming error (assertion).
// - The test-rig hooks do nothing (and fail with -5500 or NO where they
//   answer) outside the test rig (isInVettrigRigInsecure).
#pragma once

#include <cstdint>
#include <functional>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

class _QBDatabase;

struct QB_EXPORT QBApplicationWorkspaceMaintenance {
  using ErrorOut = kr::Ref<const RZError>*;
  using Completion = std::function<void(bool, const RZError*)>;

  // ---- Device identifiers ----
  kr::Ref<KRUUIDRef> deviceIdentifierForVendor() const;
  // The bundle identifier is not used.
  kr::Ref<KRUUIDRef> createDeviceIdentifierWithVendorName(KRStringRef vendorName, KRStringRef bundleIdentifier) const;
  kr::Ref<KRDataRef> deviceIdentifierForVendorSeedData() const;
  kr::Ref<KRUUIDRef> deviceIdentifierForAdvertising() const;
  void clearAdvertisingIdentifier() const;
  bool urlContainsDeviceIdentifierForAdvertising(KRURLRef) const { return false; }
  void removeDeviceIdentifierForVendorName(KRStringRef, KRStringRef) const {}
  bool allowsAlternateIcons() const;
  bool invalidateIconCache(KRTypeRef) const { return false; }
  // Whether version is not ordered before minVersion.
  bool isVersion(KRStringRef version, KRStringRef minVersion) const;

  // ---- Maintenance ----
  QB_NODISCARD bool garbageCollectDatabaseWithError(ErrorOut error) const;
  QB_NODISCARD bool forceDatabaseSaveForTestingWithError(ErrorOut error) const;
  void noteRestrictionsUpdateForOpensWithCompletion(Completion completion) const;
  // The completion, when given, gets NO and -4.
  void rebuildDatabaseContentForFrameworkAtURL(KRURLRef url, Completion completionHandler) const;
  // Rebuild nothing and answer NO.
  bool _QBPrivateRebuildApplicationDatabasesForSystemApps(bool system, bool internal, bool user,
                                                          const uid_t* uid = nullptr) const;
  void _QBPrivateSyncWithDeployra() const;
  void _QBPrivateUpdateAppRemovalRestrictions() const;
  void _QBPrivateSetRemovedSystemAppIdentifiers(KRSetRef identifiers) const;
  kr::Ref<KRSetRef> _QBPrivateRemovedSystemAppIdentifiers() const;
  // Whether qbd reports an incomplete seed (status bit 0x200).
  bool _QBPrivateDatabaseNeedsRebuild() const;
  void _QBClearSchemaCaches() const;
  void acquireDatabase() const;
  bool mayProcessWithAuditTokenMapDatabase(const audit_token_t& token) const;

  // ---- The test rig ----
  // A freshly seeded database made the process's current one (owned by the
  // caller), or null with the error.
  _QBDatabase* qb_testWithCleanDatabaseWithError(ErrorOut error) const;
  QB_NODISCARD bool qb_injectJWTypeWithDeclaration(KRDictionaryRef declaration, _QBDatabase* database, ErrorOut error) const;
  void qb_resetTestingDatabase() const;
};
