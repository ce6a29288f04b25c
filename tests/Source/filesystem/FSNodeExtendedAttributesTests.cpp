// The node's extended attributes and Pathwick record.
#include "Source/filesystem/FSNodeFixture.h"

#include "Kelvane/KRXattr.h"
#include "Quaybell/base/QBErrors.h"

#include <sys/xattr.h>

namespace {

using namespace nodetest;

// Tests run on PlatformRoot, whose temporary tree holds the files, and nodes are made by path.
// What one node writes is read back through the same node, a second node or the link's target,
// depending on what the test must tell apart.
class FSNodeAttributesTest : public PlatformRoot {};

// Copies the length from the string's size, so an empty string gives data of length 0 and not
// null. The difference matters below, because a null data argument removes the attribute.
kr::Ref<KRDataRef> data(const std::string& bytes) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
}

// Null data becomes "(null)", so a missing attribute does not compare equal to an empty one, which
// gives "".
std::string bytesOf(KRDataRef d) {
  return d ? std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d)), size_t(KRDataGetLength(d))) : "(null)";
}

// Gives "" for no error or an error without the debug text, so a comparison with expected text
// fails instead of crashing. The cast does not check the type: the value under this key must be a
// string.
std::string debugDescription(const kr::Ref<const RZError>& error) {
  const kr::Object* d = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return d ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d)))) : "";
}

TEST_F(FSNodeAttributesTest, WritesReadsAndRemovesAttributes) {
  kr::Ref<FSNode> file = node(tree.file("doc.txt"));
  kr::Ref<const RZError> error;
  ASSERT_TRUE(file->setExtendedAttribute(data("value").get(), KRSTR("com.example.note"), 0, &error));
  EXPECT_EQ(bytesOf(file->extendedAttributeWithName(KRSTR("com.example.note"), 0, &error).get()), "value");

  // An attribute of length 0 reads as empty data, not as an error.
  ASSERT_TRUE(file->setExtendedAttribute(data("").get(), KRSTR("com.example.empty"), 0, &error));
  kr::Ref<KRDataRef> empty = file->extendedAttributeWithName(KRSTR("com.example.empty"), 0, &error);
  ASSERT_TRUE(empty);
  EXPECT_EQ(KRDataGetLength(empty.get()), 0);

  // Null data removes the attribute, where the empty data above stored one.
  ASSERT_TRUE(file->setExtendedAttribute(nullptr, KRSTR("com.example.note"), 0, &error));
  // Cleared so that the code checked below can come only from this read.
  error = nullptr;
  EXPECT_FALSE(file->extendedAttributeWithName(KRSTR("com.example.note"), 0, &error));
  EXPECT_EQ(code(error), 93);  // ENOATTR
  // The number 93 has its meaning only within a domain, so the domain is checked with it.
  EXPECT_EQ(error->domain(), RZPOSIXErrorDomain);
  // Removing a missing attribute succeeds.
  EXPECT_TRUE(file->setExtendedAttribute(nullptr, KRSTR("com.example.note"), 0, &error));
}

TEST_F(FSNodeAttributesTest, TheNoFollowOptionActsOnALinkItself) {
  const std::string target = tree.file("target.txt");
  kr::Ref<FSNode> link = node(tree.link("link", target));
  kr::Ref<const RZError> error;
  // With options 0 the write goes through the link, so the value is found on target.txt and not on
  // the link.
  ASSERT_TRUE(link->setExtendedAttribute(data("through").get(), KRSTR("com.example.a"), 0, &error));
  EXPECT_EQ(bytesOf(node(target)->extendedAttributeWithName(KRSTR("com.example.a"), 0, nullptr).get()), "through");
  EXPECT_FALSE(link->extendedAttributeWithName(KRSTR("com.example.a"), kKRXattrNoFollow, nullptr));
}

TEST_F(FSNodeAttributesTest, RefusesNamesOutsideTheBuffer) {
  kr::Ref<FSNode> file = node(tree.file("doc.txt"));
  // The limit lies between 127 and 128 bytes.
  struct Case {
    bool null;
    std::string name;
    std::string debug;  // empty: accepted
  } cases[] = {
      {true, "", "name"},
      {false, "", "name"},
      {false, std::string(127, 'n'), ""},  // 127 bytes and the NUL fit
      {false, std::string(128, 'n'), "Extended attribute name too long or invalid."},
      {false, std::string(300, 'n'), "Extended attribute name too long or invalid."},
  };
  for (const Case& c : cases) {
    // A null string and a string of no characters are separate cases, and both must be refused
    // with "name".
    kr::Ref<KRStringRef> name = c.null ? nullptr : kr::makeString(c.name);
    kr::Ref<const RZError> error;
    const bool written = file->setExtendedAttribute(data("v").get(), name.get(), 0, &error);
    if (c.debug.empty()) {
      EXPECT_TRUE(written) << c.name.size();
      continue;
    }
    EXPECT_FALSE(written) << c.name.size();
    EXPECT_EQ(code(error), kQBParamErr);
    EXPECT_EQ(debugDescription(error), c.debug);
    // Reading must refuse the same names as writing.
    EXPECT_FALSE(file->extendedAttributeWithName(name.get(), 0, nullptr));
  }
}

TEST_F(FSNodeAttributesTest, PathwickRecordsAreWrittenWholeAndShortOnesRefused) {
  const std::string path = tree.file("doc.txt");
  uint8_t record[32];
  // Bytes 1 to 32 are all different and none is zero, so a lost or moved byte shows against the
  // zeroed buffer.
  for (int i = 0; i < 32; ++i) record[i] = uint8_t(i + 1);
  kr::Ref<const RZError> error;
  ASSERT_TRUE(node(path)->setPathwickInfo(record, &error));
  uint8_t back[32] = {};
  ASSERT_TRUE(node(path)->getPathwickInfo(back, &error));
  EXPECT_EQ(std::memcmp(back, record, 32), 0);

  EXPECT_FALSE(node(path)->setPathwickInfo(nullptr, &error));
  EXPECT_EQ(debugDescription(error), "pathwickInfo");

  // Written past the node, because setPathwickInfo takes a bare pointer and cannot be told of a
  // short record. 31 bytes is one less than a whole record.
  ASSERT_EQ(kr::xattr::write(path, "com.orvane.PathwickInfo", std::string(31, 'x'), 0), 0);
  EXPECT_FALSE(node(path)->getPathwickInfo(back, &error));
  EXPECT_EQ(code(error), kQBDataErr);
}

}  // namespace
