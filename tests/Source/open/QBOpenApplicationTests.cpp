// Opening an application alone, over fakes of the launch engine and of
// annotate-and-send: which event the launch carries, and what a running
// application is sent.
#include "OpenRoutingFakes.h"
#include "OrvaneEventsTestSupport.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOVSupport.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Quaybell::Open::OpenAppRequest;
using Quaybell::Open::OpenOutcome;
using opentest::Desc;

constexpr OVEventID kOAPP = OV_FOURCC('o', 'a', 'p', 'p');
constexpr OVEventID kRAPP = OV_FOURCC('r', 'a', 'p', 'p');
constexpr OVEventID kODOC = OV_FOURCC('o', 'd', 'o', 'c');
constexpr OVKeyword kPRDT = OV_FOURCC('p', 'r', 'd', 't');

// The launch answers with serial number 0x77 unless a case says otherwise.
struct Fakes : opentest::RoutingFakes {
  Fakes() { launchPSN = {0, 0x77}; }
};

// Owns a descriptor with the one-byte text "v" under the keyword prdt: the constructor creates it
// and the destructor disposes of it. Hand it on by address, since a copy would dispose of the same
// content again.
struct Parameter {
  OVKeyDesc key{kPRDT, {kOVTypeNull, nullptr}};
  Parameter() { EXPECT_EQ(OVCreateDesc(kOVTypeUTF8Text, "v", 1, &key.descContent), 0); }
  ~Parameter() { (void)OVDisposeDesc(&key.descContent); }
};

// A launch carries an "oapp" only when the request needs one.
TEST(OpenApplication, TheLaunchCarriesAnOpenEventOnlyWhenNeeded) {
  // Declared before the parameter, so it is destroyed after it and the descriptor is created and
  // disposed of while the root exists.
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  Parameter parameter;
  // The table below stores a raw pointer to these options, so this reference has to live as long
  // as the loop.
  kr::Ref<_QBOpen2Options> withType = _QBOpen2Options::init();
  withType->setOverrideApplicationType(KRSTR("UIElement"));
  // 0x1000000 gives the event both aapd and rsto; 0x1000200, the same flag with 0x200 added, keeps
  // rsto and loses aapd. In rows whose event is none, the last two columns are not compared.
  const struct {
    const char* why;
    uint32_t flags;
    bool withParameter;
    const _QBOpen2Options* options;
    std::optional<OVEventID> event;  // none: no initial event
    bool aapd, rsto;
  } cases[] = {
      {"plain launch", 0, false, nullptr, std::nullopt, false, false},
      {"no restore", 0x1000000, false, nullptr, kOAPP, true, true},
      {"no restore, do not switch", 0x1000200, false, nullptr, kOAPP, false, true},
      {"keyed parameter", 0, true, nullptr, kOAPP, true, false},
      {"type override", 0, false, withType.get(), kOAPP, true, false},
      {"background flag without a reason", 0x80000000, false, nullptr, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fakes fakes;
    OpenAppRequest request;
    request.aeParam = c.withParameter ? &parameter.key : nullptr;
    request.options = c.options;
    OpenOutcome outcome;
    // Both start on a value other than the expected 1, so the checks show that the call wrote
    // them.
    uint8_t launched = 9, wasLaunched = 0;
    outcome.outAppWasLaunched = &wasLaunched;
    QBLaunchPSN psn;
    EXPECT_EQ(Quaybell::Open::openApplication(request, outcome, c.flags, nullptr, 5, &launched, &psn), 1u);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(launched, 1);
    EXPECT_EQ(wasLaunched, 1);
    EXPECT_EQ(psn.low, 0x77u);
    EXPECT_FALSE(fakes.sent) << "nothing is sent after a launch";
    // Stops the test on a mismatch, because the lines below dereference launchedWith.
    ASSERT_EQ(fakes.launchedWith.has_value(), c.event.has_value());
    if (!c.event) continue;
    EXPECT_EQ(fakes.launchedWith->id, *c.event);
    EXPECT_EQ(fakes.launchedWith->aapd, c.aapd);
    EXPECT_EQ(fakes.launchedWith->rsto, c.rsto);
    EXPECT_EQ(fakes.launchedWith->prdt, c.withParameter);
  }
}

// A running application, named by the request or found by the launch, is
// sent the request's initial event or a "rapp", addressed to it.
TEST(OpenApplication, ARunningApplicationIsSentItsEvent) {
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  Desc initial;
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, kODOC, nullptr, kOVAutoGenerateReturnID, kOVAnyTransactionID, &initial.d),
            0);
  // Differs in both parts from the launch's {8, 9}, so the address checks tell which of the two
  // was used.
  const QBLaunchPSN named{3, 4};
  // 0x100200 is 0x100000 | 0x200 and gives the rapp an rsto, while 0x100000 alone does not. The
  // expected restores count is 1 except for 0x80000000, where it is 0.
  const struct {
    const char* why;
    uint32_t flags;
    bool namedByRequest, withInitialEvent;
    OVEventID sent;
    bool rsto;
    int restores;
  } cases[] = {
      {"named, hidden without switching", 0x100200, true, false, kRAPP, true, 1},
      {"named, hidden only", 0x100000, true, false, kRAPP, false, 1},
      {"named, with the request's event", 0, true, true, kODOC, false, 1},
      {"found running by the launch", 0, false, false, kRAPP, false, 1},
      {"found running, with the request's event", 0, false, true, kODOC, false, 1},
      {"background launch keeps its type", 0x80000000, true, false, kRAPP, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fakes fakes;
    // With this status from the launch the call still succeeds: it returns 1 with status 0, writes
    // 0 to launched and sends to launchPSN. Rows that name the application make no launch, so the
    // status does not matter there.
    fakes.launchStatus = -10652;
    fakes.launchPSN = {8, 9};
    OpenAppRequest request;
    request.runningApplication = c.namedByRequest ? &named : nullptr;
    request.initialEvent = c.withInitialEvent ? &initial.d : nullptr;
    OpenOutcome outcome;
    uint8_t launched = 9;
    QBLaunchPSN psn;
    EXPECT_EQ(Quaybell::Open::openApplication(request, outcome, c.flags, nullptr, 5, &launched, &psn), 1u);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(launched, 0);
    EXPECT_EQ(fakes.launches, c.namedByRequest ? 0 : 1);
    const QBLaunchPSN expected = c.namedByRequest ? named : fakes.launchPSN;
    ASSERT_TRUE(fakes.sent);
    EXPECT_EQ(fakes.sent->id, c.sent);
    EXPECT_EQ(fakes.sent->rsto, c.rsto);
    ASSERT_TRUE(fakes.sent->address);
    EXPECT_EQ(fakes.sent->address->high, expected.high);
    EXPECT_EQ(fakes.sent->address->low, expected.low);
    EXPECT_EQ(psn.low, expected.low);
    EXPECT_EQ(fakes.restores, c.restores);
  }
}

