// Running a service record on a pasteboard through each path: a provider
// that accepts connections at once, one that the open launches (a fake open
// that starts an in-process provider), a failed open, a provider's failure,
// and the records that name no provider; the completion runs exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "OstrabaseIPC/KRServiceController.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Source/tables/ScopedHooks.h"
#include "ProviderServiceFixture.h"
#include "records/QBOpenServices.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::OpenServices;

// Null becomes "<nil>", which keeps a missing description apart from an empty one and lets the
// tables compare plain strings.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// What the completion was called with, and how often.
struct Outcome {
  // Guards the fields below, since the completion may arrive on a thread other than the one that
  // waits.
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  bool performed = false;
  OSStatus code = 0;
  std::string description;

  // The returned handler holds a bare pointer to this Outcome, which therefore has to stay alive
  // until the completion has run.
  QBServiceRecord::CompletionHandler handler() {
    return [this](bool ran, const RZError* error) {
      std::lock_guard<std::mutex> guard(lock);
      // A count instead of a flag, so that a second completion fails the tests' check for exactly
      // one.
      ++calls;
      performed = ran;
      code = error ? OSStatus(error->code()) : 0;
      // Both the error and its user info may be null; either way the description ends up as
      // "<nil>".
      const void* debug = error && error->userInfo() ? KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey) : nullptr;
      description = text(static_cast<KRStringRef>(debug));
      // Notified with the lock held: the waiter needs the lock to return, so it cannot destroy the
      // condition variable during this call.
      changed.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also covers a completion that ran before the wait began, which would otherwise
    // be a lost notification. False means that ten seconds passed without one.
    return changed.wait_for(guard, std::chrono::seconds(10), [this] { return calls > 0; });
  }
};

std::string gProvider;                        // what the fake open launches
std::unique_ptr<KRServiceProvider> gLaunched;  // the provider it started
std::thread gLauncher;                         // the thread that starts it
// Message, pasteboard name and user data of the provider's latest call, joined by spaces, as in
// "open general words". It has no lock; the tests read it after the completion has come.
std::string gLastMessage;

std::unique_ptr<KRServiceProvider> startProvider(const std::string& identifier) {
  // The provider lives as long as the returned pointer. Its handler refuses the message "refuse"
  // with an error text and accepts all others, so the message of a service picks the outcome.
  return std::make_unique<KRServiceProvider>(
      kr::makeString(identifier).get(), dispatch::Queue(),
      [](KRStringRef message, KRStringRef pasteboard, KRStringRef userData, kr::Ref<KRStringRef>* error) {
        gLastMessage = text(message) + " " + text(pasteboard) + " " + text(userData);
        if (text(message) == "refuse") *error = kr::makeString("Nothing is selected.");
        return text(message) != "refuse";
      });
}

class ServiceInvocationTest : public ::testing::Test {
 protected:
  ServiceInvocationTest() : base_("QBD_SERVICE_BASE", dir_.path().c_str()) {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    fs::create_directories(dir_.path() / "Editor.app");
    gProvider = "com.example.Editor";
    // These globals outlive the fixture, so what an earlier test left is cleared before the next
    // one starts.
    gLaunched.reset();
    gLastMessage.clear();
  }
  // The body of a destructor runs before the members go, so a launched provider is released while
  // the directory and the environment variable are still in place.
  ~ServiceInvocationTest() override { gLaunched.reset(); }
  // The class given here decides whether the declaring bundle yields an application record:
  // kQBBundleClassApplication does, kQBBundleClassSystemLibrary does not.
  kr::Ref<QBServiceRecord> service(QBBundleClass cls, const char* message) {
    return QBServiceRecord::make(&context_, recordstest::addProviderService(db_, cls, gProvider,
                                                                            (dir_.path() / "Editor.app").string(), message));
  }

