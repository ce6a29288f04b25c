// Developer tools among the registered bundles, with the test selection
// library under a root of the test's own: the copy of a tool in the selected
// developer directory, and the cleaning step that rewrites only the
// developer-tool flags that changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "BundleFixtures.h"
#include "ContainerTestSupport.h"
#include "Log/Sink.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "ScratchDatabase.h"
#include "Support/LogCapture.h"
#include "Support/QuellSelTestSupport.h"
#include "database/QBDatabaseStore.h"
#include "tables/QBDeveloperTools.h"

namespace {

using qbtest::logged;

// Fixture that registers bundles with real folders under a root of its own, where the text given
// to root_.answer decides which developer directory or tools are selected. A test sets the answer,
// adds bundles and calls the function under test, which combines that selection with the bundle
// table. The members depend on their order: the factory, the container and the context are all
// built from db_.
class DeveloperToolsTest : public ::testing::Test {
 protected:
  // A bundle at the path under the root (its folder made), with the
  // identifier and flags.
  QBBundleID bundle(const std::string& relativePath, const std::string& identifier, QBBundleFlags flags = 0) {
    const std::filesystem::path path = root_.root() / relativePath;
    std::filesystem::create_directories(path);
    tablestest::BundleSpec spec;
    spec.path = path.string();
    spec.identifier = identifier;
    spec.flags = flags;
    // Removes what the spec would otherwise declare, so the bundles differ only in path,
    // identifier and flags.
    spec.extensions.clear();
    spec.schemes.clear();
    spec.withService = false;
    spec.container = container_;
    const QBBundleID unit = factory_.add(spec);
    // A fatal assertion cannot be used in a function that returns a value, so a failed add is
    // reported here and the test goes on with unit 0.
    EXPECT_NE(unit, 0u);
    return unit;
  }
  // Looks the bundle up again on each call, so it sees flags that the cleaning step has rewritten.
  QBBundleFlags flagsOf(QBBundleID unit) { return _QBBundleGet(db_, unit)->_bundleFlags; }

  qbtest::QuellSelRoot root_;
  tablestest::ScratchDatabase db_;
  tablestest::BundleFactory factory_{db_};
  // The root volume, mounted: where the bundles' nodes are found.
  QBContainerID container_ = containertest::addContainer(
      db_, QBContainerData{kQBContainerFlagLocal | kQBContainerFlagRoot, kQBContainerStateMounted, 0, 700000000, 1, 0, 0},
      "/");
  QBContext context_{kr::Ref<_QBDatabase>(db_.get())};
};

TEST_F(DeveloperToolsTest, TheEquivalentToolIsTheCopyInTheSelectedDirectory) {
  root_.answer("dir=" + (root_.root() / "Suite-2").string() + "\n");
  const QBBundleID older = bundle("Suite-1/Apps/Tool.app", "com.example.Tool");
  const QBBundleID selected = bundle("Suite-2/Apps/Tool.app", "com.example.Tool");
  const QBBundleID elsewhere = bundle("Applications/Other.app", "com.example.Other");
  // Added directly to the table, since the helper above always sets an identifier and a path.
  QBBundleData unnamed{};
  unnamed._clas = kQBBundleClassApplication;
  QBBundleID anonymous = 0;
  ASSERT_EQ(_QBBundleAdd(db_, unnamed, &anonymous), 0);

  const struct {
    const char* name;
    QBBundleID unit;
    QBBundleID expected;
  } cases[] = {
      {"a copy outside the directory gives the selected copy", older, selected},
      {"the selected copy gives itself", selected, selected},
      {"no copy in the directory", elsewhere, 0},
      {"a bundle without identifier", anonymous, 0},
      {"no such unit", selected + 400, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_QBGetEquivalentSelectedDeveloperTool(&context_, c.unit), c.expected) << c.name;
  EXPECT_EQ(_QBGetEquivalentSelectedDeveloperTool(nullptr, older), 0u);

  root_.answer("");  // nothing selected
  // The same unit gave the selected copy a moment ago, so the result has to follow the current
  // selection.
  EXPECT_EQ(_QBGetEquivalentSelectedDeveloperTool(&context_, older), 0u);
}

TEST_F(DeveloperToolsTest, CleaningRewritesOnlyTheFlagsThatChanged) {
  // The four bundles cover each pairing of listed or not with flagged or not: NewTool has to gain
  // the flag, Former to lose it, and KeptTool and Plain to stay as they are.
  root_.answer("tool=com.example.NewTool\ntool=com.example.KeptTool\n");
  const QBBundleID newTool = bundle("Apps/NewTool.app", "com.example.NewTool");
  const QBBundleID formerTool = bundle("Apps/Former.app", "com.example.Former", kQBBundleFlagDeveloperTool | kQBBundleFlagBeta);
  const QBBundleID keptTool = bundle("Apps/KeptTool.app", "com.example.KeptTool", kQBBundleFlagDeveloperTool);
  const QBBundleID plain = bundle("Apps/Plain.app", "com.example.Plain", kQBBundleFlagBeta);

  const Quaybell::Database::CleaningHooks hooks = Quaybell::Database::cleaningHooks();
  ASSERT_TRUE(hooks.updateDeveloperToolFlags) << "the tables install the step";
  // The capture has to exist before the step runs, because the rewrites are counted from its log
  // lines.
  Log::CaptureSink sink;
  hooks.updateDeveloperToolFlags(db_);

  EXPECT_EQ(flagsOf(newTool), kQBBundleFlagDeveloperTool);
  EXPECT_EQ(flagsOf(formerTool), kQBBundleFlagBeta) << "other flags stay";
  EXPECT_EQ(flagsOf(keptTool), kQBBundleFlagDeveloperTool);
  EXPECT_EQ(flagsOf(plain), kQBBundleFlagBeta);
  size_t rewrites = 0;
  // Each comparison adds 0 or 1, so this counts the log lines that report a rewrite.
  for (const std::string& line : sink.texts()) rewrites += line.find("Updating developer tools flag for") != std::string::npos;
  EXPECT_EQ(rewrites, 2u) << "only the two changed bundles are written";
  for (QBBundleID unit : {newTool, formerTool}) {
    char suffix[32];
    // The log names the unit in hexadecimal: unit 26 would be looked for as " (1a)". Together with
    // the count of two, this ties the lines to the changed bundles.
    std::snprintf(suffix, sizeof suffix, " (%llx)", static_cast<unsigned long long>(unit));
    EXPECT_TRUE(logged(sink, suffix)) << unit;
  }
}

}  // namespace
