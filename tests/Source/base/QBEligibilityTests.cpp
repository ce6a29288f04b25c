// The eligibility cache over an evaluator the test controls: answers kept
// until the change notification, failures never kept, failing closed, one
// request per domain in flight while every other question is served, and the
// listeners; the process-wide cache and the daemon's deputization rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "BaseTestSupport.h"
#include "Log/Sink.h"
#include "Notify/Notify.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBEligibility.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "base/QBEligibility.h"
#include "Support/LogCapture.h"
#include "Support/StoppedProcess.h"
#include "Support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Quaybell::EligibilityCache;
using Quaybell::DomainEvaluators::DomainEvaluator;

// What the fake evaluator answers and what it was asked; shared with the
// test, which may hold a domain's answer back until it releases it.
struct Answers {
  std::mutex lock;
  std::condition_variable changed;
  std::map<uint64_t, uint64_t> answers;  // a domain without an answer fails (-43)
  std::map<uint64_t, int> asked;
  std::map<uint64_t, bool> held;  // held domains wait in the evaluator until released

  void hold(uint64_t domain) {
    std::lock_guard<std::mutex> guard(lock);
    held[domain] = true;
  }
  void release(uint64_t domain) {
    {
      std::lock_guard<std::mutex> guard(lock);
      held[domain] = false;
    }
    changed.notify_all();
  }
  int askedFor(uint64_t domain) {
    std::lock_guard<std::mutex> guard(lock);
    return asked[domain];
  }
  // Waits until the evaluator has been asked for the domain n times.
  bool waitUntilAsked(uint64_t domain, int n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 10s, [&] { return asked[domain] >= n; });
  }
};

// Runs the question on a thread of its own and waits until that thread
// blocks: on the request in flight, or, a fault the evaluator's count shows,
// in a request of its own.
std::thread askAndBlock(std::function<void()> question) {
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  std::thread asker([tid, question = std::move(question)] {
    tid->store(::gettid());
    question();
  });
  EXPECT_TRUE(qbtest::waitUntil([&] { return tid->load() != 0 && qbtest::processState(tid->load()) == 'S'; }))
      << "the second asker never blocked";
  return asker;
}

class FakeEvaluator final : public DomainEvaluator {
 public:
  explicit FakeEvaluator(Answers& answers) : answers_(answers) {}
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) override {
    std::unique_lock<std::mutex> guard(answers_.lock);
    ++answers_.asked[domain];
    answers_.changed.notify_all();
    answers_.changed.wait(guard, [&] { return !answers_.held[domain]; });
    if (const auto found = answers_.answers.find(domain); found != answers_.answers.end()) return found->second;
    if (outError) *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, -43, "FakeEvaluator", 0);
    return std::nullopt;
  }

 private:
  Answers& answers_;
};

using qbtest::logged;

class EligibilityCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { qbtest::useOwnNotifyFolder(); }
  void postChange() { notify_post("com.orvane.os-eligibility-domain.change"); }

  Answers answers_;
  EligibilityCache cache_{std::make_unique<FakeEvaluator>(answers_)};
};

TEST_F(EligibilityCacheTest, AnAnswerIsKeptAndAFailureAskedAgain) {
  answers_.answers = {{122, 4}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_.cachedAnswerForDomain(122, nullptr), std::optional<uint64_t>(4));
  EXPECT_EQ(answers_.askedFor(122), 1);

  Log::CaptureSink sink;
  for (int i = 1; i <= 2; ++i) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(cache_.cachedAnswerForDomain(5, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -43) << "the evaluator's error goes out";
    EXPECT_EQ(answers_.askedFor(5), i) << "a failure is never cached";
  }
  EXPECT_TRUE(logged(sink, "could not find answer for domain 5: "));
}

