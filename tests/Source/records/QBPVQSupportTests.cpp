// Vendor identifiers against an independent HKDF-SHA-256 computation.
#include "Quaybell/records/QBPVQSupport.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// RFC 5869 by hand over HMAC-SHA-256: extract with a zero salt, one expand block.
std::array<uint8_t, 16> referenceVendorID(const std::string& name, const std::vector<uint8_t>& seed) {
  // SHA-256 gives 32 bytes, and HKDF without a salt uses that many zeros as the HMAC key.
  uint8_t salt[32] = {};
  uint8_t prk[32];
  unsigned length = 0;
  // The salt is the key and the seed is the message. Swapping the two would give a different
  // pseudorandom key.
  HMAC(EVP_sha256(), salt, sizeof salt, seed.data(), seed.size(), prk, &length);
  std::vector<uint8_t> block(name.begin(), name.end());
  // The first expand block hashes the name followed by the counter byte 1; an empty name leaves
  // just that one byte.
  block.push_back(1);
  uint8_t t1[32];
  HMAC(EVP_sha256(), prk, sizeof prk, block.data(), block.size(), t1, &length);
  std::array<uint8_t, 16> out;
  // Only the first 16 of the 32 bytes are kept, enough for a UUID, so a second block is not
  // needed.
  std::copy(t1, t1 + 16, out.begin());
  return out;
}

std::array<uint8_t, 16> bytesOf(KRUUIDRef uuid) {
  KRUUIDBytes b = KRUUIDGetUUIDBytes(uuid);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &b, 16);
  return out;
}

TEST(PVQSupport, VendorIdentifiersAreHKDFOfTheSeedAndName) {
  const std::vector<uint8_t> seed = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                     0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
  // "Vendör" takes 7 bytes in UTF-8, which checks that bytes and not characters are hashed.
  for (const std::string name : {"com.example.vendor", "Another Vendor", "Vendör", ""}) {
    kr::Ref<const RZError> error;
    kr::Ref<KRUUIDRef> uuid = QBPVQSupport::vendorIDFromVendorName(kr::makeString(name).get(), seed, &error);
    ASSERT_TRUE(uuid) << name;
    EXPECT_FALSE(error);
    // Comparing raw bytes also shows that no UUID version or variant bits are written over the
    // derived value.
    EXPECT_EQ(bytesOf(uuid.get()), referenceVendorID(name, seed)) << name;
    EXPECT_TRUE(KREqual(uuid.get(), QBPVQSupport::vendorIDFromVendorName(kr::makeString(name).get(), seed, nullptr).get()))
        << "stable";
  }
  EXPECT_FALSE(KREqual(QBPVQSupport::vendorIDFromVendorName(KRSTR("a"), seed, nullptr).get(),
                       QBPVQSupport::vendorIDFromVendorName(KRSTR("b"), seed, nullptr).get()));
  // Differs from the first seed in length as well as content; the name is held fixed so that only
  // the seed can change the result.
  const std::vector<uint8_t> otherSeed = {1, 2, 3};
  EXPECT_FALSE(KREqual(QBPVQSupport::vendorIDFromVendorName(KRSTR("a"), seed, nullptr).get(),
                       QBPVQSupport::vendorIDFromVendorName(KRSTR("a"), otherSeed, nullptr).get()));
  // An empty seed is input keying material of length 0, as HKDF allows.
  EXPECT_EQ(bytesOf(QBPVQSupport::vendorIDFromVendorName(KRSTR("a"), {}, nullptr).get()), referenceVendorID("a", {}));
}

}  // namespace
