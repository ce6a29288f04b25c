// BindingCoding.h — the flattened binding format: a little-endian record of
// magic 0x62696E64, format version 0, the class id, the override (a nested
// record), the badge and the class body. BindingEncoder appends primitives
// to a mutable data; BindingDecoder reads them back with bounded reads: a
// read past the end yields zero or none and leaves the cursor in place, and a
// count larger than what is left never allocates.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"

namespace Quaybell::Icons {

class Binding;

inline constexpr uint32_t kBindingDataMagic = 0x62696E64;
inline constexpr uint32_t kBindingDataVersion = 0;
// Resource kinds of a custom-icon binding: fixed values of this system for
// "a URL" and "a data", used for writing and reading alike.
inline constexpr uint64_t kBindingResourceKindURL = 0x4B52554C;   // 'KRUL'
inline constexpr uint64_t kBindingResourceKindData = 0x4B524454;  // 'KRDT'
// Writer option: leave the bytes of data-backed custom icons out.
inline constexpr uint64_t kBindingEncodeWithoutResourceData = 0x1;
// Flattened records nest at most this deep; deeper data gives no binding.
inline constexpr int kMaximumBindingDataDepth = 32;

class QB_EXPORT BindingEncoder {
 public:
  BindingEncoder(KRMutableDataRef data, uint64_t options);

  uint64_t options() const { return options_; }

  void encodeUInt32(uint32_t value);
  void encodeOSType(OSType value) { encodeUInt32(value); }
  void encodeBool(bool value) { encodeUInt32(value ? 1 : 0); }
  void encodeBindingClass(uint32_t value) { encodeUInt32(value); }
  void encodeUInt64(uint64_t value);
  void encodeKRTypeID(uint64_t value) { encodeUInt64(value); }
  void encodeTimestamp(double value);
  void encodeKRString(KRStringRef string);
  void encodeKRURL(KRURLRef url);
  void encodeKRData(KRDataRef data);
  void encodeBinding(const Binding* binding);
  void encodeQBVersionNumber(const QBVersionNumber& version);

 private:
  void append(const void* bytes, size_t length);

  uint64_t options_;
  kr::Ref<KRMutableDataRef> output_;
};

class QB_EXPORT BindingDecoder {
 public:
  explicit BindingDecoder(KRDataRef data);

  uint32_t decodeUInt32();
  OSType decodeOSType() { return decodeUInt32(); }
  uint32_t decodeBindingClass() { return decodeUInt32(); }
  bool decodeBool() { return decodeUInt32() != 0; }
  uint64_t decodeUInt64();
  uint64_t decodeKRTypeID() { return decodeUInt64(); }
  double decodeTimestamp();
  kr::Ref<KRStringRef> decodeKRString();
  kr::Ref<KRURLRef> decodeKRURL();
  kr::Ref<KRDataRef> decodeKRData();
  // A nested record registered with one binding count for the caller.
  Binding* decodeBinding();
  QBVersionNumber decodeQBVersionNumber();

  // Copies the bytes of [location, location + length) and answers the count
  // copied, 0 when the range is not inside the data.
  uint64_t getBytesInRange(KRRange range, void* buffer) const;
  // A pointer into the data for the range, or null.
  const uint8_t* getBytePtrInRange(KRRange range) const;

  uint64_t cursor() const { return cursor_; }

 private:
  bool rangeInside(int64_t location, int64_t length) const;
  // Reads a count and answers the payload's pointer (cursor advanced past
  // it), or null: count 0, or more than what is left (cursor after the count).
  const uint8_t* decodeCounted(uint64_t* count);

  kr::Ref<KRDataRef> input_;
  uint64_t cursor_ = 0;
};

}  // namespace Quaybell::Icons
