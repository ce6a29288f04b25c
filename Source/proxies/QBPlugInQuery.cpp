// The plug-in queries: all valid plug-ins, all units, by identifier or UUID,
// by URL, by a unit list; the priority sort, the yield of proxies, the batch
// fetch and the entry function of the workspace's plug-in searches.
#include "Quaybell/proxies/QBPlugInQuery.h"

#include <algorithm>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/filesystem/QBAliasMatching.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXString.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "base/QBSecureCoding.h"
#include "proxies/QBProxyContext.h"

// Finds plug-ins in the database and hands a caller's block proxies or an error. The factory
// methods pick a subclass by search key; its enumeration opens a context, gathers unit numbers and
// passes them to sortPluginIDsAndYield, which can rank them and makes the proxies, while the URL
// query yields its single match itself. Fetching everything through a resolver takes two steps:
// QBPlugInQueryAllUnits returns the unit numbers with the database UUID, then
// QBPlugInQueryWithUnits fetches proxies in slices and refuses if the UUID no longer matches.
// enumeratePluginsMatchingQuery runs a query through the default query context.
RZ_REGISTER_CLASS(QBPlugInQuery, _QBQuery);
RZ_REGISTER_CLASS(QBPlugInQueryAll, QBPlugInQuery);
RZ_REGISTER_CLASS(QBPlugInQueryAllUnits, QBPlugInQuery);
RZ_REGISTER_CLASS(QBPlugInQueryWithIdentifier, QBPlugInQuery);
RZ_REGISTER_CLASS(QBPlugInQueryWithURL, QBPlugInQuery);
RZ_REGISTER_CLASS(QBPlugInQueryWithUnits, QBPlugInQuery);
RZ_REGISTER_CLASS(QBPlugInQueryAllUnitsResult, _QBQueryResult);

using Quaybell::Proxies::OpenedContext;

namespace {

// Reported both for a database UUID that differs and for listed units that are not found. The
// batch fetch takes it, together with the workspace error domain, as a reason to start again.
constexpr int32_t kUnitsMismatchErr = 114;
// The largest number of units asked for in one QBPlugInQueryWithUnits request.
constexpr size_t kBatchSlice = 50;
// Counts the first try too, so at most nine retries follow it.
constexpr int kBatchAttempts = 10;

kr::Ref<const RZError> workspaceError(int64_t code, const char* function, int line, const char* description) {
  return Quaybell::makeRZErrorWithDebugDescription(QBApplicationWorkspaceErrorDomain, code, function, line,
                                                   description);
}

kr::Ref<KRNumberRef> numberOf(uint64_t value) { return kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)); }

// Accepts a number object from 1 to UINT32_MAX. Null, another type, zero, negative and larger
// values return false and leave *unit untouched. The range is checked on the 64-bit value before
// it is narrowed, since 4294967297 cut to 32 bits would become unit 1.
bool unitOf(const void* value, QBPluginID* unit) {
  const auto* object = static_cast<const kr::Object*>(value);
  if (!object || object->typeID() != KRNumberGetTypeID()) return false;
  int64_t number = 0;
  if (!KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &number) || number <= 0 ||
      number > int64_t(UINT32_MAX))
    return false;
  *unit = QBPluginID(number);
  return true;
}

kr::Ref<KRArrayRef> numbersOf(const std::vector<QBPluginID>& units) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, KRIndex(units.size()), &kKRTypeArrayCallBacks));
  for (QBPluginID unit : units) KRArrayAppendValue(array.get(), numberOf(unit).get());
  return kr::adopt(KRArrayCreateCopy(nullptr, array.get()));
}

// Keeps the order of first appearance. The search is linear, so the cost grows with the square of
// the list length.
void appendOnce(std::vector<QBPluginID>& units, QBPluginID unit) {
  if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
}

}  // namespace

// ---- Priority ----------------------------------------------------------------------------------------------

