// The menu-service controller with an in-process provider on a private
// service folder: reaching a provider, performing its services with their
// arguments, its failures and the timeout.
#include "OstrabaseIPC/KRServiceController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"

namespace {

// A null string gets a text of its own, so that a missing error can be told from an empty one.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

struct Performed {
  std::string message, pasteboard, userData;
};

class ServiceController : public ::testing::Test {
 protected:
  // Points the service folder at this test's temporary directory before any provider or controller
  // call is made.
  ServiceController() : base_("QBD_SERVICE_BASE", dir_.path().c_str()) {}
  // A provider that records what it was asked and answers by the message:
  // "fail" fails with a text, "fail-silently" without one, "slow" answers
  // only once the test lets it.
  std::unique_ptr<KRServiceProvider> provider(const char* identifier) {
    // The callback writes to the fixture through its captured pointer, so a provider must not
    // outlive the test that made it.
    return std::make_unique<KRServiceProvider>(
        kr::makeString(identifier).get(), dispatch::Queue(),
        [this](KRStringRef message, KRStringRef pasteboard, KRStringRef userData, kr::Ref<KRStringRef>* error) {
          last_ = {text(message), text(pasteboard), text(userData)};
          // Ends after 30 seconds even if the test never releases it. The wait's result is
          // ignored, and "slow" then counts as a success because only the two failing messages
          // return false.
          if (text(message) == "slow") (void)qbtest::waitUntil([this] { return answerSlow_.load(); }, std::chrono::seconds(30));
          if (text(message) == "fail") *error = kr::makeString("The selection is empty.");
          return text(message) != "fail" && text(message) != "fail-silently";
        });
  }
  // Performs one service with a fixed pasteboard and user data, using the same limit for both
  // timeout parameters. The error comes back through a pointer that starts as null, and its
  // reference is adopted here so that it is released; no error reads as "<nil>".
  static std::pair<bool, std::string> perform(const char* provider, const char* message, double timeout = 5) {
    KRStringRef error = nullptr;
    const bool ran = KRServiceControllerPerformService(kr::makeString(provider).get(), 0, kr::makeString(message).get(),
                                                       KRSTR("general"), KRSTR("selection"), true, timeout, timeout,
                                                       true, &error);
    kr::Ref<KRStringRef> owned = kr::adopt(error);
    return {ran, text(owned.get())};
  }

  // The order of these members matters: base_ is built from the path of dir_, so the directory
  // must be declared first. It is then also removed last.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_;
  Performed last_;
  // Atomic because the test sets it while a provider callback may be polling it.
  std::atomic<bool> answerSlow_{false};
};

TEST_F(ServiceController, AProviderRunsItsServices) {
  EXPECT_FALSE(KRServiceControllerCanConnect(KRSTR("com.example.Editor"))) << "not running";
  auto [ran, why] = perform("com.example.Editor", "open");
  EXPECT_FALSE(ran);
  EXPECT_NE(why, "<nil>") << "a provider that is not running is said so";

  // The provider can be reached for as long as this pointer holds it; the reset at the end makes
  // it unreachable again.
  auto editor = provider("com.example.Editor");
  EXPECT_TRUE(KRServiceControllerCanConnect(KRSTR("com.example.Editor")));
  EXPECT_FALSE(KRServiceControllerCanConnect(KRSTR("com.example.Other"))) << "only its own identifier";
  std::tie(ran, why) = perform("com.example.Editor", "open");
  EXPECT_TRUE(ran);
  EXPECT_EQ(last_.message, "open");
  EXPECT_EQ(last_.pasteboard, "general");
  EXPECT_EQ(last_.userData, "selection");

  struct Case {
    const char* message;
    bool ran;
    const char* error;
  };
  // Both messages fail, but only the first sets a text, so the second must come back with no error
  // string and not with a made-up one.
  const Case cases[] = {{"fail", false, "The selection is empty."}, {"fail-silently", false, "<nil>"}};
  for (const Case& c : cases) {
    std::tie(ran, why) = perform("com.example.Editor", c.message);
    EXPECT_EQ(ran, c.ran) << c.message;
    EXPECT_EQ(why, c.error) << c.message;
  }

  // The callback cannot answer within the 0.1 seconds, since the flag it polls is set only after
  // this call has returned.
  std::tie(ran, why) = perform("com.example.Editor", "slow", 0.1);
  // Lets the callback finish now instead of polling on for up to 30 seconds.
  answerSlow_ = true;
  EXPECT_FALSE(ran) << "no answer within the timeout";
  EXPECT_EQ(why, "The service provider did not answer in time.");

  editor.reset();
  EXPECT_FALSE(KRServiceControllerCanConnect(KRSTR("com.example.Editor"))) << "gone";
}

}  // namespace
