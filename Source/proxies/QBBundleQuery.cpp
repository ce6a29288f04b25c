// The bundle and application queries: their values, equality, coding and
// enumerations over the viable bundles of the database.
#include "Quaybell/proxies/QBBundleQuery.h"

#include <unistd.h>

#include <mutex>

#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/security/QBApplicationRestrictionsManager.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXString.h"
#include "base/QBErrors.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "proxies/QBBundleQuerySupport.h"
#include "proxies/QBProxySupport.h"

// Answers bundle and application queries by handing results one at a time to a caller's block,
// which gets either a result or an error. Each query is a small value object that can be compared
// and archived, and most of the work happens in its enumeration method. The searches open a
// database context, walk or look up bundles, build a proxy and pass it through prepareForPeer
// before the block sees it. A null connection means the query runs for the process itself, and a
// non-null one means the results are for a peer. In the walks over viable bundles, a block that
// returns false ends the walk.
RZ_REGISTER_CLASS(_QBBundleQuery, _QBQuery);
RZ_REGISTER_CLASS(_QBCurrentBundleProxyQuery, _QBBundleQuery);
RZ_REGISTER_CLASS(_QBBundleProxiesOfTypeQuery, _QBBundleQuery);
RZ_REGISTER_CLASS(_QBApplicationProxiesOfTypeQuery, _QBBundleQuery);
RZ_REGISTER_CLASS(_QBApplicationProxiesWithFlagsQuery, _QBBundleQuery);
RZ_REGISTER_CLASS(_QBApplicationProxyForIdentifierQuery, _QBBundleQuery);
RZ_REGISTER_CLASS(_QBApplicationIsInstalledQuery, _QBQuery);


namespace {

// The line recorded is the one in this helper, so the function name passed in is what tells the
// call sites apart.
kr::Ref<const RZError> osStatusError(int64_t code, const char* function) {
  return Quaybell::makeRZError(RZOSStatusErrorDomain, code, function, __LINE__);
}

// Reduces the connection to whether there is one. The qualified name is needed to reach the
// namespace's function, which this overload would otherwise hide.
void prepareForPeer(const QBApplicationProxy* proxy, RZDWQConnection* connection) {
  Quaybell::Proxies::prepareForPeer(proxy, connection != nullptr);
}

// The database context of an enumeration; without one the block gets the
// opening's error, and null is answered.
QBContext* openContext(Quaybell::Database::Context& scoped, const _QBQuery::ResultBlock& block) {
  // The conversion yields the context or null. The Context object belongs to the caller because
  // the returned pointer is used after this helper has returned.
  QBContext* context = scoped;
  if (!context) block(nullptr, scoped.error());
  return context;
}

// A string under key (null when absent); false when the coder has failed.
bool decodeString(RZCoder& coder, KRStringRef key, kr::Ref<KRStringRef>* out) {
  kr::Ref<const kr::Object> value = qb_decodeObjectOfClass(coder, RZClass::string(), key);
  // The error is tested before out is written, so a failed decode leaves the caller's reference as
  // it was.
  if (coder.error()) return false;
  *out = kr::Ref<KRStringRef>(static_cast<KRStringRef>(static_cast<const void*>(value.get())));
  return true;
}

// Two null strings count as equal, while a null and a non-null string do not.
bool stringsEqual(KRStringRef a, KRStringRef b) { return a == b || (a && b && KREqual(a, b)); }

// The shared engine of the application searches: every viable application
// with an identifier that the filter accepts, as a proxy.
void yieldAppsMatchingSearch(RZDWQConnection* connection, const _QBQuery::ResultBlock& block,
                             const std::function<bool(_QBDatabase*, QBBundleID, const QBBundleData*)>& filter) {
  Quaybell::Database::Context scoped;
  QBContext* context = openContext(scoped, block);
  if (!context) return;
  const OSStatus status =
      _QBEnumerateViableBundlesOfClass(context, kQBBundleClassApplication, [&](QBBundleID unit, const QBBundleData* data, bool* stop) {
        // The null test comes first so that filters may read data without checking it. Bundles
        // whose identifier is 0 are dropped before the filter is asked.
        if (!data || data->base.exactIdentifier == 0 || !filter(context->db.get(), unit, data)) return;
        QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyWithBundleUnitID(unit, context);
        // A unit for which no proxy can be made is skipped, and the walk goes on with the next
        // one.
        if (!proxy) return;
        // This has to come before the block, which may pass the proxy on as soon as it gets it.
        prepareForPeer(proxy.get(), connection);
        if (!block(proxy.get(), nullptr)) *stop = true;
      });
  // The error comes as a last call, so the block may already have received results by then.
  if (status != 0) block(nullptr, osStatusError(status, "yieldAppsMatchingSearch").get());
}

template <class T>
const T* sameClass(const _QBQuery& other) {
  return rz::cast<T>(&other);
}

}  // namespace

