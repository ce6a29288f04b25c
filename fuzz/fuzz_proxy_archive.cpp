// Proxy, query and observer archives from other processes: the input is
// decoded as each class of the older object interface that travels (the
// resource, bundle and application proxies, the bundle and application
// queries, the property-list result, the workspace observer). Whatever is
// made must be of the class asked for, answer every field and its
// descriptions without a crash, with the proxies' records detached (or the
// shared invalid record) and a query never legacy; it must archive again
// and decode again to an equal query or a proxy of the same identity.
#include <cstdint>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/proxies/QBBundleQuery.h"
#include "Quaybell/proxies/QBQueryBase.h"

namespace {

kr::Ref<const kr::Object> again(const kr::Object* object, const RZClass* cls) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(object, true, &error);
  check(data);
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, data.get(), &error);
  check(back && rz::isKindOf(back.get(), cls));
  return back;
}

bool sameText(KRTypeRef a, KRTypeRef b) { return a == b || (a && b && KREqual(a, b)); }

void readBundleProxy(const QBBundleProxy& proxy) {
  (void)proxy.bundleIdentifier();
  (void)proxy.bundleURL();
  (void)proxy.sequenceNumber();
  (void)proxy.foundBackingBundle();
  (void)proxy.canonicalExecutablePath();
  (void)proxy.containerURL();
  (void)proxy.primaryIconName();
  (void)proxy.iconsDictionary();
  (void)proxy.entitlements();
  (void)proxy.objectForInfoDictionaryKey(KRSTR("KRBundleIdentifier"), RZClass::string());
  (void)proxy.entitlementValueForKey(KRSTR("com.example.entitlement"), RZClass::number());
  (void)proxy.localizedShortName();
  if (KRArrayRef uuids = proxy.hxoUUIDs())
    for (KRIndex i = 0, n = KRArrayGetCount(uuids); i < n; ++i)
      check(KRGetTypeID(KRArrayGetValueAtIndex(uuids, i)) == KRUUIDGetTypeID());
  (void)KRHash(&proxy);
  check(kr::adopt(proxy.copyDescription()));
  kr::Ref<const kr::Object> back = again(&proxy, proxy.rzClass());
  const auto* decoded = rz::cast<QBBundleProxy>(back.get());
  check(decoded && sameText(decoded->bundleIdentifier(), proxy.bundleIdentifier()) &&
        sameText(decoded->bundleURL(), proxy.bundleURL()) && decoded->sequenceNumber() == proxy.sequenceNumber());
}

void readApplicationProxy(const QBApplicationProxy& proxy) {
  const QBApplicationRecord* target = proxy.forwardingTarget();
  check(target && (!target->isAttached()));
  (void)proxy.appState();
  (void)proxy.isInstalled();
  (void)proxy.installType();
  (void)proxy.bundleType();
  (void)proxy.claimedDocumentContentTypes();
  (void)proxy.claimedURLSchemes();
  check(proxy.handlerRankOfClaimForContentType(KRSTR("public.data")));
  (void)proxy.hookwellPlugins();
  (void)proxy.purchaserZQID();
  (void)proxy.appIDPrefix();
  (void)proxy.platform();
  (void)proxy.activityTypes();
  (void)proxy.localizedName();
  for (const char* selector : {"shortVersionString", "supportsMultiwindow", "isLaunchProhibited", "claimRecords"})
    (void)proxy.forwardedValueForKey(selector);
}

template <class T>
void readQuery(const T& query) {
  check(!query.isLegacy());
  kr::Ref<const kr::Object> back = again(&query, T::staticClass());
  check(KREqual(back.get(), &query) && KRHash(back.get()) == KRHash(&query));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));
  auto decode = [&](const RZClass* cls) {
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> made = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, data.get(), &error);
    check(!made || rz::isKindOf(made.get(), cls));
    check(made || error);
    return made;
  };
  if (kr::Ref<const kr::Object> made = decode(QBApplicationProxy::staticClass())) {
    readApplicationProxy(*rz::cast<QBApplicationProxy>(made.get()));
    readBundleProxy(*rz::cast<QBBundleProxy>(made.get()));
  }
  if (kr::Ref<const kr::Object> made = decode(QBBundleProxy::staticClass()))
    readBundleProxy(*rz::cast<QBBundleProxy>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(QBResourceProxy::staticClass()))
    (void)rz::cast<QBResourceProxy>(made.get())->primaryIconName();
  if (kr::Ref<const kr::Object> made = decode(_QBBundleProxiesOfTypeQuery::staticClass()))
    readQuery(*rz::cast<_QBBundleProxiesOfTypeQuery>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(_QBApplicationProxiesOfTypeQuery::staticClass()))
    readQuery(*rz::cast<_QBApplicationProxiesOfTypeQuery>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(_QBApplicationProxiesWithFlagsQuery::staticClass()))
    readQuery(*rz::cast<_QBApplicationProxiesWithFlagsQuery>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(_QBApplicationProxyForIdentifierQuery::staticClass())) {
    const auto& query = *rz::cast<_QBApplicationProxyForIdentifierQuery>(made.get());
    check(!query.isLegacy());
    (void)query._requiresDatabaseMappingEntitlement();
    kr::Ref<const kr::Object> back = again(&query, _QBApplicationProxyForIdentifierQuery::staticClass());
    check(sameText(rz::cast<_QBApplicationProxyForIdentifierQuery>(back.get())->identifier(), query.identifier()));
  }
  if (kr::Ref<const kr::Object> made = decode(_QBApplicationIsInstalledQuery::staticClass()))
    readQuery(*rz::cast<_QBApplicationIsInstalledQuery>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(_QBCurrentBundleProxyQuery::staticClass()))
    readQuery(*rz::cast<_QBCurrentBundleProxyQuery>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(_QBQueryResultWithPropertyList::staticClass()))
    (void)again(made.get(), _QBQueryResultWithPropertyList::staticClass());
  if (kr::Ref<const kr::Object> made = decode(QBApplicationWorkspaceObserver::staticClass())) {
    const auto& observer = *rz::cast<QBApplicationWorkspaceObserver>(made.get());
    kr::Ref<const kr::Object> back = again(&observer, QBApplicationWorkspaceObserver::staticClass());
    check(sameText(rz::cast<QBApplicationWorkspaceObserver>(back.get())->uuid().get(), observer.uuid().get()));
  }
  return 0;
}
