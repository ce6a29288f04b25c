// Immutable and mutable arrays.
#include "Kelvane/KRArray.h"

#include "KRCollection.h"

#include <algorithm>

// Implements arrays of pointer values whose ownership and comparison are set by a callback table.
// One class serves both forms: a fixed array has its slots in the object's own allocation, a
// mutable one in a vector, and readers go through the same pointer and count for either. The
// public functions first check the object and the index or range, then call the class; most edits
// come down to a single replace operation. Iteration with a block works on a copy, while the
// applier function, searches and sorting work on the array itself.
const KRArrayCallBacks kKRTypeArrayCallBacks = {0, kr::standardRetain, kr::standardRelease,
                                                kr::standardCopyDescription, kr::standardEqual};

namespace kr {

// An immutable array keeps its values right after the object, in the same
// allocation; a mutable one keeps them in a vector. begin_ and count_ say
// where they are in either case (after every change of a mutable array).
class Array final : public Collection {
 public:
  static constexpr const char* kWrongTypeMessage = "not an array";
  static constexpr const char* kImmutableMessage = "the array is immutable";
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRArray");
    return id;
  }
  // An empty mutable array.
  static Array* createMutable(const ValueCallbacks& cb) { return new Array(cb); }
  // An immutable array of n values that the caller sets at once through
  // data(), each an owned reference.
  static Array* createFixed(const ValueCallbacks& cb, KRIndex n) { return new (Inline{size_t(n)}) Array(cb, n); }

  const ValueCallbacks& callbacks() const noexcept { return cb_; }
  KRIndex count() const noexcept { return count_; }
  const void* at(KRIndex i) const noexcept { return begin_[i]; }
  const void* const* values() const noexcept { return begin_; }
  const void** data() noexcept { return begin_; }
  // Reserving may move the vector's storage, so begin_ has to be refreshed even though the count
  // is unchanged.
  void reserve(KRIndex n) {
    if (!isMutable()) return;  // a fixed array never grows
    if (n > 0) values_.reserve(size_t(n));
    sync();
  }

  // Mutable arrays: replaces range by n new values. The new ones are retained
  // before the old ones are released, so a value may be in both.
  void replace(KRRange range, const void* const* newValues, KRIndex n) {
    size_t loc = size_t(range.location), len = size_t(range.length);
    values_.insert(values_.begin() + ptrdiff_t(loc + len), size_t(n), nullptr);
    for (KRIndex i = 0; i < n; ++i) values_[loc + len + size_t(i)] = cb_.retained(newValues[i]);
    for (size_t i = loc; i < loc + len; ++i) cb_.dispose(values_[i]);
    values_.erase(values_.begin() + ptrdiff_t(loc), values_.begin() + ptrdiff_t(loc + len));
    sync();
  }
  void append(const void* v) {
    values_.push_back(cb_.retained(v));
    sync();
  }
  // Takes over n owned values (the mutable array is empty).
  void adopt(const void* const* values, KRIndex n) {
    values_.assign(values, values + n);
    sync();
  }
  // The new value is retained before the old one is released, so setting a slot to the value it
  // already holds cannot destroy it. The storage does not move, so no sync() is needed.
  void set(KRIndex idx, const void* v) {
    const void* old = values_[size_t(idx)];
    values_[size_t(idx)] = cb_.retained(v);
    cb_.dispose(old);
  }
  // The array is already empty and consistent when the releases start, so a release callback that
  // looks at it does not find values that are being disposed of.
  void removeAll() {
    std::vector<const void*> old;
    old.swap(values_);
    sync();
    for (const void* v : old) cb_.dispose(v);
  }

