// Translocation over both facilities on real folders: the default one leaves
// every application in place; the copying one moves it under the runtime
// folder and maps it back. Also the stable generic target, the argument
// checks, and the launch analytics' path buckets.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/security/QBAppTranslocationResult.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Security/WyrTranslocate.h"
#include "Source/security/SecurityTestSupport.h"
#include "base/QBBundleObjects.h"
#include "bundlereading/QBBundleObjects.h"
#include "filesystem/FSNode.h"
#include "tables/QBSecurityServices.h"

namespace fs = std::filesystem;
using namespace sectest;

namespace {

kr::Ref<FSNode> nodeAt(const fs::path& path) {
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, str(path.string()).get(), kKRURLPOSIXPathStyle, fs::is_directory(path)));
  kr::Ref<const RZError> error;
  return FSNode::nodeWithURL(url.get(), 0, &error);
}

std::string pathOf(const FSNode* node) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(node->URL(), kKRURLPOSIXPathStyle));
  std::string text(kr::utf8(path.get()));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

int64_t statusOf(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

class TranslocationTest : public ::testing::Test {
 protected:
  TranslocationTest() {
    fs::create_directories(runtime_);
    fs::create_directories(app_ / "Contents");
    std::ofstream(app_ / "Contents" / "Info.plist") << "<plist/>";
  }
  struct Translocation {
    kr::Ref<FSNode> effective, secure, root;
    Boolean translocated = true;
  };
  Translocation translocate(const FSNode* node) {
    Translocation t;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(_QBGetTranslocatedAppNodeAndSecureDirectory(nullptr, 0, node, &t.effective, &t.secure, &t.root,
                                                            &t.translocated, &error))
        << statusOf(error);
    return t;
  }

  SecurityRoot root_;
  fs::path runtime_ = fs::path(root_.tree().root()) / "run";
  fstest::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.c_str()};
  fs::path app_ = fs::path(root_.home()) / "Downloads" / "Tool.app";
};

TEST_F(TranslocationTest, DefaultFacilityLeavesEveryApplicationInPlace) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", nullptr);
  kr::Ref<FSNode> node = nodeAt(app_);
  ASSERT_TRUE(node);
  Translocation t = translocate(node.get());
  ASSERT_TRUE(t.effective && t.secure && t.root);
  EXPECT_FALSE(t.translocated);
  for (const kr::Ref<FSNode>& n : {t.effective, t.secure, t.root}) EXPECT_TRUE(n->equals(*node));

  Boolean translocated = true;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(_QBIsNodeTranslocated(node.get(), &translocated, &error));
  EXPECT_FALSE(translocated);
  kr::Ref<const FSNode> original = _QBGetUntranslocatedNodeForNode(node.get(), &error);
  ASSERT_TRUE(original);
  EXPECT_TRUE(original->equals(*node));
  EXPECT_FALSE(fs::exists(runtime_ / "AppTranslocation"));

  // The tables' hooks are these answers now.
  kr::Ref<const FSNode> viaTables = Quaybell::securityServices()._QBGetUntranslocatedNodeForNode(node.get(), &error);
  ASSERT_TRUE(viaTables);
  EXPECT_TRUE(viaTables->equals(*node));
}

TEST_F(TranslocationTest, CopyingFacilityTranslocatesAndMapsBack) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  kr::Ref<FSNode> node = nodeAt(app_);
  ASSERT_TRUE(node);
  Translocation t = translocate(node.get());
  ASSERT_TRUE(t.effective);
  EXPECT_TRUE(t.translocated);
  const std::string effective = pathOf(t.effective.get());
  EXPECT_EQ(effective.rfind((runtime_ / "AppTranslocation").string() + "/", 0), 0u) << effective;
  EXPECT_EQ(fs::path(effective).filename(), "Tool.app");
  EXPECT_TRUE(fs::exists(fs::path(effective) / "Contents" / "Info.plist")) << "the application's files are there";
  EXPECT_TRUE(t.secure->equals(*t.effective));
  EXPECT_TRUE(t.root->equals(*t.effective));

  kr::Ref<const RZError> error;
  Boolean translocated = false;
  ASSERT_TRUE(_QBIsNodeTranslocated(t.effective.get(), &translocated, &error));
  EXPECT_TRUE(translocated);
  ASSERT_TRUE(_QBIsNodeTranslocated(node.get(), &translocated, &error));
  EXPECT_FALSE(translocated) << "the original is not";

  // A node inside the translocation maps to the same place in the original.
  kr::Ref<FSNode> inner = nodeAt(fs::path(effective) / "Contents" / "Info.plist");
  ASSERT_TRUE(inner);
  kr::Ref<const FSNode> original = _QBGetUntranslocatedNodeForNode(inner.get(), &error);
  ASSERT_TRUE(original) << statusOf(error);
  EXPECT_EQ(pathOf(original.get()), (app_ / "Contents" / "Info.plist").string());
  original = _QBGetUntranslocatedNodeForNode(t.effective.get(), &error);
  ASSERT_TRUE(original);
  EXPECT_TRUE(original->equals(*node));

  // Translocating what is already translocated leaves it where it is.
  Translocation again = translocate(t.effective.get());
  EXPECT_FALSE(again.translocated);
}