// ---- The current bundle -------------------------------------------------------------------------

const _QBCurrentBundleProxyQuery* _QBCurrentBundleProxyQuery::currentBundleProxyQuery() {
  // One object serves all callers, since this query has no values of its own. It is created on
  // first use, under the language's guarantee for function statics, and is not deleted.
  static const _QBCurrentBundleProxyQuery* query = new _QBCurrentBundleProxyQuery();
  return query;
}

kr::Ref<const _QBCurrentBundleProxyQuery> _QBCurrentBundleProxyQuery::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  // Decoding also ends at the shared object. It is wrapped without adopt because the static keeps
  // the reference that came with its creation.
  return kr::Ref<const _QBCurrentBundleProxyQuery>(currentBundleProxyQuery());
}

void _QBCurrentBundleProxyQuery::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                             const ResultBlock& block) const {
  kr::Ref<KRURLRef> url = connection ? kr::adopt(_QBCopyBundleURLForDWQConnection(connection->dwqConnection(), 1))
                                     : kr::Ref<KRURLRef>(_QBGetMainBundleURL());
  if (!url) {
    block(nullptr, osStatusError(kQBDirectoryNotFoundErr, "-[_QBCurrentBundleProxyQuery _enumerateWithDWQConnection:block:]").get());
    return;
  }
  kr::Ref<const RZError> error;
  kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyForURL(url.get(), &error);
  if (proxy) error = nullptr;
  prepareForPeer(rz::cast<QBApplicationProxy>(proxy.get()), connection);
  block(proxy.get(), error.get());
}

// ---- Bundle proxies of a type -------------------------------------------------------------------------

kr::Ref<const _QBBundleProxiesOfTypeQuery> _QBBundleProxiesOfTypeQuery::queryWithType(QBProxyBundleType type) {
  if (type == QBBundleTypeHookwellPlugin)
    Quaybell::Proxies::raiseInvalidParameter(__PRETTY_FUNCTION__, "QBBundleQuery", "type != QBBundleTypeHookwellPlugin");
  return kr::Ref<const _QBBundleProxiesOfTypeQuery>::adopt(new _QBBundleProxiesOfTypeQuery(type));
}

kr::Ref<const _QBBundleProxiesOfTypeQuery> _QBBundleProxiesOfTypeQuery::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  const int64_t type = coder.decodeInt64ForKey(KRSTR("type"));
  if (coder.error()) return nullptr;
  // An archive is outside input: a plug-in type is refused as the factory
  // refuses it, without ending the process.
  if (type == int64_t(QBBundleTypeHookwellPlugin)) {
    coder.failWithError(Quaybell::makeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                              "-[_QBBundleProxiesOfTypeQuery initWithCoder:]", __LINE__)
                            .get());
    return nullptr;
  }
  // Built directly, not through queryWithType, because the one type the factory rejects has been
  // handled above.
  return kr::Ref<const _QBBundleProxiesOfTypeQuery>::adopt(new _QBBundleProxiesOfTypeQuery(QBProxyBundleType(type)));
}

void _QBBundleProxiesOfTypeQuery::encodeWithCoder(RZCoder& coder) const {
  _QBBundleQuery::encodeWithCoder(coder);
  coder.encodeInt64(int64_t(type_), KRSTR("type"));
}

bool _QBBundleProxiesOfTypeQuery::fieldsEqual(const _QBQuery& other) const noexcept {
  // The cast gives null for a query of another class, which makes the comparison false before any
  // field is read.
  const auto* query = sameClass<_QBBundleProxiesOfTypeQuery>(other);
  return query && query->type_ == type_;
}

