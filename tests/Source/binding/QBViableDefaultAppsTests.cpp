// The viable default applications of a category with the feature flag off:
// the handlers of "https" or "mailto" whose bundles carry the category's
// more-flags bit, bundle folders of a temporary directory on a mounted local
// volume; other categories have none.
#include "binding/QBViableDefaultApps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "tables/QBBindingServices.h"

namespace {

// Registers bundles that differ in scheme and more-flags bits, then asks which units claim each
// category. `SetUp` has to run before `handler`, because each bundle is placed in the container it
// obtains. The members are built in order: the factory and the context both use the database
// declared before them.
class ViableDefaultApps : public ::testing::Test {
 protected:
  QBBundleID handler(const std::string& name, const std::vector<std::string>& schemes, QBBundleMoreFlags moreFlags) {
    const std::filesystem::path folder = dir_.path() / (name + ".app");
    std::filesystem::create_directories(folder);
    tablestest::BundleSpec spec;
    spec.identifier = "com.example." + name;
    spec.path = folder.string();
    spec.name = name;
    // The optional parts are emptied so that the scheme and the flag bits are all that tells one
    // bundle from another.
    spec.alternateNames = {};
    spec.extensions = {};
    spec.schemes = schemes;
    spec.withService = false;
    spec.moreFlags = moreFlags;
    spec.container = container_;
    return factory_.add(spec);
  }
  void SetUp() override {
    QBBundleBaseData head{};
    // Only the container of this head is used; the bundles get their own paths from the temporary
    // directory.
    recordstest::giveNode(db_, head);
    container_ = head.container;
  }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  tablestest::BundleFactory factory_{db_};
  QBContext context_{kr::Ref<_QBDatabase>(db_.get())};
  QBContainerID container_ = 0;
};

TEST_F(ViableDefaultApps, WithTheFlagOffTheSchemeHandlersWithTheCategorysBit) {
  const QBBundleID browser = handler("Browser", {"https"}, 0x1);
  (void)handler("Fetcher", {"https"}, 0);
  // Composer, added next, has bit 0x1 but handles "mailto": it fails category 1 by scheme and
  // category 2 by bit, as Fetcher fails category 1 by having no bit.
  const QBBundleID mail = handler("Mail", {"mailto"}, 0x2);
  (void)handler("Composer", {"mailto"}, 0x1);
  using Quaybell::DefaultApps::bundleUnitsClaimingDefaultAppCategory;
  EXPECT_EQ(bundleUnitsClaimingDefaultAppCategory(&context_, 1), std::vector<uint32_t>{browser});
  EXPECT_EQ(bundleUnitsClaimingDefaultAppCategory(&context_, 2), std::vector<uint32_t>{mail});
  EXPECT_TRUE(bundleUnitsClaimingDefaultAppCategory(&context_, 3).empty());
  EXPECT_TRUE(bundleUnitsClaimingDefaultAppCategory(&context_, 0).empty());
  EXPECT_EQ(Quaybell::bindingServices().bundleUnitsClaimingDefaultAppCategory(&context_, 1), std::vector<uint32_t>{browser})
      << "the records reach it through the contract";
}

}  // namespace
