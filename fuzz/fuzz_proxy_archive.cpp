// Proxy, query, query-result and observer archives from other processes
// (outside input). The input is decoded once as any query or query result
// (only the allowed classes decode) and once as each class of the older
// object interface that travels: the resource, bundle, application, plug-in
// and VPN plug-in proxies, the plug-in and bundle queries, the unit-list and
// property-list results, the workspace observer, the document proxy and its
// binding query. Whatever is made must be of
// the class asked for and answer every field and its descriptions without a
// crash, with the proxies' records detached (or the shared invalid record)
// and a query never legacy; it must archive again and decode again to an
// object of the same class: an equal query, a plug-in proxy equal by UUID,
// a bundle proxy of the same identity, a document proxy with the same fields
// and token (a document query's proxy is equal only to itself, so its copy is
// compared field by field).
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/proxies/QBBundleQuery.h"
#include "Quaybell/proxies/QBDocumentProxy.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/proxies/QBQuery.h"
#include "base/QBSecureCoding.h"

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

// The plug-in query and result classes, named so that their registrations
// are linked in.
const RZClass* const* pluginClasses() {
  static const RZClass* const classes[] = {
      QBPlugInQueryAll::staticClass(),           QBPlugInQueryAllUnits::staticClass(),
      QBPlugInQueryWithIdentifier::staticClass(), QBPlugInQueryWithURL::staticClass(),
      QBPlugInQueryWithUnits::staticClass(),      QBPlugInQueryWithQueryDictionary::staticClass(),
      QBPlugInQueryAllUnitsResult::staticClass(), nullptr};
  return classes;
}

// Any query or query result, through the classes a query resolver accepts.
kr::Ref<const kr::Object> decodeAnyResult(KRDataRef data) {
  static kr::Ref<KRSetRef> classes = rz::classSet({_QBQuery::staticClass(), _QBQueryResult::staticClass()});
  kr::Ref<const kr::Object> object = RZKeyedUnarchiver::unarchivedObjectOfClasses(classes.get(), data, nullptr);
  check(!object || rz::cast<_QBQuery>(object.get()) || rz::cast<_QBQueryResult>(object.get()));
  return object;
}

void readHookwellProxy(const QBHookwellProxy& proxy) {
  (void)proxy.hookwellDictionary();
  (void)proxy.infoPlist();
  (void)proxy.boundIconsDictionary();
  (void)proxy.pluginCanProvideIcon();
  (void)proxy.platform();
  (void)proxy.teamID();
  (void)proxy._managedPersonas();
  (void)proxy._usesSystemPersona();
  (void)proxy.dataContainerURL();
  for (int64_t scope : {0, 1, 2, 3})
    for (const RZClass* cls : {static_cast<const RZClass*>(nullptr), RZClass::string(), RZClass::dictionary()})
      (void)proxy.objectForInfoDictionaryKey(KRSTR("Kind"), cls, scope);
  check(kr::adopt(proxy.copyDescription()));
}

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
  (void)proxy.QBBundleProxy::objectForInfoDictionaryKey(KRSTR("KRBundleIdentifier"), RZClass::string());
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

// A decoded document proxy answers everything and comes back the same.
void readDocumentProxy(const QBDocumentProxy& proxy) {
  (void)proxy.isImageOrVideo();
  check(proxy.sourceAuditToken() != nullptr);
  (void)proxy.uniqueIdentifier();
  check(kr::adopt(proxy.copyDescription()));
  check(kr::adopt(proxy.copyDebugDescription()));
  kr::Ref<const kr::Object> back = again(&proxy, QBDocumentProxy::staticClass());
  const auto* decoded = rz::cast<QBDocumentProxy>(back.get());
  check(decoded && sameText(decoded->name(), proxy.name()) && sameText(decoded->typeIdentifier(), proxy.typeIdentifier()) &&
        sameText(decoded->MIMEType(), proxy.MIMEType()) && sameText(decoded->URL(), proxy.URL()) &&
        decoded->isContentManaged() == proxy.isContentManaged() &&
        std::memcmp(decoded->sourceAuditToken(), proxy.sourceAuditToken(), sizeof(audit_token_t)) == 0);
}

void readDocumentQuery(const _QBDocumentProxyBindingQuery& query) {
  check(!query.isLegacy());
  if (query.documentProxy()) readDocumentProxy(*query.documentProxy());
  kr::Ref<const kr::Object> back = again(&query, _QBDocumentProxyBindingQuery::staticClass());
  const auto* decoded = rz::cast<_QBDocumentProxyBindingQuery>(back.get());
  check(decoded && decoded->style() == query.style() && sameText(decoded->handlerRank(), query.handlerRank()) &&
        decoded->yieldClaimBindings() == query.yieldClaimBindings() &&
        (decoded->documentProxy() != nullptr) == (query.documentProxy() != nullptr));
}