// Decides whether one bundle belongs to type_. For example, an application with the placeholder
// flag and no launch prohibition passes for AnyApplication and PlaceholderApplication but fails
// for Application. Adding the prohibited flag leaves only AnyApplication.
bool _QBBundleProxiesOfTypeQuery::bundleUnitMeetsRequirements(QBBundleID unit, const QBBundleData* data,
                                                              QBContext* context) const {
  if (!context || !context->db || !data || !unit) return false;
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(context->db->store(), data->base.exactIdentifier));
  // A bundle whose identifier cannot be read is refused for every type, although only the
  // unrestricted case uses the string.
  if (!identifier) return false;
  const bool application = data->_clas == kQBBundleClassApplication;
  const bool placeholder = data->_bundleFlags & kQBBundleFlagPlaceholder;
  const bool prohibited = data->_bundleFlags & kQBBundleFlagLaunchProhibited;
  switch (type_) {
    case QBBundleTypeAnyApplication:
      return application;
    case QBBundleTypeApplication:
      return application && !placeholder && !prohibited;
    case QBBundleTypePlaceholderApplication:
      return application && placeholder && !prohibited;
    case QBBundleTypeUnrestrictedApplication: {
      if (!application || placeholder || prohibited) return false;
      QBApplicationRestrictionsManager* manager = QBApplicationRestrictionsManager::sharedInstance();
      // Without a restrictions manager the application counts as unrestricted.
      return !(manager && manager->isApplicationRestrictedWithFlags(identifier.get(), 1));
    }
    case QBBundleTypeVPNPlugin:
      return data->_clas == kQBBundleClassVPNPlugin;
    default:
      return false;
  }
}

void _QBBundleProxiesOfTypeQuery::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                              const ResultBlock& block) const {
  // These three types are refused before the database is opened, even though
  // bundleUnitMeetsRequirements has cases for two of them.
  if (type_ == QBBundleTypeNone || type_ == QBBundleTypeUnrestrictedApplication || type_ == QBBundleTypeVPNPlugin) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Process %li requested an unsupported bundle enumeration type.",
                   long(connection ? connection->processIdentifier() : ::getpid()));
    block(nullptr, Quaybell::makeRZError(QBApplicationWorkspaceErrorDomain,
                                         QBApplicationWorkspaceErrorUnsupportedEnumerationType,
                                         "-[_QBBundleProxiesOfTypeQuery _enumerateWithDWQConnection:block:]", __LINE__)
                       .get());
    return;
  }
  Quaybell::Database::Context scoped;
  QBContext* context = openContext(scoped, block);
  if (!context) return;
  const OSStatus status =
      _QBEnumerateViableBundlesOfClass(context, 0, [&](QBBundleID unit, const QBBundleData* data, bool* stop) {
        // The walk is given 0 instead of a class, so the class test rests on this check. Each type
        // that gets this far accepts only the application class, which is why an application proxy
        // is built next.
        if (!bundleUnitMeetsRequirements(unit, data, context)) return;
        QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyWithBundleUnitID(unit, context);
        if (!proxy) {
          QB_LOG_DEFAULT(_QBDefaultLog(), "Failed to create bundleProxy for bundle %lu", static_cast<unsigned long>(unit));
          return;
        }
        // Redaction must be done before the block receives the proxy.
        prepareForPeer(proxy.get(), connection);
        if (!block(proxy.get(), nullptr)) *stop = true;
      });
  if (status != 0)
    block(nullptr, osStatusError(status, "-[_QBBundleProxiesOfTypeQuery _enumerateWithDWQConnection:block:]").get());
}

// ---- Application proxies of a type, with flags --------------------------------------------------------

kr::Ref<const _QBApplicationProxiesOfTypeQuery> _QBApplicationProxiesOfTypeQuery::queryWithType(QBProxyBundleType type) {
  return kr::Ref<const _QBApplicationProxiesOfTypeQuery>::adopt(new _QBApplicationProxiesOfTypeQuery(type));
}

kr::Ref<const _QBApplicationProxiesOfTypeQuery> _QBApplicationProxiesOfTypeQuery::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  const int64_t type = coder.decodeInt64ForKey(KRSTR("type"));
  if (coder.error()) return nullptr;
  // The factory can be used for archived values here because it refuses no type and so cannot
  // raise.
  return queryWithType(QBProxyBundleType(type));
}

void _QBApplicationProxiesOfTypeQuery::encodeWithCoder(RZCoder& coder) const {
  _QBBundleQuery::encodeWithCoder(coder);
  coder.encodeInt64(int64_t(type_), KRSTR("type"));
}

bool _QBApplicationProxiesOfTypeQuery::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto* query = sameClass<_QBApplicationProxiesOfTypeQuery>(other);
  return query && query->type_ == type_;
}

void _QBApplicationProxiesOfTypeQuery::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                                   const ResultBlock& block) const {
  // The filter adds no condition, so what remains are the engine's own: a viable application with
  // an identifier for which a proxy can be made.
  yieldAppsMatchingSearch(connection, block, [](_QBDatabase*, QBBundleID, const QBBundleData*) { return true; });
}

