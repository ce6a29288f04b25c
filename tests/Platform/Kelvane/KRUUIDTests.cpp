/*
 * Checks that UUID objects convert faithfully between text, 16 raw bytes and object form, and that
 * generated ones are well formed. The helpers parse and textOf are opposites, so a test can go
 * from text to object and back. Lower or mixed case is accepted on input, while output is
 * uppercase, and malformed text gives null.
 */
#include "ValueTestSupport.h"

#include <cstring>
#include <set>
#include <string>

namespace {

using kvtest::describe;
using kvtest::str;
using kvtest::text;

// Skips the create call when str yields nothing, so the caller gets an empty Ref.
kr::Ref<KRUUIDRef> parse(const char* s) {
  auto t = str(s);
  return kr::adopt(t ? KRUUIDCreateFromString(nullptr, t) : nullptr);
}

std::string textOf(KRUUIDRef u) {
  kr::Ref<KRStringRef> s = kr::adopt(KRUUIDCreateString(nullptr, u));
  return text(s);
}

// Several refused rows have the right length of 36, so counting is not enough. The one missing a
// hyphen has groups of 12, 4, 4 and 13 digits plus three hyphens, and the last row is 36 bytes in
// UTF-8 but 35 characters.
TEST(KRUUID, ParseTable) {
  struct Row {
    const char* in;
    const char* canonical;  // nullptr: refused
  } rows[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"e621E1f8-C36c-495A-93fC-0c247A3e6E5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"", nullptr},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", nullptr},    // one digit short
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FA", nullptr},  // one digit long
      {"E621E1F8C36C-495A-93FC-0C247A3E6E5FA", nullptr},   // a hyphen missing
      {"E621E1F-8C36C-495A-93FC-0C247A3E6E5F", nullptr},   // a hyphen misplaced
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5G", nullptr},   // not a digit
      {"E621E1F8-C36C-495A-93FC+0C247A3E6E5F", nullptr},
      {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", nullptr},
      {" E621E1F8-C36C-495A-93FC-0C247A3E6E5F", nullptr},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\n", nullptr},
      {"E621E1F8C36C495A93FC0C247A3E6E5F", nullptr},  // no hyphens
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E\xC3\xA9", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    kr::Ref<KRUUIDRef> u = parse(r.in);
    if (!r.canonical) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(textOf(u), r.canonical);
    EXPECT_EQ(describe(u), r.canonical);
  }
  EXPECT_EQ(KRUUIDCreateFromString(nullptr, nullptr), nullptr);
  // A valid text followed by a NUL and more is not a UUID.
  const char withNul[] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F\0\0";
  // The array holds 36 characters, two written NULs and the implicit one; subtracting 1 passes 38
  // bytes, so both written NULs end up inside the string.
  kr::Ref<KRStringRef> s = kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(withNul),
                                                             sizeof withNul - 1, kKRStringEncodingUTF8, FALSE));
  ASSERT_TRUE(s);
  EXPECT_EQ(KRUUIDCreateFromString(nullptr, s), nullptr);
}

TEST(KRUUID, BytesAndEquality) {
  KRUUIDBytes b = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
  kr::Ref<KRUUIDRef> fromBytes = kr::adopt(KRUUIDCreateFromUUIDBytes(nullptr, b));
  kr::Ref<KRUUIDRef> lower = parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  kr::Ref<KRUUIDRef> upper = parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(KRGetTypeID(fromBytes), KRUUIDGetTypeID());
  EXPECT_TRUE(KREqual(fromBytes, lower));
  EXPECT_TRUE(KREqual(lower, upper));
  EXPECT_EQ(KRHash(lower), KRHash(upper));
  KRUUIDBytes back = KRUUIDGetUUIDBytes(upper);
  EXPECT_EQ(std::memcmp(&back, &b, 16), 0);
  EXPECT_FALSE(KREqual(lower, parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5e")));
}

TEST(KRUUID, RandomUUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    kr::Ref<KRUUIDRef> u = kr::adopt(KRUUIDCreate(nullptr));
    ASSERT_TRUE(u);
    // The version is the high half of byte 6 and the variant the top two bits of byte 8, binary
    // 10. In the text, byte 6 starts at index 14, after 8 digits, a hyphen, 4 digits and a hyphen.
    KRUUIDBytes b = KRUUIDGetUUIDBytes(u);
    EXPECT_EQ(b.byte6 >> 4, 4) << "version";
    EXPECT_EQ(b.byte8 >> 6, 2) << "variant";
    std::string t = textOf(u);
    EXPECT_EQ(t[14], '4');
    EXPECT_TRUE(KREqual(parse(t.c_str()), u)) << "the text form parses back";
    seen.insert(t);
  }
  // The set drops repeats, so a size below 100 means that two UUIDs were equal.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
