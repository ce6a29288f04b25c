// Sidebar type codes: the order of the rules (extension, type-code table,
// pass-through codes, directory fallback, device table, generic PC).
#include <gtest/gtest.h>

#include <string>

#include "Quaybell/icons/SidebarVariant.h"

using namespace Quaybell::Icons;

namespace {

// Packs a four-character literal with its first character in the top byte, so C("hdsk") is
// 0x6864736B. The array bound of 5 counts the terminating null, so a literal of another length
// does not compile. The uint8_t casts keep a character above 0x7F from sign-extending over the
// other bytes.
constexpr uint32_t C(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

// Inverse of C: the shifts run 24, 16, 8, 0 and the cast to char keeps only the low byte, so
// 0x6864736B reads "hdsk" again.
std::string text(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char(code >> (24 - 8 * i));
  return s;
}

// Rows that set two inputs pin the order of the rules: 'fldr' with the extension savedSearch must
// give 'sbSF', so the extension is consulted before the code. A single-input row leaves the others
// at 0 or null.
TEST(SidebarVariantType, TheFirstMatchingRuleDecides) {
  constexpr uint64_t kDirectory = 0x2;
  struct Row {
    const char* what;
    uint32_t typeCode;
    const char* extension;
    const char* type;
    uint64_t flags;
    uint32_t expected;
  } rows[] = {
      {"hdsk whatever the flags", C("hdsk"), nullptr, nullptr, kDirectory, C("sbIn")},
      {"hdsk without flags", C("hdsk"), nullptr, nullptr, 0, C("sbIn")},
      {"an unknown code in a directory", C("zzzz"), nullptr, nullptr, kDirectory, C("sbFd")},
      {"an unknown code elsewhere", C("zzzz"), nullptr, nullptr, 0, C("????")},
      {"the extension wins over the code", C("fldr"), "savedSearch", nullptr, 0, C("sbSF")},
      {"canned search", 0, "cannedSearch", nullptr, 0, C("sbAF")},
      {"fpbf", 0, "fpbf", nullptr, 0, C("sbBF")},
      {"the extension compares exactly", 0, "savedsearch", nullptr, 0, C("????")},
      {"sbSF does not pass through", C("sbSF"), nullptr, nullptr, 0, C("????")},
      {"sbBF does not pass through", C("sbBF"), nullptr, nullptr, 0, C("????")},
      {"docu differs from itself", C("docu"), nullptr, nullptr, 0, C("sbFl")},
      {"amff", C("amff"), nullptr, nullptr, 0, C("sbAF")},
      {"a code with a high byte", 0xC46C6962, nullptr, nullptr, 0, C("sbFd")},
      {"a picture code with a high byte", 0x6D6F72C4, nullptr, nullptr, 0, C("sbPc")},
      {"optical", C("bd  "), nullptr, nullptr, 0, C("sbOD")},
      {"server volume", C("srvr"), nullptr, nullptr, 0, C("sbSD")},
      {"the portable player's code", kPortablePlayerTypeCode, nullptr, nullptr, 0, C("sbED")},
      {"a sidebar code passes through", C("sbKv"), nullptr, nullptr, 0, C("sbKv")},
      {"sbPC passes through", C("sbPC"), nullptr, nullptr, 0, C("sbPC")},
      {"a desktop's device code passes through", C("sbCD"), nullptr, nullptr, 0, C("sbCD")},
      {"a phone's device code does not", C("sbPh"), nullptr, nullptr, 0, C("????")},
      {"the code table comes before the type", C("apps"), nullptr, "com.orvane.network-neighborhood", 0,
       C("sbAp")},
      {"network neighborhood", 0, nullptr, "com.orvane.network-neighborhood", 0, C("sbNw")},
      {"the sharing service by equality", 0, nullptr, "com.orvane.peer-file-sharing-service", 0, C("sbPS")},
      {"a device row", 0, nullptr, "com.orvane.laptop-computer", kDirectory, C("sbCL")},
      {"a phone by its type", 0, nullptr, "com.orvane.phone", 0, C("sbPh")},
      {"a generic PC regardless of the flags", 0, nullptr, "public.generic-pc", kDirectory, C("sbPC")},
      {"a generic PC without flags", 0, nullptr, "public.generic-pc", 0, C("sbPC")},
      {"another type in a directory", 0, nullptr, "public.folder", kDirectory, C("sbFd")},
      {"another type elsewhere", 0, nullptr, "public.plain-text", 0, C("????")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A null column stays a null reference rather than an empty string. Both references live to
    // the end of the iteration, so the raw pointers from get() outlast the call.
    kr::Ref<KRStringRef> extension = row.extension ? kr::makeString(row.extension) : nullptr;
    kr::Ref<KRStringRef> type = row.type ? kr::makeString(row.type) : nullptr;
    // Comparing as text makes a failure print the four characters instead of two integers.
    EXPECT_EQ(text(GetSidebarVariantType(row.typeCode, extension.get(), type.get(), row.flags)), text(row.expected));
  }
}

TEST(SidebarVariantType, EveryDeviceRowAnswersItsOwnCode) {
  size_t count = 0;
  const SidebarDeviceRow* rows = SidebarDeviceTable(&count);
  // Stops the test on a table of fewer than two rows; with an empty one the loop would pass
  // without checking anything.
  ASSERT_GT(count, 1u);
  // Code, extension and flags stay empty for each row, so only the type identifier can decide. The
  // prefix check shifts out the last two characters and compares the rest with 0x7362, "sb".
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].typeIdentifier);
    // The temporary string lives until the full expression ends, so its pointer is valid
    // throughout the call.
    EXPECT_EQ(text(GetSidebarVariantType(0, nullptr, kr::makeString(rows[i].typeIdentifier).get(), 0)),
              text(rows[i].sidebarCode));
    // Every device code is a sidebar code.
    EXPECT_EQ(rows[i].sidebarCode >> 16, uint32_t(C("sb\0\0") >> 16));
  }
}

}  // namespace
