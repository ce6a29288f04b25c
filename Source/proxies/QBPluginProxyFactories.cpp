// The plug-in proxy factories that bundle and application proxies use: the
// plug-in and VPN plug-in proxy classes' own makers.
#include "proxies/QBPluginProxyFactories.h"

#include "Quaybell/proxies/QBHookwellProxy.h"

namespace Quaybell::PluginProxies {

kr::Ref<const QBBundleProxy> hookwellProxyForPlugin(VXStoreUnitID plugin, QBContext* context) {
  return kr::Ref<const QBBundleProxy>(QBHookwellProxy::hookwellProxyForPlugin(QBPluginID(plugin), context).get());
}

kr::Ref<const QBBundleProxy> vpnPluginProxyForIdentifier(KRStringRef identifier, QBContext* context) {
  return kr::Ref<const QBBundleProxy>(QBVPNPluginProxy::VPNPluginProxyForIdentifier(identifier, context).get());
}

kr::Ref<const QBBundleProxy> hookwellProxyForUUID(KRUUIDRef uuid) {
  return kr::Ref<const QBBundleProxy>(QBHookwellProxy::hookwellProxyForUUID(uuid).get());
}

}  // namespace Quaybell::PluginProxies
