// Generic read-me applications: which bundles count as one, and which
// document is opened in their place.
#include "Platform/TestSupport.h"
#include "Support/BundleFixture.h"

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBBundleObjects.h"
#include "bundlereading/QBBundleObjects.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "filesystem/FSNode.h"
#include "open/QBReportingCalls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The platform's bundle objects, as a process linked with the whole library
// has them.
const bool gBundles = [] {
  // Runs during static initialisation, so the bundle objects are in place before the first test
  // starts.
  Quaybell::setBundleObjects(Quaybell::BundleReading::platformBundleObjects());
  return true;
}();

constexpr uint32_t kReadMeCreator = 0x4752417A;  // "GRAz"

// The defaults describe a bundle that is replaced by its document. Changing one argument breaks
// one condition, so a failing row points to the condition concerned.
QBBundleData readMeData(uint32_t creator = kReadMeCreator, bool internal = true, bool backgroundOnly = true) {
  // Zeroed first, so a flag that is not asked for is clear and not left to chance.
  QBBundleData data{};
  data._clas = 2;
  data._hfsCreator = creator;
  if (internal) data.base.flags = kQBBundleBaseFlagOrvaneInternal;
  if (backgroundOnly) data._bundleFlags = kQBBundleFlagBackgroundOnly;
  return data;
}

// A bundle "<name>.app" whose Info dictionary names its document; the
// document itself in Resources (or, with `outside`, a link to a file outside
// the bundle).
fs::path readMeBundle(const fs::path& folder, const std::string& name, bool withSuffix, bool outside = false,
                      const std::string& language = {}) {
  const fs::path bundle = folder / (name + ".app");
  // The document's name is made of the display name and the suffix: "Read Me" and "rtf" give "Read
  // Me.rtf", the file created below.
  qbtest::PlistEntries info = {{"KRBundleIdentifier", qbtest::plistString("com.example." + name)},
                               {"KRBundleDisplayName", qbtest::plistString("Read Me")}};
  // The document is written even without this key, so a refusal of such a bundle comes from the
  // missing suffix and not from a missing file.
  if (withSuffix) info.push_back({"SHAppSuffix", qbtest::plistString("rtf")});
  qbtest::BundleFixture(bundle).info(info);
  fs::create_directories(bundle / "Contents/Resources");
  if (outside) {
    std::ofstream(folder / "elsewhere.rtf") << "x";
    // The link has the right name in the right folder, and its target exists. What is wrong with
    // it is that it leads out of the bundle.
    fs::create_symlink(folder / "elsewhere.rtf", bundle / "Contents/Resources/Read Me.rtf");
  } else if (!language.empty()) {
    // The document is then not placed directly in Resources, so a plain join of folder and file
    // name would not find it.
    fs::create_directories(bundle / "Contents/Resources" / (language + ".lproj"));
    std::ofstream(bundle / "Contents/Resources" / (language + ".lproj") / "Read Me.rtf") << "{\\rtf1}";
  } else {
    std::ofstream(bundle / "Contents/Resources/Read Me.rtf") << "{\\rtf1}";
  }
  return bundle;
}

TEST(GenericReadMe, OnlyAnInternalBackgroundApplicationByGRAIsReplacedByItsDocument) {
  testsupport::TempDir dir;
  QBContext context{};
  const fs::path bundle = readMeBundle(dir.path(), "Guide", true);
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(bundle.string()).get(), 0, nullptr);
  ASSERT_TRUE(node);
  // A row that fails one condition is no error: the application's own node comes back and the
  // error stays empty. The other creator shares its first two bytes, 0x47 and 0x52, with the
  // accepted one and differs from the third on.
  const struct {
    const char* name;
    QBBundleData data;
    bool replaced;
  } cases[] = {
      {"a generic read-me", readMeData(), true},
      {"the internal flag clear", readMeData(kReadMeCreator, false), false},
      {"not background-only", readMeData(kReadMeCreator, true, false), false},
      {"another creator", readMeData(0x47524241), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<const RZError> error;
    // The 7 stands for no registered bundle. It merely has to differ from 0, which leaves the node
    // as it is.
    kr::Ref<FSNode> answer = _QBGetGenericReadMeNodeForBundle(&context, node.get(), 7, &c.data, &error);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(error);
    kr::Ref<KRStringRef> path = answer->pathWithError(nullptr);
    // The document's path is compared in canonical form, since the temporary folder may itself be
    // reached through a symbolic link. A node that was not replaced keeps the path it was made
    // with.
    EXPECT_EQ(std::string(kr::utf8(path.get())),
              c.replaced ? fs::canonical(bundle / "Contents/Resources/Read Me.rtf").string() : bundle.string());
  }
  const QBBundleData data = readMeData();
  // Compares pointers, so the very node that was passed in has to come back, not another one for
  // the same path.
  EXPECT_EQ(_QBGetGenericReadMeNodeForBundle(&context, node.get(), 0, &data, nullptr).get(), node.get())
      << "without a unit the node stays";
  EXPECT_EQ(_QBGetGenericReadMeNodeForBundle(nullptr, node.get(), 7, &data, nullptr).get(), node.get());
}

TEST(GenericReadMe, ALocalizedDocumentIsFoundByTheBundlesOwnLookup) {
  testsupport::TempDir dir;
  QBContext context{};
  const fs::path bundle = readMeBundle(dir.path(), "Localized", true, false, "Base");
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(bundle.string()).get(), 0, nullptr);
  const QBBundleData data = readMeData();
  kr::Ref<FSNode> answer = _QBGetGenericReadMeNodeForBundle(&context, node.get(), 7, &data, nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(kr::utf8(answer->pathWithError(nullptr).get())),
            fs::canonical(bundle / "Contents/Resources/Base.lproj/Read Me.rtf").string());
}

TEST(GenericReadMe, AReadMeWhoseDocumentIsMissingOrOutsideTheBundleIsRefused) {
  testsupport::TempDir dir;
  QBContext context{};
  const QBBundleData data = readMeData();
  // The bundles are made while the table is initialised. They share one folder, so they need
  // different names.
  const struct {
    const char* name;
    fs::path bundle;
  } cases[] = {
      {"no SHAppSuffix", readMeBundle(dir.path(), "NoSuffix", false)},
      {"a link to a file outside the bundle", readMeBundle(dir.path(), "Outside", true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(c.bundle.string()).get(), 0, nullptr);
    kr::Ref<const RZError> error;
    // The data is that of a genuine read-me, so the application is not handed back in its place:
    // the answer is null and the error is set.
    EXPECT_FALSE(_QBGetGenericReadMeNodeForBundle(&context, node.get(), 7, &data, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10826);
  }
}

}  // namespace
