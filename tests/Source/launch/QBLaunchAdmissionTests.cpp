// Admission steps that stand alone: where the executable lies, the template
// proxy's bundle path and arguments, and whether a running instance is used.
#include "FakeSessionTable.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchSandboxExtension.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using launchtest::FakeSessionTable;
using launchtest::asn;
using launchtest::str;
using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

const int32_t kSeven = 7;

// A null list gives an empty vector. A value of another type becomes "<other>" instead of being
// cast, so one that slips into a result shows up as a plain mismatch.
std::vector<std::string> texts(KRArrayRef list) {
  std::vector<std::string> out;
  for (KRIndex i = 0; list && i < KRArrayGetCount(list); ++i) {
    KRTypeRef v = KRArrayGetValueAtIndex(list, i);
    out.push_back(KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v))) : "<other>");
  }
  return out;
}

// The callbacks make the array retain its values, so it stays valid after the caller's own
// references end.
kr::Ref<KRArrayRef> array(std::vector<KRTypeRef> values) {
  std::vector<const void*> raw(values.begin(), values.end());
  return kr::adopt(KRArrayCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeArrayCallBacks));
}

// Keys are made on the spot and kept by the dictionary. The returned reference shares the one
// mutable object under an immutable type; nothing is copied.
kr::Ref<KRDictionaryRef> dictionary(std::vector<std::pair<const char*, KRTypeRef>> items) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [k, v] : items) KRDictionarySetValue(d, str(k), v);
  return kr::Ref<KRDictionaryRef>(d.get());
}

}  // namespace

// Containment is decided on resolved paths and whole path components. Equal paths pass as well,
// which lets a bare executable or an unregistered folder stand for its own bundle, but the
// relation runs one way: an executable may lie below the bundle, never the bundle below the
// executable.
TEST(ExecutableInBundle, OnlyTheBundleItselfOrAnExecutableBelowItsFolderPasses) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  // Tool.app2 is chosen because its path begins with the text of Tool.app: a plain prefix
  // comparison would take "Tool.app2/x" for something inside "Tool.app".
  for (const char* folder : {"Tool.app/Contents/HaldenOS", "Tool.app2"}) fs::create_directories(root / folder);
  for (const char* file : {"Tool.app/Contents/Tool", "Tool.app/Contents/HaldenOS/Tool", "Tool.app2/x", "outside"})
    std::ofstream(root / file) << "x";
  // The first two links sit inside the bundle and lead out of it, so they must fail although their
  // own paths look right. The other two name an item from outside and must pass, which requires
  // resolving the bundle path as well as the executable path.
  fs::create_symlink(root / "outside", root / "Tool.app/Contents/Link");
  fs::create_symlink(root / "Tool.app2/x", root / "Tool.app/escape");
  fs::create_symlink(root / "Tool.app2/x", root / "bare-link");
  fs::create_symlink(root / "Tool.app", root / "Tool-link.app");
  const std::string app = (root / "Tool.app").string();
  const auto at = [&](const char* relative) { return (root / relative).string(); };
  struct Case {
    const char* name;
    // An absent value is passed as a null string and leaves nothing to compare, so the status is
    // 0. A path that is given but does not exist is different: it fails with -10827 and logs which
    // of the two could not be resolved.
    std::optional<std::string> bundle, executable;
    OSStatus status;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"inside", app, app + "/Contents/Tool", 0, nullptr},
      {"deeper inside", app, app + "/Contents/HaldenOS/Tool", 0, nullptr},
      {"a bundle path with a trailing slash", app + "/", app + "/Contents/Tool", 0, nullptr},
      {"a sibling whose name begins with the bundle's", app, at("Tool.app2/x"), -10827, nullptr},
      {"a link inside that resolves outside", app, app + "/Contents/Link", -10827, nullptr},
      {"a link inside that leads to the sibling", app, app + "/escape", -10827, nullptr},
      {"the bundle folder named as its executable (an unregistered item)", app, app, 0, nullptr},
      {"a file that is both bundle and executable", at("Tool.app2/x"), at("Tool.app2/x"), 0, nullptr},
      {"a bare executable named through a link", at("bare-link"), at("Tool.app2/x"), 0, nullptr},
      {"a bundle named through a link", at("Tool-link.app"), app + "/Contents/Tool", 0, nullptr},
      {"a bare executable is no bundle of another", at("Tool.app2/x"), at("outside"), -10827, nullptr},
      {"a bundle's folder is not inside its executable", app + "/Contents/Tool", app, -10827, nullptr},
      {"a sibling's executable named through a link to the bundle", at("Tool-link.app"), at("Tool.app2/x"), -10827,
       nullptr},
      {"a missing executable", app, app + "/Contents/Missing", -10827, "failed to determine execPath"},
      {"an executable path that resolves nowhere", app, "/no/such/file", -10827, "failed to determine execPath"},
      {"a missing bundle", at("Missing.app"), app + "/Contents/Tool", -10827, "failed to determine nodePath"},
      {"no bundle path", std::nullopt, "/x", 0, nullptr},
      {"no executable path", app, std::nullopt, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case keeps a line logged by an earlier case from satisfying this one.
    Log::CaptureSink sink;
    const kr::Ref<KRStringRef> bundle = c.bundle ? str(c.bundle->c_str()) : kr::Ref<KRStringRef>();
    const kr::Ref<KRStringRef> executable = c.executable ? str(c.executable->c_str()) : kr::Ref<KRStringRef>();
    EXPECT_EQ(checkExecutableLiesInBundle(bundle.get(), executable.get()), c.status);
    if (c.logLine) {
      EXPECT_TRUE(qbtest::logged(sink, c.logLine));
    }
  }
}

