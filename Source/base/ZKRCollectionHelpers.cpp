// ZKRCollectionHelpers.cpp — set, array and dictionary helpers; type and
// creator numbers.
#include "base/ZKRCollectionHelpers.h"

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"

#include <array>
#include <memory>

namespace {

// The values of a collection: 256 on the stack, more on the heap.
class ValueBuffer {
 public:
  // A zero or negative count gives a size of 0. The heap is used only above the inline capacity:
  // 256 values stay on the stack, 257 allocate. The inline slots start uninitialised, so a caller
  // must fill them before reading.
  explicit ValueBuffer(KRIndex count) : count_(count > 0 ? static_cast<size_t>(count) : 0) {
    if (count_ > inline_.size()) heap_ = std::make_unique<const void*[]>(count_);
  }
  // Never null, even for a count of 0, so it can be passed on together with a zero count.
  const void** data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
  size_t size() const noexcept { return count_; }

 private:
  size_t count_;
  std::array<const void*, 256> inline_;
  std::unique_ptr<const void*[]> heap_;
};

constexpr OSType kUnknownCode = 0x3F3F3F3F;  // "????"

// All keys are copied out before the first call of apply, so the set is not being read while apply
// runs. The buffer takes no references of its own; the set must stay alive until the last call.
template <class Apply>
void forEachKey(KRSetRef keys, Apply apply) {
  if (!keys) return;
  ValueBuffer buffer(KRSetGetCount(keys));
  KRSetGetValues(keys, buffer.data());
  for (size_t i = 0; i < buffer.size(); ++i) apply(buffer.data()[i]);
}

}  // namespace

KRSetRef ZKRSetCreateWithArray(KRAllocatorRef allocator, KRArrayRef array, const KRSetCallBacks* callBacks) {
  const KRIndex count = array ? KRArrayGetCount(array) : 0;
  ValueBuffer buffer(count);
  // A NULL array has count 0 and so never reaches this read.
  if (count) KRArrayGetValues(array, KRRangeMake(0, count), buffer.data());
  return KRSetCreate(allocator, buffer.data(), count, callBacks);
}

KRArrayRef ZKRArrayCreateWithSet(KRAllocatorRef allocator, KRSetRef set, const KRArrayCallBacks* callBacks) {
  const KRIndex count = set ? KRSetGetCount(set) : 0;
  ValueBuffer buffer(count);
  if (count) KRSetGetValues(set, buffer.data());
  return KRArrayCreate(allocator, buffer.data(), count, callBacks);
}

bool ZKRSetIntersects(KRSetRef a, KRSetRef b) noexcept {
  if (!a || !b) return false;
  const KRIndex countA = KRSetGetCount(a), countB = KRSetGetCount(b);
  if (countA == 0 || countB == 0) return false;
  // The smaller count bounds the work: for sets of 3 and 1000 values at most 3 lookups are made,
  // and the buffer stays on the stack.
  KRSetRef smaller = countB < countA ? b : a;
  KRSetRef other = smaller == a ? b : a;
  ValueBuffer buffer(KRSetGetCount(smaller));
  KRSetGetValues(smaller, buffer.data());
  for (size_t i = 0; i < buffer.size(); ++i)
    if (KRSetContainsValue(other, buffer.data()[i])) return true;
  return false;
}

// A NULL key set changes nothing, as forEachKey returns before any call. The dictionary itself is
// not checked here.
void ZKRDictionaryAddValueForKeySet(KRMutableDictionaryRef dict, KRSetRef keys, KRTypeRef value) {
  forEachKey(keys, [&](const void* key) { KRDictionaryAddValue(dict, key, value); });
}

void ZKRDictionarySetValueForKeySet(KRMutableDictionaryRef dict, KRSetRef keys, KRTypeRef value) {
  forEachKey(keys, [&](const void* key) { KRDictionarySetValue(dict, key, value); });
}

void ZKRDictionaryAddKeysAndValuesFromDictionary(KRMutableDictionaryRef dict, KRDictionaryRef source) {
  if (!source) return;
  // The lambda captures nothing, so that it converts to a plain function pointer; the target
  // dictionary travels through the context argument instead.
  KRDictionaryApplyFunction(
      source, [](const void* key, const void* value, void* context) {
        KRDictionaryAddValue(static_cast<KRMutableDictionaryRef>(context), key, value);
      },
      dict);
}

// A NULL source gives an empty dictionary, not null. The source's count is an upper bound for the
// copy, since filtering only drops pairs.
KRDictionaryRef ZKRDictionaryCreateCopyOfStringValues(KRAllocatorRef allocator, KRDictionaryRef dict) {
  const KRIndex count = dict ? KRDictionaryGetCount(dict) : 0;
  KRMutableDictionaryRef copy =
      KRDictionaryCreateMutable(allocator, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  if (dict) {
    KRDictionaryApplyFunction(
        dict,
        [](const void* key, const void* value, void* context) {
          // The null test must come first: a dictionary may hold NULL values, which have no type
          // to ask for.
          if (value && KRGetTypeID(value) == KRStringGetTypeID())
            KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(context), key, value);
        },
        copy);
  }
  return copy;
}

void _QBAppendKeysAndValues(KRDictionaryRef dict, KRMutableArrayRef keys, KRMutableArrayRef values) {
  if (!dict || (!keys && !values)) return;
  const KRIndex count = KRDictionaryGetCount(dict);
  // Both buffers are filled by one call, so index i holds a key and its own value in each. Two
  // arrays of equal length on entry therefore stay aligned.
  ValueBuffer keyBuffer(count), valueBuffer(count);
  KRDictionaryGetKeysAndValues(dict, keyBuffer.data(), valueBuffer.data());
  for (KRIndex i = 0; i < count; ++i) {
    if (keys) KRArrayAppendValue(keys, keyBuffer.data()[i]);
    if (values) KRArrayAppendValue(values, valueBuffer.data()[i]);
  }
}

KRNumberRef ZKRNumberCreateWithHFSTypeAndCreatorCodes(OSType type, OSType creator) {
  const uint64_t low = type == kUnknownCode ? 0 : type;
  // Both codes are widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
  // undefined. Type 1 with creator 2 packs to 2 × 2³² + 1 = 8589934593.
  const uint64_t high = creator == kUnknownCode ? 0 : creator;
  const auto packed = static_cast<int64_t>(high << 32 | low);
  return KRNumberCreate(nullptr, kKRNumberSInt64Type, &packed);
}

void ZKRNumberGetHFSTypeAndCreatorCodes(KRNumberRef number, OSType* type, OSType* creator) {
  if (!number) return;
  int64_t packed = 0;
  KRNumberGetValue(number, kKRNumberSInt64Type, &packed);
  // Back to unsigned before shifting: a creator code with its top bit set makes the stored number
  // negative. 8589934593 splits into type 1 and creator 2.
  const auto bits = static_cast<uint64_t>(packed);
  const auto low = static_cast<OSType>(bits), high = static_cast<OSType>(bits >> 32);
  if (type) *type = low ? low : kUnknownCode;
  if (creator) *creator = high ? high : kUnknownCode;
}
