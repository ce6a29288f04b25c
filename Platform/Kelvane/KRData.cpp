// Immutable and mutable byte buffers.
#include "Kelvane/KRData.h"
#include "Kelvane/KRDataSpan.h"

#include "KRValueSupport.h"
#include "Kelvane/KRHex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kr {

// The bytes live in a malloc block owned by the data, or, for data made
// without copying, in the caller's buffer that deallocator_ frees at the end.
// Mutable data always owns its block, so that it can grow it.
class Data final : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRData");
    return id;
  }
  Data(bool isMutable) : Object(staticTypeID()), mutable_(isMutable) {}
  Data(const uint8_t* bytes, KRIndex length, KRAllocatorRef deallocator)
      : Object(staticTypeID()),
        bytes_(const_cast<uint8_t*>(bytes)),
        length_(length),
        capacity_(length),
        deallocator_(deallocator ? deallocator : kKRAllocatorDefault),
        mutable_(false) {}

  bool isMutable() const noexcept { return mutable_; }
  const uint8_t* bytes() const noexcept { return bytes_; }
  uint8_t* mutableBytes() noexcept { return bytes_; }
  KRIndex length() const noexcept { return length_; }

  bool equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const Data&>(other);
    // The length test comes first because empty data may have a null pointer, which memcmp must
    // not be given.
    return length_ == o.length_ && (length_ == 0 || std::memcmp(bytes_, o.bytes_, size_t(length_)) == 0);
  }
  // The length and the first 64 bytes: constant time, equal for equal data.
  KRHashCode hash() const noexcept override {
    // Data of equal length that differ only after byte 64 share a hash, and equals then tells them
    // apart.
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(length_);
    for (KRIndex i = 0, n = std::min<KRIndex>(length_, 64); i < n; ++i) h = (h ^ bytes_[i]) * 1099511628211ull;
    return mixHash(h);
  }
  // "<0aff0102 0304>": lower-case hexadecimal in groups of four bytes.
  KRStringRef copyDescription() const override {
    std::string out = "<";
    for (KRIndex i = 0; i < length_; i += 4) {
      if (i) out += ' ';
      // The last group may be short: with 6 bytes, the second pass has i = 4 and writes min(4, 2)
      // = 2 bytes.
      appendHex(out, {bytes_ + i, size_t(std::min<KRIndex>(4, length_ - i))});
    }
    out += '>';
    return stringWithText(out);
  }

  // Makes room for newLength bytes (the contents up to length_ stay).
  void reserve(KRIndex newLength) {
    if (newLength <= capacity_) return;
    // Doubling keeps repeated appends cheap, and is skipped from 2^61 up, where it could overflow.
    // With a capacity of 16, asking for 17 gives 32 and asking for 100 gives 100; a first request
    // for 5 gives 16.
    KRIndex cap = std::max<KRIndex>(newLength, capacity_ < (KRIndex(1) << 61) ? capacity_ * 2 : newLength);
    cap = std::max<KRIndex>(cap, 16);
    // realloc may move the block, so pointers handed out earlier are invalid after growth. On
    // failure the old block is untouched and still held in bytes_, which is why the result goes to
    // p first.
    auto* p = static_cast<uint8_t*>(std::realloc(bytes_, size_t(cap)));
    if (!p) throw std::bad_alloc();
    bytes_ = p;
    capacity_ = cap;
  }
  void setLength(KRIndex n) {
    reserve(n);
    // The new part must be cleared here: it may be fresh memory or hold bytes left from a longer
    // length, since shrinking keeps the block.
    if (n > length_) std::memset(bytes_ + length_, 0, size_t(n - length_));
    length_ = n;
  }
  // Replaces range by newLength bytes; newBytes may point into this data.
  void replace(KRRange range, const uint8_t* newBytes, KRIndex newLength) {
    std::vector<uint8_t> copy;
    // Bytes from our own block must be copied out first: reserve may free that block, and the
    // memmove below may overwrite them.
    if (newBytes && newLength && newBytes < bytes_ + capacity_ && newBytes + newLength > bytes_) {
      copy.assign(newBytes, newBytes + newLength);
      newBytes = copy.data();
    }
    KRIndex tail = length_ - range.location - range.length;
    // Checked before the sum below is formed, so that newTotal cannot overflow.
    KR_REQUIRE(newLength <= (KRIndex(1) << 62) - (length_ - range.length), "the data would be too long");
    KRIndex newTotal = length_ - range.length + newLength;
    reserve(newTotal);
    // Moves the bytes behind the range to their new place before the gap is filled. With length
    // 10, range (2, 3) and 5 new bytes, the tail of 5 moves from offset 5 to 7 and the total
    // becomes 12. The areas can overlap, hence memmove.
    if (tail) std::memmove(bytes_ + range.location + newLength, bytes_ + range.location + range.length, size_t(tail));
    if (newLength) {
      // A null newBytes with a length fills the gap with zeros; the public functions refuse that
      // combination before they get here.
      if (newBytes)
        std::memcpy(bytes_ + range.location, newBytes, size_t(newLength));
      else
        std::memset(bytes_ + range.location, 0, size_t(newLength));
    }
    length_ = newTotal;
  }

 protected:
  void destroy() const noexcept override {
    // The buffer must go back the way it came: a caller's buffer to its allocator, our own block
    // to free.
    if (deallocator_)
      KRAllocatorDeallocate(deallocator_, bytes_);
    else
      std::free(bytes_);
    delete this;
  }

 private:
  uint8_t* bytes_ = nullptr;
  KRIndex length_ = 0;
  KRIndex capacity_ = 0;
  KRAllocatorRef deallocator_ = nullptr;  // null: bytes_ is our malloc block
  bool mutable_;
};

}  // namespace kr

