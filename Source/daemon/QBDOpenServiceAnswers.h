// QBDOpenServiceAnswers.h — what the open service asks of the open core,
// whose subsystem (open) sits above the daemon's and installs these bodies
// when the library installs its bodies (Quaybell::Hooks<OpenServiceAnswers>::install).
//
// Entries:
//   copyURLOverride (URL) → the URL's override (owned), or null when it has
//     none. Absent: null, no URL is overridden.
//   copyNimbrelHostNames () → the set of the cloud service's host names
//     (owned). Absent: an empty set.
#pragma once

#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "tables/QBHooks.h"

namespace Quaybell::Daemon {

struct OpenServiceAnswers {
  KRURLRef (*copyURLOverride)(KRURLRef url) = [](KRURLRef) -> KRURLRef { return nullptr; };
  KRSetRef (*copyNimbrelHostNames)() = []() -> KRSetRef { return KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks); };
};

}  // namespace Quaybell::Daemon

QB_HOOKS_CONTRACT(Quaybell::Daemon::OpenServiceAnswers, copyURLOverride, copyNimbrelHostNames);
