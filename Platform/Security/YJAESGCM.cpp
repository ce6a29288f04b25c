// AES-256-GCM over the engine's cipher contexts.
#include "Security/YJAESGCM.h"

#include "LazyCrypto.h"

#include <algorithm>
#include <memory>

namespace sec {

namespace {

// Encrypts and decrypts whole messages with AES-256-GCM in one call each. The C entry points check
// pointers and wrap them in spans; the sec functions check sizes and overlap, start a context,
// feed additional data before text, and finish with the tag. A context serves one message and is
// freed on return. The cipher is fetched once and shared, and a failed fetch stays null, which
// startCipher() reports as a failure. Output is wiped if a started operation fails.
const EVP_CIPHER* engineCipher() noexcept {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Freeing a context zeroes its key schedule.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The same buffer, or buffers that do not share a byte.
bool sameOrApart(std::span<const uint8_t> in, const uint8_t* out) noexcept {
  // Empty input touches no byte, so any output pointer will do, null included.
  if (in.empty() || in.data() == out) return true;
  // Compared as integers, because ordering pointers into unrelated buffers is not defined. With 16
  // bytes at 100, an output at 116 passes and one at 108 is refused, since it would overwrite
  // input not yet read.
  auto a = reinterpret_cast<uintptr_t>(in.data()), b = reinterpret_cast<uintptr_t>(out);
  return a + in.size() <= b || b + in.size() <= a;
}

// Both directions share these rules: exact key and tag sizes, a non-empty IV within the limit, and
// room for the whole text. The output may be longer; only the first in.size() bytes are used.
bool validShape(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> in,
                std::span<const uint8_t> out, std::span<const uint8_t> tag) noexcept {
  return key.size() == kYJAESGCMKeySize && !iv.empty() && iv.size() <= kYJAESGCMMaxIVSize &&
         tag.size() == kYJAESGCMTagSize && out.size() >= in.size() && sameOrApart(in, out.data());
}

// Sets the IV length before key and IV, since the engine takes the IV with
// the length in force when it is given.
CipherContext startCipher(std::span<const uint8_t> key, std::span<const uint8_t> iv, int encrypt) noexcept {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !engineCipher()) return nullptr;
  size_t ivLength = iv.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLength),
                         OSSL_PARAM_construct_end()};
  // Two steps: the first sets cipher, direction and IV length, the second supplies key and IV. A
  // null return frees the context.
  if (EVP_CipherInit_ex2(ctx.get(), engineCipher(), nullptr, nullptr, encrypt, params) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), encrypt, nullptr) != 1)
    return nullptr;
  return ctx;
}

// Feeds the additional data (out null) or the text, in pieces that the
// engine's int lengths can carry.
bool feed(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) noexcept {
  // A gibibyte fits in an int. A text of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, and empty
  // input makes no engine call at all.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t done = 0; done < in.size(); done += kPiece) {
    int length = static_cast<int>(std::min(kPiece, in.size() - done));
    int written = 0;
    // Text must come out at its full length in each call, or the offsets of later pieces would be
    // wrong. Additional data yields no output, so its count is not checked.
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, in.data() + done, length) != 1 ||
        (out && written != length))
      return false;
  }
  return true;
}

}  // namespace

YJStatus aes256GcmEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                          std::span<const uint8_t> plaintext, std::span<uint8_t> ciphertext, std::span<uint8_t> tag,
                          std::span<const uint8_t> aad) noexcept {
  if (!validShape(key, iv, plaintext, ciphertext, tag)) return kYJParamError;
  CipherContext ctx = startCipher(key, iv, 1);
  int tail = 0;
  // The order is fixed by GCM: additional data, then text, then the final step, and only after
  // that can the tag be read. The final step adds no bytes, so no room past the text is needed.
  if (!ctx || !feed(ctx.get(), aad, nullptr) || !feed(ctx.get(), plaintext, ciphertext.data()) ||
      EVP_CipherFinal_ex(ctx.get(), ciphertext.data() + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kYJAESGCMTagSize, tag.data()) != 1) {
    // Leaves no partial result behind. When encrypting in place this also clears the plaintext.
    secureZero(ciphertext.first(plaintext.size()));
    return kYJEngineError;
  }
  return kYJSuccess;
}

YJStatus aes256GcmDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> tag,
                          std::span<uint8_t> plaintext, std::span<const uint8_t> aad) noexcept {
  if (!validShape(key, iv, ciphertext, plaintext, tag)) return kYJParamError;
  CipherContext ctx = startCipher(key, iv, 0);
  if (!ctx) return kYJEngineError;
  // The engine takes the tag through a non-const pointer, so it gets a copy.
  uint8_t expected[kYJAESGCMTagSize];
  std::copy(tag.begin(), tag.end(), expected);
  int tail = 0;
  bool ran = feed(ctx.get(), aad, nullptr) && feed(ctx.get(), ciphertext, plaintext.data()) &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kYJAESGCMTagSize, expected) == 1;
  // The final step compares the tags; only then is the plaintext sound.
  bool authentic = ran && EVP_CipherFinal_ex(ctx.get(), plaintext.data() + ciphertext.size(), &tail) == 1;
  // Plaintext is written before the tag has been compared, so it must be wiped on any failure. In
  // place, the ciphertext goes with it.
  if (!authentic) secureZero(plaintext.first(ciphertext.size()));
  // An engine failure is kept apart from a tag mismatch, which gives kYJDecodeError for a wrong
  // key, IV, tag, text or additional data.
  if (!ran) return kYJEngineError;
  return authentic ? kYJSuccess : kYJDecodeError;
}

}  // namespace sec

namespace {
std::span<const uint8_t> bytesIn(const void* p, size_t n) noexcept { return {static_cast<const uint8_t*>(p), n}; }
std::span<uint8_t> bytesOut(void* p, size_t n) noexcept { return {static_cast<uint8_t*>(p), n}; }
// A null pointer is acceptable only with length 0.
bool present(const void* p, size_t n) noexcept { return p || n == 0; }
}  // namespace

YJStatus YJAESGCMOneShotEncrypt(const void* key, size_t keyLength, const void* iv, size_t ivLength,
                                const void* aad, size_t aadLength, const void* plaintext, size_t length,
                                void* ciphertext, void* tag, size_t tagLength) {
  // Key, IV and tag can never be empty, so null is refused outright; the other buffers may be null
  // when empty.
  if (!key || !iv || !tag || !present(aad, aadLength) || !present(plaintext, length) || !present(ciphertext, length))
    return kYJParamError;
  return sec::aes256GcmEncrypt(bytesIn(key, keyLength), bytesIn(iv, ivLength), bytesIn(plaintext, length),
                               bytesOut(ciphertext, length), bytesOut(tag, tagLength), bytesIn(aad, aadLength));
}

YJStatus YJAESGCMOneShotDecrypt(const void* key, size_t keyLength, const void* iv, size_t ivLength,
                                const void* aad, size_t aadLength, const void* ciphertext, size_t length,
                                void* plaintext, const void* tag, size_t tagLength) {
  if (!key || !iv || !tag || !present(aad, aadLength) || !present(ciphertext, length) || !present(plaintext, length))
    return kYJParamError;
  return sec::aes256GcmDecrypt(bytesIn(key, keyLength), bytesIn(iv, ivLength), bytesIn(ciphertext, length),
                               bytesIn(tag, tagLength), bytesOut(plaintext, length), bytesIn(aad, aadLength));
}
