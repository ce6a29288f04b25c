// qbtool checkin and running against the built session daemon, in a world of
// the session tests' own (service base, root, runtime folder, session).
// The tests run qbtool as a child process; this program keeps no session
// state of its own.
#define QB_SESSION_WORLD_WITHOUT_PROCESS_STATE
#include "Support/WaitUntil.h"
#include "Support/PlatformRootCopy.h"
#include "Support/ChildProcess.h"
#include "Support/ProcessesBelow.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Source/session/SessionProcesses.h"
#include "Support/ToolOutput.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kHello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";

// Runs qbtool to its end: its exit status and its own lines of standard
// output and error.
// With `tool` false the arguments are the whole shell command.
std::pair<int, std::string> qbtool(const std::string& arguments, bool tool = true) {
  return qbtest::runTool((tool ? std::string(QB_QBTOOL_PATH) + " " : std::string()) + arguments);
}

// "qbtool checkin <bundle>" as a child, its standard output and error read
// through one pipe.
class CheckedInTool : public qbtest::ChildProcess {
 public:
  explicit CheckedInTool(const std::string& bundle) : ChildProcess(QB_QBTOOL_PATH, {"checkin", bundle}) {}

  // The first line of its own (the library's log lines begin with their
  // date), or "" when none came in time.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitForLineWhere([](const std::string& line) { return line.compare(0, 2, "20") != 0; }, limit);
  }
};

TEST(QBToolSession, RunningListsACheckedInApplicationUntilItQuits) {
  // Either stop signal ends the application with a quit the daemon hears.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    sessiontest::SessionWorld world;
    world.startDaemon();
    EXPECT_EQ(qbtool("running"), std::make_pair(0, std::string())) << "nothing has checked in yet";

    CheckedInTool app(kHello);
    const std::string checkedIn = app.readLine();
    std::smatch serial;
    ASSERT_TRUE(std::regex_match(checkedIn, serial, std::regex("checked in as (0x[0-9a-f]+)"))) << checkedIn;
    EXPECT_NE(serial[1], "0x0");

    // The only application, so the front one.
    const std::string listed = "* " + serial[1].str() + " " + std::to_string(app.pid()) + " com.example.hello Hello\n";
    EXPECT_EQ(qbtool("running"), std::make_pair(0, listed));

    EXPECT_EQ(app.stop(signal), 0);
    EXPECT_EQ(qbtool("running"), std::make_pair(0, std::string())) << "a quit application is not running";
  }
}

TEST(QBToolSession, RunningMarksOnlyTheFrontApplication) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  CheckedInTool first(kHello);
  ASSERT_EQ(first.readLine().compare(0, 14, "checked in as "), 0);
  CheckedInTool second(kHello);
  ASSERT_EQ(second.readLine().compare(0, 14, "checked in as "), 0);
  // Two lines, the newest check-in in front; each names its own process.
  auto [code, listed] = qbtool("running");
  EXPECT_EQ(code, 0);
  const std::string firstPid = " " + std::to_string(first.pid()) + " ", secondPid = " " + std::to_string(second.pid()) + " ";
  std::istringstream lines(listed);
  int fronts = 0, count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const bool front = line.compare(0, 2, "* ") == 0;
    fronts += front;
    if (front) EXPECT_NE(line.find(secondPid), std::string::npos) << line;
    else EXPECT_NE(line.find(firstPid), std::string::npos) << line;
  }
  EXPECT_EQ(count, 2) << listed;
  EXPECT_EQ(fronts, 1) << listed;
}

