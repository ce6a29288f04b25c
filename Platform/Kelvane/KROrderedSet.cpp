// Immutable and mutable ordered sets.
#include "Kelvane/KROrderedSet.h"

#include "KRHashedSet.h"

namespace kr {

// Exposes an ordered set as C functions over the shared HashedSet machinery. OrderedSet adds just
// its type ID and messages; lookup, storage and removal come from the base class. Functions given
// an existing set pass the reference through oset or mutableOSet before touching it. Positions are
// zero-based and signed, and a negative result from find means the value is absent.
class OrderedSet final : public HashedSet {
 public:
  static constexpr const char* kWrongTypeMessage = "not an ordered set";
  static constexpr const char* kImmutableMessage = "the ordered set is immutable";
  static KRTypeID staticTypeID() {
    // A function-local static registers the class once, on first use, even when several threads
    // arrive together.
    static KRTypeID id = registerBuiltinClass("KROrderedSet");
    return id;
  }
  OrderedSet(const ValueCallbacks& cb, bool isMutable) : HashedSet(staticTypeID(), cb, isMutable, true) {}
};

}  // namespace kr

using kr::OrderedSet;

namespace {

// The default argument is evaluated at the call site, so caller names the public function rather
// than this helper.
const OrderedSet* oset(KROrderedSetRef s, const char* caller = __builtin_FUNCTION()) {
  return kr::checked<OrderedSet>(s, caller);
}
OrderedSet* mutableOSet(KRMutableOrderedSetRef s, const char* caller = __builtin_FUNCTION()) {
  return kr::checkedMutable<OrderedSet>(s, caller);
}

// The limit is exclusive. Removal and lookup pass count(), while insertion passes one more.
void requireIndex(KRIndex idx, KRIndex limit, const char* caller = __builtin_FUNCTION()) {
  if (idx < 0 || idx >= limit) kr::programmingError(caller, "index outside the ordered set");
}


}  // namespace

KRTypeID KROrderedSetGetTypeID(void) { return OrderedSet::staticTypeID(); }

KROrderedSetRef KROrderedSetCreate(KRAllocatorRef, const void** values, KRIndex numValues,
                                   const KRSetCallBacks* callBacks) {
  // A null array is accepted with a count of zero, but not with a positive count.
  if (numValues < 0 || (!values && numValues > 0)) return nullptr;
  return kr::newHashedSet<OrderedSet>(kr::ValueCallbacks::from(callBacks), values, numValues, false);
}

KROrderedSetRef KROrderedSetCreateCopy(KRAllocatorRef, KROrderedSetRef theSet) {
  return kr::immutableCopy(oset(theSet), kr::copyHashedSet<OrderedSet>);
}

KRMutableOrderedSetRef KROrderedSetCreateMutable(KRAllocatorRef, KRIndex capacity, const KRSetCallBacks* callBacks) {
  auto* s = new OrderedSet(kr::ValueCallbacks::from(callBacks), true);
  s->reserve(kr::hintedCapacity(capacity));
  return s;
}

KRMutableOrderedSetRef KROrderedSetCreateMutableCopy(KRAllocatorRef, KRIndex capacity, KROrderedSetRef theSet) {
  OrderedSet* s = kr::copyHashedSet(oset(theSet), true);
  s->reserve(kr::hintedCapacity(capacity));
  return s;
}

KRIndex KROrderedSetGetCount(KROrderedSetRef theSet) { return oset(theSet)->count(); }

Boolean KROrderedSetContainsValue(KROrderedSetRef theSet, const void* value) {
  return oset(theSet)->find(value) >= 0;
}

const void* KROrderedSetGetValueAtIndex(KROrderedSetRef theSet, KRIndex idx) {
  const OrderedSet* s = oset(theSet);
  requireIndex(idx, s->count());
  return s->member(idx);
}

KRIndex KROrderedSetGetIndexOfValue(KROrderedSetRef theSet, const void* value) {
  KRIndex i = oset(theSet)->find(value);
  // Any negative result of find is turned into the public kKRNotFound.
  return i < 0 ? KRIndex(kKRNotFound) : i;
}

void KROrderedSetGetValues(KROrderedSetRef theSet, const void** values) {
  // Nothing here limits n, so the caller's array needs room for the whole set.
  KRIndex n = 0;
  oset(theSet)->forEach([&](const kr::Entry& e) { values[n++] = e.key; });
}

void KROrderedSetApplyFunction(KROrderedSetRef theSet, KRSetApplierFunction applier, void* context) {
  oset(theSet)->forEach([&](const kr::Entry& e) { applier(e.key, context); });
}

void KROrderedSetAddValue(KRMutableOrderedSetRef theSet, const void* value) {
  mutableOSet(theSet)->put(value, true, false);
}

void KROrderedSetInsertValueAtIndex(KRMutableOrderedSetRef theSet, KRIndex idx, const void* value) {
  OrderedSet* s = mutableOSet(theSet);
  // Inserting just past the last member is allowed: with 3 members, indexes 0 to 3 pass and 4 is
  // an error.
  requireIndex(idx, s->count() + 1);
  s->put(value, true, false, idx);
}

void KROrderedSetRemoveValue(KRMutableOrderedSetRef theSet, const void* value) {
  OrderedSet* s = mutableOSet(theSet);
  KRIndex i = s->find(value);
  // Removing an absent value does nothing.
  if (i >= 0) s->removeAt(i);
}

void KROrderedSetRemoveValueAtIndex(KRMutableOrderedSetRef theSet, KRIndex idx) {
  OrderedSet* s = mutableOSet(theSet);
  requireIndex(idx, s->count());
  s->removeAt(idx);
}

void KROrderedSetRemoveAllValues(KRMutableOrderedSetRef theSet) { mutableOSet(theSet)->removeAll(); }
