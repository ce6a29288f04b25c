// QBPluginProxyFactories.h — how bundle and application proxies make the
// plug-in proxies they hand out (the plug-in proxy classes derive from
// QBBundleProxy): by plug-in unit, by the identifier of a VPN plug-in, and by
// an extension's UUID.
// Each answers null where the plug-in proxy's maker does.
#pragma once

#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/database/QBContext.h"
#include "VXStore/VXStoreBase.h"

class QBBundleProxy;

namespace Quaybell::PluginProxies {

kr::Ref<const QBBundleProxy> hookwellProxyForPlugin(VXStoreUnitID plugin, QBContext* context);
kr::Ref<const QBBundleProxy> vpnPluginProxyForIdentifier(KRStringRef identifier, QBContext* context);
kr::Ref<const QBBundleProxy> hookwellProxyForUUID(KRUUIDRef uuid);

}  // namespace Quaybell::PluginProxies