// The path must be absolute, and no component may begin with a dot; that one rule covers ".", ".."
// and hidden folders such as ".hidden". The place does not matter: "/a/b-c/d" passes, though the
// test creates no such folder.
TEST(TemplateBundlePath, RefusesRelativeAndDottedPaths) {
  struct Case {
    const char* path;
    bool ok;
  };
  for (const Case c : {Case{"/Applications/Tool.app", true}, Case{"/Apps/Proxy.app", true}, Case{"/a/b-c/d", true},
                       Case{"", false}, Case{"Applications/Tool.app", false}, Case{"Apps/Proxy.app", false},
                       Case{"/Applications/./Tool.app", false}, Case{"/Apps/./Proxy.app", false},
                       Case{"/Applications/../etc", false}, Case{"/Apps/../etc", false}, Case{"/..", false},
                       Case{"/Applications/.hidden/Tool.app", false}, Case{"/Apps/.hidden", false}})
    EXPECT_EQ(isAcceptableTemplateBundlePath(str(c.path)), c.ok) << c.path;
  // The function takes any object, so it has to check the type before it reads the value as a
  // string; another type and null are both refused.
  EXPECT_FALSE(isAcceptableTemplateBundlePath(kKRBooleanTrue));
  EXPECT_FALSE(isAcceptableTemplateBundlePath(nullptr));
}

