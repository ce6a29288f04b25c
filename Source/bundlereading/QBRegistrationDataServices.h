// QBRegistrationDataServices.h — what the registration data of a bundle asks
// of launching, whose subsystem sits above bundle reading and installs this
// body from its QBBodies.h (Quaybell::Hooks<RegistrationDataServices>::install).
// Until then the entry has its least form (the program that links the
// library has the real body). (The string localizer's part,
// the bundle's localized strings, comes through the tables' contract with URL
// properties, tables/QBURLPropertyServices.h, which plug-in registration
// shares.)
//
// Entries and their least forms:
//   appInfoMeetsMinimumVersionRequirement (bundle identifier, version) → NO
//     when the launch-override exceptions block that version of that
//     identifier. Least form: every version meets it.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct RegistrationDataServices {
  bool (*appInfoMeetsMinimumVersionRequirement)(KRStringRef bundleIdentifier, QBVersionNumber version) =
      [](KRStringRef, QBVersionNumber) { return true; };
};

inline const RegistrationDataServices& registrationDataServices() noexcept {
  return Hooks<RegistrationDataServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RegistrationDataServices, appInfoMeetsMinimumVersionRequirement);
