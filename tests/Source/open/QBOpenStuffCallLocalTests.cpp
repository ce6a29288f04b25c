// The local open call over a served scratch database and a fake request
// path: what it hands the handler search (flags, roles, items, what the
// launcher may pass), how the handler search's failures end the call, and
// the check of a sandboxed caller's initial event.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "OpenWorld.h"
#include "OrvaneEventsTestSupport.h"
#include "ViewerDatabase.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenStuffCallLocal.h"

namespace {

using namespace Quaybell::Open;

// The URL string is a temporary that lives until the end of the full expression, long enough for
// the create call. The returned Ref takes over the created URL.
kr::Ref<KRURLRef> url(const char* text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// Each URL is a temporary Ref that ends with its append, so the array must hold its own reference.
// That is why it is made with the type callbacks rather than null ones.
kr::Ref<KRArrayRef> urls(std::initializer_list<const char*> texts) {
  const kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* t : texts) KRArrayAppendValue(a.get(), url(t).get());
  return a;
}

// What the fake handler search saw of the state.
struct Seen {
  // Item indexes in the order the search was called. A repeated, skipped or reordered search shows
  // up here, and an empty list means the call ended before any search.
  std::vector<KRIndex> searched;
  QBLaunchFlags flags = 0;
  QBRolesMask roles = 0;
  // Starts at -1 so that a search that never ran can't be mistaken for one that saw version 0 or
  // 1.
  int64_t version = -1;
  std::vector<std::string> items;
  // Stays empty both when the state has no argument array and when that array holds nothing.
  std::optional<std::string> argsFirst;
  // Read from the options in the open's state, not from the object the test passed in, since the
  // two can differ for a sandboxed caller.
  bool stdinKept = false;
  int targetChecks = 0;
  int errorDictsPosted = 0;
  int launches = 0;
};

// Fixture for the cases that need one registered handler and no real launch. Tests steer the fakes
// through searchResults, sandboxTest and targetResult, which the fakes read at call time, so a
// loop can change them between cases without installing the calls again. What the fakes saw ends
// up in seen, which a loop has to reset for each case.
class LocalOpen : public testing::Test, protected opentest::ViewerDatabase {
 protected:
  // The handler is registered first because the fakes name it as the owner of the items and
  // compare launched bundles with it. A zero id stops the setup before any fake is in place.
  void SetUp() override {
    kHandler = registerViewerAndServe();
    ASSERT_NE(kHandler, 0u);
    install();
  }
  // The installed lambdas hold this fixture's address, so they are replaced before the fixture
  // goes away.
  void TearDown() override { setRoutingCalls({}); }