  // The cast relies on the caller having matched the types. Values are compared in order with this
  // array's callbacks, not the other's. The guard limits recursion through nested arrays; when it
  // refuses, the arrays count as unequal.
  bool equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const Array&>(other);
    if (count_ != o.count_) return false;
    NestingGuard guard;
    if (!guard.ok()) return false;
    for (KRIndex i = 0; i < count_; ++i)
      if (!cb_.same(begin_[i], o.begin_[i])) return false;
    return true;
  }
  // Equal arrays have equal counts, so this agrees with equals() without calling into the values.
  // Arrays of the same length all collide.
  KRHashCode hash() const noexcept override { return KRHashCode(count_); }
  void describe(std::string& out, int indent) const override {
    describeList(out, indent, "(", ")", count(), cb_, [this](KRIndex i) { return at(i); });
  }

  // Room for the values of an immutable array after the object.
  struct Inline {
    size_t count;
  };
  // Declaring the Inline form hides the global operator new inside the class, so the ordinary form
  // used by mutable arrays must be declared too.
  static void* operator new(size_t size) { return ::operator new(size); }
  static void* operator new(size_t size, Inline n) { return ::operator new(size + n.count * sizeof(void*)); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
  // Called by the language only when the constructor throws after the Inline allocation; normal
  // destruction uses the form above.
  static void operator delete(void* p, Inline) noexcept { ::operator delete(p); }

 protected:
  void releaseContents() noexcept override {
    for (KRIndex i = 0; i < count_; ++i) cb_.dispose(begin_[i]);
  }

 private:
  explicit Array(const ValueCallbacks& cb) : Collection(staticTypeID(), true), cb_(cb) {}
  // this + 1 is the first byte after the object, where the Inline allocation left room for n
  // pointers. Creating such an array with plain new would make begin_ point outside its memory.
  Array(const ValueCallbacks& cb, KRIndex n)
      : Collection(staticTypeID(), false), begin_(reinterpret_cast<const void**>(this + 1)), count_(n), cb_(cb) {}
  // Must follow anything that can resize or reallocate values_, or readers would use a stale
  // pointer or count.
  void sync() noexcept {
    begin_ = values_.data();
    count_ = KRIndex(values_.size());
  }

  std::vector<const void*> values_;  // mutable arrays only
  const void** begin_ = nullptr;
  KRIndex count_ = 0;
  ValueCallbacks cb_;
};

// Takes over one reference per value from the caller in both forms, so the caller must not release
// them afterwards. The values have to suit kKRTypeArrayCallBacks, which will release them.
Array* adoptArray(const void* const* values, KRIndex n, bool isMutable) {
  ValueCallbacks cb = ValueCallbacks::from(&kKRTypeArrayCallBacks);
  if (isMutable) {
    Array* a = Array::createMutable(cb);
    a->adopt(values, n);
    return a;
  }
  Array* a = Array::createFixed(cb, n);
  std::copy(values, values + n, a->data());
  return a;
}

}  // namespace kr

using kr::Array;

namespace {

// __builtin_FUNCTION() as a default argument is evaluated at the call site, so an error names the
// public function. Helpers that call one another pass caller on to keep that name.
const Array* array(KRArrayRef a, const char* caller = __builtin_FUNCTION()) { return kr::checked<Array>(a, caller); }
Array* mutableArray(KRMutableArrayRef a, const char* caller = __builtin_FUNCTION()) {
  return kr::checkedMutable<Array>(a, caller);
}

const Array* arrayWithRange(KRArrayRef a, KRRange range, const char* caller = __builtin_FUNCTION()) {
  const Array* p = array(a, caller);
  if (!kr::rangeInside(range, p->count())) kr::programmingError(caller, "range outside the array");
  return p;
}

// limit is exclusive. Insertion and setting pass count + 1, which also admits the position just
// past the end.
void requireIndex(KRIndex idx, KRIndex limit, const char* caller = __builtin_FUNCTION()) {
  if (idx < 0 || idx >= limit) kr::programmingError(caller, "index outside the array");
}

// Unlike adoptArray(), this retains each value through the callbacks, so the caller keeps its own
// references.
Array* newArray(const kr::ValueCallbacks& cb, const void* const* values, KRIndex n, bool isMutable) {
  if (isMutable) {
    Array* a = Array::createMutable(cb);
    a->replace(KRRangeMake(0, 0), values, n);
    return a;
  }
  Array* a = Array::createFixed(cb, n);
  for (KRIndex i = 0; i < n; ++i) a->data()[i] = cb.retained(values[i]);
  return a;
}

Array* copyOf(const Array* src, bool isMutable) {
  return newArray(src->callbacks(), src->values(), src->count(), isMutable);
}

}  // namespace

KRTypeID KRArrayGetTypeID(void) { return Array::staticTypeID(); }

KRArrayRef KRArrayCreate(KRAllocatorRef, const void** values, KRIndex numValues, const KRArrayCallBacks* callBacks) {
  // A null values pointer is accepted with a count of 0 and gives an empty array.
  if (numValues < 0 || (!values && numValues > 0)) return nullptr;
  return newArray(kr::ValueCallbacks::from(callBacks), values, numValues, false);
}

