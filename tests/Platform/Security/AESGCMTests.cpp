/*
 * Checks AES-256-GCM against known bytes, then against altered and malformed input. Inputs written
 * as hex are decoded to byte vectors, and results are compared as hex or as bytes. Both the C++
 * functions that take spans and the one-shot C functions that take pointers and lengths are
 * called. The status tells two failures apart: kYJParamError for arguments of a wrong size or
 * layout, kYJDecodeError for well-formed input whose tag does not match.
 */
#include "Security/YJAESGCM.h"

#include "CryptoTestSupport.h"
#include "Security/WyrRandom.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace cryptotest;

namespace {

// The values are hex text, two digits a byte. Ciphertext and tag are compared as text with toHex
// output, so letter case has to match too.
struct GcmCase {
  const char* name;
  const char *key, *iv, *plaintext, *aad, *ciphertext, *tag;
};

const char* kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* kPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b"
    "391aafd255";
// The first 60 bytes of kPlain64. Since 60 = 3 * 16 + 12, the last block is partial, which the
// 64-byte text does not exercise.
const char* kPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b"
    "39";
const char* kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* kZeroKey = "0000000000000000000000000000000000000000000000000000000000000000";

// The 256-bit-key test cases 13 to 18 of the published GCM test vectors: 12-byte IVs,
// an 8-byte IV (17) and a 60-byte IV (18), which take the IV-hashing path
// that 16-byte IVs take too.
const GcmCase kGcmSpec[] = {
    {"13", kZeroKey, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", kZeroKey, "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", kKey15, "cafebabefacedbaddecaf888", kPlain64, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9"
     "f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", kKey15, "cafebabefacedbaddecaf888", kPlain60, kAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9"
     "f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"17", kKey15, "cafebabefacedbad", kPlain60, kAad,
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c"
     "9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {"18", kKey15,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637"
     "b39b",
     kPlain60, kAad,
     "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae"
     "7e3f",
     "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
};

TEST(AESGCM, PublishedVectorsEncryptAndDecrypt) {
  for (const auto& c : kGcmSpec) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    auto key = hex(c.key), iv = hex(c.iv), plain = hex(c.plaintext), aad = hex(c.aad);
    // GCM adds no padding, so the ciphertext has the plaintext's size. In case 13 both are empty:
    // data() may be null with length 0, and the calls must still succeed.
    std::vector<uint8_t> cipher(plain.size()), tag(16);
    ASSERT_EQ(sec::aes256GcmEncrypt(key, iv, plain, cipher, tag, aad), kYJSuccess);
    EXPECT_EQ(toHex(cipher), c.ciphertext);
    EXPECT_EQ(toHex(tag), c.tag);

    std::vector<uint8_t> back(cipher.size());
    ASSERT_EQ(YJAESGCMOneShotDecrypt(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                                     cipher.data(), cipher.size(), back.data(), tag.data(), tag.size()),
              kYJSuccess);
    EXPECT_EQ(back, plain);
  }
}

// No published vector uses a 16-byte IV, the length of the system's data
// packages. These bytes were computed when the test was written, with a
// second GCM implementation as a cross-check; they pin the 16-byte path
// together with the round trip below.
TEST(AESGCM, SixteenByteIV) {
  auto key = hex(kKey15), iv = hex("cafebabefacedbaddecaf888feedface"), plain = hex(kPlain60), aad = hex(kAad);
  std::vector<uint8_t> cipher(plain.size()), tag(16);
  ASSERT_EQ(sec::aes256GcmEncrypt(key, iv, plain, cipher, tag, aad), kYJSuccess);
  EXPECT_EQ(toHex(cipher),
            "3dabe8c2c442b078986cd191bd84ec31ee311189a8ad97ab7964cb95f3b90dc13164021ff694951f66f88dbfc72d41e3469c881a08e0"
            "2d29b37cfeb3");
  EXPECT_EQ(toHex(tag), "7f69084b3da90040aba0ba1012f8efaf");

  // Random keys, IVs and lengths round-trip, without additional data as the packages use it.
  for (size_t length : {0, 1, 15, 16, 17, 1000}) {
    // 15, 16 and 17 lie around the 16-byte block, and 1000 is 62 blocks and 8 bytes. Length 0 also
    // needs randomBytes to succeed on an empty vector.
    std::vector<uint8_t> k(32), v(16), p(length), c(length), t(16), back(length);
    ASSERT_TRUE(sec::randomBytes(k) && sec::randomBytes(v) && sec::randomBytes(p));
    ASSERT_EQ(sec::aes256GcmEncrypt(k, v, p, c, t), kYJSuccess);
    ASSERT_EQ(sec::aes256GcmDecrypt(k, v, c, t, back), kYJSuccess);
    EXPECT_EQ(back, p);
  }
}

TEST(AESGCM, AnyAlteredInputFailsAuthenticationAndHandsOutNoPlaintext) {
  auto key = hex(kKey15), iv = hex("cafebabefacedbaddecaf888feedface"), plain = hex(kPlain60), aad = hex(kAad);
  std::vector<uint8_t> cipher(plain.size()), tag(16);
  ASSERT_EQ(sec::aes256GcmEncrypt(key, iv, plain, cipher, tag, aad), kYJSuccess);

  struct Alteration {
    const char* what;
    std::vector<uint8_t>* bytes;
    size_t index;
  };
  const Alteration alterations[] = {
      {"tag, first bit", &tag, 0}, {"tag, last byte", &tag, 15}, {"ciphertext", &cipher, 30},
      {"IV", &iv, 7},              {"key", &key, 31},            {"additional data", &aad, 0},
  };
  for (const auto& a : alterations) {
    // The same XOR runs before and after the call. The second one restores the byte, so each row
    // alters a single input and the good values are back for the checks after the loop.
    SCOPED_TRACE(a.what);
    (*a.bytes)[a.index] ^= 0x01;
    // The 0xEE filler gives the count of zeros its meaning: a failed call that left the buffer
    // alone would count 0, while 60 is expected, so the output has to be zeroed.
    std::vector<uint8_t> out(cipher.size(), 0xEE);
    EXPECT_EQ(sec::aes256GcmDecrypt(key, iv, cipher, tag, out, aad), kYJDecodeError);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), long(out.size()));
    (*a.bytes)[a.index] ^= 0x01;
  }
  std::vector<uint8_t> out(cipher.size());
  EXPECT_EQ(sec::aes256GcmDecrypt(key, iv, cipher, tag, out, {}), kYJDecodeError) << "additional data left out";
  // The output stays 60 bytes for 59 bytes of input. As kYJDecodeError is expected, a larger
  // output buffer is not a parameter error.
  EXPECT_EQ(sec::aes256GcmDecrypt(key, iv, std::span(cipher).first(59), tag, out, aad), kYJDecodeError)
      << "ciphertext cut short";
  ASSERT_EQ(sec::aes256GcmDecrypt(key, iv, cipher, tag, out, aad), kYJSuccess);
  EXPECT_EQ(out, plain);
}