  // Fake operations: each item's handler is kHandler, a registered
  // application, failing with the status of searchResults (0 when not
  // listed). A file item is handed to the handler as a document; for a URL,
  // which the per-handler step does not deliver, the handler is opened
  // alone. Launches are counted, never carried out.
  void install() {
    RoutingCalls c;
    // Stands in for the search of one item. It takes a snapshot of the state, then either fails
    // with the scripted status or files the item under kHandler.
    c.findHandler = [this](QBOpenState* s, KRIndex i) {
      seen.searched.push_back(i);
      seen.flags = s->appParams.flags;
      seen.roles = s->roleMask;
      seen.version = s->appParams.version;
      // The search runs once per item but sees the whole list each time, so the snapshot starts
      // afresh. Without this, two items would be recorded as four.
      seen.items.clear();
      for (KRIndex j = 0; s->urls && j < KRArrayGetCount(s->urls.get()); ++j)
        seen.items.emplace_back(kr::utf8(KRURLGetString(static_cast<KRURLRef>(KRArrayGetValueAtIndex(s->urls.get(), j)))));
      if (s->appParams.args && KRArrayGetCount(s->appParams.args) > 0)
        seen.argsFirst = std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(s->appParams.args, 0))));
      seen.stdinKept = s->options && s->options->stdInPath();
      // Results are matched by item index, and an index past the end of the list succeeds. With
      // {0, -10814, 0} item 1 fails, and with an empty list all items succeed.
      const OSStatus status = size_t(i) < searchResults.size() ? searchResults[size_t(i)] : 0;
      if (status == 0) {
        // The entries are bare item indexes cast to pointers, not objects, so the array gets null
        // callbacks and never tries to retain them.
        const kr::Ref<KRMutableArrayRef> entries = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
        // An index is entered only if the item has a node. A URL item has none or the null object
        // in its slot, which leaves the list empty and the handler opened alone.
        if (s->nodes && i < KRArrayGetCount(s->nodes.get()) &&
            KRArrayGetValueAtIndex(s->nodes.get(), i) != static_cast<KRTypeRef>(kKRNull))
          KRArrayAppendValue(entries.get(), reinterpret_cast<const void*>(uintptr_t(i)));
        // All items share the one handler key, so several successful searches still lead to a
        // single launch, which is what the launch counts in the tests rely on.
        KRDictionarySetValue(s->handlers.get(), reinterpret_cast<const void*>(uintptr_t(kHandler)), entries.get());
      }
      return status;
    };
    // Makes -10699 the one failure that is not shown to the user. HandlerSearchFailures uses this
    // to tell a partial failure that lets the other items open from one that ends the call.
    c.launcherNeedsErrorHandler = [](OSStatus status) { return status != -10699; };
    c.launch = [this](QBContext*, QBBundleID bundle, const FSNode*, QBLaunchFlags, const _QBOpen2Options*, int64_t,
                      KRArrayRef, const void*, const void*, KRArrayRef, KRDictionaryRef, const audit_token_t*,
                      QBLaunchPSN* outPSN, kr::Ref<const RZError>*) {
      EXPECT_EQ(bundle, kHandler);
      ++seen.launches;
      // The serial number's low part is the launch count, so a second launch would get a different
      // number from the first.
      if (outPSN) *outPSN = QBLaunchPSN{0, uint32_t(seen.launches)};
      return OSStatus(0);
    };
    // Passes on the scripted answer unchanged. The two flags are filled in even when the status is
    // a failure, so a test can show that they are then ignored.
    c.canSandboxedApplicationSendEvent = [this](const OrvaneEvent*, bool* maySend, bool* mustCheck) {
      *maySend = sandboxTest.maySend;
      *mustCheck = sandboxTest.mustCheck;
      return sandboxTest.status;
    };
    // Runs once per target of the event, and the same scripted result answers each of them. The
    // count therefore tells whether the check stopped at the first refusal.
    c.targetCheck = [this](QBOpenState*, QBBundleID bundle, const OVDesc*) {
      EXPECT_EQ(bundle, kHandler);
      ++seen.targetChecks;
      return targetResult;
    };
    // Builds a minimal report holding just the code, enough for the test to recognise the
    // dictionary attached to the returned error.
    c.createErrorDict = [](QBContext*, OSStatus status, OVEventID, const FSNode*, QBBundleID) {
      const kr::Ref<KRMutableDictionaryRef> d = kr::adopt(KRDictionaryCreateMutable(
          nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      // The number is created by reading a 64-bit value through the pointer, so the status is
      // widened into a variable of that size first.
      const int64_t code = status;
      KRDictionarySetValue(d.get(), KRSTR("ErrorCode"),
                           kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &code)).get());
      return d;
    };
    // Counts the posted reports and checks that the post comes with both a token and a dictionary.
    c.errorDictPost = [this](const audit_token_t* token, KRDictionaryRef d) {
      EXPECT_TRUE(token);
      EXPECT_TRUE(d);
      ++seen.errorDictsPosted;
    };
    setRoutingCalls(std::move(c));
  }

  // Shortens the call to the arguments these tests vary. The launcher is always the fixture's, so
  // a test changes the caller by replacing or altering that member before it opens.
  bool open(KRArrayRef items, QBRolesMask roles, const QBApplicationParameters_V1* params,
            kr::Ref<const RZError>* error, _QBOpen2Options* options = nullptr) {
    return _QBOpenStuffCallLocal(items, roles, nullptr, params, nullptr, options, launcher.get(), nullptr, 0, nullptr,
                                 nullptr, error);
  }

  // A launcher the open treats as sandboxed (another process's token).
  void sandboxLauncher() {
    // Works on a copy of the launcher's own token and changes one word, so that it no longer
    // equals the token of the test process. The sandbox flag is set as well, and the final
    // assertion confirms that the launcher now counts as sandboxed.
    audit_token_t token = *launcher->launcherAuditToken();
    token.val[7] += 1;
    launcher->setLauncherShouldBeTreatedAsIfInSandbox(true);
    launcher->setAuditToken(token);
    ASSERT_TRUE(launcher->launcherInSandbox());
  }

  // Zero until SetUp has registered the viewer. The lambdas read it through the fixture, so they
  // see the registered id.
  QBBundleID kHandler = 0;
  kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
  // Scripted search status by item index; items beyond its end succeed.
  std::vector<OSStatus> searchResults;
  struct {
    // The default stands for a sandbox test that is not available, as in the cases named "no
    // test".
    OSStatus status = -4;
    bool maySend = false, mustCheck = false;
  } sandboxTest;
  OSStatus targetResult = 0;
  Seen seen;
};

