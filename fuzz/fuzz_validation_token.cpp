// Decodes arbitrary bytes as an archived validation token, as a client and as
// the daemon. Decoding must refuse or succeed without a crash; a token the
// daemon accepts is correct for its payload, and whatever decodes archives
// and decodes again to the same values.
#include "base/QBValidationToken.h"
#include "base/QBValidationTokenProcess.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/Ostrabase.h"

#include <cstdlib>

namespace {

bool gServer = false;

// A fixed secret, so that the seed corpus can hold tokens the daemon accepts.
KRDataRef fixedSecret() {
  static const KRDataRef secret = [] {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    return KRDataCreate(nullptr, bytes, sizeof bytes);
  }();
  return secret;
}

void check(bool condition) {
  if (!condition) std::abort();
}

kr::Ref<const _QBValidationToken> decode(KRDataRef data) {
  kr::Ref<const kr::Object> obj =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBValidationToken::staticClass(), data, nullptr);
  check(!obj || rz::cast<_QBValidationToken>(obj.get()));
  return kr::Ref<const _QBValidationToken>(rz::cast<_QBValidationToken>(obj.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool installed = [] {
    Quaybell::setValidationTokenProcess({[] { return gServer; }, nullptr, fixedSecret});
    return true;
  }();
  (void)installed;

  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
  for (bool server : {false, true}) {
    gServer = server;
    kr::Ref<const _QBValidationToken> token = decode(data);
    if (!token) continue;
    check(token->payload() && token->nonce() && token->HMAC());
    if (server) check(token->isCorrectForPayload(token->payload()));
    kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(token.get(), true, nullptr);
    check(again);
    kr::Ref<const _QBValidationToken> back = decode(again);
    check(back && KREqual(back->payload(), token->payload()) && KREqual(back->nonce(), token->nonce()) &&
          KREqual(back->HMAC(), token->HMAC()));
  }
  gServer = false;
  return 0;
}