TEST_F(EligibilityCacheTest, FailingClosedIsTrueOnlyForAnswerFour) {
  answers_.answers = {{1, 4}, {2, 2}, {3, 3}};
  const struct {
    uint64_t domain;
    bool eligible;
    const char* log;  // what is logged, or nothing
  } cases[] = {
      {1, true, nullptr},
      {2, false, nullptr},
      {3, false, ": currently not eligible for 3 (answer 3)"},
      {4, false, "Couldn't get answer for domain 4: "},
  };
  for (const auto& c : cases) {
    Log::CaptureSink sink;
    EXPECT_EQ(cache_.eligibleForDomainFailingClosed(c.domain), c.eligible) << c.domain;
    if (c.log) {
      EXPECT_TRUE(logged(sink, c.log)) << c.domain;
    } else {
      for (const std::string& line : sink.texts()) EXPECT_EQ(line.find("domain"), std::string::npos) << line;
    }
  }
}

// The lock is never held across the evaluator: while one domain's request
// is in flight, a cached domain and other domains are answered, and a second
// question of the same domain waits for the first request's outcome instead
// of asking again.
TEST_F(EligibilityCacheTest, OneRequestPerDomainInFlightAndEverythingElseServed) {
  answers_.answers = {{1, 4}, {2, 2}, {3, 4}};
  EXPECT_EQ(cache_.cachedAnswerForDomain(2, nullptr), std::optional<uint64_t>(2));
  answers_.hold(1);
  std::optional<uint64_t> first, second;
  std::thread asker([&] { first = cache_.cachedAnswerForDomain(1, nullptr); });
  ASSERT_TRUE(answers_.waitUntilAsked(1, 1));
  std::thread waiter = askAndBlock([&] { second = cache_.cachedAnswerForDomain(1, nullptr); });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cache_.cachedAnswerForDomain(2, nullptr), std::optional<uint64_t>(2)) << "cached: served";
  EXPECT_EQ(cache_.cachedAnswerForDomain(3, nullptr), std::optional<uint64_t>(4)) << "another domain: asked";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  answers_.release(1);
  asker.join();
  waiter.join();
  EXPECT_EQ(first, std::optional<uint64_t>(4));
  EXPECT_EQ(second, std::optional<uint64_t>(4));
  EXPECT_EQ(answers_.askedFor(1), 1) << "the waiter took the request in flight";
}

TEST_F(EligibilityCacheTest, AFailureInFlightIsSharedWithItsWaiters) {
  answers_.hold(9);
  std::optional<uint64_t> first = 1, second = 1;
  kr::Ref<const RZError> firstError, secondError;
  std::thread asker([&] { first = cache_.cachedAnswerForDomain(9, &firstError); });
  ASSERT_TRUE(answers_.waitUntilAsked(9, 1));
  std::thread waiter = askAndBlock([&] { second = cache_.cachedAnswerForDomain(9, &secondError); });
  answers_.release(9);
  asker.join();
  waiter.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  ASSERT_TRUE(secondError);
  EXPECT_EQ(secondError->code(), -43);
  EXPECT_EQ(answers_.askedFor(9), 1);
}

TEST_F(EligibilityCacheTest, AChangeEmptiesTheAnswersAndRunsEveryListenerOnce) {
  answers_.answers = {{122, 4}};
  std::mutex lock;
  std::condition_variable ran;
  int calls[2] = {0, 0};
  auto listener = [&](int which) {
    return [&, which] {
      std::lock_guard<std::mutex> guard(lock);
      ++calls[which];
      ran.notify_all();
    };
  };
  kr::Ref<const RZObject> first = cache_.addEligibilityChangedListener(listener(0));
  kr::Ref<const RZObject> second = cache_.addEligibilityChangedListener(listener(1));
  EXPECT_EQ(cache_.cachedAnswerForDomain(122, nullptr), std::optional<uint64_t>(4));
  answers_.answers = {{122, 2}};
  EXPECT_EQ(cache_.cachedAnswerForDomain(122, nullptr), std::optional<uint64_t>(4)) << "kept until the change";

  postChange();
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(ran.wait_for(guard, 10s, [&] { return calls[0] == 1 && calls[1] == 1; }));
  }
  EXPECT_EQ(cache_.cachedAnswerForDomain(122, nullptr), std::optional<uint64_t>(2)) << "asked afresh";
  EXPECT_EQ(answers_.askedFor(122), 2);

  // A released token's listener is gone; the other still runs, once.
  first = nullptr;
  postChange();
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(ran.wait_for(guard, 10s, [&] { return calls[1] == 2; }));
  }
  // One change's listeners run together on one serial queue: once a later
  // change has reached the live listener, every listener of this one has run.
  postChange();
  std::unique_lock<std::mutex> guard(lock);
  ASSERT_TRUE(ran.wait_for(guard, 10s, [&] { return calls[1] == 3; }));
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 3);
}

