// QBNameBasedUUID.cpp — name-based UUIDs.
#include "Quaybell/base/QBNameBasedUUID.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRUUID.h"
#include "Security/YJDigest.h"

#include <cstring>

// Turns a block of data into a repeatable UUID: the digest type picks the algorithm and version
// number, and the digest's first sixteen bytes become the UUID once version and variant are
// stamped in.
KRUUIDRef _QB_nullUUID(void) { return KRUUIDCreateFromUUIDBytes(nullptr, KRUUIDBytes{}); }

KRUUIDRef _QB_UUIDWithData(KRDataRef data, QBUUIDDigestType digestType) {
  YJDigestAlgorithm algorithm;
  uint8_t version;
  switch (digestType) {
    case kQBUUIDDigestSHA256:
      algorithm = kYJDigestSHA256, version = 5;
      break;
    case kQBUUIDDigestSHA1:
      algorithm = kYJDigestSHA1, version = 5;
      break;
    case kQBUUIDDigestMD5:
      algorithm = kYJDigestMD5, version = 3;
      break;
    default:
      return nullptr;
  }
  // The digest type is checked first, so an unknown one gives null even for empty data.
  if (!data || KRDataGetLength(data) == 0) return _QB_nullUUID();

  // The digest covers the data's length taken as an unsigned 32-bit count.
  const auto length = static_cast<uint32_t>(KRDataGetLength(data));
  uint8_t digest[32];
  if (YJDigestOneShot(algorithm, KRDataGetBytePtr(data), length, digest) != kYJSuccess) return nullptr;
  uint8_t bytes[16];
  std::memcpy(bytes, digest, sizeof bytes);
  // The version replaces the high four bits: 0xAB becomes 0x5B for version 5. Byte 8 likewise
  // keeps its low six bits under binary 10, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  KRUUIDBytes uuid;
  std::memcpy(&uuid, bytes, sizeof uuid);
  return KRUUIDCreateFromUUIDBytes(nullptr, uuid);
}