TEST(QBToolSession, CheckInAndRunningFailWithAMessage) {
  sessiontest::SessionWorld world;  // no daemon started in it
  testsupport::TempDir dir;
  // The socket the tool tried: the world's service name in this user's
  // folder below the world's service base.
  const std::string socket = (world.path() / "services" /
                              (::geteuid() == 0 ? "system" : "uid-" + std::to_string(::geteuid())) / world.serviceName())
                                 .string();
  const struct {
    std::string arguments, output;
  } cases[] = {
      {"checkin " + kHello,
       "qbtool: cannot check in " + kHello + ": the session daemon does not answer at " + socket + "\n"},
      {"checkin " + (dir.path() / "Missing.app").string(),
       "qbtool: cannot check in " + (dir.path() / "Missing.app").string() +
           ": no application bundle with an identifier\n"},
      {"running", "qbtool: no running applications: the session daemon does not answer at " + socket + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(qbtool(c.arguments), std::make_pair(1, c.output));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "it does not wait for a daemon";
  }
}

// "qbtool launch" in a world of its own: a database of the tool's own
// process (no qbd), the build's platform root for the lifecycle framework,
// and a session with a screen, which a launched application joins.
class QBToolLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the build's root, where the lifecycle framework is staged:
    // the launches' homes lie below it.
    if (root_.empty()) {
      root_ = path("root");
      if (!qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root_)) std::abort();
    }
    world_.startDaemon();
  }

  std::string path(const std::string& name) const { return (world_.path() / name).string(); }
  // A bundle "<name>.app" in the world (or its subfolder) whose executable is
  // a script of the one line.
  std::string bundle(const std::string& name, const std::string& line, const std::string& subfolder = "") const {
    const std::string folder = path(subfolder.empty() ? name + ".app" : subfolder + "/" + name + ".app");
    std::filesystem::create_directories(folder + "/Contents/HaldenOS");
    std::ofstream(folder + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KRBundleIdentifier</key><string>com.example." << name << "</string>"
           "<key>KRBundleExecutable</key><string>" << name << "</string>"
           "<key>KRBundlePackageType</key><string>APPL</string></dict></plist>\n";
    std::ofstream(folder + "/Contents/HaldenOS/" + name) << "#!/bin/sh\n" << line << "\n";
    std::filesystem::permissions(folder + "/Contents/HaldenOS/" + name, std::filesystem::perms::owner_all);
    return folder;
  }
  // The exit status and standard output of "qbtool launch"; its own error
  // lines (the library's log is noisier there) land in errors().
  // Without startQbd() the tool keeps a database of its own process.
  std::pair<int, std::string> launch(const std::string& arguments) {
    return qbtool("{ " + environment() + (qbd_ ? "" : " QB_NO_SERVER=1") + " " + std::string(QB_QBTOOL_PATH) +
                      " launch " + arguments + " 2>" + path("errors") + "; }",
                  false);
  }
  std::string environment() const {
    std::string environment = "QB_ROOT=" + root_ + " QB_SECURITY_SESSION_ATTRIBUTES=16";
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      environment += std::string(" ") + variable + "=" + path("home");
    return environment;
  }
  // qbd in the world, on the database the launches then share; it serves
  // once it logs "Starting services:".
  bool startQbd() {
    if (std::system(("{ " + environment() + " exec " + QB_QBD_PROGRAM + " 2>" + path("qbd.log") + " & echo $! >" +
                     path("qbd.pid") + "; }")
                        .c_str()) != 0)
      return false;
    std::ifstream(path("qbd.pid")) >> qbd_;
    return written(path("qbd.log"), "Starting services:").find("Starting services:") != std::string::npos;
  }
  void TearDown() override {
    if (qbd_ > 0) ::kill(qbd_, SIGKILL);
    // The applications the test launched from the world's bundles.
    qbtest::killProcessesRunningBelow(world_.path());
  }
  // The application "Friends" of the open fixture's program, which claims
  // the URL scheme "wyq" and writes the events it gets to QB_FIXTURE_EVENTS,
  // registered through qbd.
  std::string friendsBundle() {
    const std::string folder = path("Friends.app");
    std::filesystem::create_directories(folder + "/Contents/HaldenOS");
    std::ofstream(folder + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KRBundleIdentifier</key><string>com.example.Friends</string>"
           "<key>KRBundleExecutable</key><string>Friends</string>"
           "<key>KRBundlePackageType</key><string>APPL</string>"
           "<key>KRBundleURLTypes</key><array><dict><key>KRBundleURLSchemes</key><array><string>wyq</string></array>"
           "</dict></array></dict></plist>\n";
    std::filesystem::copy_file(QB_OPEN_FIXTURE, folder + "/Contents/HaldenOS/Friends");
    EXPECT_EQ(tool("register " + folder).first, 0);
    return folder;
  }
  // qbtool with the world's environment (through qbd once it runs) and its
  // error lines in errors().
  std::pair<int, std::string> tool(const std::string& arguments, const std::string& variables = "") {
    return qbtool("{ " + environment() + (qbd_ ? "" : " QB_NO_SERVER=1") + " " + variables + " " +
                      std::string(QB_QBTOOL_PATH) + " " + arguments + " 2>" + path("errors") + "; }",
                  false);
  }
  std::string errors() const {
    std::ifstream in(path("errors"));
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 8, "qbtool: ") == 0) kept += line + "\n";
    return kept;
  }
  // The file's text once the launched application has written it.
  // With `awaited`, once the text holds it.
  static std::string written(const std::string& file, const std::string& awaited = "") {
    std::string text;
    qbtest::waitUntil([&] {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), {});
      return !text.empty() && text.find(awaited) != std::string::npos;
    });
    return text;
  }

  sessiontest::SessionWorld world_;
  pid_t qbd_ = 0;
  // The platform root of the launches (a subclass may make its own first).
  std::string root_;
};

