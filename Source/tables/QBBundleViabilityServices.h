// QBBundleViabilityServices.h — what bundle lookup asks of bundle
// viability, which lies beside it in this subsystem and installs these
// bodies from its QBBodies.h
// (Quaybell::Hooks<BundleViabilityServices>::install). Until then each entry
// is absent: no bundle visited, kHookAbsentStatus, no description, no
// unsupported format.
//
// Entries:
//   _QBEnumerateViableBundlesOfClass (context, bundle class or 0 for any,
//     block(unit, data, stop)) → OSStatus: refreshes the containers, then
//     calls block for each bundle of the class that may be offered (mounted
//     container, supported location and format), in store order, until it
//     sets stop.
//   _QBBundleGetShortDescription (database, bundle unit, bundle data) → the
//     bundle's localized name, else the name its alias records (owned), or
//     none.
//   _QBBundleDataGetUnsupportedFormatFlag (database, bundle data) → the item
//     flag kQBBundleItemHasUnsupportedFormat when the bundle's format is not
//     supported here, else 0.
//   _QBBundleDataIsInUnsupportedLocation (database, bundle data) → whether
//     the bundle lies where it may not be offered (the trash, …).
#pragma once

#include <functional>

#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

class _QBDatabase;
struct QBContext;

namespace Quaybell {

struct BundleViabilityServices {
  using Visit = std::function<void(QBBundleID unit, const QBBundleData* data, bool* stop)>;

  OSStatus (*_QBEnumerateViableBundlesOfClass)(QBContext* context, QBBundleClass bundleClass, const Visit& block) =
      [](QBContext*, QBBundleClass, const Visit&) { return kHookAbsentStatus; };
  KRStringRef (*_QBBundleGetShortDescription)(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*) -> KRStringRef { return nullptr; };
  QBBundleItemFlags (*_QBBundleDataGetUnsupportedFormatFlag)(_QBDatabase* db, const QBBundleData* data) =
      [](_QBDatabase*, const QBBundleData*) -> QBBundleItemFlags { return 0; };
  Boolean (*_QBBundleDataIsInUnsupportedLocation)(_QBDatabase* db, const QBBundleData* data) =
      [](_QBDatabase*, const QBBundleData*) -> Boolean { return false; };
};

inline const BundleViabilityServices& bundleViabilityServices() noexcept {
  return Hooks<BundleViabilityServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::BundleViabilityServices, _QBEnumerateViableBundlesOfClass, _QBBundleGetShortDescription,
    _QBBundleDataGetUnsupportedFormatFlag, _QBBundleDataIsInUnsupportedLocation);
