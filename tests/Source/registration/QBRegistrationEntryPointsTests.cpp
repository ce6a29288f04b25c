// The internal forms behind the exported registration functions, over a
// scratch database with find-or-register faked: the bundles found below a
// folder without file access, the update of one unit, the public node form
// and the tables' entry installed for it.
#include "registration/QBRegistrationEntryPoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Platform/TestSupport.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleReadingServices.h"
#include "tables/QBRegistrationServices.h"

#include "../tables/BundleFixtures.h"
#include "../tables/ScopedHooks.h"
#include "../tables/ScratchDatabase.h"

namespace {

using namespace Quaybell;

// Runs the registration entry points over a scratch database, with find-or-register replaced by a
// fake that records the path, options and incoming unit of each call and answers a chosen status.
// The tests thus check what an entry point passes on and how it turns the status into a result and
// an error. The fixture resets the record and the answer before each test, and a test that makes
// several calls clears the record in between. The folder search works on recorded rows alone,
// while the plug-in test fakes the later bundle reading step and takes the role of a process
// without a daemon.
struct FindOrRegisterCall {
  std::string path;
  uint32_t options;
  QBBundleID unitIn;
};
std::vector<FindOrRegisterCall> gCalls;
OSStatus gAnswer = 0;

// The unit parameter carries a value both ways, so the incoming unit is recorded before a success
// overwrites it with 0x77. A call without a node is recorded as "(none)".
OSStatus fakeFindOrRegister(QBContext*, FSNode* node, QBContainerID, uint32_t options, KRDictionaryRef,
                            QBBundleID* outUnit, const QBBundleData**) {
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  gCalls.push_back({path ? std::string(kr::utf8(path.get())) : "(none)", options, outUnit ? *outUnit : 0});
  if (gAnswer == 0 && outUnit) *outUnit = 0x77;
  return gAnswer;
}

class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gAnswer = 0;
    // Starts from the installed table and replaces one entry, so the other entries stay real. The
    // public node test relies on this when it calls through the table.
    RegistrationServices fakes = Hooks<RegistrationServices>::get();
    fakes._QBFindOrRegisterBundleNode = &fakeFindOrRegister;
    hooks_.emplace(fakes);
  }
  // Numbers the identifiers so that no two bundles of a test share one, which leaves the path as
  // what tells them apart.
  QBBundleID add(const std::string& path, QBContainerID container = 0) {
    tablestest::BundleSpec spec;
    spec.path = path;
    spec.container = container;
    spec.identifier = "org.sample.b" + std::to_string(++made_);
    return tablestest::BundleFactory(db_).add(spec);
  }

  tablestest::ScratchDatabase db_;
  // Built from the database above it, so it must stay declared after db_.
  QBContext context_{kr::Ref<_QBDatabase>(db_.get())};
  std::optional<qbtest::ScopedHooks<RegistrationServices>> hooks_;
  int made_ = 0;
};

TEST_F(EntryPoints, BundlesBelowAFolderAreThoseRecordedInsideItByWholeComponents) {
  const QBBundleID inside = add("/Vol/Apps/Viewer.app");
  const QBBundleID deeper = add("/Vol/Apps/Tools/Editor.app");
  // This and the next two must not be found: one shares only the leading characters of the
  // folder's name, one differs in case, and one is the folder itself.
  add("/Vol/AppsMore/Other.app");
  add("/Vol/apps/Lower.app");
  add("/Vol/Apps");
  // Compared in order, so the search has to return the bundle added first before the later one.
  const std::vector<QBBundleID> both{inside, deeper};
  for (const char* base : {"/Vol/Apps", "/Vol/Apps/"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(_QBFindBundlesInDirectoryPath_NoIO(db_, kr::makeString(base).get()), both);
  }
  EXPECT_EQ(_QBFindBundlesInDirectoryPath_NoIO(db_, KRSTR("/Vol/Apps/Tools")), std::vector<QBBundleID>{deeper});
  EXPECT_TRUE(_QBFindBundlesInDirectoryPath_NoIO(db_, KRSTR("/Elsewhere")).empty());
  // Without a database the answer is an empty list, not a failure.
  EXPECT_TRUE(_QBFindBundlesInDirectoryPath_NoIO(nullptr, KRSTR("/Vol")).empty());
}

TEST_F(EntryPoints, AnUpdateFindsOrRegistersTheUnitsNodeAndKeepsTheCurrentUnit) {
  // A bundle on the mounted root volume, whose node can be made.
  testsupport::TempDir tree;
  // The directory is really created because the update makes a node for the unit's path, unlike
  // the folder search above, which uses made-up paths.
  const std::string app = (tree.path() / "Apps/Viewer.app").string();
  std::filesystem::create_directories(app);
  QBContainerData root{};
  // The bundle row refers to a container, so a mounted root volume is recorded first, and the id
  // it receives is then given to the bundle.
  root.flags = kQBContainerFlagLocal | kQBContainerFlagRoot;
  root.state = kQBContainerStateMounted;
  root.lastChecked = 700000000;
  root.pathAlias = tablestest::BundleFactory(db_).alias("/");
  QBContainerID container = 0;
  ASSERT_EQ(_QBContainerAdd(db_, &container, root), 0);
  const QBBundleID unit = add(app, container);
  // A copy, because the update writes through the pointer; unit keeps the original for the
  // comparison and for the next call.
  uint32_t current = unit;
  kr::Ref<const RZError> error;
  ASSERT_TRUE(_QBBundleUpdateIfNeeded(&context_, &current, 0xA000000, &error));
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].path, app);
  EXPECT_EQ(gCalls[0].options, 0xA000000u);
  EXPECT_EQ(gCalls[0].unitIn, unit);
  EXPECT_EQ(current, 0x77u) << "the unit variable holds the registered unit";

  gAnswer = kQBParamErr;
  current = unit;
  EXPECT_FALSE(_QBBundleUpdateIfNeeded(&context_, &current, 0, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBParamErr);

  // The fake would still answer a parameter error. Getting the missing-store status with an empty
  // record shows that the unknown unit is caught before find-or-register is called.
  gCalls.clear();
  current = 0x7fff;
  EXPECT_FALSE(_QBBundleUpdateIfNeeded(&context_, &current, 0, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBStoreMissingErr);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(EntryPoints, ThePublicNodeFormReportsFindOrRegistersStatus) {
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithPath(KRSTR("/Vol/Apps/Viewer.app"), 0, &error);
  ASSERT_TRUE(node);
  const struct {
    OSStatus answer;
    bool registered;
  } cases[] = {{0, true}, {kQBParamErr, false}, {kQBBundleClassNotRegisteredErr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    gAnswer = c.answer;
    gCalls.clear();
    // Cleared so that an error left by the previous case cannot be read as this one's. A missing
    // error counts as status 0 below.
    error = nullptr;
    EXPECT_EQ(bool(_QBRegisterBundleNode(&context_, node.get(), 0x8000001, nullptr, &error)), c.registered);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].options, 0x8000001u);
    EXPECT_EQ(error ? _QBGetOSStatusFromRZError(error.get()) : 0, c.answer);
  }
  // The tables' entry is this form without an installation dictionary.
  gAnswer = 0;
  gCalls.clear();
  EXPECT_TRUE(registrationServices()._QBRegisterBundleNode(&context_, node.get(), 1, 0, &error));
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].options, 1u);
}

