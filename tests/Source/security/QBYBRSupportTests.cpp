// Device-management policies with a policy-monitor double: the cache, which
// requests reach the facility, the missing facility, errors, and when change
// notifications are posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/security/QBYBRSupport.h"
#include "tables/QBSecurityServices.h"

namespace ybr = Quaybell::YBRSupport;

namespace {

// The tests replace the two things the policy support depends on: the source of registered
// identifiers and the factory of policy monitors. The factory gets a change handler when the
// monitor is to feed the cache and none when it serves uncached requests, and the fixture keeps
// the doubles apart by that. A test then edits a double's table, its failure flag or the
// registered names, asks again, and reads from the double which identifiers reached it. The
// support's state is global, so the fixture resets it before and after each test.
kr::Ref<KRStringRef> str(const std::string& s) { return kr::makeString(s); }

// The string made in each turn of the loop is released at the end of its statement, so the set has
// to hold its own reference, which the type callbacks provide.
kr::Ref<KRSetRef> setOf(std::initializer_list<const char*> names) {
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (const char* n : names) KRSetAddValue(set.get(), str(n).get());
  return kr::Ref<KRSetRef>(set.get());
}

// Turns the answer into a map that compares by value and in a fixed order. A null dictionary gives
// an empty map, just like an empty one.
std::map<std::string, int64_t> mapOf(KRDictionaryRef d) {
  std::map<std::string, int64_t> out;
  if (!d) return out;
  const KRIndex count = KRDictionaryGetCount(d);
  // Both arrays need room for count entries; the key and the value of one entry land at the same
  // index.
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(d, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) {
    int64_t v = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(values[size_t(i)]), kKRNumberSInt64Type, &v);
    out[std::string(kr::utf8(static_cast<KRStringRef>(keys[size_t(i)])))] = v;
  }
  return out;
}

// The facility's double: answers from its table (0 for identifiers it does
// not list), records what it was asked, fails when told to.
struct MonitorDouble : ybr::PolicyMonitor {
  // The double's own copy of the fixture's table, so a test changes the facility's answers here
  // once the monitor exists.
  std::map<std::string, int64_t> policies;
  // One sorted list of identifiers per request, so its size is the number of requests made.
  std::vector<std::vector<std::string>> asked;
  bool fail = false;
  // Empty in the double for uncached requests. Calling it plays the facility reporting a change.
  std::function<void()> changeHandler;

  // Both forms of the request end here, so they are recorded and fail alike. A null array is
  // recorded as a request for no identifiers.
  kr::Ref<KRDictionaryRef> answer(KRArrayRef identifiers, kr::Ref<const RZError>* error) {
    std::vector<std::string> names;
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (KRIndex i = 0; identifiers && i < KRArrayGetCount(identifiers); ++i) {
      std::string name(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(identifiers, i))));
      names.push_back(name);
      // The count is checked first because operator[] would add the missing name to the table.
      int64_t value = policies.count(name) ? policies[name] : 0;
      kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
      KRDictionarySetValue(d.get(), str(name).get(), n.get());
    }
    // The identifiers may come from a set, which has no fixed order; sorting lets the tests
    // compare whole lists.
    std::sort(names.begin(), names.end());
    // Recorded before the failure check, so a request that fails is counted too.
    asked.push_back(names);
    if (fail) {
      *error = kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, -36));
      return nullptr;
    }
    return kr::Ref<KRDictionaryRef>(d.get());
  }
  kr::Ref<KRDictionaryRef> requestPoliciesForBundleIdentifiers(KRArrayRef identifiers,
                                                               kr::Ref<const RZError>* error) override {
    return answer(identifiers, error);
  }
  // The completion runs before this call returns, with a null dictionary when the double fails.
  // Tests can therefore check results directly after asking, without waiting.
  void requestPoliciesForBundleIdentifiers(KRArrayRef identifiers, Completion completion) override {
    kr::Ref<const RZError> error;
    kr::Ref<KRDictionaryRef> d = answer(identifiers, &error);
    completion(d.get(), error.get());
  }
};

class YBRSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ybr::reset();
    // Reads registered_ anew at each call, so a test can change the registered applications
    // halfway.
    ybr::setIdentifierSource([this] {
      kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
      for (const std::string& n : registered_) KRSetAddValue(set.get(), str(n).get());
      return kr::Ref<KRSetRef>(set.get());
    });
    // facility_ is copied when the monitor is made, so later changes to it do not reach a monitor
    // that exists. The presence of the change handler decides which of the two members keeps the
    // double.
    ybr::setMonitorFactory([this](std::function<void()> changeHandler) -> std::shared_ptr<ybr::PolicyMonitor> {
      auto monitor = std::make_shared<MonitorDouble>();
      monitor->policies = facility_;
      monitor->changeHandler = changeHandler;
      (changeHandler ? caching_ : nonCaching_) = monitor;
      return monitor;
    });
  }
  // Both closures hold this fixture's address, so they must be taken out before the fixture is
  // destroyed.
  void TearDown() override {
    ybr::setMonitorFactory(nullptr);
    ybr::setIdentifierSource(nullptr);
    ybr::reset();
  }
  // Asks through the cached, asynchronous form; the answer.
  std::map<std::string, int64_t> ask(std::initializer_list<const char*> names) {
    std::map<std::string, int64_t> out;
    bool called = false;
    // The closure writes to locals of ask, so it has to run before ask returns; the check of
    // called confirms that it did.
    _QBGetYBRPoliciesWithCompletionHandler(setOf(names).get(), [&](KRDictionaryRef d, const RZError*) {
      out = mapOf(d);
      called = true;
    });
    EXPECT_TRUE(called);
    return out;
  }

  std::vector<std::string> registered_ = {"com.example.Mail", "com.example.Game"};
  std::map<std::string, int64_t> facility_ = {{"com.example.Mail", 2}, {"com.example.Game", 7}};
  // Null until the factory has made the monitor in question, so the tests can tell which one was
  // needed.
  std::shared_ptr<MonitorDouble> caching_, nonCaching_;
};

TEST_F(YBRSupportTest, CacheIsLoadedOnFirstUseAndAnswersWithoutTheFacility) {
  // Although one identifier is asked for, this first use loads both registered applications in a
  // single request, as the recorded list below shows.
  EXPECT_EQ(_QBGetYBRPolicy(str("com.example.Game").get()), 7) << "the caching monitor loads every application's";
  ASSERT_TRUE(caching_);
  ASSERT_EQ(caching_->asked.size(), 1u);
  EXPECT_EQ(caching_->asked[0], (std::vector<std::string>{"com.example.Game", "com.example.Mail"}));
  EXPECT_EQ(_QBGetYBRPolicy(str("com.example.Unknown").get()), 0);
  EXPECT_EQ(_QBGetYBRPolicy(nullptr), 0);

  // Everything cached: answered at once, the facility not asked.
  EXPECT_EQ(ask({"com.example.Mail", "com.example.Game"}),
            (std::map<std::string, int64_t>{{"com.example.Mail", 2}, {"com.example.Game", 7}}));
  // The count still being 1 also covers the unknown and the null identifier above: their answer of
  // 0 cost no request.
  EXPECT_EQ(caching_->asked.size(), 1u);

  // One uncached identifier: the facility is asked for the whole set, and
  // its answer joins the cache.
  caching_->policies["com.example.New"] = 3;
  EXPECT_EQ(ask({"com.example.Mail", "com.example.New"}),
            (std::map<std::string, int64_t>{{"com.example.Mail", 2}, {"com.example.New", 3}}));
  ASSERT_EQ(caching_->asked.size(), 2u);
  EXPECT_EQ(caching_->asked[1], (std::vector<std::string>{"com.example.Mail", "com.example.New"}));
  EXPECT_EQ(_QBGetYBRPolicy(str("com.example.New").get()), 3);

  // The tables' hook gives the same cached answer.
  uint64_t viaTables = 99;
  // The start value of 99 is no policy in the table, so a handler that was not called would show.
  Quaybell::securityServices()._QBGetYBRPolicyWithCompletionHandler(str("com.example.Mail").get(),
                                                                     [&](uint64_t p) { viaTables = p; });
  EXPECT_EQ(viaTables, 2u);
}