// Checks how the request is normalised before the handler search: the flags are rewritten, the
// roles masked and the version set, while the items arrive unchanged and in order.
TEST_F(LocalOpen, TheRequestAsTheHandlerSearchSeesIt) {
  const kr::Ref<KRArrayRef> items = urls({"https://example.com/a", "https://example.com/b"});
  struct Case {
    const char* name;
    bool withParams;
    QBLaunchFlags flags;
    QBRolesMask roles;
    // The flags as the search sees them, which differ from those passed in. 0x40000000 gains
    // 0x08000000 and does not get 0x10000, giving 0x48000000; 0x1 is gone and 0x10000 is set in
    // its place. Without parameters the result is 0x10000 too.
    QBLaunchFlags seenFlags;
  };
  const Case cases[] = {
      {"no parameters: asynchronous", false, 0, 0xFF, 0x10000},
      {"conflict resolution: synchronous", true, 0x40000000, 0x2, 0x48000000},
      {"default behaviour", true, 0x1, 0x4, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    QBApplicationParameters_V1 params{};
    params.version = 0;
    params.flags = c.flags;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(open(items.get(), c.roles, c.withParams ? &params : nullptr, &error));
    // One search per item, in list order.
    EXPECT_EQ(seen.searched, (std::vector<KRIndex>{0, 1}));
    EXPECT_EQ(seen.flags, c.seenFlags);
    // 14 keeps the bits 2, 4 and 8, so 0xFF arrives as 14, while 0x2 and 0x4 pass unchanged.
    EXPECT_EQ(seen.roles, c.roles & 14);  // no application named: the open roles only
    // The search sees version 1 although the parameters say 0, and also when there are no
    // parameters at all.
    EXPECT_EQ(seen.version, 1);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"https://example.com/a", "https://example.com/b"}));
  }
}

TEST_F(LocalOpen, RefusalsBeforeAnyHandlerSearch) {
  const kr::Ref<KRArrayRef> items = urls({"https://example.com/a"});
  kr::Ref<const RZError> error;
  // No launcher token: the requesting process is unknown.
  launcher = _QBLauncherOptions::init();
  EXPECT_FALSE(open(items.get(), 14, nullptr, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -50);
  EXPECT_TRUE(seen.searched.empty());

  // Universal links required, none found.
  launcher = _QBLauncherOptions::initWithSelf();
  const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
  // With this option a missing universal link is a failure of its own: the open returns -10814
  // instead of going on to the ordinary handlers.
  options->setRequiresUniversalLinks(true);
  EXPECT_FALSE(open(items.get(), 14, nullptr, &error, options.get()));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10814);
  EXPECT_TRUE(seen.searched.empty());
}

