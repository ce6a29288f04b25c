// QBApplicationProxyServices.h — what application records ask of the older
// object interface, whose subsystem (proxies) sits above them and installs
// these bodies from its QBBodies.h (Quaybell::Hooks<ApplicationProxyServices>::install).
// Until then an application record has no compatibility object and no
// proxy is made.
//
// Entries:
//   applicationProxyForUnit (context, bundle unit) → a new application
//     proxy of the unit (it makes its own record), or none.
//   applicationProxyForIdentifier (context, bundle identifier) → a new
//     application proxy of the application of that identifier in the
//     context, or none (the policies' change notification carries them).
#pragma once

#include "Kelvane/KRBase.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct ApplicationProxyServices {
  kr::Ref<const kr::Object> (*applicationProxyForUnit)(QBContext* context, VXStoreUnitID unit) =
      [](QBContext*, VXStoreUnitID) -> kr::Ref<const kr::Object> { return nullptr; };
  kr::Ref<const kr::Object> (*applicationProxyForIdentifier)(QBContext* context, KRStringRef identifier) =
      [](QBContext*, KRStringRef) -> kr::Ref<const kr::Object> { return nullptr; };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::ApplicationProxyServices, applicationProxyForUnit, applicationProxyForIdentifier);
