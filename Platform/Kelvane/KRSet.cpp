// Immutable and mutable sets.
#include "Kelvane/KRSet.h"

#include "KRHashedSet.h"

// Implements the set functions as a thin layer over HashedSet, which holds the members and their
// callbacks. Each function that takes a set first passes it through set or mutableSet, then works
// on the checked object. Lookups go through find, which gives a member's index or a negative
// number, and that index is then used to read or remove the member.
const KRSetCallBacks kKRTypeSetCallBacks = {
    0, kr::standardRetain, kr::standardRelease, kr::standardCopyDescription, kr::standardEqual, kr::standardHash};

namespace kr {

class Set final : public HashedSet {
 public:
  static constexpr const char* kWrongTypeMessage = "not a set";
  static constexpr const char* kImmutableMessage = "the set is immutable";
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRSet");
    return id;
  }
  Set(const ValueCallbacks& cb, bool isMutable) : HashedSet(staticTypeID(), cb, isMutable, false) {}
};

}  // namespace kr

using kr::Set;

namespace {

// The default argument is evaluated where set is called, so caller is the name of the public
// function and not of this helper.
const Set* set(KRSetRef s, const char* caller = __builtin_FUNCTION()) { return kr::checked<Set>(s, caller); }
Set* mutableSet(KRMutableSetRef s, const char* caller = __builtin_FUNCTION()) {
  return kr::checkedMutable<Set>(s, caller);
}


}  // namespace

KRTypeID KRSetGetTypeID(void) { return Set::staticTypeID(); }

KRSetRef KRSetCreate(KRAllocatorRef, const void** values, KRIndex numValues, const KRSetCallBacks* callBacks) {
  // A null array is accepted only with a count of 0, which makes an empty set.
  if (numValues < 0 || (!values && numValues > 0)) return nullptr;
  return kr::newHashedSet<Set>(kr::ValueCallbacks::from(callBacks), values, numValues, false);
}

KRSetRef KRSetCreateCopy(KRAllocatorRef, KRSetRef theSet) {
  return kr::immutableCopy(set(theSet), kr::copyHashedSet<Set>);
}

KRMutableSetRef KRSetCreateMutable(KRAllocatorRef, KRIndex capacity, const KRSetCallBacks* callBacks) {
  auto* s = new Set(kr::ValueCallbacks::from(callBacks), true);
  s->reserve(kr::hintedCapacity(capacity));
  return s;
}

KRMutableSetRef KRSetCreateMutableCopy(KRAllocatorRef, KRIndex capacity, KRSetRef theSet) {
  Set* s = kr::copyHashedSet(set(theSet), true);
  s->reserve(kr::hintedCapacity(capacity));
  return s;
}

KRIndex KRSetGetCount(KRSetRef theSet) { return set(theSet)->count(); }

Boolean KRSetContainsValue(KRSetRef theSet, const void* value) { return set(theSet)->find(value) >= 0; }

// Returns the stored member, which can be a different pointer from the one passed when the
// callbacks treat the two as equal. Null can also be a stored member; KRSetGetValueIfPresent tells
// the two cases apart.
const void* KRSetGetValue(KRSetRef theSet, const void* value) {
  const Set* s = set(theSet);
  KRIndex i = s->find(value);
  return i < 0 ? nullptr : s->member(i);
}

Boolean KRSetGetValueIfPresent(KRSetRef theSet, const void* candidate, const void** value) {
  const Set* s = set(theSet);
  KRIndex i = s->find(candidate);
  // When nothing matches, *value is left as it was.
  if (i < 0) return FALSE;
  if (value) *value = s->member(i);
  return TRUE;
}

// The caller's array must have room for KRSetGetCount entries, since no size is passed to check
// against.
void KRSetGetValues(KRSetRef theSet, const void** values) {
  KRIndex n = 0;
  set(theSet)->forEach([&](const kr::Entry& e) { values[n++] = e.key; });
}

void KRSetApplyFunction(KRSetRef theSet, KRSetApplierFunction applier, void* context) {
  set(theSet)->forEach([&](const kr::Entry& e) { applier(e.key, context); });
}

// The two flags tell put whether to insert an absent value and whether to replace an equal member;
// the three functions here differ only in them.
void KRSetAddValue(KRMutableSetRef theSet, const void* value) { mutableSet(theSet)->put(value, true, false); }
void KRSetReplaceValue(KRMutableSetRef theSet, const void* value) { mutableSet(theSet)->put(value, false, true); }
void KRSetSetValue(KRMutableSetRef theSet, const void* value) { mutableSet(theSet)->put(value, true, true); }

void KRSetRemoveValue(KRMutableSetRef theSet, const void* value) {
  Set* s = mutableSet(theSet);
  KRIndex i = s->find(value);
  // Removing a value that is not in the set does nothing.
  if (i >= 0) s->removeAt(i);
}

void KRSetRemoveAllValues(KRMutableSetRef theSet) { mutableSet(theSet)->removeAll(); }
