// Decodes arbitrary bytes as an archived validation token, as a client and as
// the daemon. Decoding must refuse or succeed without a crash; a token the
// daemon accepts is correct for its payload, and whatever decodes archives
// and decodes again to the same values. The bytes also serve as the payload of
// a token the daemon makes, which must decode in the daemon again.
#include "base/QBValidationToken.h"

#include "Quaybell/base/QBDefaults.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/Ostrabase.h"

#include <cstdlib>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

kr::Ref<const _QBValidationToken> decode(KRDataRef data) {
  kr::Ref<const kr::Object> obj =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBValidationToken::staticClass(), data, nullptr);
  check(!obj || rz::cast<_QBValidationToken>(obj.get()));
  return kr::Ref<const _QBValidationToken>(rz::cast<_QBValidationToken>(obj.get()));
}

void roundTrip(const _QBValidationToken* token) {
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(token, true, nullptr);
  check(again);
  kr::Ref<const _QBValidationToken> back = decode(again);
  check(back && KREqual(back->payload(), token->payload()) && KREqual(back->nonce(), token->nonce()) &&
        KREqual(back->HMAC(), token->HMAC()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  _QBDefaults* defaults = _QBDefaults::sharedInstance();
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
  for (bool server : {false, true}) {
    defaults->setServer(server);
    kr::Ref<const _QBValidationToken> token = decode(data);
    if (!token) continue;
    check(token->payload() && token->nonce() && token->HMAC());
    if (server) check(token->isCorrectForPayload(token->payload()));
    roundTrip(token.get());
  }
  // defaults is the daemon now.
  kr::Ref<const _QBValidationToken> made = _QBValidationToken::initWithPayload(data);
  check(made && made->isCorrectForPayload(data));
  roundTrip(made.get());
  defaults->setServer(false);
  return 0;
}
