// The completion-handler open functions over a fake routing: the launch
// flags an options dictionary gives, what the routing is handed, where and
// when completions run, and the pasteboard request's hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Dispatch/Queue.h"
#include "Dispatch/Semaphore.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "open/QBOpenCompletionSupport.h"
#include "Support/WaitUntil.h"
#include "open/QBOpenRoutingCalls.h"

namespace {

using namespace Quaybell::Open;

// The adopted reference takes over the created URL, so tests release nothing by hand. The
// temporary string lives to the end of the full expression, which is long enough for the call.
kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// Builds the URL from the path text; the caller says whether it names a folder, and no test here
// relies on /Applications/Viewer.app being there.
kr::Ref<KRURLRef> fileURL(const std::filesystem::path& path, bool directory) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle,
                                                 directory));
}

kr::Ref<KRArrayRef> array(std::initializer_list<KRTypeRef> values) {
  const kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRTypeRef v : values) KRArrayAppendValue(a.get(), v);
  return a;
}

// Every value goes in as a signed 64-bit number, so flags, role masks, processor types and
// four-character codes all pass through the same helper.
kr::Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

using Entries = std::vector<std::pair<KRStringRef, KRTypeRef>>;
// Entries hold borrowed pointers, so whatever owns a key or value must still be alive when this
// runs. Setting a key twice leaves the later value.
kr::Ref<KRDictionaryRef> dictionary(const Entries& entries) {
  const kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), key, value);
  return d;
}

// A null URL becomes "-", which no real URL in these tests spells, so a check can tell "no URL was
// given" from an empty string.
std::string text(KRURLRef u) { return u ? std::string(kr::utf8(KRURLGetString(u))) : "-"; }

