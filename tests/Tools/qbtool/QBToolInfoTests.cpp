/*
 * Checks how qbtool's info command finds a property list and prints it, by calling infoPlistPath
 * and printInfo directly. Good files are compared with golden texts, bad ones by return value and
 * error text.
 */
#include "QBToolInfo.h"

#include "Support/GoldenFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include "Support/ScratchFolder.h"

namespace {

std::string fixtures() { return QB_TEST_FIXTURES; }

TEST(QBToolInfo, FindsTheInfoListOfABundle) {
  std::string root = fixtures() + "/../../examples/Hello.app";
  // The "/../.." in the root stays in the result: the path is extended, not normalised.
  EXPECT_EQ(qbtool::infoPlistPath(root), root + "/Contents/Info.plist");
  EXPECT_EQ(qbtool::infoPlistPath("/no/such/file.plist"), "/no/such/file.plist");
}

TEST(QBToolInfo, PrintsTheFormatAndTheDictionary) {
  const struct {
    const char* file;  // in the source tree
    const char* golden;
  } cases[] = {
      {"examples/Hello.app/Contents/Info.plist", "qbtool-info-Hello.txt"},
      {"tests/fixtures/plist/Info.bplist", "qbtool-info-Info.bplist.txt"},
      {"tests/fixtures/plist/InfoPlist.strings", "qbtool-info-InfoPlist.strings.txt"},
  };
  const std::string source = qbtest::Normaliser::sourceTreePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out, err;
    // Ends the whole test on failure, so later files are not tried.
    ASSERT_EQ(qbtool::printInfo(source + "/" + c.file, out, err), 0) << err;
    EXPECT_EQ(err, "");
    qbtest::expectMatchesGolden(out, c.golden, qbtest::Normaliser().sourceTree());
  }
}

TEST(QBToolInfo, ReportsUnreadableAndMalformedFiles) {
  std::string out, err;
  EXPECT_EQ(qbtool::printInfo("/no/such/Info.plist", out, err), 1);
  EXPECT_EQ(err, "cannot read /no/such/Info.plist");

  std::string pathText = qbtest::scratchPattern("qbtool-test-XXXXXX");

  // mkstemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  char* path = pathText.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Well-formed XML, but the key has no value.
  const char bad[] = "<?xml version=\"1.0\"?><plist><dict><key>a</key></dict></plist>";
  ASSERT_EQ(write(fd, bad, sizeof bad - 1), static_cast<ssize_t>(sizeof bad - 1));
  close(fd);
  EXPECT_EQ(qbtool::printInfo(path, out, err), 1);
  // err still held the previous message, so starting with the path shows that printInfo replaces
  // the text instead of appending to it.
  EXPECT_EQ(err.rfind(std::string(path) + ": ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string(path).size() + 2) << "the parser's reason follows the path";
  unlink(path);
}

}  // namespace