void _QBSortPluginsByPriority(_QBDatabase* db, std::vector<QBPluginID>& units) {
  // A bottom-up merge sort: runs of length width are merged in pairs, and width doubles until one
  // run covers the list. It is stable, because on a tie the unit from the left run is taken first,
  // so units of equal priority keep their incoming order.
  const size_t n = units.size();
  if (n < 2) return;
  std::vector<QBPluginID> merged(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t low = 0; low < n; low += 2 * width) {
      // Both bounds are capped at n. With five units the widths are 1, 2 and 4; in the first pass
      // low = 4 gives middle = high = 5, so the odd unit has no partner run and is just copied
      // across.
      const size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
      size_t left = low, right = middle, out = low;
      while (left < middle && right < high) {
        // The later one goes ahead only on a plain "the other ranks first".
        if (_QBPluginComparePriority_BindableComparitor(db, units[left], units[right]) == -1)
          merged[out++] = units[right++];
        else
          merged[out++] = units[left++];
      }
      while (left < middle) merged[out++] = units[left++];
      while (right < high) merged[out++] = units[right++];
    }
    // A pass fills all n entries of merged, so after the swap units holds the longer runs and the
    // old buffer can be overwritten by the next pass.
    units.swap(merged);
  }
}

// ---- QBPlugInQuery -----------------------------------------------------------------------------------------

kr::Ref<const QBPlugInQuery> QBPlugInQuery::pluginQuery() { return kr::Ref<const QBPlugInQuery>(QBPlugInQueryAll::make().get()); }

// A null identifier is accepted here and reported as kQBParamErr when the query is enumerated.
kr::Ref<const QBPlugInQuery> QBPlugInQuery::pluginQueryWithIdentifier(KRStringRef identifier) {
  return kr::Ref<const QBPlugInQuery>(
      QBPlugInQueryWithIdentifier::_initWithIdentifier(identifier, kQBBindingMapPluginBundleID).get());
}

// Shares the identifier query: the UUID's text is looked up in the UUID binding map instead of the
// bundle identifier map. A null UUID gives a null text, which fails at enumeration like a null
// identifier.
kr::Ref<const QBPlugInQuery> QBPlugInQuery::pluginQueryWithUUID(KRUUIDRef uuid) {
  kr::Ref<KRStringRef> text = uuid ? kr::adopt(KRUUIDCreateString(nullptr, uuid)) : nullptr;
  return kr::Ref<const QBPlugInQuery>(
      QBPlugInQueryWithIdentifier::_initWithIdentifier(text.get(), kQBBindingMapPluginUUID).get());
}

kr::Ref<const QBPlugInQuery> QBPlugInQuery::pluginQueryWithURL(KRURLRef url) {
  return kr::Ref<const QBPlugInQuery>(QBPlugInQueryWithURL::_initWithURL(url).get());
}

kr::Ref<const QBPlugInQuery> QBPlugInQuery::pluginQueryWithQueryDictionary(KRDictionaryRef dictionary,
                                                                           QBPluginFilter filter) {
  return kr::Ref<const QBPlugInQuery>(
      QBPlugInQueryWithQueryDictionary::_initWithQueryDictionary(dictionary, std::move(filter)).get());
}

// Keeps the units that have a record, pass _QBPluginIsValid with an empty filter and pass the
// extension point check. The result is in walk order, not in priority order.
std::vector<QBPluginID> QBPlugInQuery::validPlugins(_QBDatabase* db) {
  std::vector<QBPluginID> units;
  Quaybell::Proxies::forEachPlugin(db, [&](QBPluginID unit) {
    const QBPluginData* data = _QBGetPlugin(db, unit);
    if (data && _QBPluginIsValid(db, unit, data, {}, 0, nullptr) && _QBPluginCheckExtensionPoint(db, unit, data, nullptr))
      units.push_back(unit);
    return true;
  });
  return units;
}

