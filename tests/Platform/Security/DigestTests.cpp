/*
 * Checks message digests, and the constant-time comparison that goes with them. A table of known
 * answers drives the first test, which sends each message through the typed functions, the
 * one-shot C call and an incremental hasher, and expects the same lower-case hexadecimal text from
 * all three. The next tests look at the hasher's state: uneven pieces, a move in mid-message and
 * reuse after finish. The last ones pin down how unknown algorithms, null pointers and short
 * buffers are refused.
 */
#include "Security/YJDigest.h"

#include "CryptoTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace cryptotest;

namespace {

// The digest is compared as text with the output of toHex, so it must be written in lower case.
struct DigestCase {
  YJDigestAlgorithm algorithm;
  std::string message;
  const char* digest;
};

// These 56 bytes need a second 64-byte block: padding adds at least 1 + 8 bytes, and 56 + 9 = 65.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same idea for SHA-512's 128-byte block: 112 bytes plus at least 1 + 16 of padding make 129.
const std::string kTwoBlock512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// FIPS 180 examples and the RFC 1321 test suite.
const DigestCase kDigestCases[] = {
    {kYJDigestSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kYJDigestSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kYJDigestSHA1, kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {kYJDigestSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kYJDigestSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {kYJDigestSHA256, kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kYJDigestSHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9"
     "ac94fa54ca49f"},
    {kYJDigestSHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a53"
     "8327af927da3e"},
    {kYJDigestSHA512, kTwoBlock512,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e9"
     "6e55b874be909"},
    {kYJDigestMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {kYJDigestMD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {kYJDigestMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {kYJDigestMD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {kYJDigestMD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {kYJDigestMD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {kYJDigestMD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// SHA-512 is reached through the default, so an algorithm newly added to the table needs a case of
// its own here, or it would be compared with a SHA-512 result.
std::string typedDigest(YJDigestAlgorithm algorithm, std::span<const uint8_t> data) {
  switch (algorithm) {
    case kYJDigestMD5:
      return toHex(sec::md5(data));
    case kYJDigestSHA1:
      return toHex(sec::sha1(data));
    case kYJDigestSHA256:
      return toHex(sec::sha256(data));
    default:
      return toHex(sec::sha512(data));
  }
}

TEST(Digest, KnownAnswersThroughEveryInterface) {
  for (const auto& c : kDigestCases) {
    SCOPED_TRACE(c.message + " / " + std::to_string(c.algorithm));
    size_t size = YJDigestGetOutputSize(c.algorithm);
    // Two digits stand for one byte, so SHA-256 must report 32 for its 64 digits. The check ends
    // the test on a mismatch because size also sets the length of the buffer that the one-shot
    // call writes to.
    ASSERT_EQ(size * 2, std::string(c.digest).size());

    EXPECT_EQ(typedDigest(c.algorithm, bytes(c.message)), c.digest);

    std::vector<uint8_t> out(size);
    ASSERT_EQ(YJDigestOneShot(c.algorithm, c.message.data(), c.message.size(), out.data()), kYJSuccess);
    EXPECT_EQ(toHex(out), c.digest);

    // Fed one byte at a time, across every block boundary.
    sec::Hasher hasher(c.algorithm);
    for (char ch : c.message) hasher.update(bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(toHex(hasher.finish()), c.digest);
  }
}

TEST(Digest, MillionTimesAInPiecesOfOddSizes) {
  // FIPS 180 long-message example, fed in pieces that never line up with a block.
  const std::string piece(997, 'a');
  sec::Hasher hasher(kYJDigestSHA256);
  size_t left = 1000000;
  while (left) {
    // 1000000 = 1003 * 997 + 9, so the last piece has 9 bytes.
    size_t n = std::min(left, piece.size());
    hasher.update(bytes(std::string_view(piece).substr(0, n)));
    left -= n;
  }
  EXPECT_EQ(toHex(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, HasherStartsOverAfterFinishAndSurvivesAMove) {
  sec::Hasher first(kYJDigestSHA1);
  first.update(bytes("ab"));
  // The move happens in mid-message: the state after "ab" must travel along, so that adding "c"
  // gives the digest of "abc".
  sec::Hasher hasher = std::move(first);
  EXPECT_FALSE(first.valid());
  hasher.update(bytes("c"));
  EXPECT_EQ(toHex(hasher.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  hasher.update(bytes("abc"));
  EXPECT_EQ(toHex(hasher.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Nothing was fed since the last finish, so this is the digest of the empty message.
  EXPECT_EQ(toHex(hasher.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, RejectsUnknownAlgorithmsAndShortBuffers) {
  uint8_t out[64];
  EXPECT_EQ(YJDigestGetOutputSize(kYJDigestNone), 0u);
  EXPECT_EQ(YJDigestGetOutputSize(99), 0u);
  EXPECT_EQ(YJDigestOneShot(99, "abc", 3, out), kYJParamError);
  // A null message is refused with a length of 3 but accepted with a length of 0, as the next line
  // shows.
  EXPECT_EQ(YJDigestOneShot(kYJDigestSHA256, nullptr, 3, out), kYJParamError);
  EXPECT_EQ(YJDigestOneShot(kYJDigestSHA256, nullptr, 0, out), kYJSuccess);
  EXPECT_EQ(YJDigestOneShot(kYJDigestSHA256, "abc", 3, nullptr), kYJParamError);
  // One byte less than the 64 that SHA-512 needs.
  EXPECT_EQ(sec::digest(kYJDigestSHA512, bytes("abc"), std::span<uint8_t>(out, 63)), kYJParamError);

  sec::Hasher bad(kYJDigestNone);
  EXPECT_FALSE(bad.valid());
  // Updating an invalid hasher has no status to report; the error shows at finish, as a code in
  // one form and as an empty result in the other.
  bad.update(bytes("abc"));
  EXPECT_EQ(bad.finish(out), kYJParamError);
  EXPECT_TRUE(bad.finish().empty());
  sec::Hasher good(kYJDigestSHA256);
  EXPECT_EQ(good.finish(std::span<uint8_t>(out, 31)), kYJParamError);
}

TEST(ConstantTime, ComparesContentsAndLengths) {
  // c differs from a in its last byte alone, and d is a's first three bytes, so neither a matching
  // start nor a shorter input may count as equal.
  auto a = hex("00112233"), b = hex("00112233"), c = hex("00112234"), d = hex("001122");
  EXPECT_TRUE(sec::constantTimeEqual(a, b));
  EXPECT_FALSE(sec::constantTimeEqual(a, c));
  EXPECT_FALSE(sec::constantTimeEqual(a, d));
  EXPECT_TRUE(sec::constantTimeEqual({}, {}));
  EXPECT_TRUE(YJConstantTimeEqual(nullptr, nullptr, 0));
  EXPECT_FALSE(YJConstantTimeEqual(a.data(), nullptr, 4));
}

}  // namespace
