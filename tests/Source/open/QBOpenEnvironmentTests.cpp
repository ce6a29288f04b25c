// What an open passes on: the environment a launcher may set, the variables
// one target gets back, the requested slices, the documents' sandbox
// extensions, and the diagnostics table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Support/LogCapture.h"
#include "OpenTestValues.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "System/AuditToken.h"
#include "System/Sandbox.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/open/QBOpenDiagnostics.h"
#include "open/QBOpenEnvironment.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "Support/WaitUntil.h"

namespace {

using namespace Quaybell::Open;

using opentest::array;
using opentest::dict;
using opentest::number;
using opentest::str;

// Turns one entry into text so a table row can compare it with a plain literal. The three
// bracketed markers keep a missing dictionary, a missing name and a value of another type apart in
// a failure message. The value is only borrowed from the dictionary, so nothing is released here.
std::string valueOf(KRDictionaryRef environment, const char* name) {
  if (!environment) return "<no dictionary>";
  const auto value = static_cast<KRTypeRef>(KRDictionaryGetValue(environment, str(name).get()));
  if (!value) return "<none>";
  return KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value))) : "<other>";
}

// The request path's real calls for the test's life.
class RealRequestPath {
 public:
  // The calls are filled in first, then one entry may be wrapped, and only then is the set
  // installed. The installed set is shared by the process, so an object of this class has to
  // outlive the calls under test.
  explicit RealRequestPath(bool launcherListRestrictsNothing = false) {
    RoutingCalls calls;
    installRequestPathCalls(calls);
    // An entitled sandboxed launcher: its list restricts nothing, as if its
    // entitlements named every variable.
    if (launcherListRestrictsNothing) {
      // Copied out before the member is overwritten. A wrapper that called the member itself would
      // end up calling itself.
      auto real = calls.environmentEntryPermitted;
      // The fourth argument, the set of permissible names, is dropped and null is passed on, which
      // means no restriction. The checks on the name and the value still run in the real function.
      calls.environmentEntryPermitted = [real](KRTypeRef name, KRTypeRef value, const _QBLauncherOptions* o, KRSetRef) {
        return real(name, value, o, nullptr);
      };
    }
    setRoutingCalls(std::move(calls));
  }
  // Installs the unwrapped request path again, not whatever was installed before the constructor
  // ran. This keeps the wrapper out of later tests.
  ~RealRequestPath() {
    RoutingCalls calls;
    installRequestPathCalls(calls);
    setRoutingCalls(std::move(calls));
  }
};

// Launchers made here differ only in the sandbox flag, so a different result in a test comes from
// that flag alone.
kr::Ref<_QBLauncherOptions> launcher(bool sandboxed) {
  kr::Ref<_QBLauncherOptions> options = _QBLauncherOptions::initWithSelf();
  options->setLauncherPlatform(1);
  options->setLauncherShouldBeTreatedAsIfInSandbox(sandboxed);
  return options;
}

// ---- The launcher's environment ------------------------------------------------