// The result is built from up to three parts: the default arguments, the listed ones with
// placeholders replaced, and the caller's. The first two each end in "--" when present. With
// defaults on, path "/T.app", no identifier and the caller's "doc.txt", a list holding only "-p"
// would give --bundlepath /T.app -- -p -- doc.txt.
TEST(TemplateArguments, DefaultsPlaceholdersAndTheCallersArguments) {
  const SandboxExtensionMaker extension = [](KRStringRef) -> KRStringRef {
    return KRStringCreateWithCString(nullptr, "TOKEN", kKRStringEncodingUTF8);
  };
  const SandboxExtensionMaker noExtension = [](KRStringRef) -> KRStringRef { return nullptr; };
  // Returns a boolean under the string type, owned like a real result, so that the code under test
  // must check the type before using it and still release it.
  const SandboxExtensionMaker notAString = [](KRStringRef) -> KRStringRef {
    return static_cast<KRStringRef>(KRRetain(kKRBooleanTrue));
  };
  kr::Ref<KRNumberRef> seven = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &kSeven));
  const int32_t zero = 0;
  kr::Ref<KRNumberRef> numberZero = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &zero));
  kr::Ref<KRArrayRef> a1 = array({KRSTR("a1")});
  kr::Ref<KRArrayRef> doc = array({KRSTR("doc.txt")});
  kr::Ref<KRArrayRef> mixedCaller = array({KRSTR("a1"), seven.get(), KRSTR("a2")});
  // The extension placeholder turns into "-" even when an extension is issued, and the number is
  // dropped without leaving a gap: this list gives -x and -.
  kr::Ref<KRArrayRef> listed = array({KRSTR("-x"), KRSTR("%%BUNDLEPATHSANDBOXEXTENSION%%"), seven.get()});
  kr::Ref<KRArrayRef> placeholders = array({KRSTR("%%BUNDLEPATH%%"), KRSTR("%%BUNDLEIDENTIFIER%%")});
  kr::Ref<KRArrayRef> all = array({KRSTR("-p"), KRSTR("%%BUNDLEPATH%%"), KRSTR("%%BUNDLEPATHSANDBOXEXTENSION%%"),
                                   KRSTR("%%BUNDLEIDENTIFIER%%"), kKRBooleanTrue});
  // Defaults are on unless this key turns them off, which a false boolean and a number zero both
  // do; a dictionary without the key keeps them.
  kr::Ref<KRDictionaryRef> noDefaults = dictionary({{"defaultarguments", kKRBooleanFalse}, {"arguments", listed}});
  kr::Ref<KRDictionaryRef> zeroDefaults = dictionary({{"defaultarguments", numberZero.get()}, {"arguments", listed}});
  kr::Ref<KRDictionaryRef> both = dictionary({{"arguments", placeholders}});
  kr::Ref<KRDictionaryRef> withDefaults = dictionary({{"arguments", all}});
  kr::Ref<KRDictionaryRef> listOnly = dictionary({{"arguments", all}, {"defaultarguments", kKRBooleanFalse}});
  using Strings = std::vector<std::string>;
  // The extension never stands among the arguments, where every process
  // could read it: the proxy takes it from its environment.
  struct Case {
    const char* name;
    // Borrowed pointers, like caller below: the references declared above must outlive the table
    // of cases.
    KRTypeRef parameters;
    const char* path;
    const char* identifier;
    KRArrayRef caller;
    const SandboxExtensionMaker* maker;
    Strings expected;
    const char* extension;  // the one handed over, or null
  };
  const Case cases[] = {
      {"no parameters", nullptr, "/T.app", "com.t", a1, &extension,
       {"--bundlepath", "/T.app", "--bundleidentifier", "com.t", "--", "a1"}, "TOKEN"},
      {"parameters of another type count as none", KRSTR("x"), nullptr, nullptr, doc, &extension, {"--", "doc.txt"},
       nullptr},
      {"defaults off: the list, a number skipped", noDefaults, "/T.app", "com.t", a1, &extension,
       {"-x", "-", "--", "a1"}, "TOKEN"},
      {"defaults off by a number zero", zeroDefaults, "/T.app", "com.t", a1, &extension, {"-x", "-", "--", "a1"},
       "TOKEN"},
      {"no extension issued", noDefaults, "/T.app", nullptr, nullptr, &noExtension, {"-x", "-", "--"}, nullptr},
      {"an extension that is no string counts as none", noDefaults, "/T.app", nullptr, nullptr, &notAString,
       {"-x", "-", "--"}, nullptr},
      {"missing values become -", both, nullptr, nullptr, nullptr, &noExtension, {"--", "-", "-", "--"}, nullptr},
      {"defaults and a listed template", withDefaults, "/T.app", nullptr, doc, &noExtension,
       {"--bundlepath", "/T.app", "--", "-p", "/T.app", "-", "-", "--", "doc.txt"}, nullptr},
      {"the list alone", listOnly, "/T.app", "com.t", doc, &extension, {"-p", "/T.app", "-", "com.t", "--", "doc.txt"},
       "TOKEN"},
      {"the default arguments take it whatever the list holds", both, "/T.app", "com.t", nullptr, &extension,
       {"--bundlepath", "/T.app", "--bundleidentifier", "com.t", "--", "/T.app", "com.t", "--"}, "TOKEN"},
      {"the caller's arguments that are no strings are skipped", nullptr, nullptr, nullptr, mixedCaller, &extension,
       {"--", "a1", "a2"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<KRStringRef> path = c.path ? str(c.path) : kr::Ref<KRStringRef>();
    const kr::Ref<KRStringRef> identifier = c.identifier ? str(c.identifier) : kr::Ref<KRStringRef>();
    // Starts as null because several cases expect no extension. An extension is handed over only
    // when there is a path, the maker returns a string, and either the defaults are on or the list
    // names its placeholder.
    KRStringRef handedOver = nullptr;
    const kr::Ref<KRArrayRef> made = kr::adopt(
        copyTemplateLaunchArguments(c.parameters, path.get(), identifier.get(), c.caller, *c.maker, &handedOver));
    // The token comes back owned, separately from the array, so it is adopted by itself.
    const kr::Ref<KRStringRef> token = kr::adopt(handedOver);
    EXPECT_EQ(texts(made.get()), c.expected);
    // Null on either side is written as "(none)", which lets one string comparison cover both
    // outcomes.
    EXPECT_EQ(token ? std::string(kr::utf8(token.get())) : std::string("(none)"),
              c.extension ? c.extension : "(none)");
  }
  EXPECT_EQ(sandboxExtensionForPath(nullptr), nullptr);
}

// The proxy's variable reaches only a template's proxy, with its own
// extension: whatever a launcher's environment or an application's Info
// held under that name is dropped.
TEST(TemplateArguments, TheExtensionVariableIsTheProxysAlone) {
  // The same key object is used to plant the variable and to look it up afterwards.
  const kr::Ref<KRStringRef> name = str(kTemplateProxySandboxExtensionVariable);
  const auto environment = [&](std::initializer_list<std::pair<KRStringRef, KRStringRef>> entries) {
    kr::Ref<KRMutableDictionaryRef> made = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : entries) KRDictionarySetValue(made.get(), key, value);
    return kr::Ref<KRDictionaryRef>(made.get());
  };
  const kr::Ref<KRDictionaryRef> plain = environment({{KRSTR("HOME"), KRSTR("/h")}});
  // Stands for an environment that already carries the variable: it must vanish when no extension
  // is given and be overwritten when one is.
  const kr::Ref<KRDictionaryRef> planted = environment({{KRSTR("HOME"), KRSTR("/h")}, {name.get(), KRSTR("PLANTED")}});
  struct Case {
    const char* name;
    KRDictionaryRef environment;
    KRStringRef extension;
    const char* expected;  // the variable's value afterwards, or null for none
  } cases[] = {
      {"another launch keeps its environment", plain.get(), nullptr, nullptr},
      {"another launch loses a planted variable", planted.get(), nullptr, nullptr},
      {"a proxy gets its own extension", plain.get(), KRSTR("TOKEN"), "TOKEN"},
      {"a proxy's own extension replaces a planted one", planted.get(), KRSTR("TOKEN"), "TOKEN"},
      {"a proxy without any other environment", nullptr, KRSTR("TOKEN"), "TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<KRDictionaryRef> made =
        kr::adopt(copyEnvironmentForTemplateSandboxExtension(c.environment, c.extension));
    // A dictionary is expected in every case, even for a null environment, where it holds just the
    // proxy's variable. The lookups below need it, so the test stops here without one.
    ASSERT_TRUE(made);
    const auto value = static_cast<KRStringRef>(KRDictionaryGetValue(made.get(), name.get()));
    EXPECT_EQ(value ? std::string(kr::utf8(value)) : std::string("(none)"), c.expected ? c.expected : "(none)");
    // The rest of the environment has to survive both the removal and the replacement; the case
    // with a null environment has no HOME to look for.
    if (c.environment) {
      EXPECT_TRUE(KREqual(KRDictionaryGetValue(made.get(), KRSTR("HOME")), KRSTR("/h")));
    }
  }
}

namespace {

// Runs decideRunningInstance against a fake session, with no real waiting. Tests describe the
// world through table, build a question for one fixed application, com.example.tool at
// /Apps/Tool.app, and check status and serial number together through decide.
class InstanceDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record of locally launched applications outlives a single test, so it is cleared before
    // and after each one.
    clearLocallyLaunchedApplicationsForTesting();
    table.install();
    // Time stands at 0 and sleeping returns at once. Since this clock never advances, a test that
    // needs time to pass installs its own.
    setExitingWaitClockForTesting([] { return 0.0; }, [](double) {});
  }
  void TearDown() override {
    // Drops the test's clock first: its functions may refer to locals of a test body that has
    // already ended.
    setExitingWaitClockForTesting({}, {});
    clearLocallyLaunchedApplicationsForTesting();
  }
  // Describes a launch that nothing restricts: no platform, SDK version or prohibition is set
  // here. Tests change single fields of the returned copy.
  RunningInstanceQuestion question(QBLaunchFlags flags = 0) {
    RunningInstanceQuestion q;
    q.flags = flags;
    q.hasBundleData = true;
    q.bundleIdentifier = KRSTR("com.example.tool");
    q.bundlePath = KRSTR("/Apps/Tool.app");
    q.executablePath = KRSTR("/Apps/Tool.app/Tool");
    return q;
  }
  // Checks the status and returns the serial number handed back, or 0 for none. The out value is
  // owned by the caller, so it is adopted here even when the status is an error.
  uint64_t decide(const RunningInstanceQuestion& q, OSStatus expected) {
    QBASNRef out = nullptr;
    EXPECT_EQ(decideRunningInstance(q, &out), expected);
    kr::Ref<QBASNRef> owned = kr::adopt(out);
    return owned ? _QBASNToUInt64(owned) : 0;
  }
  // As a member it is destroyed after TearDown, so the session functions remain installed while
  // TearDown runs.
  FakeSessionTable table;
};

}  // namespace

