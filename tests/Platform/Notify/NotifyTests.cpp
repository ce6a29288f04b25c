#include "Notify/Notify.h"
#include "Dispatch/Semaphore.h"
#include "Support/WaitUntil.h"

#include "NotifyHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using notifytest::Helper;
using notifytest::parse;

// Records the tokens a handler is called with and lets the test wait for them.
class Deliveries {
 public:
  notify_handler_t handler() {
    return [this](int token) {
      std::lock_guard guard(lock_);
      tokens_.push_back(token);
      changed_.notify_all();
    };
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return tokens_.size() >= count; });
  }
  std::vector<int> tokens() {
    std::lock_guard guard(lock_);
    return tokens_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> tokens_;
};

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. On failure
// the caller gets a token that the later calls reject.
int registerCheck(const char* name) {
  int token = -1;
  EXPECT_EQ(notify_register_check(name, &token), NOTIFY_STATUS_OK) << name;
  return token;
}

// Reading consumes the change: the value is 1 if a post came since the previous check of this
// token and 0 otherwise, so calling this twice in a row gives different answers.
int changed(int token) {
  int value = -1;
  EXPECT_EQ(notify_check(token, &value), NOTIFY_STATUS_OK);
  return value;
}

// ---- Between processes -------------------------------------------------------

TEST(NotifyAcrossProcesses, PostsAreSeenByCheckTokens) {
  const char* name = "com.orvane.Quaybell.database";
  int token = registerCheck(name);
  // The first check right after registration must give 0, which sets the baseline for the counts
  // that follow.
  EXPECT_EQ(changed(token), 0) << "nothing was posted since registration";

  Helper other;
  EXPECT_EQ(other.request("post com.orvane.Quaybell.database"), "0");
  EXPECT_EQ(changed(token), 1);
  EXPECT_EQ(changed(token), 0);
  EXPECT_EQ(other.request("post com.orvane.Quaybell.database"), "0");
  EXPECT_EQ(other.request("post com.orvane.Quaybell.database"), "0");
  // The token holds a flag and not a counter: two posts give 1 once, and the next check is back to
  // 0.
  EXPECT_EQ(changed(token), 1) << "two posts between checks are one change";
  EXPECT_EQ(changed(token), 0);
  EXPECT_EQ(other.request("post com.orvane.Quaybell.settings"), "0");
  EXPECT_EQ(changed(token), 0) << "another name's post";
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
}

TEST(NotifyAcrossProcesses, DispatchTokensAreDeliveredOnTheirQueue) {
  dispatch::Queue queue = dispatch::Queue::serial("notify.test.deliveries");
  Deliveries seen;
  int token = -1;
  ASSERT_EQ(notify_register_dispatch("com.orvane.Quaybell.prefs", &token, queue, seen.handler()), NOTIFY_STATUS_OK);

  Helper other;
  EXPECT_EQ(other.request("post com.orvane.Quaybell.prefs"), "0");
  ASSERT_TRUE(seen.waitFor(1)) << "a post in another process wakes this one";
  // Indexing is in range only because the ASSERT above has already seen one delivery.
  EXPECT_EQ(seen.tokens()[0], token);

  // And the other way round.
  auto remote = parse(other.request("dispatch-register com.orvane.Quaybell.prefs"));
  ASSERT_EQ(remote.status, NOTIFY_STATUS_OK);
  // The local token is still registered here, so this post also reaches seen; only the remote
  // delivery is checked.
  EXPECT_EQ(notify_post("com.orvane.Quaybell.prefs"), NOTIFY_STATUS_OK);
  EXPECT_TRUE(other.waitForDelivery(static_cast<int>(remote.value)));
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
}

TEST(NotifyAcrossProcesses, StateIsSharedPerName) {
  Helper other;
  auto remote = parse(other.request("check-register com.orvane.Quaybell.prefsFile"));
  ASSERT_EQ(remote.status, NOTIFY_STATUS_OK);
  // The decimal number is 0xdeadbeefcafef00d. It is above the signed 64-bit maximum, so the
  // comparison below also shows that the top bit survives the trip through text.
  EXPECT_EQ(other.request("set " + std::to_string(remote.value) + " 16045690984503111693"), "0");

  // Registered after the other process set the state, so the value read below must belong to the
  // name and not to the token that set it.
  int token = registerCheck("com.orvane.Quaybell.prefsFile");
  uint64_t state = 0;
  EXPECT_EQ(notify_get_state(token, &state), NOTIFY_STATUS_OK);
  EXPECT_EQ(state, 0xdeadbeefcafef00dull);
  EXPECT_EQ(notify_set_state(token, 42), NOTIFY_STATUS_OK);
  // The reply is the status followed by the state, so "0 42" means success and the value this
  // process has just stored.
  EXPECT_EQ(other.request("get " + std::to_string(remote.value)), "0 42");
  EXPECT_EQ(changed(token), 0) << "setting a state is not a post";
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
}