// The launch flags of an options dictionary, row by row.
TEST(OpenOptionsFlags, TheFlagTable) {
  // The rows below store raw pointers to these two numbers. As temporaries inside the table they
  // would be gone before the loop builds its dictionaries.
  const kr::Ref<KRNumberRef> yes = number(1), no = number(0);
  struct Case {
    const char* name;
    std::optional<Entries> entries;  // none: no dictionary
    QBLaunchFlags added;             // beyond 0x08000001
  };
  // Rows list only the bits beyond the base. Activate false adds 0x200 and hide true adds
  // 0x100000, so that row expects 0x08100201 in all. Some keys add a bit for false, others only
  // for true, and the opposite value adds nothing.
  const Case cases[] = {
      {"no dictionary", std::nullopt, 0},
      {"no flag key", Entries{{KRSTR("other"), yes.get()}}, 0},
      {"activate false, hide true", Entries{{_kQBOpenOptionActivateKey, no.get()}, {_kQBOpenOptionHideKey, yes.get()}},
       0x00000200 | 0x00100000},
      {"a string value adds nothing", Entries{{_kQBOpenOptionHideKey, KRSTR("YES")}}, 0},
      {"the false columns", Entries{{_kQBOpenOptionEnableURLOverridesKey, no.get()},
                                    {_kQBOpenOptionAddToRecentsKey, no.get()},
                                    {_kQBOpenOptionPreferRunningInstanceKey, no.get()}},
       0x10000000 | 0x00000100 | 0x00080000},
      {"the true columns of those keys add nothing", Entries{{_kQBOpenOptionEnableURLOverridesKey, yes.get()},
                                                             {_kQBOpenOptionActivateKey, yes.get()}},
       0},
      {"booleans count as numbers", Entries{{_kQBOpenOptionPrintDocumentsKey, kKRBooleanTrue},
                                            {_kQBOpenOptionBackgroundLaunchKey, kKRBooleanTrue}},
       0x00000002 | 0x80000000},
      {"the true-only keys", Entries{{_kQBOpenOptionAllowLoginUIKey, yes.get()},
                                     {_kQBOpenOptionProhitLaunchingSelfKey, yes.get()},
                                     {_kQBOpenOptionDoNotAddSandboxAnnotationsKey, yes.get()},
                                     {_kQBOpenOptionAllowConflictResolutionUIKey, yes.get()},
                                     {_kQBOpenOptionLaunchedByPersistenceKey, yes.get()},
                                     {_kQBOpenOptionHideOthersKey, yes.get()},
                                     {_kQBOpenOptionStopProcessKey, yes.get()},
                                     {_kQBOpenOptionRequireBundledExecutableKey, yes.get()},
                                     {_kQBOpenOptionAllowUnsignedExecutableKey, yes.get()},
                                     {_kQBOpenOptionLaunchWithoutRestoringStateKey, yes.get()}},
       0x4 | 0x8 | 0x20000 | 0x40000000 | 0x800000 | 0x200000 | 0x1000 | 0x20000000 | 0x04000000 | 0x01000000},
      {"false values of true-only keys", Entries{{_kQBOpenOptionHideKey, no.get()}, {_kQBOpenOptionStopProcessKey, no.get()}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without entries passes a null dictionary, which must give the plain base flags just
    // like a dictionary that has none of the known keys.
    const kr::Ref<KRDictionaryRef> d = c.entries ? dictionary(*c.entries) : kr::Ref<KRDictionaryRef>();
    // The base bits are or-ed in here, so a row that listed one of them by mistake would still
    // pass.
    EXPECT_EQ(launchFlagsFromOptionsDictionary(d.get()), 0x08000001u | c.added);
  }
  // The two renamed keys' strings.
  EXPECT_TRUE(KREqual(_kQBOpenOptionProhitLaunchingSelfKey, KRSTR("__kQBOpenOptionProhitLaunchingSelfKey")));
  // The text does not follow the constant's name: it says Launch where the constant says
  // OpenOption. A caller that spells the key by hand depends on exactly this text.
  EXPECT_TRUE(KREqual(_kQBOpenOptionRequireBundledExecutableKey, KRSTR("_kQBLaunchRequireBundledExecutableKey")));
}

// A null array gives an empty list, so a check on the result cannot tell "no array" from "an array
// with nothing in it".
std::vector<std::string> strings(KRArrayRef a) {
  std::vector<std::string> out;
  for (KRIndex i = 0; a && i < KRArrayGetCount(a); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(a, i))));
  return out;
}

// The processor type of the build itself gives its name followed by "any"; a type the build does
// not name gives "any" alone. The expectations therefore differ by platform, while 7 and -1 are
// checked on every build.
TEST(OpenOptionsFlags, ArchitectureNames) {
#if defined(__x86_64__)
  EXPECT_EQ(strings(architecturesForRequestedCPUType(0x1000007).get()), (std::vector<std::string>{"x86_64", "any"}));
  EXPECT_EQ(strings(architecturesForRequestedCPUType(0x100000C).get()), std::vector<std::string>{"any"});
#elif defined(__aarch64__)
  EXPECT_EQ(strings(architecturesForRequestedCPUType(0x100000C).get()), (std::vector<std::string>{"arm64", "any"}));
#endif
  EXPECT_EQ(strings(architecturesForRequestedCPUType(7).get()), std::vector<std::string>{"any"});
  EXPECT_EQ(strings(architecturesForRequestedCPUType(-1).get()), std::vector<std::string>{"any"});
}

// What the fake routing was handed, and on which queue.
struct Handed {
  // Everything is copied out as text or plain values during the call, so the checks made
  // afterwards do not depend on how long the routing's arguments live.
  std::vector<std::string> items;
  // Tells a null item list, as for a plain application launch, from a list that is merely empty.
  bool hadItems = false;
  std::string applicationURL;
  QBLaunchFlags flags = 0;
  QBRolesMask roles = 0;
  bool environment = false, arguments = false;
  std::vector<std::string> architectures;
  // Copied from the pointer in the parameters; stays empty when the request carried none.
  std::optional<QBLaunchPSN> applicationPSN;
  OVKeyword extraKeyword = 0;
  bool initialEvent = false;
  // Empty when the calling thread runs on no labelled queue.
  std::string queue;
};