TEST(AESGCM, InPlace) {
  auto key = hex(kKey15), iv = hex("cafebabefacedbaddecaf888"), buffer = hex(kPlain64);
  std::vector<uint8_t> tag(16);
  // Input and output are the same buffer. The tag covers the ciphertext, so decryption has to hash
  // a block before overwriting it. The expected tag is that of case 15, which has the same key, IV
  // and text.
  ASSERT_EQ(sec::aes256GcmEncrypt(key, iv, buffer, buffer, tag), kYJSuccess);
  EXPECT_EQ(toHex(tag), "b094dac5d93471bdec1a502270e3cc6c");
  ASSERT_EQ(sec::aes256GcmDecrypt(key, iv, buffer, tag, buffer), kYJSuccess);
  EXPECT_EQ(toHex(buffer), kPlain64);
}

TEST(AESGCM, RejectsBadShapes) {
  std::vector<uint8_t> key(32), iv(16), plain(20), out(20), tag(16);
  struct Shape {
    const char* what;
    size_t keySize, ivSize, outSize, tagSize;
  };
  // Each row departs in one number from the valid shape of 32, 16, 20 and 16 bytes, so a refusal
  // has one cause.
  const Shape shapes[] = {
      {"128-bit key", 16, 16, 20, 16}, {"empty IV", 32, 0, 20, 16},      {"129-byte IV", 32, 129, 20, 16},
      {"short output", 32, 16, 19, 16}, {"12-byte tag", 32, 16, 20, 12},
  };
  std::vector<uint8_t> big(200);
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    std::span<const uint8_t> k(big.data(), s.keySize), v(big.data(), s.ivSize);
    std::span<uint8_t> o(out.data(), s.outSize), t(tag.data(), s.tagSize);
    EXPECT_EQ(sec::aes256GcmEncrypt(k, v, plain, o, t), kYJParamError);
    EXPECT_EQ(sec::aes256GcmDecrypt(k, v, plain, t, o), kYJParamError);
  }
  // Output overlapping the input without being the same buffer.
  std::vector<uint8_t> shared(40);
  // Input is bytes 0 to 19 and output bytes 10 to 29, so writing could destroy input bytes 10 to
  // 19 before they are read.
  EXPECT_EQ(sec::aes256GcmEncrypt(key, iv, std::span(shared).first(20), std::span(shared).subspan(10, 20), tag),
            kYJParamError);
  EXPECT_EQ(YJAESGCMOneShotEncrypt(nullptr, 32, iv.data(), 16, nullptr, 0, plain.data(), 20, out.data(), tag.data(), 16),
            kYJParamError);
  // A null pointer is refused when its length is not 0, here 4 bytes of additional data.
  EXPECT_EQ(YJAESGCMOneShotDecrypt(key.data(), 32, iv.data(), 16, nullptr, 4, plain.data(), 20, out.data(), tag.data(),
                                   16),
            kYJParamError);
}

}  // namespace
