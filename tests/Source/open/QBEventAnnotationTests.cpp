// Stamping and sending open events: which parameters a request puts on its
// event, the sender's token and quarantine origin, the annotations, the
// recorded sent events, the event library's missing functions, and one event
// received by another process with exactly the stamped parameters.
#include "CheckInTestSupport.h"
#include "OpenWorld.h"
#include "OVTestLibrary.h"
#include "OrvaneEventsTestSupport.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBEventAnnotation.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Source/session/SessionProcesses.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBReportingCalls.h"
#include "session/QBReconnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using opentest::Desc;
using opentest::EventLibraryRoot;

// The class and ID that makeEvent puts on its events and that the receiver role registers its
// handler for. Both sides have to use the same pair, or the event sent to the other process would
// not reach stampedHandler.
constexpr OVEventClass kTestClass = OV_FOURCC('q', 'b', 't', 's');
constexpr OVEventID kStamped = OV_FOURCC('s', 't', 'm', 'p');
constexpr OVKeyword kQuarantine = OV_FOURCC('q', 't', 'n', 'p');
constexpr OVKeyword kUserInfo = OV_FOURCC('p', 'l', 's', 't');
constexpr OVKeyword kReason = OV_FOURCC('l', 's', 'r', 's');
constexpr OVKeyword kReasonInfo = OV_FOURCC('l', 's', 'r', 'd');
constexpr OVKeyword kFlags = OV_FOURCC('l', 's', 'f', 'g');
constexpr OVKeyword kActivate = OV_FOURCC('a', 'a', 'p', 'd');
// The order here is the order of the codes in the strings stampsOf returns, so expected texts such
// as "lsrs lsrd lsfg" depend on it. A parameter whose keyword is missing from this table goes
// unnoticed by those comparisons.
constexpr OVKeyword kStampKeywords[] = {kQuarantine, kUserInfo, kReason, kReasonInfo, kFlags, kActivate};

// Takes the most significant byte first, the same order in which OV_FOURCC is given its
// characters, so kActivate comes out as "aapd".
std::string fourCC(uint32_t code) {
  return std::string{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

// The stamped parameters an event carries, in the table's order.
std::string stampsOf(const OrvaneEvent* event) {
  std::string out;
  for (OVKeyword keyword : kStampKeywords) {
    Desc value;
    // The wild card accepts the parameter whatever its type, and a non-zero status is taken as
    // absence. The result therefore tells which parameters are present and says nothing of their
    // values.
    if (OVGetParamDesc(event, keyword, kOVTypeWildCard, &value.d) != 0) continue;
    if (!out.empty()) out += ' ';
    out += fourCC(keyword);
  }
  return out;
}

// A test event to the process (by process ID), or without an address.
void makeEvent(OVDesc& event, pid_t target) {
  Desc address;
  const int32_t pid = target;
  if (target) {
    // The descriptor is built from the raw bytes of a 32-bit integer, hence the fixed-width copy
    // of the pid_t. A fatal assertion needs a void function, which is why the event is filled
    // through a reference; a failure ends this helper, not the test that called it.
    ASSERT_EQ(OVCreateDesc(kOVTypeKernelProcessID, &pid, sizeof pid, &address.d), 0);
  }
  // A target of 0 leads to a null address here. The failure test relies on this to get an event
  // that is refused with -50.
  ASSERT_EQ(OVCreateOrvaneEvent(kTestClass, kStamped, target ? &address.d : nullptr, -1, 0, &event), 0);
}

kr::Ref<KRDictionaryRef> dictionaryWith(KRStringRef key, KRTypeRef value) {
  const void* keys[] = {key};
  const void* values[] = {value};
  return kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks));
}