// Serves both the query for all plug-ins and the one for all units; they differ in the
// sortPluginIDsAndYield that the last line reaches. A non-null connection is logged but does not
// stop the enumeration.
void QBPlugInQuery::_enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const {
  if (connection)
    QB_LOG_ERROR(_QBDefaultLog(),
                 "QBPlugInQuery for enumerating all plugins called from a processs that cannot map the database");
  OpenedContext context;
  if (!context) {
    // Keeps the code of the open error but reports it in the OSStatus domain. Without an error
    // object the code is kQBUnknownError.
    const kr::Ref<const RZError> error = context.error();
    block(nullptr, _QBMakeRZError(RZOSStatusErrorDomain, error ? int64_t(error->code()) : int64_t(kQBUnknownError), nullptr).get());
    return;
  }
  sortPluginIDsAndYield(false, validPlugins(context.db()), block, context.get());
}

// Yields in the given order unless sort is set. A false return from yield ends the loop at once. A
// unit whose proxy cannot be made is logged and skipped, so the caller may receive fewer results
// than units and is given no error for the difference.
void QBPlugInQuery::sortPluginIDsAndYield(bool sort, std::vector<QBPluginID> pluginIDs, const ResultBlock& yield,
                                          QBContext* context) const {
  QB_REQUIRE_PARAMETER(bool(yield), "yield != nil", "QBPlugInQuery");
  QB_REQUIRE_PARAMETER(context != nullptr, "context != NULL", "QBPlugInQuery");
  if (sort) _QBSortPluginsByPriority(context->db.get(), pluginIDs);
  for (QBPluginID unit : pluginIDs) {
    kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForPlugin(unit, context);
    if (proxy) {
      if (!yield(proxy.get(), nullptr)) return;
      continue;
    }
    const QBPluginData* data = _QBGetPlugin(context->db.get(), unit);
    // Needed for the log line alone. The record may be missing or have no identifier, hence the
    // placeholder text.
    kr::Ref<KRStringRef> identifier =
        data && data->identifier ? kr::adopt(_VXStringCopyKRString(_QBDatabaseGetStore(context->db.get()), data->identifier))
                                 : kr::makeString("<unknown>");
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to create QBHookwellProxy object (after sorting) for %@ (%llu)",
                 identifier.get(), static_cast<unsigned long long>(unit));
  }
}

// ---- All plug-ins, all units -------------------------------------------------------------------------------

kr::Ref<const QBPlugInQueryAll> QBPlugInQueryAll::make() {
  return kr::Ref<const QBPlugInQueryAll>::adopt(new QBPlugInQueryAll);
}

kr::Ref<const QBPlugInQueryAll> QBPlugInQueryAll::initWithCoder(RZCoder& coder) {
  return decodeQueryBase(coder) ? make() : nullptr;
}