// Puts a fake in place of the routing, so a request ends in a record instead of a launch. The
// hooks capture the fixture and can run on the open queue's thread, which is why their records are
// written under a lock and why the fixture must not go away while requests are queued.
class CompletionOpens : public testing::Test {
 protected:
  void SetUp() override {
    served.start(db);  // bundle identifiers are looked up in an empty database
    RoutingCalls c;
    // Stands in for the whole launch: it notes the request, then answers with success or with
    // routingStatus, so a test can follow either result through to the completion.
    c.openStuffWithPreSanitizedURLs = [this](KRArrayRef items, QBRolesMask roles, const OVKeyDesc* aeParam,
                                             const QBApplicationParameters_V1* p, _QBOpen2Options* options,
                                             QBLaunchPSN* psns, int64_t count, KRURLRef*, uint8_t* launched,
                                             kr::Ref<const RZError>* error) {
      Handed h;
      h.hadItems = items != nullptr;
      for (KRIndex i = 0; items && i < KRArrayGetCount(items); ++i)
        h.items.push_back(text(static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, i))));
      h.applicationURL = text(p->applicationURL);
      h.flags = p->flags;
      h.roles = roles;
      h.environment = p->environment != nullptr;
      h.arguments = p->args != nullptr;
      h.architectures = strings(p->architectures);
      if (p->applicationPSN) h.applicationPSN = *p->applicationPSN;
      h.extraKeyword = aeParam ? aeParam->descKey : 0;
      h.initialEvent = p->initialEvent != nullptr;
      const char* label = dispatch::currentQueueLabel();
      h.queue = label ? label : "";
      EXPECT_TRUE(options);
      // These functions ask for one serial number, so psns has a single slot and only index 0 may
      // be written below.
      EXPECT_EQ(count, 1);
      {
        // The inner block ends the lock before the answer is made. The request is recorded first,
        // so one that then fails still counts as handed over.
        std::lock_guard<std::mutex> guard(lock);
        handed.push_back(h);
      }
      // A failure fills in the error only and leaves the serial number and the launched flag as
      // the caller set them; tests then expect the completion to get no serial number and launched
      // 0.
      if (routingStatus != 0) {
        _QBGetRZErrorFromOSStatus(routingStatus, error);
        return false;
      }
      // An arbitrary number that the completion must receive again as the low part of its serial
      // number, which shows that the routing's answer reached it.
      psns[0] = QBLaunchPSN{0, 4242};
      *launched = 1;
      return true;
    };
    // Keeps only the document's URL, or "-" when the failure named none.
    c.postOpenErrorIfPresentable = [this](const audit_token_t*, KRURLRef, KRURLRef document, const RZError*) {
      std::lock_guard<std::mutex> guard(lock);
      posted.push_back(text(document));
    };
    setRoutingCalls(std::move(c));
  }
  // The order matters: requests still queued would call hooks that point into this fixture, so
  // they are run out first, and then the hooks are dropped before the members are destroyed.
  void TearDown() override {
    drain();
    setRoutingCalls({});
  }
  // Waits until every request queued so far has run.
  static void drain() { openQueue().sync([] {}); }

  // A completion that records what it got, where, and whether the call had
  // returned by then.
  struct Result {
    bool called = false;
    bool beforeReturn = false;
    std::string queue;
    uint32_t low = 0;
    bool hasASN = false;
    // Starts at neither 0 nor 1, so a completion that never ran cannot pass for one that reported
    // a result.
    uint8_t launched = 9;
    int64_t code = 0;
    std::string debug;
  };
  // The returned function refers to both arguments, so they must outlive the completion; the
  // caller drains the open queue before they leave scope.
  QBOpenCompletionHandler completion(Result& r, std::atomic<bool>& returned) {
    return [&r, &returned](QBASNRef asn, uint8_t launched, const RZError* error) {
      r.called = true;
      // The test sets the flag right after the open call comes back, so a flag still false here
      // means that this runs inside that call.
      r.beforeReturn = !returned.load();
      const char* label = dispatch::currentQueueLabel();
      r.queue = label ? label : "";
      r.hasASN = asn != nullptr;
      uint32_t high = 0;
      if (asn) (void)_QBASNExtractHighAndLowParts(asn, &high, &r.low);
      r.launched = launched;
      r.code = error ? error->code() : 0;
      if (error && error->userInfo()) {
        // The description is optional; without it debug stays empty, which is what the rows with a
        // bare status expect.
        const auto d = static_cast<KRStringRef>(KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey));
        if (d) r.debug = kr::utf8(d);
      }
    };
  }

  // Members are destroyed in reverse order, so the serving stops being used before the database it
  // was started with goes away.
  tablestest::ScratchDatabase db;
  nodeextras::ServedDatabase served;
  // Guards handed and posted against the open queue's thread. Tests read them without it, but only
  // after a drain or a synchronous call.
  std::mutex lock;
  std::vector<Handed> handed;
  std::vector<std::string> posted;
  // Non-zero makes the fake routing fail with this status. It is read without the lock, so set it
  // before making a request.
  OSStatus routingStatus = 0;
};

