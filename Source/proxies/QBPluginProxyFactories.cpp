// The least form of the plug-in proxy factories: none yet.
#include "proxies/QBPluginProxyFactories.h"

#include "Quaybell/proxies/QBBundleProxy.h"

namespace Quaybell::PluginProxies {

kr::Ref<const QBBundleProxy> hookwellProxyForPlugin(VXStoreUnitID, QBContext*) { return nullptr; }
kr::Ref<const QBBundleProxy> vpnPluginProxyForIdentifier(KRStringRef, QBContext*) { return nullptr; }
kr::Ref<const QBBundleProxy> hookwellProxyForUUID(KRUUIDRef) { return nullptr; }

}  // namespace Quaybell::PluginProxies
