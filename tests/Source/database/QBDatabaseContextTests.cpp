// Contexts in a client: reuse of a current local database, scoped contexts
// that keep their error, the per-thread nesting of QBDatabaseContext, and
// pushed databases that are refused.
#include "DWQ/DWQ.h"
#include "DatabaseTestSupport.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "database/QBDatabaseContext.h"
#include "database/QBSession.h"

#include <gtest/gtest.h>

namespace {

using namespace Quaybell::Database;

int64_t codeOf(const RZError* error) { return error ? error->code() : 0; }

// A client whose local database for the default domain is current; no
// daemon listens (the service folder is empty), so any IPC would fail.
class ClientContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey();
    _QBDatabaseNotificationCheck(key_);
    db_ = dbtest::makeDatabase(key_);
    db_->setForcedForVettriging(true);  // no notification of the machine replaces it
    _QBSetLocalDatabase(db_.get());
  }
  void TearDown() override {
    while (QBDatabaseContext::sharedDatabaseContext()->isAccessing())
      QBDatabaseContext::sharedDatabaseContext()->stopAccessing();
    _QBReleaseLocalDatabaseEvenIfForced(key_);
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv services_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  QBSessionKey key_{};
  kr::Ref<_QBDatabase> db_;
};

TEST_F(ClientContextTest, ACurrentLocalDatabaseIsReusedWithoutTheDaemon) {
  QBContext context;
  kr::Ref<const RZError> error;
  ASSERT_TRUE(_QBContextInitWithOptions(&context, nullptr, 0, &error)) << codeOf(error.get());
  EXPECT_EQ(context.db.get(), db_.get());
  EXPECT_FALSE(_QBContextIsCurrentThreadInitializing());
  EXPECT_TRUE(_QBContextUpdate(&context, false, &error));
  EXPECT_EQ(context.db.get(), db_.get()) << "not out of date: unchanged";
  _QBContextDestroy(&context);
  EXPECT_FALSE(context.db);
  // Asking to map again goes to the daemon, which is not there: the local
  // database stays the answer.
  ASSERT_TRUE(_QBContextInitWithOptions(&context, nullptr, kQBDatabaseContextAccessOptionAlwaysUpdate, &error));
  EXPECT_EQ(context.db.get(), db_.get());
  _QBContextDestroy(&context);
}

TEST_F(ClientContextTest, AScopedContextOpensOnceAndKeepsItsError) {
  {
    Context scoped;
    QBContext* first = scoped;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->db.get(), db_.get());
    EXPECT_EQ(static_cast<QBContext*>(scoped), first);
    EXPECT_EQ(scoped.status(), 0);
    Context copy;
    copy = scoped;
    EXPECT_EQ(copy.current()->db.get(), db_.get());
  }
  // Another user's database cannot be had without the daemon: the error is
  // kept and the opening is not tried again.
  kr::Ref<_QBDServiceDomain> other = _QBDServiceDomain::initWithUID(7201);
  Context failing;
  EXPECT_FALSE(failing._get(other.get(), 0));
  const RZError* error = failing.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(failing._get(_QBDServiceDomain::defaultServiceDomain(), 0), nullptr) << "never retried";
  EXPECT_EQ(failing.error(), error);
}

TEST_F(ClientContextTest, PerThreadAccessNestsForTheSameUserOnly) {
  QBDatabaseContext* shared = QBDatabaseContext::sharedDatabaseContext();
  EXPECT_EQ(KRDataGetLength(shared->currentPersistentIdentifier().get()), 0);
  kr::Ref<const RZError> error;
  ASSERT_TRUE(shared->startAccessingReturningError(&error));
  QBContext* context = _QBDatabaseContextGetCurrentContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(KRDataGetLength(shared->currentPersistentIdentifier().get()), 36);

  // A system account shares the proxy user 0 of the root user.
  const bool root = key_.uid == 0;
  if (root) {
    EXPECT_TRUE(shared->startAccessingWithUserID(300, &error));
    EXPECT_EQ(_QBDatabaseContextGetCurrentContext(), context) << "one context for both";
    shared->stopAccessing();
  }
  struct Refusal {
    uint32_t uid;
    QBDatabaseContextAccessOptions options;
    int64_t code;
  };
  const Refusal refusals[] = {{key_.uid, kQBDatabaseContextAccessOptionAlwaysUpdate, kRZPOSIXErrorEBUSY},
                              {key_.uid + 7301, 0, kRZPOSIXErrorEISCONN}};
  for (const Refusal& r : refusals) {
    error.reset();
    EXPECT_FALSE(shared->startAccessingWithUserID(r.uid, r.options, &error));
    EXPECT_EQ(codeOf(error.get()), r.code);
    EXPECT_EQ(_QBDatabaseContextGetCurrentContext(), context) << "the depth is unchanged";
  }
  shared->stopAccessing();
  EXPECT_FALSE(shared->isAccessing());
  EXPECT_FALSE(_QBDatabaseContextGetCurrentContext());

  // A failed start leaves the thread not accessing; the next start tries again.
  EXPECT_FALSE(shared->startAccessingWithUserID(key_.uid + 7302, &error));
  EXPECT_FALSE(shared->isAccessing());
  EXPECT_TRUE(shared->startAccessingReturningError(&error));
  shared->stopAccessing();
}

TEST_F(ClientContextTest, ScopedAccessStopsAlsoWhenTheBlockThrows) {
  QBDatabaseContext* shared = QBDatabaseContext::sharedDatabaseContext();
  EXPECT_THROW(shared->accessUsingBlock([](bool started, const RZError*) {
    EXPECT_TRUE(started);
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(shared->isAccessing());
  bool called = false;
  shared->accessSystemScopeUsingBlock([&](bool started, const RZError* error) {
    called = true;
    EXPECT_FALSE(started);
    EXPECT_EQ(codeOf(error), -4);
  });
  EXPECT_TRUE(called);
}

TEST_F(ClientContextTest, PushedObjectsFromNoPeerOrWithoutAStoreChangeNothing) {
  QBDatabaseContext* shared = QBDatabaseContext::sharedDatabaseContext();
  dwq_object_t withoutPath = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_uint64(withoutPath, "insecureProcessID", 1);
  // Made in this process: it names a store, but no peer sent it.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp/x"), kKRURLPOSIXPathStyle, false));
  dwq_object_t local = _QBDatabaseCreateDWQObjectForNodeAndStore(url.get(), db_->store());
  ASSERT_EQ(dwq_get_type(dwq_dictionary_get_value(local, "store")), DWQ_TYPE_FD);
  EXPECT_STREQ(dwq_dictionary_get_string(local, "path"), "/tmp/x");
  for (dwq_object_t object : {withoutPath, local, dwq_string_create("not a dictionary")}) {
    EXPECT_FALSE(shared->observeDatabaseChange4Pagewright(object));
    kr::Ref<const RZError> error;
    EXPECT_EQ(copyLocalDatabase(key_, &error).get(), db_.get());
    EXPECT_FALSE(db_->isForcedForRemoteUpdates());
    dwq_release(object);
  }
}

TEST(ContextWithPath, AMissingFileLeavesTheContextEmpty) {
  QBContext context;
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBContextInitWithPath(&context, KRSTR("/nonexistent/store.vxstore"), &error));
  EXPECT_FALSE(context.db);
  EXPECT_EQ(codeOf(error.get()), -43);
}

}  // namespace
