// Hexadecimal text of bytes and the values of its digits.
#include "Kelvane/KRHex.h"

#include <gtest/gtest.h>

namespace {

TEST(KRHex, DigitValuesOfEveryCaseAndNothingElse) {
  struct Case {
    uint32_t c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {0, -1},
      // Wider characters whose low byte is a digit must not read as one.
      {0x141, -1}, {0xFF41, -1}, {0x10030, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kr::hexDigitValue(c.c), c.value) << c.c;
  char negative = static_cast<char>(0xC1);  // a signed char holding a high byte
  EXPECT_EQ(kr::hexDigitValue(negative), -1);
  static_assert(kr::hexDigitValue('b') == 11);
}

TEST(KRHex, AppendsTwoLowerCaseDigitsPerByte) {
  std::string out = "id:";
  const uint8_t bytes[] = {0x00, 0x0a, 0x7f, 0x80, 0xff};
  kr::appendHex(out, bytes);
  EXPECT_EQ(out, "id:000a7f80ff");
  kr::appendHex(out, {});
  EXPECT_EQ(out, "id:000a7f80ff");
}

}  // namespace