KRArrayRef KRArrayCreateCopy(KRAllocatorRef, KRArrayRef theArray) {
  return kr::immutableCopy(array(theArray), copyOf);
}

KRMutableArrayRef KRArrayCreateMutable(KRAllocatorRef, KRIndex capacity, const KRArrayCallBacks* callBacks) {
  Array* a = Array::createMutable(kr::ValueCallbacks::from(callBacks));
  a->reserve(kr::hintedCapacity(capacity));
  return a;
}

KRMutableArrayRef KRArrayCreateMutableCopy(KRAllocatorRef, KRIndex capacity, KRArrayRef theArray) {
  Array* a = copyOf(array(theArray), true);
  a->reserve(kr::hintedCapacity(capacity));
  return a;
}

KRIndex KRArrayGetCount(KRArrayRef theArray) { return array(theArray)->count(); }

const void* KRArrayGetValueAtIndex(KRArrayRef theArray, KRIndex idx) {
  const Array* a = array(theArray);
  requireIndex(idx, a->count());
  return a->at(idx);
}

// The pointers are copied without being retained, so they are good only while something else keeps
// the values alive. The buffer needs room for range.length entries.
void KRArrayGetValues(KRArrayRef theArray, KRRange range, const void** values) {
  const Array* a = arrayWithRange(theArray, range);
  for (KRIndex i = 0; i < range.length; ++i) values[i] = a->at(range.location + i);
}

// The index returned counts from the start of the array, not of the range.
KRIndex KRArrayGetFirstIndexOfValue(KRArrayRef theArray, KRRange range, const void* value) {
  const Array* a = arrayWithRange(theArray, range);
  for (KRIndex i = range.location; i < range.location + range.length; ++i)
    if (a->callbacks().same(a->at(i), value)) return i;
  return kKRNotFound;
}

KRIndex KRArrayGetLastIndexOfValue(KRArrayRef theArray, KRRange range, const void* value) {
  const Array* a = arrayWithRange(theArray, range);
  // The test sees i before the decrement and the body sees it after. For the range {2, 3} the body
  // gets 4, 3 and 2, and an empty range is never entered.
  for (KRIndex i = range.location + range.length; i-- > range.location;)
    if (a->callbacks().same(a->at(i), value)) return i;
  return kKRNotFound;
}

Boolean KRArrayContainsValue(KRArrayRef theArray, KRRange range, const void* value) {
  return KRArrayGetFirstIndexOfValue(theArray, range, value) != kKRNotFound;
}

KRIndex KRArrayGetCountOfValue(KRArrayRef theArray, KRRange range, const void* value) {
  const Array* a = arrayWithRange(theArray, range);
  KRIndex n = 0;
  for (KRIndex i = range.location; i < range.location + range.length; ++i)
    n += a->callbacks().same(a->at(i), value);
  return n;
}

// The applier runs on the live array and the end of the range is fixed beforehand, so it must not
// change the array's length.
void KRArrayApplyFunction(KRArrayRef theArray, KRRange range, KRArrayApplierFunction applier, void* context) {
  const Array* a = arrayWithRange(theArray, range);
  for (KRIndex i = range.location; i < range.location + range.length; ++i) applier(a->at(i), context);
}

