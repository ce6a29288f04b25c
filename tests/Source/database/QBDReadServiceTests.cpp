// The read service and the client's fetch of the daemon's store, served in
// this process from a store the test makes.
#include "database/QBDReadService.h"

#include "DWQ/DWQ.h"
#include "Log/Sink.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Platform/TestSupport.h"
#include "database/QBDReadServiceClient.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "VXStore/VXStoreTable.h"
#include "Support/LogCapture.h"
#include "Support/KeptReply.h"
#include "Support/ProcessState.h"
#include "Support/WaitUntil.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

using namespace Quaybell::MapDB;
using namespace std::chrono_literals;

namespace {

// While the source reports this bit, a blocking fetch waits in the service and a non-blocking one
// fails.
constexpr uint32_t kSeeding = 0x80;
// Used together with the seeding bit. It doesn't change whether a fetch waits, only the function
// it waits in.
constexpr uint32_t kManualRebuild = 0x400;

// The client belongs to the domain, not to a test, so its connection and what it remembers outlast
// a single fetch. TearDown clears them.
ReadClient& readClient() { return ReadClient::forDomain(_QBDServiceDomain::defaultServiceDomain()); }

// The refusal line the service logs for this process as its peer.
std::string refusalOfThisProcess(const std::string& request, const std::string& reason) {
  // Client and service share this process, so the peer's pid and effective user are our own.
  return "mapdb refused " + request + " from pid " + std::to_string(getpid()) + " (euid " + std::to_string(geteuid()) +
         "): " + reason;
}

using qbtest::logged;

// The table's name is the store's mark: a client that finds it has mapped this store and not some
// other one.
kr::Ref<VXStoreRef> makeStore(const char* tableName) {
  OSStatus status = 0;
  kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(VXStoreCreateMutable(&status));
  EXPECT_NE(_VXStoreAddTable(store.get(), tableName, 16, nullptr), 0u);
  return store;
}

// A daemon's read service in this process, over a store of the test's, on a
// service folder of its own.
class MapDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = makeStore("Marker");
    systemContent_ = makeStore("SystemContent");
    node_ = kr::Ref<KRURLRef>::adopt(
        KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp/store-file"), kKRURLPOSIXPathStyle, false));
    ReadService::Source source;
    source.status = [this] { return status_.load(); };
    source.store = [this] {
      ++storeCalls_;
      if (failStore_) return ServedStore{nullptr, nullptr, Quaybell::makeRZError(RZOSStatusErrorDomain, -10813, "test", 0)};
      return serveStore(store_.get(), node_.get());
    };
    source.seedingRuns = [this] { return seedingRuns_.load(); };
    source.peerMayMap = [this](const RZDWQConnection&) { return !refusePeers_.load(); };
    source.peerMayConnect = [this](const RZDWQConnection&) { return !refuseConnections_.load(); };
    source.systemContentStore = [this] {
      if (failSystemContent_) return ServedStore{nullptr, nullptr, Quaybell::makeRZError(RZOSStatusErrorDomain, -43, "test", 0)};
      return serveStore(systemContent_.get(), node_.get());
    };
    source.eligibility = [](uint64_t domain, kr::Ref<const RZError>* outError) -> std::optional<uint64_t> {
      if (domain == 122) return 4;
      *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, -43, "test", 0);
      return std::nullopt;
    };
    service_ = ReadService::start(serviceName(), std::move(source));
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    if (service_) service_->invalidate();
    QBResetDatabaseKnownAvailable(nullptr);
    readClient().dropConnection(nullptr);
  }
  static std::string serviceName() {
    return KRStringGetCStringPtr(__QBDefaultsGetSharedInstance()->serviceNameForConnectionType(0).get(),
                                 kKRStringEncodingUTF8);
  }
  // Waits until `n` blocking fetches wait in the service.
  bool waitForWaiting(size_t n) {
    return qbtest::waitUntil([&] { return service_->waitingCount() == n; });
  }
  void endSeeding() {
    status_ = 0;
    service_->seedingStateChanged();
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  kr::Ref<VXStoreRef> store_, systemContent_;
  kr::Ref<KRURLRef> node_;
  std::atomic<bool> failSystemContent_{false};
  std::atomic<uint32_t> status_{0};
  std::atomic<int> storeCalls_{0};
  std::atomic<bool> failStore_{false};
  std::atomic<bool> refusePeers_{false};
  std::atomic<bool> refuseConnections_{false};
  std::atomic<bool> seedingRuns_{true};
  std::shared_ptr<ReadService> service_;
};

