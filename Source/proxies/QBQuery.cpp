// The query base, the property-list result, the local resolver and the
// shared query context.
#include "Quaybell/proxies/QBQuery.h"

#include <mutex>

#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBSession.h"
#include "base/QBAssertions.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "base/QBSecureCoding.h"

RZ_REGISTER_CLASS(_QBQuery, RZObject);
RZ_REGISTER_CLASS(_QBQueryResultWithPropertyList, _QBQueryResult);
RZ_REGISTER_CLASS(_QBQueryResolving, RZObject);
RZ_REGISTER_CLASS(_QBLocalQueryResolver, _QBQueryResolving);
RZ_REGISTER_CLASS(_QBQueryContext, RZObject);

// ---- _QBQuery ----------------------------------------------------------------------------------------------

bool _QBQuery::equals(const kr::Object& other) const noexcept {
  if (this == &other) return true;
  const auto* query = rz::cast<_QBQuery>(&other);
  // The class takes part, as it does in the hash: queries of two classes
  // without fields are different questions.
  if (!query || query->rzClass() != rzClass()) return false;
  // Both objects have the same class by now, so an override of fieldsEqual may downcast its
  // argument.
  return query->legacy_ == legacy_ && fieldsEqual(*query);
}

// Mixes the same three things that equals compares, so equal queries hash alike, which sets and
// dictionaries keyed by queries depend on. With the class at 0x1000 and a fieldsHash of 0, a plain
// query hashes to 0x100 and a legacy one to 0x101.
KRHashCode _QBQuery::hash() const noexcept {
  return KRHashCode(reinterpret_cast<uintptr_t>(rzClass()) >> 4) ^ KRHashCode(legacy_ ? 1 : 0) ^ fieldsHash();
}

// With no fields of its own the base leaves equality to the class and the legacy flag. A subclass
// that adds fields must override this together with fieldsHash, or equals and hash will disagree.
bool _QBQuery::fieldsEqual(const _QBQuery&) const noexcept { return true; }

// The base writes nothing, so a subclass has to write its own fields if an archived copy is to
// carry them.
void _QBQuery::encodeWithCoder(RZCoder&) const {}

// The answer for a query class that does not override this: a single call with a null result and
// an error, which makes the local resolver fail the whole set.
void _QBQuery::_enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const {
  block(nullptr, _QBMakeRZError(RZOSStatusErrorDomain, kQBUnimplementedErr, nullptr).get());
}

// ---- _QBQueryResultWithPropertyList ------------------------------------------------------------------------

kr::Ref<const _QBQueryResultWithPropertyList> _QBQueryResultWithPropertyList::initWithPropertyList(
    const kr::Object* propertyList) {
  return kr::Ref<const _QBQueryResultWithPropertyList>::adopt(
      new _QBQueryResultWithPropertyList(kr::Ref<const kr::Object>(propertyList)));
}

// The superclass part goes first, in the order initWithCoder reads it back, and the key must match
// the one used there.
void _QBQueryResultWithPropertyList::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  coder.encodeObject(propertyList_.get(), KRSTR("propertyList"));
}

kr::Ref<const _QBQueryResultWithPropertyList> _QBQueryResultWithPropertyList::initWithCoder(RZCoder& coder) {
  if (!decodeQueryResultBase(coder)) return nullptr;
  kr::Ref<const kr::Object> list = qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(),
                                                                      ZRZGetPropertyListClasses(), KRSTR("propertyList"));
  // The coder's error decides, not the list: a null list without an error still yields a result,
  // whose propertyListWithClass then answers null.
  if (coder.error()) return nullptr;
  return initWithPropertyList(list.get());
}

