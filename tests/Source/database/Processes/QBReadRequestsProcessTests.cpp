// Requests of the read service that client processes ask a real qbd (on a
// place of the test's own, with the built-in types): the valid application
// categories of a process that may not map the database, which come from the
// daemon; the system-content copy of the database as a pushed-database
// object, of the daemon's lineage; and the preferred marketplaces, which
// this platform does not keep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "DWQ/DWQ.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBApplicationCategories.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/records/Processes/ProcessFixtures.h"
#include "VXStore/VXStore.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabaseContext.h"

namespace {

using namespace std::chrono_literals;
using dbprocess::say;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("-"); }

// The cache GUID of a database, as text.
std::string lineageOf(_QBDatabase* db) {
  uint8_t guid[16] = {};
  _QBDatabaseGetCacheGUIDBytes(db, guid);
  char out[33] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", guid[i]);
  return out;
}

// What the system-content object holds: "<path> <lineage>", or why not.
std::string systemContent() {
  std::mutex lock;
  std::condition_variable done;
  std::string answer;
  QBDatabaseContext::sharedDatabaseContext()->getSystemContentDatabaseObject4Pagewright(
      [&](dwq_object_t object, const RZError* error) {
        std::string heard;
        if (!object) {
          heard = "error " + dbprocess::errorText(error);
        } else {
          const char* path = dwq_dictionary_get_string(object, "path");
          const int fd = dwq_dictionary_dup_fd(object, "store");
          OSStatus status = 0;
          kr::Ref<VXStoreRef> store =
              kr::Ref<VXStoreRef>::adopt(fd >= 0 ? _VXStoreCreateWithDWQRepresentation(fd, &status) : nullptr);
          if (fd >= 0) ::close(fd);
          kr::Ref<const RZError> failed;
          kr::Ref<_QBDatabase> db =
              store && _VXStoreValidate(store.get(), kVXStoreValidateContents)
                  ? kr::Ref<_QBDatabase>::adopt(
                        _QBDatabaseCreate(nullptr, {uint32_t(::geteuid()), false}, store.get(), &failed))
                  : nullptr;
          heard = std::string(path ? path : "(no path)") + " " + (db ? lineageOf(db.get()) : "(no valid store)");
        }
        std::lock_guard<std::mutex> guard(lock);
        answer = heard;
        done.notify_all();
      });
  std::unique_lock<std::mutex> guard(lock);
  done.wait_for(guard, 20s, [&] { return !answer.empty(); });
  return answer.empty() ? "(no answer)" : answer;
}

// A client of the place's qbd. Commands:
//   deny            this process may no longer map the database: "denied"
//   categories      the valid category set: "categories <count> <games|-> <parent|->"
//                   (whether it holds "PUBLIC.APP-CATEGORY.GAMES", compared
//                   without case, and "public.app-category"), or "categories none"
//   lineage         "lineage <cache GUID>" of the daemon's database as mapped here
//   seeded          "seeded <isSeeded 0|1> <isSeedingComplete 0|1>" of that database
//   system-content  "system-content <path> <cache GUID>" of the daemon's
//                   system-content copy, or "system-content error <code> <debug>"
//   marketplaces    "marketplaces <count>" or "marketplaces none <code>"
int readsRole() {
  blockWhileSeedingDatabase(30);
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command == "deny") {
      (void)_QBSetCurrentProcessMayMapDatabase(false);
      say("denied");
    } else if (command == "categories") {
      KRSetRef set = _QBGetValidApplicationCategoryTypeSet();
      if (!set) return say("categories none");
      say("categories " + std::to_string(KRSetGetCount(set)) + " " +
          (KRSetContainsValue(set, KRSTR("PUBLIC.APP-CATEGORY.GAMES")) ? "games" : "-") + " " +
          (KRSetContainsValue(set, KRSTR("public.app-category")) ? "parent" : "-"));
    } else if (command == "lineage" || command == "seeded") {
      Quaybell::Database::Context context;
      QBContext* opened = context;
      if (!opened) return say(command + " none " + dbprocess::errorText(context.error()));
      if (command == "lineage") return say("lineage " + lineageOf(opened->db.get()));
      say(std::string("seeded ") + (opened->db->isSeeded() ? "1" : "0") + " " +
          (opened->db->isSeedingComplete() ? "1" : "0"));
    } else if (command == "system-content") {
      say("system-content " + systemContent());
    } else if (command == "marketplaces") {
      kr::Ref<const RZError> error;
      kr::Ref<KRArrayRef> answer = Quaybell::MapDB::ReadClient::forDomain(nullptr).copyPreferredAppMarketplaces(&error);
      say(answer ? "marketplaces " + std::to_string(KRArrayGetCount(answer.get()))
                 : "marketplaces none " + std::to_string(error ? error->code() : 0));
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"reads", &readsRole}});

class ReadRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gRoles;
    ASSERT_TRUE(qbd_->serving()) << "qbd did not start";
  }
  std::unique_ptr<dbprocess::Child> client() { return dbprocess::startRole("reads"); }

  recordprocess::QbdPlace place_;
  std::unique_ptr<recordprocess::Qbd> qbd_ = std::make_unique<recordprocess::Qbd>(place_);
};

TEST_F(ReadRequests, AProcessThatMayNotMapTheDatabaseGetsTheDaemonsCategories) {
  auto mapping = client();
  const std::string own = mapping->ask("categories", 30s);
  ASSERT_EQ(own.rfind("categories ", 0), 0u);
  ASSERT_NE(own, "categories none") << "the built-in types declare categories";
  EXPECT_TRUE(own.ends_with(" games -")) << own;

  auto denied = client();
  ASSERT_EQ(denied->ask("deny"), "denied");
  EXPECT_EQ(denied->ask("categories", 30s), own) << "the daemon's set, compared without case like the own";

  // A process that has the daemon's set keeps it; one that asks only once
  // the daemon is gone has none.
  auto late = client();
  ASSERT_EQ(late->ask("deny"), "denied");
  qbd_.reset();
  EXPECT_EQ(denied->ask("categories", 30s), own);
  EXPECT_EQ(late->ask("categories", 30s), "categories none");
}

TEST_F(ReadRequests, TheSystemContentCopyIsOfTheDaemonsLineage) {
  auto reads = client();
  const std::string lineage = reads->ask("lineage", 30s);
  ASSERT_EQ(lineage.rfind("lineage ", 0), 0u);
  ASSERT_EQ(lineage.find("none"), std::string::npos) << lineage;
  EXPECT_EQ(reads->ask("seeded", 30s), "seeded 1 1");

  kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->systemContentDatabaseStoreFileURL();
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  EXPECT_EQ(reads->ask("system-content", 30s), "system-content " + text(path.get()) + " " + lineage.substr(8));
}

TEST_F(ReadRequests, ThePreferredMarketplacesAreNotKeptOnThisPlatform) {
  auto reads = client();
  EXPECT_EQ(reads->ask("marketplaces", 30s), "marketplaces none -4");
}

}  // namespace