  // Declared before base_, whose initializer takes this directory's path; swapping the two would
  // read a path that is not constructed yet.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(ServiceInvocationTest, AProviderThatAcceptsConnections) {
  // Started before the first invocation and kept for both cases, so no open has to be faked here.
  auto provider = startProvider(gProvider);
  struct Case {
    const char* message;
    bool performed;
    OSStatus code;
    const char* description;
  };
  // For "refuse" the provider's handler returns false with a text; the completion then gets
  // kQBUnknownError, with that text as the error's debug description.
  const Case cases[] = {{"open", true, 0, "<nil>"}, {"refuse", false, kQBUnknownError, "Nothing is selected."}};
  for (const Case& c : cases) {
    // A fresh Outcome per case, so that the count starts from zero and wait() cannot be satisfied
    // by the previous case.
    Outcome outcome;
    service(kQBBundleClassApplication, c.message)->_invokeWithPasteboardNamed(KRSTR("general"), outcome.handler());
    ASSERT_TRUE(outcome.wait()) << c.message;
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.performed, c.performed) << c.message;
    EXPECT_EQ(outcome.code, c.code) << c.message;
    EXPECT_EQ(outcome.description, c.description) << c.message;
    EXPECT_EQ(gLastMessage, std::string(c.message) + " general words");
  }
}

TEST_F(ServiceInvocationTest, TheOpenLaunchesTheProvider) {
  // Launched: the provider listens a little later, on another thread, which
  // the test joins before it looks at what the provider did.
  OpenServices fakes;
  fakes._QBOpenURLWithCompletionHandler = [](KRURLRef, KRDictionaryRef, OpenServices::Completion completion) {
    // The completion is copied into the thread because the parameter is gone once the fake
    // returns. It runs there with a serial number and no error, which reports a successful open.
    std::thread([completion] {
      kr::Ref<const __QBASN> serialNumber = kr::adopt(_QBASNCreate(nullptr, 0, 42));
      completion(serialNumber.get(), nullptr);
    }).detach();
    // The provider starts a moment after the open answers, as a launched
    // application does.
    gLauncher = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gLaunched = startProvider(gProvider);
    });
  };
  qbtest::ScopedHooks<OpenServices> open(fakes);
  Outcome outcome;
  service(kQBBundleClassApplication, "open")->_invokeWithPasteboardNamed(KRSTR("general"), outcome.handler());
  const bool answered = outcome.wait();
  // Joined before the assertion, because ASSERT_TRUE leaves the test at once and a joinable global
  // thread would end the process when destroyed. The join also settles gLaunched before the
  // fixture's destructor resets it. If the open was never called there is nothing to join.
  if (gLauncher.joinable()) gLauncher.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.performed) << outcome.description;
  EXPECT_EQ(gLastMessage, "open general words");
}

TEST_F(ServiceInvocationTest, NoProviderToBeHad) {
  // The open's own error when it launches nothing.
  OpenServices failing;
  // Completes on the calling thread before the open returns, with no serial number. The error's
  // code has to reach the invocation's completion unchanged.
  failing._QBOpenURLWithCompletionHandler = [](KRURLRef, KRDictionaryRef, OpenServices::Completion completion) {
    kr::Ref<const RZError> error = _QBMakeRZError(RZOSStatusErrorDomain, -10660, nullptr);
    completion(nullptr, error.get());
  };
  {
    // The inner block limits the failing open to this part; the cases after it run without it.
    qbtest::ScopedHooks<OpenServices> open(failing);
    Outcome outcome;
    service(kQBBundleClassApplication, "open")->_invokeWithPasteboardNamed(KRSTR("general"), outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.performed);
    EXPECT_EQ(outcome.code, -10660);
  }
  // A declaring bundle that gives no record, and a detached record: -10814.
  struct Case {
    const char* what;
    kr::Ref<QBServiceRecord> record;
    const char* description;
  };
  kr::Ref<QBServiceRecord> detached = service(kQBBundleClassApplication, "open");
  detached->detach();
  // Both cases give the same code and differ in the description: the missing application record is
  // explained in a text, while the detached record's error carries none.
  const Case cases[] = {
      {"no declaring bundle", service(kQBBundleClassSystemLibrary, "open"),
       "Unable to find the application record associated with this Mochrel service. The application record may "
       "have already been deallocated."},
      {"detached", detached, "<nil>"},
  };
  for (const Case& c : cases) {
    Outcome outcome;
    c.record->_invokeWithPasteboardNamed(KRSTR("general"), outcome.handler());
    ASSERT_TRUE(outcome.wait()) << c.what;
    EXPECT_EQ(outcome.calls, 1) << c.what;
    EXPECT_FALSE(outcome.performed) << c.what;
    EXPECT_EQ(outcome.code, kQBApplicationNotFoundErr) << c.what;
    EXPECT_EQ(outcome.description, c.description) << c.what;
  }
}

}  // namespace