// "qbtool launch" under a platform root of the test's own (a copy of the
// build's), whose execution policy refuses what its deny list names: the
// preflight asks about beta applications (here: signed with the entitlement
// "beta-reports-active" by a key of the test's trust store).
class QBToolLaunchPolicy : public QBToolLaunch {
 protected:
  void SetUp() override {
    root_ = path("root");
    ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root_));
    QBToolLaunch::SetUp();
  }
  std::string denyListPath() const { return root_ + "/System/Library/ExecutionPolicy/DeniedApplications"; }
  // The deny list with the lines, of the owner and mode.
  void writeDenyList(const std::vector<std::string>& lines, uid_t owner, mode_t mode) const {
    std::filesystem::create_directories(std::filesystem::path(denyListPath()).parent_path());
    std::ofstream out(denyListPath(), std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
    out.close();
    ASSERT_EQ(::chmod(denyListPath().c_str(), mode), 0);
    if (owner != ::geteuid()) {
      ASSERT_EQ(::chown(denyListPath().c_str(), owner, gid_t(-1)), 0);
    }
  }
  // A bundle whose script says "ran", signed as a beta application.
  std::string betaBundle(const std::string& name) const {
    const std::string folder = bundle(name, "echo ran");
    const kr::Ref<KRDictionaryRef> entitlements = signtest::entitlements({{"beta-reports-active", kKRBooleanTrue}});
    EXPECT_EQ(signtest::sign(folder, trust_.trusted.privateKeyPEM, "TEAM000001", entitlements.get()), 0) << name;
    return folder;
  }

  signtest::TestTrustStore trust_;
};

// "qbtool open" of a web URL that a URL override rewrites: the open core
// applies the platform's override before it looks for the handler, so the
// application that claims the override's scheme gets the rewritten URL.
TEST_F(QBToolLaunch, AnOpenedWebURLReachesTheApplicationOfItsOverride) {
  ASSERT_TRUE(startQbd()) << written(path("qbd.log"));
  friendsBundle();
  const std::string events = path("events");
  auto [code, printed] = qbtool("{ " + environment() + " QB_FIXTURE_EVENTS=" + events + " " + QB_QBTOOL_PATH +
                                    " open https://wyq.nimbrel.example/friend 2>" + path("errors") + "; }",
                                false);
  EXPECT_EQ(code, 0) << printed << errors();
  EXPECT_NE(written(events, "GURL/GURL").find("wyq://wyq.nimbrel.example/friend"), std::string::npos)
      << written(events);
}

TEST_F(QBToolLaunch, RunsTheApplicationWithItsArgumentsAndStandardOutput) {
  // A bundle of the test's own whose script prints its arguments.
  const std::string echo = bundle("Echo", "echo \"$#:$1|$2\"");
  const struct {
    std::string bundle, arguments, output;
  } cases[] = {
      {kHello, "", "Hello\n"},
      {echo, " -- one 'two words'", "2:one|two words\n"},
      {echo, " -- --stdout", "1:--stdout|\n"},  // after "--" nothing is the tool's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + c.arguments);
    const std::string out = path("out-" + std::to_string(&c - cases));
    auto [code, printed] = launch(c.bundle + " --stdout " + out + c.arguments);
    EXPECT_EQ(code, 0) << errors();
    std::smatch serial;
    EXPECT_TRUE(std::regex_match(printed, serial, std::regex("launched as 0x[0-9a-f]+-0x([0-9a-f]+)\n(pid [0-9]+\n)?")))
        << printed;
    EXPECT_NE(serial.size() > 1 ? serial[1].str() : "0", "0") << "a serial number from the session";
    EXPECT_EQ(written(out), c.output);
  }
}

