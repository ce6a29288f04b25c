// Writing the store file: a damaged store never replaces the good file, a
// failed write keeps it, and a save observer always hears an answer.
#include "DatabaseTestSupport.h"
#include "database/QBContextErrors.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBDBHeader.h"
#include "database/QBDatabaseSave.h"
#include "filesystem/FSNode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell::Database;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Saves as the daemon does, to a store file in a folder of the test's own,
// over a good file already there.
class StoreWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "store.vxstore";
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(
        nullptr, kr::makeString(path_.string()).get(), kKRURLPOSIXPathStyle, false));
    node_ = FSNode::nodeWithURL(url.get(), 0, nullptr);
    ASSERT_TRUE(node_);
    kr::Ref<_QBDatabase> good = dbtest::makeDatabase();
    _QBDatabaseSetSequenceNumber(good.get(), 1);
    ASSERT_EQ(_VXStoreWriteToPath(good->store(), path_.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
    goodBytes_ = fileBytes(path_);
  }

  // The daemon's write of the store file (databases are made outside the
  // daemon's role: there they need its execution context).
  static StoreWrite saveAsDaemon(_QBDatabase* db, kr::Ref<const RZError>* error) {
    _QBDefaults::sharedInstance()->setServer(true);
    const StoreWrite written = saveDatabase(db, error);
    _QBDefaults::sharedInstance()->setServer(false);
    return written;
  }

  // A database of the store file's node over the given store.
  kr::Ref<_QBDatabase> databaseOver(VXStoreRef store) {
    kr::Ref<const RZError> error;
    return kr::adopt(_QBDatabaseCreate(node_.get(), QBSessionKey{501, false}, store, &error));
  }

  testsupport::TempDir dir_;
  fs::path path_;
  kr::Ref<FSNode> node_;
  std::string goodBytes_;
};

TEST_F(StoreWriteTest, ADamagedStoreIsSetAsideAndNeverReplacesTheFile) {
  // A saved image with one byte changed: it opens, but fails validation.
  kr::Ref<_QBDatabase> source = dbtest::makeDatabase();
  _QBDatabaseSetSequenceNumber(source.get(), 2);
  const fs::path damagedPath = dir_.path() / "damaged.vxstore";
  ASSERT_EQ(_VXStoreWriteToPath(source->store(), damagedPath.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
  std::string bytes = fileBytes(damagedPath);
  kr::Ref<VXStoreRef> damaged;
  for (size_t offset = bytes.size() / 2; offset < bytes.size() && !damaged; offset += 97) {
    std::string changed = bytes;
    changed[offset] = char(changed[offset] ^ 0x5a);
    std::ofstream(damagedPath, std::ios::binary | std::ios::trunc) << changed;
    OSStatus status = 0;
    kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithPath(damagedPath.c_str(), &status));
    if (store && !_VXStoreValidate(store.get(), kVXStoreValidateStructure) && databaseOver(store.get()))
      damaged = store;
  }
  ASSERT_TRUE(damaged) << "no damaged image that still binds the schema";
  kr::Ref<_QBDatabase> db = databaseOver(damaged.get());

  kr::Ref<const RZError> error;
  EXPECT_EQ(saveAsDaemon(db.get(), &error), StoreWrite::refused) << "trying again would not help";
  EXPECT_EQ(error ? error->code() : 0, kVXStoreErrValidation);
  EXPECT_EQ(fileBytes(path_), goodBytes_) << "the good file is untouched";
  EXPECT_TRUE(fs::exists(path_.string() + "_corrupt")) << "a copy is set aside";
}

TEST_F(StoreWriteTest, AFailedWriteKeepsTheLastGoodFile) {
  kr::Ref<_QBDatabase> db = databaseOver(dbtest::makeDatabase()->store());
  _QBDatabaseSetSequenceNumber(db.get(), 3);
  // Files may not grow beyond a few bytes: the write of the temporary file fails.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &tiny);
  kr::Ref<const RZError> error;
  const StoreWrite result = saveAsDaemon(db.get(), &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(result, StoreWrite::failed);
  ASSERT_TRUE(error);
  EXPECT_TRUE(errorIs(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEFBIG)) << "the system's cause";
  kr::Ref<KRStringRef> text = kr::adopt(KRCopyDescription(error.get()));
  EXPECT_NE(kr::utf8(text.get()).find("File too large"), std::string::npos) << kr::utf8(text.get());
  EXPECT_EQ(fileBytes(path_), goodBytes_);
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path(), path_) << "no temporary file is left";

  // Without the limit the same save replaces the file whole.
  error.reset();
  EXPECT_EQ(saveAsDaemon(db.get(), &error), StoreWrite::written);
  OSStatus status = 0;
  kr::Ref<VXStoreRef> written = kr::adopt(_VXStoreCreateWithPath(path_.c_str(), &status));
  ASSERT_TRUE(written);
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(databaseOver(written.get()).get()), 3u);
}

// Failed writes are tried again later and later, but at least once a minute.
TEST(SaveRetry, TheWaitDoublesFromTheLatencyUpToAMinute) {
  const struct {
    double previous, next;
  } cases[] = {{0, 0.5}, {0.5, 1}, {1, 2}, {16, 32}, {32, 60}, {60, 60}};
  for (const auto& c : cases) EXPECT_EQ(nextSaveRetryDelay(c.previous, 0.5), c.next) << c.previous;
}

TEST(SaveObserver, OutsideTheDaemonItIsToldNoSaveWillHappen) {
  ASSERT_FALSE(_QBDefaults::sharedInstance()->isServer());
  int calls = 0;
  _QBArmSaveTimerWithObserver(kQBSaveDatabaseChanged, [&](bool completed, _QBDatabase* db, const RZError* error) {
    ++calls;
    EXPECT_FALSE(completed);
    EXPECT_FALSE(db);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kRZPOSIXErrorENOTSUP);
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
