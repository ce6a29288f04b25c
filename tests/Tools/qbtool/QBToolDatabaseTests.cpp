/*
 * Checks what printDatabase makes of a store file: a description on success, or status 1 with a
 * reason and no output. The first test writes a new empty store to disk, as the function takes a
 * path, and compares the text with a golden file.
 */
#include "QBToolDatabase.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "VXStore/VXStore.h"

#include "Platform/TestSupport.h"
#include "Support/GoldenFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(QBToolDatabase, DescribesTheHeaderOfAStoreFile) {
  kr::Ref<const RZError> error;
  // The Ref takes over the reference the create function returns.
  kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(_QBCreateEmptyStore(&error));
  ASSERT_TRUE(store) << "an empty store";
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "store.vxstore").string();
  ASSERT_EQ(_VXStoreWriteToPath(store.get(), file.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);

  std::string out, err;
  ASSERT_EQ(qbtool::printDatabase(file, out, err), 0) << err;
  EXPECT_EQ(err, "");
  // A new store: not seeded yet, no changes, a lineage and a creation date
  // of its own.
  qbtest::expectMatchesGolden(out, "qbtool-db-new-store.txt",
                              qbtest::Normaliser().temporaryFolder(dir.path().string()).uuids().dates());
}

TEST(QBToolDatabase, RefusesFilesThatAreNoStore) {
  struct Case {
    const char* what;
    const char* contents;  // null: no file
  } cases[] = {{"missing", nullptr}, {"garbage", "not a store at all"}};
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "store.vxstore").string();
    // With null contents nothing is written, so the path leads nowhere.
    if (c.contents) std::ofstream(file) << c.contents;
    std::string out, err;
    EXPECT_EQ(qbtool::printDatabase(file, out, err), 1) << c.what;
    // Searching backwards from position 0 matches only a prefix; the reason after it is left open.
    EXPECT_EQ(err.rfind("cannot open the database at " + file + ": ", 0), 0u) << c.what << ": " << err;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

}  // namespace
