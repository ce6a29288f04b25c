// Advertising hashes: folding, kinds, lookup strings and claimed strings.
#include "bundlereading/QBAdvertisingHashes.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Security/YJDigest.h"

namespace Quaybell::Advertising {
namespace {

// Turns strings into seven-byte advertising hashes and hashes into database lookup strings. The
// kind is stored in the hash itself: in the top two bits of byte 0 for digest-based kinds, in
// bytes 5 and 6 for the fixed identifiers. _QBAdvertisementBytesKind reads it back and the lookup
// function chooses a prefix or identifier from it, so encoder and decoder must change together.
// The strings claimed by a bundle take the same path and end up in one set, each beside its lookup
// string.
constexpr size_t kHashLength = 7;
// Counted in UTF-8 bytes, not characters: 1023 bytes are still hashed, 1024 give null.
constexpr size_t kMaxHashedUTF8 = 1023;

// Longer data is accepted, but callers read only the first seven bytes. The pointer belongs to the
// data object and must not outlive it.
const uint8_t* hashedBytes(KRDataRef data) {
  if (!data || KRGetTypeID(data) != KRDataGetTypeID() || KRDataGetLength(data) < static_cast<KRIndex>(kHashLength))
    return nullptr;
  return KRDataGetBytePtr(data);
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

}  // namespace

// There is no length check, so bytes must point to at least seven readable bytes. The high half of
// a byte comes first: 0x4A becomes "4a", and "dns-" gives a string of 4 + 14 = 18 characters.
kr::Ref<KRStringRef> createDatabaseStringFromHashedBytes(const char* prefix, const uint8_t* bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(prefix);
  for (size_t i = 0; i < kHashLength; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return kr::makeString(text);
}

void appendStringAndHashedBytesOfType(KRMutableSetRef set, uint8_t kind, KRStringRef string) {
  if (!set || !string) return;
  kr::Ref<KRDataRef> hashed = kr::adopt(_QBCreateHashedBytesForAdvertisingFromString(kind, string));
  kr::Ref<KRStringRef> lookup = kr::adopt(_QBCreateDatabaseLookupStringFromHashedBytesForAdvertising(hashed));
  // A null hash also gives a null lookup string, so empty or overlong input ends here too and
  // leaves the set untouched.
  if (!lookup) return;
  KRSetAddValue(set, string);
  KRSetAddValue(set, lookup.get());
}

}  // namespace Quaybell::Advertising

using namespace Quaybell::Advertising;

KRDataRef _QBCreateHashedBytesForAdvertisingFromString(uint8_t kind, KRStringRef string) {
  if (!isString(string)) return nullptr;
  kr::Ref<KRStringRef> lowered;
  // Only domains are lower-cased, so "Example.COM" and "example.com" share a hash while the other
  // kinds stay case-sensitive.
  if (kind == kQBAdvertisingKindWebDomain) {
    KRMutableStringRef copy = KRStringCreateMutableCopy(nullptr, 0, string);
    KRStringLowercase(copy, nullptr);
    // Owns the lower-cased copy until the function returns; string, and the text view taken from
    // it, only borrow it.
    lowered = kr::adopt(static_cast<KRStringRef>(copy));
    string = lowered.get();
  }
  const std::string_view text = kr::utf8(string);
  if (text.empty() || text.size() > kMaxHashedUTF8) return nullptr;
  uint8_t out[kHashLength] = {};
  switch (kind) {
    case kQBAdvertisingKindNone:
      break;
    // An unlisted string leaves all seven bytes zero, which decodes as kind none. The value 0xFF
    // decodes as this kind but has no lookup string.
    case kQBAdvertisingKindWellKnownActivity:
      if (text == "com.orvane.Ovessa") out[6] = 2;
      else if (text == "com.orvane.Tunetide") out[6] = 1;
      else if (text == "com.orvane.fetchsamplepayload") out[6] = 0xFF;
      break;
    case kQBAdvertisingKindRelayPingPong:
      // Byte 6 is random from 0 to 254, so two hashes of the same string may differ. Ping and pong
      // are told apart by byte 5 alone.
      out[6] = static_cast<uint8_t>(std::rand() % 255);
      if (text == "com.orvane.private.relaykin.ping") out[5] = 0x80;
      else if (text == "com.orvane.private.relaykin.pong") out[5] = 0x40;
      break;
    default: {
      const sec::SHA512Digest digest =
          sec::sha512(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      // Folds the 64 digest bytes into seven by XOR: byte 0 takes digest bytes 0, 7 and so on up
      // to 63, ten in all, and the other bytes take nine each.
      for (size_t i = 0; i < digest.size(); ++i) out[i % kHashLength] ^= digest[i];
      // The kind replaces the top two bits. A folded byte 0xD5 keeps 0x15 and becomes 0x55 for a
      // web domain, which the decoder shifts right by six to get 1.
      const uint8_t low = out[0] & 0x3F;
      if (kind == kQBAdvertisingKindUserActivityType) out[0] = 0x80 | low;
      else if (kind == kQBAdvertisingKindWebDomain) out[0] = 0x40 | low;
      else if (kind == kQBAdvertisingKindNotification) out[0] = 0xC0 | low;
      break;
    }
  }
  return KRDataCreate(nullptr, out, kHashLength);
}

uint8_t _QBAdvertisementBytesKind(KRDataRef data) {
  const uint8_t* b = hashedBytes(data);
  if (!b) return kQBAdvertisingKindNone;
  switch (b[0] >> 6) {
    case 1: return kQBAdvertisingKindWebDomain;
    case 2: return kQBAdvertisingKindUserActivityType;
    case 3: return kQBAdvertisingKindNotification;
    default: break;
  }
  // Reached only when the top two bits of byte 0 are clear. A ping has 0x80 in byte 5, so it fails
  // this test and passes the later one for 64 or more.
  const bool middleZero = b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0;
  if (middleZero) return b[6] != 0 ? kQBAdvertisingKindWellKnownActivity : kQBAdvertisingKindNone;
  return b[5] >= 64 ? kQBAdvertisingKindRelayPingPong : kQBAdvertisingKindNone;
}

// The caller owns the result: leak() gives up the reference, and callers here take it over with
// adopt.
KRStringRef _QBCreateDatabaseLookupStringFromHashedBytesForAdvertising(KRDataRef data) {
  const uint8_t* b = hashedBytes(data);
  if (!b) return nullptr;
  switch (_QBAdvertisementBytesKind(data)) {
    case kQBAdvertisingKindUserActivityType: return createDatabaseStringFromHashedBytes("ua-", b).leak();
    case kQBAdvertisingKindWebDomain: return createDatabaseStringFromHashedBytes("dns-", b).leak();
    case kQBAdvertisingKindNotification: return createDatabaseStringFromHashedBytes("pv-", b).leak();
    case kQBAdvertisingKindWellKnownActivity:
      if (b[6] == 2) return kr::makeString("com.orvane.Ovessa").leak();
      if (b[6] == 1) return kr::makeString("com.orvane.Tunetide").leak();
      return nullptr;
    case kQBAdvertisingKindRelayPingPong:
      // 0x40 shifted by six is 1, a pong, and 0x80 is 2, a ping; 3 has no string.
      if ((b[5] >> 6) == 1) return kr::makeString("com.orvane.private.relaykin.pong").leak();
      if ((b[5] >> 6) == 2) return kr::makeString("com.orvane.private.relaykin.ping").leak();
      return nullptr;
    default:
      return nullptr;
  }
}

int _QBCompareHashedBytesFromAdvertisingStrings(KRDataRef a, KRDataRef b) {
  const uint8_t* x = hashedBytes(a);
  const uint8_t* y = hashedBytes(b);
  // Invalid input shares the value -1 with "a sorts before b".
  if (!x || !y) return -1;
  // Bytes 0-3 and then 3-6 as big-endian numbers: the order of the bytes.
  const int order = std::memcmp(x, y, kHashLength);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

uint8_t _QBDebugAdvertismentValue(KRDataRef data) {
  const uint8_t* b = hashedBytes(data);
  return b ? b[6] : 0;
}

KRStringRef _QBCopyAdvertisementStringForTeamIdentifierAndActivityType(KRAllocatorRef, KRStringRef teamIdentifier,
                                                                        KRStringRef activityType) {
  if (!isString(activityType)) return nullptr;
  const std::string_view type = kr::utf8(activityType);
  // These types are advertised without a team prefix. The string is retained because the caller
  // owns the result on this path as on the one that builds a new string.
  if ((type.find('.') == std::string_view::npos && (type.starts_with("RZ") || type.starts_with("ZG"))) ||
      type == "TVUserActivityTypeBrowsingChannelGuide")
    return static_cast<KRStringRef>(KRRetain(activityType));
  std::string_view team = isString(teamIdentifier) ? kr::utf8(teamIdentifier) : std::string_view();
  if (team == "0000000000") team = {};
  std::string text(team);
  // The colon is written even without a team: team "T1" and type "a.b" give "T1:a.b", no team
  // gives ":a.b".
  text += ':';
  text += type;
  return kr::makeString(text).leak();
}

KRArrayRef _QBCopyActivityTypesClaimedHashedAdvertisingStrings(KRStringRef bundleIdentifier, KRStringRef teamIdentifier,
                                                               KRDictionaryRef infoDictionary, KRDictionaryRef) {
  // Being a set, it keeps a type declared under both keys only once; the order of the resulting
  // array is therefore not defined.
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  if (isString(bundleIdentifier)) {
    std::string text = "NOTIFICATION#";
    if (isString(teamIdentifier)) text += kr::utf8(teamIdentifier);
    text += ':';
    text += kr::utf8(bundleIdentifier);
    appendStringAndHashedBytesOfType(set, kQBAdvertisingKindNotification, kr::makeString(text).get());
  }
  auto addActivityType = [&](KRTypeRef type) {
    if (!isString(type)) return;
    kr::Ref<KRStringRef> advertised = kr::adopt(_QBCopyAdvertisementStringForTeamIdentifierAndActivityType(
        nullptr, teamIdentifier, static_cast<KRStringRef>(type)));
    appendStringAndHashedBytesOfType(set, kQBAdvertisingKindUserActivityType, advertised);
  };
  auto arrayFor = [&](const char* key) -> KRArrayRef {
    KRTypeRef value = KRDictionaryGetValue(infoDictionary, kr::makeString(key).get());
    return value && KRGetTypeID(value) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(value) : nullptr;
  };
  // The null test must come first, as the type is read from the object itself.
  if (infoDictionary && KRGetTypeID(infoDictionary) == KRDictionaryGetTypeID()) {
    if (KRArrayRef types = arrayFor("RZUserActivityTypes"))
      for (KRIndex i = 0; i < KRArrayGetCount(types); ++i) addActivityType(KRArrayGetValueAtIndex(types, i));
    if (KRArrayRef documents = arrayFor("KRBundleDocumentTypes"))
      for (KRIndex i = 0; i < KRArrayGetCount(documents); ++i) {
        KRTypeRef entry = KRArrayGetValueAtIndex(documents, i);
        if (entry && KRGetTypeID(entry) == KRDictionaryGetTypeID())
          addActivityType(KRDictionaryGetValue(static_cast<KRDictionaryRef>(entry),
                                               KRSTR("RZUbiquitousDocumentUserActivityType")));
      }
  }
  // Associated domains would come from the shared web credentials service,
  // which this platform does not have.
  const KRIndex count = KRSetGetCount(set);
  // No claims are reported as null, not as an empty array.
  if (count == 0) return nullptr;
  std::vector<const void*> values(static_cast<size_t>(count));
  KRSetGetValues(set, values.data());
  return KRArrayCreate(nullptr, values.data(), count, &kKRTypeArrayCallBacks);
}

KRArrayRef _QBCopyUserActivityDomainNamesForBundleID(KRStringRef) { return nullptr; }
