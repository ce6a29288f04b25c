// The open service "open" of a daemon-role process (the device-daemon role of
// QBDDeviceServicesTests.cpp, which starts every service of its instance):
// its requests with their checks, as one table of callers and requests, and
// the seeding wait that every request but the restriction update keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRUUID.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "ServiceClientPrograms.h"
#include "daemon/QBDOpenService.h"
#include "database/QBDServiceConnection.h"
#include "database/QBMapDBDomain.h"
#include "Support/KeptReply.h"

namespace {

using kr::Ref;
using namespace std::chrono_literals;
namespace D = Quaybell::Daemon;

// Adopts: the returned Ref takes over the reference that a Create function hands its caller, so
// pass only the fresh result of such a call. A borrowed handle, such as a KRSTR constant, would be
// released once too often.
Ref<const kr::Object> object(const void* handle) {
  return Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(handle));
}

// Gives "-" in three cases: no error, an error without a debug description, and a description that
// is not a string. An expected "-54 -" therefore says that the error has a code but no readable
// description.
std::string debugDescription(const RZError* error) {
  const kr::Object* d = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return d && KRGetTypeID(d) == KRStringGetTypeID()
             ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d))))
             : "-";
}

// The reply of one request as text: "<first argument> <error code> <debug
// description>", the first argument as "nil", "yes"/"no", "set <count>" or
// "url".
std::string call(const char* selector, RZDWQArguments arguments, std::chrono::seconds limit = 10s) {
  // Each call opens a connection of its own and invalidates it before returning, so calls may run
  // on two threads at once, as the seeding test does.
  kr::Ref<RZDWQConnection> connection = Quaybell::Database::makeServiceConnection(
      kQBConnectionTypeOpen, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false,
      D::makeOpenServiceInterface().get());
  if (!connection) return "no connection";
  // Stays as it is when neither block below runs. Both blocks write to this local by reference,
  // which works because the proxy is synchronous: the request is over before call() returns.
  std::string answer = "no reply";
  connection->synchronousRemoteObjectProxyWithErrorHandler(
                [&](const RZError* e) { answer = "connection error " + std::to_string(e->code()); }, limit)
      ->call(selector, std::move(arguments), [&](RZDWQArguments reply) {
        const kr::Object* first = reply.empty() ? nullptr : reply[0].get();
        std::string text = "nil";
        if (first && first->typeID() == KRSetGetTypeID())
          text = "set " + std::to_string(KRSetGetCount(rz::handle<KRSetRef>(first)));
        else if (first && first->typeID() == KRURLGetTypeID())
          text = "url";
        else if (first && first->typeID() == KRBooleanGetTypeID())
          text = first == static_cast<const void*>(kKRBooleanTrue) ? "yes" : "no";
        else if (first && first->typeID() == KRNumberGetTypeID()) {
          // Starts at 0, so a number that cannot be read as 64 bits is written as "no".
          int64_t value = 0;
          KRNumberGetValue(rz::handle<KRNumberRef>(first), kKRNumberSInt64Type, &value);
          text = value ? "yes" : "no";
        }
        // The error is the last argument, and is looked for only when there are at least two. A
        // reply with one argument, or none, is written with code 0 and "-".
        const RZError* error = reply.size() > 1 ? rz::cast<RZError>(reply.back().get()) : nullptr;
        // For example, a reply of false and an error -50 described as "invalid input parameters"
        // becomes "no -50 invalid input parameters", while an empty set without an error becomes
        // "set 0 0 -".
        answer = text + " " + std::to_string(error ? error->code() : 0) + " " + debugDescription(error);
      });
  connection->invalidate();
  return answer;
}

// Unlike object(), this must not adopt: the temporary from makeString gives up its own reference
// at the end of the statement, so the returned Ref needs one of its own.
Ref<const kr::Object> string(const char* text) { return Ref<const kr::Object>(rz::object(kr::makeString(text).get())); }