TEST(LaunchEnvironment, WhatEachLauncherMayPass) {
  // HOME is set and TMPDIR is removed so that both outcomes of replacing a requested value with
  // this process's own can be seen: another value, or no entry at all.
  testsupport::ScopedEnv home("HOME", "/own/home");
  testsupport::ScopedEnv tmp("TMPDIR", nullptr);
  const kr::Ref<KRNumberRef> seven = number(7);
  const kr::Ref<KRDictionaryRef> requested = dict({
      {"HOME", str("/asked/home").get()},
      {"TMPDIR", str("/asked/tmp").get()},
      {"DYLD_INSERT_LIBRARIES", str("x").get()},
      {"LD_PRELOAD", str("/tmp/evil.so").get()},
      {"LD_LIBRARY_PATH", str("/tmp").get()},
      {"GLIBC_TUNABLES", str("glibc.malloc.check=3").get()},
      {"APP_SANDBOX_CONTAINER_ID", str("box").get()},
      {"DWQ_SERVICE_NAME", str("svc").get()},
      {"KRFIXED_USER_HOME", str("/fixed").get()},
      {"__DWQ_TRACE", str("1").get()},
      {"MallocStackLogging", str("1").get()},
      {"PLAIN", str("ok").get()},
      {"COUNT", seven.get()},
  });
  // The same request is judged for both kinds of launcher. APP_SANDBOX_CONTAINER_ID and COUNT are
  // dropped for both, so those two rules do not depend on the sandbox flag.
  const struct {
    const char* name;
    const char* sandboxed;  // the expected value for a sandboxed launcher
    const char* other;      // and for another one
  } rows[] = {
      {"HOME", "/own/home", "/asked/home"},       // a sandboxed launcher gets this process's own
      {"TMPDIR", "<none>", "/asked/tmp"},         // ... and none when this process has none
      {"DYLD_INSERT_LIBRARIES", "<none>", "x"},
      {"LD_PRELOAD", "<none>", "/tmp/evil.so"},   // the loader's variables: never from a sandbox
      {"LD_LIBRARY_PATH", "<none>", "/tmp"},
      {"GLIBC_TUNABLES", "<none>", "glibc.malloc.check=3"},
      {"APP_SANDBOX_CONTAINER_ID", "<none>", "<none>"},
      {"DWQ_SERVICE_NAME", "<none>", "svc"},
      {"KRFIXED_USER_HOME", "<none>", "/fixed"},
      {"__DWQ_TRACE", "<none>", "1"},
      {"MallocStackLogging", "<none>", "1"},
      {"PLAIN", "ok", "ok"},
      {"COUNT", "<none>", "<none>"},              // a value that is not a string
  };
  // The wrapper is needed here. Under its own list a sandboxed launcher passes nothing, so even
  // PLAIN would be missing and the rows could not show the rule for each name.
  RealRequestPath path(true);
  const kr::Ref<KRDictionaryRef> sandboxed = kr::adopt(copySanitizedEnvironment(requested.get(), launcher(true).get()));
  const kr::Ref<KRDictionaryRef> other = kr::adopt(copySanitizedEnvironment(requested.get(), launcher(false).get()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // For TMPDIR the sandboxed answer is the none marker although /asked/tmp was requested,
    // because the lookup in this process finds nothing to put in its place.
    EXPECT_EQ(valueOf(sandboxed.get(), row.name), row.sandboxed);
    EXPECT_EQ(valueOf(other.get(), row.name), row.other);
  }
  // No request gives no dictionary, which differs from the empty dictionary that is left when
  // every requested name is refused.
  EXPECT_EQ(copySanitizedEnvironment(nullptr, launcher(false).get()), nullptr);
}

// Uses the real calls without the wrapper, so the launcher's own list applies. HOME is gone too:
// the replacement by this process's value does not get round the list.
TEST(LaunchEnvironment, ASandboxedLauncherWithoutTheRightPassesNothing) {
  RealRequestPath path;
  const kr::Ref<KRDictionaryRef> requested = dict({{"PLAIN", str("ok").get()}, {"HOME", str("/h").get()}});
  const kr::Ref<KRDictionaryRef> kept = kr::adopt(copySanitizedEnvironment(requested.get(), launcher(true).get()));
  // The result must exist and be empty. Null would mean that there had been no request.
  ASSERT_TRUE(kept);
  EXPECT_EQ(KRDictionaryGetCount(kept.get()), 0);
}

// Calls the check directly with a set of its own, so no routing calls have to be installed. The
// return value and the log line are tested apart, because a refusal is silent when the target
// would see the same value anyway.
TEST(LaunchEnvironment, ARestrictedLauncherLosesOtherNamesAndSaysSoOnlyForAChange) {
  testsupport::ScopedEnv same("QB_TEST_SAME", "as here");
  testsupport::ScopedEnv differs("QB_TEST_DIFFERS", "here");
  // The leaked string gives the plain array a reference that lasts until the set has taken its own
  // through the type callbacks. The release afterwards balances the leak, and the set is then the
  // only owner made here.
  const kr::Ref<KRSetRef> permissible = [] {
    const void* names[] = {str("ALLOWED").leak()};
    KRSetRef set = KRSetCreate(nullptr, names, 1, &kKRTypeSetCallBacks);
    KRRelease(static_cast<KRTypeRef>(names[0]));
    return kr::adopt(set);
  }();
  const struct {
    const char* name;
    const char* value;
    bool passes, logged;
  } rows[] = {
      {"ALLOWED", "v", true, false},
      {"QB_TEST_DIFFERS", "asked", false, true},
      {"QB_TEST_SAME", "as here", false, false},
      {"QB_TEST_UNSET_HERE", "v", false, true},
  };
  const kr::Ref<_QBLauncherOptions> options = launcher(false);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new sink for each row, so a message logged for one name cannot satisfy the next.
    // QB_TEST_DIFFERS asks for "asked" where this process has "here" and is logged; QB_TEST_SAME
    // asks for the value already present and is not. A name unset here counts as a change.
    Log::CaptureSink sink;
    EXPECT_EQ(environmentEntryPermitted(str(row.name).get(), str(row.value).get(), options.get(), permissible.get()),
              row.passes);
    EXPECT_EQ(qbtest::logged(sink, "does not permit it to be set"), row.logged);
  }
  // No restriction: the name passes; no value: it never does.
  EXPECT_TRUE(environmentEntryPermitted(str("ANY").get(), str("v").get(), options.get(), nullptr));
  // The missing value decides even though the null set restricts nothing.
  EXPECT_FALSE(environmentEntryPermitted(str("ANY").get(), nullptr, options.get(), nullptr));
}

