/*
 * Checks Base64 encoding against fixed texts, round-trips slices of many lengths, and expects the
 * decoder to refuse text that is not in the one canonical form.
 */
#include "Security/Base64.h"

#include "CryptoTestSupport.h"
#include "Security/WyrRandom.h"

#include <gtest/gtest.h>

using namespace cryptotest;

namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(sec::base64Encode(bytes(plain)), encoded);
    auto decoded = sec::base64Decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(sec::base64Encode(std::span(all).first(3)), "AAEC");
  // The last three bytes, FD FE FF, split into the 6-bit values 63, 31, 59 and 63, so the slash of
  // the standard alphabet appears.
  EXPECT_EQ(sec::base64Encode(std::span(all).last(3)), "/f7/");
  std::vector<uint8_t> data(300);
  ASSERT_TRUE(sec::randomBytes(data));
  data.insert(data.end(), all.begin(), all.end());
  // Lengths 0 to 10 run one by one and cover each padding form. After that 37 = 3 * 12 + 1 moves
  // the remainder by one a step, so the padding keeps varying.
  for (size_t n = 0; n <= data.size(); n += (n < 10 ? 1 : 37)) {
    auto slice = std::span(data).first(n);
    std::string text = sec::base64Encode(slice);
    EXPECT_EQ(text.size(), sec::base64EncodedLength(n));
    auto back = sec::base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), slice.begin(), slice.end()));
  }
  // A 32-byte digest is 44 characters, as the trusted-signature text needs.
  EXPECT_EQ(sec::base64EncodedLength(32), 44u);
}

TEST(Base64, MalformedTextIsRefused) {
  // "Zh==" differs from the valid "Zg==" only in bits that padding discards; accepting it would
  // give one byte two spellings. The NUL row passes its length of 4, since a plain C string would
  // end at "Zm".
  const std::pair<const char*, std::string_view> malformed[] = {
      {"length not a multiple of 4", "Zm9"},
      {"missing padding", "Zg"},
      {"padding short of the quantum", "Zg="},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"padding then data", "Zg==Zm9v"},
      {"padding inside a quantum", "Zg=v"},
      {"padding in the first quantum of two", "Zm9=Zm9v"},
      {"leftover bits after one byte", "Zh=="},
      {"leftover bits after two bytes", "Zm9="},
      {"space", "Zm 9v"},
      {"line break", "Zm9v\nZm9v"},
      {"trailing newline", "Zm9v\n"},
      {"URL-safe minus", "Zm-v"},
      {"URL-safe underscore", "Zm_v"},
      {"high byte", "Zm\x80v"},
      {"NUL byte", std::string_view("Zm\0v", 4)},
  };
  for (auto [what, text] : malformed) {
    EXPECT_FALSE(sec::base64Decode(text)) << what;
  }
}

}  // namespace