// Covers how the per-item statuses are combined. -10820 stops at once, so {-10820, 0, 0} searches
// item 0 alone. Other failures let the search finish, and the call then goes on only if some item
// succeeded and the failure is one shown to the user. When all fail, the first status wins: -10814
// and not the later -43.
TEST_F(LocalOpen, HandlerSearchFailures) {
  const kr::Ref<KRArrayRef> items = urls({"https://a.example/", "https://b.example/", "https://c.example/"});
  struct Case {
    const char* name;
    // One status per item, in item order, handed to the fake search through searchResults.
    std::vector<OSStatus> results;
    OSStatus status;
    std::vector<KRIndex> searched;
    int launches;  // the handler is launched only when the call goes on
  };
  const Case cases[] = {
      {"one of three fails, shown to the user: the others open", {0, -10814, 0}, 0, {0, 1, 2}, 1},
      {"one of three fails, not shown: that failure", {0, -10699, 0}, -10699, {0, 1, 2}, 0},
      {"no application can open one: at once", {-10820, 0, 0}, -10820, {0}, 0},
      {"all fail: the first failure", {-10814, -43, -10814}, -10814, {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    searchResults = c.results;
    kr::Ref<const RZError> error;
    EXPECT_EQ(open(items.get(), 14, nullptr, &error), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
    }
    EXPECT_EQ(seen.searched, c.searched);
    EXPECT_EQ(seen.launches, c.launches);
  }
}

// Opens twice with the same parameters and options, first as the test process itself and then as a
// sandboxed launcher, so any difference in what the search sees comes from the launcher alone.
TEST_F(LocalOpen, ArgumentsAndStandardStreamsOfASandboxedCallerAreDropped) {
  const kr::Ref<KRArrayRef> items = urls({"https://example.com/"});
  const kr::Ref<KRArrayRef> args = nodeextras::strings({"-OrvanePersistence", "YES", "--other"});
  QBApplicationParameters_V1 params{};
  params.args = args.get();
  const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
  const kr::Ref<KRURLRef> input = url("file:///tmp/in");
  options->setStdInPath(input.get());
  kr::Ref<const RZError> error;
  EXPECT_TRUE(open(items.get(), 14, &params, &error, options.get()));
  EXPECT_EQ(seen.argsFirst, "-OrvanePersistence");  // unsandboxed: passed whole
  EXPECT_TRUE(seen.stdinKept);
  // Cleared so that the values recorded by the first open can't pass for those of the second.
  seen = {};
  sandboxLauncher();
  EXPECT_TRUE(open(items.get(), 14, &params, &error, options.get()));
  EXPECT_EQ(seen.argsFirst, std::nullopt);  // unentitled: dropped
  EXPECT_FALSE(seen.stdinKept);
  EXPECT_TRUE(options->stdInPath());  // the caller's options are not changed
}

// URL overrides replace web items unless the flags say not to; an
// override that is a file URL is ignored. Universal links are not tried
// under the same flag.
TEST_F(LocalOpen, URLOverrides) {
  // Starts from a copy of the installed calls and replaces two of them, which keeps the recording
  // search and the launch fake at work.
  RoutingCalls calls = routingCalls();
  int linkTries = 0;
  // Scripts one web override and one file override. Other URLs come back as they are, which means
  // no override.
  calls.copyURLOverrideForURL = [](KRURLRef u) {
    const std::string text(kr::utf8(KRURLGetString(u)));
    if (text == "https://old.example/") return url("https://new.example/");
    if (text == "https://local.example/") return url("file:///etc/hosts");
    return kr::Ref<KRURLRef>(u);
  };
  // Counts the tries and leaves the state alone, so no link is ever taken and the open goes on to
  // the handler search.
  calls.tryUniversalLinkForURL = [&linkTries](QBOpenState*, KRURLRef u) { linkTries += u != nullptr; };
  setRoutingCalls(calls);
  struct Case {
    const char* name;
    std::initializer_list<const char*> items;
    QBLaunchFlags flags;
    std::vector<std::string> seenItems;
    // One try for a single item, none for two items, and none for a single item under 0x10000000.
    int linkTries;
  };
  const Case cases[] = {
      {"overridden", {"https://old.example/"}, 0, {"https://new.example/"}, 1},
      {"a file URL override is ignored", {"https://local.example/", "https://old.example/"}, 0,
       {"https://local.example/", "https://new.example/"}, 0},
      {"no overrides, no links", {"https://old.example/"}, 0x10000000, {"https://old.example/"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    linkTries = 0;
    const kr::Ref<KRArrayRef> items = urls(c.items);
    QBApplicationParameters_V1 params{};
    params.flags = c.flags;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(open(items.get(), 14, &params, &error));
    EXPECT_EQ(seen.items, c.seenItems);
    EXPECT_EQ(linkTries, c.linkTries);  // only a single URL is a link candidate
  }
}

// Marks the path as not being a directory, whatever is on disk. The test for the application
// folder builds its URL itself because it needs the opposite.
kr::Ref<KRURLRef> fileURL(const std::filesystem::path& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle,
                                                 false));
}

// Items that are files: nodes made for them, the named application taken
// out of them, internet-location files opening the URL they hold.
TEST_F(LocalOpen, FileItems) {
  testsupport::TempDir dir;
  // The file gets one byte of content so that it exists on disk before the open makes a node for
  // it.
  const auto make = [&](const char* name) {
    std::ofstream(dir.path() / name) << "x";
    return fileURL(dir.path() / name);
  };
  const kr::Ref<KRURLRef> doc = make("a.txt"), app = make("Tool");
  // Writes an internet-location file that holds the given URL and returns the URL of the file
  // itself. A failure is reported with EXPECT because gtest's ASSERT macros can't be used in a
  // function that returns a value.
  const auto locator = [&](const char* name, const char* inside) {
    kr::Ref<KRURLRef> u = fileURL(dir.path() / name);
    kr::Ref<const RZError> error;
    const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(u.get(), 0, &error);
    EXPECT_TRUE(node && node->writeInternetLocatorFileWithURL(url(inside).get(), 0, &error)) << name;
    return u;
  };
  const kr::Ref<KRURLRef> web = locator("web.url", "https://example.com/page");
  const kr::Ref<KRURLRef> local = locator("local.url", "file:///etc/passwd");

  // The named application: a plain file that cannot be registered, which
  // the open goes on with.
  RoutingCalls calls = routingCalls();
  // Captured by value below, so the fake keeps a reference of its own to the application's URL.
  const kr::Ref<KRURLRef> appURL = app;
  // Succeeds in either case but hands out a node only when the parameters name an application. A
  // case that names none therefore goes on without one.
  calls.createAppNode = [appURL](const QBApplicationParameters_V1* p, kr::Ref<FSNode>* out, kr::Ref<const RZError>* e) {
    if (p->applicationURL) *out = FSNode::alloc()->initWithURL(appURL.get(), 0, e);
    return true;
  };
  setRoutingCalls(calls);

  const std::string docText(kr::utf8(KRURLGetString(doc.get())));
  struct Case {
    const char* name;
    // Plain references that own nothing; the Refs declared above keep the URLs alive for the whole
    // loop.
    std::vector<KRURLRef> items;
    bool namesApplication;
    OSStatus status;
    std::vector<std::string> seenItems;
  };
  const Case cases[] = {
      {"a document", {doc.get()}, false, 0, {docText}},
      {"the application among the items is opened once", {app.get(), doc.get(), app.get()}, true, 0, {docText}},
      {"an internet-location file opens its URL", {web.get()}, false, 0, {"https://example.com/page"}},
      {"an internet-location file holding a file URL", {doc.get(), local.get()}, false, -10400, {}},
  };
  // With {app, doc, app} and app named as the application, both copies leave the list and the
  // search sees the document alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    const kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (KRURLRef u : c.items) KRArrayAppendValue(items.get(), u);
    QBApplicationParameters_V1 params{};
    params.version = 1;
    if (c.namesApplication) params.applicationURL = app.get();
    kr::Ref<const RZError> error;
    EXPECT_EQ(open(items.get(), 14, &params, &error), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
      // The bad locator is the second item, yet not even the first was searched: the items are all
      // resolved before the handler search begins.
      EXPECT_TRUE(seen.searched.empty());
      EXPECT_EQ(seen.launches, 0);
      continue;
    }
    EXPECT_EQ(seen.items, c.seenItems);
    EXPECT_EQ(seen.launches, 1);  // the handler, once
  }
}

// A named application that is a folder which cannot be registered is no
// application: -10827, before any handler search.
TEST_F(LocalOpen, AnUnregistrableApplicationFolder) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.path() / "NotAnApp");
  const kr::Ref<KRURLRef> folder = kr::adopt(KRURLCreateWithFileSystemPath(
      nullptr, kr::makeString((dir.path() / "NotAnApp").string()).get(), kKRURLPOSIXPathStyle, true));
  RoutingCalls calls = routingCalls();
  // Gives a node flagged as a directory and reports success, so the refusal has to come from the
  // open itself and not from this step.
  calls.createAppNode = [folder](const QBApplicationParameters_V1*, kr::Ref<FSNode>* out, kr::Ref<const RZError>* e) {
    *out = FSNode::alloc()->initWithURL(folder.get(), kFSNodeFlagIsDirectory, e);
    return true;
  };
  setRoutingCalls(calls);
  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.applicationURL = folder.get();
  kr::Ref<const RZError> error;
  // No items are passed, so the application is the only thing that can make the call fail.
  EXPECT_FALSE(open(nullptr, 14, &params, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10827);
  EXPECT_TRUE(seen.searched.empty());
}

