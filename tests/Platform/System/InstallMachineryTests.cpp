// The install machinery's database: items read back defensively, its
// absence, damage and ownership, the step log and the wrapper look-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "SystemTestSupport.h"
#include "System/InstallMachinery.h"

namespace {

namespace im = sys::installmachinery;

// Gives each test a root of its own without a database, named by QB_ROOT. The folder must be
// declared before the variable, because members are initialized in order and root_ takes its path
// from dir_.
class InstallMachinery : public ::testing::Test {
 protected:
  // Collects the items in the order in which the enumeration hands them over. The error is
  // overwritten on success too, so a caller can pass the same reference again and find it null
  // after a good run.
  std::vector<kr::Ref<KRDictionaryRef>> items(kr::Ref<const RZError>* error = nullptr) {
    std::vector<kr::Ref<KRDictionaryRef>> out;
    kr::Ref<const RZError> failed = DeployraEnumerateAllInstalledItemDictionaries(
        nullptr, [&](KRDictionaryRef item, const RZError*) { out.emplace_back(item); });
    if (error) *error = failed;
    return out;
  }

  systest::TempDir dir_;
  systest::ScopedEnv root_{"QB_ROOT", dir_.path().c_str()};
};

KRTypeRef value(KRDictionaryRef item, const char* key) { return KRDictionaryGetValue(item, kr::constantString(key)); }

std::string text(KRDictionaryRef item, const char* key) {
  KRTypeRef v = value(item, key);
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v))) : "<none>";
}

// The share plug-in of com.example.one, in its bundle.
int addSharePlugIn() {
  // The owner's identifier is what ties the plug-in to its app: the containerized-app test expects
  // it listed after com.example.one and not with com.example.two.
  return im::Writer::add({.applicationType = "HookwellPlugin",
                          .bundleIdentifier = "com.example.one.share",
                          .path = "/Apps/One.app/Contents/PlugIns/Share.appex",
                          .pluginOwnerBundleID = "com.example.one"});
}

constexpr const char* kEntitlements =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>";

TEST_F(InstallMachinery, WithoutItsDatabaseTheMachineryIsNotThere) {
  // Nothing has been added yet, so the root holds no database. Every entry point must then say so
  // in its own way: false, or an empty result with an error.
  EXPECT_FALSE(DeployraIsAvailable());
  kr::Ref<const RZError> error;
  EXPECT_TRUE(items(&error).empty());
  ASSERT_TRUE(error);
  // Code 78 stands for a missing database; the tests below use it to tell that state from a
  // damaged file or an unknown item.
  EXPECT_EQ(error->code(), 78);
  EXPECT_TRUE(error->hasDomain(RZPOSIXErrorDomain));
  EXPECT_FALSE(DQTransactionLog::logStep(4, 5, 1, true, KRSTR("a.b"), KRSTR("text")));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/W"), kKRURLPOSIXPathStyle, true));
  EXPECT_FALSE(HZVWorkspace::infoForQuaybellWithWrapperURL(url.get(), KRSTR("a.b"), &error));
  EXPECT_EQ(error->code(), 78);
}

TEST_F(InstallMachinery, ItemsComeBackInOrderWithTheKeysTheyHave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  ASSERT_EQ(im::Writer::add({.applicationType = "User",
                             .bundleIdentifier = "com.example.one",
                             .path = "/Apps/One.app",
                             .isPlaceholder = true,
                             .parallelPlaceholderPath = "/Apps/One-placeholder.app",
                             .installType = 8,
                             .entitlements = kEntitlements}),
            0);
  ASSERT_EQ(addSharePlugIn(), 0);
  EXPECT_TRUE(DeployraIsAvailable());
  kr::Ref<const RZError> error;
  const auto listed = items(&error);
  EXPECT_FALSE(error);
  ASSERT_EQ(listed.size(), 2u);
  KRDictionaryRef one = listed[0].get();
  EXPECT_EQ(text(one, "ApplicationType"), "User");
  EXPECT_EQ(text(one, "KRBundleIdentifier"), "com.example.one");
  EXPECT_EQ(text(one, "ParallelPlaceholderPath"), "/Apps/One-placeholder.app");
  EXPECT_EQ(value(one, "IsPlaceholder"), static_cast<KRTypeRef>(kKRBooleanTrue));
  int64_t installType = 0;
  ASSERT_TRUE(value(one, "QBInstallType"));
  KRNumberGetValue(static_cast<KRNumberRef>(value(one, "QBInstallType")), kKRNumberSInt64Type, &installType);
  EXPECT_EQ(installType, 8);
  ASSERT_TRUE(value(one, "Entitlements"));
  EXPECT_EQ(KRGetTypeID(value(one, "Entitlements")), KRDictionaryGetTypeID());
  for (const char* absent : {"PluginOwnerBundleID", "PlaceholderFailureReason", "StoreMetadata"})
    EXPECT_FALSE(value(one, absent)) << absent;
  EXPECT_EQ(text(listed[1].get(), "PluginOwnerBundleID"), "com.example.one");
  EXPECT_FALSE(value(listed[1].get(), "IsPlaceholder"));

  ASSERT_EQ(im::Writer::remove("com.example.one"), 0);
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(InstallMachinery, AValueOfTheWrongTypeIsAnAbsentKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  const struct {
    const char* column;
    const char* literal;
    const char* key;
  } cases[] = {
      {"bundle_identifier", "42", "KRBundleIdentifier"},
      {"path", "x'2f41'", "Path"},
      {"is_placeholder", "'yes'", "IsPlaceholder"},
      {"install_type", "2.5", "QBInstallType"},
      {"entitlements", "'<dict/>'", "Entitlements"},
      {"store_metadata", "x'00ff'", "StoreMetadata"},
      {"store_metadata", "x'3c61727261792f3e'", "StoreMetadata"},  // "<array/>": not a dictionary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.literal);
    ASSERT_EQ(im::Writer::clear(), 0);
    ASSERT_EQ(im::Writer::addRaw({{c.column, c.literal}}), 0);
    kr::Ref<const RZError> error;
    const auto listed = items(&error);
    EXPECT_FALSE(error);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(value(listed[0].get(), c.key));
  }
  EXPECT_EQ(im::Writer::addRaw({{"path", "1"}, {"path; DROP TABLE items", "1"}}), EINVAL) << "only the item columns";
}

TEST_F(InstallMachinery, ADamagedOrForeignDatabaseIsAnEnumerationError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  ASSERT_EQ(im::Writer::create(), 0);
  const std::string path = DeployraDatabasePath();
  {
    std::ofstream damaged(path, std::ios::trunc);
    damaged << "this is not a database file, whatever its name says";
  }
  kr::Ref<const RZError> error;
  EXPECT_TRUE(items(&error).empty());
  ASSERT_TRUE(error);
  EXPECT_NE(error->code(), 78) << "a damaged database is not a missing one";

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "a.b", .path = "/A.app"}), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_TRUE(items(&error).empty()) << "writable by others";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(items(&error).size(), 1u);
}

