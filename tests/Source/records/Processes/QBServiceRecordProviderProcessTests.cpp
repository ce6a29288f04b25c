// Menu services run on provider processes of their own: a provider that is
// already running answers (it ran, it refused, it was too slow, it went away
// during the request); one that is not is launched by the open (a fake open
// that starts the provider process) and is waited for, and a failed open or
// a launch that never listens end the request. The completion runs exactly
// once on every path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "OstrabaseIPC/KRServiceController.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/records/ProviderServiceFixture.h"
#include "Source/tables/ScopedHooks.h"
#include "records/QBOpenServices.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Quaybell::OpenServices;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("-"); }

constexpr const char* kProvider = "com.example.Editor";

// A provider of QB_PROVIDER's services. It starts listening after
// QB_PROVIDER_DELAY_MS (never with "never") and says "listening"; each
// perform of the message "refuse" fails with a text, "slow" answers after 4
// seconds, "vanish" ends the process at once, any other says "performed
// <message> <pasteboard> <user data>" and runs.
int providerRole() {
  const char* delay = std::getenv("QB_PROVIDER_DELAY_MS");
  if (delay && std::string(delay) == "never") {
    dbprocess::serveCommands([](const std::string&, std::istringstream&) {});
    return 0;
  }
  // A provider that comes up late on purpose.
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  KRServiceProvider provider(
      kr::makeString(std::getenv("QB_PROVIDER")).get(), dispatch::Queue(),
      [](KRStringRef message, KRStringRef pasteboard, KRStringRef userData, kr::Ref<KRStringRef>* error) {
        const std::string name = text(message);
        if (name == "vanish") ::_exit(0);
        if (name == "slow") std::this_thread::sleep_for(4s);  // answers too late on purpose
        if (name == "refuse") {
          *error = kr::makeString("Nothing is selected.");
          return false;
        }
        dbprocess::say("performed " + name + " " + text(pasteboard) + " " + text(userData));
        return true;
      });
  dbprocess::say("listening");
  dbprocess::serveCommands([](const std::string&, std::istringstream&) {});
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"provider", &providerRole}});

std::unique_ptr<dbprocess::Child> startProvider(const std::string& delay = "") {
  std::vector<std::string> env = {std::string("QB_PROVIDER=") + kProvider};
  if (!delay.empty()) env.push_back("QB_PROVIDER_DELAY_MS=" + delay);
  return std::make_unique<dbprocess::Child>("provider", env);
}

// What the completion was called with, and how often (a second call within
// a moment of the first is caught by the count).
struct Outcome {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  bool performed = false;
  std::string error = "-";  // "<code> <debug description>"

  QBServiceRecord::CompletionHandler handler() {
    return [this](bool ran, const RZError* e) {
      std::lock_guard<std::mutex> guard(lock);
      ++calls;
      performed = ran;
      if (e) {
        const void* debug = e->userInfo() ? KRDictionaryGetValue(e->userInfo(), RZDebugDescriptionErrorKey) : nullptr;
        error = std::to_string(e->code()) + " " + text(static_cast<KRStringRef>(debug));
      }
      changed.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [this] { return calls > 0; });
  }
};

// The provider the fake open launches, and how the open behaves.
enum class Launch { kProvider, kNothingListens, kFails };
Launch gLaunch = Launch::kProvider;
std::unique_ptr<dbprocess::Child> gLaunched;
std::string gOpened;
// The thread that answers the fake open; once it has ended, the request's
// completion has been called for the last time.
std::thread gAnswering;
void joinAnswering() {
  if (gAnswering.joinable()) gAnswering.join();
}