// The initial event of a sandboxed caller, per what the event library's
// sandbox test answers.
TEST_F(LocalOpen, InitialEventOfASandboxedCaller) {
  opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  const kr::Ref<KRArrayRef> items = urls({"https://example.com/"});
  sandboxLauncher();

  // Builds an event whose direct object is a list of two URLs, so a complete target check makes
  // two calls and one that stops at the first refusal makes one. The lambda returns nothing, which
  // the ASSERT macros require; a failed one leaves the lambda but not the test.
  auto makeEvent = [](OVEventID id, opentest::Desc& event) {
    ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, id, nullptr, -1, 0, &event.d), 0);
    opentest::Desc list;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list.d), 0);
    // Index 0 adds at the end of the list, so the second put does not overwrite the first. The
    // length 20 is the text without its terminating zero: 8 for the scheme, 11 for the host and 1
    // for the slash.
    ASSERT_EQ(OVPutPtr(&list.d, 0, kOVTypeUTF8Text, "https://example.com/", 20), 0);
    ASSERT_EQ(OVPutPtr(&list.d, 0, kOVTypeUTF8Text, "https://example.org/", 20), 0);
    ASSERT_EQ(OVPutParamDesc(&event.d, kOVKeyDirectObject, &list.d), 0);
  };
  // The target result is set to a refusal even where no check is expected. In "may send without
  // checking the targets" -10820 is waiting, but with 0 checks the open still succeeds. The -1708
  // row shows that a failed test's flags don't count: it says "may send, no check", and the
  // targets are checked all the same.
  struct Case {
    const char* name;
    OVEventID id;
    OSStatus testStatus;
    bool maySend, mustCheck;
    OSStatus targetResult;
    OSStatus status;
    int targetChecks;
  };
  const Case cases[] = {
      {"'optc' without the entitlement", OV_FOURCC('o', 'p', 't', 'c'), 0, true, false, 0, -54, 0},
      {"the test may not send", OV_FOURCC('o', 'd', 'o', 'c'), 0, false, false, 0, -54, 0},
      {"may send without checking the targets", OV_FOURCC('o', 'd', 'o', 'c'), 0, true, false, -10820, 0, 0},
      {"targets checked and accepted", OV_FOURCC('o', 'd', 'o', 'c'), 0, true, true, 0, 0, 2},
      {"targets checked, the first refused", OV_FOURCC('o', 'd', 'o', 'c'), 0, true, true, -10820, -10820, 1},
      {"no test: the targets are checked", OV_FOURCC('o', 'd', 'o', 'c'), -4, false, false, 0, 0, 2},
      {"no test, a target refused", OV_FOURCC('p', 'd', 'o', 'c'), -4, false, false, -10820, -10820, 1},
      {"a failing test: the targets are checked", OV_FOURCC('o', 'd', 'o', 'c'), -1708, true, false, -10820, -10820,
       1},
      {"other events pass the target check", OV_FOURCC('o', 'a', 'p', 'p'), -4, false, false, -10820, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    sandboxTest.status = c.testStatus;
    sandboxTest.maySend = c.maySend;
    sandboxTest.mustCheck = c.mustCheck;
    targetResult = c.targetResult;
    // Declared inside the loop so that each case has its own event, and one that outlives the
    // open, since the parameters only point to it.
    opentest::Desc event;
    makeEvent(c.id, event);
    QBApplicationParameters_V1 params{};
    params.initialEvent = &event.d;
    kr::Ref<const RZError> error;
    EXPECT_EQ(open(items.get(), 14, &params, &error), c.status == 0);
    EXPECT_EQ(seen.targetChecks, c.targetChecks);
    EXPECT_EQ(seen.launches, c.status == 0 ? 1 : 0);  // a refused event launches nothing
    if (c.status == 0) {
      EXPECT_EQ(seen.errorDictsPosted, 0);
      continue;
    }
    // Stops the test here if there is no error, because the report is read through it below.
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
    // Refused with an error report, posted and returned with the error.
    EXPECT_EQ(seen.errorDictsPosted, 1);
    // The cast goes through a plain pointer and is not checked at run time. It relies on the open
    // having stored a dictionary under this key.
    const auto report = static_cast<KRDictionaryRef>(static_cast<const void*>(error->userInfoValue(KRSTR("QBErrorDict"))));
    ASSERT_TRUE(report);
    EXPECT_TRUE(KRDictionaryGetValue(report, KRSTR("ErrorCode")));
  }
}