// A failed launch gives 0 with its error; a failed send still counts as
// reached, without a serial number.
TEST(OpenApplication, FailuresLeaveTheirStatus) {
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  {
    Fakes fakes;
    fakes.launchStatus = -10810;
    OpenOutcome outcome;
    QBLaunchPSN psn;
    uint8_t launched = 9;
    // The 0 result, the status and the error object go together here, and launched is written as 0
    // over the initial 9.
    EXPECT_EQ(Quaybell::Open::openApplication({}, outcome, 0, nullptr, 5, &launched, &psn), 0u);
    EXPECT_EQ(outcome.status, -10810);
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(launched, 0);
    EXPECT_EQ(psn.low, 0x77u) << "whatever the launch returned";
  }
  {
    Fakes fakes;
    // The request names the application, so the send is what fails: the result is 1 while the
    // status is -600, and psn ends at 0 and not at the named 4.
    fakes.sendStatus = -600;
    const QBLaunchPSN named{3, 4};
    OpenAppRequest request;
    request.runningApplication = &named;
    OpenOutcome outcome;
    QBLaunchPSN psn{0, 0};
    EXPECT_EQ(Quaybell::Open::openApplication(request, outcome, 0, nullptr, 5, nullptr, &psn), 1u);
    EXPECT_EQ(outcome.status, -600);
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(psn.low, 0u);
  }
}

// Without the event library no "oapp" can be built: nothing is launched.
TEST(OpenApplication, AnOpenEventThatCannotBeBuiltLaunchesNothing) {
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::empty);
  Fakes fakes;
  OpenOutcome outcome;
  // This flag needs an oapp even with an empty request. Building it comes before the launch, so
  // its failure ends the call with -3296 and a launch count of 0.
  EXPECT_EQ(Quaybell::Open::openApplication({}, outcome, 0x1000000, nullptr, 5, nullptr, nullptr), 0u);
  EXPECT_EQ(outcome.status, -3296);
  EXPECT_EQ(fakes.launches, 0);
}

}  // namespace
