// The hand-over of a launch to the process-lifecycle framework: what the
// launched process gets, the stopped start, the request's errors, the
// identities, and a process without the framework.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Support/LogCapture.h"
#include "Support/StoppedProcess.h"
#include "Support/RunSelf.h"
#include "LaunchTestValues.h"
#include "TaskmereFramework.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so a report that was never written shows
// up as a text mismatch, not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A null string becomes empty text, so callers can compare or print an absent value without a
// check of their own.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string(); }

// A pidfd becomes readable when its process ends, so polling it waits for the exit without reaping
// the process. A timeout (0) and a failed poll (-1) both answer false.
bool exitsWithin(int pidfd, int milliseconds) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// The temporary string made from the path lives until the end of the full expression, which is
// long enough for the create call to read it through the bare pointer.
kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, false));
}

// The null context, zero id and null data select the path without an application record. The label
// then comes from the identifier, so the fixed /bin/sh does not matter to launches that run
// another executable.
kr::Ref<WQFProcessIdentity> unbundled(KRStringRef identifier = KRSTR("com.example.Fixture")) {
  return constructWQFIdentityFromBundleData(nullptr, 0, nullptr, identifier, KRSTR("/bin/sh"), false, false);
}

// Holds the results of one launch as owning references, so the process handle, assertion and error
// stay usable after the helper that made them returns.
struct Launched {
  kr::Ref<WQFProcessHandle> process;
  kr::Ref<WQFAssertion> assertion;
  kr::Ref<const RZError> error;
};

// Starts an executable under a fresh unbundled identity with a fixed ASN. The parts 0 and 0x1234
// are what the log prints as "0x0-0x1234", which the first test looks for. The identity and the
// ASN are released on return; the assertion and error are filled in through the addresses of the
// result's own fields.
Launched launch(KRStringRef executable, KRArrayRef arguments, KRDictionaryRef environment, int32_t flags,
                const _QBOpen2Options* options = nullptr, KRDictionaryRef constraint = nullptr) {
  Launched l;
  const kr::Ref<WQFProcessIdentity> identity = unbundled();
  const kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, 0x1234));
  l.process = launchThruTaskmere(identity.get(), executable, nullptr, KRSTR("com.example.Fixture"), asn.get(),
                                 arguments, environment, nullptr, options, nullptr, flags, nullptr, constraint, false,
                                 &l.assertion, &l.error);
  return l;
}

// Proves both halves of a stopped start: no output exists while the process is stopped, and after
// SIGCONT the output shows exactly the arguments, environment, directory and stream that were
// asked for.
TEST(LaunchThruTaskmere, AStoppedProcessGetsItsArgumentsEnvironmentAndStreamsOnlyOnceContinued) {
  ASSERT_TRUE(launchtest::useTaskmere());
  TempDir dir;
  const fs::path report = dir.path() / "report";
  const fs::path out = dir.path() / "out";
  // The script writes its name, arguments, environment and directory.
  const std::string script = "{ echo \"$0|$1\"; env | sort | grep -v '^PWD=\\|^SHLVL=\\|^_='; pwd; } > " +
                             report.string() + "; echo to-standard-output";
  const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
  options->setStdOutPath(fileURL(out.string()).get());
  // An https URL names no local file to write to. The launch is still expected to succeed without
  // an error.
  options->setStdErrPath(kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/err"), nullptr)).get());
  Log::CaptureSink sink;
  // With -c, the shell takes the word after the script as $0 and the next as $1, so the report
  // begins "qb-fixture|first argument". The spaces inside that argument and inside GREETING would
  // reveal any splitting on the way. PATH is needed for the script to find env, sort and grep.
  const Launched l =
      launch(KRSTR("/bin/sh"), launchtest::stringArray({"-c", script.c_str(), "qb-fixture", "first argument"}).get(),
             launchtest::stringDictionary({{"GREETING", "hello world"}, {"PATH", "/usr/bin:/bin"}}).get(),
             kWQFSpawnFlagStartStopped, options.get());
  // This has to be an ASSERT, because the checks below dereference the process handle.
  ASSERT_TRUE(l.process) << (l.error ? text(kr::adopt(KRCopyDescription(l.error.get())).get()) : "no error");
  EXPECT_FALSE(l.error);
  ASSERT_TRUE(l.assertion);
  EXPECT_TRUE(l.assertion->isValid());
  EXPECT_EQ(audit_token_to_pid(l.process->auditToken()), l.process->pid());
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Launching com.example.Fixture 0x0-0x1234 with stdin=")) << "stdout is set";

  // Stopped, it runs nothing until continued: no pause would show more.
  EXPECT_EQ(qbtest::processState(l.process->pid()), 'T');
  EXPECT_FALSE(fs::exists(report)) << "a stopped process runs nothing";
  // Signalling through the pidfd reaches this very process even if its pid number were reused.
  // With a null siginfo and no flags the call acts like kill().
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, l.process->pidfd(), SIGCONT, nullptr, 0u), 0);
  // The files are read only after the exit; sooner, the report could be missing or half written.
  ASSERT_TRUE(exitsWithin(l.process->pidfd(), 10000));
  // The script filters out PWD, SHLVL and _, which a shell sets itself. What remains must be just
  // the two given variables, so anything inherited from the test process would fail here. The last
  // line is the output of pwd: the process runs in the root directory.
  EXPECT_EQ(readFile(report), "qb-fixture|first argument\nGREETING=hello world\nPATH=/usr/bin:/bin\n/\n");
  // The braces send everything else to the report, so only the final echo reaches the redirected
  // standard output.
  EXPECT_EQ(readFile(out), "to-standard-output\n");
  l.assertion->invalidate();
  EXPECT_FALSE(l.assertion->isValid());
}

