// Open request routing with a fake UI agent: which requests run through
// the local open core and which travel as a remote open call, the remote
// retry of a launch only the agent can make, and what the caller gets back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "ViewerDatabase.h"
#include "open/QBOpenRequestRouting.h"
#include "open/QBOpenState.h"
#include "open/QBOpenRoutingCalls.h"

namespace {

using namespace Quaybell::Open;

kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// The URLs are often temporaries of the calling expression, so the array has to hold its own
// references to outlive them.
kr::Ref<KRArrayRef> array(std::initializer_list<KRURLRef> urls) {
  const kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRURLRef u : urls) KRArrayAppendValue(a.get(), u);
  return a;
}

// What the fake agent and the fake local handler search saw.
struct Seen {
  // Reset for each table row by assigning {}. A count of -1 means that no remote call came or, for
  // remoteItems, that it came without an item array.
  int localSearches = 0;
  int remoteCalls = 0;
  int64_t remoteItems = -1;
  QBRolesMask remoteRoles = 0;
  int64_t remotePSNCount = -1;
  bool remoteInherit = false;
  bool remoteLauncherTreatedAsSandboxed = false;
  bool remoteHadAnnotations = false;
};

// Replaces the agent, the local handler search and the launch with fakes, while the routing
// between them is the real code. The fakes read agent and localStatus when they are called, so a
// test can change both after SetUp.
class OpenRouting : public testing::Test, protected opentest::ViewerDatabase {
 protected:
  void SetUp() override {
    handler = registerViewerAndServe();
    // A failed registration ends SetUp here, before the fakes are installed. A handler of 0 would
    // make the local results meaningless.
    ASSERT_NE(handler, 0u);
    install();
  }
  // The installed lambdas hold this, so they must be gone before the fixture is.
  void TearDown() override { setRoutingCalls({}); }

  // The agent answers per `agent`; the local handler search per
  // `localStatus` (0: the one handler, launched as (0, 77)).
  void install() {
    RoutingCalls c;
    // Comes first, so that the fakes assigned afterwards replace whatever it put in their places.
    installRequestPathCalls(c);
    c.remoteOpenCanInvokeLocally = [this] { return agent.canInvokeLocally; };
    c.remoteOpenCanInvokeRemotely = [this] { return agent.reachable; };
    c.remoteOpenCall = [this](const RoutingCalls::RemoteOpenRequest& r, QBLaunchPSN* psns, KRURLRef* appURL,
                              uint8_t* launched, kr::Ref<const RZError>* error) {
      ++seen.remoteCalls;
      seen.remoteItems = r.items ? KRArrayGetCount(r.items) : -1;
      seen.remoteRoles = r.roleMask;
      seen.remotePSNCount = r.psnCount;
      seen.remoteInherit = r.inheritEnvironment;
      seen.remoteLauncherTreatedAsSandboxed = r.launcherOptions->launcherShouldBeTreatedAsIfInSandbox();
      seen.remoteHadAnnotations = r.annotations != nullptr;
      // A failing agent reports only its error and leaves the outputs alone, so a test can see
      // whether the caller's values survive.
      if (agent.status != 0) {
        _QBGetRZErrorFromOSStatus(agent.status, error);
        return false;
      }
      // Numbers from 500 up mark the agent's answer; the local launch gives 77. The low part of a
      // serial number therefore tells which way a request went.
      for (int64_t i = 0; psns && i < r.psnCount; ++i) psns[i] = QBLaunchPSN{0, uint32_t(500 + i)};
      // Retained for the caller, who has to release it; open() does so after copying the text.
      if (appURL) *appURL = static_cast<KRURLRef>(KRRetain(url("file:///Applications/Remote.app/").get()));
      if (launched) *launched = 1;
      return true;
    };
    // A successful search also leaves an entry in the state: the handler's bundle ID as the key
    // and an empty array as the value. On failure the state stays as it was, and only the status
    // is returned.
    c.findHandler = [this](QBOpenState* s, KRIndex) {
      ++seen.localSearches;
      if (localStatus == 0)
        KRDictionarySetValue(s->handlers.get(), reinterpret_cast<const void*>(uintptr_t(handler)),
                             kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr)).get());
      return localStatus;
    };
    // Starts no process and cannot fail, so a local failure in these tests comes from the handler
    // search.
    c.launch = [](QBContext*, QBBundleID, const FSNode*, QBLaunchFlags, const _QBOpen2Options*, int64_t, KRArrayRef,
                  const void*, const void*, KRArrayRef, KRDictionaryRef, const audit_token_t*, QBLaunchPSN* outPSN,
                  kr::Ref<const RZError>*) {
      if (outPSN) *outPSN = QBLaunchPSN{0, 77};
      return OSStatus(0);
    };
    setRoutingCalls(std::move(c));
  }

  // The nines are values that neither fake writes. An output that still holds one was not touched
  // by the open.
  struct Outcome {
    bool ok = false;
    OSStatus status = 0;
    QBLaunchPSN psns[2] = {{9, 9}, {9, 9}};
    std::string appURL;
    uint8_t launched = 9;
  };
  // Asks for roles 14 and offers room for two serial numbers each time. The outputs are gathered
  // whether or not the open succeeds, so the tests can compare both cases.
  Outcome open(KRArrayRef items, _QBOpen2Options* options, const QBApplicationParameters_V1* params = nullptr) {
    Outcome o;
    KRURLRef appURL = nullptr;
    kr::Ref<const RZError> error;
    o.ok = _QBOpenStuffWithPreSanitizedURLs(items, 14, nullptr, params, options, o.psns, 2, &appURL, &o.launched,
                                            &error);
    // The error is read only after a failure; on success the status is simply 0.
    o.status = o.ok ? 0 : _QBGetOSStatusFromRZError(error.get());
    if (appURL) {
      // The text is copied before the release, because the URL may not outlive it.
      o.appURL = kr::utf8(KRURLGetString(appURL));
      KRRelease(appURL);
    }
    return o;
  }

  testsupport::TempDir docs;
  QBBundleID handler = 0;
  struct {
    bool canInvokeLocally = true;
    bool reachable = true;
    OSStatus status = 0;
  } agent;
  // What the local handler search returns. A non-zero value makes the local way fail, which is how
  // the retry tests get started.
  OSStatus localStatus = 0;
  Seen seen;
};