// ---- Over registered bundles ---------------------------------------------------------------
//
// The steps that register what the request names: the application (its
// executable stands for its bundle; a running equivalent may stand for it)
// and the bundles passed as documents (a generic read-me bundle for its
// document); then document conflicts and
// diagnostics. qbd serves the world's database with the fixture bundles
// registered; the handler search and the launch are fakes that record.

namespace fs = std::filesystem;

// Lets items, nodes and bundles be compared as path strings. A URL that gives no file system path
// falls back to its own text, so it still shows up readably in a failed comparison.
std::string pathOf(KRURLRef u) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(u, kKRURLPOSIXPathStyle));
  return path ? std::string(kr::utf8(path.get())) : std::string(kr::utf8(KRURLGetString(u)));
}

// Fixture for requests that name real bundles. It registers a second bundle beside the world's
// own, so tests can tell which of the two was launched. As in LocalOpen, the fakes read the
// scripted members at call time and write to seen.
class RegisteredLocalOpen : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ready());
    other = world.writeBundle("Other");
    otherUnit = world.registerBundle(other);
    ASSERT_NE(otherUnit, 0u);
    // Starts from the shared fixture routing and then replaces the steps these tests script or
    // record.
    RoutingCalls c = opentest::fixtureRouting(world.fixtureUnit());
    c.findHandler = [this](QBOpenState* s, KRIndex i) {
      // Item 0 starts a new list and each call adds its own item, so this holds the items actually
      // searched, not the whole request.
      if (i == 0) seen.items.clear();
      seen.items.push_back(pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(s->urls.get(), i))));
      // The named application takes the items (its unit as registered for this call).
      const QBBundleID handler = s->appBundleID ? s->appBundleID : world.fixtureUnit();
      // Files the item's index under the handler, again as a bare number cast to a pointer.
      KRArrayAppendValue(opentest::handlerEntries(s, handler), reinterpret_cast<const void*>(uintptr_t(i)));
      // The first item's claim resolves conflicts itself; the others have none.
      const KRTypeRef node = s->nodes ? KRArrayGetValueAtIndex(s->nodes.get(), i) : nullptr;
      if (node && node != static_cast<KRTypeRef>(kKRNull)) {
        // Item 0 gets a claim and the later items a null one, which is the difference
        // DocumentConflicts depends on. The claim is a member of the fixture, so the pointer in
        // the binding stays valid during the call.
        QBBinding binding{world.fixtureUnit(), nullptr, 0, i == 0 ? &resolvingClaim : nullptr, {}, {}};
        s->itemBindings[static_cast<const FSNode*>(node)] = binding;
      }
      return OSStatus(0);
    };
    c.launch = [this](QBContext*, QBBundleID bundle, const FSNode* node, QBLaunchFlags, const _QBOpen2Options*,
                      int64_t, KRArrayRef, const void*, const void*, KRArrayRef, KRDictionaryRef, const audit_token_t*,
                      QBLaunchPSN* outPSN, kr::Ref<const RZError>*) {
      seen.launchedUnit = bundle;
      // A launch without a node is recorded as "-", which keeps it apart from the empty string
      // that means no launch took place.
      seen.launchedPath = node ? pathOf(node->URL()) : "-";
      if (outPSN) *outPSN = QBLaunchPSN{0, 0x4242};
      return OSStatus(0);
    };
    // Counts the question even when there is nothing to offer. An equivalent of 0 means none is
    // running and gives -10814.
    c.findRunningEquivalent = [this](QBContext*, QBBundleID, QBRolesMask, QBBundleID* out) {
      ++seen.equivalentAsks;
      *out = equivalent;
      return equivalent ? OSStatus(0) : OSStatus(-10814);
    };
    // Plays the three outcomes of looking at a bundle passed as a document: the same node back,
    // another document in its place, or a failure.
    c.genericReadMeNodeForBundle = [this](QBContext*, FSNode* node, QBBundleID bundle, const QBBundleData* data,
                                          kr::Ref<const RZError>* error) -> kr::Ref<FSNode> {
      (void)bundle;
      seen.readMeAsks.push_back(pathOf(node->URL()));
      EXPECT_TRUE(data);
      if (readMe == ReadMe::Fails) {
        // The null result comes with an error to explain it, and the test expects this same -43 as
        // the status of the whole open.
        _QBGetRZErrorFromOSStatus(-43, error);
        return nullptr;
      }
      if (readMe == ReadMe::Replaced)
        return FSNode::nodeWithPath(kr::makeString(world.document("Read Me.txt").string()).get(), 0, nullptr);
      return kr::Ref<FSNode>(node);
    };
    // Keeps the nodes of the latest request and returns the scripted status, which decides whether
    // the open goes on.
    c.resolveDocumentConflicts = [this](QBOpenState*, KRArrayRef nodes) {
      seen.conflictNodes.clear();
      for (KRIndex i = 0; i < KRArrayGetCount(nodes); ++i)
        seen.conflictNodes.push_back(
            pathOf(static_cast<const FSNode*>(static_cast<const void*>(KRArrayGetValueAtIndex(nodes, i)))->URL()));
      ++seen.conflictAsks;
      return conflictStatus;
    };
    // Records just the kind, so tests can compare which records were made and in what order.
    c.open2SetDiagnostics = [this](int kind, KRTypeRef) { seen.diagnostics.push_back(kind); };
    setRoutingCalls(std::move(c));
    // This flag is what marks the first item's claim as resolving conflicts by itself.
    resolvingClaim.flags = 0x200;
  }
  void TearDown() override { setRoutingCalls({}); }

  // Opens the files with the application (none: the fixture's own handler).
  OSStatus open(const std::vector<fs::path>& files, const fs::path& application, QBLaunchFlags flags = 0,
                _QBOpen2Options* options = nullptr) {
    const kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const fs::path& f : files) KRArrayAppendValue(items.get(), fileURL(f).get());
    // An empty path names no application. The fake search then falls back to the fixture's unit.
    const kr::Ref<KRURLRef> app = application.empty() ? nullptr : fileURL(application);
    QBApplicationParameters_V1 params{};
    params.version = 1;
    params.flags = flags;
    params.applicationURL = app.get();
    kr::Ref<const RZError> error;
    // An empty file list is passed as no array at all, which asks for the application to be opened
    // on its own.
    const bool ok = _QBOpenStuffCallLocal(files.empty() ? nullptr : items.get(), 14, nullptr, &params, nullptr, options,
                                          launcher.get(), nullptr, 0, nullptr, nullptr, &error);
    // Folds the result and the error into one status, so a case can compare a single number.
    return ok ? 0 : _QBGetOSStatusFromRZError(error.get());
  }
  // The file name is that of the fixture bundle's executable, so this fits the fixture bundle and
  // not Other.
  fs::path executableOf(const fs::path& bundle) const { return bundle / "Contents" / "HaldenOS" / "Fixture"; }

  opentest::OpenWorld world;
  fs::path other;
  QBBundleID otherUnit = 0;
  kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
  QBBundleID equivalent = 0;
  enum class ReadMe { Same, Replaced, Fails } readMe = ReadMe::Same;
  OSStatus conflictStatus = 0;
  QBClaimData resolvingClaim{};
  struct {
    std::vector<std::string> items;
    // Zero as long as nothing was launched.
    QBBundleID launchedUnit = 0;
    std::string launchedPath;
    int equivalentAsks = 0;
    std::vector<std::string> readMeAsks;  // the bundles asked about
    std::vector<std::string> conflictNodes;
    int conflictAsks = 0;
    std::vector<int> diagnostics;
  } seen;
};

