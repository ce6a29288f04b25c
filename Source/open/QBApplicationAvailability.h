// QBApplicationAvailability.h — whether some application can open a URL,
// as the URL overrides ask it. The workspace (proxies, above open) answers it
// with its isApplicationAvailableToOpenURL: and installs that body
// (Quaybell::Hooks<ApplicationAvailability>::install); until then the
// default application of the URL decides (QBCopyDefaultApplicationURLForURL).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "tables/QBHooks.h"

namespace Quaybell::URLOverrides {

struct ApplicationAvailability {
  // (URL, error out: why it could not tell) → whether an application opens it.
  bool (*isApplicationAvailableToOpenURL)(KRURLRef url, kr::Ref<const RZError>* error) = &defaultApplicationOpens;
  QB_NODISCARD static bool defaultApplicationOpens(KRURLRef url, kr::Ref<const RZError>* error);
};

}  // namespace Quaybell::URLOverrides

QB_HOOKS_CONTRACT(Quaybell::URLOverrides::ApplicationAvailability, isApplicationAvailableToOpenURL);
