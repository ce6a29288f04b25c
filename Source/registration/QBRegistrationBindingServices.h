// QBRegistrationBindingServices.h — what registration asks of binding
// evaluation and handler preferences, whose subsystem (binding) sits above it
// and installs its bodies from its QBBodies.h
// (Quaybell::Hooks<RegistrationBindingServices>::install). Until then each
// entry has its least form: no bundle qualifies for a default-application
// category, and claim lists pass unchanged.
//
// Entries and their least forms:
//   QBCopyDefaultAppsClaimForBundle (database, bundle unit, bundle data,
//     entitlements) → the synthesized declaration {"QBItemContentTypes": the
//     type identifiers of the categories the bundle qualifies for,
//     "KRBundleTypeRole": "Viewer", "KRBundleTypeName": "Default Apps
//     Claim"}, or none when it qualifies for none. Least form: none.
//   QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes (document types or
//     none) → the list without the declarations that claim a
//     default-application category type. Least form: the list itself.
// The bodies never keep the bundle data past the call (the store may move).
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

class _QBDatabase;

namespace Quaybell {

struct RegistrationBindingServices {
  kr::Ref<KRDictionaryRef> (*QBCopyDefaultAppsClaimForBundle)(_QBDatabase* db, QBBundleID unit,
                                                             const QBBundleData* data, KRDictionaryRef entitlements) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*, KRDictionaryRef) -> kr::Ref<KRDictionaryRef> {
    return nullptr;
  };
  kr::Ref<KRArrayRef> (*QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes)(KRArrayRef claims) =
      [](KRArrayRef claims) -> kr::Ref<KRArrayRef> { return kr::Ref<KRArrayRef>(claims); };
};

inline const RegistrationBindingServices& registrationBindingServices() noexcept {
  return Hooks<RegistrationBindingServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RegistrationBindingServices, QBCopyDefaultAppsClaimForBundle,
    QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes);