// Two outcomes recur in these tests: status 0 without a serial number lets the launch go ahead,
// and -10652 with one names the running copy to use instead.
TEST_F(InstanceDecision, ReusesARunningCopyUnlessItWasTerminatedOrANewInstanceIsAsked) {
  EXPECT_EQ(decide(question(), 0), 0u) << "nothing runs";
  table.put(70, "QBBundlePath", str("/Apps/Tool.app"));
  table.put(70, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  EXPECT_EQ(decide(question(), -10652), 70u);
  EXPECT_EQ(decide(question(kQBLaunchNewInstance), 0), 0u);
  // The copy still counts as running and ready in the table; this item alone is enough to pass it
  // over.
  table.put(70, "QBApplicationWasTerminatedByTALKey", kKRBooleanTrue);
  EXPECT_EQ(decide(question(), 0), 0u) << "a terminated copy is launched again";
}

// The wait for an exiting copy and the search for a running one share one
// question about the bundle path; the search answered from that list finds
// what it finds when it asks itself.
TEST_F(InstanceDecision, TheBundlePathIsAskedOnceAndItsAnswerFindsWhatAskingFinds) {
  struct Case {
    const char* name;
    std::function<void(FakeSessionTable&)> world;
    uint64_t found;
  };
  const std::vector<Case> cases = {
      {"nothing runs", [](FakeSessionTable&) {}, 0},
      {"a copy that signalled", [](FakeSessionTable& t) {
         t.put(80, "QBBundlePath", str("/Apps/Tool.app"));
         t.put(80, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
       }, 80},
      {"a copy of another executable that has not signalled", [](FakeSessionTable& t) {
         t.put(81, "QBBundlePath", str("/Apps/Tool.app"));
         t.put(81, "KRBundleExecutablePath", str("/Apps/Tool.app/Other"));
       }, 0},
      {"a copy of this executable that has not signalled, after one of another", [](FakeSessionTable& t) {
         // The search must not stop at the first copy in the bundle. It meets 81 first, passes
         // over it because its executable differs and it has not signalled, and settles on 82,
         // whose executable path matches.
         t.put(81, "QBBundlePath", str("/Apps/Tool.app"));
         t.put(81, "KRBundleExecutablePath", str("/Apps/Tool.app/Other"));
         t.put(82, "QBBundlePath", str("/Apps/Tool.app"));
         t.put(82, "KRBundleExecutablePath", str("/Apps/Tool.app/Tool"));
       }, 82},
      {"a copy whose item no longer asks to wait", [](FakeSessionTable& t) {
         t.put(83, "QBBundlePath", str("/Apps/Tool.app"));
         t.put(83, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
         // The item is present but false, so it does not hold the launch: its value counts, not
         // its presence.
         t.put(83, "QBApplicationDelayLaunchUntilTime", kKRBooleanFalse);
       }, 83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies left by the previous case would otherwise be found in this one.
    table.apps.clear();
    c.world(table);
    const RunningInstanceQuestion q = question();
    // Called without a list, the search puts its own question to the session; this is the answer
    // that the shared list has to reproduce.
    const kr::Ref<QBASNRef> asked =
        kr::adopt(copyExistingApplicationWithSameExecutablePath(q.bundlePath, q.executablePath));
    // No copy in these cases holds the launch, so the list read here must still be current and fit
    // for the search to use.
    const RunningAtPath read = waitWhileACopyIsExiting(q.bundlePath);
    ASSERT_TRUE(read.current);
    const kr::Ref<QBASNRef> reused =
        kr::adopt(copyExistingApplicationWithSameExecutablePath(q.bundlePath, q.executablePath, &read));
    EXPECT_EQ(asked ? _QBASNToUInt64(asked) : 0, c.found);
    EXPECT_EQ(reused ? _QBASNToUInt64(reused) : 0, c.found);

    // The direct calls above asked about the path too. Clearing the counts leaves just what decide
    // asks, which must be one question.
    table.pathQuestions.clear();
    EXPECT_EQ(decide(q, c.found ? -10652 : 0), c.found);
    EXPECT_EQ(table.pathQuestions["/Apps/Tool.app"], 1);
  }
}

// A copy that held the launch may be gone when the wait ends: the search
// then asks again and finds the copy that runs now.
TEST_F(InstanceDecision, AfterAWaitForAnExitingCopyTheBundlePathIsAskedAgain) {
  // Ready to be reused in every other respect, this copy holds the launch through the true delay
  // item.
  table.put(84, "QBBundlePath", str("/Apps/Tool.app"));
  table.put(84, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  table.put(84, "QBApplicationDelayLaunchUntilTime", kKRBooleanTrue);
  double now = 0;
  // The sleep function plays the change in the world: while the launch waits, 84 ends and 85
  // appears. put takes the table's lock, so this must not be called with that lock held.
  setExitingWaitClockForTesting([&] { return now; }, [&](double seconds) {
    now += seconds;
    table.apps[84].running = false;
    table.put(85, "QBBundlePath", str("/Apps/Tool.app"));
    table.put(85, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  });
  EXPECT_EQ(decide(question(), -10652), 85u);
  // The first question lists 84 and leads to the wait. The second, asked afterwards, lists only
  // 85, because copies that are not running are left out.
  EXPECT_EQ(table.pathQuestions["/Apps/Tool.app"], 2);
}

// Prohibition of several instances outweighs the request for a new one. Platform 2 behaves alike
// when a copy runs, except that an explicit request for a new instance is refused instead of being
// turned into reuse.
TEST_F(InstanceDecision, SingleInstanceAndPlatformRules) {
  const void* listed[] = {KRSTR("com.example.tool")};
  // The identifier stands in the session's list while the table holds no such application, and
  // that combination gives -10829.
  table.meta["QBMetaMultiplyProhibitedApplicationBundleIDsArray"] =
      kr::adopt<KRTypeRef>(KRArrayCreate(nullptr, listed, 1, &kKRTypeArrayCallBacks));
  RunningInstanceQuestion single = question(kQBLaunchNewInstance);
  single.multipleInstancesProhibited = true;
  EXPECT_EQ(decide(single, -10829), 0u) << "runs only in another session";
  // This copy has neither the bundle path nor the executable path of the question, so only its
  // identifier can match.
  table.put(71, "KRBundleIdentifier", str("com.example.tool"));
  table.put(71, "KRBundleExecutablePath", str("/Other/Tool"));
  EXPECT_EQ(decide(single, -10652), 71u) << "a new instance of a single-instance application is the running one";

  // With the list gone and no prohibition on the new question, the results below come from the
  // platform alone.
  table.meta.clear();
  RunningInstanceQuestion handheld = question();
  handheld.platform = 2;
  EXPECT_EQ(decide(handheld, -10652), 71u);
  handheld.flags = kQBLaunchNewInstance;
  EXPECT_EQ(decide(handheld, -10670), 0u);
}

// Path and ready signal would get this copy reused, as with 70 in the first test. Being both
// stopped and launched in quarantine turns that into the error -10673 without a serial number, so
// neither reuse nor a second launch follows.
TEST_F(InstanceDecision, AnInstanceAwaitingQuarantineApprovalIsNotReused) {
  table.put(72, "QBBundlePath", str("/Apps/Tool.app"));
  table.put(72, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  table.put(72, "QBStoppedState", kKRBooleanTrue);
  table.put(72, "QBLaunchedInQuarantine", kKRBooleanTrue);
  Log::CaptureSink sink;
  EXPECT_EQ(decide(question(), -10673), 0u);
  EXPECT_TRUE(qbtest::logged(sink, "while it is waiting for wardlock approval"));
}

// With the flag off, the running copy is reused or a new instance refused, whatever the SDK. With
// it on, a further copy may start unless the SDK of the new executable or of the running copy is
// too old.
TEST_F(InstanceDecision, PlatformSixRunsNewCopiesOnlyFromSDK15On) {
  table.put(73, "KRBundleIdentifier", str("com.example.tool"));
  table.put(73, "KRBundleExecutablePath", str("/Other/Tool"));
  // sdk is the major version alone: 14 becomes 14.0.0, which falls below the limit of 15, while 16
  // passes.
  const auto sixWith = [&](QBLaunchFlags flags, uint64_t sdk, bool allowed) {
    RunningInstanceQuestion q = question(flags);
    q.platform = 6;
    q.executableSDKVersion = _QBMakeVersionNumber(sdk, 0, 0);
    q.multiInstanceAllowed = allowed;
    return q;
  };
  struct Case {
    const char* name;
    QBLaunchFlags flags;
    uint64_t sdk;
    bool allowed;
    const char* runningSDK;  // null: the running copy reports none
    OSStatus status;
    uint64_t asn;
    const char* line;
  };
  // In the fourth row the launched executable passes with 16, but the running copy's "12.1" is
  // below 15, so the launch gets -10670. In the last row no version is reported, and the missing
  // value is not held against the running copy.
  const Case cases[] = {
      {"flag off: the running copy is reused", 0, 17, false, "17.0", -10652, 73, "prohibiting additional launch"},
      {"flag off: no new instance", kQBLaunchNewInstance, 17, false, "17.0", -10670, 0, "prohibiting new-instance launch"},
      {"flag on: an old SDK of its own", 0, 14, true, "17.0", -10670, 0, nullptr},
      {"flag on: a running copy of an old SDK", 0, 16, true, "12.1", -10670, 0, "pre-WenOS SDK12.0 com.example.tool 12.1"},
      {"flag on: both new enough", 0, 16, true, "15.0", 0, 0, nullptr},
      {"flag on: the running copy says nothing", 0, 16, true, nullptr, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share application 73, so the item is written every time, with null to remove the
    // version left by the case before. The table takes its own reference before the temporary
    // string ends.
    table.put(73, "QBExecutableSDKVersion", c.runningSDK ? KRTypeRef(str(c.runningSDK).get()) : nullptr);
    Log::CaptureSink sink;
    EXPECT_EQ(decide(sixWith(c.flags, c.sdk, c.allowed), c.status), c.asn);
    if (c.line) {
      EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.line;
    }
  }
}