// Fetches the list of units through the resolver first and then their proxies, slice by slice.
// Returns null, and sets *error if it is given, once an attempt fails for a reason that is not
// repeated or the attempts are used up.
kr::Ref<KRArrayRef> QBPlugInQueryAll::resolveExpensiveQueryRemotelyUsingResolver(const _QBQueryResolving& resolver,
                                                                                 kr::Ref<const RZError>* error) const {
  // Sends one query and returns its result array. Null means the resolver gave no answer, while an
  // answer whose value is not an array becomes an empty array, so a caller can tell failure from
  // an absence of results.
  auto resolveOne = [&](const _QBQuery* query, kr::Ref<const RZError>* failure) -> kr::Ref<KRArrayRef> {
    const void* member = static_cast<const kr::Object*>(query);
    kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, &member, 1, &kKRTypeSetCallBacks));
    kr::Ref<KRDictionaryRef> answer = resolver._resolveQueries(set.get(), nullptr, failure);
    if (!answer) return nullptr;
    const void* results = KRDictionaryGetValue(answer.get(), member);
    if (!results && KRDictionaryGetCount(answer.get()) > 0) {
      // The first array of the answer, whatever query it came under.
      std::vector<const void*> values(size_t(KRDictionaryGetCount(answer.get())));
      KRDictionaryGetKeysAndValues(answer.get(), nullptr, values.data());
      results = values.front();
    }
    if (results && static_cast<const kr::Object*>(results)->typeID() == KRArrayGetTypeID())
      return kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(results));
    return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  };

  // One whole attempt. The unit list is fetched afresh each time, because after a database change
  // the old numbers with the old UUID would be refused again.
  auto attempt = [&](kr::Ref<const RZError>* failure) -> kr::Ref<KRArrayRef> {
    kr::Ref<KRArrayRef> first = resolveOne(QBPlugInQueryAllUnits::make().get(), failure);
    const auto* all = first && KRArrayGetCount(first.get()) > 0
                          ? rz::cast<QBPlugInQueryAllUnitsResult>(
                                static_cast<const kr::Object*>(KRArrayGetValueAtIndex(first.get(), 0)))
                          : nullptr;
    // An empty or unexpected first answer ends the attempt. If the resolver set no error either,
    // the loop below gives up instead of retrying.
    if (!all || !all->pluginUnits() || !all->dbUUID()) return nullptr;
    kr::Ref<KRMutableArrayRef> proxies = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    const KRIndex count = KRArrayGetCount(all->pluginUnits());
    for (KRIndex start = 0; start < count; start += KRIndex(kBatchSlice)) {
      // The last slice is cut to what is left: 120 units go out as 50, 50 and, at start = 100,
      // min(50, 20) = 20.
      const KRIndex length = std::min<KRIndex>(KRIndex(kBatchSlice), count - start);
      std::vector<const void*> values(static_cast<size_t>(length));
      KRArrayGetValues(all->pluginUnits(), KRRangeMake(start, length), values.data());
      kr::Ref<KRArrayRef> slice = kr::adopt(KRArrayCreate(nullptr, values.data(), length, &kKRTypeArrayCallBacks));
      kr::Ref<KRArrayRef> found =
          resolveOne(QBPlugInQueryWithUnits::initWithPlugInUnits(slice.get(), all->dbUUID()).get(), failure);
      // A failed slice discards the proxies gathered so far, so a partial list is not returned as
      // if it were complete.
      if (!found) return nullptr;
      KRArrayAppendArray(proxies.get(), found.get(), KRRangeMake(0, KRArrayGetCount(found.get())));
    }
    return kr::adopt(KRArrayCreateCopy(nullptr, proxies.get()));
  };

  kr::Ref<const RZError> last;
  for (int i = 0; i < kBatchAttempts; ++i) {
    if (i > 0) QB_LOG_ERROR(_QBDefaultLog(), "failed batch fetch of all plugins, retrying: %@", last.get());
    // Fresh for each attempt, so an error from an earlier one cannot decide whether this one is
    // repeated.
    kr::Ref<const RZError> failure;
    if (kr::Ref<KRArrayRef> proxies = attempt(&failure)) return proxies;
    last = std::move(failure);
    // Repeats after an interrupted connection or a units mismatch, where a new unit list can
    // succeed. The domain is compared as well, because the same code may mean something else in
    // another domain.
    const bool retry = last && (_QBRZErrorIsDWQConnectionInterrupted(last.get()) ||
                                (last->code() == kUnitsMismatchErr &&
                                 KREqual(last->domain(), QBApplicationWorkspaceErrorDomain)));
    if (!retry) break;
  }
  QB_LOG_ERROR(_QBDefaultLog(), "failed batch fetch of all plugins, giving up: %@", last.get());
  if (error) *error = std::move(last);
  return nullptr;
}

kr::Ref<const QBPlugInQueryAllUnits> QBPlugInQueryAllUnits::make() {
  return kr::Ref<const QBPlugInQueryAllUnits>::adopt(new QBPlugInQueryAllUnits);
}

kr::Ref<const QBPlugInQueryAllUnits> QBPlugInQueryAllUnits::initWithCoder(RZCoder& coder) {
  return decodeQueryBase(coder) ? make() : nullptr;
}

