// Bundle libraries: the folder of each library identifier, which library
// and item a node inside a library subfolder is, and the refusals of library
// registration.
#include "registration/QBBundleLibraries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Kelvane/KRPlaces.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBBundleLibraries.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "filesystem/FSNode.h"

#include "../base/BaseTestSupport.h"
#include "../tables/BundleFixtures.h"
#include "../tables/ScratchDatabase.h"

namespace {

// Tests how library identifiers, folders on disk and item lists in the database fit together. The
// test class builds a small tree and points QB_ROOT at it, so that library folders resolve inside
// the scratch folder, and addLibrary puts a library unit with its items into a scratch database.
// The tests go from identifier to folder, then from a node back to identifier and item index, and
// last through a registration that has to fail without adding a unit.
std::string text(const kr::Ref<KRStringRef>& s) { return s ? std::string(kr::utf8(s.get())) : std::string("<none>"); }

class BundleLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"Library/HovendAgents/Helper.app", "Library/Other", "Library/Widgets",
                               "LibraryX/HovendAgents", "System/Library/Lumisift/Imp.importer",
                               "Network/Library/LoginItems"})
      std::filesystem::create_directories(root / folder);
    // Needs the folders of the loop above, as an ofstream creates no directories and would fail
    // silently.
    for (const char* file : {"Library/HovendAgents/agent.plist", "Library/HovendAgents/new.plist",
                             "Library/Other/x.plist", "LibraryX/HovendAgents/a.plist",
                             "Network/Library/LoginItems/Login.plist"})
      std::ofstream(root / file) << "x";
  }
  // A library unit of the identifier listing the items, bound under it.
  QBBundleID addLibrary(const std::string& identifier, const std::vector<std::string>& items) {
    tablestest::BundleFactory factory(db);
    QBBundleData record{};
    record.revision = kQBBundleDataRevision;
    record._clas = kQBBundleClassSystemLibrary;
    record.base.exactIdentifier = db.string(identifier);
    record.identifier = db.string(identifier);
    record.libraryItems = factory.strings(items);
    QBBundleID unit = 0;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure
    // the unit returned may be 0.
    EXPECT_EQ(_QBBundleAdd(db, record, &unit), 0);
    // Adding the record does not by itself show that the identifier leads to it, so the unit is
    // also activated in the binding map for bundle identifiers.
    EXPECT_EQ(_QBBindableActivate(db, unit, kQBBindingMapBundleID, record.identifier, nullptr, 0), 0);
    return unit;
  }

  qbtest::TemporaryFolder root;
  // Must follow root, whose path it uses, and precede db, so that the environment is in place
  // before the database is made.
  qbtest::ScopedEnvironment rooted{{{"QB_ROOT", root.path()}}};
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
};

TEST_F(BundleLibraries, EachIdentifierNamesItsFolderUnderThePlatformRoot) {
  EXPECT_EQ(text(_QBPathForBundleLibraryIdentifier(kQBSystemLibraryBundleIdentifier)), root / "System/Library");
  EXPECT_EQ(text(_QBPathForBundleLibraryIdentifier(kQBLocalLibraryBundleIdentifier)), root / "Library");
  EXPECT_EQ(text(_QBPathForBundleLibraryIdentifier(kQBNetworkLibraryBundleIdentifier)), root / "Network/Library");
  EXPECT_EQ(text(_QBPathForBundleLibraryIdentifier(kQBOrvaneInternalLibraryBundleIdentifier)),
            root / "OrvaneInternal/Library");
  // Nothing here fixes the parent of the user's library, so only the last component is compared.
  const std::string user = text(_QBPathForBundleLibraryIdentifier(kQBUserLibraryBundleIdentifier));
  EXPECT_EQ(std::filesystem::path(user).filename(), "Library") << user;
  // A known identifier with a suffix: only the whole string may match, not its beginning.
  EXPECT_EQ(text(_QBPathForBundleLibraryIdentifier(KRSTR("com.orvane.system-library.x"))), "<none>");
  EXPECT_EQ(text(_QBPathForBundleLibraryIdentifier(nullptr)), "<none>");
}

TEST_F(BundleLibraries, LibraryItemIndexes) {
  // The index is the position in this list: agent.plist is 0, and "HovendAgents/Helper.app/" is 1
  // although the node's path has no slash at its end.
  addLibrary("com.orvane.local-library", {"HovendAgents/agent.plist", "HovendAgents/Helper.app/"});
  const struct {
    const char* item;  // below the root
    const char* identifier;
    long index;
  } cases[] = {
      {"Library/HovendAgents/agent.plist", "com.orvane.local-library", 0},
      {"Library/HovendAgents/Helper.app", "com.orvane.local-library", 1},  // a folder's item ends in "/"
      {"Library/HovendAgents/new.plist", "com.orvane.local-library", -1},  // not listed yet
      {"Library/Widgets", "<none>", -1},                                  // the subfolder itself
      {"Library/Other/x.plist", "<none>", -1},                            // not a library subfolder
      {"LibraryX/HovendAgents/a.plist", "<none>", -1},                    // a sibling of the folder
      {"Library", "<none>", -1},                                          // the library folder itself
      {"System/Library/Lumisift/Imp.importer", "com.orvane.system-library", -1},  // no unit registered
      {"Network/Library/LoginItems/Login.plist", "com.orvane.network-library", -1},
  };
  for (const auto& c : cases) {
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation((root / c.item).c_str(), 0, nullptr);
    ASSERT_TRUE(node) << c.item;
    // Starts at 42, a value no case expects. Where -1 is expected the call must have written it,
    // even when it finds no library.
    long index = 42;
    EXPECT_EQ(text(_QBGetLibraryBundleIdentifierAndItemIndexForNode(&context, node.get(), &index)), c.identifier)
        << c.item;
    EXPECT_EQ(index, c.index) << c.item;
  }
}

TEST_F(BundleLibraries, RegisteringAnUnknownLibraryFailsWithFileNotFound) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBRegisterLibrary(&context, KRSTR("com.example.library"), 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBFileNotFoundErr);
  // The second form reports the same failure as its return value, without an error object.
  EXPECT_EQ(_QBRegisterLibraryBundle(KRSTR("com.example.library"), 0), kQBFileNotFoundErr);
  // Counted after both attempts, so neither may leave a unit behind.
  EXPECT_EQ(db.unitCount(db.schema().bundleTable), 0u);
}

}  // namespace
