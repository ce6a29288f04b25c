/*
 * Checks HMAC with SHA-256 and SHA-512, first against known answers and then against OpenSSL's
 * implementation. The known answers go through the typed functions, the one-shot C call and the
 * incremental class, which is also run twice to test its reuse. Another test shows that a message
 * given as a list of parts has the same code as the joined message. The comparison with OpenSSL
 * uses random keys and messages at lengths chosen around block and padding limits, and the last
 * test covers refused arguments.
 */
#include "Security/YJHmac.h"

#include "CryptoTestSupport.h"
#include "Security/WyrRandom.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace cryptotest;

namespace {

// Expected values are lower-case hexadecimal text. The tests compare as many digits as the text
// holds, so a shortened value checks just the start of the result.
struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* sha256;  // may be a truncated prefix (test case 5)
  const char* sha512;
};

// Copies the characters into a vector of its own, without the terminating zero byte, which would
// otherwise become part of the key or message.
std::vector<uint8_t> text(const char* s) {
  auto b = bytes(s);
  return {b.begin(), b.end()};
}

// RFC 4231, test cases 1 to 7.
const HmacCase kRfc4231[] = {
    {"1", repeated(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e"
     "696c203a126854"},
    {"2", text("Jefe"), text("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b63"
     "6e070a38bce737"},
    {"3", repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee894267"
     "4278859e13292fb"},
    {"4", counting(1, 25), repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de"
     "2adebeb10a298dd"},
    {"5", repeated(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
     "415fad6271580a531d4179bc891d87a6"},
    {"6", repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8"
     "b915a985d786598"},
    {"7", repeated(0xaa, 131),
     text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
          "hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de044606"
     "5c97440fa8c6a58"},
};

TEST(Hmac, Rfc4231KnownAnswers) {
  for (const auto& c : kRfc4231) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    std::string s256 = toHex(sec::hmacSha256(c.key, c.data)), s512 = toHex(sec::hmacSha512(c.key, c.data));
    // The result is cut to the expected length first: in case 5 the 32 digits given cover the
    // first 16 of 32 bytes, while in the other cases the whole code is compared.
    EXPECT_EQ(s256.substr(0, strlen(c.sha256)), c.sha256);
    EXPECT_EQ(s512.substr(0, strlen(c.sha512)), c.sha512);

    uint8_t out[64];
    ASSERT_EQ(YJHmacOneShot(kYJDigestSHA512, c.key.data(), c.key.size(), c.data.data(), c.data.size(), out),
              kYJSuccess);
    EXPECT_EQ(toHex(out).substr(0, strlen(c.sha512)), c.sha512);

    // In pieces, with the class, twice over to show that finish() starts over with the key.
    sec::Hmac mac(kYJDigestSHA256, c.key);
    for (int round = 0; round < 2; ++round) {
      size_t half = c.data.size() / 2;
      // "Hi There" goes in as 4 + 4 bytes. The second round passes only if finish has put back the
      // keyed starting state, since the key is not given again.
      mac.update(std::span(c.data).first(half)).update(std::span(c.data).subspan(half));
      ASSERT_EQ(mac.finish(std::span(out, 32)), kYJSuccess);
      EXPECT_EQ(toHex(std::span(out, 32)).substr(0, strlen(c.sha256)), c.sha256);
    }
  }
}

// Parts are joined with no separator or length between them: 15 bytes of payload and 32 of nonce
// must give the code of the 47 bytes in a row. A caller that needs the boundary protected has to
// encode it in the data.
TEST(Hmac, PartsAreTheirConcatenation) {
  auto key = repeated(0x42, 32);
  auto payload = text("com.example.app"), nonce = counting(0x80, 32);
  std::vector<uint8_t> whole = payload;
  whole.insert(whole.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(sec::hmacSha512(key, {payload, nonce}), sec::hmacSha512(key, whole));
  // An empty part in the middle adds nothing to the message.
  EXPECT_EQ(sec::hmacSha256(key, {payload, {}, nonce}), sec::hmacSha256(key, whole));
}

// The construction agrees with the engine's own HMAC for keys around both
// block sizes (64 and 128 bytes) and for empty keys and messages.
TEST(Hmac, AgreesWithTheEngineAcrossKeyAndMessageLengths) {
  // HMAC hashes a key longer than the block before using it, so the lengths sit just below, at and
  // just above 64 and 128; 300 is well past both.
  const size_t keyLengths[] = {0, 1, 31, 32, 63, 64, 65, 127, 128, 129, 300};
  // 55 and 56 lie on either side of SHA-256's padding limit (55 + 1 + 8 = 64 still fits in a
  // block), 111 and 112 on either side of SHA-512's (111 + 1 + 16 = 128). The block that HMAC puts
  // before the message leaves these positions unchanged.
  const size_t dataLengths[] = {0, 1, 55, 56, 64, 111, 112, 128, 1000};
  // Sized for the longest lengths above; the shorter cases use the first k and d bytes of the same
  // buffers.
  std::vector<uint8_t> key(300), data(1000);
  ASSERT_TRUE(sec::randomBytes(key));
  ASSERT_TRUE(sec::randomBytes(data));
  for (YJDigestAlgorithm algorithm : {kYJDigestSHA256, kYJDigestSHA512}) {
    const EVP_MD* md = algorithm == kYJDigestSHA256 ? EVP_sha256() : EVP_sha512();
    for (size_t k : keyLengths) {
      for (size_t d : dataLengths) {
        SCOPED_TRACE(std::to_string(k) + " key bytes, " + std::to_string(d) + " data bytes");
        uint8_t ours[64], theirs[64];
        unsigned theirsLength = 0;
        ASSERT_EQ(YJHmacOneShot(algorithm, key.data(), k, data.data(), d, ours), kYJSuccess);
        ASSERT_NE(HMAC(md, key.data(), int(k), data.data(), d, theirs, &theirsLength), nullptr);
        // HMAC sets theirsLength to 32 or 64. Both buffers are cut to it, because with SHA-256
        // their second halves are never filled.
        EXPECT_EQ(toHex(std::span(ours, theirsLength)), toHex(std::span(theirs, theirsLength)));
      }
    }
  }
}

TEST(Hmac, RejectsBadArguments) {
  uint8_t out[64];
  EXPECT_EQ(YJHmacOneShot(kYJDigestNone, "k", 1, "d", 1, out), kYJParamError);
  EXPECT_EQ(YJHmacOneShot(kYJDigestSHA256, nullptr, 1, "d", 1, out), kYJParamError);
  EXPECT_EQ(YJHmacOneShot(kYJDigestSHA256, "k", 1, nullptr, 1, out), kYJParamError);
  EXPECT_EQ(YJHmacOneShot(kYJDigestSHA256, "k", 1, "d", 1, nullptr), kYJParamError);
  // Null is accepted for key and message when the length is 0, unlike in the calls above.
  EXPECT_EQ(YJHmacOneShot(kYJDigestSHA256, nullptr, 0, nullptr, 0, out), kYJSuccess);
  const std::span<const uint8_t> parts[] = {bytes("d")};
  // The buffer has room for 64 bytes, but the span offers 32, too few for SHA-512.
  EXPECT_EQ(sec::hmac(kYJDigestSHA512, bytes("k"), parts, std::span(out, 32)), kYJParamError);
  sec::Hmac bad(99, bytes("k"));
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(bad.finish(out), kYJParamError);
}

}  // namespace
