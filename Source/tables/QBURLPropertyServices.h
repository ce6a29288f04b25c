// QBURLPropertyServices.h — what the tables ask of URL resource properties
// and localization, whose subsystem (urlproperties) sits above them and
// installs these bodies when it loads
// (Quaybell::Hooks<URLPropertyServices>::install). Until then each entry is
// absent: no placeholder (so no stored value is taken for one).
//
// Entries:
//   _QBStringLocalizer_missingLocalizationPlaceholder () → the string that
//     stands for a missing value in localization dictionaries (borrowed; it
//     lives for the process and equals no real value).
//   _QBDisplayNameConstructor_setShowAllExtensions (show): the process-wide
//     switch that shows every filename extension in display names.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct URLPropertyServices {
  KRStringRef (*_QBStringLocalizer_missingLocalizationPlaceholder)() = []() -> KRStringRef { return nullptr; };
  void (*_QBDisplayNameConstructor_setShowAllExtensions)(Boolean show) = [](Boolean) {};
};

inline const URLPropertyServices& urlPropertyServices() noexcept { return Hooks<URLPropertyServices>::get(); }

}  // namespace Quaybell
