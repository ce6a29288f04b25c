// Applications that might execute a document they do not claim, over
// fixture applications in a scratch database and documents on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXArray.h"
#include "filesystem/FSNode.h"
#include "security/QBContentSniffing.h"
#include "security/QBRiskPolicy.h"
#include "Source/security/SecurityTestSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ContainerTestSupport.h"
#include "Source/types/TypeTestSupport.h"

using namespace Quaybell::security;

namespace {

constexpr const char* kPolicy = R"(<?xml version="1.0"?><plist><dict>
  <key>QBRiskCategoryUnsafeExecutable</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.shell-script</string></array>
    <key>QBRiskCategoryExtensions</key><array><string>exe</string><string>run</string></array>
    <key>QBRiskCategoryOSTypes</key><array><string>APPL</string></array></dict>
  <key>QBRiskCategorySafe</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.plain-text</string></array></dict>
</dict></plist>)";

class UnclaimedDocumentsTest : public ::testing::Test {
 protected:
  UnclaimedDocumentsTest() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    (void)db_.loadPellmark();
    local_ = std::make_unique<typestest::LocalDatabaseScope>(db_);
    RiskPolicyFiles files;
    files.systemPolicy = root_.tree().file("System", kPolicy);
    loadRiskPolicy(policy_, &context_, files);
    mounted_ = containertest::addContainer(
        db_, QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0}, "/");
  }
  QBBundleID add(const char* identifier, std::vector<std::string> extensions, QBBundleFlags flags = 0,
                 QBBundleMoreFlags moreFlags = 0) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = root_.tree().dir(std::string("Applications/") + identifier + ".app");
    spec.extensions = std::move(extensions);
    spec.schemes = {};
    spec.flags = flags;
    spec.moreFlags = moreFlags;
    spec.withService = false;
    spec.container = mounted_;
    return factory_.add(spec);
  }
  // Adds a claim of type identifiers under the roles to the bundle's claims.
  void claimTypes(QBBundleID unit, std::vector<std::string> types, QBRolesMask roles) {
    const VXStoreUnitID claim = factory_.claim(unit, kQBClaimFlagDocumentType, kQBBindingMapJWX, types);
    QBClaimData claimData = *_QBClaimGet(db_, claim);
    claimData.roles = roles;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, claim, 0, sizeof claimData, &claimData), 0);
    QBBundleData data = *_QBBundleGet(db_, unit);
    std::vector<uint32_t> claims;
    if (data.claims)
      _VXArrayEnumerateAllValues(db_.store(), data.claims, [&](uint32_t, uint32_t value, bool*) { claims.push_back(value); });
    claims.push_back(claim);
    data.claims = factory_.numbers(claims);
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  bool unsafe(QBBundleID unit, const std::string& document) {
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(document.c_str(), 0, nullptr);
    return appMayTreatUnclaimedDocumentUnsafely(&context_, unit, _QBBundleGet(db_, unit), node.get(), policy_);
  }

  sectest::SecurityRoot root_;
  typestest::TypeDatabase db_{typestest::defaultSessionKey()};
  tablestest::BundleFactory factory_;
  QBContext context_;
  std::unique_ptr<typestest::LocalDatabaseScope> local_;
  RiskPolicy policy_;
  QBContainerID mounted_ = 0;
};

TEST_F(UnclaimedDocumentsTest, Applications) {
  const std::string tool = root_.tree().file("docs/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  const std::string notes = root_.tree().file("docs/notes.txt", "words");
  const std::string program = root_.tree().file("docs/setup.exe", "MZ");
  const std::string installer = root_.tree().file("docs/installer.run", "data");

  const QBBundleID terminal = add("com.example.Terminal", {}, 0, kQBBundleMoreFlagHasShellRole);
  const QBBundleID wildcard = add("com.example.Anything", {"exe"}, kQBBundleFlagWildcard);
  const QBBundleID plain = add("com.example.Notes", {"txt"});
  const QBBundleID runner = add("com.example.Runner", {"run"});
  const QBBundleID scripts = add("com.example.Scripts", {});
  claimTypes(scripts, {"public.shell-script"}, kQBRolesEditor);
  const QBBundleID indexer = add("com.example.Indexer", {});
  claimTypes(indexer, {"public.shell-script"}, kQBRolesImporter);

  struct Case {
    const char* name;
    QBBundleID app;
    std::string document;
    bool unsafe;
  };
  const Case cases[] = {
      {"a shell opening an executable file", terminal, tool, true},
      {"a shell opening a plain document lists nothing unsafe", terminal, notes, false},
      {"the wildcard flag without the shell role", wildcard, program, false},
      {"nothing unsafe claimed", plain, program, false},
      {"an unsafe extension claimed, the document not", runner, notes, true},
      {"an unsafe extension claimed and the document through it", runner, installer, false},
      {"an unsafe type claimed as editor, the document not", scripts, notes, true},
      {"an unsafe type claimed under no opening role", indexer, notes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsafe(c.app, c.document), c.unsafe);
  }
}

}  // namespace