// Yields a single result that carries the unit numbers together with the database's UUID, instead
// of one proxy per unit. The sort flag is ignored, and the return value of yield is dropped
// because nothing follows that it could stop.
void QBPlugInQueryAllUnits::sortPluginIDsAndYield(bool, std::vector<QBPluginID> pluginIDs, const ResultBlock& yield,
                                                  QBContext* context) const {
  QB_REQUIRE_PARAMETER(bool(yield), "yield != nil", "QBPlugInQuery");
  QB_REQUIRE_PARAMETER(context != nullptr, "context != NULL", "QBPlugInQuery");
  kr::Ref<KRUUIDRef> uuid = kr::adopt(_QBDatabaseCopyCacheGUID(context->db.get()));
  kr::Ref<const QBPlugInQueryAllUnitsResult> result =
      QBPlugInQueryAllUnitsResult::initWithPlugInUnits(numbersOf(pluginIDs).get(), uuid.get());
  (void)yield(result.get(), nullptr);
}

// ---- By identifier -----------------------------------------------------------------------------------------

kr::Ref<const QBPlugInQueryWithIdentifier> QBPlugInQueryWithIdentifier::_initWithIdentifier(KRStringRef identifier,
                                                                                           QBBindingMapID map) {
  // The copy keeps equality and hash stable if the caller passed a mutable string and changes it
  // later.
  kr::Ref<KRStringRef> copy = identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr;
  return kr::Ref<const QBPlugInQueryWithIdentifier>::adopt(new QBPlugInQueryWithIdentifier(std::move(copy), map));
}

kr::Ref<const QBPlugInQueryWithIdentifier> QBPlugInQueryWithIdentifier::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("identifier"));
  // The map number is cast without a check here; the enumeration tests it with isBindingMapValid
  // before the map is read.
  const int32_t map = coder.decodeInt32ForKey(KRSTR("bindingMap"));
  if (coder.error()) return nullptr;
  return _initWithIdentifier(static_cast<KRStringRef>(static_cast<const void*>(identifier.get())), QBBindingMapID(map));
}

void QBPlugInQueryWithIdentifier::encodeWithCoder(RZCoder& coder) const {
  QBPlugInQuery::encodeWithCoder(coder);
  coder.encodeObject(identifier_.get(), KRSTR("identifier"));
  coder.encodeInt32(int32_t(map_), KRSTR("bindingMap"));
}

bool QBPlugInQueryWithIdentifier::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto& query = static_cast<const QBPlugInQueryWithIdentifier&>(other);
  if (!identifier_ || !query.identifier_) return !identifier_ && !query.identifier_;
  return KREqual(identifier_.get(), query.identifier_.get());
}

KRHashCode QBPlugInQueryWithIdentifier::fieldsHash() const noexcept {
  return identifier_ ? KRHash(identifier_.get()) : 0;
}

// Checks its input before opening the database, so a null identifier or an invalid map yields
// kQBParamErr even when no context could be opened.
void QBPlugInQueryWithIdentifier::_enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const {
  if (!identifier_ || !isBindingMapValid()) {
    block(nullptr, Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__,
                                                             __LINE__, "invalid bundleIdentifier")
                       .get());
    return;
  }
  OpenedContext context;
  if (!context) {
    block(nullptr, context.error().get());
    return;
  }
  // Filled through appendOnce, so a unit bound more than once to the string is yielded once.
  std::vector<QBPluginID> units;
  // A zero string id means there is nothing to look up in the map. The list then stays empty and
  // the enumeration ends with neither a result nor an error.
  if (const VXStringID string = _QBDatabaseGetStringForKRString(context.db(), identifier_.get(), false))
    _QBDatabaseEnumeratingBindingMap(context.db(), map_, string, [&](uint32_t unit, bool*) { appendOnce(units, unit); });
  sortPluginIDsAndYield(true, std::move(units), block, context.get());
}

// ---- By URL ------------------------------------------------------------------------------------------------

