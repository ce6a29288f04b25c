#include "QBToolDatabase.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "VXStore/VXStore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/qbtool-db-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

TEST(QBToolDatabase, DescribesTheHeaderOfAStoreFile) {
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(_QBCreateEmptyStore(&error));
  ASSERT_TRUE(store) << "an empty store";
  TempFile file;
  ASSERT_EQ(_VXStoreWriteToPath(store.get(), file.path.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);

  std::string out, err;
  ASSERT_EQ(qbtool::printDatabase(file.path, out, err), 0) << err;
  const std::string schema =
      "schema version: " + std::to_string(__QBDefaultsGetSharedInstance()->currentSchemaVersion()) + "\n";
  EXPECT_NE(out.find(schema), std::string::npos) << out;
  EXPECT_NE(out.find("store: file://" + file.path + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("seeded: no\n"), std::string::npos) << "a new store is not seeded yet:\n" << out;
  EXPECT_NE(out.find("sequence number: "), std::string::npos) << out;
}

TEST(QBToolDatabase, RefusesFilesThatAreNoStore) {
  struct Case {
    const char* what;
    std::string contents;  // empty: the file is removed first
  } cases[] = {{"missing", ""}, {"garbage", "not a store at all"}};
  for (const Case& c : cases) {
    TempFile file;
    if (c.contents.empty())
      std::remove(file.path.c_str());
    else
      std::ofstream(file.path) << c.contents;
    std::string out, err;
    EXPECT_EQ(qbtool::printDatabase(file.path, out, err), 1) << c.what;
    EXPECT_EQ(err.rfind("cannot open the database at " + file.path + ": ", 0), 0u) << c.what << ": " << err;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

}  // namespace
