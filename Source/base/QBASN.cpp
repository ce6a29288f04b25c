// QBASN.cpp — the serial-number type, as far as the base utilities need it.
#include "Quaybell/base/QBASN.h"

#include "base/KRObject.h"

namespace {

class QBASN final : public KRObject {
  KROBJECT_DECLARE_CLASS("QBASN");

  QBASN(uint32_t high, uint32_t low) noexcept : high_(high), low_(low) {}

  uint32_t high() const noexcept { return high_; }
  uint32_t low() const noexcept { return low_; }

  bool equal(const KRObject& other) const noexcept override {
    const auto& o = static_cast<const QBASN&>(other);
    return high_ == o.high_ && low_ == o.low_;
  }
  KRHashCode hash() const noexcept override { return (KRHashCode{high_} << 32) | low_; }

 private:
  const uint32_t high_;
  const uint32_t low_;
};

}  // namespace

KRTypeID _QBASNGetTypeID(void) { return QBASN::Class().typeID; }

QBASNRef _QBASNCreate(KRAllocatorRef allocator, uint32_t high, uint32_t low) {
  auto* asn = new (allocator) QBASN(high, low);
  return asn ? static_cast<QBASNRef>(asn->coreObject()) : nullptr;
}

Boolean _QBASNExtractHighAndLowParts(KRTypeRef value, uint32_t* outHigh, uint32_t* outLow) {
  const bool isASN = value && KRGetTypeID(value) == _QBASNGetTypeID();
  const auto* asn = isASN ? static_cast<const QBASN*>(KRObject::FromCoreObject(value)) : nullptr;
  if (outHigh) *outHigh = asn ? asn->high() : 0;
  if (outLow) *outLow = asn ? asn->low() : 0;
  return isASN ? TRUE : FALSE;
}
