// Registration dispatch in this process (bundle reading faked through its
// contract): the road each role takes, the one retry with the trusted bit
// of a process without a daemon, the daemon entry's refusals and step log,
// the I/O queue; and the daemon's decision on what a client may ask.
#include "registration/QBRegistrationDispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Platform/TestSupport.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBInstallStepLog.h"
#include "registration/QBRegistrationAccess.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "tables/QBRegistrationServices.h"

#include "../tables/ScopedHooks.h"

namespace {

using namespace Quaybell;

// Calls the registration dispatcher, the daemon's entry and the access rule directly, with the
// bundle reading and security hooks replaced by fakes. The Dispatch fixture sets the shared
// defaults object to a role, and the faked in-process registration records the options it receives
// and answers from a list, so a test reads the road taken from that record. Record and answers are
// globals that live on between calls, so a test must set them before it dispatches. The access
// tests need no fixture: they pass fixed peers and option bits to the rule and compare what is
// refused, dropped or kept.
kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

// The options of each in-process registration, and the statuses it answers
// in turn (the last one repeats).
std::vector<uint32_t> gSeenOptions;
// Must hold at least one status before the fake runs, because the fake indexes it without checking
// for empty. The fixture does not fill or clear it, so a test sets it before dispatching.
std::vector<OSStatus> gAnswers;

// Writes the outputs only on success and without a null check. The dispatcher therefore has to
// pass storage of its own when its caller gives no trusted pointer, as one test below does.
OSStatus fakeRegisterHere(QBContext*, const QBRegistrationInfo* request, KRDataRef, KRURLRef, KRDictionaryRef,
                          uint32_t* unitOut, kr::Ref<KRArrayRef>*, Boolean* trustedOut) {
  gSeenOptions.push_back(request->options);
  // The call is recorded first, so the size is at least 1 here. With the answers {refusal, 0} the
  // second call reads index min(2, 2) - 1 = 1; with {refusal} alone it reads index min(2, 1) - 1 =
  // 0, so the refusal repeats.
  const OSStatus status = gAnswers[std::min(gSeenOptions.size(), gAnswers.size()) - 1];
  if (status == 0) {
    *unitOut = 0x51;
    *trustedOut = true;
  }
  return status;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeenOptions.clear();
    BundleReadingServices fakes;
    fakes._QBServerCreateBundleDataAndRegister = &fakeRegisterHere;
    hooks_.emplace(fakes);
  }
  // The defaults object is shared by the whole process, so a role left behind would change the
  // road taken in tests that run later.
  void TearDown() override {
    defaults_->setServer(wasServer_);
    defaults_->setHasServer(hadServer_);
  }
  // The road depends on the pair, so both flags are set together: false and false is a process
  // without a daemon, true and true is the daemon, false and true is a client that has one.
  void role(bool server, bool hasServer) {
    defaults_->setServer(server);
    defaults_->setHasServer(hasServer);
  }

  _QBDefaults* defaults_ = __QBDefaultsGetSharedInstance();
  // Read while the fixture is built, before a test can call role(). Members are initialised in
  // order of declaration, so these two must stay below defaults_.
  const bool wasServer_ = defaults_->isServer();
  const bool hadServer_ = defaults_->hasServer();
  std::optional<qbtest::ScopedHooks<BundleReadingServices>> hooks_;
  kr::Ref<KRURLRef> url_ = fileURL("/tmp/Sample.app");
};

