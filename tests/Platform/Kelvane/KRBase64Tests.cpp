// The two decoding modes of Base64 text: what each accepts, and the fault and
// byte it names for what it refuses. (The strict codec's vectors and round
// trips are in the Security tests, which name it.)
#include "Kelvane/KRBase64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using kr::Base64Fault;
using kr::Base64Mode;

struct Case {
  const char* what;
  std::string_view text;
  Base64Mode mode;
  Base64Fault fault;
  std::string bytes;  // no fault: the bytes; InvalidByte and AfterPadding: the byte named
};

TEST(KRBase64, EachModeAcceptsItsFormAndNamesWhatItRefuses) {
  const Case cases[] = {
      // Lenient: what property lists hold.
      {"white space between quanta", "Zm9v YmFy", Base64Mode::Lenient, Base64Fault::None, "foobar"},
      {"indented lines", "\n\tZm9v\r\n\tYmE=\n\t", Base64Mode::Lenient, Base64Fault::None, "fooba"},
      {"white space inside a quantum", "Zm\t9v", Base64Mode::Lenient, Base64Fault::None, "foo"},
      {"padding left out (one byte)", "Zg", Base64Mode::Lenient, Base64Fault::None, "f"},
      {"padding left out (two bytes)", "Zm9", Base64Mode::Lenient, Base64Fault::None, "fo"},
      {"leftover bits ignored", "Zh==", Base64Mode::Lenient, Base64Fault::None, "f"},
      {"white space after the padding", "Zg==\n  ", Base64Mode::Lenient, Base64Fault::None, "f"},
      {"only white space", " \n\t\r", Base64Mode::Lenient, Base64Fault::None, ""},
      {"character outside the alphabet", "Zm$v", Base64Mode::Lenient, Base64Fault::InvalidByte, "$"},
      {"high byte", "Zm\x80v", Base64Mode::Lenient, Base64Fault::InvalidByte, "\x80"},
      {"form feed is no white space here", "Zm\fv", Base64Mode::Lenient, Base64Fault::InvalidByte, "\f"},
      {"data after the padding", "Zg==Zm9v", Base64Mode::Lenient, Base64Fault::AfterPadding, "Z"},
      {"one character", "Zm9vY", Base64Mode::Lenient, Base64Fault::Truncated, ""},
      {"padding short of the quantum", "Zg=", Base64Mode::Lenient, Base64Fault::Truncated, ""},
      {"three padding characters", "Z===", Base64Mode::Lenient, Base64Fault::Truncated, ""},
      {"only padding", "==", Base64Mode::Lenient, Base64Fault::Truncated, ""},
      // Strict: exactly what encoding gives.
      {"strict well-formed", "Zm9vYg==", Base64Mode::Strict, Base64Fault::None, "foob"},
      {"strict empty", "", Base64Mode::Strict, Base64Fault::None, ""},
      {"strict white space", "Zm9v YmFy", Base64Mode::Strict, Base64Fault::InvalidByte, " "},
      {"strict missing padding", "Zg", Base64Mode::Strict, Base64Fault::Truncated, ""},
      {"strict leftover bits after one byte", "Zh==", Base64Mode::Strict, Base64Fault::LeftoverBits, ""},
      {"strict leftover bits after two bytes", "Zm9=", Base64Mode::Strict, Base64Fault::LeftoverBits, ""},
      {"strict data after the padding", "Zg==Zm9v", Base64Mode::Strict, Base64Fault::AfterPadding, "Z"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {0xAA};  // replaced, not appended to
    kr::Base64Result r = kr::base64Decode(c.text, c.mode, out);
    EXPECT_EQ(r.fault, c.fault) << c.what;
    if (c.fault == Base64Fault::None) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.what;
    } else if (c.fault == Base64Fault::InvalidByte || c.fault == Base64Fault::AfterPadding) {
      EXPECT_EQ(std::string(1, static_cast<char>(r.byte)), c.bytes) << c.what;
    }
  }
}

}  // namespace
