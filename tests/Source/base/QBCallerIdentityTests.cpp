// Caller identity against real processes: signed children (copies of this
// test program in signed bundles, or a system tool in one), their audit
// tokens, and DWQ connections whose peers they are.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "DWQ/DWQ.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/Kelvane.h"
#include "Log/Sink.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/SystemTestSupport.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBPrivateSymbolReport.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Security/WyrCSBase.h"
#include "System/Sandbox.h"
#include "Support/WaitUntil.h"
#include "base/QBCallerIdentity.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The value is stored as a 64-bit float, so 0.9 reaches the code under test as a fraction and not
// already cut to an integer.
Ref<KRNumberRef> number(double value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &value)); }
Ref<KRNumberRef> integer(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

// Takes a reference of its own to a borrowed value such as a constant. The two helpers above adopt
// a newly created object instead; adopting a borrowed value would release a reference that was
// never taken.
Ref<KRTypeRef> held(KRTypeRef value) { return Ref<KRTypeRef>(value); }

// Null becomes "(nil)", which differs from the empty string, so a test can expect either one by
// name.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(nil)"); }
std::string pathOf(KRURLRef url) {
  if (!url) return "(nil)";
  Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(path);
}

// The file appears under its final name only when it is complete, because writeResult renames it
// into place. A timeout is a non-fatal failure, so the read is still tried afterwards.
std::string waitForFile(const fs::path& path) {
  EXPECT_TRUE(qbtest::waitUntil([&] { return fs::exists(path); })) << path;
  return signtest::readFile(path);
}

// ---- Rules ---------------------------------------------------------------------------

TEST(CallerIdentityRules, BooleanMeaningOfEntitlementValues) {
  const Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  // The answer has three states: true, false, and no value for something without a Boolean
  // meaning. Numbers are cut towards zero first: 0.9 becomes 0 and is false, -1.5 becomes -1 and
  // is true. 1ull << 63 is one more than the largest signed 64-bit integer and must still be true.
  const struct {
    const char* what;
    Ref<KRTypeRef> value;
    std::optional<bool> meaning;
  } cases[] = {
      {"true", held(kKRBooleanTrue), true},
      {"false", held(kKRBooleanFalse), false},
      {"integer 0", integer(0), false},
      {"integer 7", integer(7), true},
      {"negative integer", integer(-1), true},
      {"unsigned above INT64_MAX", kr::adopt(_KRNumberCreateWithUInt64(nullptr, 1ull << 63)), true},
      {"1.0", number(1.0), true},
      {"0.9 truncates to 0", number(0.9), false},
      {"0.5 truncates to 0", number(0.5), false},
      {"-1.5", number(-1.5), true},
      {"huge double", number(1e300), true},
      {"NaN", number(std::nan("")), false},
      {"string true is no Boolean", held(KRSTR("true")), std::nullopt},
      {"string 1 is no Boolean", held(KRSTR("1")), std::nullopt},
      {"array", held(array), std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Optionals are compared, so a false answer does not match an expected "no meaning", nor the
    // other way round.
    EXPECT_EQ(Quaybell::booleanMeaning(c.value), c.meaning);
  }
}

TEST(CallerIdentityRules, RemoteObjectConnectionReadsStringsToo) {
  // Numbers and Booleans count as in the test above, but strings have a meaning too: "YES" in
  // either case tried, or a leading integer other than zero. " 12abc" reads as 12 and is true,
  // while "true" is neither and is false. The result is a plain bool, so a missing value is simply
  // false.
  const struct {
    const char* what;
    Ref<KRTypeRef> value;
    bool isTrue;
  } cases[] = {
      {"YES", held(KRSTR("YES")), true},         {"yes", held(KRSTR("yes")), true},
      {"true is not YES", held(KRSTR("true")), false}, {"leading integer", held(KRSTR(" 12abc")), true},
      {"zero", held(KRSTR("0")), false},         {"YESS", held(KRSTR("YESS")), false},
      {"number 3", integer(3), true}, {"number 0.5", number(0.5), false},
      {"Boolean", held(kKRBooleanTrue), true},   {"none", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quaybell::connectionEntitlementIsTrue(c.value), c.isTrue);
  }
}

TEST(CallerIdentityRules, SplitApplicationIdentifier) {
  // A team is split off only when the first dot is at index 10 and something follows it.
  // "ABCDE12345.x" has 12 characters and splits; "ABCDE12345." has 11 and stays whole. In
  // "ABCD.E12345.com" the first dot is at index 4, so there is no team and the whole text is the
  // bundle identifier.
  const struct {
    const char* identifier;
    const char* team;
    const char* bundle;
  } cases[] = {
      {"ABCDE12345.com.example.app", "ABCDE12345", "com.example.app"},
      {"ABCDE12345.x", "ABCDE12345", "x"},
      {"ABCDE12345.", nullptr, "ABCDE12345."},  // 11 characters: no team
      {"com.example.app", nullptr, "com.example.app"},
      {"ABCDE123456.com.example", nullptr, "ABCDE123456.com.example"},  // first dot at 11
      {"ABCD.E12345.com", nullptr, "ABCD.E12345.com"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    // The team starts with an old value to show that the function clears it when it finds no team;
    // a reused variable must not keep the team of an earlier identifier.
    Ref<KRStringRef> team(KRSTR("stale")), bundle;
    _QBSplitApplicationIdentifier(kr::makeString(c.identifier), &team, &bundle);
    EXPECT_EQ(text(team), c.team ? c.team : "(nil)");
    EXPECT_EQ(text(bundle), c.bundle);
  }
  Ref<KRStringRef> team(KRSTR("stale")), bundle(KRSTR("stale"));
  // A null identifier clears both outputs too.
  _QBSplitApplicationIdentifier(nullptr, &team, &bundle);
  EXPECT_FALSE(team);
  EXPECT_FALSE(bundle);
  _QBSplitApplicationIdentifier(KRSTR("ABCDE12345.com.example"), nullptr, nullptr);  // no outputs wanted
}

TEST(CallerIdentityRules, DatabaseMappingPolicy) {
  // Root may ask any instance in this table, and a user may ask its own. User 502 may not ask
  // 501's instance, nor user 501 the system's (0), but system account 200 may share the system's.
  const struct {
    uid_t peer, own;
    bool may;
  } cases[] = {
      {501, 501, true},  {0, 501, true},  {502, 501, false}, {501, 0, false},
      {200, 0, true},    // system accounts share the system instance
      {65534, 0, false},  // nobody is not a system account here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.peer) + " asking " + std::to_string(c.own));
    EXPECT_EQ(Quaybell::mayMapDatabaseForUsers(c.peer, c.own), c.may);
  }
}

// ---- The calling process ----------------------------------------------------------------

TEST(CallerIdentitySelf, OwnTokenAndAnswersForAnUnsignedProgram) {
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  ASSERT_TRUE(self);
  // The same pointer comes back from a second call, so the process has one token of its own and
  // callers do not free it.
  EXPECT_EQ(self, _QBGetAuditTokenForSelf());
  EXPECT_EQ(_QBGetPIDFromToken(self), getpid());
  EXPECT_EQ(_QBGetPIDFromToken(nullptr), 0);
  EXPECT_EQ(audit_token_to_euid(*self), geteuid());

  // This test program is unsigned: no entitlements, no sandbox, no agent.
  Boolean value = 7;
  // The 7 is neither true nor false, so finding it unchanged shows that an absent entitlement
  // leaves the output alone. The sandbox check below differs: it does write false into its output.
  EXPECT_FALSE(_QBGetEntitlementForSelf(kQBIsStratabaseUIAgentEntitlement, &value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(_QBIsAgent());
  Boolean app = 7;
  EXPECT_FALSE(_QBIsCurrentProcessSandboxed(&app));
  EXPECT_FALSE(app);
  // An absent entitlement gives the caller's default, here true.
  EXPECT_TRUE(_QBCheckEntitlementForAuditTokenWithDefault(self, KRSTR("com.example.absent"), true));
  EXPECT_FALSE(_QBIsAuditTokenPlatformBinary(self));
  EXPECT_TRUE(_QBAuditTokenMayMapDatabase(self));
  EXPECT_FALSE(_QBAuditTokenMayMapDatabase(nullptr));

  // The test program lies in no bundle.
  EXPECT_FALSE(_QBGetMainBundleURL());
  // The link in /proc names the running executable independently of the library, which makes it a
  // fair value to compare with.
  Ref<KRURLRef> executable = kr::adopt(_QBCopyExecutableURLForAuditToken(self));
  EXPECT_EQ(pathOf(executable), fs::read_symlink("/proc/self/exe").string());
  Ref<KRURLRef> bundle = kr::adopt(_QBCopyBundleURLForAuditToken(self, true));
  // Without an enclosing bundle the bundle URL falls back to the executable itself, while the
  // identifier has nothing to fall back to and is null.
  EXPECT_EQ(pathOf(bundle), pathOf(executable));
  EXPECT_FALSE(kr::adopt(_QBCopyBundleIdentifierForAuditToken(self, true)));

  struct stat console;
  uid_t owner = 12345;
  // Some machines and containers have no /dev/console, so the expected answer comes from the
  // test's own lstat. The structure is read only after that call has succeeded, since it is not
  // filled in otherwise.
  EXPECT_EQ(_QBGetConsoleOwnerUID(&owner), lstat("/dev/console", &console) == 0);
  if (lstat("/dev/console", &console) == 0) {
    EXPECT_EQ(owner, console.st_uid);
  }
}

TEST(CallerIdentitySelf, NothingForMissingInputs) {
  Boolean sandboxed = 7, app = 7;
  // These functions return nothing, so a missing token or connection shows only in the outputs:
  // both must keep their 7.
  _QBIsAuditTokenSandboxed(nullptr, &sandboxed, &app);
  _QBIsDWQConnectionSandboxed(nullptr, &sandboxed, &app);
  EXPECT_EQ(sandboxed, 7);
  EXPECT_EQ(app, 7);
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  EXPECT_FALSE(kr::adopt(_QBCopyEntitlementValueForAuditToken(nullptr, KRSTR("x"))));
  EXPECT_FALSE(kr::adopt(_QBCopyEntitlementValueForAuditToken(self, nullptr)));
  EXPECT_FALSE(kr::adopt(_QBCopyEntitlementValueForDWQConnection(nullptr, KRSTR("x"))));
  // Without a token the caller's default is the answer, so the pair of calls tries both defaults;
  // a single call could pass by chance.
  EXPECT_FALSE(_QBCheckEntitlementForAuditTokenWithDefault(nullptr, KRSTR("x"), false));
  EXPECT_TRUE(_QBCheckEntitlementForAuditTokenWithDefault(nullptr, KRSTR("x"), true));
  EXPECT_FALSE(_QBCheckEntitlementForDWQConnection(nullptr, KRSTR("x")));
  EXPECT_FALSE(_QBCheckEntitlementForDWQConnectionQuiet(nullptr, KRSTR("x")));
  EXPECT_FALSE(_QBCheckEntitlementForRZDWQConnection(nullptr, KRSTR("x")));
  EXPECT_FALSE(_QBCheckYNAllowedSPIForDWQConnection(nullptr, KRSTR("x")));
  EXPECT_FALSE(_QBCheckQBOpenAPIAccessForDWQConnection(nullptr));
  EXPECT_FALSE(_QBDWQConnectionMayMapDatabase(nullptr));
  EXPECT_FALSE(_QBCopyArrayFromEntitlementForAuditToken(nullptr, KRSTR("x")));
  EXPECT_FALSE(_QBCopyBundleURLForDWQConnection(nullptr, true));
  EXPECT_FALSE(_QBCopyBundleIdentifierForAuditToken(nullptr, false));
  EXPECT_FALSE(_QBIsAuditTokenPlatformBinary(nullptr));
}

TEST(CallerIdentitySelfDeathTest, NameWithoutCStringIsAnAssertionFailure) {
  // The threadsafe style runs the test program again for the death check instead of only forking,
  // which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The zero byte inside the name is what makes it unusable as a C string. The string has four
  // characters, but the message shows only the part before the zero, 'ab'.
  const uint8_t bytes[] = {'a', 'b', 0, 'c'};
  Ref<KRStringRef> name = kr::adopt(KRStringCreateWithBytes(nullptr, bytes, sizeof bytes, kKRStringEncodingUTF8, false));
  ASSERT_TRUE(name);
  EXPECT_DEATH(kr::adopt(_QBCopyEntitlementValueForAuditToken(_QBGetAuditTokenForSelf(), name)),
               "Assertion failure in .*QBEntitlements: Couldn't get C string from entitlement name 'ab'");
}

TEST(CallerIdentitySelf, UnsandboxedCallerOfSharedInstanceLeavesNoReport) {
  Log::CaptureSink sink;
  // Both functions return the same object. They differ in the report: a sandboxed process that
  // calls sharedInstance leaves one, as the children's tests below show. This process is not
  // sandboxed, so no line may appear.
  EXPECT_EQ(_QBDefaults::sharedInstance(), __QBDefaultsGetSharedInstance());
  for (const std::string& line : sink.texts()) EXPECT_EQ(line.find(kQBPrivateSymbolSandboxOperation), std::string::npos) << line;
}

// ---- Children ------------------------------------------------------------------------

// Signed bundles around copies of this program and of a system tool, made
// once for the suite: "Boxed" is sandboxed, "Free" is not and holds the
// entitlements the checks read.
struct SignedPrograms {
  // Members are initialised in this order and depend on it: the paths are built from the store's
  // folder, and the environment members point at those paths. They are destroyed in reverse, so
  // the store and its folder go last.
  signtest::TestTrustStore store;
  fs::path root = store.dir.path() / "root";
  ScopedEnv rootEnv{"QB_ROOT", root.c_str()};
  ScopedEnv homeEnv{"HOME", "/home/tester"};
  fs::path services = store.dir.path() / "services";
  ScopedEnv servicesEnv{"QBD_SERVICE_BASE", services.c_str()};
  fs::path boxed, free, platformTool, plainTool;

  SignedPrograms() {
    fs::create_directories(root);
    fs::create_directories(services);
    ::chmod(services.c_str(), 0755);
    // The link is resolved first, so the bundles are made from the real program file and not from
    // a link whose meaning depends on the process reading it.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    boxed = make("Boxed", self, signtest::entitlements({{sys::kAppSandboxEntitlement, kKRBooleanTrue}}));

    // The array of raw pointers below does not keep the number alive, so a named reference holds
    // it until the list has been created.
    const Ref<KRNumberRef> five = integer(5);
    // The number 5 stands among the strings on purpose: a later check asks for the call "5" and
    // must be refused, because only string elements count.
    const void* spiValues[] = {five.get(), KRSTR("installThing"), KRSTR("removeThing")};
    Ref<KRArrayRef> spi = kr::adopt(KRArrayCreate(nullptr, spiValues, 3, &kKRTypeArrayCallBacks));
    // These values cover each kind the checks tell apart: Booleans, whole and fractional numbers,
    // strings and a list. The temporary numbers live until this whole statement ends, so they
    // outlast the building of the dictionary and the signing.
    free = make("Free", self,
                signtest::entitlements({
                    {"com.example.true", kKRBooleanTrue},
                    {"com.example.false", kKRBooleanFalse},
                    {"com.example.one", number(1.0).get()},
                    {"com.example.nine-tenths", number(0.9).get()},
                    {"com.example.five", integer(5).get()},
                    {"com.example.string-true", KRSTR("true")},
                    {"com.example.string-yes", KRSTR("YES")},
                    {"com.example.list", spi.get()},
                    {"com.orvane.private.deployra.allowedSPI", spi.get()},
                    {"com.orvane.application-identifier", KRSTR("ABCDE12345.com.example.signed")},
                }));

    // The system tool is signed as a platform binary and without entitlements, so its bundle
    // identifier can come only from the Info dictionary.
    fs::path bundle = signtest::makeBundle(store.dir.path(), "Tool", "com.example.Tool", "/bin/sleep");
    EXPECT_EQ(signtest::sign(bundle, store.trusted.privateKeyPEM, "ABCDE12345", nullptr,
                             kWyrCodeSignaturePlatformBinary),
              0);
    platformTool = signtest::bundleExecutable(bundle);
    // An unsigned copy in a folder that is no bundle, for the answers about a bare executable.
    fs::create_directories(store.dir.path() / "plain");
    plainTool = store.dir.path() / "plain" / "sleep";
    fs::copy_file("/bin/sleep", plainTool);
  }

  // Returns the executable inside the new bundle, since that is what the tests start. A failed
  // signing is recorded as a test failure but does not stop the setup.
  fs::path make(const std::string& name, const fs::path& executable, KRDictionaryRef entitlements) {
    fs::path bundle = signtest::makeBundle(store.dir.path(), name, "com.example." + name, executable);
    EXPECT_EQ(signtest::sign(bundle, store.trusted.privateKeyPEM, "ABCDE12345", entitlements), 0);
    return signtest::bundleExecutable(bundle);
  }

  // The user's preferences folder under the test's root.
  fs::path preferencesFolder() const {
    return fs::path(kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true).front()) /
           "Preferences";
  }
};

// A copy of this program running one of the child roles below.
class ChildRole {
 public:
  // The environment members are declared before the child, so the variables are set when the child
  // starts and inherits them. On destruction the child goes first and the variables after it. Keep
  // that order when adding members. The filter makes the copied program run only the Role test
  // below.
  ChildRole(const fs::path& executable, const std::string& role, const fs::path& out, std::vector<std::string> env = {})
      : env_(std::move(env)), roleEnv_("QB_IDENT_CHILD_ROLE", role.c_str()), outEnv_("QB_IDENT_CHILD_OUT", out.c_str()),
        scoped_(applyEnv()), child_(executable, {"child", "--gtest_filter=CallerIdentityChild.Role"}) {
    // The token is kept as a copy, so a test can still ask about the process after killing it.
    token_ = systest::tokenOnceRunning(child_, executable);
  }
  const audit_token_t& token() const { return token_; }
  systest::Child& child() { return child_; }

 private:
  // Each entry must have the form NAME=value and is split at the first "=", so a value may contain
  // further ones. The result is moved into a member, because the settings must outlast this
  // function.
  std::vector<std::unique_ptr<ScopedEnv>> applyEnv() {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const std::string& entry : env_) {
      const size_t equals = entry.find('=');
      scoped.push_back(std::make_unique<ScopedEnv>(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str()));
    }
    return scoped;
  }
  std::vector<std::string> env_;
  ScopedEnv roleEnv_, outEnv_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
  systest::Child child_;
  audit_token_t token_{};
};

void writeResult(const std::string& result) {
  // The result is written under a temporary name in the same folder and then renamed. A parent
  // waiting for the final name therefore never reads half a result.
  const std::string out = std::getenv("QB_IDENT_CHILD_OUT");
  signtest::writeFile(out + ".tmp", result);
  fs::rename(out + ".tmp", out);
}

// The roles, each of which then waits to be killed: "report" answers its own
// sandbox state and what calling sharedInstance logged; "connect" connects to
// QB_IDENT_CHILD_SERVICE.
TEST(CallerIdentityChild, Role) {
  // This test is the children's entry point. An ordinary run of the test program also comes here,
  // but without the two variables, and skips.
  const char* role = std::getenv("QB_IDENT_CHILD_ROLE");
  if (!role || !std::getenv("QB_IDENT_CHILD_OUT")) GTEST_SKIP() << "runs only as a child of the identity tests";
  if (std::string(role) == "report") {
    // The sink is set up before the calls whose log lines the report has to contain.
    Log::CaptureSink sink;
    Boolean app = 7;
    const Boolean sandboxed = _QBIsCurrentProcessSandboxed(&app);
    // The library's own reads of the defaults make no report; only the
    // call of sharedInstance below does.
    QBDBHeader header{};
    header.reset();
    _QBDefaults::sharedInstance();
    const audit_token_t* self = _QBGetAuditTokenForSelf();
    Ref<KRURLRef> ownBundle = kr::adopt(_QBCopyBundleURLForAuditToken(self, true));
    Ref<KRStringRef> identifier = kr::adopt(_QBCopyBundleIdentifierForAuditToken(self, true));
    // The parent compares this text literally, so its layout and the expectations in the
    // sandbox-state test must change together. The first line holds the two sandbox answers, the
    // second the main bundle, the own bundle, the identifier and the root-session answer.
    std::string result = std::to_string(sandboxed) + " " + std::to_string(app) + "\n" +
                         "main " + pathOf(_QBGetMainBundleURL()) + " own " + pathOf(ownBundle) + " id " +
                         text(identifier) + " root " + std::to_string(Quaybell::runningInRootBootstrapSession()) +
                         "\n";
    // Only lines naming the private-symbol operation are copied, so other log output cannot
    // disturb the parent's comparison.
    for (const std::string& line : sink.texts())
      if (line.find(kQBPrivateSymbolSandboxOperation) != std::string::npos) result += line + "\n";
    writeResult(result);
    // The child must stay alive after reporting, because the parent goes on asking about its
    // token. It never returns to the test framework and ends when it is killed.
    for (;;) pause();
  }
  // A role other than "report" ends up here and connects.
  dwq_connection_t connection =
      dwq_connection_create_mach_service(std::getenv("QB_IDENT_CHILD_SERVICE"), dispatch::Queue(), 0);
  // The child ignores whatever comes back, but the handler is still set before the connection is
  // activated.
  dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
  dwq_connection_activate(connection);
  dwq_object_t hello = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(hello, "hello", "there");
  // The content does not matter, as the listener's handler for its peers is empty too. The child
  // sends the message and waits for no reply.
  dwq_connection_send_message(connection, hello);
  dwq_release(hello);
  // This says only that the send call has returned, not that the listener has seen the peer. Tests
  // that need the peer wait in PeerListener::nextPeer.
  writeResult("connected");
  for (;;) pause();
}

class CallerIdentityChildren : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { programs_ = new SignedPrograms; }
  static void TearDownTestSuite() {
    // Deleting the programs also ends their environment settings, so these reach no further than
    // this suite.
    delete programs_;
    programs_ = nullptr;
  }
  static SignedPrograms& programs() { return *programs_; }
  // Each child needs a name of its own: the folder is shared by the suite, and waitForFile would
  // at once accept a file left by an earlier child.
  fs::path out(const std::string& name) const { return programs_->store.dir.path() / (name + ".out"); }
  static SignedPrograms* programs_;
};
SignedPrograms* CallerIdentityChildren::programs_ = nullptr;

TEST_F(CallerIdentityChildren, EntitlementsReadThroughAChildsToken) {
  // The connect role serves only to keep a signed process alive here; the test has no listener for
  // this service name.
  ChildRole free(programs().free, "connect", out("entitlements"),
                 {"QB_IDENT_CHILD_SERVICE=com.orvane.test.ident.unused"});
  const audit_token_t& token = free.token();
  // Present and meaning are separate answers. "com.example.string-true" is present, but it has no
  // Boolean meaning, so the plain check says false and the check with default true says true.
  // "com.example.false" does have a meaning, and the default cannot override it.
  const struct {
    const char* name;
    bool present;
    bool meaning;         // with default false
    bool withDefaultTrue;  // _QBCheckEntitlementForAuditTokenWithDefault(…, true)
  } cases[] = {
      {"com.example.true", true, true, true},
      {"com.example.false", true, false, false},
      {"com.example.one", true, true, true},
      {"com.example.nine-tenths", true, false, false},
      {"com.example.five", true, true, true},
      {"com.example.string-true", true, false, true},  // strings are no Booleans here
      {"com.example.list", true, false, true},
      {"com.example.absent", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<KRStringRef> name = kr::makeString(c.name);
    Boolean meaning = 7;
    EXPECT_EQ(_QBGetEntitlementForAuditToken(&token, name, &meaning), c.present);
    // For a present entitlement the output is written, with 0 where the value has no Boolean
    // meaning. For an absent one it keeps the 7.
    EXPECT_EQ(meaning, c.present ? c.meaning : 7);
    EXPECT_EQ(_QBCheckEntitlementForAuditToken(&token, name), c.meaning);
    EXPECT_EQ(_QBCheckEntitlementForAuditTokenWithDefault(&token, name, true), c.withDefaultTrue);
  }
  Ref<KRArrayRef> list = kr::adopt(_QBCopyArrayFromEntitlementForAuditToken(&token, KRSTR("com.example.list")));
  ASSERT_TRUE(list);
  EXPECT_EQ(KRArrayGetCount(list), 3);
  // A value that is not an array gives null; it is not wrapped into a list of one.
  EXPECT_FALSE(kr::adopt(_QBCopyArrayFromEntitlementForAuditToken(&token, KRSTR("com.example.true"))));

  // The signed application identifier gives the bundle identifier, the
  // enclosing bundle the URL; the main-bundle preference is for own tokens.
  Ref<KRStringRef> identifier = kr::adopt(_QBCopyBundleIdentifierForAuditToken(&token, true));
  // "ABCDE12345.com.example.signed" loses its team prefix. The result comes before the identifier
  // the bundle was made with, "com.example.Free".
  EXPECT_EQ(text(identifier), "com.example.signed");
  Ref<KRURLRef> bundle = kr::adopt(_QBCopyBundleURLForAuditToken(&token, true));
  EXPECT_EQ(pathOf(bundle), (programs().store.dir.path() / "Free.app").string());
  EXPECT_FALSE(_QBIsAuditTokenPlatformBinary(&token));
  EXPECT_TRUE(_QBAuditTokenMayMapDatabase(&token));

  // Once the process is gone its token answers nothing.
  ASSERT_TRUE(free.child().killAndAwaitExit());
  // The exit has been awaited above, so the process is certainly gone when the token is used. The
  // output pointer may be null when only presence matters.
  EXPECT_FALSE(_QBGetEntitlementForAuditToken(&token, KRSTR("com.example.true"), nullptr));
  EXPECT_FALSE(kr::adopt(_QBCopyBundleURLForAuditToken(&token, false)));
  EXPECT_FALSE(_QBAuditTokenMayMapDatabase(&token));
}

TEST_F(CallerIdentityChildren, BundleAnswersOfUnentitledProcesses) {
  // Both tools sleep long enough to be asked about. Neither has entitlements, so the answers must
  // come from the signature, the bundle or the bare path.
  systest::Child platform(programs().platformTool, {"sleep", "30"}), plain(programs().plainTool, {"sleep", "30"});
  const audit_token_t p = systest::tokenOnceRunning(platform, programs().platformTool);
  const audit_token_t q = systest::tokenOnceRunning(plain, programs().plainTool);

  EXPECT_TRUE(_QBIsAuditTokenPlatformBinary(&p));
  EXPECT_FALSE(_QBIsAuditTokenPlatformBinary(&q));  // unsigned
  // Without an application identifier the bundle's Info dictionary answers.
  EXPECT_EQ(text(kr::adopt(_QBCopyBundleIdentifierForAuditToken(&p, false))), "com.example.Tool");
  EXPECT_EQ(pathOf(kr::adopt(_QBCopyBundleURLForAuditToken(&p, false))),
            (programs().store.dir.path() / "Tool.app").string());
  // A bare executable's folder has no extension: the executable answers.
  EXPECT_EQ(pathOf(kr::adopt(_QBCopyBundleURLForAuditToken(&q, false))), programs().plainTool.string());
  EXPECT_EQ(pathOf(kr::adopt(_QBCopyExecutableURLForAuditToken(&q))), programs().plainTool.string());
  // With neither a signed identifier nor a bundle there is no identifier, although the URL above
  // still has the executable to fall back on.
  EXPECT_FALSE(kr::adopt(_QBCopyBundleIdentifierForAuditToken(&q, false)));
}

TEST_F(CallerIdentityChildren, SandboxStateOfSandboxedAndUnsandboxedChildren) {
  // The two attribute values differ only in the lowest bit. The expected reports show "root 1" for
  // 0x11 and "root 0" for 0x10.
  ChildRole boxed(programs().boxed, "report", out("boxed-report"), {"QB_SECURITY_SESSION_ATTRIBUTES=0x11"});
  ChildRole free(programs().free, "report", out("free-report"), {"QB_SECURITY_SESSION_ATTRIBUTES=0x10"});
  Boolean sandboxed = 7, app = 7;
  _QBIsAuditTokenSandboxed(&boxed.token(), &sandboxed, &app);
  EXPECT_TRUE(sandboxed);
  EXPECT_TRUE(app);
  // The outputs still hold true from the sandboxed child, so this call must write false into both
  // for the checks to pass.
  _QBIsAuditTokenSandboxed(&free.token(), &sandboxed, &app);
  EXPECT_FALSE(sandboxed);
  EXPECT_FALSE(app);

  // Each child's own answers (its main bundle; its identifier from its Info
  // dictionary, or from the signed application identifier), and the report
  // its call of sharedInstance left.
  const std::string dir = programs().store.dir.path().string();
  const std::string boxedReport = waitForFile(out("boxed-report"));
  // The first line, "1 1" and its newline, takes up indexes 0 to 3. Searching from 4 therefore
  // finds the end of the second line, and adding 1 keeps that newline. The log lines after it are
  // checked separately.
  EXPECT_EQ(boxedReport.substr(0, boxedReport.find('\n', 4) + 1),
            "1 1\nmain " + dir + "/Boxed.app own " + dir + "/Boxed.app id com.example.Boxed root 1\n");
  // The process ID is part of the text searched for, so only a report about this very child
  // counts.
  const std::string pid = "(" + std::to_string(boxed.child().pid()) + ") deny(1) " + kQBPrivateSymbolSandboxOperation;
  EXPECT_NE(boxedReport.find(pid), std::string::npos) << boxedReport;
  // The first and the last occurrence are at the same place, so there is exactly one.
  EXPECT_EQ(boxedReport.find(pid), boxedReport.rfind(pid)) << "one report, for the one call of sharedInstance";
  // The whole file is compared this time: the unsandboxed child must add no report line after its
  // two lines.
  EXPECT_EQ(waitForFile(out("free-report")),
            "0 0\nmain " + dir + "/Free.app own " + dir + "/Free.app id com.example.signed root 0\n");

  // A process that is gone counts as sandboxed (the safe answer) and has no
  // container; only the daemon logs the failed check.
  ASSERT_TRUE(free.child().killAndAwaitExit());
  Log::CaptureSink sink;
  _QBIsAuditTokenSandboxed(&free.token(), &sandboxed, &app);
  EXPECT_TRUE(sandboxed);
  EXPECT_FALSE(app);
  EXPECT_TRUE(sink.texts().empty());
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // The server flag belongs to the process-wide defaults object, so it is set back below;
  // otherwise later tests in this process would run as the daemon.
  defaults->setServer(true);
  // The second output may be null when the caller does not want the container answer.
  _QBIsAuditTokenSandboxed(&free.token(), &sandboxed, nullptr);
  // The check of the own process succeeds even with the server flag set, so it adds nothing to the
  // log.
  EXPECT_FALSE(_QBIsCurrentProcessSandboxed(nullptr));
  defaults->setServer(false);
  // Exactly one line is expected: the client's failed check left none and the daemon's left this
  // one. Error number 3 is ESRCH, no such process.
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"sandbox_check_by_audit_token failed in qbd! That's a bad bug! errno=3"});
}

TEST_F(CallerIdentityChildren, ReportsTurnedOffMakeNoCheck) {
  // An internal build whose application domain (the child's bundle
  // identifier) turns the reports off.
  signtest::writeFile(programs().preferencesFolder() / "com.example.Boxed.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>QBDisableDatabaseSandboxExceptions</key><true/></dict></plist>\n");
  // The preferences file has to be in place before this child starts, because the child makes its
  // one call of sharedInstance soon after.
  ChildRole boxed(programs().boxed, "report", out("quiet-report"), {"QB_VARIANT_INTERNAL_DIAGNOSTICS=1"});
  const std::string report = waitForFile(out("quiet-report"));
  // The child is still sandboxed, so the missing report is due to the setting and not to a missing
  // sandbox.
  EXPECT_EQ(report.substr(0, 4), "1 1\n");
  EXPECT_EQ(report.find(kQBPrivateSymbolSandboxOperation), std::string::npos) << report;
  // The file is removed because it would silence the report of any later "Boxed" child, and the
  // sandbox-state test relies on that report.
  fs::remove(programs().preferencesFolder() / "com.example.Boxed.plist");
}

// A listener of a named service that keeps each peer that connects.
class PeerListener {
 public:
  explicit PeerListener(const std::string& name) : name_(name) {
    listener_ = dwq_connection_create_mach_service(name.c_str(), dispatch::Queue(), DWQ_CONNECTION_MACH_SERVICE_LISTENER);
    // The handler is in place before the listener is activated, so no early connection is missed.
    dwq_connection_set_event_handler(listener_, [this](dwq_object_t event) {
      // Events other than new connections are ignored.
      if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
      dwq_connection_set_event_handler(event, [](dwq_object_t) {});
      dwq_connection_resume(event);
      std::lock_guard<std::mutex> hold(lock_);
      // The event is kept beyond the handler's return, so a reference is taken here and released
      // in the destructor.
      peers_.push_back(dwq_retain(event));
      arrived_.notify_all();
    });
    dwq_connection_activate(listener_);
  }
  ~PeerListener() {
    // The listener is cancelled before its peers, then each peer is cancelled and its kept
    // reference released. Pointers from nextPeer are invalid afterwards.
    dwq_connection_cancel(listener_);
    std::lock_guard<std::mutex> hold(lock_);
    for (dwq_connection_t peer : peers_) {
      dwq_connection_cancel(peer);
      dwq_release(peer);
    }
    dwq_release(listener_);
  }
  const std::string& name() const { return name_; }
  // The next peer (borrowed, kept until the listener ends), or NULL after 10 s.
  dwq_connection_t nextPeer() {
    std::unique_lock<std::mutex> hold(lock_);
    // The condition compares counts, so a peer that arrived before this call is found without
    // waiting. With two peers arrived and one handed out, 2 > 1 holds, the peer at index 1 is
    // returned and the count becomes 2.
    if (!arrived_.wait_for(hold, std::chrono::seconds(10), [&] { return peers_.size() > taken_; })) return nullptr;
    return peers_[taken_++];
  }

 private:
  std::string name_;
  dwq_connection_t listener_;
  // The lock guards the list of peers and the count of those handed out, which the handler and the
  // test use from different threads.
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<dwq_connection_t> peers_;
  size_t taken_ = 0;
};

TEST_F(CallerIdentityChildren, ChecksOfConnectionPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: its peers are root's children, whose entitlements are granted to root whatever a request reaches";
  // Made before the children, so that the service exists when they connect and the peers outlive
  // both of them.
  PeerListener listener("com.orvane.test.ident.peers");
  const std::vector<std::string> env = {"QB_IDENT_CHILD_SERVICE=" + listener.name()};
  // The second child starts only after the first one's peer has arrived. Peers are handed out in
  // order of arrival, so starting both at once could swap them.
  ChildRole free(programs().free, "connect", out("free-connect"), env);
  dwq_connection_t freePeer = listener.nextPeer();
  ASSERT_TRUE(freePeer);
  ChildRole boxed(programs().boxed, "connect", out("boxed-connect"), env);
  dwq_connection_t boxedPeer = listener.nextPeer();
  ASSERT_TRUE(boxedPeer);
  // The process ID confirms that the first peer really is the first child.
  ASSERT_EQ(dwq_connection_get_pid(freePeer), free.child().pid());

  Log::CaptureSink sink;
  Boolean sandboxed = 7, app = 7;
  _QBIsDWQConnectionSandboxed(boxedPeer, &sandboxed, &app);
  EXPECT_TRUE(sandboxed && app);
  _QBIsDWQConnectionSandboxed(freePeer, &sandboxed, &app);
  EXPECT_FALSE(sandboxed || app);
  EXPECT_TRUE(_QBDWQConnectionMayMapDatabase(freePeer));
  EXPECT_EQ(pathOf(kr::adopt(_QBCopyBundleURLForDWQConnection(boxedPeer, true))),
            (programs().store.dir.path() / "Boxed.app").string());

  // Allowed calls: only string elements that match exactly.
  for (auto [call, allowed] : {std::pair{"installThing", true}, {"removeThing", true}, {"install", false},
                               {"installThing ", false}, {"5", false}}) {
    SCOPED_TRACE(call);
    // "install" is only a beginning of an allowed name and "installThing " has a space too many,
    // so both are refused. "5" is refused because the list holds the number 5 and not a string.
    EXPECT_EQ(_QBCheckYNAllowedSPIForDWQConnection(freePeer, kr::makeString(call)), allowed);
    // The sandboxed child has no such list, so even the names allowed to the other child are
    // refused.
    EXPECT_FALSE(_QBCheckYNAllowedSPIForDWQConnection(boxedPeer, kr::makeString(call)));
  }

  // The DWQ checks read Boolean meanings; the remote-object check reads strings too.
  Ref<RZDWQConnection> rz = RZDWQConnection::initWithDWQConnection(freePeer);
  const struct {
    const char* name;
    bool dwq;
    bool rzdwq;
  } cases[] = {
      {"com.example.true", true, true},          {"com.example.five", true, true},
      {"com.example.nine-tenths", false, false}, {"com.example.string-true", false, false},
      {"com.example.string-yes", false, true},   {"com.example.absent", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<KRStringRef> name = kr::makeString(c.name);
    // The log is emptied before each check, so that every expectation covers the lines of one call
    // alone.
    sink.clear();
    EXPECT_EQ(_QBCheckEntitlementForDWQConnectionQuiet(freePeer, name), c.dwq);
    EXPECT_TRUE(sink.texts().empty());
    const std::string refusal = "Connection from process " + std::to_string(free.child().pid()) +
                                " does not have the required entitlement " + c.name;
    EXPECT_EQ(_QBCheckEntitlementForDWQConnection(freePeer, name), c.dwq);
    // A refusal logs exactly one line and a grant none; the quiet check above logs nothing in
    // either case.
    EXPECT_EQ(sink.texts(), c.dwq ? std::vector<std::string>{} : std::vector<std::string>{refusal});
    sink.clear();
    // Root's child: its entitlements are granted whatever the request reaches.
    EXPECT_EQ(_QBCheckEntitlementForDWQConnectionInScope(freePeer, name, DWQ_SCOPE_PEER_USER), c.dwq);
    sink.clear();
    EXPECT_EQ(_QBCheckEntitlementForRZDWQConnection(rz.get(), name), c.rzdwq);
    // For "com.example.string-yes" the two checks part: the DWQ check refuses and logs, while the
    // remote-object check grants and stays silent.
    EXPECT_EQ(sink.texts(), c.rzdwq ? std::vector<std::string>{} : std::vector<std::string>{refusal});
  }

  // This answer is a named state and not a Boolean: a value that is true is granted, an absent one
  // refused.
  EXPECT_EQ(rz->entitlementGrant("com.example.true"), DWQ_ENTITLEMENT_GRANTED);
  EXPECT_EQ(rz->entitlementGrant("com.example.absent"), DWQ_ENTITLEMENT_REFUSED);
  EXPECT_TRUE(rz->peerMayChangeSharedState());

  // Open access: both children's sandboxes allow "qbopen", with no log.
  sink.clear();
  EXPECT_TRUE(_QBCheckQBOpenAPIAccessForDWQConnection(freePeer));
  EXPECT_TRUE(_QBCheckQBOpenAPIAccessForDWQConnection(boxedPeer));
  EXPECT_TRUE(sink.texts().empty());
}

TEST_F(CallerIdentityChildren, OpenAccessWithoutAKnownPeerFallsToTheEntitlement) {
  // A client that has not connected has no peer yet: its token is all zeros
  // (process ID 0), so the sandbox is not asked and the entitlement decides.
  dwq_connection_t unconnected = dwq_connection_create_mach_service("com.orvane.test.ident.none", dispatch::Queue(), 0);
  Log::CaptureSink sink;
  EXPECT_FALSE(_QBCheckQBOpenAPIAccessForDWQConnection(unconnected));
  // The one logged line shows that the entitlement was really asked for after the sandbox was left
  // out, and the process ID 0 in it is that of the empty token.
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"Connection from process 0 does not have the required entitlement "
                                                   "com.orvane.private.quaybell.allowedtolaunchinothersessions"});
  // An unknown peer gets no database either; its user ID of zero does not make it count as root.
  EXPECT_FALSE(_QBDWQConnectionMayMapDatabase(unconnected));
  dwq_release(unconnected);
}

}  // namespace