// Completions run on the open queue after the call returns; synchronous
// requests and argument failures run them on the caller's thread first.
TEST_F(CompletionOpens, WhereAndWhenCompletionsRun) {
  // The lambdas in the table capture these by reference and run only in the loop, so the objects
  // have to be locals of the whole test.
  const kr::Ref<KRURLRef> web = url("https://example.com/");
  const kr::Ref<KRArrayRef> webs = array({web.get()});
  const kr::Ref<KRURLRef> app = fileURL("/Applications/Viewer.app", true);
  const kr::Ref<KRDictionaryRef> sync = dictionary({{_kQBOpenOptionSynchronousKey, kKRBooleanTrue}});
  const kr::Ref<KRDictionaryRef> pasteboardOption =
      dictionary({{_kQBOpenOptionAlwaysOpenPasteboardContentsKey, kKRBooleanFalse}});
  const kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, 31));
  struct Case {
    const char* name;
    std::function<void(QBOpenCompletionHandler)> call;
    bool onQueue;  // else the caller's thread, before the return
    int64_t code;
    const char* debug;
    // False where the request must end before the routing sees it, whether on the caller's thread
    // or on the queue.
    bool routed;
  };
  // Arguments that can be judged at once fail inside the call. The pasteboard row fails later, on
  // the queue, and does so although its option is false: the key being present is enough.
  const Case cases[] = {
      {"one URL", [&](auto h) { _QBOpenURLWithCompletionHandler(web.get(), nullptr, h); }, true, 0, "", true},
      {"synchronous", [&](auto h) { _QBOpenURLWithCompletionHandler(web.get(), sync.get(), h); }, false, 0, "", true},
      {"no URL", [&](auto h) { _QBOpenURLWithCompletionHandler(nullptr, nullptr, h); }, false, -50,
       "invalid input parameters", false},
      {"no list", [&](auto h) { _QBOpenURLsWithCompletionHandler(nullptr, app.get(), nullptr, h); }, false, -50,
       "invalid input parameters", false},
      {"an application URL that is no file URL",
       [&](auto h) { _QBOpenURLsWithCompletionHandler(webs.get(), web.get(), nullptr, h); }, false, -50,
       "invalid input parameters", false},
      {"a list with its application",
       [&](auto h) { _QBOpenURLsWithCompletionHandler(webs.get(), app.get(), nullptr, h); }, true, 0, "", true},
      {"an unknown bundle identifier",
       [&](auto h) {
         // The served database is empty, so no identifier can be found and the request ends with
         // -10814 before anything is queued.
         _QBOpenURLsUsingBundleIdentifierWithCompletionHandler(webs.get(), KRSTR("com.example.nowhere"), nullptr, h);
       },
       false, -10814, "", false},
      {"no serial number", [&](auto h) { _QBOpenURLsUsingASNWithCompletionHandler(webs.get(), nullptr, nullptr, h); },
       false, -10814, "", false},
      {"a serial number", [&](auto h) { _QBOpenURLsUsingASNWithCompletionHandler(webs.get(), asn.get(), nullptr, h); },
       true, 0, "", true},
      {"a pasteboard option without a pasteboard: on the queue",
       [&](auto h) { _QBOpenURLWithCompletionHandler(web.get(), pasteboardOption.get(), h); }, true, -50,
       "inPasteboard", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    Result r;
    std::atomic<bool> returned{false};
    // The open queue is held until the call has returned, so that queued
    // work cannot run before it.
    const dispatch::Semaphore gate = dispatch::Semaphore::create(0);
    openQueue().async([gate] { (void)gate.wait(); });
    // A synchronous request must not wait for the open queue: the gate blocks that queue until
    // after this call, so such a wait would hang the test here.
    c.call(completion(r, returned));
    // Set before the gate opens. The other way round, a queued completion could run first, read
    // false and look as if it had run inside the call.
    returned = true;
    // Checked while the gate is still closed: a queued completion cannot have run yet, and one due
    // on the caller's thread must have.
    EXPECT_EQ(r.called, !c.onQueue);
    gate.signal();
    drain();
    ASSERT_TRUE(r.called);
    EXPECT_EQ(r.beforeReturn, !c.onQueue);
    EXPECT_EQ(r.queue == "com.orvane.quaybell.open-queue", c.onQueue) << r.queue;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.debug, c.debug);
    EXPECT_EQ(handed.size(), c.routed ? 1u : 0u);
    // A serial number comes with success only; each failing row must give a null one.
    EXPECT_EQ(r.hasASN, c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(r.low, 4242u);
      EXPECT_EQ(r.launched, 1);
    } else {
      EXPECT_EQ(r.launched, 0);
    }
  }
}