// Each round waits for the previous one, so a lost wake-up shows as a
// time-out rather than being hidden by a later post.
TEST(NotifyAcrossProcesses, EveryRoundTripArrives) {
  Helper echo;
  ASSERT_EQ(parse(echo.request("echo test.ping test.pong")).status, NOTIFY_STATUS_OK);
  dispatch::Queue queue = dispatch::Queue::serial("notify.test.pong");
  Deliveries pongs;
  int token = -1;
  ASSERT_EQ(notify_register_dispatch("test.pong", &token, queue, pongs.handler()), NOTIFY_STATUS_OK);
  // The count is cumulative: round 3 waits until three pongs have arrived in all. Waiting before
  // the next ping also keeps two pings from merging into one change.
  for (size_t round = 1; round <= 100; ++round) {
    ASSERT_EQ(notify_post("test.ping"), NOTIFY_STATUS_OK);
    ASSERT_TRUE(pongs.waitFor(round)) << "round " << round;
  }
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
}

// ---- Names in use -------------------------------------------------------------

// A process under a low descriptor limit goes through thousands of names: no
// name keeps a descriptor, and a name no token uses any more gives back its
// mapping, so the counts stay flat whatever the number of names.
TEST(NotifyNamesInUse, ThousandsOfNamesUnderALowDescriptorLimit) {
  constexpr int kMapSlack = 100;
  const std::string folder = notifytest::scratchFolder() + "/notify";
  Helper helper({"QB_NOTIFY_DIR=" + folder});
  ASSERT_EQ(helper.request("limit-fds 64"), "ok");
  // The first names start the watcher thread and make the folder.
  ASSERT_EQ(helper.request("churn warm. 20").substr(0, 3), "-1 ");

  std::istringstream churn(helper.request("churn churn. 5000"));
  long failed = 0;
  int fdsBefore = 0, fdsAfter = 0, mapsBefore = 0, mapsAfter = 0;
  ASSERT_TRUE(churn >> failed >> fdsBefore >> fdsAfter >> mapsBefore >> mapsAfter);
  EXPECT_EQ(failed, -1) << "registering and cancelling one name after another";
  EXPECT_EQ(fdsAfter, fdsBefore);
  // A name that kept its mapping would add one per name (thousands); the
  // slack covers the names kept mapped for reuse and the mappings that the
  // allocator and a sanitizer's runtime make meanwhile.
  EXPECT_LE(mapsAfter, mapsBefore + kMapSlack) << "names no token uses are released";

  // Many names at once are held without a descriptor each.
  std::istringstream hold(helper.request("hold held. 2000"));
  int fdsHeld = 0;
  ASSERT_TRUE(hold >> failed >> fdsHeld);
  EXPECT_EQ(failed, -1) << "holding thousands of names at once";
  EXPECT_EQ(fdsHeld, fdsBefore);
  std::istringstream release(helper.request("release"));
  unsigned status = ~0u;
  int fdsReleased = 0, mapsReleased = 0;
  ASSERT_TRUE(release >> status >> fdsReleased >> mapsReleased);
  EXPECT_EQ(status, NOTIFY_STATUS_OK);
  EXPECT_EQ(fdsReleased, fdsBefore);
  EXPECT_LE(mapsReleased, mapsBefore + kMapSlack) << "the held names are released with their last token";

  // A released name is found again in its file, and hears other processes.
  auto token = parse(helper.request("check-register churn.7"));
  ASSERT_EQ(token.status, NOTIFY_STATUS_OK);
  Helper other({"QB_NOTIFY_DIR=" + folder});
  EXPECT_EQ(other.request("post churn.7"), "0");
  EXPECT_EQ(helper.request("check " + std::to_string(token.value)), "0 1");
}

// ---- Within one process ------------------------------------------------------

TEST(NotifyInProcess, PostSubmitsHandlersBeforeReturning) {
  dispatch::Queue queue = dispatch::Queue::serial("notify.test.local");
  Deliveries first, second;
  int a = -1, b = -1;
  ASSERT_EQ(notify_register_dispatch("local.name", &a, queue, first.handler()), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_register_dispatch("local.name", &b, queue, second.handler()), NOTIFY_STATUS_OK);
  int check = registerCheck("local.name");
  // Registering one name twice gives two independent tokens, and each is cancelled separately.
  EXPECT_NE(a, b);

  ASSERT_EQ(notify_post("local.name"), NOTIFY_STATUS_OK);
  queue.sync([] {});  // runs after the blocks notify_post submitted
  // Comparing the whole vector checks three things at once: the handler ran, it ran only once, and
  // it was given its own token rather than the other one.
  EXPECT_EQ(first.tokens(), std::vector<int>{a});
  EXPECT_EQ(second.tokens(), std::vector<int>{b});
  EXPECT_EQ(changed(check), 1);

  for (int t : {a, b, check}) EXPECT_EQ(notify_cancel(t), NOTIFY_STATUS_OK);
}