QBPlugInQueryWithURL::QBPlugInQueryWithURL(kr::Ref<KRURLRef> url) : url_(std::move(url)) {
  // The path is derived once here, and equality, hash and search use it instead of the URL. It
  // stays null for a null URL or one that gives no path.
  if (url_) {
    kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url_.get()));
    if (absolute) path_ = kr::adopt(KRURLCopyFileSystemPath(absolute.get(), kKRURLPOSIXPathStyle));
  }
}

kr::Ref<const QBPlugInQueryWithURL> QBPlugInQueryWithURL::_initWithURL(KRURLRef url) {
  return kr::Ref<const QBPlugInQueryWithURL>::adopt(new QBPlugInQueryWithURL(kr::Ref<KRURLRef>(url)));
}

kr::Ref<const QBPlugInQueryWithURL> QBPlugInQueryWithURL::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  kr::Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("bundleURL"));
  if (coder.error()) return nullptr;
  return _initWithURL(static_cast<KRURLRef>(static_cast<const void*>(url.get())));
}

void QBPlugInQueryWithURL::encodeWithCoder(RZCoder& coder) const {
  QBPlugInQuery::encodeWithCoder(coder);
  coder.encodeObject(url_.get(), KRSTR("bundleURL"));
}

// Compares the derived paths, so a relative and an absolute URL that lead to the same path are the
// same query. The cast is unchecked: other must already be known to be of this class.
bool QBPlugInQueryWithURL::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto& query = static_cast<const QBPlugInQueryWithURL&>(other);
  if (!path_ || !query.path_) return !path_ && !query.path_;
  return KREqual(path_.get(), query.path_.get());
}

KRHashCode QBPlugInQueryWithURL::fieldsHash() const noexcept { return path_ ? KRHash(path_.get()) : 0; }

// Walks the plug-ins up to the first match and yields that one. Without a path or a match the
// block is not called, but a failure to open the context is reported in both cases.
void QBPlugInQueryWithURL::_enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const {
  OpenedContext context;
  if (!context) {
    block(nullptr, context.error().get());
    return;
  }
  if (!path_) return;
  _QBDatabase* db = context.db();
  Quaybell::Proxies::forEachPlugin(db, [&](QBPluginID unit) {
    const QBPluginData* data = _QBGetPlugin(db, unit);
    if (!data || !data->base.container) return true;
    const QBContainerData* container = _QBContainerGet(db, data->base.container);
    QBContainerState state = 0;
    // Skips plug-ins whose container record is missing, whose state cannot be checked or whose
    // container is not mounted. A return of 0 is success, and state is looked at just in that
    // case.
    if (!container || _QBContainerCheckState(db, data->base.container, container, &state, nullptr) != 0 ||
        state != kQBContainerStateMounted)
      return true;
    // Tested last, so bookmarks are compared for plug-ins on mounted containers alone. A plug-in
    // without a bookmark cannot match.
    if (!data->base.bookmark || !_QBAliasMatchesPath_NoIO(db, data->base.bookmark, path_.get(), kQBAliasPathMatchEqual))
      return true;
    // A match whose proxy cannot be made is reported as not found, where sortPluginIDsAndYield
    // would log it and go on. The walk ends either way.
    if (kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForPlugin(unit, context.get()))
      (void)block(proxy.get(), nullptr);
    else
      (void)block(nullptr, _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr).get());
    return false;
  });
}

// ---- By unit list ------------------------------------------------------------------------------------------

QBPlugInUnitList QBPlugInUnitList::copying(KRArrayRef units, KRUUIDRef uuid) {
  // Copies the array so that later changes to a mutable one passed in do not reach the list.
  // Either part may be null.
  return {units ? kr::adopt(KRArrayCreateCopy(nullptr, units)) : nullptr, kr::Ref<KRUUIDRef>(uuid)};
}