// Works as a check, not a filter: the answer is the whole stored list or null. With the string
// class as valuesOfClass, a dictionary holding one string and one number answers null, not the
// string alone. An empty container passes, having no element to fail.
kr::Ref<const kr::Object> _QBQueryResultWithPropertyList::propertyListWithClass(const RZClass* cls,
                                                                               const RZClass* valuesOfClass) const {
  const kr::Object* list = propertyList_.get();
  if (!list) return nullptr;
  if (cls && !rz::isKindOf(list, cls)) return nullptr;
  // A null valuesOfClass asks for no look at the elements, so dictionary keys go unchecked too.
  if (!valuesOfClass) return propertyList_;
  if (list->typeID() == KRDictionaryGetTypeID()) {
    auto dictionary = static_cast<KRDictionaryRef>(static_cast<const void*>(list));
    const KRIndex count = KRDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (KRIndex i = 0; i < count; ++i) {
      // Keys must be strings even though the caller names a class only for the values.
      if (!rz::isKindOf(static_cast<const kr::Object*>(keys[size_t(i)]), RZClass::string()) ||
          !rz::isKindOf(static_cast<const kr::Object*>(values[size_t(i)]), valuesOfClass))
        return nullptr;
    }
  } else if (list->typeID() == KRArrayGetTypeID()) {
    auto array = static_cast<KRArrayRef>(static_cast<const void*>(list));
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i)
      if (!rz::isKindOf(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i)), valuesOfClass))
        return nullptr;
  }
  // A value that is neither a dictionary nor an array also arrives here; it has no elements, so
  // only cls was applied to it.
  return propertyList_;
}

// ---- _QBLocalQueryResolver ---------------------------------------------------------------------------------

kr::Ref<const _QBLocalQueryResolver> _QBLocalQueryResolver::make() {
  return kr::Ref<const _QBLocalQueryResolver>::adopt(new _QBLocalQueryResolver);
}

// All or nothing: each query is run in turn and its results gathered in an array, and the first
// query that fails ends the loop and discards what earlier ones gave. On success every member of
// the set is a key, with an empty array where the query produced nothing.
kr::Ref<KRDictionaryRef> _QBLocalQueryResolver::_resolveQueries(KRSetRef queries, RZDWQConnection* connection,
                                                               kr::Ref<const RZError>* error) const {
  // In the server process, when a shared execution context exists, the calling thread must be
  // active in it before any query runs.
  if (__QBDefaultsGetSharedInstance()->isServer())
    if (QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance())
      execution->assertActiveForThisThread("-[_QBLocalQueryResolver _resolveQueries:DWQConnection:error:]");

  kr::Ref<KRMutableDictionaryRef> resolved = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const KRIndex count = queries ? KRSetGetCount(queries) : 0;
  std::vector<const void*> members(static_cast<size_t>(count));
  if (count) KRSetGetValues(queries, members.data());
  kr::Ref<const RZError> failure;
  for (const void* member : members) {
    const auto* query = rz::cast<_QBQuery>(static_cast<const kr::Object*>(member));
    // The array doubles as the success flag: it becomes null once the query reports a failure.
    kr::Ref<KRMutableArrayRef> results = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    // A result counts even if an error comes with it, and that error is dropped. A null result
    // fails the query, and the null check keeps later results from being appended to the dropped
    // array.
    _enumerateResolvedResultsOfQuery(query, connection, [&](const _QBQueryResult* result, const RZError* e, bool*) {
      if (result) {
        if (results) KRArrayAppendValue(results.get(), static_cast<const kr::Object*>(result));
      } else {
        results = nullptr;
        // The error is held in a Ref because its sender may release it as soon as the block
        // returns, as the base query's temporary does.
        failure = kr::Ref<const RZError>(e);
      }
    });
    if (!results) {
      if (error) *error = std::move(failure);
      return nullptr;
    }
    kr::Ref<KRArrayRef> frozen = kr::adopt(KRArrayCreateCopy(nullptr, results.get()));
    // The key is the caller's own member, not the decoded copy that may have run in its place, so
    // callers look up results with the query they passed.
    KRDictionarySetValue(resolved.get(), member, frozen.get());
  }
  return kr::adopt(KRDictionaryCreateCopy(nullptr, resolved.get()));
}

