/*
 * Checks HKDF key derivation through the C++ functions and through the C interface, where a
 * parameter object is created, used and destroyed. Known answers go through both routes and must
 * agree. The other tests fix properties that callers can rely on: a shorter output is the start of
 * a longer one, a different info gives a different key, and the output length has a lower and an
 * upper limit. The last test covers refused arguments.
 */
#include "Security/YJKDF.h"

#include "CryptoTestSupport.h"

#include <gtest/gtest.h>

using namespace cryptotest;

namespace {

// The length of okm also decides how many bytes the test asks for.
struct HkdfCase {
  const char* name;
  std::vector<uint8_t> ikm, salt, info;
  const char* okm;
};

// RFC 5869, test cases 1 to 3 (HKDF-SHA-256).
const HkdfCase kRfc5869[] = {
    {"1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b83"
     "67793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"3", repeated(0x0b, 22), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(Hkdf, Rfc5869KnownAnswers) {
  for (const auto& c : kRfc5869) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    // Two digits per byte: the 84 digits of case 1 ask for 42 bytes.
    size_t length = strlen(c.okm) / 2;
    auto okm = sec::hkdfSha256(c.ikm, c.salt, c.info, length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(toHex(*okm), c.okm);

    YJKDFParametersRef params = nullptr;
    // The object carries salt and info, while the hash and the input key come with the derive
    // call. An empty salt is passed as null with length 0, which case 3 exercises.
    ASSERT_EQ(YJKDFParametersCreateHkdf(&params, c.salt.empty() ? nullptr : c.salt.data(), c.salt.size(),
                                        c.info.data(), c.info.size()),
              kYJSuccess);
    std::vector<uint8_t> out(length);
    EXPECT_EQ(YJDeriveKey(params, kYJDigestSHA256, c.ikm.data(), c.ikm.size(), out.data(), out.size()), kYJSuccess);
    EXPECT_EQ(toHex(out), c.okm);
    YJKDFParametersDestroy(params);
  }
}

TEST(Hkdf, ShorterOutputIsAPrefixAndInfoSeparatesKeys) {
  auto seed = repeated(0x5a, 64);
  auto full = sec::hkdfSha256(seed, {}, bytes("Vendor"), 42);
  auto first16 = sec::hkdfSha256(seed, {}, bytes("Vendor"), 16);
  auto other = sec::hkdfSha256(seed, {}, bytes("Other vendor"), 16);
  auto emptyInfo = sec::hkdfSha256(seed, {}, {}, 16);
  // The results are optional, so they must be known to hold a value before they are dereferenced
  // below.
  ASSERT_TRUE(full && first16 && other && emptyInfo);
  EXPECT_TRUE(std::equal(first16->begin(), first16->end(), full->begin()));
  EXPECT_NE(*first16, *other);
  EXPECT_NE(*first16, *emptyInfo);
  // Empty input keying material is allowed.
  EXPECT_TRUE(sec::hkdfSha256({}, {}, {}, 32));
}

TEST(Hkdf, OutputLengthLimits) {
  auto seed = repeated(1, 32);
  EXPECT_FALSE(sec::hkdfSha256(seed, {}, {}, 0));
  // HKDF counts its output blocks in a single byte starting at 1, so 255 blocks are the most it
  // can give: 8160 bytes with SHA-256 and 16320 with SHA-512.
  EXPECT_TRUE(sec::hkdfSha256(seed, {}, {}, 255 * 32));
  EXPECT_FALSE(sec::hkdfSha256(seed, {}, {}, 255 * 32 + 1));
  // One byte over the SHA-512 limit, so this buffer serves both the longest accepted length and
  // the first refused one.
  std::vector<uint8_t> out(255 * 64 + 1);
  EXPECT_EQ(sec::hkdf(kYJDigestSHA512, seed, {}, {}, std::span(out).first(255 * 64)), kYJSuccess);
  EXPECT_EQ(sec::hkdf(kYJDigestSHA512, seed, {}, {}, out), kYJParamError);
  EXPECT_EQ(sec::hkdf(kYJDigestNone, seed, {}, {}, std::span(out).first(16)), kYJParamError);
}

TEST(Hkdf, ParameterErrors) {
  YJKDFParametersRef params = nullptr;
  EXPECT_EQ(YJKDFParametersCreateHkdf(nullptr, nullptr, 0, nullptr, 0), kYJParamError);
  EXPECT_EQ(YJKDFParametersCreateHkdf(&params, nullptr, 4, nullptr, 0), kYJParamError);
  EXPECT_EQ(YJKDFParametersCreateHkdf(&params, nullptr, 0, nullptr, 4), kYJParamError);
  ASSERT_EQ(YJKDFParametersCreateHkdf(&params, nullptr, 0, nullptr, 0), kYJSuccess);
  uint8_t out[16];
  // Each of these four calls has one bad argument and is otherwise valid, so the error can be
  // traced to that argument.
  EXPECT_EQ(YJDeriveKey(nullptr, kYJDigestSHA256, "k", 1, out, 16), kYJParamError);
  EXPECT_EQ(YJDeriveKey(params, kYJDigestSHA256, nullptr, 1, out, 16), kYJParamError);
  EXPECT_EQ(YJDeriveKey(params, kYJDigestSHA256, "k", 1, nullptr, 16), kYJParamError);
  EXPECT_EQ(YJDeriveKey(params, kYJDigestSHA256, "k", 1, out, 0), kYJParamError);
  YJKDFParametersDestroy(params);
  YJKDFParametersDestroy(nullptr);
}

}  // namespace