// Only a process without a daemon decides trust over its own database; the
// daemon, and a client writing in process, keep the refusal.
TEST_F(Dispatch, AnUntrustedRefusalIsRetriedOnceWithTheTrustedBitOnlyWithoutADaemon) {
  // In the first row the request arrives with 0x1, is refused, and is sent again with 0x1 | 0x2 =
  // 0x3, which registers. With 0x2 already set a retry would change nothing, so a single call is
  // expected.
  const struct {
    const char* name;
    bool server, hasServer;
    uint32_t options;
    std::vector<OSStatus> answers;
    // The options of each expected call in order, so its length is also the expected number of
    // calls.
    std::vector<uint32_t> seen;
    OSStatus result;
  } cases[] = {
      {"no daemon, refused then registered", false, false, 0x1,
       {kQBUntrustedReplacementErr, 0}, {0x1, 0x3}, 0},
      {"no daemon, refused twice", false, false, 0, {kQBUntrustedReplacementErr}, {0x0, 0x2},
       kQBUntrustedReplacementErr},
      {"no daemon, already trusted", false, false, 0x2, {kQBUntrustedReplacementErr}, {0x2},
       kQBUntrustedReplacementErr},
      {"no daemon, another failure", false, false, 0, {kQBParamErr}, {0x0}, kQBParamErr},
      {"the daemon", true, true, 0, {kQBUntrustedReplacementErr, 0}, {0x0}, kQBUntrustedReplacementErr},
      {"a client in process", false, true, kQBRegisterInProcess, {kQBUntrustedReplacementErr, 0},
       {kQBRegisterInProcess}, kQBUntrustedReplacementErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role(c.server, c.hasServer);
    // The fake picks its answer by the size of this record, so entries left from the previous case
    // would shift the answers as well as spoil the comparison.
    gSeenOptions.clear();
    gAnswers = c.answers;
    // The version stays 0 here, and the request still reaches the in-process registration. The
    // daemon's entry, tested further down, does check the version.
    kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
    request->options = c.options;
    uint32_t unit = 0;
    uint8_t trusted = false;
    EXPECT_EQ(_QBDispatchRegistration(nullptr, request.get(), nullptr, url_.get(), nullptr, &unit, nullptr, &trusted),
              c.result);
    EXPECT_EQ(gSeenOptions, c.seen);
    // Shows that the retry sets its bit on something other than the caller's object: in the first
    // row a change in place would leave 0x3 here instead of 0x1.
    EXPECT_EQ(request->options, c.options) << "the caller's request never changes";
    EXPECT_EQ(unit, c.result == 0 ? 0x51u : 0u);
    EXPECT_EQ(bool(trusted), c.result == 0);
  }
}

TEST_F(Dispatch, NoRequestRegistersAnEmptyOneAndAClientWithADaemonSendsIt) {
  role(false, false);
  gAnswers = {0};
  uint32_t unit = 0;
  EXPECT_EQ(_QBDispatchRegistration(nullptr, nullptr, nullptr, url_.get(), nullptr, &unit, nullptr, nullptr), 0);
  // The fake reads the options through the request pointer, so a recorded 0 proves that a missing
  // request was replaced by an empty one and not passed on as null.
  EXPECT_EQ(gSeenOptions, std::vector<uint32_t>{0});

  // A client with a daemon (none answers here) sends the request.
  testsupport::TempDir services;
  // Points the service lookup at an empty directory, so that a daemon running on the test machine
  // is not reached. The variable is declared after the directory and so is undone before the
  // directory goes away.
  testsupport::ScopedEnv base("QBD_SERVICE_BASE", services.path().c_str());
  role(false, true);
  gSeenOptions.clear();
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->version = kQBRegistrationInfoVersion;
  // A value that neither the fake (0x51) nor a reset to 0 would produce, so an output that was
  // written shows up below.
  unit = 0x99;
  const OSStatus status =
      _QBDispatchRegistration(nullptr, request.get(), nullptr, url_.get(), nullptr, &unit, nullptr, nullptr);
  EXPECT_NE(status, 0);
  // The answer list still holds 0, so a wrong turn into this process would have succeeded and left
  // one record here.
  EXPECT_TRUE(gSeenOptions.empty()) << "not registered in this process";
  EXPECT_EQ(unit, 0x99u) << "a failure leaves the outputs alone";
}

TEST_F(Dispatch, TheDaemonEntryRefusesBeforeAnyDatabaseAccessAndLogsItsSteps) {
  std::vector<Registration::InstallStep> steps;
  // The sink keeps a reference to the local vector, so the previous sink is held here and put back
  // before the test ends.
  Registration::InstallStepSink previous =
      Registration::setInstallStepSink([&](const Registration::InstallStep& step) { steps.push_back(step); });
  BundleReadingServices fakes;
  // Laid over the fixture's hooks for this test. Both requests have to be turned away before this
  // step, so reaching it is itself a failure.
  fakes._QBServerItemInfoRegistration = [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRDictionaryRef,
                                           KRDictionaryRef, uint32_t*, uint32_t*, Boolean*, Boolean*) -> OSStatus {
    ADD_FAILURE() << "a refused request is never registered";
    return 0;
  };
  qbtest::ScopedHooks<BundleReadingServices> installed(fakes);
  Log::CaptureSink sink;
  kr::Ref<QBRegistrationInfo> old = QBRegistrationInfo::init();
  old->version = 6;
  // The two refusals have different statuses: a missing request is a parameter error, while a
  // request of another version counts as a communication error between client and daemon.
  const struct {
    const char* name;
    const QBRegistrationInfo* request;
    OSStatus status;
  } cases[] = {{"no request", nullptr, kQBParamErr}, {"version 6", old.get(), kQBServerCommunicationError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    uint32_t unit = 0x77;
    kr::Ref<KRStringRef> identifier = kr::makeString("kept");
    EXPECT_EQ(_QBServer_RegisterItemInfo(c.request, nullptr, nullptr, nullptr, &unit, nullptr, nullptr, &identifier),
              c.status);
    EXPECT_EQ(unit, 0x77u);
    EXPECT_EQ(kr::utf8(identifier.get()), "kept");
    // Stops the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].step, 4u);
    EXPECT_EQ(steps[0].party, 5u);
    EXPECT_EQ(steps[0].phase, 1u);
    EXPECT_TRUE(steps[0].success) << "the start always reports success";
    // The logged name has no underscore after Server, unlike the function called above, so a
    // search of the log for the function's exact name does not find it.
    EXPECT_EQ(steps[0].description, "_QBServerRegisterItemInfo begin");
    EXPECT_EQ(steps[1].phase, 2u);
    EXPECT_FALSE(steps[1].success);
    EXPECT_EQ(steps[1].description, "_QBServerRegisterItemInfo result = " + std::to_string(c.status));
  }
  bool logged = false;
  // The capture runs across both cases, and only the request of version 6 can produce this text,
  // so one search after the loop is enough.
  for (const std::string& text : sink.texts())
    logged = logged || text.find("registration info version should be 7 but is 6") != std::string::npos;
  EXPECT_TRUE(logged);
  Registration::setInstallStepSink(std::move(previous));
}

// Asks twice and then through the tables' hook, because work is kept in order only if all three
// answers are the same serial queue.
TEST(RegistrationIOQueue, IsOneSerialQueueInstalledForTheTables) {
  dispatch::Queue queue = _QBServer_GetIOQueue();
  ASSERT_TRUE(queue);
  EXPECT_STREQ(queue.label(), "com.orvane.qbd.registrationIO");
  EXPECT_EQ(queue.kind(), dispatch::QueueKind::Serial);
  EXPECT_TRUE(_QBServer_GetIOQueue() == queue);
  EXPECT_TRUE(registrationServices()._QBServer_GetIOQueue() == queue);
}

// ---- What a client may ask --------------------------------------------------------

bool gQuarantined = false;

// The peers the daemon's access rule tells apart.
using Registration::PeerFacts;
// The facts are given by position: sandboxed, in an app container, entitled, installer. The
// contained peer also has the entitlement and the installer fact and is still refused below, so
// the container outweighs both.
constexpr PeerFacts plain{}, sandboxed{true, false, false, false}, entitled{true, false, true, false},
    contained{true, true, true, true}, installer{false, false, false, true};

TEST(RegistrationAccess, TheDaemonRefusesOrDecidesAgainWhatAClientAsks) {
  testsupport::TempDir dir;
  const std::string bundle = (dir.path() / "Sample.app").string();
  std::filesystem::create_directories(bundle);
  RegistrationSecurityServices security;
  // Reads a global that the loop sets before each call, so one installed hook serves the whole
  // table.
  security._QBCopyNodeQuarantineProperties = [](const FSNode*, Boolean* quarantined, kr::Ref<KRDictionaryRef>*) {
    *quarantined = gQuarantined;
    return OSStatus(0);
  };
  // Answers true for any URL, so the differences between the rows come from the peer, the
  // quarantine, the options and the dictionary, not from this answer.
  security._QBServer_IsURLKnownTrusted = [](KRURLRef, kr::Ref<const RZError>*) -> kr::Ref<const kr::Object> {
    return kr::Ref<const kr::Object>(rz::object(kKRBooleanTrue));
  };
  qbtest::ScopedHooks<RegistrationSecurityServices> installed(security);
  kr::Ref<KRMutableDictionaryRef> install = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(install.get(), KRSTR("Path"), KRSTR("/elsewhere"));

  // Bit 0x4 never travels: 0x6 becomes 0x2 for a clean bundle. Quarantine removes 0x2 as well, so
  // 0x6 becomes 0, unless 0x8 is present, which is why 0xA passes whole. An installer gets 0x10
  // and a dictionary through, but not 0x10000000, and a plain peer is refused for a dictionary
  // even with options 0.
  const struct {
    const char* name;
    PeerFacts peer;
    bool quarantined;
    uint32_t options;
    KRDictionaryRef installation;
    OSStatus status;
    // Compared only where the status is 0; in refused rows the loop goes on before reading it.
    uint32_t admitted;
  } cases[] = {
      {"plain options travel", plain, false, 0x8000001, nullptr, 0, 0x8000001},
      {"trust decided is dropped", plain, false, 0x6, nullptr, 0, 0x2},
      {"trusted kept for an unquarantined bundle", plain, false, 0x2, nullptr, 0, 0x2},
      {"trusted dropped for a quarantined bundle", plain, true, 0x6, nullptr, 0, 0x0},
      {"signature trust restores it", plain, true, 0xA, nullptr, 0, 0xA},
      {"sandboxed without the entitlement", sandboxed, false, 0x2, nullptr, kQBUnitNotStoredErr, 0},
      {"sandboxed with the entitlement", entitled, false, 0x2, nullptr, 0, 0x2},
      {"an app container", contained, false, 0, nullptr, kQBUnitNotStoredErr, 0},
      {"any bundle class", plain, false, 0x10000000, nullptr, kQBUnitNotStoredErr, 0},
      {"any bundle class from an installer", installer, false, 0x10000000, nullptr, kQBUnitNotStoredErr, 0},
      {"an installation", plain, false, 0x10, nullptr, kQBUnitNotStoredErr, 0},
      {"an installation from an installer", installer, false, 0x13, install.get(), 0, 0x13},
      {"installation data", plain, false, 0, install.get(), kQBUnitNotStoredErr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gQuarantined = c.quarantined;
    Registration::Admission admission = Registration::admitRegistration(
        c.peer, fileURL(bundle).get(), kQBRegistrationActionRegisterBundle, c.options, c.installation);
    EXPECT_EQ(admission.status, c.status);
    // A refusal must carry a reason and an admission must not, so callers can log the reason
    // whenever the status is nonzero.
    EXPECT_EQ(admission.reason != nullptr, c.status != 0);
    if (c.status) continue;
    EXPECT_EQ(admission.options, c.admitted);
    EXPECT_EQ(admission.installationDictionary.get() != nullptr, c.installation != nullptr);
  }
}

// Unregistration asks the same rule with no URL: a trusted bit from a
// sandboxed peer without the entitlement has no always-trusted place to
// lean on.
TEST(RegistrationAccess, AnUnregistrationIsJudgedByTheSharedRuleWithoutAURL) {
  // The contained peer is refused with options 0, so that refusal does not depend on what is
  // asked. The bits 0x2 and 0x10 are each refused for one kind of peer and passed for another.
  const struct {
    const char* name;
    PeerFacts peer;
    uint32_t options;
    bool refused;
  } cases[] = {
      {"plain options", plain, 0x20000000, false},
      {"trusted from an unsandboxed peer", plain, 0x2, false},
      {"trusted from a sandboxed peer", sandboxed, 0x2, true},
      {"trusted from an entitled sandboxed peer", entitled, 0x2, false},
      {"a sandboxed peer without the trusted bit", sandboxed, 0, false},
      {"an app container", contained, 0, true},
      {"the install bit", plain, 0x10, true},
      {"the install bit from an installer", installer, 0x10, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Registration::accessRefusal(c.peer, nullptr, c.options) != nullptr, c.refused) << c.name;
}

}  // namespace