// Where a request runs, by what this process may do and what the request
// asks for.
TEST_F(OpenRouting, LocalOrThroughTheAgent) {
  const kr::Ref<KRArrayRef> web = array({url("https://example.com/").get()});
  // Real files, with a leading dot as the mark of a hidden one.
  std::ofstream(docs.path() / ".hidden") << "x";
  std::ofstream(docs.path() / "plain.txt") << "x";
  const auto file = [&](const char* name) {
    return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString((docs.path() / name).string()).get(),
                                                   kKRURLPOSIXPathStyle, false));
  };
  // The plain file stands first, so a routing that looked only at the first item would wrongly
  // stay local.
  const kr::Ref<KRArrayRef> hidden = array({file("plain.txt").get(), file(".hidden").get()});
  const kr::Ref<KRArrayRef> plain = array({file("plain.txt").get()});
  const audit_token_t other{{1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* name;
    bool canInvokeLocally, reachable;
    // Borrowed from the references above, which outlive the table.
    KRArrayRef items;
    bool exitsFirst, outOfProcess, onBehalf;
    bool remote;
  };
  // Every remote row has a reachable agent. Without one the request runs locally even when this
  // process may not invoke locally or acts on behalf of another process, so reachability outweighs
  // the reasons for going remote.
  const Case cases[] = {
      {"an ordinary request", true, true, web.get(), false, false, false, false},
      {"no agent", true, false, web.get(), false, false, false, false},
      {"may not invoke locally", false, true, web.get(), false, false, false, true},
      {"may not invoke locally, no agent: local after all", false, false, web.get(), false, false, false, false},
      {"launch when this process exits", true, true, web.get(), true, false, false, true},
      {"out of process", true, true, web.get(), false, true, false, true},
      {"on behalf of another process", true, true, web.get(), false, false, true, true},
      {"on behalf of another process, no agent", true, false, web.get(), false, false, true, false},
      {"a hidden item among others", true, true, hidden.get(), false, false, false, true},
      {"plain files", true, true, plain.get(), false, false, false, false},
      {"no items", true, true, nullptr, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    // Replaced as a whole, so that nothing carries over from the row before.
    agent = {c.canInvokeLocally, c.reachable, 0};
    const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setLaunchWhenThisProcessExits(c.exitsFirst);
    options->setLaunchOutOfProcess(c.outOfProcess);
    // Switched on first, so that finding it off afterwards can only be the routing's doing.
    options->setAllowErrorUI(true);
    if (c.onBehalf) options->setLauncherAuditToken(other);
    const Outcome o = open(c.items, options.get());
    EXPECT_TRUE(o.ok) << o.status;
    EXPECT_EQ(seen.remoteCalls, c.remote ? 1 : 0);
    // A request without items stays local and succeeds, but has nothing to find a handler for, so
    // no search is expected.
    EXPECT_EQ(seen.localSearches > 0, !c.remote && c.items != nullptr);
    EXPECT_EQ(options->allowErrorUI(), !c.remote);  // a remote open shows no error here
    if (c.remote) {
      EXPECT_EQ(o.psns[0].low, 500u);
      EXPECT_EQ(o.psns[1].low, 501u);
      EXPECT_EQ(o.appURL, "file:///Applications/Remote.app/");
      EXPECT_EQ(o.launched, 1);
      // Each remote row has items, so the count is never taken of a null array.
      EXPECT_EQ(seen.remoteItems, KRArrayGetCount(c.items));
      EXPECT_EQ(seen.remoteRoles, 14u);
      EXPECT_EQ(seen.remotePSNCount, 2);
      EXPECT_TRUE(seen.remoteHadAnnotations);
    }
  }
}

// A local launch that only the agent can make is repeated through it; the
// caller never sees -10668 while the agent is reachable. The caller's
// outputs change only on success.
TEST_F(OpenRouting, ALaunchOnlyTheAgentCanMakeIsRetriedRemotely) {
  const kr::Ref<KRArrayRef> web = array({url("https://example.com/").get()});
  struct Case {
    const char* name;
    OSStatus local;
    bool reachable;
    OSStatus agentStatus;
    OSStatus status;
    int remoteCalls;
  };
  // Only -10668 leads to a retry, and only with the agent reachable. After the retry the agent's
  // result counts: local -10668 followed by the agent's -10810 gives the caller -10810.
  const Case cases[] = {
      {"retried and carried out", -10668, true, 0, 0, 1},
      {"retried, the agent fails", -10668, true, -10810, -10810, 1},
      {"no agent: the local error", -10668, false, 0, -10668, 0},
      {"another local failure is not retried", -10814, true, 0, -10814, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    localStatus = c.local;
    agent = {true, c.reachable, c.agentStatus};
    const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setAllowErrorUI(true);
    const Outcome o = open(web.get(), options.get());
    EXPECT_EQ(o.status, c.status);
    // One search in every row: the retry goes straight to the agent and does not look for a
    // handler again.
    EXPECT_EQ(seen.localSearches, 1);
    EXPECT_EQ(seen.remoteCalls, c.remoteCalls);
    // Error display is switched off as soon as the agent is asked, even if the agent then fails.
    EXPECT_EQ(options->allowErrorUI(), c.remoteCalls == 0);
    // The untouched nines show that a failed open wrote nothing, even after a remote attempt.
    if (c.status != 0) {
      EXPECT_EQ(o.psns[0].low, 9u);
      EXPECT_EQ(o.appURL, "");
      EXPECT_EQ(o.launched, 9);
    } else {
      EXPECT_EQ(o.psns[0].low, 500u);
      EXPECT_EQ(o.launched, 1);
    }
  }
}

// __QBFORCELAUNCHTHRUVXUI marks this process's launcher options as
// sandboxed only for a non-zero number.
TEST_F(OpenRouting, ForcingTheAgent) {
  const kr::Ref<KRArrayRef> web = array({url("https://example.com/").get()});
  struct Case {
    const char* value;
    bool forced;
  };
  // "yes" holds no number and counts as zero, while "12" shows that the value need not be exactly
  // 1.
  const Case cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}, {"12", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // Set before the options are made and kept until the row ends, so it is in place whichever of
    // the following steps reads it. A null value stands for an unset variable.
    const testsupport::ScopedEnv env("__QBFORCELAUNCHTHRUVXUI", c.value);
    seen = {};
    agent = {false, true, 0};  // remote, to see the launcher options
    const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setInheritCurrentEnvironment(true);
    EXPECT_TRUE(open(web.get(), options.get()).ok);
    // Ends the test if the agent was not asked, since the values checked next would then be mere
    // defaults.
    ASSERT_EQ(seen.remoteCalls, 1);
    EXPECT_EQ(seen.remoteLauncherTreatedAsSandboxed, c.forced);
    EXPECT_TRUE(seen.remoteInherit);
  }
}

// Which files go remote: hidden items and template applications.
TEST_F(OpenRouting, ItemsThatRequireTheAgent) {
  std::ofstream(docs.path() / ".secret") << "x";
  std::ofstream(docs.path() / "open.txt") << "x";
  const auto file = [&](const char* name) {
    return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString((docs.path() / name).string()).get(),
                                                   kKRURLPOSIXPathStyle, false));
  };
  // A missing URL needs no agent, so callers may pass null.
  EXPECT_FALSE(urlItemRequiresRemoteLaunch(nullptr));
  EXPECT_TRUE(urlItemRequiresRemoteLaunch(file(".secret").get()));
  EXPECT_FALSE(urlItemRequiresRemoteLaunch(file("open.txt").get()));
  // A leading dot counts only for files; in a web address it means nothing.
  EXPECT_FALSE(urlItemRequiresRemoteLaunch(url("https://example.com/.hidden").get()));
}