struct Fetch {
  bool ok = false;
  kr::Ref<KRURLRef> node;
  kr::Ref<VXStoreRef> store;
  kr::Ref<const RZError> error;
};

// Option 0 allows waiting for the end of seeding, while 0x1 forbids it. The results are kept
// together so that a fetch can run on another thread and be checked after the join.
Fetch fetch(uint64_t options) {
  Fetch f;
  f.ok = _QBCopyServerStore(_QBDServiceDomain::defaultServiceDomain(), options, &f.node, &f.store, &f.error);
  return f;
}

TEST_F(MapDBTest, ClientMapsTheServedStoreReadOnly) {
  Fetch f = fetch(0);
  ASSERT_TRUE(f.ok) << (f.error ? f.error->code() : 0);
  EXPECT_NE(_VXStoreGetTableWithName(f.store.get(), "Marker", nullptr), 0u);
  EXPECT_FALSE(_VXStoreIsMutable(f.store.get()));
  // Compared by value, since the client gets its own object from the reply.
  EXPECT_TRUE(KREqual(f.node.get(), node_.get()));
  // Starts at 1, so the 0 below can only come from the service's answer.
  uint32_t status = 1;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(readClient().copyServerStatus(&status, &error));
  EXPECT_EQ(status, 0u);
}

TEST_F(MapDBTest, SeedingBlocksUntilItEndsUnlessTheCallerMustNotWait) {
  status_ = kSeeding;
  // Must not wait: POSIX 36 at once, without sleeping between tries.
  auto start = std::chrono::steady_clock::now();
  Fetch now = fetch(0x1);
  // The pause between tries is 100 ms, so a single one would already exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  ASSERT_FALSE(now.ok);
  EXPECT_EQ(now.error->code(), kRZPOSIXErrorEINPROGRESS);
  EXPECT_TRUE(KREqual(now.error->domain(), RZPOSIXErrorDomain));
  EXPECT_FALSE(_QBIsDatabaseAvailable(_QBDServiceDomain::defaultServiceDomain()));

  // May wait: blocks in the service until seeding ends, then gets the store.
  Fetch waited;
  // Needs a thread of its own, because the call doesn't return until this test ends the seeding.
  std::thread client([&] { waited = fetch(0); });
  // Without this wait the seeding could end before the request arrives, and the fetch would
  // succeed without ever having blocked.
  ASSERT_TRUE(waitForWaiting(1));
  endSeeding();
  client.join();
  ASSERT_TRUE(waited.ok);
  EXPECT_NE(_VXStoreGetTableWithName(waited.store.get(), "Marker", nullptr), 0u);
  EXPECT_EQ(service_->waitingCount(), 0u);
  // The fetch recorded that the database is available: nothing is asked.
  EXPECT_TRUE(readClient().knownAvailable());
  // The service would now say that it's seeding, so a true answer below must come from the
  // client's memory. The reset that follows makes it ask again.
  status_ = kSeeding;
  EXPECT_TRUE(_QBIsDatabaseAvailable(_QBDServiceDomain::defaultServiceDomain()));
  QBResetDatabaseKnownAvailable(nullptr);
  EXPECT_FALSE(_QBIsDatabaseAvailable(_QBDServiceDomain::defaultServiceDomain())) << "asked again: seeding";
}

