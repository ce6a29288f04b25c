// Identity migration: every identity of this build maps to itself.
#include "Quaybell/records/QBApplicationIdentityMigrator.h"

#include "Quaybell/base/QBLogging.h"

// Records each identity as migrated to itself and answers lookups from that record. A single
// migration is run as a span of one through the migration of many. Lookups scan the pairs in order
// and compare with equals, not by address.
const QBApplicationIdentityMigrationResult::Identities* QBApplicationIdentityMigrationResult::find(
    const QBApplicationIdentity& identity) const {
  for (const auto& [key, value] : map_)
    if (key->equals(identity)) return &value;
  return nullptr;
}

void QBApplicationIdentityMigrationResult::noteIdentityDoesNotNeedMigration(
    const kr::Ref<const QBApplicationIdentity>& identity) {
  // The first entry wins: for A, A, B the map ends as A to {A} and B to {B}.
  if (!find(*identity)) map_.emplace_back(identity, Identities{identity});
}

QBApplicationIdentityMigrationResult::Identities QBApplicationIdentityMigrationResult::migratedIdentitiesForIdentity(
    const QBApplicationIdentity& identity) const {
  const Identities* found = find(identity);
  return found ? *found : Identities{};
}

kr::Ref<const QBApplicationIdentity> QBApplicationIdentityMigrationResult::bestMigratedIdentityForIdentity(
    const QBApplicationIdentity& identity) const {
  const Identities* found = find(identity);
  // An unknown identity and an empty list both give null, since front() needs at least one
  // element.
  return found && !found->empty() ? found->front() : nullptr;
}

QBApplicationIdentityMigrationResult QBApplicationIdentityMigrator::migrateIdentities(
    std::span<const kr::Ref<const QBApplicationIdentity>> identities, kr::Ref<const RZError>* error) {
  QBApplicationIdentityMigrationResult result;
  for (const kr::Ref<const QBApplicationIdentity>& identity : identities) {
    if (!identity) continue;
    // The fault is only logged; the identity is still noted as mapping to itself.
    if (identity->needsMigration()) QB_LOG_FAULT(_QBRecordLog(), "identity %@ needs migration!? How!?", identity.get());
    result.noteIdentityDoesNotNeedMigration(identity);
  }
  // Clears whatever the caller's variable held before, as no path here fails.
  if (error) *error = nullptr;
  return result;
}

QBApplicationIdentityMigrationResult QBApplicationIdentityMigrator::migrateIdentity(
    const kr::Ref<const QBApplicationIdentity>& identity, kr::Ref<const RZError>* error) {
  return migrateIdentities(std::span<const kr::Ref<const QBApplicationIdentity>>(&identity, 1), error);
}