kr::Ref<const _QBApplicationProxiesWithFlagsQuery> _QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(
    uint32_t plistFlags, uint64_t bundleFlags) {
  return kr::Ref<const _QBApplicationProxiesWithFlagsQuery>::adopt(
      new _QBApplicationProxiesWithFlagsQuery(plistFlags, bundleFlags));
}

kr::Ref<const _QBApplicationProxiesWithFlagsQuery> _QBApplicationProxiesWithFlagsQuery::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  const int64_t plist = coder.decodeInt64ForKey(KRSTR("plistFlags"));
  const int64_t bundle = coder.decodeInt64ForKey(KRSTR("bundleFlags"));
  if (coder.error()) return nullptr;
  // The flags travel as signed 64-bit integers and are converted back here. A bundle mask with its
  // top bit set is written as a negative number and returns with the same bits.
  return queryWithPlistFlags(uint32_t(plist), uint64_t(bundle));
}

void _QBApplicationProxiesWithFlagsQuery::encodeWithCoder(RZCoder& coder) const {
  _QBBundleQuery::encodeWithCoder(coder);
  coder.encodeInt64(int64_t(plistFlags_), KRSTR("plistFlags"));
  coder.encodeInt64(int64_t(bundleFlags_), KRSTR("bundleFlags"));
}

bool _QBApplicationProxiesWithFlagsQuery::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto* query = sameClass<_QBApplicationProxiesWithFlagsQuery>(other);
  return query && query->plistFlags_ == plistFlags_ && query->bundleFlags_ == bundleFlags_;
}

void _QBApplicationProxiesWithFlagsQuery::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                                      const ResultBlock& block) const {
  const uint32_t plist = plistFlags_;
  const uint64_t bundle = bundleFlags_;
  yieldAppsMatchingSearch(connection, block, [plist, bundle](_QBDatabase*, QBBundleID, const QBBundleData* data) {
    // Every bit of both masks must be present, and extra bits do no harm. With a plist mask of
    // 0x5, flags of 0x7 match because 0x7 & 0x5 is 0x5, while 0x4 does not. A mask of 0 accepts
    // everything, so two zero masks select all applications the engine passes.
    return (uint32_t(data->_plistContentFlags) & plist) == plist && (uint64_t(data->_bundleFlags) & bundle) == bundle;
  });
}

// ---- The application proxy for an identifier ------------------------------------------------------

_QBApplicationProxyForIdentifierQuery::_QBApplicationProxyForIdentifierQuery(KRStringRef identifier)
    : identifier_(identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr) {}

// A null identifier is accepted here and reported only when the query is enumerated. The
// constructor copies the string, so later changes to a mutable original do not reach the query.
kr::Ref<const _QBApplicationProxyForIdentifierQuery> _QBApplicationProxyForIdentifierQuery::queryWithIdentifier(
    KRStringRef identifier) {
  return kr::Ref<const _QBApplicationProxyForIdentifierQuery>::adopt(new _QBApplicationProxyForIdentifierQuery(identifier));
}

kr::Ref<const _QBApplicationProxyForIdentifierQuery> _QBApplicationProxyForIdentifierQuery::initWithCoder(RZCoder& coder) {
  kr::Ref<KRStringRef> identifier;
  // The base is decoded first, and the string is not read if that fails. An absent string is no
  // failure: it gives a query without an identifier.
  if (!decodeQueryBase(coder) || !decodeString(coder, KRSTR("identifier"), &identifier)) return nullptr;
  return queryWithIdentifier(identifier.get());
}

// The set is created once with no members and kept for the life of the process. Callers borrow it
// and must not release it.
KRSetRef _QBApplicationProxyForIdentifierQuery::alwaysAllowedBundleIdentifiers() {
  static KRSetRef set = KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks);
  return set;
}

bool _QBApplicationProxyForIdentifierQuery::_requiresDatabaseMappingEntitlement() const {
  // As the set is empty, this is true for any query that has an identifier. Without one it is
  // false, and enumeration then ends in an error before touching the database.
  return identifier_ && !KRSetContainsValue(alwaysAllowedBundleIdentifiers(), identifier_.get());
}

void _QBApplicationProxyForIdentifierQuery::encodeWithCoder(RZCoder& coder) const {
  _QBBundleQuery::encodeWithCoder(coder);
  coder.encodeObject(rz::object(identifier_.get()), KRSTR("identifier"));
}