// An answer asked for before a change and received after it belongs to the
// old answers: its askers get it, the cache does not keep it.
TEST_F(EligibilityCacheTest, AnAnswerOlderThanAChangeIsNotKept) {
  answers_.answers = {{7, 4}};
  std::atomic<int> changes{0};
  kr::Ref<const RZObject> token = cache_.addEligibilityChangedListener([&] { ++changes; });
  answers_.hold(7);
  std::optional<uint64_t> answer;
  std::thread asker([&] { answer = cache_.cachedAnswerForDomain(7, nullptr); });
  ASSERT_TRUE(answers_.waitUntilAsked(7, 1));
  postChange();
  ASSERT_TRUE(qbtest::waitUntil([&] { return changes.load() != 0; }));
  ASSERT_EQ(changes.load(), 1);
  answers_.release(7);
  asker.join();
  EXPECT_EQ(answer, std::optional<uint64_t>(4));
  EXPECT_EQ(cache_.cachedAnswerForDomain(7, nullptr), std::optional<uint64_t>(4));
  EXPECT_EQ(answers_.askedFor(7), 2) << "the older answer was not kept";
}

// A process without a daemon asks the platform: the shared cache, and the
// shared caching evaluator over it, answer from the answers file (in a child,
// so that the role of this test program stays as it is).
TEST(EligibilitySharedCacheDeathTest, AProcessWithoutADaemonAsksThePlatform) {
  qbtest::useOwnNotifyFolder();
  qbtest::TemporaryFolder folder;
  qbtest::ScopedEnvironment env({{"QB_ELIGIBILITY_DIR", folder.path()}});
  {
    std::FILE* file = std::fopen((folder / "answers.plist").c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>122</key><integer>4</integer>"
               "<key>123</key><integer>2</integer></dict></plist>",
               file);
    std::fclose(file);
  }
  EXPECT_EXIT(
      {
        __QBDefaultsGetSharedInstance()->setHasServer(false);
        EligibilityCache& cache = EligibilityCache::shared();
        const QBEligibilityPredicateEvaluator* evaluator =
            QBEligibilityPredicateEvaluator::sharedCachingEligibilityPredicateEvaluator();
        const bool answers = &cache == &EligibilityCache::shared() &&
                             cache.cachedAnswerForDomain(122, nullptr) == std::optional<uint64_t>(4) &&
                             cache.cachedAnswerForDomain(999, nullptr) == std::optional<uint64_t>(0) &&
                             evaluator == QBEligibilityPredicateEvaluator::sharedCachingEligibilityPredicateEvaluator() &&
                             evaluator->resolver().eligibilityForDomain(123, nullptr) == std::optional<uint64_t>(2);
        std::exit(answers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EligibilityDeputizationDeathTest, OnlyDomain122InTheDaemonAndNothingOutsideIt) {
  EXPECT_DEATH((void)_QBServer_AcquiesceToDeputizationForDomain(122),
               "Must call _QBServer_AcquiesceToDeputizationForDomain from within the Quaybell daemon");
  EXPECT_EXIT(
      {
        __QBDefaultsGetSharedInstance()->setServer(true);
        const bool answers = _QBServer_AcquiesceToDeputizationForDomain(122) &&
                             !_QBServer_AcquiesceToDeputizationForDomain(121) &&
                             !_QBServer_AcquiesceToDeputizationForDomain(0);
        std::exit(answers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
