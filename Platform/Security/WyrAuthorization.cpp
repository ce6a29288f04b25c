// Authorization references: a 32-byte random external form held in an
// immutable data object.
#include "Security/WyrAuthorization.h"

#include "Kelvane/KRData.h"
#include "Security/WyrRandom.h"

#include <cstring>

// Makes an authorization reference by wrapping random bytes in a data object, and copies those
// bytes out again on request. No table of references is kept: the second call recognises one by
// its type and length alone.
int32_t WyrAuthorizationCreate(const void* rights, const void* environment, uint32_t, KRTypeRef* outAuthorization) {
  if (!outAuthorization) return kWyrAuthorizationInvalidReference;
  *outAuthorization = nullptr;
  // Requests for specific rights or an environment are refused, with the output already set to
  // null.
  if (rights || environment) return kWyrAuthorizationInvalidReference;
  WyrAuthorizationExternalForm form;
  if (WyrRandomCopyBytes(kWyrRandomDefault, sizeof form.bytes, form.bytes) != 0) return kWyrAuthorizationInternal;
  KRDataRef data = KRDataCreate(nullptr, form.bytes, KRIndex(sizeof form.bytes));
  // The stack copy is wiped before the null check, so the failure path clears it too.
  std::memset(form.bytes, 0, sizeof form.bytes);
  if (!data) return kWyrAuthorizationInternal;
  *outAuthorization = data;
  return 0;
}

int32_t WyrAuthorizationMakeExternalForm(KRTypeRef authorization, WyrAuthorizationExternalForm* outForm) {
  if (!authorization || !outForm || KRGetTypeID(authorization) != KRDataGetTypeID()) return kWyrAuthorizationInvalidReference;
  KRDataRef data = static_cast<KRDataRef>(authorization);
  // The copy below reads a fixed number of bytes, so the length must match exactly.
  if (KRDataGetLength(data) != KRIndex(sizeof outForm->bytes)) return kWyrAuthorizationInvalidReference;
  std::memcpy(outForm->bytes, KRDataGetBytePtr(data), sizeof outForm->bytes);
  return 0;
}
