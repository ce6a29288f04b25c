// Bundle records of running processes, looked up through their audit tokens
// by client processes of a real qbd: an application; an IPC service inside an
// application the database has not seen, registered through that application
// and found on the retry; a service bundle that no application holds, which
// fails and names why in the crash-report annotation for two seconds; and a
// process that may not map the database, which is refused (-54) and whose
// extension lookups get the daemon's redacted record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "Log/CrashReport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Source/database/DaemonProcessSupport.h"
#include "System/AuditToken.h"
#include "Source/records/Processes/ProcessFixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recordprocess::RunningProgram;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("-"); }

// "<code> <debug description>" of an error, "-" for none.
std::string describe(const RZError* error) {
  if (!error) return "-";
  const void* debug = error->userInfo() ? KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey) : nullptr;
  return std::to_string(error->code()) + " " + text(static_cast<KRStringRef>(debug));
}

// A client of the place's qbd. Commands:
//   token <pid>      the bundle record of the process: "record <class>
//                    <bundle identifier> token <0|1>" or "error <code> <debug>"
//   crash            "crash <the crash-report annotation>" or "crash none"
//   app <identifier> "app <identifier>" when an application of that
//                    identifier is registered, else "app none"
//   extension <identifier>, extension-at <path>  the extension record of
//                    that identifier or bundle folder: "extension <identifier>
//                    attached <0|1> redacted <0|1> container <identifier or
//                    ->", or "error ..."
//   deny             this process may no longer map the database: "denied"
int lookupRole() {
  blockWhileSeedingDatabase(30);
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "token") {
      pid_t pid = 0;
      arguments >> pid;
      const std::optional<audit_token_t> token = sys::auditTokenForPid(pid);
      if (!token) return dbprocess::say("error no token");
      kr::Ref<const RZError> error;
      kr::Ref<QBBundleRecord> record = QBBundleRecord::bundleRecordForAuditToken(*token, &error);
      if (!record) return dbprocess::say("error " + describe(error.get()));
      const audit_token_t* kept = record->_auditToken();
      dbprocess::say(std::string("record ") + record->rzClass()->name() + " " + text(record->bundleIdentifier()) +
                     " token " + (kept && sys::sameAuditToken(*kept, *token) ? "1" : "0"));
    } else if (command == "crash") {
      Log::CrashReportMessageHold hold;
      dbprocess::say(std::string("crash ") + (hold.message() ? hold.message() : "none"));
    } else if (command == "app") {
      std::string identifier;
      arguments >> identifier;
      kr::Ref<QBApplicationRecord> app =
          QBApplicationRecord::initWithBundleIdentifier(kr::makeString(identifier).get(), false, nullptr);
      dbprocess::say("app " + (app ? text(app->bundleIdentifier()) : std::string("none")));
    } else if (command == "extension" || command == "extension-at") {
      std::string argument;
      arguments >> argument;
      kr::Ref<const RZError> error;
      kr::Ref<KRURLRef> url = kr::adopt(
          KRURLCreateWithFileSystemPath(nullptr, kr::makeString(argument).get(), kKRURLPOSIXPathStyle, true));
      kr::Ref<QBApplicationExtensionRecord> extension =
          command == "extension"
              ? QBApplicationExtensionRecord::initWithBundleIdentifier(kr::makeString(argument).get(), false, 0, &error)
              : QBApplicationExtensionRecord::initWithURL(url.get(), false, &error);
      if (!extension) return dbprocess::say("error " + describe(error.get()));
      kr::Ref<QBBundleRecord> container = extension->containingBundleRecord();
      dbprocess::say("extension " + text(extension->bundleIdentifier()) + " attached " +
                     (extension->isAttached() ? "1" : "0") + " redacted " + (extension->isRedacted() ? "1" : "0") +
                     " container " + (container ? text(container->bundleIdentifier()) : std::string("-")));
    } else if (command == "deny") {
      (void)_QBSetCurrentProcessMayMapDatabase(false);
      dbprocess::say("denied");
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"lookup", &lookupRole}});

class ProcessLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gRoles;
    ASSERT_TRUE(qbd_.serving()) << "qbd did not start";
  }
  // Only root's bundles in the application folder register trusted, and
  // only trusted applications have their plug-ins registered.
  bool mayRegisterPlugIns() const { return ::geteuid() == 0; }
  std::unique_ptr<dbprocess::Child> client(std::vector<std::string> env = {}) {
    return dbprocess::startRole("lookup", std::move(env));
  }
  // An application holding an IPC service bundle of an extension point it
  // declares, in the platform's application folder (written after seeding,
  // so that only a lookup registers it); the path of the service's
  // executable.
  fs::path hostWithService(const std::string& name) {
    qbtest::BundleFixture host =
        recordprocess::application(place_.applications() / (name + ".app"), "com.example." + name);
    recordprocess::declareExtensionPoint(host, "com.example." + name + ".point");
    qbtest::BundleFixture service = recordprocess::serviceBundle(host.plugIn("Service.appex"),
                                                                 "com.example." + name + ".Service",
                                                                 "com.example." + name + ".point");
    return service.executables() / "Service";
  }

  recordprocess::QbdPlace place_;
  recordprocess::Qbd qbd_{place_};
};

TEST_F(ProcessLookups, AnApplicationIsFoundThroughItsAuditToken) {
  qbtest::BundleFixture app = recordprocess::application(place_.bundles() / "Viewer.app", "com.example.Viewer");
  RunningProgram running(app.executables() / "Run");
  ASSERT_TRUE(running.started());
  auto lookup = client();
  EXPECT_EQ(lookup->ask("token " + std::to_string(running.pid())),
            "record QBApplicationRecord com.example.Viewer token 1");
  // A program outside any bundle.
  qbtest::writeFixtureFile(place_.bundles() / "loose", recordprocess::waitingProgram(), 0755);
  RunningProgram loose(place_.bundles() / "loose");
  ASSERT_TRUE(loose.started());
  EXPECT_EQ(lookup->ask("token " + std::to_string(loose.pid())),
            "error -50 This process is not the executable of a bundle.");
}

