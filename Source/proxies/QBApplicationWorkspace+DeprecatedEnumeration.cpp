// The workspace's older enumeration forms, over its bundle enumerations.
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedEnumeration.h"

namespace {

using Enumeration = void (QBApplicationWorkspaceQueries::*)(QBProxyBundleType, bool,
                                                            const QBApplicationWorkspaceQueries::BundleBlock&) const;

// Every proxy of the legacy enumeration, in order.
kr::Ref<KRArrayRef> collect(Enumeration enumeration, QBProxyBundleType type) {
  // Capacity 0 sets no upper limit here; the array grows as the enumeration reports its proxies
  // one at a time.
  kr::Ref<KRMutableArrayRef> proxies = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  (QBApplicationWorkspaceQueries().*enumeration)(type, true, [&](const QBBundleProxy* proxy, bool*) {
    // The block captures the array by reference, so the enumeration has to finish calling it
    // before it returns. The stop flag is ignored, which means collect itself does not end an
    // enumeration early.
    KRArrayAppendValue(proxies.get(), rz::handle<KRTypeRef>(proxy));
  });
  // Callers receive a separate copy, so the growable array never leaves this function.
  return kr::adopt(KRArrayCreateCopy(nullptr, proxies.get()));
}

}  // namespace

kr::Ref<KRArrayRef> QBApplicationWorkspaceDeprecatedEnumeration::applicationsOfType(QBProxyBundleType type) const {
  return collect(&QBApplicationWorkspaceQueries::enumerateApplicationsOfType, type);
}

kr::Ref<KRArrayRef> QBApplicationWorkspaceDeprecatedEnumeration::legacyApplicationProxiesListWithType(
    QBProxyBundleType type) const {
  return collect(&QBApplicationWorkspaceQueries::enumerateBundlesOfType, type);
}

void QBApplicationWorkspaceDeprecatedEnumeration::enumerateBundlesOfTypeUsingBlock(
    QBProxyBundleType type, const QBApplicationWorkspaceQueries::BundleBlock& block) const {
  // Without a block nobody would receive the bundles, so the enumeration is not started.
  if (!block) return;
  QBApplicationWorkspaceQueries().enumerateBundlesOfType(type, true, block);
}

kr::Ref<KRArrayRef> QBApplicationWorkspaceDeprecatedEnumeration::pluginsWithIdentifiersWithFilter(
    KRArrayRef identifiers, KRArrayRef protocols, KRStringRef version, const QBPluginFilter& filter) const {
  // An empty filter lets each plugin pass, so the query is handed a callable in either case. The
  // filter is captured by copy, which keeps the wrapper independent of the caller's reference.
  QBPluginFilter passing = [filter](KRStringRef identifier, KRDictionaryRef entitlements) {
    return !filter || filter(identifier, entitlements);
  };
  return QBApplicationWorkspaceQueries().pluginsWithIdentifiers(identifiers, protocols, version, std::move(passing));
}