// The legacy forms: argument checks before anything is opened, and the
// open core's error as a status.
TEST_F(OpenRouting, LegacyForms) {
  const kr::Ref<KRArrayRef> web = array({url("https://example.com/").get()});
  QBApplicationParameters_V1 v2{};
  v2.version = 2;
  // Both v0 and v1 have an accepted version but name no application, which is what the application
  // form refuses them for.
  QBApplicationParameters_V1 v0{};
  v0.version = 0;
  QBApplicationParameters_V1 v1{};
  v1.version = 1;
  EXPECT_EQ(_QBOpenApplication_Common(nullptr, nullptr, nullptr, nullptr), -50);
  EXPECT_EQ(_QBOpenApplication_Common(&v2, nullptr, nullptr, nullptr), -50);
  EXPECT_EQ(_QBOpenApplication_Common(&v0, nullptr, nullptr, nullptr), -50);
  EXPECT_EQ(_QBOpenApplication_Common(&v1, nullptr, nullptr, nullptr), -50);
  EXPECT_EQ(_QBOpenURLsWithRole_CommonLegacy(nullptr, 14, nullptr, nullptr, nullptr, 0, nullptr), -50);
  EXPECT_EQ(_QBOpenURLsWithRole_CommonLegacy(web.get(), 14, nullptr, &v2, nullptr, 0, nullptr), -50);
  // localStatus is 0 here, so a request that slipped through would have been searched for and
  // opened.
  EXPECT_EQ(seen.localSearches, 0);
  kr::Ref<const RZError> error;
  // This form answers with a bool and an error object, so the same refusal shows up as the error's
  // code.
  EXPECT_FALSE(_QBOpenURLsWithRole_Common(nullptr, 14, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &error));
  // Has to end the test on failure, because the next line reads through the pointer.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);

  QBLaunchPSN psn{};
  // With items to open, parameters that name no application are accepted, unlike in the
  // application form above.
  EXPECT_EQ(_QBOpenURLsWithRole_CommonLegacy(web.get(), 14, nullptr, &v0, &psn, 1, nullptr), 0);
  EXPECT_EQ(psn.low, 77u);
  localStatus = -10814;
  EXPECT_EQ(_QBOpenURLsWithRole_CommonLegacy(web.get(), 14, nullptr, nullptr, nullptr, 0, nullptr), -10814);
  // One search for the open that succeeded and one for the open that failed. The refused calls
  // added none.
  EXPECT_EQ(seen.localSearches, 2);
}

}  // namespace