// Queued requests run one after another in submission order.
TEST_F(CompletionOpens, QueuedRequestsRunInOrder) {
  std::vector<int> order;
  std::mutex orderLock;
  for (int i = 0; i < 20; ++i) {
    // This reference ends with each turn of the loop, while the request may still be waiting, so
    // the queued work cannot lean on the caller's hold on the URL.
    const kr::Ref<KRURLRef> u = url("https://example.com/" + std::to_string(i));
    // The index is captured by value because each completion runs after the loop has moved on; the
    // list and its lock are shared by reference and outlive the drain below.
    _QBOpenURLWithCompletionHandler(u.get(), nullptr, [&, i](QBASNRef, uint8_t, const RZError*) {
      std::lock_guard<std::mutex> guard(orderLock);
      order.push_back(i);
    });
  }
  drain();
  // Stops the test on a wrong count, so that the loop below cannot index past the end.
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[size_t(i)], i);
}

// What the routing is handed from the options dictionary and the URLs.
TEST_F(CompletionOpens, TheRequestTheRoutingGets) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Tool.app");
  std::filesystem::create_directories(dir.path() / "Other.app");
  const kr::Ref<KRURLRef> tool = fileURL(dir.path() / "Tool.app", true);
  const kr::Ref<KRURLRef> otherApp = fileURL(dir.path() / "Other.app", true);
  const kr::Ref<KRURLRef> web = url("https://example.com/");
  const kr::Ref<KRNumberRef> roles = number(0x2), keyword = number(OV_FOURCC('x', 't', 'r', 'a'));
  const kr::Ref<KRNumberRef> arch = number(0x1000007);
  const kr::Ref<const RZOrvaneEventDescriptor> descriptor =
      RZOrvaneEventDescriptor::descriptorWithDescriptorType(OV_FOURCC('u', 't', 'f', '8'), "abc", 3);
  const kr::Ref<KRDictionaryRef> env = dictionary({{KRSTR("A"), KRSTR("1")}});
  const kr::Ref<KRArrayRef> args = array({KRSTR("-x")});
  // One request with each kind of option set properly; the synchronous key lets the test read the
  // record as soon as the call returns.
  const kr::Ref<KRDictionaryRef> full = dictionary({{_kQBOpenOptionSynchronousKey, kKRBooleanTrue},
                                                    {_kQBOpenOptionRolesMaskKey, roles.get()},
                                                    {_kQBOpenOptionEnvironmentVariablesKey, env.get()},
                                                    {_kQBOpenOptionArgumentsKey, args.get()},
                                                    {_kQBOpenOptionArchitectureKey, arch.get()},
                                                    {_kQBOpenOptionOVParamDescKey, descriptor.get()},
                                                    {_kQBOpenOptionOVParamKeyKey, keyword.get()},
                                                    {_kQBOpenOptionInitialOrvaneEventKey, descriptor.get()},
                                                    {_kQBOpenOptionHideKey, kKRBooleanTrue}});
  // The same options with values of the wrong class, such as a string for the roles and an array
  // for the environment, plus a descriptor without its keyword. Each must be ignored and must not
  // fail the request.
  const kr::Ref<KRDictionaryRef> wrongClasses = dictionary({{_kQBOpenOptionSynchronousKey, kKRBooleanTrue},
                                                            {_kQBOpenOptionRolesMaskKey, KRSTR("2")},
                                                            {_kQBOpenOptionEnvironmentVariablesKey, args.get()},
                                                            {_kQBOpenOptionArgumentsKey, env.get()},
                                                            {_kQBOpenOptionOVParamDescKey, descriptor.get()},
                                                            {_kQBOpenOptionInitialOrvaneEventKey, KRSTR("event")}});
  const kr::Ref<KRDictionaryRef> sync = dictionary({{_kQBOpenOptionSynchronousKey, kKRBooleanTrue}});

  // One application bundle alone is launched; two are documents.
  _QBOpenURLWithCompletionHandler(tool.get(), sync.get(), nullptr);
  const kr::Ref<KRArrayRef> two = array({tool.get(), otherApp.get()});
  // The identifier is unknown, so this request ends before the routing and the count below stays
  // at one, from the single application alone.
  _QBOpenURLsUsingBundleIdentifierWithCompletionHandler(two.get(), KRSTR("com.example.nowhere"), sync.get(), nullptr);
  ASSERT_EQ(handed.size(), 1u);
  const std::string toolText = text(tool.get());
  // The lone application moves out of the item list: the routing gets a null list and the bundle
  // as the application URL.
  EXPECT_FALSE(handed[0].hadItems);
  EXPECT_EQ(handed[0].applicationURL, toolText);
  handed.clear();

  // All three requests are synchronous, so they are recorded in call order without a drain: index
  // 0 has the full options, 1 the wrong classes, 2 the list with its application. A null
  // completion is accepted.
  _QBOpenURLWithCompletionHandler(web.get(), full.get(), nullptr);
  _QBOpenURLWithCompletionHandler(web.get(), wrongClasses.get(), nullptr);
  const kr::Ref<KRArrayRef> webs = array({web.get(), web.get()});
  _QBOpenURLsWithCompletionHandler(webs.get(), tool.get(), sync.get(), nullptr);
  ASSERT_EQ(handed.size(), 3u);
  const Handed& f = handed[0];
  EXPECT_EQ(f.items, std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(f.roles, 0x2u);
  // Hide is the one option here that adds a flag, giving 0x08100001; the synchronous key leaves no
  // trace in the flags.
  EXPECT_EQ(f.flags, 0x08000001u | 0x00100000u);
  EXPECT_TRUE(f.environment);
  EXPECT_TRUE(f.arguments);
  EXPECT_EQ(f.extraKeyword, OV_FOURCC('x', 't', 'r', 'a'));
  EXPECT_TRUE(f.initialEvent);
  EXPECT_EQ(f.applicationURL, "-");
  EXPECT_NE(f.queue, "com.orvane.quaybell.open-queue");  // synchronous: the caller's thread
#if defined(__x86_64__)
  EXPECT_EQ(f.architectures, (std::vector<std::string>{"x86_64", "any"}));
#endif
  const Handed& w = handed[1];
  // The mask used when the option is missing or is not a number.
  EXPECT_EQ(w.roles, 14u);
  EXPECT_FALSE(w.environment);
  EXPECT_FALSE(w.arguments);
  EXPECT_EQ(w.extraKeyword, 0u);  // a descriptor without its keyword
  EXPECT_FALSE(w.initialEvent);
  EXPECT_TRUE(w.architectures.empty());
  // The list holds the same URL twice, and both entries must arrive: duplicates are not merged.
  EXPECT_EQ(handed[2].items.size(), 2u);
  EXPECT_EQ(handed[2].applicationURL, toolText);
}