TEST_F(ProcessLookups, AnIPCServiceInsideAnUnregisteredApplicationIsFoundOnTheRetry) {
  if (!mayRegisterPlugIns()) GTEST_SKIP() << "plug-ins register only inside trusted applications, which needs root";
  auto lookup = client();
  RunningProgram running(hostWithService("Host"));
  ASSERT_TRUE(running.started());
  ASSERT_EQ(lookup->ask("app com.example.Host"), "app none") << "the host starts unregistered";
  EXPECT_EQ(lookup->ask("token " + std::to_string(running.pid())),
            "record QBApplicationExtensionRecord com.example.Host.Service token 1");
  EXPECT_EQ(lookup->ask("app com.example.Host"), "app com.example.Host") << "registered on the way";
  EXPECT_EQ(lookup->ask("crash"), "crash none") << "a recovery that succeeds says nothing";
}

TEST_F(ProcessLookups, AServiceThatCannotBeFoundNamesWhyInTheCrashAnnotationForTwoSeconds) {
  const std::string notFound = "error -10814 Unable to find this application extension record in the Quaybell database.";
  // A service bundle of no application.
  const fs::path lone = place_.bundles() / "Lone.appex";
  recordprocess::serviceBundle(qbtest::BundleFixture(lone), "com.example.Lone", "com.example.lone.point");
  // One inside an application outside the trusted folders: it registers
  // launch-disabled (flag 0x80), without its plug-ins.
  qbtest::BundleFixture untrusted = recordprocess::application(place_.bundles() / "Plain.app", "com.example.Plain");
  recordprocess::declareExtensionPoint(untrusted, "com.example.plain.point");
  const fs::path inUntrusted = untrusted.plugIn("Service.appex").path();
  recordprocess::serviceBundle(untrusted.plugIn("Service.appex"), "com.example.Plain.Service", "com.example.plain.point");
  // One inside a folder named as an application that is no bundle.
  const fs::path inNoBundle = place_.bundles() / "Empty.app/Contents/PlugIns/Service.appex";
  recordprocess::serviceBundle(qbtest::BundleFixture(inNoBundle), "com.example.Empty.Service", "com.example.point");
  const auto url = [](const fs::path& folder) { return "file://" + folder.string() + "/"; };
  struct Case {
    const char* what;
    fs::path bundle;
    std::vector<std::string> env;
    std::string error;
    std::string annotation;  // its beginning
  };
  // Under the place's root nothing lies on the root volume; without a root
  // of its own the client sees the bundle on the machine's root volume.
  const Case cases[] = {
      {"no application, on the root volume", lone, {"QB_ROOT="}, notFound,
       "couldn't find system appex for " + url(lone) + " (seeding: 0): "},
      {"no application, elsewhere", lone, {}, notFound, "Failed to find container of " + url(lone)},
      {"an application that registers without its plug-ins", inUntrusted, {}, notFound,
       "Couldn't find " + url(inUntrusted) + " after successfully find-or-registering container, bundle flags: 80"},
      {"an application that does not register", inNoBundle, {}, "error -9499 -",
       "Failed to find-or-register cotnainer of " + url(inNoBundle) + ": ffffffffffffdae5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningProgram running(c.bundle / "Contents/HaldenOS/Service");
    ASSERT_TRUE(running.started());
    auto lookup = client(c.env);
    const auto asked = std::chrono::steady_clock::now();  // the annotation is made after this
    EXPECT_EQ(lookup->ask("token " + std::to_string(running.pid())), c.error);
    const std::string annotation = lookup->ask("crash");
    EXPECT_EQ(annotation.substr(0, 6 + c.annotation.size()), "crash " + c.annotation) << annotation;
    EXPECT_TRUE(qbtest::waitUntil([&] { return lookup->ask("crash") == "crash none"; })) << "then cleared";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s) << "kept for two seconds";
  }
}

TEST_F(ProcessLookups, AProcessThatMayNotMapTheDatabaseIsRefusedAndGetsTheDaemonsRedactedExtension) {
  if (!mayRegisterPlugIns()) GTEST_SKIP() << "plug-ins register only inside trusted applications, which needs root";
  const std::string service = (place_.applications() / "Suite.app/Contents/PlugIns/Service.appex").string();
  {
    // Registers the suite and its service.
    auto mapping = client();
    RunningProgram running(hostWithService("Suite"));
    ASSERT_TRUE(running.started());
    ASSERT_EQ(mapping->ask("token " + std::to_string(running.pid())),
              "record QBApplicationExtensionRecord com.example.Suite.Service token 1");
    EXPECT_EQ(mapping->ask("extension-at " + service),
              "extension com.example.Suite.Service attached 1 redacted 0 container com.example.Suite");
  }
  RunningProgram running(service + "/Contents/HaldenOS/Service");
  ASSERT_TRUE(running.started());
  auto lookup = client();
  ASSERT_EQ(lookup->ask("deny"), "denied");
  EXPECT_EQ(lookup->ask("token " + std::to_string(running.pid())), "error -54 unknown entitlement");
  // Nothing of this process's own mapping answers: the daemon's record
  // comes detached, and redacted with its application.
  EXPECT_EQ(lookup->ask("extension-at " + service),
            "extension com.example.Suite.Service attached 0 redacted 1 container com.example.Suite");
  EXPECT_EQ(lookup->ask("extension com.example.Nothing"), "error -10814 -");
}

}  // namespace