TEST(LaunchEnvironment, ThisProcessesValueAsText) {
  testsupport::ScopedEnv set("QB_TEST_VALUE", "w\xc3\xa4rme");
  // The byte e4 opens a three-byte UTF-8 sequence, but the r after it is no continuation byte, so
  // decoding as UTF-8 has to fail.
  testsupport::ScopedEnv latin("QB_TEST_LATIN", "w\xe4rme");  // not UTF-8: the 8-bit encoding
  testsupport::ScopedEnv unset("QB_TEST_UNSET", nullptr);
  const kr::Ref<KRStringRef> value = kr::adopt(copyEnvString(str("QB_TEST_VALUE").get()));
  ASSERT_TRUE(value);
  EXPECT_EQ(kr::utf8(value.get()), "w\xc3\xa4rme");
  const kr::Ref<KRStringRef> fallback = kr::adopt(copyEnvString(str("QB_TEST_LATIN").get()));
  ASSERT_TRUE(fallback);
  // In the 8-bit encoding each byte is one character: w, ä, r, m and e make 5. The length shows
  // that no byte was lost in the fallback.
  EXPECT_EQ(KRStringGetLength(fallback.get()), 5);
  // An unset variable and a null name both answer null, not an empty string.
  EXPECT_FALSE(copyEnvString(str("QB_TEST_UNSET").get()));
  EXPECT_FALSE(copyEnvString(nullptr));
}