// A status that says seeding while no seeding runs (a client may set it)
// keeps the store from nobody: the fetch gets it at once, and so do blocking
// fetches that were waiting when the seeding stopped running.
TEST_F(MapDBTest, ASeedingStatusWithoutASeedingWithholdsNothing) {
  status_ = kSeeding;
  Fetch waited;
  std::thread client([&] { waited = fetch(0); });
  ASSERT_TRUE(waitForWaiting(1));
  seedingRuns_ = false;
  service_->seedingStateChanged();
  client.join();
  ASSERT_TRUE(waited.ok) << "the waiting fetch got the store";
  EXPECT_EQ(service_->waitingCount(), 0u);
  QBResetDatabaseKnownAvailable(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const Fetch now = fetch(0);
  EXPECT_TRUE(now.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(service_->waitingCount(), 0u);
}

// A daemon that says it seeds without end holds a client no longer than the
// wait's limit: then the fetch fails with a clear error, at once, without
// waiting again.
TEST_F(MapDBTest, AClientsWaitForSeedingIsBounded) {
  status_ = kSeeding;
  setSeedingWaitLimitForTesting(300ms);
  std::atomic<bool> done{false};
  Fetch waited;
  const auto start = std::chrono::steady_clock::now();
  std::thread client([&] {
    waited = fetch(0);
    done = true;
  });
  qbtest::waitUntil([&] { return done.load(); }, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  const bool bounded = done.load();
  if (!bounded) service_->invalidate();  // ends the wait, so that the test does not hang
  client.join();
  setSeedingWaitLimitForTesting(0ms);
  ASSERT_TRUE(bounded) << "the fetch still waited after 5 s";
  EXPECT_GE(took, 300ms);
  ASSERT_FALSE(waited.ok);
  ASSERT_TRUE(waited.error);
  EXPECT_TRUE(KREqual(waited.error->domain(), RZPOSIXErrorDomain));
  EXPECT_EQ(waited.error->code(), kRZPOSIXErrorETIMEDOUT);
  EXPECT_LT(took, 3s) << "one wait, not one for every try";
}

TEST_F(MapDBTest, ABlockingFetchEndsWithAnErrorWhenTheServiceGoesAway) {
  status_ = kSeeding;
  Fetch waited;
  std::thread client([&] { waited = fetch(0); });
  // The request must already be kept in the service, because ending the service is what has to
  // answer it.
  ASSERT_TRUE(waitForWaiting(1));
  service_->invalidate();
  client.join();
  EXPECT_FALSE(waited.ok);
  EXPECT_TRUE(waited.error);
}

TEST_F(MapDBTest, FailuresAreRetriedTenTimesWithoutDelayAfterAFailedCall) {
  // Also fixes the starting state: the client remembers how its last call ended and pauses between
  // tries only after a success.
  ASSERT_TRUE(fetch(0).ok);  // the previous call succeeded: tries are 100 ms apart
  storeCalls_ = 0;
  failStore_ = true;
  auto start = std::chrono::steady_clock::now();
  Fetch first = fetch(0);
  auto firstTime = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error->code(), kQBDataUnavailableErr);
  EXPECT_EQ(storeCalls_.load(), 10);
  // Ten tries have nine pauses between them, and 9 times 100 ms gives the 900 ms expected here.
  EXPECT_GE(firstTime, std::chrono::milliseconds(900));
  // The previous call failed: the next one does not sleep between tries.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch(0).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Ten more tries were made on top of the first ten, so skipping the pauses doesn't reduce their
  // number.
  EXPECT_EQ(storeCalls_.load(), 20);
  failStore_ = false;
  EXPECT_TRUE(fetch(0).ok);
}

// Every refusal of the service is logged with the peer's pid, effective user
// and the reason.
TEST_F(MapDBTest, APeerThatMayNotMapTheDatabaseIsRefusedWithALogLine) {
  // Set before the first fetch, because this check applies when a connection is made and not to
  // each request on it.
  refuseConnections_ = true;
  Log::CaptureSink sink;
  EXPECT_FALSE(fetch(0).ok);
  EXPECT_TRUE(logged(sink, refusalOfThisProcess("a connection", "the process may not map the database")));
  refuseConnections_ = false;
  EXPECT_TRUE(fetch(0).ok) << "the next connection is heard again";
}

// The daemon answers domain 122 only, and only to a peer that may map the
// database; each refusal is logged and answered with its error, decoded by
// the client as no answer.
TEST_F(MapDBTest, EligibilityIsAnsweredForDomain122ToPeersThatMayMapTheDatabase) {
  __QBDefaultsGetSharedInstance()->setServer(true);  // the answers are the daemon's
  // A guard object rather than a last statement: a failed ASSERT leaves the test early, and the
  // process must not keep the daemon's role.
  struct Server {
    ~Server() { __QBDefaultsGetSharedInstance()->setServer(false); }
  } server;
  struct Case {
    const char* name;
    uint64_t domain;
    bool refuse;
    std::optional<uint64_t> answer;
    int64_t code;
    std::string text, refusal;
  };
  // Domain 7 comes with a refused peer and still gets -50, not -54, which fixes the order of the
  // two checks. The largest domain must print as an unsigned number; as a signed one it would read
  // -1.
  const Case cases[] = {
      {"answered", 122, false, 4, 0, "", ""},
      {"another domain", 5, false, std::nullopt, -50, "Can't ask to evaluate domain 5",
       "the domain 5 is not answered for clients"},
      {"the largest domain", UINT64_MAX, false, std::nullopt, -50, "Can't ask to evaluate domain 18446744073709551615",
       "the domain 18446744073709551615 is not answered for clients"},
      {"a peer that may not map", 122, true, std::nullopt, -54, "com.orvane.private.stratabase.canmapqbdatabase",
       "the process may not map the database"},
      {"the domain is checked first", 7, true, std::nullopt, -50, "Can't ask to evaluate domain 7",
       "the domain 7 is not answered for clients"},
  };
  for (const Case& c : cases) {
    refusePeers_ = c.refuse;
    Log::CaptureSink sink;
    kr::Ref<const RZError> error;
    // A refusal comes back as an empty answer with the error set, so a real answer of any value
    // can't be mistaken for one.
    EXPECT_EQ(readClient().copyEligibilityAnswer(c.domain, &error), c.answer) << c.name;
    if (!c.answer) {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->code(), c.code) << c.name;
      EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain)) << c.name;
      const kr::Object* text = error->userInfoValue(RZDebugDescriptionErrorKey);
      ASSERT_TRUE(text) << c.name;
      EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(text))), c.text) << c.name;
      EXPECT_TRUE(logged(sink, refusalOfThisProcess(kGetEligibilityAnswerForDomain, c.refusal))) << c.name;
    }
  }
}

