// QBASN.cpp — the serial-number type, as far as the base utilities need it.
#include "Quaybell/base/QBASN.h"

#include "Kelvane/KRString.h"
#include "base/KRObject.h"
#include "base/QBASNRealHalves.h"

#include <atomic>

namespace {

// The session subsystem installs the rule that maps this process's own
// aliases (its process ID, the current-application number) to its real
// number; until then the halves stand for themselves.
std::atomic<Quaybell::ASNRealHalvesResolver> gResolver{nullptr};

void realHalves(uint32_t& high, uint32_t& low) noexcept {
  if (Quaybell::ASNRealHalvesResolver resolve = gResolver.load(std::memory_order_acquire)) resolve(high, low);
}

class QBASN final : public KRObject {
  KROBJECT_DECLARE_CLASS("QBASN");

  QBASN(uint32_t high, uint32_t low) noexcept : high_(high), low_(low) {}

  uint32_t high() const noexcept { return high_; }
  uint32_t low() const noexcept { return low_; }

  // Equality and hash follow the real halves, decided locally (no IPC), so
  // that this process's aliases of itself are one key in a set.
  bool equal(const KRObject& other) const noexcept override {
    const auto& o = static_cast<const QBASN&>(other);
    uint32_t h1 = high_, l1 = low_, h2 = o.high_, l2 = o.low_;
    realHalves(h1, l1);
    realHalves(h2, l2);
    return h1 == h2 && l1 == l2;
  }
  KRHashCode hash() const noexcept override {
    uint32_t h = high_, l = low_;
    realHalves(h, l);
    return (KRHashCode{h} << 32) | l;
  }
  KRStringRef copyDebugDesc() const override {
    return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("QBASN:{hi=0x%x;lo=0x%x}"), high_, low_);
  }

 private:
  const uint32_t high_;
  const uint32_t low_;
};

}  // namespace

namespace Quaybell {
bool asnRealHalvesResolverInstalled() noexcept { return gResolver.load(std::memory_order_acquire) != nullptr; }

void setASNRealHalvesResolver(ASNRealHalvesResolver resolver) noexcept {
  gResolver.store(resolver, std::memory_order_release);
}
}  // namespace Quaybell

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