// Checks which bundle ends up launched. An equivalent is looked for only if the options prefer one
// and there are no items, and it replaces the named application only if its unit has a node.
TEST_F(RegisteredLocalOpen, TheNamedApplicationItsBundleAndARunningEquivalent) {
  const fs::path doc = world.document("a.txt");
  struct Case {
    const char* name;
    bool byExecutable;                 // the application named by its executable
    int prefer;                        // preferRunningInstance: -1 no options, else the value
    bool unknownEquivalent;            // the equivalent's unit has no node
    bool withItem;
    int asks;
    bool launchesOther;
  };
  const Case cases[] = {
      {"its executable stands for the bundle", true, -1, false, false, 0, false},
      {"a running equivalent is taken when preferred", false, 1, false, false, 1, true},
      {"the executable, then its running equivalent", true, 1, false, false, 1, true},
      {"an equivalent without a node keeps the request's", false, 1, true, false, 1, false},
      {"not preferred: not asked", false, 0, false, false, 0, false},
      {"with items: not asked", false, 1, false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    // The made-up id belongs to no registered unit, so the fake reports an equivalent that the
    // open can't turn into a node.
    equivalent = c.unknownEquivalent ? QBBundleID(0x7ffffff0) : otherUnit;
    // Stays null when prefer is -1, which covers a request without any options object.
    kr::Ref<_QBOpen2Options> options;
    if (c.prefer >= 0) {
      options = _QBOpen2Options::init();
      options->setPreferRunningInstance(uint8_t(c.prefer));
    }
    const fs::path app = c.byExecutable ? executableOf(world.fixtureBundle()) : world.fixtureBundle();
    EXPECT_EQ(open(c.withItem ? std::vector<fs::path>{doc} : std::vector<fs::path>{}, app, 0, options.get()), 0);
    EXPECT_EQ(seen.equivalentAsks, c.asks);
    // The unit is compared only when the other bundle is expected. In the remaining cases the path
    // check below identifies the fixture bundle.
    if (c.launchesOther) {
      EXPECT_EQ(seen.launchedUnit, otherUnit);
    }
    EXPECT_EQ(seen.launchedPath, (c.launchesOther ? other : world.fixtureBundle()).string());
  }
}

// Bundles among the items are looked at before the handler search, and plain documents are not. A
// replacement keeps its place: {doc, other} is searched as the document and then the read-me. A
// failure ends the call with nothing searched and nothing launched.
TEST_F(RegisteredLocalOpen, BundlesPassedAsDocuments) {
  const fs::path doc = world.document("a.txt");
  // Has to match the file that the fake returns in the Replaced case, because the searched items
  // are compared with it as text.
  const std::string readMeDocument = (world.path() / "documents" / "Read Me.txt").string();
  struct Case {
    const char* name;
    std::vector<fs::path> items;
    ReadMe readMe;
    OSStatus status;
    std::vector<std::string> searched;  // the items the handler search saw
    std::vector<std::string> readMeAsks;  // the bundles asked about
  };
  const Case cases[] = {
      {"a plain document is left alone", {doc}, ReadMe::Same, 0, {doc.string()}, {}},
      {"a bundle that is no generic read-me", {other, doc}, ReadMe::Same, 0, {other.string(), doc.string()},
       {other.string()}},
      {"a generic read-me bundle gives its document", {doc, other}, ReadMe::Replaced, 0, {doc.string(), readMeDocument},
       {other.string()}},
      {"a read-me that cannot be fixed up fails the call", {other}, ReadMe::Fails, -43, {}, {other.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    readMe = c.readMe;
    EXPECT_EQ(open(c.items, world.fixtureBundle()), c.status);
    EXPECT_EQ(seen.items, c.searched);
    EXPECT_EQ(seen.readMeAsks, c.readMeAsks);
    EXPECT_EQ(seen.launchedPath, c.status == 0 ? world.fixtureBundle().string() : std::string());
  }
}

// With flag 0x40000000 the documents whose binding's claim does not resolve
// conflicts itself (the first item's does) go to the conflict resolution,
// whose status ends the call.
TEST_F(RegisteredLocalOpen, DocumentConflicts) {
  const fs::path a = world.document("a.txt"), b = world.document("b.txt"), c3 = world.document("c.txt");
  struct Case {
    const char* name;
    QBLaunchFlags flags;
    OSStatus resolution;
    int asks;
    // The nodes expected in the resolution. The document a.txt is missing because item 0's binding
    // has the claim that resolves conflicts itself.
    std::vector<std::string> nodes;
    bool launched;
  };
  const Case cases[] = {
      {"resolved", 0x40000000, 0, 1, {b.string(), c3.string()}, true},
      {"the resolution fails", 0x40000000, -10814, 1, {b.string(), c3.string()}, false},
      {"not asked for", 0, -10814, 0, {}, true},
  };
  // In the last case the resolution is set to fail with -10814, yet the open succeeds, because
  // without the flag it is not asked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    conflictStatus = c.resolution;
    EXPECT_EQ(open({a, b, c3}, {}, c.flags), c.launched ? 0 : c.resolution);
    EXPECT_EQ(seen.conflictAsks, c.asks);
    // Sorted so that the test doesn't depend on the order in which the nodes are handed over.
    std::sort(seen.conflictNodes.begin(), seen.conflictNodes.end());
    EXPECT_EQ(seen.conflictNodes, c.nodes);
    // A failed resolution leaves the unit at 0, which shows that conflicts are settled before the
    // launch.
    EXPECT_EQ(seen.launchedUnit, c.launched ? world.fixtureUnit() : 0u);
  }
}

// Diagnostics are recorded only when the options capture them: arguments,
// environment, roles and flags first, the items before they are opened.
TEST_F(RegisteredLocalOpen, DiagnosticsWhenCaptured) {
  const fs::path doc = world.document("a.txt");
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture);
    seen = {};
    const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setCaptureDiagnostics(capture);
    EXPECT_EQ(open({doc}, {}, 0, options.get()), 0);
    // The whole sequence is compared, so a missing, repeated or reordered record fails the test.
    // With capture off the options object is still passed, and nothing at all may be recorded.
    const std::vector<int> expected = capture ? std::vector<int>{3, 4, 5, 1, 6} : std::vector<int>{};
    EXPECT_EQ(seen.diagnostics, expected);
  }
}

}  // namespace
