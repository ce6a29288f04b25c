// Data in XML property lists: base64 lines of 68 characters, each indented
// like the element that holds it.
#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Wraps the bytes in a one-element array, so the data element sits one tab deep, and returns only
// that element's text. A failed conversion gives an empty string; text without both tags comes
// back whole, so the failed comparison shows it.
std::string xmlOf(const std::string& bytes) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  const void* values[] = {data.get()};
  kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  kr::Ref<KRDataRef> out = kr::adopt(KRPropertyListCreateData(
      nullptr, static_cast<KRPropertyListRef>(static_cast<const void*>(array.get())), kKRPropertyListXMLFormat_v1_0, 0,
      nullptr));
  if (!out) return {};
  std::string text(reinterpret_cast<const char*>(KRDataGetBytePtr(out)), size_t(KRDataGetLength(out)));
  size_t start = text.find("\t<data>"), end = text.find("</data>");
  // "</data>" has 7 characters; the eighth keeps its newline.
  return start == std::string::npos || end == std::string::npos ? text : text.substr(start, end + 8 - start);
}

TEST(KRPropertyListXMLData, LinesHoldSixtyEightCharactersAndTheLastOneTheRest) {
  const std::string full(68, 'A');
  // Three bytes make four characters, so a full line holds 51 bytes. With 50, 48 bytes give 64
  // characters and the last two give "AAA=".
  struct Case {
    size_t bytes;
    std::string lines;
  } cases[] = {
      {0, ""},
      {1, "\tAA==\n"},
      {2, "\tAAA=\n"},
      {50, "\t" + std::string(64, 'A') + "AAA=\n"},
      {51, "\t" + full + "\n"},
      {52, "\t" + full + "\n\tAA==\n"},
      {102, "\t" + full + "\n\t" + full + "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlOf(std::string(c.bytes, '\0')), "\t<data>\n" + c.lines + "\t</data>\n") << c.bytes << " bytes";
  // Covers both non-alphanumeric base64 characters, + and /.
  EXPECT_EQ(xmlOf("\xfb\xff\x01"), "\t<data>\n\t+/8B\n\t</data>\n");
}

}  // namespace