TEST_F(TranslocationTest, CopyingFacilityDeletesOnlyItsOwnCopies) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  Translocation t = translocate(nodeAt(app_).get());
  ASSERT_TRUE(t.translocated);
  const fs::path copy = pathOf(t.effective.get());
  KRErrorRef failure = nullptr;
  EXPECT_TRUE(WyrTranslocateDeleteSecureDirectory(t.effective->URL(), &failure));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path().parent_path())) << "its UUID folder goes too";
  EXPECT_TRUE(fs::exists(app_ / "Contents" / "Info.plist")) << "the original stays";

  // A registry entry planted beside a folder outside the runtime folder
  // makes it look translocated, but it is never removed.
  fs::path victim = fs::path(root_.home()) / "Documents";
  fs::create_directories(victim);
  std::ofstream(victim.string() + ".qbtranslocation-original") << app_.string();
  kr::Ref<FSNode> node = nodeAt(victim);
  EXPECT_FALSE(WyrTranslocateDeleteSecureDirectory(node->URL(), &failure));
  if (failure) KRRelease(failure);
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(TranslocationTest, MissingArgumentsAndNodesThatAreNoVolumes) {
  kr::Ref<FSNode> node = nodeAt(app_);
  Boolean flag = false;
  struct Case {
    const char* what;
    std::function<Boolean(kr::Ref<const RZError>*)> call;
  } cases[] = {
      {"no node", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocated(nullptr, &flag, e); }},
      {"no out flag", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocated(node.get(), nullptr, e); }},
      {"mount point: no node", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocatedMountPoint(nullptr, &flag, e); }},
      {"mount point: a folder", [&](kr::Ref<const RZError>* e) { return _QBIsNodeTranslocatedMountPoint(node.get(), &flag, e); }},
  };
  for (const Case& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(c.call(&error)) << c.what;
    EXPECT_EQ(statusOf(error), kQBParamErr) << c.what;
  }
  kr::Ref<FSNode> volume = nodeAt("/");
  ASSERT_TRUE(volume && volume->isVolume());
  kr::Ref<const RZError> error;
  flag = true;
  EXPECT_TRUE(_QBIsNodeTranslocatedMountPoint(volume.get(), &flag, &error)) << statusOf(error);
  EXPECT_FALSE(flag);
}

TEST_F(TranslocationTest, GenericTargetIsStableForOnePlaceAndUser) {
  fs::create_directories(app_ / "Wrapper");
  fs::path other = fs::path(root_.home()) / "Other.app" / "Wrapper";
  fs::create_directories(other);
  kr::Ref<FSNode> wrapper = nodeAt(app_ / "Wrapper");
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> first = kr::adopt(_QBTargetGenericTranslocationURLForNode(wrapper.get(), &error));
  kr::Ref<KRURLRef> second = kr::adopt(_QBTargetGenericTranslocationURLForNode(nodeAt(app_ / "Wrapper").get(), &error));
  kr::Ref<KRURLRef> elsewhere = kr::adopt(_QBTargetGenericTranslocationURLForNode(nodeAt(other).get(), &error));
  ASSERT_TRUE(first && second && elsewhere) << statusOf(error);
  EXPECT_TRUE(KREqual(first.get(), second.get()));
  EXPECT_FALSE(KREqual(first.get(), elsewhere.get()));

  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(first.get(), kKRURLPOSIXPathStyle));
  fs::path target(std::string(kr::utf8(path.get())));
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath(runtime_.c_str(), resolved));
  EXPECT_EQ(target.parent_path(), fs::path(resolved));
  const std::string name = target.filename().string();
  ASSERT_EQ(name.size(), 36u);
  EXPECT_EQ(name[14], '5') << "a name-based UUID of version 5";
  EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos) << "uppercase";
}