// A failure without a serial number is offered to the user unless the
// options forbid error UI; the completion gets it either way.
TEST_F(CompletionOpens, FailuresOfferedToTheUser) {
  routingStatus = -10810;
  const kr::Ref<KRURLRef> web = url("https://example.com/");
  const kr::Ref<KRDictionaryRef> quiet = dictionary({{_kQBOpenOptionSynchronousKey, kKRBooleanTrue},
                                                     {_kQBOpenOptionAllowErrorUIKey, kKRBooleanFalse}});
  const kr::Ref<KRDictionaryRef> shown = dictionary({{_kQBOpenOptionSynchronousKey, kKRBooleanTrue},
                                                     {_kQBOpenOptionAllowErrorUIKey, kKRBooleanTrue}});
  int64_t code = 0;
  // Refers to the local code. That works because each request using it completes before its call
  // returns.
  const QBOpenCompletionHandler h = [&code](QBASNRef, uint8_t, const RZError* e) { code = e ? e->code() : 0; };
  _QBOpenURLWithCompletionHandler(web.get(), quiet.get(), h);
  EXPECT_EQ(code, -10810);
  EXPECT_TRUE(posted.empty());
  _QBOpenURLWithCompletionHandler(web.get(), shown.get(), h);
  EXPECT_EQ(posted, std::vector<std::string>{"https://example.com/"});
  // A parameter failure names the single URL of the list.
  posted.clear();
  const kr::Ref<KRArrayRef> one = array({web.get()});
  // The missing application fails the argument check, so the routing's -10810 never comes up and
  // the completion gets -50. The failure is still offered to the user, exactly once.
  _QBOpenURLsWithCompletionHandler(one.get(), nullptr, shown.get(), h);
  EXPECT_EQ(code, -50);
  EXPECT_EQ(posted, std::vector<std::string>{"https://example.com/"});
}

