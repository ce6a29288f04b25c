// QBPVQSupport.h — vendor identifiers: a UUID derived from the caller's seed
// data and a vendor name, so that one seed gives every vendor its own stable
// identifier and identifiers of different vendors cannot be linked without
// the seed.
//
// What it guarantees:
// - The UUID's 16 bytes are the first 16 bytes of HKDF-SHA-256 with no salt,
//   the seed as input keying material and the vendor name's UTF-8 bytes as
//   info; no version or variant bits are set.
// - The seed is the caller's; nothing here keeps or logs it.
// - Failures give null and an error of the domain "YJStatusErrorDomain".
// - Thread-safe; no state is kept between calls.
#pragma once

#include <cstdint>
#include <span>

#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT QBPVQSupport {
 public:
  static kr::Ref<KRUUIDRef> vendorIDFromVendorName(KRStringRef vendorName, std::span<const uint8_t> seedData,
                                                  kr::Ref<const RZError>* error);
  QBPVQSupport() = delete;
};
