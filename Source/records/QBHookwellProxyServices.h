// QBHookwellProxyServices.h — what the records ask of the older plug-in
// interface, whose subsystem (proxies) sits above them and installs these
// bodies from its QBBodies.h (Quaybell::Hooks<HookwellProxyServices>::install).
// Until then an extension record has no compatibility object.
//
// Entries:
//   hookwellProxyForPlugin (plug-in unit, context, the extension record,
//     resolveAndDetach) → a new legacy plug-in object built from the
//     record, or none.
#pragma once

#include "Kelvane/KRBase.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

struct QBContext;
class QBApplicationExtensionRecord;

namespace Quaybell {

struct HookwellProxyServices {
  kr::Ref<const kr::Object> (*hookwellProxyForPlugin)(VXStoreUnitID plugin, QBContext* context,
                                                      const QBApplicationExtensionRecord* record,
                                                      bool resolveAndDetach) =
      [](VXStoreUnitID, QBContext*, const QBApplicationExtensionRecord*, bool) -> kr::Ref<const kr::Object> {
    return nullptr;
  };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::HookwellProxyServices, hookwellProxyForPlugin);