// Gives null when the parameter is absent, when its bytes are no property list, and when the list
// is something other than a dictionary. A caller that asserts the result is covered for the three
// cases at once.
kr::Ref<KRDictionaryRef> plistParameter(const OrvaneEvent* event, OVKeyword keyword) {
  Desc value;
  if (OVGetParamDesc(event, keyword, kOVTypeWildCard, &value.d) != 0) return nullptr;
  const std::string bytes = value.bytes();
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRTypeRef> list = kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
  // A property list may also hold an array or a string at its top, and the static_cast below
  // checks nothing, so the type has to be compared first.
  if (!list || KRGetTypeID(list.get()) != KRDictionaryGetTypeID()) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(list.get()));
}

// The annotation calls in force, with a diagnostics table of the test's own.
class EventAnnotation : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so the built event library is already
  // in place when the annotation functions are reset.
  void SetUp() override {
    Quaybell::Open::resetAnnotationFunctionsForTesting();
    Quaybell::Open::RoutingCalls calls;
    Quaybell::Open::installReportingCalls(calls);
    // Assigned after installReportingCalls has filled the same object, so that the test's own
    // recorder is the one that stays. The lambda holds the fixture's address, so these calls must
    // not remain set once the fixture is gone.
    calls.open2AppendDiagnostics = [this](int kind, KRTypeRef value) { diagnostics[kind].push_back(kr::Ref<KRTypeRef>(value)); };
    Quaybell::Open::setRoutingCalls(std::move(calls));
  }
  void TearDown() override {
    // Replaces the calls that point into this fixture while its diagnostics table still exists.
    Quaybell::Open::setRoutingCalls({});
    Quaybell::Open::resetAnnotationFunctionsForTesting();
  }

  // Counts the values appended under kind 2. The subscript creates an empty list when nothing has
  // been recorded yet, so the answer is then 0; it is also why the method cannot be const.
  size_t sentEventsRecorded() { return diagnostics[2].size(); }

  EventLibraryRoot root{EventLibraryRoot::built};
  // Keyed by the kind passed to open2AppendDiagnostics. The table lasts for one test, since each
  // test gets a new fixture, but it adds up over the rows within that test.
  std::map<int, std::vector<kr::Ref<KRTypeRef>>> diagnostics;
};

TEST_F(EventAnnotation, TheFlagsAndOptionsDecideWhichParametersTheEventCarries) {
  kr::Ref<KRDictionaryRef> info = dictionaryWith(KRSTR("why"), KRSTR("because"));
  kr::Ref<KRDictionaryRef> userInfo = dictionaryWith(KRSTR("k"), KRSTR("v"));
  // Launch information travels only together with a reason: a background open with information
  // alone yields "lsfg", with both "lsrs lsrd lsfg". The foreground rows yield "aapd" and drop
  // both, and user info does not depend on the background flag.
  const struct {
    const char* name;
    uint32_t flags;
    bool reason, info, userInfo;
    const char* stamps;
  } cases[] = {
      {"a foreground open asks to be activated", 0, false, false, false, "aapd"},
      {"no activation", kQBLaunchNoActivation, false, false, false, ""},
      {"background with reason and information", kQBLaunchBackground, true, true, false, "lsrs lsrd lsfg"},
      {"background with a reason only", kQBLaunchBackground, true, false, false, "lsrs lsfg"},
      {"background without a reason", kQBLaunchBackground, false, true, false, "lsfg"},
      {"user info rides along", kQBLaunchNoActivation, false, false, true, "plst"},
      {"reason and information are ignored in the foreground", 0, true, true, false, "aapd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New options for each row, so that a reason or user info set for one row cannot show up in
    // the stamps of the next.
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    if (c.reason) options->setLaunchReason(KRSTR("restore"));
    if (c.info) options->setLaunchInfo(info.get());
    if (c.userInfo) options->setUserInfo(rz::object(userInfo.get()));
    Desc event;
    // The event is addressed to the test process itself, which gives the send a valid target
    // without starting a second process.
    makeEvent(event.d, ::getpid());
    kr::Ref<const RZError> error;
    ASSERT_TRUE(_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, nullptr, c.flags,
                                                         rz::handle<KRTypeRef>(options.get()), &error));
    // The stamps are read from the event that was passed in, because the call writes its
    // parameters into the caller's event before sending it.
    EXPECT_EQ(stampsOf(&event.d), c.stamps);
    Desc token;
    EXPECT_NE(OVGetAttributeDesc(&event.d, kOVAttrSenderAuditToken, kOVTypeAuditToken, &token.d), 0)
        << "an unsandboxed sender that is not the agent names no token";
  }
  Desc event;
  makeEvent(event.d, ::getpid());
  // The additional bit 0x4 shows that the flags are stamped whole and not reduced to the
  // background bit. The call also has to cope with null options and a null error here.
  ASSERT_TRUE(_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, nullptr, kQBLaunchBackground | 0x4, nullptr,
                                                       nullptr));
  int32_t flags = 0;
  ASSERT_EQ(OVGetParamPtr(&event.d, kFlags, kOVTypeSInt32, nullptr, &flags, sizeof flags, nullptr), 0);
  EXPECT_EQ(uint32_t(flags), kQBLaunchBackground | 0x4);
}

