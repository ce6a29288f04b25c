/*
 * Checks how sys::enclosingBundlePath finds the bundle that an executable's path lies in. The
 * tests lay out small files under a temporary folder and compare the returned strings, so no
 * process has to run. The first test covers which folders count as a bundle, the second which
 * paths are looked at.
 */
#include "System/BundleLocator.h"

#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace systest;

namespace {

// Makes the parent folders first, because an ofstream creates no folders and would fail without a
// word.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(BundleLocator, NearestFolderWithExtensionAndInfoPlist) {
  TempDir dir;
  const fs::path root = dir.path();
  // An application with an extension inside; a flat bundle; a folder with an
  // extension but no Info.plist; an Info.plist that is a directory.
  touch(root / "X.app/Contents/Info.plist");
  touch(root / "X.app/Contents/MacOS/X");
  touch(root / "X.app/Contents/PlugIns/P.appex/Contents/Info.plist");
  touch(root / "X.app/Contents/PlugIns/P.appex/Contents/MacOS/P");
  touch(root / "X.app/Contents/Helpers/Tool.d/tool");
  touch(root / "Flat.bundle/Info.plist");
  touch(root / "Flat.bundle/flat");
  touch(root / "Plain/bin/tool");
  // Info.plist itself becomes a folder here, so a mere existence test would wrongly accept
  // Fake.app.
  fs::create_directories(root / "Fake.app/Contents/Info.plist");
  touch(root / "Fake.app/Contents/MacOS/fake");
  touch(root / "Outer.app/Contents/Info.plist");
  touch(root / "Outer.app/Contents/Inner.app/Contents/MacOS/inner");  // Inner.app has no Info.plist

  const std::pair<std::string, std::string> cases[] = {
      {"X.app/Contents/MacOS/X", "X.app"},
      {"X.app/Contents/PlugIns/P.appex/Contents/MacOS/P", "X.app/Contents/PlugIns/P.appex"},
      {"X.app/Contents/Helpers/Tool.d/tool", "X.app"},
      {"Flat.bundle/flat", "Flat.bundle"},
      {"Outer.app/Contents/Inner.app/Contents/MacOS/inner", "Outer.app"},
      {"Plain/bin/tool", ""},
      {"Fake.app/Contents/MacOS/fake", ""},
  };
  for (const auto& [executable, bundle] : cases) {
    SCOPED_TRACE(executable);
    // No bundle must stay an empty string; joined to root it would name the root folder instead.
    std::string expected = bundle.empty() ? "" : (root / bundle).string();
    EXPECT_EQ(sys::enclosingBundlePath((root / executable).string()), expected);
  }
}

TEST(BundleLocator, OnlyAbsolutePathsAreWalked) {
  TempDir dir;
  touch(dir.path() / "X.app/Contents/Info.plist");
  // The working folder belongs to the whole process, so it is put back at the end for later tests.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(sys::enclosingBundlePath("X.app/Contents/MacOS/X"), "");
  EXPECT_EQ(sys::enclosingBundlePath(""), "");
  EXPECT_EQ(sys::enclosingBundlePath("/"), "");
  EXPECT_EQ(sys::enclosingBundlePath("/X"), "");
  fs::current_path(previous);
}

}  // namespace