// Decoded as any query or result: asked everything its kind answers, then
// archived again to an object of its class, equal where the class compares
// values.
void readAnyResult(KRDataRef data) {
  kr::Ref<const kr::Object> object = decodeAnyResult(data);
  if (!object) return;
  if (const auto* proxy = rz::cast<QBHookwellProxy>(object.get())) readHookwellProxy(*proxy);
  if (const auto* list = rz::cast<_QBQueryResultWithPropertyList>(object.get()))
    (void)list->propertyListWithClass(RZClass::dictionary(), RZClass::string());

  kr::Ref<KRDataRef> archived = RZKeyedArchiver::archivedDataWithRootObject(object.get(), true, nullptr);
  check(archived != nullptr);
  kr::Ref<const kr::Object> second = decodeAnyResult(archived.get());
  check(second != nullptr);
  check(rz::classOf(second.get()) == rz::classOf(object.get()));
  if (const auto* document = rz::cast<_QBDocumentProxyBindingQuery>(object.get())) {
    readDocumentQuery(*document);
  } else if (const auto* query = rz::cast<_QBQuery>(object.get())) {
    check(!query->isLegacy());
    // An identifier query without an identifier is equal to nothing, itself
    // included.
    const auto* byIdentifier = rz::cast<_QBApplicationProxyForIdentifierQuery>(object.get());
    if (!byIdentifier || byIdentifier->identifier()) check(KREqual(second.get(), object.get()));
    check(KRHash(second.get()) == KRHash(object.get()));
  }
  if (const auto* proxy = rz::cast<QBHookwellProxy>(object.get()); proxy && proxy->pluginUUID())
    check(KREqual(second.get(), object.get()));
}

// Whether the archive's root is the null entry: what archiving nothing
// makes, which decodes to nothing without an error.
bool rootIsNull(KRDataRef data) {
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return false;
  KRTypeRef top = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get())), KRSTR("$top"));
  if (!top || KRGetTypeID(top) != KRDictionaryGetTypeID()) return false;
  KRTypeRef root = KRDictionaryGetValue(static_cast<KRDictionaryRef>(top), KRSTR("root"));
  if (!root || KRGetTypeID(root) != KRArrayGetTypeID() || KRArrayGetCount(static_cast<KRArrayRef>(root)) != 1)
    return false;
  KRTypeRef index = KRArrayGetValueAtIndex(static_cast<KRArrayRef>(root), 0);
  int64_t value = -1;
  return KRGetTypeID(index) == KRNumberGetTypeID() &&
         KRNumberGetValue(static_cast<KRNumberRef>(index), kKRNumberSInt64Type, &value) && value == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);
  for (const RZClass* const* cls = pluginClasses(); *cls; ++cls) (void)*cls;
  quiet->clear();
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));
  readAnyResult(data.get());

  auto decode = [&](const RZClass* cls) {
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> made = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, data.get(), &error);
    check(!made || rz::isKindOf(made.get(), cls));
    // Nothing without an error only for an archive of nothing.
    check(made || error || rootIsNull(data.get()));
    return made;
  };
  if (kr::Ref<const kr::Object> made = decode(QBApplicationProxy::staticClass())) {
    readApplicationProxy(*rz::cast<QBApplicationProxy>(made.get()));
    readBundleProxy(*rz::cast<QBBundleProxy>(made.get()));
  }
  if (kr::Ref<const kr::Object> made = decode(QBHookwellProxy::staticClass())) {
    readHookwellProxy(*rz::cast<QBHookwellProxy>(made.get()));
    readBundleProxy(*rz::cast<QBBundleProxy>(made.get()));
  }
  if (kr::Ref<const kr::Object> made = decode(QBVPNPluginProxy::staticClass()))
    readBundleProxy(*rz::cast<QBBundleProxy>(made.get()));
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
  if (kr::Ref<const kr::Object> made = decode(QBDocumentProxy::staticClass()))
    readDocumentProxy(*rz::cast<QBDocumentProxy>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(_QBDocumentProxyBindingQuery::staticClass()))
    readDocumentQuery(*rz::cast<_QBDocumentProxyBindingQuery>(made.get()));
  if (kr::Ref<const kr::Object> made = decode(QBApplicationWorkspaceObserver::staticClass())) {
    const auto& observer = *rz::cast<QBApplicationWorkspaceObserver>(made.get());
    kr::Ref<const kr::Object> back = again(&observer, QBApplicationWorkspaceObserver::staticClass());
    check(sameText(rz::cast<QBApplicationWorkspaceObserver>(back.get())->uuid().get(), observer.uuid().get()));
  }
  return 0;
}