// The system-content copy goes only to a peer that may map the database; a
// copy that cannot be had is logged with the peer's process ID and answered
// with its error.
TEST_F(MapDBTest, TheSystemContentCopyGoesOnlyToPeersThatMayMapTheDatabase) {
  const struct Case {
    const char* name;
    bool refuse, fail;
    int64_t code;  // 0: the copy arrives
    std::string text, logLine;
  } cases[] = {
      {"handed over", false, false, 0, "", ""},
      {"a peer that may not map", true, false, -54, "process may not map database",
       refusalOfThisProcess(kGetSystemContentStore, "the process may not map the database")},
      {"no copy to hand over", false, true, -43, "",
       "could not fetch system content store for " + std::to_string(getpid()) + ": "},
      {"the peer is checked first", true, true, -54, "process may not map database",
       refusalOfThisProcess(kGetSystemContentStore, "the process may not map the database")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusePeers_ = c.refuse;
    failSystemContent_ = c.fail;
    Log::CaptureSink sink;
    std::mutex lock;
    std::condition_variable done;
    std::optional<FetchReply> heard;
    readClient().fetchSystemContentStore([&](FetchReply reply) {
      std::lock_guard<std::mutex> guard(lock);
      heard = std::move(reply);
      done.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(done.wait_for(guard, 10s, [&] { return heard.has_value(); }));
    if (c.code == 0) {
      ASSERT_TRUE(heard->succeeded()) << (heard->error ? heard->error->code() : 0);
      EXPECT_NE(_VXStoreGetTableWithName(heard->store.get(), "SystemContent", nullptr), 0u) << "the copy, not the store";
      EXPECT_FALSE(_VXStoreIsMutable(heard->store.get()));
      EXPECT_TRUE(KREqual(heard->node.get(), node_.get()));
      continue;
    }
    EXPECT_FALSE(heard->store);
    ASSERT_TRUE(heard->error);
    EXPECT_EQ(heard->error->code(), c.code);
    if (!c.text.empty()) {
      const kr::Object* text = heard->error->userInfoValue(RZDebugDescriptionErrorKey);
      ASSERT_TRUE(text);
      EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(text))), c.text);
    }
    EXPECT_TRUE(logged(sink, c.logLine));
  }
}