void fakeOpen(KRURLRef url, KRDictionaryRef, OpenServices::Completion completion) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  gOpened = text(path.get());
  if (gLaunch == Launch::kFails) {
    kr::Ref<const RZError> error = _QBMakeRZError(RZOSStatusErrorDomain, -10660, nullptr);
    return completion(nullptr, error.get());
  }
  // The launched provider listens a little after the open has answered, as
  // an application does while it starts.
  gLaunched = startProvider(gLaunch == Launch::kProvider ? "300" : "never");
  kr::Ref<const __QBASN> serialNumber = kr::adopt(_QBASNCreate(nullptr, 0, 42));
  joinAnswering();
  gAnswering = std::thread([completion, serialNumber] { completion(serialNumber.get(), nullptr); });
}

class ServiceProviderProcesses : public ::testing::Test {
 protected:
  ServiceProviderProcesses() : base_("QBD_SERVICE_BASE", (dir_.path() / "services").c_str()) {
    (void)gRoles;
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    fs::create_directories(dir_.path() / "Editor.app");
    gLaunched.reset();
    gOpened.clear();
  }
  ~ServiceProviderProcesses() override {
    joinAnswering();
    gLaunched.reset();
  }

  kr::Ref<QBServiceRecord> service(const char* message, int32_t timeoutMilliseconds = 5000) {
    return QBServiceRecord::make(
        &context_, recordstest::addProviderService(db_, kQBBundleClassApplication, kProvider,
                                                   (dir_.path() / "Editor.app").string(), message, timeoutMilliseconds));
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(ServiceProviderProcesses, ARunningProviderAnswersEachRequest) {
  std::unique_ptr<dbprocess::Child> provider = startProvider();
  ASSERT_TRUE(provider->waitFor("listening"));
  struct Case {
    const char* message;
    int32_t timeout;  // milliseconds
    bool performed;
    const char* error;
    const char* said;  // what the provider says, or null for nothing
  };
  const Case cases[] = {
      {"open", 5000, true, "-", "performed open general words"},
      {"refuse", 5000, false, "-10810 Nothing is selected.", nullptr},
      {"slow", 1000, false, "-10810 The service provider did not answer in time.", nullptr},
      {"vanish", 5000, false, "-10810 The service provider could not be reached.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome outcome;
    // A running provider is asked before the call returns: the completion
    // has had its only call by then.
    service(c.message, c.timeout)->_invokeWithPasteboardNamed(KRSTR("general"), outcome.handler());
    ASSERT_TRUE(outcome.wait(15s));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.performed, c.performed);
    EXPECT_EQ(outcome.error, c.error);
    if (c.said) {
      EXPECT_TRUE(provider->waitFor(c.said));
    }
  }
  EXPECT_FALSE(gOpened.size()) << "a running provider is never launched";
}

TEST_F(ServiceProviderProcesses, AProviderThatIsNotRunningIsLaunchedByTheOpen) {
  OpenServices fakes;
  fakes._QBOpenURLWithCompletionHandler = &fakeOpen;
  qbtest::ScopedHooks<OpenServices> open(fakes);
  struct Case {
    const char* what;
    Launch launch;
    bool performed;
    const char* error;
    std::chrono::seconds limit;
  };
  // A launched application that never listens still gets the request once
  // the 30-second wait is over.
  const Case cases[] = {
      {"the open launches the provider", Launch::kProvider, true, "-", 15s},
      {"the open fails", Launch::kFails, false, "-10660 -", 15s},
      {"the launched provider never listens", Launch::kNothingListens, false,
       "-10810 The service provider could not be reached.", 45s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gLaunch = c.launch;
    gLaunched.reset();
    Outcome outcome;
    service("open")->_invokeWithPasteboardNamed(KRSTR("general"), outcome.handler());
    ASSERT_TRUE(outcome.wait(c.limit));
    joinAnswering();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.performed, c.performed);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(gOpened, (dir_.path() / "Editor.app").string()) << "the declaring application is opened";
    if (c.launch == Launch::kProvider) {
      ASSERT_TRUE(gLaunched);
      EXPECT_TRUE(gLaunched->waitFor("performed open general words"));
    }
  }
}

}  // namespace