// Used by both QBPlugInQueryWithUnits and QBPlugInQueryAllUnitsResult, so the two share one
// encoded form. A key changed here must be changed in decode as well.
void QBPlugInUnitList::encode(RZCoder& coder) const {
  coder.encodeObject(rz::object(units.get()), KRSTR("pluginUnits"));
  coder.encodeObject(rz::object(uuid.get()), KRSTR("dbUUID"));
}

// Fills list once both parts have been decoded without a coder error and leaves it unchanged on
// failure. The casts rely on the class passed to the decode helpers.
bool QBPlugInUnitList::decode(RZCoder& coder, QBPlugInUnitList& list) {
  kr::Ref<const kr::Object> units = qb_decodeArrayWithValuesOfClass(coder, RZClass::number(), KRSTR("pluginUnits"));
  kr::Ref<const kr::Object> uuid = qb_decodeObjectOfClass(coder, RZClass::uuid(), KRSTR("dbUUID"));
  if (coder.error()) return false;
  list.units = kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(static_cast<const void*>(units.get())));
  list.uuid = kr::Ref<KRUUIDRef>(static_cast<KRUUIDRef>(static_cast<const void*>(uuid.get())));
  return true;
}

kr::Ref<const QBPlugInQueryWithUnits> QBPlugInQueryWithUnits::initWithPlugInUnits(KRArrayRef units, KRUUIDRef uuid) {
  return kr::Ref<const QBPlugInQueryWithUnits>::adopt(new QBPlugInQueryWithUnits(QBPlugInUnitList::copying(units, uuid)));
}

kr::Ref<const QBPlugInQueryWithUnits> QBPlugInQueryWithUnits::initWithCoder(RZCoder& coder) {
  QBPlugInUnitList list;
  if (!decodeQueryBase(coder) || !QBPlugInUnitList::decode(coder, list)) return nullptr;
  return kr::Ref<const QBPlugInQueryWithUnits>::adopt(new QBPlugInQueryWithUnits(std::move(list)));
}

bool QBPlugInQueryWithUnits::fieldsEqual(const _QBQuery& other) const noexcept {
  const QBPlugInUnitList& theirs = static_cast<const QBPlugInQueryWithUnits&>(other).list_;
  // Two nulls are equal through the pointer test, and a null next to an object is not, so KREqual
  // is reached with two objects.
  auto same = [](const kr::Object* a, const kr::Object* b) { return a == b || (a && b && KREqual(a, b)); };
  return same(rz::object(list_.units.get()), rz::object(theirs.units.get())) &&
         same(rz::object(list_.uuid.get()), rz::object(theirs.uuid.get()));
}

KRHashCode QBPlugInQueryWithUnits::fieldsHash() const noexcept {
  // A null part adds 0. The same two parts decide equality, so equal lists hash alike.
  return (list_.units ? KRHash(list_.units.get()) : 0) ^ (list_.uuid ? KRHash(list_.uuid.get()) : 0);
}

void QBPlugInQueryWithUnits::encodeWithCoder(RZCoder& coder) const {
  QBPlugInQuery::encodeWithCoder(coder);
  list_.encode(coder);
}