TEST_F(EventAnnotation, ASandboxedSenderIsNamedByItsTokenAndQuarantineOriginUnlessTheEventHasOne) {
  audit_token_t sandboxed{};  // a process that is not there counts as sandboxed
  sandboxed.val[1] = ::geteuid();
  // Slot 5 is the one audit_token_to_pid reads, as the check for 0x7ffffff0 below confirms. The
  // number is far above the process IDs found in practice, so no running process should answer to
  // it.
  sandboxed.val[5] = 0x7ffffff0;
  {
    SCOPED_TRACE("no application information: the agent name is \"Sandbox\"");
    Desc event;
    makeEvent(event.d, ::getpid());
    ASSERT_TRUE(_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, &sandboxed, kQBLaunchNoActivation,
                                                         nullptr, nullptr));
    kr::Ref<KRDictionaryRef> origin = plistParameter(&event.d, kQuarantine);
    ASSERT_TRUE(origin);
    // The count makes sure that the agent name is the whole of the origin; an additional key would
    // fail here even with the right name.
    EXPECT_EQ(KRDictionaryGetCount(origin.get()), 1);
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(origin.get(), KRSTR("QBQuarantineAgentName")), KRSTR("Sandbox")));
    audit_token_t stamped{};
    ASSERT_EQ(OVGetAttributePtr(&event.d, kOVAttrSenderAuditToken, kOVTypeAuditToken, nullptr, &stamped,
                                sizeof stamped, nullptr),
              0);
    EXPECT_EQ(audit_token_to_pid(stamped), 0x7ffffff0);
  }
  {
    SCOPED_TRACE("an origin the event already carries stays as it is");
    Desc event;
    makeEvent(event.d, ::getpid());
    // Put in before the send, as four plain bytes under another type. Had the call written its own
    // origin over it, the bytes read back would be a property list and not "kept".
    ASSERT_EQ(OVPutParamPtr(&event.d, kQuarantine, OV_FOURCC('q', 't', 'n', 'd'), "kept", 4), 0);
    ASSERT_TRUE(_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, &sandboxed, kQBLaunchNoActivation,
                                                         nullptr, nullptr));
    Desc origin;
    ASSERT_EQ(OVGetParamDesc(&event.d, kQuarantine, kOVTypeWildCard, &origin.d), 0);
    EXPECT_EQ(origin.bytes(), "kept");
  }
}