TEST_F(YBRSupportTest, UncachedRequestsUseTheOtherMonitorAndReportErrors) {
  kr::Ref<const RZError> error;
  kr::Ref<KRNumberRef> policy = _QBGetYBRPolicyNoCache(str("com.example.Mail").get(), &error);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(error);
  ASSERT_TRUE(nonCaching_);
  EXPECT_FALSE(caching_) << "no cache was made";
  // This works because the support keeps the same monitor for its next uncached request; a newly
  // made double would not have the flag set.
  nonCaching_->fail = true;
  EXPECT_FALSE(_QBGetYBRPolicyNoCache(str("com.example.Mail").get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -36);
  // No identifier: 0 at once, nothing asked.
  const size_t asked = nonCaching_->asked.size();
  // error still holds -36 from the failed call, so finding it empty below shows that a successful
  // call clears it.
  policy = _QBGetYBRPolicyNoCache(nullptr, &error);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(error);
  EXPECT_EQ(nonCaching_->asked.size(), asked);

  // The completion form swallows the facility's error: policy 0.
  (void)_QBGetYBRPolicy(nullptr);  // makes the caching monitor
  caching_->fail = true;
  int64_t answer = -1;
  // This identifier is not registered and so not cached, which sends the request to the failing
  // monitor. The start value of -1 tells an answer of 0 from no answer.
  _QBGetYBRPolicyWithCompletionHandler(str("com.example.Other").get(), [&](int64_t p) { answer = p; });
  EXPECT_EQ(answer, 0);

  // A missing set is -50 "bundleIDs".
  bool called = false;
  ybr::getPoliciesWithCompletionHandler(nullptr, ybr::kCache, [&](KRDictionaryRef d, const RZError* e) {
    called = true;
    EXPECT_FALSE(d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), kQBParamErr);
  });
  EXPECT_TRUE(called);
}

TEST_F(YBRSupportTest, MissingFacilityAnswersZeroForEveryIdentifier) {
  // Must come before the first request, while no monitor exists yet. The fixture's table would
  // give 2 and 7, so the zeros cannot come from it.
  ybr::setMonitorFactory(nullptr);
  EXPECT_EQ(ask({"com.example.Mail", "com.example.Game"}),
            (std::map<std::string, int64_t>{{"com.example.Mail", 0}, {"com.example.Game", 0}}));
  EXPECT_EQ(_QBGetYBRPolicy(str("com.example.Mail").get()), 0);
}

TEST_F(YBRSupportTest, ChangeNotificationsNameExactlyWhatChanged) {
  std::vector<std::vector<std::string>> posts;
  // Asking for the center is enough to make the caching monitor, and the policies loaded then,
  // Mail 2 and Game 7, are what the first step is compared with.
  ybr::NotificationCenter* center = _QBGetYBRNotificationCenter();
  ASSERT_EQ(center, _QBGetYBRNotificationCenter());
  ASSERT_TRUE(caching_);
  center->addObserver([&](KRArrayRef, KRSetRef changed) {
    std::vector<std::string> names;
    std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(changed)));
    KRSetGetValues(changed, values.data());
    for (const void* v : values) names.emplace_back(kr::utf8(static_cast<KRStringRef>(v)));
    std::sort(names.begin(), names.end());
    posts.push_back(names);
  });
  // Each step is compared with the state the one before it left. After the second step Game is 8;
  // the third drops Game, so Game alone is named although Mail is still there; the fourth adds
  // Chess with 1 and names just that. Reordering the steps changes the expected posts.
  struct Step {
    const char* what;
    std::map<std::string, int64_t> policies;
    std::vector<std::string> registered;
    std::vector<std::vector<std::string>> expected;  // posts made by the reload
  } steps[] = {
      {"the same policies again", {{"com.example.Mail", 2}, {"com.example.Game", 7}}, {"com.example.Mail", "com.example.Game"}, {}},
      {"one policy changes", {{"com.example.Mail", 2}, {"com.example.Game", 8}}, {"com.example.Mail", "com.example.Game"}, {{"com.example.Game"}}},
      {"an application is no longer listed", {{"com.example.Mail", 2}}, {"com.example.Mail"}, {{"com.example.Game"}}},
      {"a new application", {{"com.example.Mail", 2}, {"com.example.Chess", 1}}, {"com.example.Mail", "com.example.Chess"}, {{"com.example.Chess"}}},
  };
  for (const Step& s : steps) {
    posts.clear();
    // The table and the registered names must both be set before the handler is called, because
    // the reload draws on both.
    caching_->policies = s.policies;
    registered_ = s.registered;
    caching_->changeHandler();  // the facility reports a change
    EXPECT_EQ(posts, s.expected) << s.what;
  }
}

TEST_F(YBRSupportTest, NothingIsPostedBeforeTheCenterExists) {
  EXPECT_EQ(_QBGetYBRPolicy(str("com.example.Mail").get()), 2);
  // With false the center is not created, so null here shows that the look-up above did not make
  // one.
  EXPECT_FALSE(ybr::getNotificationCenter(false));
  caching_->policies["com.example.Mail"] = 5;
  caching_->changeHandler();
  EXPECT_EQ(_QBGetYBRPolicy(str("com.example.Mail").get()), 5) << "the cache still follows the facility";
}

}  // namespace
