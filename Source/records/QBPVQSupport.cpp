// Vendor identifiers from seed data and a vendor name by HKDF-SHA-256.
#include "Quaybell/records/QBPVQSupport.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Security/YJKDF.h"

namespace {

// Derives a 16-byte UUID from seed data as the key material and the vendor name as HKDF's info, so
// the same pair gives the same identifier and another name gives another one. Parameters are made
// first, then used for one derivation and destroyed. A failure in either step is logged, stored
// through the optional error pointer and answered with null.
kr::Ref<const RZError> statusError(int64_t code, int32_t line) {
  return Quaybell::makeRZError(KRSTR("YJStatusErrorDomain"), code,
                               "+[QBPVQSupport vendorIDFromVendorName:seedData:error:]", line);
}

}  // namespace

kr::Ref<KRUUIDRef> QBPVQSupport::vendorIDFromVendorName(KRStringRef vendorName, std::span<const uint8_t> seedData,
                                                       kr::Ref<const RZError>* error) {
  const std::string_view info = kr::utf8(vendorName);
  YJKDFParametersRef params = nullptr;
  // The null and 0 mean that no salt is used.
  const YJStatus made = YJKDFParametersCreateHkdf(&params, nullptr, 0, info.data(), info.size());
  if (made != kYJSuccess) {
    kr::Ref<const RZError> failure = statusError(made, __LINE__);
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to create KDF parameters with YJKDFParametersCreateHkdf - Error %{public}@",
                 failure.get());
    if (error) *error = failure;
    return nullptr;
  }
  KRUUIDBytes bytes{};
  static_assert(sizeof bytes == 16);
  const YJStatus derived = YJDeriveKey(params, kYJDigestSHA256, seedData.data(), seedData.size(), &bytes, sizeof bytes);
  // Destroyed before the status is looked at, so success and failure both release it.
  YJKDFParametersDestroy(params);
  if (derived != kYJSuccess) {
    // The status of the derivation is not passed on: the error's code is 0.
    kr::Ref<const RZError> failure = statusError(0, __LINE__);
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to derive vendor ID with YJDeriveKey - Error %{public}@", failure.get());
    if (error) *error = failure;
    return nullptr;
  }
  // Clears any error left in the caller's variable by an earlier call.
  if (error) *error = nullptr;
  return kr::adopt(KRUUIDCreateFromUUIDBytes(nullptr, bytes));
}