TEST_F(EventAnnotation, ValuesThatAreNotPropertyListsFailTheCallAndAFailedSendIsStillRecorded) {
  // A URL is no property list type, so a dictionary holding one cannot be written out as a
  // parameter, whichever option carries it.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///tmp/x"), nullptr));
  kr::Ref<KRDictionaryRef> badInfo = dictionaryWith(KRSTR("url"), url.get());
  const struct {
    const char* name;
    bool badUserInfo, badLaunchInfo, addressed;
    int64_t code;
  } cases[] = {
      {"user info with a URL", true, false, true, RZPropertyListWriteInvalidError},
      {"launch information with a URL", false, true, true, RZPropertyListWriteInvalidError},
      {"an event without an address is not sent", false, false, false, -50},
  };
  // Runs on across the rows because the fixture's diagnostics do too: the totals expected are 1, 2
  // and 3. Resetting it for each row would break the second comparison.
  size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setCaptureDiagnostics(true);
    // Launch information is ignored without a reason, as the table of the first test shows, so the
    // row with bad launch information would not reach its failure without this line.
    options->setLaunchReason(KRSTR("r"));
    if (c.badUserInfo) options->setUserInfo(rz::object(badInfo.get()));
    if (c.badLaunchInfo) options->setLaunchInfo(badInfo.get());
    Desc event;
    // The last row passes 0 and so gets an event without an address. Its options are sound, which
    // leaves the address as the reason for -50.
    makeEvent(event.d, c.addressed ? ::getpid() : 0);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, nullptr, kQBLaunchBackground,
                                                          rz::handle<KRTypeRef>(options.get()), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(sentEventsRecorded(), ++recorded) << "recorded whether it was sent or not";
  }
}

TEST_F(EventAnnotation, AnnotationsAreMadeForTheEventParameterAndTheInitialEventAndMergedIntoTheEvent) {
  Desc parameterEvent, initialEvent;
  makeEvent(parameterEvent.d, ::getpid());
  makeEvent(initialEvent.d, ::getpid());
  const OVKeyDesc parameter{OV_FOURCC('p', 'r', 'd', 't'), parameterEvent.d};
  QBApplicationParameters_V1 params{};
  params.version = 1;
  // Just the address is stored, so initialEvent has to outlive each use of params below.
  params.initialEvent = &initialEvent.d;
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  {
    Desc annotations;
    ASSERT_TRUE(_QBCreateAnnotations(&parameter, &params, self, &annotations.d, nullptr));
    long count = 0;
    ASSERT_EQ(QB_OV(CountItems)(&annotations.d, &count), 0);
    // One annotation for the event in the parameter and one for the initial event.
    EXPECT_EQ(count, 2);
    Desc event;
    // A new event with no annotations of its own, so the 2 counted after the merge come from the
    // merge alone.
    makeEvent(event.d, ::getpid());
    ASSERT_TRUE(_QBMergeAnnotationsIntoOrvaneEvent(&annotations.d, &event.d, nullptr));
    Desc merged;
    ASSERT_EQ(OVGetAttributeDesc(&event.d, kOVAttrAnnotations, kOVTypeList, &merged.d), 0);
    ASSERT_EQ(QB_OV(CountItems)(&merged.d, &count), 0);
    EXPECT_EQ(count, 2);
  }
  {
    SCOPED_TRACE("no sandbox annotations: the null descriptor, merged as nothing");
    // The params are shared by the blocks of this test, so the flag stays set for the bad
    // arguments below as well.
    params.flags = kQBLaunchNoSandboxAnnotations;
    Desc annotations;
    ASSERT_TRUE(_QBCreateAnnotations(&parameter, &params, self, &annotations.d, nullptr));
    EXPECT_EQ(annotations.d.descriptorType, kOVTypeNull);
    Desc event;
    makeEvent(event.d, ::getpid());
    EXPECT_TRUE(_QBMergeAnnotationsIntoOrvaneEvent(&annotations.d, &event.d, nullptr));
    Desc merged;
    // Merging the null descriptor succeeds but must leave the attribute out altogether; an empty
    // list in its place would fail this check.
    EXPECT_NE(OVGetAttributeDesc(&event.d, kOVAttrAnnotations, kOVTypeList, &merged.d), 0);
  }
  {
    SCOPED_TRACE("bad arguments");
    kr::Ref<const RZError> error;
    EXPECT_FALSE(_QBCreateAnnotations(&parameter, &params, self, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -50);
    Desc list;
    // A valid empty list, so that the missing event is what the next two calls have to refuse.
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list.d), 0);
    EXPECT_FALSE(_QBPutAnnotations(nullptr, self, &list.d, &error));
    EXPECT_FALSE(_QBMergeAnnotationsIntoOrvaneEvent(&list.d, nullptr, &error));
    EXPECT_EQ(error->code(), -50);
  }
}