namespace {

using kr::Data;

// The default argument is evaluated at the call site, so an error names the public function that
// was called, not this helper.
const Data* data(KRDataRef d, const char* caller = __builtin_FUNCTION()) {
  const Data* p = kr::as<Data>(d);
  if (!p) kr::programmingError(caller, "not a data object");
  return p;
}

// Passes caller on, since data would otherwise report this helper's name.
Data* mutableData(KRMutableDataRef d, const char* caller = __builtin_FUNCTION()) {
  const Data* p = data(d, caller);
  if (!p->isMutable()) kr::programmingError(caller, "the data is immutable");
  return const_cast<Data*>(p);
}

// Fills even immutable data through replace, which is fine while nobody else holds the object.
// With length 0 nothing is allocated and the byte pointer stays null.
Data* newData(const uint8_t* bytes, KRIndex length, bool isMutable) {
  auto* d = new Data(isMutable);
  d->replace(KRRangeMake(0, 0), bytes, length);
  return d;
}

}  // namespace

KRTypeID KRDataGetTypeID(void) { return Data::staticTypeID(); }

KRDataRef KRDataCreate(KRAllocatorRef, const uint8_t* bytes, KRIndex length) {
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  return newData(bytes, length, false);
}

// On a null result the buffer has not been taken over and still belongs to the caller. Otherwise
// it must stay unchanged and valid until the data is destroyed; a null bytesDeallocator means the
// default allocator frees it.
KRDataRef KRDataCreateWithBytesNoCopy(KRAllocatorRef, const uint8_t* bytes, KRIndex length,
                                      KRAllocatorRef bytesDeallocator) {
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  return new Data(bytes, length, bytesDeallocator);
}

KRDataRef KRDataCreateCopy(KRAllocatorRef, KRDataRef theData) {
  const Data* d = data(theData);
  // Immutable data cannot change, so a further reference to the same object serves as the copy.
  if (!d->isMutable()) {
    d->retain();
    return d;
  }
  return newData(d->bytes(), d->length(), false);
}

KRMutableDataRef KRDataCreateMutable(KRAllocatorRef, KRIndex capacity) {
  auto* d = new Data(true);
  // The capacity is only a hint: zero or less reserves nothing, and the data can grow past it.
  if (capacity > 0) d->reserve(kr::hintedCapacity(capacity, KRIndex(1) << 24));
  return d;
}

KRMutableDataRef KRDataCreateMutableCopy(KRAllocatorRef, KRIndex capacity, KRDataRef theData) {
  const Data* src = data(theData);
  Data* d = newData(src->bytes(), src->length(), true);
  // Reserving after the copy keeps the contents, and does nothing when the block is already large
  // enough.
  if (capacity > 0) d->reserve(kr::hintedCapacity(capacity, KRIndex(1) << 24));
  return d;
}

KRIndex KRDataGetLength(KRDataRef theData) { return data(theData)->length(); }

const uint8_t* KRDataGetBytePtr(KRDataRef theData) { return data(theData)->bytes(); }

// Gives pointer and length for a single type check. outLength is written unconditionally and must
// not be null.
const uint8_t* _KRDataGetSpan(KRDataRef theData, KRIndex* outLength) {
  const Data* d = data(theData);
  *outLength = d->length();
  return d->bytes();
}

// The pointer holds only until the data next grows, and is null while no block has been allocated.
uint8_t* KRDataGetMutableBytePtr(KRMutableDataRef theData) { return mutableData(theData)->mutableBytes(); }

void KRDataGetBytes(KRDataRef theData, KRRange range, uint8_t* buffer) {
  const Data* d = data(theData);
  KR_REQUIRE(kr::rangeInside(range, d->length()), "range outside the data");
  // An empty range skips the copy, as either pointer may then be null.
  if (range.length) std::memcpy(buffer, d->bytes() + range.location, size_t(range.length));
}

void KRDataSetLength(KRMutableDataRef theData, KRIndex length) {
  KR_REQUIRE(length >= 0 && length <= (KRIndex(1) << 62), "invalid length");
  mutableData(theData)->setLength(length);
}

void KRDataIncreaseLength(KRMutableDataRef theData, KRIndex extraLength) {
  Data* d = mutableData(theData);
  // Subtracting on the right keeps the test itself from overflowing, which adding the two lengths
  // could do.
  KR_REQUIRE(extraLength >= 0 && extraLength <= (KRIndex(1) << 62) - d->length(), "invalid length");
  d->setLength(d->length() + extraLength);
}

void KRDataAppendBytes(KRMutableDataRef theData, const uint8_t* bytes, KRIndex length) {
  Data* d = mutableData(theData);
  KR_REQUIRE(length >= 0 && (bytes || length == 0), "invalid bytes");
  // An append is a replacement of the empty range at the end, so there is no tail to move, and
  // bytes may point into the same data.
  d->replace(KRRangeMake(d->length(), 0), bytes, length);
}

void KRDataReplaceBytes(KRMutableDataRef theData, KRRange range, const uint8_t* newBytes, KRIndex newLength) {
  Data* d = mutableData(theData);
  KR_REQUIRE(kr::rangeInside(range, d->length()), "range outside the data");
  KR_REQUIRE(newLength >= 0 && (newBytes || newLength == 0), "invalid bytes");
  d->replace(range, newBytes, newLength);
}

void KRDataDeleteBytes(KRMutableDataRef theData, KRRange range) {
  Data* d = mutableData(theData);
  KR_REQUIRE(kr::rangeInside(range, d->length()), "range outside the data");
  // With nothing to insert, only the tail moves down; the capacity stays for later use.
  d->replace(range, nullptr, 0);
}
