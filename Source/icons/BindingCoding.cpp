// Writing and reading flattened bindings, and CreateWithData.
#include "Quaybell/icons/BindingCoding.h"

#include <cstring>

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "icons/BindingSupport.h"

namespace Quaybell::Icons {

// ---- BindingEncoder ------------------------------------------------------------------------

BindingEncoder::BindingEncoder(KRMutableDataRef data, uint64_t options) : options_(options), output_(data) {
  // requireThat aborts on null data, so the other methods use output_ without testing it.
  requireThat(data != nullptr, "data != NULL", "BindingEncoder");
}

void BindingEncoder::append(const void* bytes, size_t length) {
  KRDataAppendBytes(output_, static_cast<const uint8_t*>(bytes), static_cast<KRIndex>(length));
}

// The format is little-endian, the byte order of every machine this system
// runs on; the values are copied as they are in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flattened binding format is little-endian");

// Fixed-size values go out as raw bytes with no tag or padding, so the decoder has to ask for the
// same types in the same order.
void BindingEncoder::encodeUInt32(uint32_t value) { append(&value, sizeof value); }
void BindingEncoder::encodeUInt64(uint64_t value) { append(&value, sizeof value); }
void BindingEncoder::encodeTimestamp(double value) { append(&value, sizeof value); }

// Strings are written in their external form, as they are read back: a
// string that starts with U+FEFF keeps it.
void BindingEncoder::encodeKRString(KRStringRef string) {
  // A null string and an empty one both become a zero count, and decodeKRString gives null for
  // either, so the difference does not survive a round trip.
  const KRIndex length = string ? KRStringGetLength(string) : 0;
  if (length <= 0) {
    encodeUInt64(0);
    return;
  }
  KRIndex byteCount = 0;
  // This first pass has no buffer and just measures, because the byte count goes ahead of the text
  // and can differ from the string's length. A lone "é" has length 1 but is written as the count 2
  // followed by C3 A9, ten bytes in all.
  KRStringGetBytes(string, KRRange{0, length}, kKRStringEncodingUTF8, 0, true, nullptr, 0, &byteCount);
  encodeUInt64(static_cast<uint64_t>(byteCount));
  // The offset is taken after the count is appended and before the data grows, so it marks where
  // the text begins. The byte pointer is fetched after the growth, since growing may move the
  // buffer.
  const KRIndex start = KRDataGetLength(output_);
  KRDataIncreaseLength(output_, byteCount);
  KRStringGetBytes(string, KRRange{0, length}, kKRStringEncodingUTF8, 0, true,
                   KRDataGetMutableBytePtr(output_) + start, byteCount, nullptr);
}

void BindingEncoder::encodeKRURL(KRURLRef url) { encodeKRString(url ? KRURLGetString(url) : nullptr); }

// Null and empty data are both written as a bare zero count, which decodeKRData reads back as
// null.
void BindingEncoder::encodeKRData(KRDataRef data) {
  const KRIndex length = data ? KRDataGetLength(data) : 0;
  encodeUInt64(static_cast<uint64_t>(length));
  if (length > 0) append(KRDataGetBytePtr(data), static_cast<size_t>(length));
}

// A nested binding is a whole flattened record behind its byte count, made with the same options
// as the outer one. decodeBinding hands those bytes to CreateWithData, so they must carry their
// own magic, version and class. A missing binding becomes a zero count.
void BindingEncoder::encodeBinding(const Binding* binding) {
  KRDataRef data = binding ? binding->getDataRepresentation(options_) : nullptr;
  encodeKRData(data);
}

// Three 64-bit values, 24 bytes, in the order that decodeQBVersionNumber reads them.
void BindingEncoder::encodeQBVersionNumber(const QBVersionNumber& version) {
  encodeUInt64(version.major);
  encodeUInt64(version.minor);
  encodeUInt64(version.bugFix);
}

// ---- BindingDecoder ------------------------------------------------------------------------

BindingDecoder::BindingDecoder(KRDataRef data) : input_(data) { requireThat(data != nullptr, "data", "BindingDecoder"); }

// The length is compared with what is left after location, because location + length could
// overflow. With 10 bytes, location 8 and length 2 pass (2 <= 2), while length 3 fails.
bool BindingDecoder::rangeInside(int64_t location, int64_t length) const {
  const int64_t size = KRDataGetLength(input_);
  return location >= 0 && length >= 0 && location <= size && length <= size - location;
}

// All or nothing: a range that runs past the end copies no bytes and returns 0, the same answer as
// for an empty range.
uint64_t BindingDecoder::getBytesInRange(KRRange range, void* buffer) const {
  if (!rangeInside(range.location, range.length)) return 0;
  if (range.length > 0) memcpy(buffer, KRDataGetBytePtr(input_) + range.location, static_cast<size_t>(range.length));
  return static_cast<uint64_t>(range.length);
}

// The pointer leads into the input data and is not owned by the caller. Null stands for a range
// outside the data and for an empty one.
const uint8_t* BindingDecoder::getBytePtrInRange(KRRange range) const {
  if (!rangeInside(range.location, range.length) || range.length == 0) return nullptr;
  return KRDataGetBytePtr(input_) + range.location;
}

namespace {
template <class T>
T readFixed(BindingDecoder& decoder, uint64_t& cursor) {
  // A read that does not fit gives zero and leaves the cursor where it was, so a caller cannot
  // tell it from a stored zero. With 4 bytes left, decodeUInt64 returns 0 and a decodeUInt32 after
  // it still reads those 4 bytes.
  T value{};
  // KRRange is signed, so a cursor above INT64_MAX is turned away before the cast could make it
  // negative.
  if (cursor > static_cast<uint64_t>(INT64_MAX)) return value;
  if (decoder.getBytesInRange(KRRange{static_cast<KRIndex>(cursor), sizeof(T)}, &value) == sizeof(T))
    cursor += sizeof(T);
  else
    value = T{};
  return value;
}
}  // namespace

uint32_t BindingDecoder::decodeUInt32() { return readFixed<uint32_t>(*this, cursor_); }
uint64_t BindingDecoder::decodeUInt64() { return readFixed<uint64_t>(*this, cursor_); }
double BindingDecoder::decodeTimestamp() { return readFixed<double>(*this, cursor_); }

// Reads a 64-bit count and returns a pointer to that many bytes inside the input, moving the
// cursor past them. Callers must test the pointer and not the count: when the count is larger than
// the rest of the data, it is still stored in *count while the result is null.
const uint8_t* BindingDecoder::decodeCounted(uint64_t* count) {
  *count = decodeUInt64();
  if (*count == 0) return nullptr;
  // A non-zero count proves that its eight bytes were read, so the cursor is at or before the end
  // and this subtraction cannot wrap. Comparing with the rest also avoids computing cursor +
  // count, which could overflow for a huge count.
  const uint64_t left = static_cast<uint64_t>(KRDataGetLength(input_)) - cursor_;
  if (*count > left) return nullptr;
  const uint8_t* bytes = KRDataGetBytePtr(input_) + cursor_;
  cursor_ += *count;
  return bytes;
}

kr::Ref<KRStringRef> BindingDecoder::decodeKRString() {
  uint64_t count = 0;
  const uint8_t* bytes = decodeCounted(&count);
  if (!bytes) return nullptr;
  return kr::Ref<KRStringRef>::adopt(
      KRStringCreateWithBytes(kKRAllocatorDefault, bytes, static_cast<KRIndex>(count), kKRStringEncodingUTF8, true));
}

kr::Ref<KRURLRef> BindingDecoder::decodeKRURL() {
  uint64_t count = 0;
  const uint8_t* bytes = decodeCounted(&count);
  if (!bytes) return nullptr;
  return kr::Ref<KRURLRef>::adopt(
      KRURLCreateWithBytes(kKRAllocatorDefault, bytes, static_cast<KRIndex>(count), kKRStringEncodingUTF8, nullptr));
}

kr::Ref<KRDataRef> BindingDecoder::decodeKRData() {
  uint64_t count = 0;
  const uint8_t* bytes = decodeCounted(&count);
  if (!bytes) return nullptr;
  return kr::Ref<KRDataRef>::adopt(KRDataCreate(kKRAllocatorDefault, bytes, static_cast<KRIndex>(count)));
}

// decodeCounted has already moved past the nested record, so even when that record gives no
// binding, the next field is read from the right place. A record within a record comes back here
// through CreateWithData and decodeClass, which is why CreateWithData limits the depth.
Binding* BindingDecoder::decodeBinding() {
  uint64_t count = 0;
  const uint8_t* bytes = decodeCounted(&count);
  if (!bytes) return nullptr;
  // The nested record is read in place; the outer data outlives the read.
  kr::Ref<KRDataRef> nested = kr::Ref<KRDataRef>::adopt(
      KRDataCreateWithBytesNoCopy(kKRAllocatorDefault, bytes, static_cast<KRIndex>(count), kKRAllocatorNull));
  // With false, the result carries one count of the binding kind, to be given back by a release of
  // that same kind.
  return BindingManager::CreateWithData(nested, false);
}

QBVersionNumber BindingDecoder::decodeQBVersionNumber() {
  // The reads are separate statements because C++ does not fix the order in which function
  // arguments are evaluated.
  const uint64_t major = decodeUInt64();
  const uint64_t minor = decodeUInt64();
  const uint64_t bugFix = decodeUInt64();
  return _QBMakeVersionNumber(major, minor, bugFix);
}

// ---- CreateWithData ------------------------------------------------------------------------

namespace {
// How deep the calling thread is in nested records, and whether a record
// below went too deep (which makes the outermost record give no binding).
thread_local int tDataDepth = 0;
// Set by the record that exceeds the limit and then seen by each enclosing call as the recursion
// unwinds.
thread_local bool tDataTooDeep = false;

// The chosen constructor goes on reading from where the class code ended. The new object is not
// registered and has no handle yet. A new binding class needs a case here, or its records are
// refused as unrecognized.
Binding* decodeClass(uint32_t bindingClass, BindingDecoder* decoder) {
  switch (bindingClass) {
    case kFileInfoBindingClass: return new FileInfoBinding(decoder);
    case kBundleBindingClass: return new BundleBinding(decoder);
    case kCustomBindingClass: return new CustomBinding(decoder);
    case kLinkBindingClass: return new LinkBinding(decoder);
    case kVariantBindingClass: return new VariantBinding(decoder);
    case kCompositeBindingClass: return new CompositeBinding(decoder);
    case kVolumeBindingClass: return new VolumeBinding(decoder);
    case kJWXBindingClass: return new JWXBinding(decoder);
    case kSideFaultFileBindingClass: return new SideFaultFileBinding(decoder);
    default: return nullptr;
  }
}
}  // namespace

Binding* BindingManager::CreateWithData(KRDataRef data, bool legacy) {
  if (!data) {
    QB_LOG_ERROR(_QBBindingLog(), "Failed to create QBBindingRef with NULL data.");
    return nullptr;
  }
  BindingDecoder decoder(data);
  // Data without the magic is turned away without a log entry, unlike a known record of another
  // version.
  if (decoder.decodeUInt32() != kBindingDataMagic) return nullptr;
  if (decoder.decodeUInt32() != kBindingDataVersion) {
    QB_LOG_ERROR(_QBBindingLog(),
                 "Failed to create QBBindingRef with data. The original binding was serialized with an incompatable "
                 "version of the serialization protocol.");
    return nullptr;
  }
  const uint32_t bindingClass = decoder.decodeBindingClass();
  // The check comes before the constructor runs, so it bounds the recursion. Depths 0 to
  // kMaximumBindingDataDepth - 1 are decoded and the next one is refused. The error is logged just
  // for the first such record, though several siblings may be too deep.
  if (tDataDepth >= kMaximumBindingDataDepth) {
    if (!tDataTooDeep)
      QB_LOG_ERROR(_QBBindingLog(), "%s called with binding data nested deeper than %d records.", "CreateWithData",
                   kMaximumBindingDataDepth);
    tDataTooDeep = true;
    return nullptr;
  }
  const bool outermost = tDataDepth == 0;
  // A nested call must not clear the flag, or a good sibling decoded after a too-deep record would
  // hide the failure from the records around them.
  if (outermost) tDataTooDeep = false;
  // The depth covers just the constructor call, since that is where nested records are read.
  ++tDataDepth;
  Binding* candidate = decodeClass(bindingClass, &decoder);
  --tDataDepth;
  if (!candidate) {
    QB_LOG_ERROR(_QBBindingLog(), "%s called with binding data of unrecognized binding class: %d.", "CreateWithData",
                 static_cast<int>(bindingClass));
    return nullptr;
  }
  // This comes before registration, so a binding that lacks one of its nested parts is not
  // interned and shared. Each enclosing record drops its own candidate in the same way, up to the
  // outermost.
  if (tDataTooDeep) {
    // A record nested too deep: the whole data gives no binding. The
    // candidate was never registered; deleting it releases what it holds.
    if (outermost) tDataTooDeep = false;
    delete candidate;
    return nullptr;
  }
  // Ownership of the candidate passes on here; the result may be an equal binding registered
  // earlier.
  return FindOrRegister(candidate, legacy);
}

}  // namespace Quaybell::Icons