TEST(EventAnnotationLibrary, TheThreeAnnotationFunctionsAnswerMinusFourWhenTheLibraryLacksThem) {
  // The partial library has to be in place before the reset that follows, so that the functions
  // are looked for in it.
  EventLibraryRoot root(EventLibraryRoot::partial);
  Quaybell::Open::resetAnnotationFunctionsForTesting();
  // The descriptors have no data behind them. The status expected comes from the missing
  // functions, so no real event is needed.
  OVDesc event{kOVTypeEvent, nullptr}, out{kOVTypeNull, nullptr};
  bool may = true, check = true;
  for (int call = 0; call < 2; ++call) {  // the first call and every later one
    EXPECT_EQ(Quaybell::Open::generateAnnotations(&event, _QBGetAuditTokenForSelf(), &out), -4);
    EXPECT_EQ(Quaybell::Open::mergeAnnotation(&event, &out), -4);
    EXPECT_EQ(Quaybell::Open::canSandboxedApplicationSendEvent(&event, &may, &check), -4);
  }
  Quaybell::Open::resetAnnotationFunctionsForTesting();
}

// The item check of a sandboxed sender's event, against a handler registered
// in a real database that claims one URL scheme.
TEST(EventItemCheck, AnItemPassesOnlyWhenTheHandlerOpensIt) {
  opentest::OpenWorld world;
  ASSERT_TRUE(world.ready());
  const fs::path bundle = world.path() / "Applications" / "Schemer.app";
  qbtest::BundleFixture(bundle)
      .info({{"KRBundleIdentifier", qbtest::plistString("com.example.Schemer")},
             {"KRBundleExecutable", qbtest::plistString("run")},
             {"KRBundlePackageType", qbtest::plistString("APPL")},
             {"KRBundleURLTypes",
              qbtest::plistArray({qbtest::plistDict({{"KRBundleURLSchemes", qbtest::plistArray({qbtest::plistString(
                                                                                 "qbcheck")})}})})}})
      .executable("run", "#!/bin/sh\n");
  const QBBundleID unit = world.registerBundle(bundle);
  ASSERT_NE(unit, 0u);
  QBOpenState state;
  // The state works on the world's context. The world is declared first and therefore destroyed
  // last, after the state that uses it.
  state.context = *world.context();
  state.roleMask = _kQBOpenRoleMask;
  const int32_t number = 7;
  // A scheme the handler does not claim and an empty text give the same -10820, while an item of
  // an unsuitable type gives -1700.
  const struct {
    const char* name;
    DescType type;
    std::string bytes;
    OSStatus expected;
  } cases[] = {
      {"a URL of its scheme", kOVTypeUTF8Text, "qbcheck://item", 0},
      {"a URL of another scheme", kOVTypeUTF8Text, "elsewhere://item", -10820},
      {"text that is no URL", kOVTypeUTF8Text, "", -10820},
      {"an item that is neither a file URL nor text", kOVTypeSInt32,
       std::string(reinterpret_cast<const char*>(&number), sizeof number), -1700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desc item;
    ASSERT_EQ(OVCreateDesc(c.type, c.bytes.data(), OVSize(c.bytes.size()), &item.d), 0);
    EXPECT_EQ(_QBCheckOrvaneEventIsOkayForTargetApplication(&state, unit, &item.d), c.expected);
  }
}

// ---- One annotated event between real processes ----------------------------------------

constexpr const char* kReceiverRole = "annotated-receiver";

// Says which stamped parameters the received event carries, and whose token.
OSErr stampedHandler(const OrvaneEvent* event, OrvaneEvent*, void*) {
  // Zeroed, so that an event without the attribute is reported as coming from process 0 and not
  // from a random number.
  audit_token_t token{};
  (void)OVGetAttributePtr(event, kOVAttrSenderAuditToken, kOVTypeAuditToken, nullptr, &token, sizeof token, nullptr);
  // The test compares this line word for word, as in "got [aapd] from 123", so its wording and
  // spacing cannot change on one side alone.
  dbprocess::say("got [" + stampsOf(event) + "] from " + std::to_string(audit_token_to_pid(token)));
  return 0;
}

int runReceiver() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command == "install")
      dbprocess::say("status " + std::to_string(OVInstallEventHandler(kTestClass, kStamped, &stampedHandler, nullptr,
                                                                       false)));
  });
  return 0;
}

