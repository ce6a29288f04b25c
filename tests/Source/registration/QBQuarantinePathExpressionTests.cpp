// The excluded-path expression of a process's quarantine properties, and
// the least forms of security's quarantine answers.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <memory>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Platform/FileTestTree.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "System/Quarantine.h"
#include "filesystem/FSNode.h"
#include "registration/QBQuarantinePathExpression.h"
#include "registration/QBRegistrationSecurityServices.h"

namespace {

using Quaybell::Registration::copyRegularExpressionFromPathArray;

// The vector is only a staging buffer for the create call. The array's type callbacks retain the
// values, and adopt takes over the reference that the create function returns.
kr::Ref<KRArrayRef> array(std::initializer_list<KRTypeRef> values) {
  std::vector<const void*> items(values.begin(), values.end());
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

// A missing expression becomes "(null)", so the table can tell it apart from an expression that is
// an empty string.
std::string expressionOf(KRArrayRef patterns) {
  kr::Ref<KRStringRef> expression = copyRegularExpressionFromPathArray(patterns);
  return expression ? std::string(kr::utf8(expression.get())) : "(null)";
}

TEST(QuarantinePathExpression, PatternsAreEscapedAndJoinedAsOneAlternation) {
  // These two lengths sit on either side of the limit: 1024 units are kept whole, and 1025 cause
  // the pattern to be skipped.
  const std::string overlong(1025, 'a');
  kr::Ref<KRStringRef> tooLong = kr::makeString(overlong), longest = kr::makeString(std::string(1024, 'b'));
  int64_t seven = 7;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seven));
  struct Case {
    const char* name;
    kr::Ref<KRArrayRef> patterns;
    std::string expected;
  } cases[] = {
      {"tilde, folder, star, extension", array({KRSTR("~/Documents/*.txt")}), "/Documents/\\.txt"},
      {"every special character", array({KRSTR("$()+.?[\\^{|]}")}), "\\$\\(\\)\\+\\.\\?\\[\\\\\\^\\{\\|]}"},
      {"two patterns", array({KRSTR("/Volumes/A/*"), KRSTR("~/Caches")}), "/Volumes/A/|/Caches"},
      {"non-strings and overlong ones are skipped", array({number.get(), tooLong.get(), KRSTR("/x")}), "/x"},
      {"1024 units are allowed", array({longest.get()}), std::string(1024, 'b')},
      {"patterns that leave nothing", array({KRSTR("*~"), KRSTR("")}), "(null)"},
      {"no patterns", array({}), "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(expressionOf(c.patterns.get()), c.expected) << c.name;
  // A null array gives the same result as an empty one.
  EXPECT_EQ(expressionOf(nullptr), "(null)");
}

// As the deleter of a unique_ptr, this frees the record even when a failed ASSERT returns from the
// test early.
struct ProcRecordFree {
  void operator()(qtn_proc_t record) const { qtn_proc_free(record); }
};

TEST(LeastQuarantine, ANodeIsQuarantinedWhenItsItemCarriesARecord) {
  fstest::TempTree tree;
  const std::string plain = tree.file("plain.zip"), quarantined = tree.file("download.zip"),
                    damaged = tree.file("damaged.zip");
  // The fields are separated by semicolons, and the third one is what comes back below as the
  // agent name.
  const std::string record = "0081;65a1b2c3;Browser";
  // The first write doubles as a probe: where the file system refuses the attribute, the test is
  // skipped. Once it has worked, the second write is expected to work too, so its failure is a
  // real one.
  if (::setxattr(quarantined.c_str(), sys::kQuarantineAttributeName, record.data(), record.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no user attributes";
  ASSERT_EQ(::setxattr(damaged.c_str(), sys::kQuarantineAttributeName, "zz", 2, 0), 0);
  // The lambda returns the status, while the answer and the properties come back through the
  // pointers. Null is accepted for the properties, as the missing-file call shows.
  const auto ask = [](const std::string& path, Boolean* quarantined, kr::Ref<KRDictionaryRef>* properties) {
    kr::Ref<FSNode> node = FSNode::nodeWithURL(fstest::fileURL(path).get(), 0, nullptr);
    return Quaybell::LeastSecurity::copyNodeQuarantineProperties(node.get(), quarantined, properties);
  };
  // Starting from true proves that the call writes the flag for a plain file instead of leaving it
  // alone.
  Boolean isQuarantined = true;
  kr::Ref<KRDictionaryRef> properties;
  EXPECT_EQ(ask(plain, &isQuarantined, &properties), 0);
  EXPECT_FALSE(isQuarantined);
  EXPECT_FALSE(properties);
  EXPECT_EQ(ask(quarantined, &isQuarantined, &properties), 0);
  EXPECT_TRUE(isQuarantined);
  ASSERT_TRUE(properties);
  EXPECT_EQ(fstest::text(KRDictionaryGetValue(properties.get(), KRSTR("QBQuarantineAgentName"))), "Browser");
  // The damaged record still gives status 0, so a caller sees a quarantined file and not a failed
  // query.
  EXPECT_EQ(ask(damaged, &isQuarantined, &properties), 0);
  EXPECT_TRUE(isQuarantined) << "a malformed record is never taken for none";
  // Any nonzero status will do for a missing file, whereas the null node below must give exactly
  // -50.
  EXPECT_NE(ask(tree.path("missing.zip"), &isQuarantined, nullptr), 0);
  EXPECT_EQ(Quaybell::LeastSecurity::copyNodeQuarantineProperties(nullptr, &isQuarantined, nullptr), -50);
}

// The calls change the quarantine record of the test process itself. The checks therefore read the
// record back from the process instead of looking at the dictionary.
TEST(LeastQuarantine, ProcessPropertiesBecomeThisProcessesRecord) {
  using Quaybell::LeastSecurity::setProcessQuarantineProperties;
  kr::Ref<KRStringRef> name = kr::makeString(kQBQuarantineAgentNameKey),
                       bundle = kr::makeString(kQBQuarantineAgentBundleIdentifierKey),
                       pattern = kr::makeString(kQBQuarantineExcludedPathExpressionKey);
  kr::Ref<KRDictionaryRef> properties = kr::adopt(KRDictionaryCreateWithItems(
      name.get(), KRSTR("Mail"), bundle.get(), KRSTR("com.example.Mail"), pattern.get(), KRSTR("/Documents/\\.txt")));
  // The same properties are refused further down when the first argument is 0, so the 1 matters
  // here.
  ASSERT_EQ(setProcessQuarantineProperties(1, properties.get()), 0);
  std::unique_ptr<_qtn_proc, ProcRecordFree> record(qtn_proc_alloc());
  ASSERT_EQ(qtn_proc_init_with_self(record.get()), 0);
  EXPECT_STREQ(qtn_proc_get_identifier(record.get()), "Mail");
  EXPECT_STREQ(qtn_proc_get_path_exclusion_pattern(record.get()), "/Documents/\\.txt");
  char metadata[64] = {};
  // The length goes in as the buffer's capacity and comes back as the number of bytes used. The
  // string is built from that count and needs no terminator.
  size_t length = sizeof metadata;
  ASSERT_EQ(qtn_proc_get_metadata(record.get(), metadata, &length), 0);
  // The bundle identifier ends up in the record's metadata, while the agent name becomes the
  // record's identifier.
  EXPECT_EQ(std::string(metadata, length), "com.example.Mail");

  int64_t seven = 7;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seven));
  kr::Ref<KRDictionaryRef> wrongClass = kr::adopt(KRDictionaryCreateWithItems(name.get(), number.get(), nullptr, nullptr));
  // A pattern of exactly QTN_PATH_PATTERN_MAX characters is already too long.
  kr::Ref<KRStringRef> huge = kr::makeString(std::string(QTN_PATH_PATTERN_MAX, 'a'));
  kr::Ref<KRDictionaryRef> tooLong = kr::adopt(KRDictionaryCreateWithItems(pattern.get(), huge.get(), nullptr, nullptr));
  EXPECT_EQ(setProcessQuarantineProperties(1, wrongClass.get()), -50);
  EXPECT_EQ(setProcessQuarantineProperties(1, tooLong.get()), -50);
  EXPECT_EQ(setProcessQuarantineProperties(0, properties.get()), -50);
  // The record is a snapshot, so it has to be filled again from the process. Without this, the
  // next check would only see the values read before the three refused calls.
  ASSERT_EQ(qtn_proc_init_with_self(record.get()), 0);
  EXPECT_STREQ(qtn_proc_get_identifier(record.get()), "Mail") << "a refused change keeps the record";
  (void)qtn_proc_apply_to_self(nullptr);
}

TEST(LeastQuarantine, NothingIsTranslocatedOrIgnoredOrKnownTrusted) {
  const Quaybell::RegistrationSecurityServices& security = Quaybell::registrationSecurityServices();
  kr::Ref<FSNode> node = FSNode::nodeWithURL(fstest::fileURL("/usr").get(), 0, nullptr);
  // This starts as true so that the false expected below must have been written by the call.
  Boolean translocated = true;
  kr::Ref<const RZError> error;
  // The return value says whether the question could be answered, and the answer itself goes into
  // `translocated`. A null node makes the call return false and set an error with code -50.
  EXPECT_TRUE(security._QBIsNodeTranslocated(node.get(), &translocated, &error));
  EXPECT_FALSE(translocated);
  EXPECT_FALSE(security._QBIsNodeTranslocated(nullptr, &translocated, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
  // Pointer equality shows that the very same node comes back, not an equal copy.
  EXPECT_EQ(security._QBGetUntranslocatedNodeForNode(node.get(), nullptr).get(), node.get());
  EXPECT_FALSE(security._QBIgnoreQuarantine(node.get()));
  EXPECT_FALSE(security._QBServer_IsURLKnownTrusted(node->URL(), nullptr));
}

}  // namespace