void _QBLocalQueryResolver::_enumerateResolvedResultsOfQuery(const _QBQuery* query, RZDWQConnection* connection,
                                                            const _QBQueryEnumerationBlock& block) const {
  // A null query stays null here and returns below without calling the block.
  kr::Ref<const _QBQuery> running(query);
  if (query && __QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) {
    // The test configuration proves that every query survives the trip to
    // another process.
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(query, true, &error);
    if (!data) {
      QB_LOG_ERROR(_QBDefaultLog(), "Failed to encode query: %@", error.get());
    } else {
      // A failed decoding leaves running null, so nothing is enumerated, whereas a failed encoding
      // above keeps the original query running.
      kr::Ref<const kr::Object> decoded = qb_unarchivedObjectOfClass(_QBQuery::staticClass(), data.get(), &error);
      running = kr::Ref<const _QBQuery>(rz::cast<_QBQuery>(decoded.get()));
      if (!running) QB_LOG_ERROR(_QBDefaultLog(), "Failed to decode query: %@", error.get());
    }
  }
  if (!running) return;
  // The lambda captures stop and block by reference, so a query must make all its calls before
  // _enumerateWithDWQConnection returns.
  bool stop = false;
  running->_enumerateWithDWQConnection(connection, [&](const _QBQueryResult* result, const RZError* error) {
    // The flag is tested before each call, so a query that carries on after being told to stop no
    // longer reaches the block.
    if (!stop) block(result, error, &stop);
    // An error without a result ends the enumeration even if the block did not ask for it; an
    // error beside a result does not.
    if (error && !result) stop = true;
    return !stop;
  });
}

// ---- _QBQueryContext ---------------------------------------------------------------------------------------

struct QueryContextMaker {
  static _QBQueryContext* make() {
    // The check comes before construction, so a process that may not map the database raises an
    // assertion instead of getting a context.
    if (!_QBCurrentProcessMayMapDatabase())
      Quaybell::raiseAssertionFailure(
          "-[_QBQueryContext _init]", "_QBQueryContext",
          "Attempted to create DWQ-based _QBQueryContext on a platform that never requires it. Why?");
    return new _QBQueryContext(kr::Ref<const _QBQueryResolving>(_QBLocalQueryResolver::make().get()));
  }
};

const _QBQueryContext& _QBQueryContext::defaultContext() {
  // The language runs this initializer once, even when several threads make the first call
  // together. The object is never deleted, so the returned reference stays valid until the process
  // ends.
  static const _QBQueryContext* const shared = QueryContextMaker::make();
  return *shared;
}

// A null set is a programming error and raises, while an empty one comes back as null with
// kQBParamErr from _resolveQueries.
kr::Ref<KRDictionaryRef> _QBQueryContext::resolveQueries(KRSetRef queries, kr::Ref<const RZError>* error) const {
  QB_REQUIRE_PARAMETER(queries != nullptr, "queries != nil", "_QBQueryContext");
  kr::Ref<const RZError> failure;
  kr::Ref<KRDictionaryRef> resolved = _resolveQueries(queries, nullptr, &failure);
  // The caller's error is written only on failure, so it must be judged by the null return and not
  // by its own value.
  if (!resolved && error) *error = std::move(failure);
  return resolved;
}

kr::Ref<KRDictionaryRef> _QBQueryContext::_resolveQueries(KRSetRef queries, RZDWQConnection* connection,
                                                         kr::Ref<const RZError>* error) const {
  if (!resolver_) Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "_QBQueryContext", "Could not get query resolver");
  // The local resolver would answer an empty set with an empty dictionary; here it is refused, so
  // a non-null answer holds at least one query.
  if (!queries || KRSetGetCount(queries) == 0) {
    if (error)
      *error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__,
                                                         __LINE__, "invalid input parameters");
    return nullptr;
  }
  kr::Ref<const RZError> failure;
  kr::Ref<KRDictionaryRef> resolved = resolver_->_resolveQueries(queries, connection, &failure);
  if (!resolved && error) *error = std::move(failure);
  return resolved;
}

// Results go straight to the block as the query produces them, with no array or dictionary built.
// The block can end the run through its stop flag and must expect a null result when the query
// fails.
void _QBQueryContext::enumerateResolvedResultsOfQuery(const _QBQuery* query,
                                                      const _QBQueryEnumerationBlock& block) const {
  QB_REQUIRE_PARAMETER(query != nullptr, "query != nil", "_QBQueryContext");
  QB_REQUIRE_PARAMETER(bool(block), "block != nil", "_QBQueryContext");
  if (!resolver_) Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "_QBQueryContext", "Could not get query resolver");
  resolver_->_enumerateResolvedResultsOfQuery(query, nullptr, block);
}

// The caller owns the returned string. The DWQ part is a constant and reflects no state of the
// object.
KRStringRef _QBQueryContext::copyDebugDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> { DWQ: %@ }"), rzClass()->nameString(),
                                  static_cast<const void*>(this), KRSTR("never"));
}