// Stamps an event as this process (a signed copy holding the UI agent's
// entitlement) does for a caller it serves: "stamp <pid>" says "tokn <pid of
// the stamped token>".
int runStamper() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command != "stamp") return;
    pid_t caller = 0;
    arguments >> caller;
    // A process that cannot be looked up yields the zeroed token, which reads as process 0 in the
    // answer.
    const audit_token_t token = sys::auditTokenForPid(caller).value_or(audit_token_t{});
    Desc event;
    makeEvent(event.d, ::getpid());
    (void)_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, &token, kQBLaunchNoActivation, nullptr, nullptr);
    // The status of the read below is ignored: if nothing was stamped the token stays zero and the
    // answer is "tokn 0", which is what the test expects of an ordinary process.
    audit_token_t stamped{};
    (void)OVGetAttributePtr(&event.d, kOVAttrSenderAuditToken, kOVTypeAuditToken, nullptr, &stamped, sizeof stamped,
                            nullptr);
    dbprocess::say("tokn " + std::to_string(audit_token_to_pid(stamped)));
  });
  return 0;
}

// Checks in with a saved type to restore.
int runTypedApp() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command != "checkin") return;
    // The current type and the type to restore differ on purpose, so that the restoring call has a
    // visible effect to check.
    const uint64_t packed = opentest::checkInThisProcess({{KRSTR("ApplicationType"), KRSTR("BackgroundOnly")},
                                                          {KRSTR("QBApplicationTypeToRestore"), KRSTR("Foreground")},
                                                          {KRSTR("KRBundleIdentifier"), KRSTR("com.example.typed")}});
    dbprocess::say("checked in " + std::to_string(packed));
  });
  return 0;
}

// The initializer runs before main, so the roles are known by the time a copy of this program is
// started to play one of them. The constant itself serves no other purpose.
const bool gRoles = dbprocess::registerRoles(
    {{kReceiverRole, &runReceiver}, {"annotation-stamper", &runStamper}, {"typed-app", &runTypedApp}});

TEST(AnnotatedEventBetweenProcesses, TheUIAgentStampsTheServedCallersTokenEvenForAnUnsandboxedCaller) {
  signtest::TestTrustStore trust;
  const std::string agentProgram =
signtest::signedAgentCopyOfThisProgram(trust).string();
  ASSERT_FALSE(agentProgram.empty());
  EventLibraryRoot root(EventLibraryRoot::built);
  for (const bool agent : {true, false}) {
    SCOPED_TRACE(agent ? "the agent" : "an ordinary process");
    // Both passes run the same role and differ in the executable alone, so a different answer can
    // be put down to the signed copy.
    auto stamper = dbprocess::startRole("annotation-stamper", {"QB_ROOT=" QB_PLATFORM_ROOT}, std::nullopt,
                                        agent ? agentProgram : "/proc/self/exe");
    EXPECT_EQ(stamper->ask("stamp " + std::to_string(::getpid())),
              agent ? "tokn " + std::to_string(::getpid()) : std::string("tokn 0"));
  }
}

