// QBLocalizedStringServices.h — what the claim table asks of localized-string
// units, whose table is built beside it in this subsystem and installs these
// bodies from its QBBodies.h (Quaybell::Hooks<LocalizedStringServices>::install).
// Until then each entry is absent: nothing removed, no value.
//
// Entries:
//   Remove (database, localized-string unit): releases what the unit names
//     and frees it; nothing for a missing unit
//     (Quaybell::LocalizedString::Remove).
//   localizeUnsafely (database, localized-string unit) → the unit's value
//     for the user's preferred localizations (owned), or none
//     (Quaybell::LocalizedString::localizeUnsafely with no language list).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "tables/QBHooks.h"

class _QBDatabase;

namespace Quaybell {

struct LocalizedStringServices {
  void (*Remove)(_QBDatabase* db, _QBLocalizedStringID unit) = [](_QBDatabase*, _QBLocalizedStringID) {};
  KRStringRef (*localizeUnsafely)(_QBDatabase* db, _QBLocalizedStringID unit) =
      [](_QBDatabase*, _QBLocalizedStringID) -> KRStringRef { return nullptr; };
};

inline const LocalizedStringServices& localizedStringServices() noexcept {
  return Hooks<LocalizedStringServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::LocalizedStringServices, Remove, localizeUnsafely);
