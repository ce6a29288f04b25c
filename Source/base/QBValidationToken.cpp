// QBValidationToken.cpp — making, checking and coding validation tokens.
#include "base/QBValidationToken.h"

#include "base/QBSecureCoding.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"

#include "Kelvane/KRData.h"
#include "Security/WyrRandom.h"
#include "Security/YJBase.h"
#include "Security/YJHmac.h"

#include <span>

// Makes, checks and archives tokens that tie a payload to a random nonce through a keyed hash. The
// two classes share the make and decode templates and differ only in the type of object built.
// Both making and checking go through computeHMAC, which asks the shared defaults object for the
// secret on each call. decode reads back the three values that encodeWithCoder wrote and, in the
// server process, runs isCorrectForPayload before it hands the token out.
RZ_REGISTER_CLASS(_QBValidationToken, RZObject);
RZ_REGISTER_CLASS(_QBBundleIDValidationToken, _QBValidationToken);

namespace {

// The span borrows the bytes, so the data object must outlive it. Callers test for null before
// they call.
std::span<const uint8_t> bytesOf(KRDataRef data) noexcept {
  return {KRDataGetBytePtr(data), static_cast<size_t>(KRDataGetLength(data))};
}

// HMAC-SHA-512 of payload followed by nonce, keyed with the daemon's secret;
// null when one of the three is missing.
kr::Ref<KRDataRef> computeHMAC(KRDataRef payload, KRDataRef nonce) {
  _QBAssertRunningInServer("-[_QBValidationToken HMACForPayload:nonce:]");
  kr::Ref<KRDataRef> secret = __QBDefaultsGetSharedInstance()->HMACSecret();
  if (!payload || !nonce || !secret) return nullptr;
  // The local secret reference keeps the key's bytes alive while the hash reads them through a
  // span.
  const sec::SHA512Digest mac = sec::hmacSha512(bytesOf(secret), {bytesOf(payload), bytesOf(nonce)});
  return kr::adopt(KRDataCreate(nullptr, mac.data(), static_cast<KRIndex>(mac.size())));
}

// The caller passes line as a fixed number (118 or 114 in decode), so moving code in this file
// does not change the number handed to makeRZError.
void failCoder(RZCoder& coder, int64_t code, int32_t line) {
  kr::Ref<const RZError> error =
      Quaybell::makeRZError(RZMochrelErrorDomain, code, "-[_QBValidationToken initWithCoder:]", line);
  coder.failWithError(error.get());
}

}  // namespace

// Takes the three values without checking them. The members are const, so they stay as given here,
// and isCorrectForPayload is what finds out whether they belong together.
_QBValidationToken::_QBValidationToken(kr::Ref<KRDataRef> payload, kr::Ref<KRDataRef> nonce,
                                       kr::Ref<KRDataRef> hmac) noexcept
    : payload_(std::move(payload)), nonce_(std::move(nonce)), hmac_(std::move(hmac)) {}

_QBValidationToken::~_QBValidationToken() = default;

// A null payload is not refused at the start: copy stays null, computeHMAC then answers null, and
// so does this function.
template <class T>
kr::Ref<const T> _QBValidationToken::make(KRDataRef payload) {
  _QBAssertRunningInServer("-[_QBValidationToken initWithPayload:]");
  // The hash is computed over this copy and not over the argument, so a caller that later changes
  // its data cannot part the stored payload from its HMAC.
  kr::Ref<KRDataRef> copy = payload ? kr::adopt(KRDataCreateCopy(nullptr, payload)) : nullptr;
  uint8_t bytes[kNonceSize];
  if (!sec::randomBytes(bytes)) return nullptr;
  kr::Ref<KRDataRef> nonce = kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
  kr::Ref<KRDataRef> hmac = computeHMAC(copy, nonce);
  if (!hmac) return nullptr;
  return kr::Ref<const T>::adopt(new T(std::move(copy), std::move(nonce), std::move(hmac)));
}

kr::Ref<const _QBValidationToken> _QBValidationToken::initWithPayload(KRDataRef payload) {
  return make<_QBValidationToken>(payload);
}

kr::Ref<const _QBBundleIDValidationToken> _QBBundleIDValidationToken::initWithPayload(KRDataRef payload) {
  return make<_QBBundleIDValidationToken>(payload);
}

// The given payload is never compared with payload_, which only has to be present. It is hashed
// with the token's own nonce, and the result must equal the stored HMAC. A null payload gives no
// hash and so answers false.
bool _QBValidationToken::isCorrectForPayload(KRDataRef payload) const {
  _QBAssertRunningInServer("-[_QBValidationToken isCorrectForPayload:]");
  bool correct = false;
  if (payload_ && nonce_ && hmac_ && KRDataGetLength(nonce_) == static_cast<KRIndex>(kNonceSize) &&
      KRDataGetLength(hmac_) == static_cast<KRIndex>(kHMACSize)) {
    kr::Ref<KRDataRef> expected = computeHMAC(payload, nonce_);
    // expected is tested first because bytesOf must not be handed null.
    correct = expected && sec::constantTimeEqual(bytesOf(expected), bytesOf(hmac_));
  }
  if (!correct) {
    if (__QBDefaultsGetSharedInstance()->isOrvaneInternal())
      QB_LOG_ERROR(_QBDefaultLog(), "Token validation failed against unknown object.");
    QB_LOG_ERROR(_QBDefaultLog(), "Failed HMAC validation; qbd may have crashed. Please file a bug report against Quaybell.");
  }
  return correct;
}

// The keys must stay the same as those decode asks for, or archived tokens can no longer be read.
void _QBValidationToken::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(payload_.get()), KRSTR("payload"));
  coder.encodeObject(rz::object(nonce_.get()), KRSTR("nonce"));
  coder.encodeObject(rz::object(hmac_.get()), KRSTR("HMAC"));
}

template <class T>
kr::Ref<const T> _QBValidationToken::decode(RZCoder& coder) {
  const auto data = [&](KRStringRef key) {
    return kr::Ref<KRDataRef>(rz::handle<KRDataRef>(qb_decodeObjectOfClass(coder, RZClass::data(), key).get()));
  };
  kr::Ref<KRDataRef> payload = data(KRSTR("payload"));
  kr::Ref<KRDataRef> nonce = data(KRSTR("nonce"));
  kr::Ref<KRDataRef> hmac = data(KRSTR("HMAC"));
  if (!payload || !nonce || !hmac) {
    failCoder(coder, RZCoderValueNotFoundError, 118);
    return nullptr;
  }
  // The token is built before it is checked because the check is one of its methods; a refused one
  // is released on return. isServer must be asked first, since isCorrectForPayload asserts that it
  // runs in the server. Checking a token against its own payload shows only that its three values
  // belong together, not that the payload is the one a caller expects.
  auto token = kr::Ref<const T>::adopt(new T(std::move(payload), std::move(nonce), std::move(hmac)));
  // A client takes the token as it is; the daemon checks it against its own payload.
  if (__QBDefaultsGetSharedInstance()->isServer() && !token->isCorrectForPayload(token->payload())) {
    failCoder(coder, RZCoderReadCorruptError, 114);
    return nullptr;
  }
  return token;
}

kr::Ref<const _QBValidationToken> _QBValidationToken::initWithCoder(RZCoder& coder) {
  return decode<_QBValidationToken>(coder);
}

kr::Ref<const _QBBundleIDValidationToken> _QBBundleIDValidationToken::initWithCoder(RZCoder& coder) {
  return decode<_QBBundleIDValidationToken>(coder);
}
