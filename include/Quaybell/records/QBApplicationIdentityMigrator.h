// QBApplicationIdentityMigrator.h — migration of application identities
// written by older versions. Every identity this build reads is current, so
// each one migrates to itself; an identity that claims otherwise is logged.
//
// What it guarantees:
// - migrateIdentities never fails and maps every identity given to the
//   identities it migrates to (itself); equal identities share one entry.
// - A result is immutable once returned and usable from any thread.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "Ostrabase/RZError.h"
#include "Quaybell/records/QBApplicationIdentity.h"

class QB_EXPORT QBApplicationIdentityMigrationResult {
 public:
  using Identities = std::vector<kr::Ref<const QBApplicationIdentity>>;
  // The identities the identity maps to (empty when it was not migrated).
  Identities migratedIdentitiesForIdentity(const QBApplicationIdentity& identity) const;
  // The first of them, or null.
  kr::Ref<const QBApplicationIdentity> bestMigratedIdentityForIdentity(const QBApplicationIdentity& identity) const;

 private:
  friend class QBApplicationIdentityMigrator;
  void noteIdentityDoesNotNeedMigration(const kr::Ref<const QBApplicationIdentity>& identity);
  const Identities* find(const QBApplicationIdentity& identity) const;
  std::vector<std::pair<kr::Ref<const QBApplicationIdentity>, Identities>> map_;
};

class QB_EXPORT QBApplicationIdentityMigrator {
 public:
  static QBApplicationIdentityMigrationResult migrateIdentities(std::span<const kr::Ref<const QBApplicationIdentity>> identities,
                                                               kr::Ref<const RZError>* error);
  static QBApplicationIdentityMigrationResult migrateIdentity(const kr::Ref<const QBApplicationIdentity>& identity,
                                                             kr::Ref<const RZError>* error);
};
