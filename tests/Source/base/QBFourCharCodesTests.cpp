#include <gtest/gtest.h>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/base/QBMigration.h"

namespace {

TEST(QBFourCharCodes, CodesOfStrings) {
  const int32_t number = 42;
  kr::Ref<KRNumberRef> notAString = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &number));
  const struct {
    const char* what;
    KRTypeRef value;
    OSType raw;
    OSType code;
  } cases[] = {
      {"APPL", KRSTR("APPL"), 0x4150504C, 0x4150504C},
      {"two characters", KRSTR("ab"), 0x61620000, 0x61620000},
      {"longer than four", KRSTR("ABCDEF"), 0x41424344, 0x41424344},
      {"unknown code", KRSTR("????"), 0x3F3F3F3F, 0},
      {"three question marks", KRSTR("???"), 0x3F3F3F00, 0x3F3F3F00},
      {"Roman letter with accent", KRSTR("\xC3\xA9t\xC3\xA9"), 0x8E748E00, 0x8E748E00},  // "été"
      {"no Roman form", KRSTR("a\xE6\x97\xA5"), 0, 0},                                   // "a日"
      {"no Roman form past the fourth character", KRSTR("abcd\xE6\x97\xA5"), 0x61626364, 0x61626364},
      {"empty", KRSTR(""), 0, 0},
      {"not a string", notAString.get(), 0, 0},
      {"nothing", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_QBGetRawOSTypeForPossibleString(c.value), c.raw);
    EXPECT_EQ(_QBGetOSTypeForPossibleString(c.value), c.code);
  }
}

TEST(QBMigration, AnswersYesWhateverTheVersions) {
  EXPECT_TRUE(_QBMigrateQuaybell(KRSTR("1.2.3"), KRSTR("4.5")));
  EXPECT_TRUE(_QBMigrateQuaybell(nullptr, KRSTR("not a version")));
}

}  // namespace
