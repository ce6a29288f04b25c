// QBSliceInfo.h — executable slices: the value that names one (CPU type and
// subtype), the architecture names, whether a requested slice matches a
// slice, whether code of a CPU type and subtype runs on this machine, the
// binary translator's two questions, and the platform and product suffixes of
// platform-specific Info-dictionary keys.
//
// A slice value is one unsigned 64-bit word: the CPU type in the low 32 bits,
// the subtype in the high 32 bits; 0xFFFFFFFF in either half means "any".
// The high 8 bits of a subtype are capability bits, masked off before
// subtypes are compared. QBSliceInfo objects are immutable and may be shared
// between threads; the once-only answers (AVX2, product suffix) may be read
// from any thread.
#pragma once

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

// The platform's CPU type and subtype values.
enum : int32_t {
  kQBCPUTypeX86 = 7,
  kQBCPUTypeX86_64 = 0x01000007,
  kQBCPUTypeARM = 12,
  kQBCPUTypeARM64 = 0x0100000C,
  kQBCPUTypeAny = -1,
  kQBCPUSubtypeX86_64All = 3,
  kQBCPUSubtypeX86_64Haswell = 8,
  kQBCPUSubtypeARM64All = 0,
  kQBCPUSubtypeARM64E = 2,
  kQBCPUSubtypeAny = -1,
};

class QB_EXPORT QBSliceInfo final : public RZObject {
  RZ_DECLARE_CLASS(QBSliceInfo);

  static kr::Ref<const QBSliceInfo> initWithTypeSubtype(int32_t type, int32_t subtype);
  // From a slice value: the low and the high 32 bits.
  static kr::Ref<const QBSliceInfo> initWithSliceDescData(uint64_t sliceValue);

  int32_t type() const noexcept { return type_; }
  int32_t subtype() const noexcept { return subtype_; }
  uint64_t sliceValue() const noexcept;

  // Equal to another QBSliceInfo of the same type and subtype.
  bool equals(const kr::Object& other) const noexcept override;
  // ((type << 8) | (type & 0xFF)) ^ subtype in 32 bits, sign-extended.
  KRHashCode hash() const noexcept override;
  // "<QBSliceInfo@0x…: t=%#x s=%#x>".
  KRStringRef copyDescription() const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

  // Keys "type" and "subtype", each the 32-bit value sign-extended to 64
  // bits; decoding keeps the low 32 bits of each.
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const QBSliceInfo> initWithCoder(RZCoder& coder);

 private:
  QBSliceInfo(int32_t type, int32_t subtype) noexcept : type_(type), subtype_(subtype) {}
  int32_t type_;
  int32_t subtype_;
};

QB_EXTERN_C_BEGIN

// The slice (subtype any) of an architecture name: "i386", "x86_64", "any",
// "armv6", "armv7", "arm64", compared exactly; NULL for any other name. The
// object is borrowed and lives for the whole process.
QB_EXPORT const QBSliceInfo* QBSliceInfoForCPUTypeString(KRStringRef name);
// A request of any type and any subtype matches every slice; otherwise the
// types must be equal and the request's subtype any or the slice's.
QB_EXPORT Boolean QBSliceRequestMatchesSlice(uint64_t requestedSlice, uint64_t slice);
// Whether code of that CPU type and subtype runs on this machine, natively
// or through binary translation.
QB_EXPORT Boolean _QBIsCPUTypeSubtypeRunnable(int32_t type, int32_t subtype);
// Whether the processor supports AVX2 (tested once).
QB_EXPORT Boolean _QBPlatformSupportsHaswell(void);
// The binary translator's answers; false when its library does not provide them.
QB_EXPORT Boolean _QB_yix_is_current_process_translated(void);
QB_EXPORT Boolean _QB_yix_is_translation_available(void);
// "-haldenos" (a constant string).
QB_EXPORT KRStringRef _QBGetPlatformNameSuffix(void);
// "~" followed by the product name taken from CLASSIC_SUFFIX (made once; a
// constant string).
QB_EXPORT KRStringRef _QBGetProductNameSuffix(void);

QB_EXTERN_C_END