TEST(OpenServiceDaemon, RequestsAndTheirChecksAsOneTable) {
  signtest::TestTrustStore trust;
  servicetest::DevicePlace place;
  // Declared after the place whose environment it runs in, so on leaving the test the child goes
  // first and the place after it.
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("device-daemon", place.env());
  const Ref<const kr::Object> url =
      object(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/page"), nullptr));
  const Ref<const kr::Object> uuid = object(KRUUIDCreate(nullptr));
  const int64_t one = 1;
  const Ref<const kr::Object> numberKey = object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  const void* stringKey = KRSTR("key");
  const void* numberKeyHandle = numberKey.get();
  const void* value = KRSTR("v");
  const Ref<const kr::Object> goodOptions = object(
      KRDictionaryCreate(nullptr, &stringKey, &value, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Differs from goodOptions only in the class of its key, so a refusal of these options can only
  // be about the key.
  const Ref<const kr::Object> badOptions = object(KRDictionaryCreate(nullptr, &numberKeyHandle, &value, 1,
                                                                     &kKRTypeDictionaryKeyCallBacks,
                                                                     &kKRTypeDictionaryValueCallBacks));
  const RZDWQArguments activity = {uuid, nullptr, string("com.example.activity"), string("com.example.app"), goodOptions};
  // Only the fourth argument, the bundle identifier, is given. The caller of this row has no
  // entitlement either, yet the answer is -50 and not -54: the arguments are checked before the
  // entitlement.
  const RZDWQArguments onlyBundle = {nullptr, nullptr, nullptr, string("com.example.app"), nullptr};
  const RZDWQArguments numberKeyed = {uuid, nullptr, string("com.example.activity"), string("com.example.app"),
                                      badOptions};
  const std::string restrictions = "com.orvane.qbapplicationworkspace.restrictions";
  // Also part of an expected answer: the -54 error for an activity carries the name of the lacking
  // entitlement as its debug description, whereas the one for the restriction update carries none
  // and reads "-".
  const std::string activities = "com.orvane.private.stratabase.canopenactivity";
  // The program "/proc/self/exe" marks a request sent from this process; another path is run as a
  // child with that program's entitlements. The expected text is a prefix of the answer, so a row
  // can leave open what follows the error code.
  const struct {
    const char* what;
    std::string program;
    const char* selector;
    RZDWQArguments arguments;
    std::string expected;
  } rows[] = {
      {"override of no URL", "/proc/self/exe", D::kGetURLOverrideForURL, {nullptr}, "nil -50 invalid input URL"},
      {"override of a URL without one", "/proc/self/exe", D::kGetURLOverrideForURL, {url}, "nil 0 -"},
      {"host names", "/proc/self/exe", D::kGetNimbrelHostNames, {}, "set 0 0 -"},
      {"a failed open", "/proc/self/exe", D::kFailedToOpenApplication, {string("com.example.app"), url}, "no -4 "},
      {"an activity with only a bundle identifier", "/proc/self/exe", D::kOpenUserActivity, onlyBundle,
       "no -50 invalid input parameters"},
      {"an activity whose options have a number key", "/proc/self/exe", D::kOpenUserActivity, numberKeyed,
       "no -50 invalid input parameters"},
      {"an activity, unentitled", "/proc/self/exe", D::kOpenUserActivity, activity, "no -54 " + activities},
      {"an activity, entitled", servicetest::signedClient(trust, {activities.c_str()}, "Activist"),
       D::kOpenUserActivity, activity, "no -4 "},
      {"restrictions, unentitled", "/proc/self/exe", D::kUpdateRestrictionKnowledge, {}, "no -54 -"},
      {"restrictions, entitled", servicetest::signedClient(trust, {restrictions.c_str()}, "Restrictor"),
       D::kUpdateRestrictionKnowledge, {}, "no -4 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.program == "/proc/self/exe") {
      // The space that ends "no -4 " matters in this prefix comparison: without it an answer such
      // as "no -45 x" would match as well. An answer shorter than the expected text is compared
      // whole and fails.
      const std::string answer = call(row.selector, row.arguments);
      // "-4 " rows name any text after the code.
      EXPECT_EQ(answer.substr(0, row.expected.size()), row.expected);
      continue;
    }
    // An entitled caller is a signed copy of this program.
    std::unique_ptr<dbprocess::Child> caller =
        dbprocess::startRole("open-caller", place.env(), std::nullopt, row.program);
    // Only the selector crosses to the child, which builds the arguments itself in runCaller().
    // The arguments of an entitled row are not sent, so a change to them has to be made in
    // runCaller() too.
    const std::string answer = caller->ask(row.selector);
    EXPECT_EQ(answer.substr(0, row.expected.size()), row.expected) << answer;
  }
}

TEST(OpenServiceDaemon, RequestsWaitForSeedingButTheRestrictionUpdateDoesNot) {
  servicetest::DevicePlace place;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("device-daemon", place.env());
  // Must be confirmed before the first request is sent; otherwise the daemon could finish seeding
  // early and answer at once, and the wait below would show nothing.
  ASSERT_EQ(daemon->ask("seed-hold"), "holding");
  const Ref<const kr::Object> url =
      object(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/page"), nullptr));
  // Runs on another thread because call() blocks until the reply or its limit of 10 seconds, so
  // the release below has to come within that time. The future's destructor joins the thread, also
  // when an assertion leaves the test early, and it runs before url, captured by reference, is
  // destroyed.
  std::future<std::string> waiting = std::async(std::launch::async, [&] { return call(D::kGetURLOverrideForURL, {url}); });
  // The refusal is itself the proof: the entitlement check ran and replied while seeding was still
  // held. Had this request waited as well, call() would have reached its limit and returned
  // another text.
  EXPECT_EQ(call(D::kUpdateRestrictionKnowledge, {}), "no -54 -") << "answered while seeding";
  // A future that is ready here would mean that the reply came before the release. The check costs
  // its full 500 ms on a passing run.
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "served while seeding";
  ASSERT_EQ(daemon->ask("seed-release"), "released");
  // The same answer as in the request table: the held request is kept and served after the
  // release, not dropped or refused.
  EXPECT_EQ(waiting.get(), "nil 0 -");
}

// A refusal of the open service is logged as every service's refusal, with
// the peer, and answered with its error; the success flag of a (success,
// error) reply says NO.
TEST(OpenService, RefusalsAreLoggedWithThePeerAndAnsweredWithTheirError) {
  // The handlers are called directly on the served interface here, without a daemon process or a
  // message in between.
  auto service = std::make_shared<D::OpenService>();
  Ref<RZDWQInterface> served = D::openServiceTable().makeServedInterface(service, *_QBDefaultLog());
  // Serves only as the peer argument of the handlers and is not resumed. With no process behind
  // it, it is logged as pid 0 and euid 0.
  Ref<RZDWQConnection> peer = RZDWQConnection::initWithMachServiceName("com.orvane.test.unused", 0);
  const struct {
    const char* selector;
    RZDWQArguments arguments;
    const char* logged;
    const char* first;  // "nil" or "no"
    int64_t code;
  } rows[] = {
      {D::kGetURLOverrideForURL, {nullptr}, "no URL was given", "nil", kQBParamErr},
      {D::kUpdateRestrictionKnowledge, {}, "the process lacks the entitlement", "no", kQBPermissionErr},
      {D::kOpenUserActivity, {nullptr, nullptr, nullptr, string("com.example.app"), nullptr},
       "no bundle identifier, type or activity, or options of another class", "no", kQBParamErr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    // A new sink for each row, so the last captured text belongs to this row's refusal.
    Log::CaptureSink sink;
    RZDWQArguments sent;
    const RZDWQInterface::Method* method = served->method(row.selector);
    ASSERT_TRUE(method && method->handler);
    method->handler(*peer, row.arguments, qbtest::keptReply(&sent));
    const std::vector<std::string> texts = sink.texts();
    ASSERT_FALSE(texts.empty());
    // For the first row the text ends in "from pid 0 (euid 0): no URL was given". The reason in
    // the log is worded apart from the debug description that the client gets.
    EXPECT_EQ(texts.back(), std::string("open refused ") + row.selector + " from pid 0 (euid 0): " + row.logged);
    ASSERT_EQ(sent.size(), 2u);
    // This tells only whether a first argument is present; the check below then makes sure that a
    // present one is the flag 0.
    EXPECT_EQ(sent[0] ? "no" : "nil", std::string(row.first));
    if (sent[0]) {
      EXPECT_EQ(Quaybell::argumentAt<int64_t>(sent, 0), 0);
    }
    const RZError* error = Quaybell::argumentAt<const RZError*>(sent, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), row.code);
  }
}

// With an override configuration in the daemon's root, the override (with
// the availability check) and the host names (the built-in list, without
// host-name files) are the open core's answers.
TEST(OpenServiceDaemon, OverridesAndHostNamesComeFromThePlatformConfiguration) {
  servicetest::DevicePlace place;
  const std::filesystem::path folder = place.path() / "root/System/Library/Stratabase";
  std::filesystem::create_directories(folder);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the daemon starts.
  std::ofstream(folder / "URLOverrides.plist")
      << "<plist version=\"1.0\"><dict><key>FriendFindingHost</key><string>wyq.example.test</string>"
         "<key>FriendFindingScheme</key><string>wyq</string><key>host-names</key>"
         "<array><string>cloud.example.test</string><string>www.cloud.example.test</string></array></dict></plist>";
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("device-daemon", place.env());
  auto url = [](const char* text) { return object(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr)); };
  // The daemon keeps only overrides that an application opens, and none here
  // claims the friend-finding scheme.
  EXPECT_EQ(call(D::kGetURLOverrideForURL, {url("https://wyq.example.test/friend")}), "nil 0 -");
  EXPECT_EQ(call(D::kGetURLOverrideForURL, {url("https://wyq.example.test")}), "nil 0 -") << "no path";
  EXPECT_EQ(call(D::kGetURLOverrideForURL, {url("https://example.invalid/page")}), "nil 0 -");
  // Two names are listed under host-names and the set has two members. The request table, which
  // writes no such file, gets "set 0" for the same request.
  EXPECT_EQ(call(D::kGetNimbrelHostNames, {}), "set 2 0 -");
}

// A caller of one request without arguments: "<selector>" says the reply
// as call() writes it.
int runCaller() {
  // A command is just a selector, so a request that needs arguments must have them built here;
  // other selectors are sent with none, as the restriction update is.
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    if (command == "quit") return;
    if (command == D::kOpenUserActivity) {
      // Equal in form to the activity arguments of the request table, with string-keyed options,
      // so the entitled caller passes the argument check and gets as far as the entitlement.
      const Ref<const kr::Object> uuid = object(KRUUIDCreate(nullptr));
      const void* key = KRSTR("key");
      const void* value = KRSTR("v");
      const Ref<const kr::Object> options = object(
          KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      return dbprocess::say(
          call(command.c_str(), {uuid, nullptr, string("com.example.activity"), string("com.example.app"), options}));
    }
    dbprocess::say(call(command.c_str(), {}));
  });
  return 0;
}

// Runs during static initialisation, so the role is known before main begins in the signed copy of
// this program too.
const bool gRoles = dbprocess::registerRoles({{"open-caller", &runCaller}});

}  // namespace