TEST_F(QBToolLaunch, FailuresExitWithTheirReason) {
  const struct {
    std::string arguments;
    int code;
    std::string output;
  } cases[] = {
      {path("Missing.app"), 1, "qbtool: cannot launch " + path("Missing.app") + ": no such file or folder\n"},
      {"com.example.nothing", 1,
       "qbtool: cannot launch com.example.nothing: no such file or folder, and no registered application of that "
       "bundle identifier\n"},
      {kHello + "/Contents/Info.plist", 1, "qbtool: cannot launch " + kHello + "/Contents/Info.plist: no bundle folder\n"},
      {kHello + " --stdout", 2, ""},       // the option without its file: the usage
      {kHello + " --loud", 2, ""},         // an option the command does not have
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(launch(c.arguments), std::make_pair(c.code, std::string()));
    if (!c.output.empty()) {
      EXPECT_EQ(errors(), c.output);
    }
  }
  // Without the session daemon the launch fails at once, in one line that
  // names the socket it tried.
  world_.stopDaemon();
  EXPECT_EQ(launch(kHello), std::make_pair(1, std::string()));
  EXPECT_EQ(errors(), "qbtool: cannot launch " + kHello + ": the session daemon does not answer at " +
                          (world_.path() / "services" /
                           (::geteuid() == 0 ? "system" : "uid-" + std::to_string(::geteuid())) / world_.serviceName())
                              .string() +
                          "\n");
}

TEST_F(QBToolLaunch, ASecondLaunchOfARunningApplicationReusesIt) {
  const std::string sleeper = bundle("Sleeper", "exec sleep 30");
  auto [code, first] = launch(sleeper);
  ASSERT_EQ(code, 0) << errors();
  std::smatch launched;
  ASSERT_TRUE(std::regex_match(first, launched, std::regex("launched as (0x[0-9a-f]+-0x[0-9a-f]+)\npid ([0-9]+)\n")))
      << first;
  const pid_t pid = std::stoi(launched[2].str());
  EXPECT_EQ(launch(sleeper), std::make_pair(0, "already running as " + launched[1].str() + "\npid " + launched[2].str() + "\n"));
  ::kill(pid, SIGKILL);
}

TEST_F(QBToolLaunch, LaunchesTheBundleAtItsPathAmongBundlesOfTheSameName) {
  // Two bundles named Echo.app in the daemon's database: each launch runs
  // the one named, not the one of that name the database found first.
  ASSERT_TRUE(startQbd()) << written(path("qbd.log"));
  const std::string first = bundle("Echo", "echo first", "first"), second = bundle("Echo", "echo second", "second");
  for (const auto& [folder, output] : {std::pair{first, "first\n"}, {second, "second\n"}, {first, "first\n"}}) {
    SCOPED_TRACE(folder);
    const std::string out = path("out");
    std::filesystem::remove(out);
    EXPECT_EQ(launch(folder + " --stdout " + out).first, 0) << errors();
    EXPECT_EQ(written(out), output);
  }
}

TEST_F(QBToolLaunchPolicy, TheDenyListRefusesTheBetaApplicationsItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "the deny list counts only as root's file, which an ordinary user cannot make";
  const std::string denied = betaBundle("Denied"), allowed = betaBundle("Allowed"), plain = bundle("Plain", "echo ran");
  writeDenyList({"# refused here", "  " + denied + "\t", "#" + allowed, plain + "/", ""}, 0, 0644);
  const struct {
    const char* name;
    std::string bundle;
    int code;
  } cases[] = {
      {"a listed beta application", denied, 1},
      {"a beta application whose line is a comment", allowed, 0},
      {"a listed application that is no beta is never asked about", plain, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launch(c.bundle).first, c.code) << errors();
    if (c.code != 0) {
      EXPECT_EQ(errors().rfind("qbtool: cannot launch " + c.bundle + ": -10673: refused by the execution policy", 0), 0u)
          << errors();
    }
  }
}