// A pasteboard request holds its caller for at most 50 ms; the queued work
// keeps the pasteboard alive on its own after the caller has let go.
TEST_F(CompletionOpens, ThePasteboardHandOff) {
  // Held by shared pointer from the test, the fake handler and the completion, so it stays alive
  // for queued work even if an assertion ends the test early.
  struct Seen {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    std::string pasteboard;
    // Starts at a value other than the expected 2, so an option that was never passed on shows.
    uint32_t option = 9;
    int64_t code = 0;
    dispatch::Semaphore done = dispatch::Semaphore::create(0);
  };
  auto seen = std::make_shared<Seen>();
  // Starts from a copy of the fixture's hooks, so only the pasteboard hook changes.
  RoutingCalls c = routingCalls();
  // Blocks until the test lets it go, so the open call can come back only through its own time
  // limit. The 30 seconds keep a failed test from holding the queue forever.
  c.handlePasteboardItems = [seen](KRTypeRef pasteboard, QBRolesMask, const OVKeyDesc*,
                                   const QBApplicationParameters_V1*, _QBOpen2Options*, uint32_t option,
                                   QBLaunchPSN* psn, uint8_t*, kr::Ref<const RZError>*) -> OSStatus {
    (void)qbtest::waitUntil([&] { return seen->release.load(); }, std::chrono::seconds(30));
    // Read only after the caller has dropped its reference, so the text is intact only if the
    // queued work holds the pasteboard itself.
    seen->pasteboard = kr::utf8(static_cast<KRStringRef>(pasteboard));
    seen->option = option;
    psn->low = 5;
    ++seen->calls;
    return 0;
  };
  setRoutingCalls(c);
  const kr::Ref<KRURLRef> app = fileURL("/Applications/Viewer.app", true);
  const kr::Ref<KRDictionaryRef> always = dictionary({{_kQBOpenOptionAlwaysOpenPasteboardContentsKey, kKRBooleanTrue}});
  kr::Ref<KRStringRef> pasteboard = kr::makeString("the pasteboard");
  const auto start = std::chrono::steady_clock::now();
  _QBOpenContentsOfPasteboardWithCompletionHandler(pasteboard.get(), app.get(), always.get(),
                                                   [seen](QBASNRef, uint8_t, const RZError* e) {
                                                     seen->code = e ? e->code() : 0;
                                                     seen->done.signal();
                                                   });
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under 50 ms to allow for timer rounding, and the upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  // Must come before the release: otherwise the handler could read the pasteboard while the caller
  // still held it, and the check would prove nothing.
  pasteboard = nullptr;  // the caller lets go
  seen->release = true;
  // The limit is five seconds in nanoseconds, and 0 means signalled. The completion signals last,
  // so the plain fields of Seen are fully written once this returns.
  ASSERT_EQ(seen->done.wait(dispatch::time(dispatch::now(), 5'000'000'000)), 0);
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->pasteboard, "the pasteboard");
  EXPECT_EQ(seen->option, 2u);
  EXPECT_EQ(seen->code, 0);

  // Argument failures; and the placeholder pasteboard opener answers -4.
  int64_t code = 0;
  const QBOpenCompletionHandler h = [&code](QBASNRef, uint8_t, const RZError* e) { code = e ? e->code() : 0; };
  // A null pasteboard and, below, an application URL that is no file URL both fail inside the
  // call, so the code can be read straight away without a semaphore.
  _QBOpenContentsOfPasteboardWithCompletionHandler(nullptr, app.get(), nullptr, h);
  EXPECT_EQ(code, -50);
  const kr::Ref<KRStringRef> board = kr::makeString("board");
  _QBOpenContentsOfPasteboardWithCompletionHandler(board.get(), url("https://example.com/").get(), nullptr, h);
  EXPECT_EQ(code, -50);
  // Drops the fake hooks, so the next request reaches the default pasteboard opener.
  setRoutingCalls({});
  // Valid arguments send this request to the queue, so unlike the two failures above its
  // completion has to be waited for.
  dispatch::Semaphore finished = dispatch::Semaphore::create(0);
  _QBOpenContentsOfPasteboardWithCompletionHandler(board.get(), app.get(), nullptr,
                                                   [&](QBASNRef, uint8_t, const RZError* e) {
                                                     code = e ? e->code() : 0;
                                                     finished.signal();
                                                   });
  ASSERT_EQ(finished.wait(dispatch::time(dispatch::now(), 5'000'000'000)), 0);
  EXPECT_EQ(code, -4);
}

}  // namespace
