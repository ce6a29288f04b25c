// QBValidationToken.h — a value the daemon hands out and must recognise when
// it comes back: the payload, a random 32-byte nonce, and an HMAC-SHA-512 of
// the payload followed by the nonce, keyed with a secret that exists only in
// the daemon's memory.
//
// What a token guarantees:
// - Clients store and pass tokens on (archived under "payload", "nonce" and
//   "HMAC") but cannot make or check them; making and checking are daemon
//   only, and anywhere else an assertion failure.
// - The daemon checks every token it decodes and refuses, with
//   RZCoderReadCorruptError (4864), one whose HMAC does not match: altered,
//   made up, or made by an earlier daemon process (the secret is new in each
//   one). A token missing one of its three values is refused in every process
//   with RZCoderValueNotFoundError (4865).
// - A token checks only with a nonce of exactly 32 bytes and an HMAC of
//   exactly 64: the HMAC covers payload and nonce run together, so a nonce
//   of another length could carry bytes moved to or from the payload and
//   make a token for a payload the daemon never vouched for.
// - The comparison of HMACs takes constant time. Neither the secret nor a
//   token's bytes are ever logged.
// - Tokens are immutable and may be shared between threads.
#pragma once

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"

class _QBValidationToken : public RZObject {
  RZ_DECLARE_CLASS(_QBValidationToken);

  static constexpr size_t kNonceSize = 32;
  static constexpr size_t kHMACSize = 64;

  // A new token for the payload (daemon only): an immutable copy of it, a
  // fresh nonce from the system's secure random generator, and the HMAC.
  // Null when no random bytes or no secret can be had.
  static kr::Ref<const _QBValidationToken> initWithPayload(KRDataRef payload);

  // Whether the token vouches for payload (daemon only). A failure is logged.
  bool isCorrectForPayload(KRDataRef payload) const;

  KRDataRef payload() const noexcept { return payload_; }
  KRDataRef nonce() const noexcept { return nonce_; }
  KRDataRef HMAC() const noexcept { return hmac_; }

  // Both classes support secure coding (they declare initWithCoder).
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBValidationToken> initWithCoder(RZCoder& coder);

 protected:
  _QBValidationToken(kr::Ref<KRDataRef> payload, kr::Ref<KRDataRef> nonce, kr::Ref<KRDataRef> hmac) noexcept;
  ~_QBValidationToken() override;

  // The token of class T made from payload (daemon only), or decoded.
  template <class T>
  static kr::Ref<const T> make(KRDataRef payload);
  template <class T>
  static kr::Ref<const T> decode(RZCoder& coder);

 private:
  const kr::Ref<KRDataRef> payload_;
  const kr::Ref<KRDataRef> nonce_;
  const kr::Ref<KRDataRef> hmac_;
};

// The class under which tokens for bundle identifiers are archived and
// decoded; it adds nothing to the token.
class _QBBundleIDValidationToken final : public _QBValidationToken {
  RZ_DECLARE_CLASS(_QBBundleIDValidationToken);

  static kr::Ref<const _QBBundleIDValidationToken> initWithPayload(KRDataRef payload);
  static kr::Ref<const _QBBundleIDValidationToken> initWithCoder(RZCoder& coder);

 private:
  friend class _QBValidationToken;
  using _QBValidationToken::_QBValidationToken;
};