// Each row makes one launch fail, either through an injected outcome or through input that is
// refused, and checks the error's domain, code and underlying POSIX code.
TEST(LaunchThruTaskmere, RefusedRequestsAnswerTheirErrorAndNoProcess) {
  ASSERT_TRUE(launchtest::useTaskmere());
  // The length is passed explicitly because the first byte is zero and would end a C string.
  const kr::Ref<KRDataRef> otherHash = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("\x00\xff"), 2));
  const void* hashes[] = {otherHash.get()};
  const kr::Ref<KRArrayRef> in = kr::adopt(KRArrayCreate(nullptr, hashes, 1, &kKRTypeArrayCallBacks));
  // Builds the nested form {"cdhash": {"$in": [hash]}}, which is well formed but lists a hash that
  // /bin/true does not have.
  kr::Ref<KRMutableDictionaryRef> cdhash = launchtest::newDictionary();
  KRDictionarySetValue(cdhash.get(), KRSTR("$in"), in.get());
  kr::Ref<KRMutableDictionaryRef> constraint = launchtest::newDictionary();
  KRDictionarySetValue(constraint.get(), KRSTR("cdhash"), cdhash.get());
  // Here "cdhash" maps straight to a string instead of a dictionary with "$in", so the constraint
  // is malformed and not merely unmatched. The expected codes differ: invalid parameters here,
  // launch prevented above.
  kr::Ref<KRMutableDictionaryRef> badConstraint = launchtest::newDictionary();
  KRDictionarySetValue(badConstraint.get(), KRSTR("cdhash"), KRSTR("00ff"));
  kr::Ref<KRMutableDictionaryRef> badEnvironment = launchtest::newDictionary();
  // Reuses the array as an environment value, since any value that is not a string serves.
  KRDictionarySetValue(badEnvironment.get(), KRSTR("N"), in.get());

  struct Case {
    const char* name;
    int injectedCode;  // -1: none
    int injectedPOSIX;
    KRStringRef executable;
    KRDictionaryRef environment;
    KRDictionaryRef constraint;
    int64_t code;
    int64_t posix;  // 0: no underlying error
  };
  // In the first row, code 5 with POSIX 4 must come back as kWQFRequestErrorFailed wrapping an
  // underlying error of code 4. An injected code of 0 still has to yield an error object and no
  // process.
  const Case cases[] = {
      {"failed, interrupted", 5, 4, KRSTR("/bin/true"), nullptr, nullptr, kWQFRequestErrorFailed, 4},
      {"failed, bad executable", 5, 80, KRSTR("/bin/true"), nullptr, nullptr, kWQFRequestErrorFailed, 80},
      {"denied", 4, 0, KRSTR("/bin/true"), nullptr, nullptr, kWQFRequestErrorDenied, 0},
      {"already running", 2, 0, KRSTR("/bin/true"), nullptr, nullptr, kWQFRequestErrorAlreadyRunning, 0},
      {"launch prevented", 7, 0, KRSTR("/bin/true"), nullptr, nullptr, kWQFRequestErrorLaunchPrevented, 0},
      {"no error code", 0, 0, KRSTR("/bin/true"), nullptr, nullptr, kWQFRequestErrorNone, 0},
      {"an executable that does not resolve", -1, 0, KRSTR("/nonexistent/qb"), nullptr, nullptr,
       kWQFRequestErrorInvalidParameters, 0},
      {"an environment value that is not a string", -1, 0, KRSTR("/bin/true"), badEnvironment.get(), nullptr,
       kWQFRequestErrorInvalidParameters, 0},
      {"a hash the executable does not have", -1, 0, KRSTR("/bin/true"), nullptr, constraint.get(),
       kWQFRequestErrorLaunchPrevented, 0},
      {"a hash constraint that is not a set", -1, 0, KRSTR("/bin/true"), nullptr, badConstraint.get(),
       kWQFRequestErrorInvalidParameters, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero is a real outcome to inject, so the test is >= 0 and -1 marks "none". Nothing here
    // clears an injected outcome, so the later -1 rows rely on it not carrying over to them.
    if (c.injectedCode >= 0) launchtest::injectRequestOutcome(c.injectedCode, c.injectedPOSIX);
    // A new sink for each row keeps messages of earlier rows from satisfying the log checks.
    Log::CaptureSink sink;
    const Launched l = launch(c.executable, nullptr, c.environment, kWQFSpawnFlagStartStopped, nullptr, c.constraint);
    EXPECT_FALSE(l.process);
    EXPECT_FALSE(l.assertion) << "a failed request hands out no assertion";
    ASSERT_TRUE(l.error);
    EXPECT_EQ(text(l.error->domain()), "WQFRequestErrorDomain");
    EXPECT_EQ(l.error->code(), c.code);
    const RZError* underlying = l.error->underlyingError();
    // A missing underlying error counts as 0, which is how the table spells "none".
    EXPECT_EQ(underlying ? underlying->code() : 0, c.posix);
    if (underlying) {
      EXPECT_EQ(text(underlying->domain()), text(RZPOSIXErrorDomain));
    }
    EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: WQFLaunchRequest FAILURE"));
    // Checked in both directions: the log mentions a constraint exactly when the row passes one,
    // even a malformed one.
    EXPECT_EQ(qbtest::logged(sink, "with constraint"), c.constraint != nullptr);
  }
  // Without an error out-parameter the failure is not logged; an empty
  // constraint is no constraint.
  launchtest::injectRequestOutcome(4, 0);
  Log::CaptureSink sink;
  kr::Ref<WQFAssertion> assertion;
  const kr::Ref<WQFProcessIdentity> identity = unbundled();
  EXPECT_FALSE(launchThruTaskmere(identity.get(), KRSTR("/bin/true"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, 0, nullptr, launchtest::newDictionary().get(), false,
                                  &assertion, nullptr));
  EXPECT_FALSE(assertion);
  EXPECT_FALSE(qbtest::logged(sink, "LAUNCH: WQFLaunchRequest FAILURE"));
  EXPECT_FALSE(qbtest::logged(sink, "with constraint"));
}

// Checks how the job label is put together when there is no record to take an identity from.
TEST(ConstructWQFIdentity, WithoutBundleDataAnIdentityOfTheJobLabel) {
  ASSERT_TRUE(launchtest::useTaskmere());
  struct Case {
    const char* name;
    KRStringRef identifier;
    bool unique;
    std::string label;
  };
  const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
  // The label ends in "-" for a plain identifier and in a UUID when a unique one is asked for.
  // Without an identifier, the last component of /bin/sh gives "sh", and a UUID follows even
  // though unique is false.
  const Case cases[] = {
      {"identifier", KRSTR("com.example.Fixture"), false, "application\\.com\\.example\\.Fixture\\.-"},
      {"identifier, unique", KRSTR("com.example.Fixture"), true, "application\\.com\\.example\\.Fixture\\." + uuid},
      {"executable name", nullptr, false, "application\\.sh\\." + uuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    const kr::Ref<WQFProcessIdentity> identity = constructWQFIdentityFromBundleData(
        nullptr, 0, nullptr, c.identifier, KRSTR("/bin/sh"), c.unique, false);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->isUnbundled());
    EXPECT_FALSE(identity->hasConsistentHovendJob()) << "only a record's identity names a job of its own";
    // regex_match must cover the whole label, so extra text at either end fails; the dots are
    // escaped to match only dots.
    EXPECT_TRUE(std::regex_match(text(identity->jobLabel()), std::regex(c.label))) << text(identity->jobLabel());
    EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Launching with unbundled process identity"));
  }
}

// Without the framework nothing is launched and nothing is reported.
QB_TEST_ROLE_MAIN(withoutTaskmere) {
  // Without the framework this is expected to be null already, and the launch below is handed that
  // null identity.
  const kr::Ref<WQFProcessIdentity> identity = unbundled();
  kr::Ref<WQFAssertion> assertion;
  kr::Ref<const RZError> error;
  const kr::Ref<WQFProcessHandle> process =
      launchThruTaskmere(identity.get(), KRSTR("/bin/true"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, 0, nullptr, nullptr, false, &assertion, &error);
  // Reports everything in one line for the parent test to compare. The exit status is 0 whatever
  // was found, so the verdict lies in this text.
  qbtest::say(std::string("identity=") + (identity ? "1" : "0") + " process=" + (process ? "1" : "0") +
              " assertion=" + (assertion ? "1" : "0") + " error=" + (error ? "1" : "0") +
              " domain=" + (getWQFRequestErrorDomain() ? "1" : "0") + "\n");
  return 0;
}

// The other tests call useTaskmere() in this process, so the missing framework is tried in a
// separate run of the test program whose QB_ROOT is an empty directory.
TEST(LaunchThruTaskmere, WithoutTheFrameworkNothingIsLaunchedOrReported) {
  TempDir emptyRoot;
  const qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=withoutTaskmere", "QB_ROOT=" + emptyRoot.path().string()});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, "identity=0 process=0 assertion=0 error=0 domain=0\n");
}

}  // namespace

#include "Source/records/ApplicationRecordFixture.h"

namespace {

// With bundle data the identity is the one the framework derives from the
// application record, which names a job of its own; without a record (or
// when forced) it is an unbundled one.
class RecordIdentity : public recordstest::ApplicationRecordTest {};

// Uses one registered unit for three outcomes: the record's identity, a forced unbundled one, and
// the fallback when the record cannot be made.
TEST_F(RecordIdentity, ARegisteredApplicationRunsUnderItsRecordsIdentity) {
  ASSERT_TRUE(launchtest::useTaskmere());
  const QBBundleData made = unit("com.example.App");
  const QBBundleID id = add(made);
  const QBBundleData* data = _QBBundleGet(context_.db.get(), id);
  ASSERT_TRUE(data);
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique);
    Log::CaptureSink sink;
    const kr::Ref<WQFProcessIdentity> identity = constructWQFIdentityFromBundleData(
        &context_, id, data, KRSTR("com.example.App"), KRSTR("/Apps/App.app/App"), unique, false);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->isUnbundled());
    EXPECT_TRUE(identity->hasConsistentHovendJob());
    // Asking for a unique identity adds a "uuid=" part to the description; without the request it
    // must be absent.
    EXPECT_EQ(text(kr::adopt(KRCopyDescription(identity.get())).get()).find("uuid=") != std::string::npos, unique);
    EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Launching with process identity"));
  }
  // The last argument forces the unbundled form although the record exists. The label then has the
  // same shape as one made without bundle data.
  const kr::Ref<WQFProcessIdentity> forced = constructWQFIdentityFromBundleData(
      &context_, id, data, KRSTR("com.example.App"), KRSTR("/Apps/App.app/App"), false, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->isUnbundled());
  EXPECT_EQ(text(forced->jobLabel()), "application.com.example.App.-");

  // Data whose unit the database does not hold makes no record.
  Log::CaptureSink sink;
  // Only one unit was added, so id + 100 matches nothing while the data pointer itself stays
  // valid. The result is an unbundled identity and a log message, not null.
  const kr::Ref<WQFProcessIdentity> orphan = constructWQFIdentityFromBundleData(
      &context_, id + 100, data, KRSTR("com.example.App"), nullptr, false, false);
  ASSERT_TRUE(orphan);
  EXPECT_TRUE(orphan->isUnbundled());
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Unable to determine QBApplicationRecord for "));
}

}  // namespace