TEST_F(MapDBTest, ThePreferredMarketplacesAreAlwaysUnsupported) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(readClient().copyPreferredAppMarketplaces(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -4);
  EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain));
}

TEST_F(MapDBTest, ACallThatDoesNotMatchTheTableIsRefusedWithALogLine) {
  struct Case {
    const char* selector;
    bool withJunkArguments;  // else no arguments archive at all
  };
  const Case cases[] = {
      {kGetServerStoreNonBlocking, true},
      {kGetServerStatus, false},
      {"copyEverything:", true},
  };
  for (const Case& c : cases) {
    Log::CaptureSink sink;
    // Talks to the service directly, since the regular client has no way to send a malformed call.
    dwq_connection_t raw = dwq_connection_create_mach_service(serviceName().c_str(), dispatch::Queue(), 0);
    dwq_connection_set_event_handler(raw, [](dwq_object_t) {});
    dwq_connection_activate(raw);
    dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_string(message, "rz.sel", c.selector);
    // Four bytes that are no arguments archive. The known selector with junk, the one without
    // arguments and the unknown selector must all end in the same kind of refusal.
    if (c.withJunkArguments) dwq_dictionary_set_data(message, "rz.args", "junk", 4);
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(raw, message);
    // The peer gets a proper reply carrying an error, so a bad call doesn't leave it waiting or
    // cost it the connection.
    EXPECT_TRUE(dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_value(reply, "rz.err")) << c.selector;
    dwq_release(reply);
    dwq_release(message);
    dwq_connection_cancel(raw);
    dwq_release(raw);
    // Ends at the colon because the reason after it differs from case to case.
    const std::string line = std::string("refused a call of ") + c.selector + " from pid " + std::to_string(getpid()) +
                             " (euid " + std::to_string(geteuid()) + "): ";
    EXPECT_TRUE(logged(sink, line)) << c.selector;
  }
  EXPECT_TRUE(fetch(0).ok) << "the service goes on";
}

// A reply sink that keeps what was sent.
TEST_F(MapDBTest, ABlockingFetchAfterTheServiceEndedIsRefusedAndAnswered) {
  status_ = kSeeding;
  service_->invalidate();
  kr::Ref<RZDWQConnection> peer = RZDWQConnection::initWithMachServiceName(serviceName(), 0);
  ASSERT_TRUE(peer);
  Log::CaptureSink sink;
  RZDWQArguments sent;
  service_->getServerStoreBlocking(*peer, {}, qbtest::keptReply(&sent));
  ASSERT_EQ(sent.size(), 3u) << "answered at once, not kept waiting";
  const RZError* error = rz::cast<RZError>(sent[2].get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBDataUnavailableErr);
  EXPECT_EQ(service_->waitingCount(), 0u);
  EXPECT_TRUE(logged(sink, "mapdb refused " + std::string(kGetServerStoreBlocking) + " from pid 0 (euid 0): the service has ended"));
}

TEST_F(MapDBTest, AnUnreachableServiceIsNotRetried) {
  service_->invalidate();
  service_.reset();
  auto start = std::chrono::steady_clock::now();
  Fetch f = fetch(0);
  // Ten tries with pauses would take at least 900 ms, so this limit rules them out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_FALSE(f.ok);
  EXPECT_EQ(f.error->code(), RZDWQConnectionInvalid);
  // With no service to ask, the status reads as 0 and not as an error.
  EXPECT_EQ(_QBGetStatus(), 0u);
}

// ---- Which function a waiting thread waits in ------------------------------------

std::atomic<int> gFrameCount{0};
// Global because a signal handler gets no context argument. The count is stored after the frames
// are filled, so a count other than zero tells the other thread that they are complete.
void* gFrames[64];