TEST(NotifyInProcess, CancelStopsDelivery) {
  dispatch::Queue queue = dispatch::Queue::serial("notify.test.cancel");
  Deliveries seen;
  int token = -1;
  ASSERT_EQ(notify_register_dispatch("cancel.name", &token, queue, seen.handler()), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_post("cancel.name"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(seen.waitFor(1));

  // A delivery submitted but not yet started when the token is cancelled is
  // dropped too.
  const dispatch::Semaphore gate = dispatch::Semaphore::create(0);
  queue.async([gate] { (void)gate.wait(); });  // busy until the token is cancelled
  ASSERT_EQ(notify_post("cancel.name"), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
  gate.signal();
  // Another process's post reaches a later token of the name on the same
  // queue; the cancelled token would have had it alongside.
  int witness = -1;
  ASSERT_EQ(notify_register_dispatch("cancel.name", &witness, queue, seen.handler()), NOTIFY_STATUS_OK);
  Helper other;
  EXPECT_EQ(other.request("post cancel.name"), "0");
  ASSERT_TRUE(seen.waitFor(2));
  queue.sync([] {});
  EXPECT_EQ(seen.tokens(), (std::vector<int>{token, witness}));
  EXPECT_EQ(notify_cancel(witness), NOTIFY_STATUS_OK);
  EXPECT_FALSE(notify_is_valid_token(token));
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_INVALID_TOKEN) << "a token is cancelled once";
}

TEST(NotifyInProcess, InvalidTokensAndRequests) {
  int cancelled = registerCheck("invalid.tokens");
  ASSERT_EQ(notify_cancel(cancelled), NOTIFY_STATUS_OK);
  // Registered under the same name straight after the cancel, which is when a reused number would
  // be most likely to appear.
  int live = registerCheck("invalid.tokens");
  EXPECT_NE(live, cancelled) << "a cancelled token is not handed out again at once";
  // Covers the failure value, zero, a number not handed out, both ends of int and a token that
  // used to be valid. All five calls must reject them alike.
  for (int token : {-1, 0, 12345, INT_MAX, INT_MIN, cancelled}) {
    int c = -7;
    uint64_t state = 7;
    EXPECT_FALSE(notify_is_valid_token(token)) << token;
    EXPECT_EQ(notify_check(token, &c), NOTIFY_STATUS_INVALID_TOKEN) << token;
    EXPECT_EQ(notify_get_state(token, &state), NOTIFY_STATUS_INVALID_TOKEN) << token;
    EXPECT_EQ(notify_set_state(token, 1), NOTIFY_STATUS_INVALID_TOKEN) << token;
    EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_INVALID_TOKEN) << token;
  }
  EXPECT_TRUE(notify_is_valid_token(live));
  EXPECT_EQ(notify_check(live, nullptr), NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(notify_get_state(live, nullptr), NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(notify_register_check("x", nullptr), NOTIFY_STATUS_INVALID_REQUEST);

  // The 5 is a marker: a failed registration must overwrite it with -1, so a caller never keeps a
  // stale number that looks like a token.
  int token = 5;
  EXPECT_EQ(notify_register_dispatch("x", &token, dispatch::Queue(), [](int) {}), NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(token, -1);
  token = 5;
  EXPECT_EQ(notify_register_dispatch("x", &token, dispatch::Queue::serial("q"), nullptr),
            NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(token, -1);
  token = 5;
  EXPECT_EQ(notify_register_check("", &token), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(token, -1) << "a failed registration holds -1";
  EXPECT_EQ(notify_register_check(nullptr, &token), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(notify_post(nullptr), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(notify_cancel(live), NOTIFY_STATUS_OK);
}

// Posts from several threads while tokens come and go: every token that
// lives through a post is told, and nothing crashes (run under the sanitizers).
TEST(NotifyInProcess, RegistrationsRaceWithPosts) {
  dispatch::Queue queue = dispatch::Queue::concurrent("notify.test.race");
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i)
    posters.emplace_back([&] {
      while (!stop.load()) (void)notify_post("race.name");
    });
  for (int round = 0; round < 200; ++round) {
    int token = -1;
    auto counter = std::make_shared<std::atomic<int>>(0);
    ASSERT_EQ(notify_register_dispatch("race.name", &token, queue, [counter](int) { ++*counter; }),
              NOTIFY_STATUS_OK);
    int check = registerCheck("race.name");
    ASSERT_TRUE(qbtest::waitUntil([&] { return changed(check) != 0; })) << "round " << round;
    ASSERT_TRUE(qbtest::waitUntil([&] { return counter->load() != 0; })) << "round " << round;
    ASSERT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
    ASSERT_EQ(notify_cancel(check), NOTIFY_STATUS_OK);
  }
  stop = true;
  for (auto& t : posters) t.join();
  queue.barrierSync([] {});
}

}  // namespace