TEST_F(TranslocationTest, ResultMapsRelativePathsAndAbandonsItsSecureDirectory) {
  fstest::ScopedEnv facility("QB_TRANSLOCATION", "copy");
  Translocation t = translocate(nodeAt(app_).get());
  ASSERT_TRUE(t.translocated);
  kr::Ref<KRURLRef> original = kr::Ref<KRURLRef>(nodeAt(app_)->URL());
  QBAppTranslocationResult result(original.get(), t.effective->URL(), t.secure->URL(), t.root->URL());
  kr::Ref<KRURLRef> mapped = kr::adopt(result.mapRelativePathToEffectiveURL(KRSTR("Contents/Info.plist")));
  ASSERT_TRUE(mapped);
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(mapped.get(), kKRURLPOSIXPathStyle));
  EXPECT_EQ(std::string(kr::utf8(path.get())), pathOf(t.effective.get()) + "/Contents/Info.plist");
  EXPECT_TRUE(fs::exists(std::string(kr::utf8(path.get()))));
  result.abandonSecureDirectory();
  EXPECT_FALSE(fs::exists(pathOf(t.secure.get())));
  EXPECT_TRUE(fs::exists(app_));
}

TEST_F(TranslocationTest, OriginalWrapperNeedsATranslocatableWrappedBundle) {
  QBContext none;
  kr::Ref<const RZError> error;
  QBBundleID wrapper = 7;
  EXPECT_FALSE(_QBGetOriginalWrapperForTranslocatedWrappedBundle(&none, 12, nullptr, nodeAt(app_).get(), &wrapper,
                                                                 nullptr, &error));
  EXPECT_EQ(statusOf(error), -10814);
  EXPECT_EQ(wrapper, 7u);
}

TEST_F(TranslocationTest, LaunchAnalyticsEvents) {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  Quaybell::security::setAnalyticsSender([&](const char* name, KRDictionaryRef event) {
    std::map<std::string, std::string> values;
    const KRIndex count = KRDictionaryGetCount(event);
    std::vector<const void*> keys(static_cast<size_t>(count)), items(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(event, keys.data(), items.data());
    for (KRIndex i = 0; i < count; ++i) {
      KRTypeRef v = static_cast<KRTypeRef>(items[size_t(i)]);
      std::string text = KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v)))
                         : KRGetTypeID(v) == KRBooleanGetTypeID() ? (KRBooleanGetValue(static_cast<KRBooleanRef>(v)) ? "true" : "false")
                                                                  : "number";
      values[std::string(kr::utf8(static_cast<KRStringRef>(keys[size_t(i)])))] = text;
    }
    events.emplace_back(name, values);
  });
  std::ofstream(app_ / "Contents" / "Info.plist", std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>KRBundleIdentifier</key><string>com.example.Tool</string>"
         "<key>KRBundleVersion</key><string>12</string></dict></plist>\n";
  // The platform's bundles, as the bundle-reading subsystem installs them.
  Quaybell::setBundleObjects(Quaybell::BundleReading::platformBundleObjects());
  _QBTranslocateStatwellAppLaunch(nodeAt(app_).get());
  Quaybell::security::setAnalyticsSender(nullptr);
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.first, "com.orvane.Quaybell.applaunch");
  EXPECT_EQ(events[0].second, (std::map<std::string, std::string>{{"path_bucket", "3"}})) << "~/Downloads";
  bool sawBundle = false;
  for (const auto& e : events)
    if (e.second.count("bundle_identifier")) {
      sawBundle = true;
      EXPECT_EQ(e.second.at("bundle_identifier"), "com.example.Tool");
      EXPECT_EQ(e.second.at("bundle_version"), "12");
      EXPECT_EQ(e.second.at("bundle_short_version"), "none");
    }
  EXPECT_TRUE(sawBundle);
}

TEST(TranslocationPathBuckets, HomeFoldersApplicationsAndElsewhere) {
  using Quaybell::security::translocationPathBucket;
  const std::string home = "/home/ann";
  struct Case {
    const char* path;
    int bucket;
  } cases[] = {
      {"/home/ann/Downloads/Tool.app", 3},
      {"/home/ann/Applications/Tool.app", 1},
      {"/home/ann/Desktop/Tool.app", 2},
      {"/home/ann/Documents/Library/Tool.app", 4},  // the first matching component, wherever it is
      {"/home/ann/Documents/Tool.app", 5},
      {"/home/annex/Downloads/Tool.app", 6},  // not inside the home folder
      {"/Applications/Tool.app", 0},
      {"/Volumes/Disk/Tool.app", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(translocationPathBucket(c.path, home), c.bucket) << c.path;
}

}  // namespace