void captureFrames(int) { gFrameCount = backtrace(gFrames, 64); }

// The names of the captured frames' functions (exported symbols only).
std::vector<std::string> capturedNames() {
  std::vector<std::string> names;
  for (int i = 0; i < gFrameCount; ++i) {
    Dl_info info;
    // A frame without a known symbol is left out, so the functions looked for below must be
    // visible to the dynamic linker.
    if (dladdr(gFrames[i], &info) && info.dli_sname) names.emplace_back(info.dli_sname);
  }
  return names;
}

struct WaitCase {
  bool mainThread;
  bool manualRebuild;
  const char* function;
};

class WaitingFunctionTest : public MapDBTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitingFunctionTest, ABacktraceOfTheWaitingThreadSaysWhyItWaits) {
  const WaitCase& c = GetParam();
  status_ = kSeeding | (c.manualRebuild ? kManualRebuild : 0);
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder outside the signal handler
  struct sigaction action = {};
  action.sa_handler = captureFrames;
  sigaction(SIGUSR2, &action, nullptr);
  gFrameCount = 0;

  Fetch waited;
  // The thread that is not the waiting one captures its frames and then
  // ends the seeding.
  // It signals once the waiting thread sleeps in the kernel, inside the wait
  // whose frames are looked for.
  auto watch = [&](pthread_t waiting, pid_t waitingTid) {
    if (!waitForWaiting(1)) return;
    EXPECT_TRUE(qbtest::waitUntil([&] { return qbtest::threadSleeps(waitingTid); }));
    pthread_kill(waiting, SIGUSR2);
    EXPECT_TRUE(qbtest::waitUntil([] { return gFrameCount != 0; }));
    endSeeding();
  };
  if (c.mainThread) {
    std::thread watcher(watch, pthread_self(), ::gettid());
    waited = fetch(0);
    watcher.join();
  } else {
    std::atomic<bool> started{false};
    pthread_t waiting;
    pid_t waitingTid = 0;
    std::thread client([&] {
      waiting = pthread_self();
      waitingTid = ::gettid();
      started = true;
      waited = fetch(0);
    });
    while (!started) std::this_thread::yield();
    watch(waiting, waitingTid);
    client.join();
  }
  signal(SIGUSR2, SIG_DFL);
  EXPECT_TRUE(waited.ok);
  std::vector<std::string> names = capturedNames();
  EXPECT_NE(std::find(names.begin(), names.end(), c.function), names.end()) << "frames: " << names.size();
  for (const char* other :
       {"__QUAYBELL_IS_RESEEDING_ITS_DATABASE_AND_MAY_BLOCK__",
        "__QUAYBELL_IS_RESEEDING_ITS_DATABASE_DUE_TO_A_MANUAL_REBUILD_AND_MAY_BLOCK__",
        "__QUAYBELL_IS_WAITING_ON_THE_MAIN_QUEUE_DUE_TO_A_MANUAL_REBUILD__",
        "__QUAYBELL_WAS_ASKED_TO_PERFORM_BLOCKING_IO_ON_THE_MAIN_QUEUE__"})
    if (std::strcmp(other, c.function) != 0) {
      EXPECT_EQ(std::find(names.begin(), names.end(), other), names.end());
    }
}

// Test bodies run on the test program's first thread, its main thread.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingFunctionTest,
    ::testing::Values(WaitCase{false, false, "__QUAYBELL_IS_RESEEDING_ITS_DATABASE_AND_MAY_BLOCK__"},
                      WaitCase{false, true, "__QUAYBELL_IS_RESEEDING_ITS_DATABASE_DUE_TO_A_MANUAL_REBUILD_AND_MAY_BLOCK__"},
                      WaitCase{true, false, "__QUAYBELL_WAS_ASKED_TO_PERFORM_BLOCKING_IO_ON_THE_MAIN_QUEUE__"},
                      WaitCase{true, true, "__QUAYBELL_IS_WAITING_ON_THE_MAIN_QUEUE_DUE_TO_A_MANUAL_REBUILD__"}));

}  // namespace