TEST(AnnotatedEventBetweenProcesses, ARunningApplicationGetsItsSavedTypeBack) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("typed-app", world.environment());
  const std::string line = app->ask("checkin");
  // Searching backwards from position 0 tests for a prefix. That prefix has 11 characters, which
  // is where substr starts to read the number below.
  ASSERT_EQ(line.rfind("checked in ", 0), 0u) << line;
  const uint64_t packed = std::stoull(line.substr(11));
  ASSERT_NE(packed, 0u);
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithUInt64(nullptr, packed));
  const QBLaunchPSN none{0, 0};
  restoreTALApplicationToForegroundStatusIfNecessary(&none);  // nothing for (0, 0)
  kr::Ref<KRTypeRef> before = kr::adopt(_QBCopyApplicationInformationItem(-1, asn.get(), KRSTR("ApplicationType")));
  // Shows that the call with (0, 0) changed nothing, and that the application really is in the
  // background before the call that counts.
  EXPECT_TRUE(before && KREqual(before.get(), KRSTR("BackgroundOnly")));
  // The packed number holds the high part in its upper 32 bits and the low part in its lower ones,
  // so 0x0000000100000005 becomes {1, 5}.
  const QBLaunchPSN psn{uint32_t(packed >> 32), uint32_t(packed)};
  restoreTALApplicationToForegroundStatusIfNecessary(&psn);
  kr::Ref<KRTypeRef> after = kr::adopt(_QBCopyApplicationInformationItem(-1, asn.get(), KRSTR("ApplicationType")));
  EXPECT_TRUE(after && KREqual(after.get(), KRSTR("Foreground")));
}

TEST(AnnotatedEventBetweenProcesses, TheReceiverGetsExactlyTheStampedParameters) {
  sessiontest::SessionWorld world;
  // The library has to be under the world's root before the daemon and the receiver start from
  // that environment.
  ovtest::installLibraryUnder(world.path() / "root");
  Quaybell::Open::resetAnnotationFunctionsForTesting();
  world.startDaemon();
  Quaybell::Open::RoutingCalls calls;
  Quaybell::Open::installReportingCalls(calls);
  Quaybell::Open::setRoutingCalls(std::move(calls));
  auto app = world.startApplication(kReceiverRole, world.environment());
  // The handler must be registered before the first event is sent. Waiting for the answer ensures
  // that.
  ASSERT_EQ(app->ask("install"), "status 0");
  const struct {
    const char* name;
    uint32_t flags;
    const char* stamps;
  } cases[] = {
      {"foreground", 0, "aapd"},
      {"background with a reason", kQBLaunchBackground, "lsrs lsfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setLaunchReason(KRSTR("because"));
    Desc event;
    makeEvent(event.d, app->pid());
    ASSERT_TRUE(_QBAnnotateAndSendOrvaneEventWithOptions(&event.d, nullptr, nullptr, c.flags,
                                                         rz::handle<KRTypeRef>(options.get()), nullptr));
    // Reads the one line the handler writes for this event, so the next row starts with nothing
    // left over. The receiver names this process as the sender although the call was given no
    // token.
    EXPECT_EQ(app->readLine(), "got [" + std::string(c.stamps) + "] from " + std::to_string(::getpid()));
  }
  // There is no fixture to clean up here, so the calls, the event library and the annotation
  // functions are put back by hand for later tests.
  Quaybell::Open::setRoutingCalls({});
  Quaybell::Open::resetOrvaneEventsLibraryForTesting();
  Quaybell::Open::resetAnnotationFunctionsForTesting();
}

}  // namespace
