/*
 * Exercises version numbers made of three 64-bit components, and the lookup of the running
 * system's version. Text goes through one of the parsers into a QBVersionNumber, which further
 * tests compare, hash, turn back into text and pack into 32 bits. The system-version tests expect
 * a plist below the folder named by QB_ROOT to be used first, and /etc/os-release when that plist
 * is missing. The last test compares the reported version with a dictionary copied at run time, so
 * it expects no fixed release.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BaseTestSupport.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "base/QBSystemVersion.h"

namespace {

using kr::Ref;

// The reserved field is checked along with the components, so a function that left it unset fails
// here even when the other three are right.
void expectVersion(QBVersionNumber v, uint64_t major, uint64_t minor, uint64_t bugFix) {
  EXPECT_EQ(v.major, major);
  EXPECT_EQ(v.minor, minor);
  EXPECT_EQ(v.bugFix, bugFix);
  EXPECT_EQ(v.reserved, 0u);
}

TEST(QBVersionNumber, ParsingText) {
  const struct {
    const char* text;
    uint64_t major, minor, bugFix;
  } cases[] = {
      {"10.15.7", 10, 15, 7},
      {"v2.1", 2, 1, 0},
      {"  Version 3", 3, 0, 0},
      {"1.2.3.4", 1, 2, 3},
      {"1.2b3", 1, 2, 0},
      {"12a", 12, 0, 0},
      {"1..2", 1, 0, 2},
      {"1.-2", 1, 0, 0},
      {"1.2.", 1, 2, 0},
      {".5", 5, 0, 0},  // everything before the first digit is skipped
      {"", 0, 0, 0},
      {"no digits", 0, 0, 0},
      {"007.010", 7, 10, 0},
      {"18446744073709551615.1", 18446744073709551615ull, 1, 0},
      {"18446744073709551616", 0, 0, 0},  // wraps
      {"3 .1", 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The C string and the string object parsers must agree on every row.
    expectVersion(Quaybell::VersionNumber::FromCString(c.text), c.major, c.minor, c.bugFix);
    expectVersion(_QBGetVersionFromString(kr::makeString(c.text)), c.major, c.minor, c.bugFix);
  }
  // Null input gives the same zero version as text without digits.
  expectVersion(Quaybell::VersionNumber::FromCString(nullptr), 0, 0, 0);
  expectVersion(_QBGetVersionFromString(nullptr), 0, 0, 0);
}

TEST(QBVersionNumber, LongStringsAreParsedWhole) {
  // The digits come after 5000 spaces, so a parser that copied only a short prefix into a fixed
  // buffer would return 0.0.0.
  std::string text(5000, ' ');
  text += "4.5.6";
  expectVersion(_QBGetVersionFromString(kr::makeString(text)), 4, 5, 6);
  // Starting from nines shows that all four fields are overwritten, including the bugFix that
  // "1.2" doesn't mention.
  QBVersionNumber out = {9, 9, 9, 9};
  EXPECT_EQ(_QBVersionNumberMakeWithString(&out, kr::makeString("1.2")), &out);
  expectVersion(out, 1, 2, 0);
}

TEST(QBVersionNumber, Ordering) {
  // Components are compared as numbers from major down, and the first difference decides: 1.10.0
  // is above 1.9.9 because 10 > 9, though "10" sorts before "9" as text. The reserved field takes
  // no part, so 2.0.0 with reserved 5 equals plain 2.0.0.
  const struct {
    QBVersionNumber a, b;
    KRComparisonResult result;
  } cases[] = {
      {{1, 10, 0, 0}, {1, 9, 9, 0}, kKRCompareGreaterThan},
      {{1, 9, 9, 0}, {1, 10, 0, 0}, kKRCompareLessThan},
      {{2, 0, 0, 5}, {2, 0, 0, 0}, kKRCompareEqualTo},
      {{2, 0, 1, 0}, {2, 0, 0, 0}, kKRCompareGreaterThan},
      {{0, 0, 0, 0}, {0, 0, 1, 0}, kKRCompareLessThan},
      {{~0ull, 0, 0, 0}, {1, 0, 0, 0}, kKRCompareGreaterThan},  // unsigned
      {{3, 1, 4, 0}, {3, 1, 4, 0}, kKRCompareEqualTo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_QBVersionNumberCompare(c.a, c.b), c.result);
  }
}

TEST(QBVersionNumber, HashAndComponents) {
  const QBVersionNumber v = _QBMakeVersionNumber(12, 5, 3);
  // The hash is the exclusive or of the components: 12 ^ 5 is 9, and 9 ^ 3 is 10. Reserved must
  // stay out of it, because versions that compare equal have to hash alike.
  EXPECT_EQ(_QBVersionNumberHash(v), 12u ^ 5u ^ 3u);
  EXPECT_EQ(_QBVersionNumberHash(QBVersionNumber{12, 5, 3, 77}), _QBVersionNumberHash(v));
  EXPECT_EQ(_QBVersionNumberGetMajorComponent(v), 12u);
  EXPECT_EQ(_QBVersionNumberGetMinorComponent(v), 5u);
  EXPECT_EQ(_QBVersionNumberGetBugFixComponent(v), 3u);
  EXPECT_EQ(v.reserved, 0u);
  expectVersion(_kQBVersionNumberNull, 0, 0, 0);
}

TEST(QBVersionNumber, TextForms) {
  // Major and minor are written even when zero, while a zero bugFix is dropped: 7.0.0 becomes
  // "7.0" and 0.0.1 stays "0.0.1". A version whose three components are all zero has no text,
  // whatever reserved holds.
  const struct {
    QBVersionNumber v;
    const char* text;  // null: no text
  } cases[] = {
      {{10, 15, 0, 0}, "10.15"},
      {{0, 0, 1, 0}, "0.0.1"},
      {{0, 5, 0, 0}, "0.5"},
      {{0, 0, 0, 0}, nullptr},
      {{0, 0, 0, 9}, nullptr},
      {{7, 0, 0, 0}, "7.0"},
      {{1, 2, 3, 0}, "1.2.3"},
      {{~0ull, ~0ull, ~0ull, 0}, "18446744073709551615.18446744073709551615.18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // The Copy form hands over a reference that must be released, hence the adopt; the Get result
    // is used without taking ownership.
    Ref<KRStringRef> copied = kr::adopt(_QBVersionNumberCopyStringRepresentation(c.v));
    KRStringRef got = _QBVersionNumberGetStringRepresentation(c.v);
    if (c.text) {
      EXPECT_EQ(kr::utf8(copied), c.text);
      EXPECT_EQ(kr::utf8(got), c.text);
    } else {
      EXPECT_FALSE(copied);
      EXPECT_FALSE(got);
    }
  }
}

TEST(QBVersionNumber, PackedLoaderForm) {
  // The packed form has 16 bits of major, then 8 of minor and 8 of bugFix, each clamped to its
  // field and not truncated. So 70000.300.5 becomes 0xFFFF, 0xFF and 0x05, and a bugFix of 256
  // becomes 0xFF, not 0.
  const struct {
    QBVersionNumber v;
    uint32_t packed;
  } cases[] = {
      {{70000, 300, 5, 0}, 0xFFFFFF05u}, {{1, 2, 3, 0}, 0x00010203u},   {{65535, 255, 255, 0}, 0xFFFFFFFFu},
      {{0, 0, 256, 0}, 0x000000FFu},     {{10, 15, 7, 0}, 0x000A0F07u},
  };
  for (const auto& c : cases) EXPECT_EQ(_QBMakeDYLDVersionFromVersionNumber(c.v), c.packed);
}

TEST(QBVersionNumber, VersionForArchitectureReadsOnlyStrings) {
  const int32_t number = 5;
  Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &number));
  const void* keys[] = {KRSTR("arm64"), KRSTR("x86_64")};
  // The second value is a number on purpose: it must be turned down by its type and not read as a
  // string.
  const void* values[] = {KRSTR("11.2.1"), n.get()};
  Ref<KRDictionaryRef> dict = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  expectVersion(_QBGetVersionForArchitecture(dict, KRSTR("arm64")), 11, 2, 1);
  expectVersion(_QBGetVersionForArchitecture(dict, KRSTR("x86_64")), 0, 0, 0);
  // A missing key and a null dictionary both end in the zero version.
  expectVersion(_QBGetVersionForArchitecture(dict, KRSTR("i386")), 0, 0, 0);
  expectVersion(_QBGetVersionForArchitecture(nullptr, KRSTR("i386")), 0, 0, 0);
}

TEST(QBSystemVersion, OSReleaseValues) {
  const char* text =
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\n"
      "  BUILD_ID=rolling\r\n"
      "QUOTED='a \\\"b'\n"
      "ESCAPED=\"say \\\"hi\\\"\"\n"
      "VERSION_ID_LIKE=9\n"
      "TWICE=1\n"
      "TWICE=2\n";
  // Blanks before a name and the carriage return at a line's end are dropped, and the last of
  // repeated names wins. Double quotes resolve backslash escapes, single quotes keep them. Names
  // must match whole: VERSION finds nothing although VERSION_ID begins with it.
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"VERSION_ID", "12"},  {"BUILD_ID", "rolling"},   {"NAME", "Debian GNU/Linux"},
      {"QUOTED", "a \\\"b"}, {"ESCAPED", "say \"hi\""}, {"TWICE", "2"},
      {"MISSING", ""},       {"VERSION", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quaybell::osReleaseValue(text, c.name), c.value);
  }
}

TEST(QBSystemVersion, ThePlistUnderThePlatformRootWins) {
  qbtest::TemporaryFolder root;
  std::filesystem::create_directories(root / "System/Library/CoreServices");
  std::ofstream(root / "System/Library/CoreServices/SystemVersion.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>ProductVersion</key><string>15.4.1</string>"
         "<key>ProductBuildVersion</key><string>24E263</string></dict></plist>\n";
  // QB_ROOT has to be set before the copy below, which looks for the plist under it.
  qbtest::ScopedEnvironment env({{"QB_ROOT", root.path()}});
  Ref<KRDictionaryRef> dict = Quaybell::copySystemVersionDictionary();
  ASSERT_TRUE(dict);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(dict, KRSTR("ProductVersion")))), "15.4.1");
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(dict, KRSTR("ProductBuildVersion")))), "24E263");
}

TEST(QBSystemVersion, WithoutThePlistTheMachinesReleaseFileIsRead) {
  qbtest::TemporaryFolder root;
  // The root is an empty folder, so the plist lookup fails and the release file is used.
  qbtest::ScopedEnvironment env({{"QB_ROOT", root.path()}});
  Ref<KRDictionaryRef> dict = Quaybell::copySystemVersionDictionary();
  if (!std::filesystem::exists("/etc/os-release")) GTEST_SKIP() << "no /etc/os-release";
  ASSERT_TRUE(dict);
  std::ifstream file("/etc/os-release");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string expected = Quaybell::osReleaseValue(text, "VERSION_ID");
  const void* product = KRDictionaryGetValue(dict, KRSTR("ProductVersion"));
  // A release file may lack VERSION_ID; then the dictionary has no ProductVersion and both sides
  // are empty strings.
  EXPECT_EQ(product ? std::string(kr::utf8(static_cast<KRStringRef>(product))) : std::string(), expected);
}

TEST(QBSystemVersion, TheCacheHoldsTheDictionarysVersions) {
  Ref<KRDictionaryRef> dict = Quaybell::copySystemVersionDictionary();
  QBVersionNumber cached = {9, 9, 9, 9};
  EXPECT_EQ(_QBVersionNumberGetCurrentSystemVersion(&cached), &cached);
  const void* product = dict ? KRDictionaryGetValue(dict, KRSTR("ProductVersion")) : nullptr;
  // If there is no dictionary or no ProductVersion, product is null and the expected version is
  // 0.0.0.
  const QBVersionNumber expected = _QBGetVersionFromString(static_cast<KRStringRef>(product));
  EXPECT_EQ(_QBVersionNumberCompare(cached, expected), kKRCompareEqualTo);
  QBVersionNumber again;
  _QBGetCurrentSystemVersion(&again);
  EXPECT_EQ(_QBVersionNumberCompare(cached, again), kKRCompareEqualTo);
  // Starts from ones so that the zeros expected below must have been written by the call.
  QBVersionNumber handheld = {1, 1, 1, 1};
  _QBGetCurrentSystemWENOSSupportVersion(&handheld);
  expectVersion(handheld, 0, 0, 0);
  // Compares the references and not the characters: two calls have to return the same string
  // object.
  EXPECT_EQ(_QBGetCurrentSystemBuildVersionString(), _QBGetCurrentSystemBuildVersionString());
}

}  // namespace