// Finds the first position whose value does not compare less than the one sought, or the end of
// the range if there is none. The range must be sorted by the same comparator. In [10, 20, 20,
// 30], 20 gives 1 and 25 gives 3, so a caller must still compare the value found to know whether
// it is a match.
KRIndex KRArrayBSearchValues(KRArrayRef theArray, KRRange range, const void* value, KRComparatorFunction comparator,
                             void* context) {
  const Array* a = arrayWithRange(theArray, range);
  KRIndex lo = range.location, hi = range.location + range.length;
  while (lo < hi) {
    KRIndex mid = lo + (hi - lo) / 2;
    if (comparator(a->at(mid), value, context) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void KRArrayAppendValue(KRMutableArrayRef theArray, const void* value) { mutableArray(theArray)->append(value); }

// The range refers to otherArray and is checked against its count before anything is changed.
void KRArrayAppendArray(KRMutableArrayRef theArray, KRArrayRef otherArray, KRRange otherRange) {
  Array* a = mutableArray(theArray);
  const Array* other = arrayWithRange(otherArray, otherRange);
  if (other != a) {
    a->replace(KRRangeMake(a->count(), 0), other->values() + otherRange.location, otherRange.length);
    return;
  }
  // Appending part of itself: growing the storage would move the source.
  std::vector<const void*> values(other->values() + otherRange.location,
                                  other->values() + otherRange.location + otherRange.length);
  a->replace(KRRangeMake(a->count(), 0), values.data(), otherRange.length);
}

void KRArrayInsertValueAtIndex(KRMutableArrayRef theArray, KRIndex idx, const void* value) {
  Array* a = mutableArray(theArray);
  requireIndex(idx, a->count() + 1);
  a->replace(KRRangeMake(idx, 0), &value, 1);
}

// An index equal to the count appends: on an array of 3, index 3 adds a fourth value and 4 is an
// error.
void KRArraySetValueAtIndex(KRMutableArrayRef theArray, KRIndex idx, const void* value) {
  Array* a = mutableArray(theArray);
  requireIndex(idx, a->count() + 1);
  if (idx == a->count())
    a->append(value);
  else
    a->set(idx, value);
}

void KRArrayRemoveValueAtIndex(KRMutableArrayRef theArray, KRIndex idx) {
  Array* a = mutableArray(theArray);
  requireIndex(idx, a->count());
  a->replace(KRRangeMake(idx, 1), nullptr, 0);
}

void KRArrayRemoveAllValues(KRMutableArrayRef theArray) { mutableArray(theArray)->removeAll(); }

void KRArrayReplaceValues(KRMutableArrayRef theArray, KRRange range, const void** newValues, KRIndex newCount) {
  Array* a = mutableArray(theArray);
  if (!kr::rangeInside(range, a->count())) kr::programmingError(__func__, "range outside the array");
  KR_REQUIRE(newCount >= 0 && (newValues || newCount == 0), "invalid values");
  a->replace(range, newValues, newCount);
}

void KRArrayExchangeValuesAtIndices(KRMutableArrayRef theArray, KRIndex idx1, KRIndex idx2) {
  Array* a = mutableArray(theArray);
  requireIndex(idx1, a->count());
  requireIndex(idx2, a->count());
  // Both references stay in the array, so swapping the raw slots needs no retain or release.
  std::swap(a->data()[idx1], a->data()[idx2]);
}

// Sorting only moves pointers, so no callbacks run and begin_ stays valid. Values that compare
// equal keep their order. The comparator must not modify the array, since first points into its
// storage.
void KRArraySortValues(KRMutableArrayRef theArray, KRRange range, KRComparatorFunction comparator, void* context) {
  Array* a = mutableArray(theArray);
  if (!kr::rangeInside(range, a->count())) kr::programmingError(__func__, "range outside the array");
  const void** first = a->data() + range.location;
  std::stable_sort(first, first + range.length,
                   [&](const void* x, const void* y) { return comparator(x, y, context) < 0; });
}

// The copy lets the block change theArray without disturbing the iteration. The result is the last
// value the block returned: true when it accepted every value, false when it stopped early or the
// array is empty.
bool KRArrayApplyBlock(KRArrayRef theArray, const std::function<bool(const void* value)>& block) {
  if (!theArray || !block) return false;
  kr::Ref<KRArrayRef> copy = kr::adopt(KRArrayCreateCopy(nullptr, theArray));
  const Array* a = array(copy);
  bool last = false;
  for (KRIndex i = 0; i < a->count(); ++i)
    if (!(last = block(a->at(i)))) break;
  return last;
}

// Visits only non-null values of the given type, or of any type when typeID is 0. The values must
// be objects that KRGetTypeID() can inspect. True means that at least one value matched and the
// block accepted all that did; an array without a match gives false.
bool KRArrayApplyBlock(KRArrayRef theArray, KRTypeID typeID, const std::function<bool(const void* value)>& block) {
  if (!theArray || !block) return false;
  kr::Ref<KRArrayRef> copy = kr::adopt(KRArrayCreateCopy(nullptr, theArray));
  const Array* a = array(copy);
  bool passed = false;
  for (KRIndex i = 0; i < a->count(); ++i) {
    const void* v = a->at(i);
    if (!v || (typeID != 0 && KRGetTypeID(v) != typeID)) continue;
    passed = true;
    if (!block(v)) return false;
  }
  return passed;
}