TEST_F(QBToolLaunchPolicy, ADenyListThatRootAloneCannotChangeIsIgnored) {
  const std::string beta = betaBundle("Beta");
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool needsRoot;
  } cases[] = {
      {"owned by another user", root ? uid_t(1000) : ::geteuid(), 0644, false},
      {"writable by others", 0, 0646, true},
      {"writable by its group", 0, 0664, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;  // only root can make a file of root's
    writeDenyList({beta}, c.owner, c.mode);
    EXPECT_EQ(launch(beta).first, 0) << errors();
  }
  // A link in the list's place is not followed, even to a list of root's.
  if (root) {
    const std::string kept = path("kept-list");
    writeDenyList({beta}, 0, 0644);
    std::filesystem::rename(denyListPath(), kept);
    std::filesystem::create_symlink(kept, denyListPath());
    EXPECT_EQ(launch(beta).first, 0) << errors();
  }
}

// "qbtool open a missing b" opens a and b, reports missing and exits 1.
TEST_F(QBToolLaunch, AnOpenOpensEveryItemThatIsOneAndReportsTheOthers) {
  ASSERT_TRUE(startQbd()) << written(path("qbd.log"));
  friendsBundle();
  const std::string events = path("events");
  EXPECT_EQ(tool("open wyq://one/a missing wyq://two/b", "QB_FIXTURE_EVENTS=" + events),
            std::make_pair(1, std::string("opened wyq://one/a\nopened wyq://two/b\n")));
  EXPECT_EQ(errors(), "qbtool: cannot open missing: no such file or folder, and no URL\n");
  const std::string opened = written(events, "wyq://two/b");
  EXPECT_NE(opened.find("wyq://one/a"), std::string::npos) << opened;
  EXPECT_NE(opened.find("wyq://two/b"), std::string::npos) << opened;
  // Nothing to open at all: the report alone.
  EXPECT_EQ(tool("open missing"), std::make_pair(1, std::string()));
  EXPECT_EQ(errors(), "qbtool: cannot open missing: no such file or folder, and no URL\n");
}

// A registered application's bundle identifier stands for its folder in
// launch and unregister; once it is unregistered, the identifier names
// nothing.
TEST_F(QBToolLaunch, ABundleIdentifierStandsForTheRegisteredApplication) {
  ASSERT_TRUE(startQbd()) << written(path("qbd.log"));
  const std::string named = bundle("Named", "echo \"named $1\"");
  ASSERT_EQ(tool("register " + named).first, 0) << errors();
  const std::string out = path("out");
  EXPECT_EQ(launch("com.example.Named --stdout " + out + " -- hi").first, 0) << errors();
  EXPECT_EQ(written(out), "named hi\n");
  EXPECT_EQ(tool("unregister com.example.Named"), std::make_pair(0, "unregistered " + named + "\n")) << errors();
  EXPECT_EQ(tool("unregister com.example.Named"), std::make_pair(1, std::string()));
  EXPECT_EQ(errors(), "qbtool: cannot unregister com.example.Named: no such file or folder, and no registered "
                      "application of that bundle identifier\n");
  EXPECT_EQ(launch("com.example.Named").first, 1);
}

// The launched application gets this session's environment, as an open's
// launch does: the variables the tool was started with.
TEST_F(QBToolLaunch, TheApplicationGetsTheSessionsEnvironment) {
  const std::string printer = bundle("Printer", "echo \"$PATH|$HOME|$DISPLAY|$QBTEST_MARK\"");
  const std::string out = path("out"), home = path("somebody");
  EXPECT_EQ(tool("launch " + printer + " --stdout " + out,
                 "PATH=/usr/bin:/bin HOME=" + home + " DISPLAY=:42 QBTEST_MARK=marked")
                .first,
            0)
      << errors();
  EXPECT_EQ(written(out), "/usr/bin:/bin|" + home + "|:42|marked\n");
}

}  // namespace