// The request a stand-alone plug-in is registered with, in a process
// without a daemon.
kr::Ref<QBRegistrationInfo> gPluginRequest;

TEST_F(EntryPoints, AStandAlonePluginIsRegisteredWithTheActionOfPlugins) {
  // A process without a daemon, for the test's length.
  struct OwnDatabase {
    _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
    // Saved by the member initialisers, which run before the constructor's body changes the role.
    const bool wasServer = defaults->isServer(), hadServer = defaults->hasServer();
    OwnDatabase() {
      defaults->setServer(false);
      defaults->setHasServer(false);
    }
    // Restoring in a destructor also covers the early return of a failed ASSERT, which would skip
    // code at the end of the test.
    ~OwnDatabase() {
      defaults->setServer(wasServer);
      defaults->setHasServer(hadServer);
    }
  } role;
  BundleReadingServices reading;
  // Succeeds only when a bookmark is passed, so the registration asserted below also proves that
  // the entry point made one for the node.
  reading._QBServerCreateBundleDataAndRegister = [](QBContext*, const QBRegistrationInfo* request, KRDataRef bookmark,
                                                    KRURLRef, KRDictionaryRef, uint32_t* unit, kr::Ref<KRArrayRef>*,
                                                    Boolean*) -> OSStatus {
    // Copies the request, which belongs to the caller, so that its fields can be read after the
    // call. The copy's one reference moves from leak to adopt without an extra count.
    gPluginRequest = kr::Ref<QBRegistrationInfo>::adopt(static_cast<QBRegistrationInfo*>(request->mutableCopy().leak()));
    *unit = 0x31;
    return bookmark ? 0 : kQBParamErr;
  };
  qbtest::ScopedHooks<BundleReadingServices> installed(reading);
  testsupport::TempDir tree;
  const std::string plugin = (tree.path() / "Share.appex").string();
  std::filesystem::create_directories(plugin);
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(plugin).get(), 0, &error);
  ASSERT_TRUE(node);
  // Covers no existing unit and a given one; in both cases the value has to arrive unchanged as
  // the request's bundleUnit.
  for (uint32_t existing : {0u, 0x45u}) {
    SCOPED_TRACE(existing);
    // Without this, the request of the first pass could satisfy the checks of the second.
    gPluginRequest = nullptr;
    ASSERT_TRUE(_QBRegisterPluginNode(&context_, node.get(), nullptr, 0x1, existing, &error))
        << (error ? _QBGetOSStatusFromRZError(error.get()) : 0);
    ASSERT_TRUE(gPluginRequest);
    EXPECT_EQ(gPluginRequest->version, kQBRegistrationInfoVersion);
    EXPECT_EQ(gPluginRequest->action, uint32_t(kQBRegistrationActionRegisterPlugin));
    EXPECT_EQ(gPluginRequest->bundleClass, uint32_t(kQBBundleClassDWQService));
    EXPECT_EQ(gPluginRequest->options, 0x1u);
    EXPECT_NE(gPluginRequest->containerUnit, 0u) << "the node's volume is registered as a container";
    EXPECT_EQ(gPluginRequest->bundleUnit, existing);
  }
}

}  // namespace
