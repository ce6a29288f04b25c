#include "QBToolInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string fixtures() { return QB_TEST_FIXTURES; }

TEST(QBToolInfo, FindsTheInfoListOfABundle) {
  std::string root = fixtures() + "/../../examples/Hello.app";
  EXPECT_EQ(qbtool::infoPlistPath(root), root + "/Contents/Info.plist");
  EXPECT_EQ(qbtool::infoPlistPath("/no/such/file.plist"), "/no/such/file.plist");
}

TEST(QBToolInfo, PrintsTheFormatAndTheDictionary) {
  std::string out, err;
  ASSERT_EQ(qbtool::printInfo(fixtures() + "/../../examples/Hello.app/Contents/Info.plist", out, err), 0) << err;
  EXPECT_NE(out.find("(XML property list)"), std::string::npos) << out;
  EXPECT_NE(out.find("KRBundleIdentifier = com.example.hello;"), std::string::npos) << out;
  EXPECT_NE(out.find("hello\n"), std::string::npos) << "the URL scheme is listed";
}

TEST(QBToolInfo, ReportsUnreadableAndMalformedFiles) {
  std::string out, err;
  EXPECT_EQ(qbtool::printInfo("/no/such/Info.plist", out, err), 1);
  EXPECT_EQ(err, "cannot read /no/such/Info.plist");

  char path[] = "/tmp/qbtool-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char bad[] = "<?xml version=\"1.0\"?><plist><dict><key>a</key></dict></plist>";
  ASSERT_EQ(write(fd, bad, sizeof bad - 1), static_cast<ssize_t>(sizeof bad - 1));
  close(fd);
  EXPECT_EQ(qbtool::printInfo(path, out, err), 1);
  EXPECT_EQ(err.rfind(std::string(path) + ": ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string(path).size() + 2) << "the parser's reason follows the path";
  unlink(path);
}

}  // namespace
