/*
 * Feeds small pieces of C++ source to the raw-status check and compares what it reports. The first
 * two tests pass text straight to findRawStatuses and look at the values, lines, path and wording
 * of its findings. The last two run runRawStatuses over fixture trees and tell its outcomes apart
 * by return value: 1 when it reports findings, 2 when the tree has no QBErrors.h to check against.
 */
#include "QBRawStatusCheck.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using qblayers::Finding;

struct Case {
  const char* what;
  const char* text;
  // Empty means that the text must pass without a finding.
  std::vector<long> flagged;  // the values reported, in order
};

// Reads each value back out of the message, as the tests take it from nowhere else. The text from
// the first '-' goes to std::stol, which stops at the first character that is no digit: "the raw
// status -50: name it in ..." gives -50. A message without a minus gives 0, which no case expects,
// so it shows up as a mismatch.
std::vector<long> valuesOf(const std::vector<Finding>& findings) {
  std::vector<long> values;
  for (const Finding& f : findings) {
    const size_t at = f.message.find('-');
    values.push_back(at == std::string::npos ? 0 : std::stol(f.message.substr(at)));
  }
  return values;
}

// Every way a status is written, and the negative numbers that are no status.
TEST(RawStatusCheck, FlagsStatusLiteralsAndPassesSentinelsAndArithmetic) {
  const std::vector<Case> cases = {
      {"a return", "OSStatus f() { return -50; }", {-50}},
      {"a return without a blank", "OSStatus f() { return-50; }", {-50}},
      {"a comparison", "if (status == -10814) {}", {-10814}},
      {"an assignment", "status = -43;", {-43}},
      {"a conditional", "return ok ? 0 : -41;", {-41}},
      {"an error-making call", "_QBGetRZErrorFromOSStatus(-4, &error);", {-4}},
      {"a case label", "switch (s) { case -1708: break; }", {-1708}},
      {"a named constant", "constexpr OSStatus kNoValue = -10813;", {-10813}},
      {"an enumerator", "enum : OSStatus { kA = -13050, kB = -13052 };", {-13050, -13052}},
      {"a parenthesised literal", "x = (-54);", {-54}},
      {"a minus apart from its digits", "return - 36;", {-36}},
      {"a suffixed literal", "long s = -10810L;", {-10810}},
      {"-3 is the first value checked", "int s = -3;", {-3}},
      {"-1 as not found", "int index = -1; return -1;", {}},
      {"-2 as the calling session", "send(-2, event);", {}},
      {"subtraction", "int n = count - 3; int m = a[i-4] + f(x)-5 + b]-6;", {}},
      {"a floating literal", "double d = -3.5; double e = 2e-10; float g = -7.f;", {}},
      {"a hexadecimal literal", "int mask = -0x10;", {}},
      {"a line comment", "int a = 0;  // return -50;", {}},
      {"a block comment across lines", "/* status = -43;\n   return -50; */ int a;", {}},
      {"a string literal", "log(\"failed with -50\"); const char* r = R\"(-43)\";", {}},
      {"a character literal", "char c = '-'; int d = -'3';", {}},
      {"a digit separator", "int big = 1'000 - 3;", {}},
      {"a marked definition", "kQBSessionAll = -4,  // not a status: every session", {}},
      {"a marked line passes only itself", "kA = -4,  // not a status\nkB = -5,", {-5}},
      {"a decrement and compound assignment", "i -= 3; --n; p->q - 4;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole vectors makes a missed, extra, repeated or reordered finding fail. The path
    // is arbitrary here, as valuesOf ignores it.
    EXPECT_EQ(valuesOf(qblayers::findRawStatuses(c.text, "f.cpp")), c.flagged) << c.text;
  }
}

TEST(RawStatusCheck, ReportsTheLineOfEachLiteral) {
  const std::vector<Finding> findings =
      qblayers::findRawStatuses("int a;\n/* one\n two */\nreturn -50;\n\"x\";  x = -43;\n", "Source/a.cpp");
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].path, "Source/a.cpp");
  EXPECT_EQ(findings[0].line, 4u);
  EXPECT_EQ(findings[1].line, 5u);
  EXPECT_EQ(findings[0].message, "the raw status -50: name it in include/Quaybell/base/QBErrors.h and use the name");
}

// The tree holds a raw status in Source/, QBErrors.h names one at -1, and
// tests/ and Platform/ hold raw statuses that are not scanned.
TEST(RawStatusCheck, ATreeIsCheckedOutsideQBErrorsTestsAndPlatform) {
  std::ostringstream out;
  EXPECT_EQ(qblayers::runRawStatuses(QB_TEST_FIXTURES "/rawstatuses/wrong", out), 1);
  // The exact text also fixes the order of the findings and paths relative to the tree's root; a
  // report from tests/ or Platform/ would break the match.
  EXPECT_EQ(out.str(),
            "Source/open/Open.cpp:3: the raw status -43: name it in include/Quaybell/base/QBErrors.h and use the "
            "name\n"
            "include/Quaybell/base/QBErrors.h:4: a status at -1: -1 and -2 are sentinels that the raw-status check "
            "lets pass, no status takes them\n");
}

TEST(RawStatusCheck, ATreeWithoutQBErrorsCannotBeChecked) {
  std::ostringstream out;
  EXPECT_EQ(qblayers::runRawStatuses(QB_TEST_FIXTURES "/rawstatuses/none", out), 2);
}

}  // namespace