// All or nothing: yields the proxies if the listed units are all present in the database the
// numbers were taken from, and otherwise a single kUnitsMismatchErr error.
void QBPlugInQueryWithUnits::_enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const {
  OpenedContext context;
  if (!context) {
    block(nullptr, context.error().get());
    return;
  }
  _QBDatabase* db = context.db();
  // A unit number has meaning within one database; in another the same number may name a different
  // plug-in. A null UUID on either side counts as a mismatch.
  kr::Ref<KRUUIDRef> current = kr::adopt(_QBDatabaseCopyCacheGUID(db));
  if (!list_.uuid || !current || !KREqual(current.get(), list_.uuid.get())) {
    block(nullptr, workspaceError(kUnitsMismatchErr, __PRETTY_FUNCTION__, __LINE__, "DB UUID mismatch").get());
    return;
  }
  // Duplicates are dropped so that the size can be compared with that of found: a list of 7, 7, 9
  // wants two units, not three.
  std::vector<QBPluginID> wanted;
  bool wellFormed = true;
  for (KRIndex i = 0, n = list_.units ? KRArrayGetCount(list_.units.get()) : 0; i < n; ++i) {
    QBPluginID unit = 0;
    if (unitOf(KRArrayGetValueAtIndex(list_.units.get(), i), &unit))
      appendOnce(wanted, unit);
    else
      wellFormed = false;  // a number that names no unit can never be found
  }
  // Follows the walk order of the database, not the order of the list, and is handed on without
  // sorting.
  std::vector<QBPluginID> found;
  Quaybell::Proxies::forEachPlugin(db, [&](QBPluginID unit) {
    if (std::find(wanted.begin(), wanted.end(), unit) != wanted.end()) found.push_back(unit);
    return true;
  });
  // A malformed entry leads to the error even if the remaining units are found. An empty list
  // succeeds with nothing yielded.
  if (wellFormed && found.size() == wanted.size()) {
    if (!found.empty()) sortPluginIDsAndYield(false, std::move(found), block, context.get());
    return;
  }
  std::vector<QBPluginID> missing;
  for (QBPluginID unit : wanted)
    if (std::find(found.begin(), found.end(), unit) == found.end()) missing.push_back(unit);
  QB_LOG_ERROR(_QBDefaultLog(), "QBPlugInQueryWithUnits: missing units %@", numbersOf(missing).get());
  block(nullptr, workspaceError(kUnitsMismatchErr, __PRETTY_FUNCTION__, __LINE__,
                                "specified plugin units were not available")
                     .get());
}

// ---- The unit-list result ----------------------------------------------------------------------------------

kr::Ref<const QBPlugInQueryAllUnitsResult> QBPlugInQueryAllUnitsResult::initWithPlugInUnits(KRArrayRef units,
                                                                                           KRUUIDRef uuid) {
  // Ties the unit numbers to the UUID of their database, which the batch fetch sends back with
  // each slice.
  return kr::Ref<const QBPlugInQueryAllUnitsResult>::adopt(
      new QBPlugInQueryAllUnitsResult(QBPlugInUnitList::copying(units, uuid)));
}

kr::Ref<const QBPlugInQueryAllUnitsResult> QBPlugInQueryAllUnitsResult::initWithCoder(RZCoder& coder) {
  QBPlugInUnitList list;
  if (!decodeQueryResultBase(coder) || !QBPlugInUnitList::decode(coder, list)) return nullptr;
  return kr::Ref<const QBPlugInQueryAllUnitsResult>::adopt(new QBPlugInQueryAllUnitsResult(std::move(list)));
}

void QBPlugInQueryAllUnitsResult::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  list_.encode(coder);
}

// ---- The entry function ------------------------------------------------------------------------------------

void enumeratePluginsMatchingQuery(const QBPlugInQuery* query, const QBPlugInEnumerationBlock& block) {
  // Passes the stop pointer through, so the block itself ends the enumeration by setting it.
  _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
      query, [&](const _QBQueryResult* result, const RZError* error, bool* stop) {
        if (result) {
          block(rz::cast<QBHookwellProxy>(result), nullptr, stop);
          return;
        }
        // Holds the error while the block runs and supplies kQBUnknownError when neither a result
        // nor an error arrived, so the block can rely on getting an error with a null result.
        kr::Ref<const RZError> reported(error);
        if (!reported) reported = _QBMakeRZError(RZOSStatusErrorDomain, kQBUnknownError, nullptr);
        block(nullptr, reported.get(), stop);
      });
}

kr::Ref<const RZError> Quaybell::Proxies::OpenedContext::error() const {
  // Falls back to kQBUnknownError when opening left no error behind, so the enumerations can pass
  // the result straight to their blocks.
  if (error_) return error_;
  return _QBMakeRZError(RZOSStatusErrorDomain, kQBUnknownError, nullptr);
}