TEST_F(InstallMachinery, StepsAreLoggedAndTheWrapperItemIsFoundByPathAndIdentifier) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes the step log";
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.w", .path = "/W/Wrap.app"}),
            0);
  EXPECT_TRUE(DQTransactionLog::logStep(4, 5, 1, true, KRSTR("com.example.w"), KRSTR("start")));
  // A step may come without identifier and text; the missing text is read back as an absent
  // description, not an empty one.
  EXPECT_TRUE(DQTransactionLog::logStep(4, 5, 2, false, nullptr, nullptr));
  const auto steps = im::Writer::steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].phase, 1u);
  EXPECT_TRUE(steps[0].success);
  EXPECT_EQ(steps[0].bundleIdentifier, "com.example.w");
  EXPECT_EQ(steps[0].description, "start");
  EXPECT_FALSE(steps[1].success);
  EXPECT_FALSE(steps[1].description);

  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> wrapper =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/W/Wrap.app"), kKRURLPOSIXPathStyle, true));
  kr::Ref<KRDictionaryRef> info = HZVWorkspace::infoForQuaybellWithWrapperURL(wrapper.get(), KRSTR("com.example.w"), &error);
  ASSERT_TRUE(info);
  EXPECT_EQ(text(info.get(), "Path"), "/W/Wrap.app");
  // The path matches but the identifier doesn't, and both must. The error is then 2, not the 78 of
  // a missing database.
  EXPECT_FALSE(HZVWorkspace::infoForQuaybellWithWrapperURL(wrapper.get(), KRSTR("com.example.other"), &error));
  EXPECT_EQ(error->code(), 2);
}

}  // namespace

namespace {

// The identifiers of the items of a containerized-app answer, in order.
std::string answerItems(KRDictionaryRef answer) {
  // No answer is kept apart from an answer without items, which gives an empty string.
  if (!answer) return "<null>";
  auto array = static_cast<KRArrayRef>(KRDictionaryGetValue(answer, kr::constantString("Items")));
  std::string all;
  // The null check in the condition lets an answer without an Items array end the loop at once.
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
    all += (all.empty() ? "" : " ") + text(static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(array, i)),
                                           "KRBundleIdentifier");
  return all;
}

}  // namespace

TEST_F(InstallMachinery, AContainerizedAppComesWithItsPlugInsAndAnUnknownOneIsNotInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  kr::Ref<const RZError> error;
  // Without the machinery nobody can say whether it is installed: an error.
  EXPECT_FALSE(DeployraCopyContainerizedAppInfoForQuaybell(KRSTR("com.example.one"), nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 78);

  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.one", .path = "/Apps/One.app"}),
            0);
  ASSERT_EQ(addSharePlugIn(), 0);
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.two", .path = "/Apps/Two.app"}),
            0);
  const struct {
    const char* identifier;
    const char* items;
  } cases[] = {
      {"com.example.one", "com.example.one com.example.one.share"},
      {"com.example.two", "com.example.two"},
      {"com.example.absent", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    error = nullptr;
    kr::Ref<KRDictionaryRef> answer =
        DeployraCopyContainerizedAppInfoForQuaybell(kr::makeString(c.identifier).get(), nullptr, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(answerItems(answer.get()), c.items);
  }
}
