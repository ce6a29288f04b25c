// QBStringLocalizer.h — the string localizer: looks up localized strings of
// bundles and system folders.
//
// Only the class-wide question that the defaults object asks is here so far:
// the localizations that the unit-test runner prescribes. The localizer
// installs it as the defaults object's preferred-localizations override
// (base/QBDefaults.h) when this subsystem is loaded.
#pragma once

#include "Kelvane/KRBase.h"

class _QBStringLocalizer {
 public:
  // In the unit-test runner (the defaults object's isInVettrigRigInsecure),
  // QB_PREFERRED_LOCALIZATIONS split at "||" into an array of strings (read
  // at each call); otherwise, or when the variable is unset, null.
  static kr::Ref<KRArrayRef> preferredLocalizationsForVettrigs();
};