TEST(LaunchEnvironment, TheTargetGetsItsVariablesBackOnlyWithAllFour) {
  const kr::Ref<KRDictionaryRef> sanitized = dict({{"PLAIN", str("ok").get()}});
  const kr::Ref<KRDictionaryRef> allFour = dict({{"SHOWING_ONBOARDING_ALERT", str("1").get()},
                                                 {"CLIENT_BUNDLE_DISPLAY_NAME", str("Client").get()},
                                                 {"CONTROL_MODE_STRING", str("mode").get()},
                                                 {"CLIENT_BUNDLE_IDENTIFIER", str("org.example.client").get()},
                                                 {"OTHER", str("no").get()}});
  // Lacks only CLIENT_BUNDLE_IDENTIFIER. That name is absent from the answer either way, so for
  // this row it is the pointer comparison at the end of the loop that proves the other three were
  // not restored.
  const kr::Ref<KRDictionaryRef> three = dict({{"SHOWING_ONBOARDING_ALERT", str("1").get()},
                                               {"CLIENT_BUNDLE_DISPLAY_NAME", str("Client").get()},
                                               {"CONTROL_MODE_STRING", str("mode").get()}});
  const struct {
    const char* name;
    const char* target;
    KRDictionaryRef requested;
    bool restored;
  } rows[] = {
      {"the target with all four", "com.orvane.TqViewSrvc", allFour.get(), true},
      {"the target with three", "com.orvane.TqViewSrvc", three.get(), false},
      {"the target without a request", "com.orvane.TqViewSrvc", nullptr, false},
      {"the target in another case", "com.orvane.tqviewsrvc", allFour.get(), false},
      {"another application", "org.example.app", allFour.get(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<KRDictionaryRef> holder;
    // The answer is a plain pointer that is not released here. The holder is there to own a newly
    // made dictionary, so it must live as long as the answer is read.
    const KRDictionaryRef answer = launchEnvironmentForTarget(sanitized.get(), row.requested, str(row.target).get(), &holder);
    EXPECT_EQ(valueOf(answer, "PLAIN"), "ok");
    EXPECT_EQ(valueOf(answer, "CLIENT_BUNDLE_IDENTIFIER"), row.restored ? "org.example.client" : "<none>");
    // Even the target with all four gets no other name from the request: OTHER was asked for and
    // stays out.
    EXPECT_EQ(valueOf(answer, "OTHER"), "<none>");
    // When nothing is restored the sanitized dictionary itself comes back, not an equal copy. A
    // restored answer must be another object, which leaves the sanitized one unchanged; PLAIN is
    // carried over in both cases.
    EXPECT_EQ(answer == sanitized.get(), !row.restored);
  }
}

// ---- Slices ---------------------------------------------------------------------

TEST(RequestedSlices, OptionsWinThenTheParametersKnownNames) {
  // The lookups are kept as pointers because the rows compare slices by identity, not by content.
  // A null here would make those comparisons meaningless, hence the assertion below.
  const QBSliceInfo* arm = QBSliceInfoForCPUTypeString(str("arm64").get());
  const QBSliceInfo* intel = QBSliceInfoForCPUTypeString(str("x86_64").get());
  ASSERT_TRUE(arm && intel);
  const kr::Ref<KRNumberRef> seven = number(7);
  // Four wishes shrink to two: the number is not a name and pdp11 is not a known one. The rest
  // keep their order, so x86_64 comes before arm64 in the expected slices.
  const kr::Ref<KRArrayRef> wishes = array({str("x86_64").get(), seven.get(), str("pdp11").get(), str("arm64").get()});
  const kr::Ref<KRArrayRef> optionSlices = array({arm});
  const kr::Ref<KRArrayRef> noSlices = array({});

  QBApplicationParameters_V1 withWishes{};
  withWishes.version = 1;
  withWishes.architectures = wishes.get();
  // The copy still carries the architectures pointer, so only the version number can make the
  // function ignore it.
  QBApplicationParameters_V1 versionZero = withWishes;
  versionZero.version = 0;  // has no architectures field
  QBApplicationParameters_V1 without{};
  without.version = 1;

  const kr::Ref<_QBOpen2Options> chosen = _QBOpen2Options::init();
  chosen->setRequestedArchitectures(optionSlices.get());
  const kr::Ref<_QBOpen2Options> emptyChoice = _QBOpen2Options::init();
  emptyChoice->setRequestedArchitectures(noSlices.get());
  const kr::Ref<_QBOpen2Options> none = _QBOpen2Options::init();

  const struct {
    const char* name;
    const QBApplicationParameters_V1* params;
    const _QBOpen2Options* options;
    std::vector<const QBSliceInfo*> expected;
    // Tells an empty array from null. The options' empty list is an answer with no slices, while a
    // request without wishes gives no array at all.
    bool answered;
  } rows[] = {
      {"the options' slices", &withWishes, chosen.get(), {arm}, true},
      {"the options' empty list still wins", &withWishes, emptyChoice.get(), {}, true},
      {"the known names of the parameters", &withWishes, none.get(), {intel, arm}, true},
      {"no options at all", &withWishes, nullptr, {intel, arm}, true},
      {"a version-0 record", &versionZero, none.get(), {}, false},
      {"no wishes", &without, none.get(), {}, false},
      {"no parameters", nullptr, nullptr, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const kr::Ref<KRArrayRef> slices = kr::adopt(requestedSlicesForAppParamsAndOpen2Options(row.params, row.options));
    ASSERT_EQ(bool(slices), row.answered);
    if (!slices) continue;
    // The counts must agree before the loop below indexes the array by the expected size.
    ASSERT_EQ(size_t(KRArrayGetCount(slices.get())), row.expected.size());
    for (size_t i = 0; i < row.expected.size(); ++i)
      EXPECT_EQ(KRArrayGetValueAtIndex(slices.get(), KRIndex(i)), row.expected[i]) << i;
  }
}

// The launch reads slices, never the parameters' names: a request with
// architecture names reaches the launch as slice objects.
TEST(RequestedSlices, TheLaunchGetsSliceObjects) {
  QBOpenState state;
  const kr::Ref<KRArrayRef> wishes = array({str("arm64").get()});
  state.appParams.version = 1;
  state.appParams.architectures = wishes.get();
  std::optional<audit_token_t> token;
  const OpenAppRequest request = requestOf(state, token);
  ASSERT_TRUE(request.slices);
  ASSERT_EQ(KRArrayGetCount(request.slices), 1);
  // Identity with the looked-up slice proves that the name was converted on the way; a string
  // passed through would be a different object.
  EXPECT_EQ(KRArrayGetValueAtIndex(request.slices, 0), QBSliceInfoForCPUTypeString(str("arm64").get()));
}

// ---- Sandbox extensions of documents ---------------------------------------------

TEST(DocumentSandboxExtension, TheAnswerFollowsWhatTheTokensProcessMayDo) {
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "doc.txt").string();
  std::ofstream(file) << "text";
  // The path goes in as bytes with an explicit length, and the last argument says that it is not a
  // directory. That holds for the root folder below too, so the root has to be recognised by its
  // path.
  auto fileURL = [](const std::string& path) {
    return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                             KRIndex(path.size()), false));
  };
  // Options made for this process carry its own audit token, which lets the test ask what this
  // process itself may do.
  const std::optional<audit_token_t> self = _QBLauncherOptions::initWithSelf()->launcherAuditToken();
  ASSERT_TRUE(self);

  // This (unsandboxed) process may write the document: a read-write token.
  const kr::Ref<KRURLRef> document = fileURL(file);
  Log::CaptureSink sink;
  // The result is the set of options for the bookmark. 0 means a read-write extension was stored
  // on the URL as a resource property, and 0x20000000 means that none was added. Which one comes
  // depends on the machine, so both are accepted, each with its own log line.
  const uint64_t options = URLSetSandboxExtensionForRealPathAndAuditToken(document.get(), *self);
  kr::Ref<const kr::Object> readWrite, readOnly;
  KRTypeRef value = nullptr;
  if (options == 0) {
    ASSERT_TRUE(KRURLCopyResourcePropertyForKey(document.get(), readWriteSandboxExtensionKey(), &value, nullptr));
    // The copy call hands over a reference, which is adopted at once so that a failing assertion
    // below does not leak it.
    const kr::Ref<KRTypeRef> held = kr::adopt(value);
    ASSERT_TRUE(held && KRGetTypeID(held.get()) == KRDataGetTypeID());
    const auto data = static_cast<KRDataRef>(held.get());
    // There must be at least one byte besides the final NUL. This also keeps the index of the last
    // byte in range.
    ASSERT_GT(KRDataGetLength(data), 1);
    EXPECT_EQ(KRDataGetBytePtr(data)[KRDataGetLength(data) - 1], 0);  // with its NUL
    EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Allowing bookmark to add sandbox extension for"));
  } else {
    // No extension could be issued here (no user secret): the bookmark goes
    // on without a scope.
    EXPECT_EQ(options, 0x20000000u);
    EXPECT_TRUE(qbtest::logged(sink, "Failed to generate read-write sandbox extension"));
  }

  // Both rows end in the same number, so the log line tells which check stopped them. The root is
  // refused with a token that could write the document, and the document is refused with an empty
  // token, so each row has one cause.
  const struct {
    const char* name;
    std::string path;
    audit_token_t token;
    const char* logLine;
  } rows[] = {
      {"the root folder", "/", *self, "Not adding sandbox extension for an open of the root directory."},
      {"a token of no process", file, audit_token_t{}, "checking if audit token can perform file-read-data"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Log::CaptureSink rowSink;
    const kr::Ref<KRURLRef> target = fileURL(row.path);
    EXPECT_EQ(URLSetSandboxExtensionForRealPathAndAuditToken(target.get(), row.token), 0x20000000u);
    EXPECT_TRUE(qbtest::logged(rowSink, row.logLine));
    // The variable may still hold the pointer from the first part, whose reference is already
    // gone. Without the reset, a lookup that leaves it untouched would lead to a second release
    // below.
    value = nullptr;
    // A failed lookup and a successful one with a null value both count as no extension.
    EXPECT_FALSE(KRURLCopyResourcePropertyForKey(target.get(), readWriteSandboxExtensionKey(), &value, nullptr) && value);
    if (value) KRRelease(value);
  }
}

// A sandboxed process (a copy of sleep signed with the sandbox entitlement)
// may read the system's programs but write none of them, and may not read
// this test's own folder.
TEST(DocumentSandboxExtension, ASandboxedProcessGetsReadOnlyOrNothing) {
  signtest::TestTrustStore trust;
  const std::filesystem::path sleeper = trust.dir.path() / "sleeper";
  std::filesystem::copy_file("/bin/sleep", sleeper);
  const kr::Ref<KRDictionaryRef> entitlements =
      signtest::entitlements({{"com.orvane.security.app-sandbox", kKRBooleanTrue}});
  // The copy is signed before the fork, because the entitlements have to be in place when the
  // child starts the program.
  ASSERT_EQ(signtest::sign(sleeper, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child only replaces itself. If that fails, _exit ends it without running the test
  // framework's cleanup a second time. The 30 seconds limit its life should the parent never get
  // to kill it.
  if (pid == 0) {
    execl(sleeper.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the child runs the signed program.
  EXPECT_TRUE(qbtest::waitUntil([&] {
    // With an error code a link that cannot be read gives an empty path and another try, where the
    // other overload would throw.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == sleeper;
  }));
  const std::optional<audit_token_t> token = sys::auditTokenForPid(pid);
  // A null operation asks whether the process is sandboxed at all, not whether it may do one
  // particular thing.
  const bool sandboxed = token && sandbox_check_by_audit_token(*token, nullptr, SANDBOX_FILTER_NONE) == 1;

  testsupport::TempDir dir;
  const std::string own = (dir.path() / "own.txt").string();
  std::ofstream(own) << "text";
  // Resolves links, since /bin/sleep may lead elsewhere and the extension is for the real path.
  const std::string system = std::filesystem::canonical("/bin/sleep").string();
  auto fileURL = [](const std::string& path) {
    return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                             KRIndex(path.size()), false));
  };
  uint64_t ownAnswer = 0, systemAnswer = 0;
  std::vector<std::string> logs;
  kr::Ref<KRURLRef> systemURL = fileURL(system);
  // The questions are asked while the child is alive, because the token stands for a running
  // process. The messages are copied out since the sink ends with this block.
  if (sandboxed) {
    Log::CaptureSink sink;
    ownAnswer = URLSetSandboxExtensionForRealPathAndAuditToken(fileURL(own).get(), *token);
    systemAnswer = URLSetSandboxExtensionForRealPathAndAuditToken(systemURL.get(), *token);
    logs = sink.texts();
  }
  // The child is killed and reaped before the skip and before the assertions, as both can leave
  // the function early and would otherwise leave a process behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!sandboxed) GTEST_SKIP() << "the signed copy does not run sandboxed here";

  auto logged = [&](const std::string& text) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(ownAnswer, 0x20000000u);
  EXPECT_TRUE(logged("because audit token does not have access to item"));
  EXPECT_TRUE(logged("Only including a read-only extension"));
  KRTypeRef value = nullptr;
  // 0x40000000 is the answer for a read-only extension, which is stored under its own key. The
  // read-write key is checked after both branches, because the sandboxed process may not write the
  // file in either case.
  if (systemAnswer == 0x40000000u) {
    ASSERT_TRUE(KRURLCopyResourcePropertyForKey(systemURL.get(), readOnlySandboxExtensionKey(), &value, nullptr));
    ASSERT_TRUE(value);
    EXPECT_EQ(KRGetTypeID(value), KRDataGetTypeID());
    KRRelease(value);
  } else {
    // No token could be issued here: the bookmark goes on without a scope.
    EXPECT_EQ(systemAnswer, 0x20000000u);
    EXPECT_TRUE(logged("Failed to generate read-only sandbox extension"));
  }
  // The pointer released above is cleared first, so the check below cannot mistake it for a value
  // found by the lookup.
  value = nullptr;
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(systemURL.get(), readWriteSandboxExtensionKey(), &value, nullptr) && value);
}

// ---- Diagnostics ----------------------------------------------------------------

TEST(OpenDiagnostics, TheTableByType) {
  // A table of its own, apart from the one behind the free functions. While it is empty even type
  // 0 answers null, not an empty dictionary.
  DiagnosticsTable table;
  EXPECT_EQ(table.copy(1), nullptr);
  EXPECT_EQ(table.copy(0), nullptr);
  const kr::Ref<KRNumberRef> flags = number(0x10000);
  table.set(_QBOpen2DiagnosticsLaunchFlags, flags.get());
  // The number is a temporary that ends with this statement, so the table has to keep its own
  // reference.
  table.set(_QBOpen2DiagnosticsRoleMask, number(14).get());
  const kr::Ref<KRTypeRef> read = kr::adopt(table.copy(_QBOpen2DiagnosticsLaunchFlags));
  EXPECT_TRUE(KREqual(read.get(), flags.get()));

  // Type 0 answers a copy of the whole table, which later writes leave alone.
  const kr::Ref<KRTypeRef> whole = kr::adopt(table.copy(0));
  ASSERT_TRUE(whole && KRGetTypeID(whole.get()) == KRDictionaryGetTypeID());
  EXPECT_EQ(KRDictionaryGetCount(static_cast<KRDictionaryRef>(whole.get())), 2);
  // The table now has three types while the earlier copy still has two, which shows that the copy
  // does not share storage with the table.
  table.set(_QBOpen2DiagnosticsEnvironment, dict({}).get());
  EXPECT_EQ(KRDictionaryGetCount(static_cast<KRDictionaryRef>(whole.get())), 2);

  // Sent events are appended in sending order.
  table.append(_QBOpen2DiagnosticsSentEvents, str("first").get());
  table.append(_QBOpen2DiagnosticsSentEvents, str("second").get());
  const kr::Ref<KRTypeRef> sent = kr::adopt(table.copy(_QBOpen2DiagnosticsSentEvents));
  ASSERT_TRUE(sent && KRGetTypeID(sent.get()) == KRArrayGetTypeID());
  EXPECT_TRUE(KREqual(sent.get(), array({str("first").get(), str("second").get()}).get()));

  // Type 0 replaces the table; none clears it.
  const kr::Ref<KRNumberRef> key = number(5);
  const void* keys[] = {key.get()};
  const kr::Ref<KRStringRef> replaced = str("replaced");
  const void* values[] = {replaced.get()};
  const kr::Ref<KRDictionaryRef> replacement = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  table.set(0, replacement.get());
  // The replacement holds key 5 alone. The earlier entries are gone rather than merged with it.
  EXPECT_EQ(table.copy(1), nullptr);
  const kr::Ref<KRTypeRef> five = kr::adopt(table.copy(5));
  EXPECT_TRUE(KREqual(five.get(), str("replaced").get()));
  table.set(0, nullptr);
  EXPECT_EQ(table.copy(5), nullptr);
}

TEST(OpenDiagnostics, WritersOnManyThreadsLoseNothing) {
  DiagnosticsTable table;
  // Each thread appends 200 numbers, numbered without overlap: thread 3 at step 5 appends 605.
  // With 8 threads the total must be 1600.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kEach; ++i) {
        table.append(_QBOpen2DiagnosticsSentEvents, number(t * kEach + i).get());
        table.set(_QBOpen2DiagnosticsLaunchFlags, number(i).get());
        // Copies the whole table while other threads change it, so reading is tested against both
        // kinds of write. The copy is owned by the caller and released at once.
        KRTypeRef whole = table.copy(0);
        if (whole) KRRelease(whole);
      }
    });
  for (std::thread& thread : threads) thread.join();
  const kr::Ref<KRTypeRef> sent = kr::adopt(table.copy(_QBOpen2DiagnosticsSentEvents));
  ASSERT_TRUE(sent);
  // Only the count is checked, since the order between threads is not fixed. An append that read
  // the old array and wrote back over another thread's would leave fewer than 1600.
  EXPECT_EQ(KRArrayGetCount(static_cast<KRArrayRef>(sent.get())), kThreads * kEach);
}

// Goes through the free functions and not a local table, because they are what asks whether the
// harness is running. Setting and appending are both dropped, so the single type and the whole
// table read as null.
TEST(OpenDiagnostics, NothingIsRecordedOutsideTheTestHarness) {
  // This test program is not the harness.
  _QBOpen2SetDiagnostics(_QBOpen2DiagnosticsLaunchFlags, number(1).get());
  appendOpenDiagnostic(_QBOpen2DiagnosticsSentEvents, str("event").get());
  EXPECT_EQ(_QBOpen2CopyDiagnostics(_QBOpen2DiagnosticsLaunchFlags), nullptr);
  EXPECT_EQ(_QBOpen2CopyDiagnostics(0), nullptr);
}

TEST(OpenDiagnosticsDeathTest, TheWholeTableIsOnlyEverADictionary) {
  // This style starts the test program anew for the dying statement instead of continuing in a
  // bare fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DiagnosticsTable table;
        table.set(0, str("not a table").get());
      },
      "Attempted to set entire diagnostics dictionary to an object that wasn't a dictionary.");
}

}  // namespace