bool _QBApplicationProxyForIdentifierQuery::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto* query = sameClass<_QBApplicationProxyForIdentifierQuery>(other);
  // Both identifiers must be present, so two queries without one do not match here, unlike in
  // _QBApplicationIsInstalledQuery.
  return query && identifier_ && query->identifier_ && KREqual(identifier_.get(), query->identifier_.get());
}

KRHashCode _QBApplicationProxyForIdentifierQuery::fieldsHash() const noexcept {
  return identifier_ ? KRHash(identifier_.get()) : 0;
}

void _QBApplicationProxyForIdentifierQuery::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                                        const ResultBlock& block) const {
  if (!identifier_) {
    block(nullptr, Quaybell::makeRZErrorWithDebugDescription(
                       RZOSStatusErrorDomain, kQBParamErr, "-[_QBApplicationProxyForIdentifierQuery _enumerateWithDWQConnection:block:]",
                       __LINE__, "invalid input parameters")
                       .get());
    return;
  }
  Quaybell::Database::Context scoped;
  QBContext* context = openContext(scoped, block);
  if (!context) return;
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(identifier_.get(), context);
  prepareForPeer(proxy.get(), connection);
  block(proxy.get(), nullptr);
}

// ---- Is installed ------------------------------------------------------------------------------------

_QBApplicationIsInstalledQuery::_QBApplicationIsInstalledQuery(KRStringRef identifier)
    : bundleIdentifier_(identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr) {}

kr::Ref<const _QBApplicationIsInstalledQuery> _QBApplicationIsInstalledQuery::queryWithBundleIdentifier(
    KRStringRef bundleIdentifier) {
  return kr::Ref<const _QBApplicationIsInstalledQuery>::adopt(new _QBApplicationIsInstalledQuery(bundleIdentifier));
}

kr::Ref<const _QBApplicationIsInstalledQuery> _QBApplicationIsInstalledQuery::initWithCoder(RZCoder& coder) {
  kr::Ref<KRStringRef> identifier;
  if (!decodeQueryBase(coder) || !decodeString(coder, KRSTR("bundleIdentifier"), &identifier)) return nullptr;
  return queryWithBundleIdentifier(identifier.get());
}

void _QBApplicationIsInstalledQuery::encodeWithCoder(RZCoder& coder) const {
  _QBQuery::encodeWithCoder(coder);
  coder.encodeObject(rz::object(bundleIdentifier_.get()), KRSTR("bundleIdentifier"));
}

bool _QBApplicationIsInstalledQuery::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto* query = sameClass<_QBApplicationIsInstalledQuery>(other);
  // Goes through stringsEqual, so two queries that both lack an identifier are equal. This agrees
  // with fieldsHash, which gives 0 for each of them.
  return query && stringsEqual(bundleIdentifier_.get(), query->bundleIdentifier_.get());
}

KRHashCode _QBApplicationIsInstalledQuery::fieldsHash() const noexcept {
  return bundleIdentifier_ ? KRHash(bundleIdentifier_.get()) : 0;
}

void _QBApplicationIsInstalledQuery::_enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const {
  if (!bundleIdentifier_) {
    block(nullptr, osStatusError(kQBPermissionErr, "-[_QBApplicationIsInstalledQuery _enumerateWithDWQConnection:block:]").get());
    return;
  }
  Quaybell::Database::Context scoped;
  QBContext* context = openContext(scoped, block);
  if (!context) return;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  OSStatus status = _QBBundleFindWithInfo(context, 0, bundleIdentifier_.get(), false, kQBBundleClassApplication, 0,
                                          QBVersionNumber{}, &unit, &data);
  if (status != 0)
    status = _QBBundleFindWithInfo(context, 0, bundleIdentifier_.get(), false, kQBBundleClassApplication, 0x400,
                                   QBVersionNumber{}, &unit, &data);
  if (status != 0) return;
  kr::Ref<const _QBQueryResultWithPropertyList> result =
      _QBQueryResultWithPropertyList::initWithPropertyList(Quaybell::Proxies::boolean(data != nullptr).get());
  block(result.get(), nullptr);
}

// Does nothing for the process's own results, for a null proxy or for a proxy without a record.
// Callers can therefore pass the outcome of a failed lookup or cast without testing it. The order
// of the tests matters, since the record is asked for only once the proxy is known to exist.
void Quaybell::Proxies::prepareForPeer(const QBApplicationProxy* proxy, bool forPeer) {
  if (!forPeer || !proxy || !proxy->correspondingApplicationRecord()) return;
  if (kr::Ref<const _QBApplicationSensitiveDataProxy> data =
          proxy->correspondingApplicationRecord()->sensitiveDataProxy())
    data->redact();
}
