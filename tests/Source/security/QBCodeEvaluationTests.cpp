// Code evaluations against the real qbagent: prompts and their answers,
// progress timing on an injected clock, follow-up messages, whose alerts a
// system process's evaluation shows, and the clean-up of a broken
// connection.
#include "Quaybell/security/QBCodeEvaluation.h"

#include "DWQ/DWQServiceFolder.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Platform/TestSupport.h"
#include "SecurityTestSupport.h"
#include "Source/session/AgentProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using sessiontest::AgentProcess;

// The start of the line the agent records for a prompt question. The lines are matched by prefix,
// so the details that follow (path, type, options) need not be known to find or count one.
constexpr const char* kPrompt = "ce=presentPromptOfType:options:info:identifier:";

// The time in seconds that the evaluations read through testClock. A test sets it just before the
// call whose timing matters, so no test has to sleep through the progress delays.
std::atomic<double> gNow{0};
double testClock() { return gNow.load(); }

// One manager serves the whole process. Its console source, administrator group and agent
// connection outlive a test, so whatever a test changes here must be put back.
QBCodeEvaluationClientManager* manager() { return QBCodeEvaluationClientManager::sharedManager(); }

// Waits until everything queued on the manager's serial queue so far has run.
void drainManager() {
  // The queue is serial, so this block runs after everything queued before it. It may refer to the
  // local promise because the wait below keeps that alive. Calling this from the queue itself
  // would wait forever.
  std::promise<void> done;
  manager()->serialQueue().async([&] { done.set_value(); });
  done.get_future().wait();
}

// A temporary service base with qbagent serving the code-evaluation service
// there under a policy of the test's; the evaluations of this user reach it.
class CodeEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QBCodeEvaluation::setClock(testClock);
    gNow = 100.0;
    // This process's evaluations stay with this user.
    manager()->setConsoleOwnerSource([](uid_t* out) {
      *out = ::geteuid();
      // True says that the console owner is known; the alert test below returns false for a
      // console without one.
      return true;
    });
  }
  void TearDown() override {
    // Ends the agent and waits for the manager to forget its connection,
    // so that the next test connects afresh.
    if (agent_ && probe_) {
      // The probe is missing when startAgent gave up before making it; there is then no connection
      // to wait for, and the agent is just released below.
      agent_->stop();
      EXPECT_TRUE(qbtest::waitUntil([&] { return probe_->lostUIConnection(); })) << "the broken connection was not noticed";
      // The probe's flag tells of one evaluation. The rest of the clean-up may still be queued,
      // and the next test must not begin in the middle of it.
      drainManager();
    }
    probe_ = nullptr;
    agent_.reset();
    // Clock and console source are process-wide, so null takes the test's own functions out again
    // before another test runs.
    QBCodeEvaluation::setClock(nullptr);
    manager()->setConsoleOwnerSource(nullptr);
  }

  // Starts an agent under the given policy and returns once its socket exists. An empty "<dict/>"
  // answers prompts with 1. The function returns void because ASSERT_TRUE requires it. A test that
  // calls it twice stops the first agent itself, since the new one is made before the old object
  // is destroyed.
  void startAgent(const std::string& policyXML) {
    const fs::path socket = fs::path(dwq::userServiceLocation(::geteuid()).folder) /
                            dwq::serviceFileName("com.orvane.stratabase.code-evaluation");
    // The wait below looks for the socket's existence, so a stale one would end it before the new
    // agent serves anything.
    fs::remove(socket);  // a killed agent's socket stays behind
    agent_ = std::make_unique<AgentProcess>(dir_.path(), policyXML);
    ASSERT_TRUE(qbtest::waitUntil([&] { return fs::exists(socket); })) << "no code-evaluation service";
    // Each agent gets a new probe: one that has already lost its connection would end TearDown's
    // wait at once.
    probe_ = evaluation();
  }

  // The item is just named, and nothing is created at the path. The agent's record repeats the
  // path, which lets a test recognise its question.
  kr::Ref<QBCodeEvaluation> evaluation(const char* path = "/Downloads/Tool.app") {
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, sectest::str(path).get(),
                                                                    kKRURLPOSIXPathStyle, true));
    return QBCodeEvaluation::initWithURL(url.get(), ::geteuid(), nullptr, sectest::str("Makers").get());
  }

  // The order of these members matters: the service base is taken from the folder, so the folder
  // comes first. Destruction runs backwards, so probe and agent go before the variable is restored
  // and the folder goes last.
  testsupport::TempDir dir_;
  const testsupport::ScopedEnv base_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  std::unique_ptr<AgentProcess> agent_;
  kr::Ref<QBCodeEvaluation> probe_;  // an evaluation that learns when the connection breaks
};

// Receives one prompt's answer. The handler keeps a pointer to this object, so it must stay in
// place until the answer has come. A second answer would throw, as a promise takes one value.
struct Answer {
  // The -1 keeps "no error" apart from an error whose code is 0, which is what a broken connection
  // delivers.
  std::promise<std::pair<int64_t, int64_t>> promise;  // response, error code (-1: none)
  std::future<std::pair<int64_t, int64_t>> future = promise.get_future();
  QBCodeEvaluationPromptHandler handler() {
    return [this](QBCEPromptResponse response, const RZError* error) {
      promise.set_value({response, error ? error->code() : -1});
      if (error) {
        EXPECT_EQ(fstest::text(error->domain()), "QBCodeEvaluationPromptResponseDomain");
      }
    };
  }
  // To be checked before future.get(), which would otherwise block without limit when no answer
  // comes. get() can be called once, as it takes the value out.
  bool ready() { return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

TEST_F(CodeEvaluationTest, PromptsAreAnsweredFromThePolicyWithTheirResults) {
  startAgent(
      "<dict><key>CodeEvaluationPromptResponse</key><integer>4</integer>"
      "<key>CodeEvaluationResults</key><dict><key>QBCEResultAlwaysAllowDeveloper</key><true/></dict></dict>");
  kr::Ref<QBCodeEvaluation> e = evaluation();
  Answer answer;
  ASSERT_TRUE(e->presentPrompt(3, 0x8, answer.handler()));
  ASSERT_TRUE(answer.ready());
  EXPECT_EQ(answer.future.get(), std::make_pair(int64_t(4), int64_t(-1)));
  // The results are stored in the evaluation's own info, not handed to the handler, so they are
  // read after the answer is ready.
  KRDictionaryRef results = e->info()->results().get();
  ASSERT_TRUE(results);
  EXPECT_EQ(sectest::get(results, "QBCEResultAlwaysAllowDeveloper"), kKRBooleanTrue);
  const std::optional<std::string> line = agent_->waitForQuestion(kPrompt);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" path=\"/Downloads/Tool.app\" type=3 options=8"), std::string::npos) << *line;

  // An answer nobody waits for changes nothing.
  kr::Ref<KRUUIDRef> stranger = kr::adopt(KRUUIDCreate(nullptr));
  // The prompt's promise is already fulfilled, so if this unknown identifier were matched to its
  // handler, the second set_value would throw.
  manager()->handlePromptResponse(2, e->info(), stranger.get());
}

TEST_F(CodeEvaluationTest, ThirtyTwoBitPromptOfAHostNotAllowedIsAcknowledgedWithoutAsking) {
  startAgent("<dict/>");
  const struct {
    const char* name;
    const char* host;  // null: no process signing identifier
    // Whether the question reaches the agent. A host that is not allowed gets its answer, 2,
    // without one, while 1 comes from the agent's empty policy.
    bool asked;
    int64_t response;
  } cases[] = {
      {"a host not on the list", "com.example.player", false, 2},
      {"an allowed host", "com.orvane.systemsettings", true, 1},
      {"no host identifier", nullptr, true, 1},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<QBCodeEvaluation> e = evaluation();
    if (c.host) {
      ASSERT_TRUE(e->info()->setValue(QBCodeEvaluationInfo::Field::processSigningID, rz::object(sectest::str(c.host).get())));
    }
    Answer answer;
    ASSERT_TRUE(e->presentPrompt(4, 0, answer.handler()));
    ASSERT_TRUE(answer.ready());
    EXPECT_EQ(answer.future.get().first, c.response);
    // The agent's record grows over the whole loop, so the expected count is a running sum: 0
    // after the first row, then 1, then 2.
    asked += c.asked;
    drainManager();
    EXPECT_EQ(agent_->count(std::string(kPrompt) + " "), asked);
  }
}

TEST_F(CodeEvaluationTest, ProgressAppearsAfterTwoSecondsAndUpdatesAtMostTenTimesASecond) {
  startAgent("<dict/>");
  kr::Ref<QBCodeEvaluation> e = evaluation();
  // That a message was not sent can't be waited for. So this sends a marker question, waits until
  // the agent has recorded it, and then counts the questions with the given selector.
  auto count = [&](const char* selector) {
    drainManager();
    // Messages from one queue arrive in order: a closing question recorded
    // later shows that every earlier one has been recorded.
    const size_t marks = agent_->count("ce=registerWithQuaybellForInfo:");
    e->registerWithQuaybell();
    EXPECT_TRUE(qbtest::waitUntil([&] { return agent_->count("ce=registerWithQuaybellForInfo:") == marks + 1; }));
    return agent_->count(std::string("ce=") + selector);
  };
  gNow = 100.0;
  e->startWithCancellationHandler(nullptr);
  e->setTotalUnits(10);
  gNow = 101.5;
  e->setCompletedUnits(1);
  EXPECT_EQ(count("startProgressForInfo:"), 0u) << "1.5 s is too early for a progress UI";
  gNow = 102.5;
  // 2.5 s after the start at 100.0 and with 2 of 10 units done, so the progress UI appears with
  // this step.
  e->setCompletedUnits(2);
  EXPECT_TRUE(e->haveProgress());
  ASSERT_TRUE(agent_->waitForQuestion("ce=startProgressForInfo:"));
  gNow = 102.55;
  e->setCompletedUnits(3);
  EXPECT_EQ(count("updateProgressForInfo:"), 0u) << "0.05 s after the last step";
  gNow = 102.7;
  // 0.2 s after the progress appeared at 102.5, and 0.15 s after the step held back at 102.55:
  // more than a tenth of a second either way, so an update goes out.
  e->setCompletedUnits(4);
  ASSERT_TRUE(agent_->waitForQuestion("ce=updateProgressForInfo:"));
  gNow = 103.0;
  e->setCompletedUnits(10);
  EXPECT_FALSE(e->haveProgress()) << "complete work ends the progress UI";
  ASSERT_TRUE(agent_->waitForQuestion("ce=closeProgressForInfo:"));
}

TEST_F(CodeEvaluationTest, WithoutATotalOnlyFinishEndsAShownProgress) {
  startAgent("<dict/>");
  kr::Ref<QBCodeEvaluation> e = evaluation();
  gNow = 10.0;
  e->startWithCancellationHandler(nullptr);
  e->setTotalUnits(5);
  gNow = 12.5;
  e->setCompletedUnits(1);
  ASSERT_TRUE(e->haveProgress());
  e->setTotalUnits(0);
  gNow = 13.0;
  // Seven units would complete the former total of 5. With a total of 0 there is nothing to
  // complete, so the progress stays until finish.
  e->setCompletedUnits(7);
  EXPECT_TRUE(e->haveProgress());
  e->finish();
  EXPECT_FALSE(e->haveProgress());
  ASSERT_TRUE(agent_->waitForQuestion("ce=closeProgressForInfo:"));
  // After finish the evaluation has no manager: nothing more is sent.
  Answer answer;
  EXPECT_FALSE(e->presentPrompt(1, 0, answer.handler()));
}

TEST_F(CodeEvaluationTest, TheServiceMayCancelTheProgress) {
  startAgent("<dict><key>CodeEvaluationCancelProgress</key><true/></dict>");
  kr::Ref<QBCodeEvaluation> e = evaluation();
  std::promise<void> cancelled;
  gNow = 0;
  e->startWithCancellationHandler([&] { cancelled.set_value(); });
  e->setTotalUnits(3);
  // 2.5 s with 1 of 3 units done brings up the progress, which the agent's policy then cancels;
  // the handler passed at the start hears of it.
  gNow = 2.5;
  e->setCompletedUnits(1);
  EXPECT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(CodeEvaluationTest, FollowUpMessagesReachTheService) {
  startAgent("<dict/>");
  kr::Ref<QBCodeEvaluation> e = evaluation();
  EXPECT_TRUE(e->setQuarantineFlags(0x40, 0x2));
  ASSERT_TRUE(agent_->waitForQuestion("ce=updateQuarantineFlagsForInfo:setFlags:clearFlags:reply:"));
  // Finds the same recorded line by a shorter prefix. The agent writes the flags in decimal, so
  // 0x40 appears as 64.
  EXPECT_NE(agent_->waitForQuestion("ce=updateQuarantineFlagsForInfo:")->find("set=64 clear=2"), std::string::npos);
  bool replied = false;
  // The flag is a local read right after the call, without any wait, so the reply must have run
  // before the call returns. A null error means success.
  e->moveItemToTrashWithReply([&](const RZError* error, KRURLRef) { replied = error == nullptr; });
  EXPECT_TRUE(replied) << "the synchronous call returns after its reply";
  e->showSecurityPreferencesAnchor(sectest::str("Privacy\nGeneral").get());
  // The space after the last selector ends it, so a longer selector that begins the same way, such
  // as one that also takes a reply, does not match.
  const char* oneWay[] = {"ce=ejectVolumeForInfo:", "ce=showOriginForInfo:", "ce=showInPathwickForInfo:",
                          "ce=showInTrialwingForInfo:", "ce=restoreOriginalNameAndIconForInfo:",
                          "ce=moveItemToTrashForInfo: "};
  e->ejectVolume();
  e->showOrigin();
  e->showInPathwick();
  e->showInTrialwing();
  e->restoreOriginalNameAndIcon();
  e->moveItemToTrash();
  for (const char* prefix : oneWay) EXPECT_TRUE(agent_->waitForQuestion(prefix)) << prefix;
  const std::optional<std::string> anchor = agent_->waitForQuestion("ce=showSecurityPreferencesAnchor:");
  ASSERT_TRUE(anchor);
  // The line break in the anchor is recorded as the escape \x0a, which keeps a question on one
  // line.
  EXPECT_NE(anchor->find("anchor=\"Privacy\\x0aGeneral\""), std::string::npos) << *anchor;
}

TEST_F(CodeEvaluationTest, ABrokenConnectionEndsEveryWaitingPromptWithAnError) {
  startAgent("<dict><key>CodeEvaluationHoldPrompts</key><true/></dict>");
  kr::Ref<QBCodeEvaluation> e = evaluation();
  Answer first, second;
  ASSERT_TRUE(e->presentPrompt(0, 0, first.handler()));
  ASSERT_TRUE(e->presentPrompt(2, 1, second.handler()));
  // Both prompts must be with the agent before it stops; otherwise the break could come before a
  // prompt is waiting at all.
  ASSERT_TRUE(qbtest::waitUntil([&] { return agent_->count(kPrompt) == 2; }));
  agent_->stop();
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  // Response 0 with error code 0, not -1: an error did arrive, and the handler has checked its
  // domain.
  EXPECT_EQ(first.future.get(), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(second.future.get(), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_TRUE(qbtest::waitUntil([&] { return e->lostUIConnection(); }));
  drainManager();

  // A new agent serves the next request; the evaluation that lost its UI
  // sends no progress any more.
  startAgent("<dict/>");
  gNow = 0;
  e->startWithCancellationHandler(nullptr);
  e->setTotalUnits(4);
  gNow = 5;
  // 5 s and 1 of 4 units would bring up the progress of an evaluation that still had its UI.
  e->setCompletedUnits(1);
  EXPECT_FALSE(e->haveProgress());
  kr::Ref<QBCodeEvaluation> fresh = evaluation();
  Answer again;
  ASSERT_TRUE(fresh->presentPrompt(1, 0, again.handler()));
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(again.future.get().first, 1);
  // The answered prompt was sent after the progress steps, and messages arrive in order, so a
  // progress message would have been recorded by now.
  EXPECT_EQ(agent_->count("ce=startProgressForInfo:"), 0u);
}

// Runs without an agent, as the uid is settled when the evaluation is made. User 501 is kept as it
// is, and so is a uid equal to the console owner's, even with an unknown group. For uid 7 or no
// user, the console owner takes over if a member of the administrator group; otherwise there is no
// user.
TEST(CodeEvaluationAlerts, SystemProcessesShowTheirAlertsToAnAdministratorAtTheConsole) {
  QBCodeEvaluationClientManager* m = manager();
  const struct {
    const char* name;
    uint32_t uid;
    bool consoleKnown;
    uid_t console;
    const char* group;
    uint32_t expected;
  } cases[] = {
      {"a user's own evaluation stays", 501, true, 0, "root", 501},
      {"the console owner itself", 0, true, 0, "nogroup-that-does-not-exist", 0},
      {"an administrator at the console", 7, true, 0, "root", 0},
      {"no user, administrator at the console", kQBCodeEvaluationNoUser, true, 0, "root", 0},
      {"a non-administrator at the console", 7, true, 65534, "root", kQBCodeEvaluationNoUser},
      {"no console owner", 7, false, 0, "root", kQBCodeEvaluationNoUser},
      {"an unknown group", 7, true, 0, "nogroup-that-does-not-exist", kQBCodeEvaluationNoUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Group and source must be set before initWithURL, which consults them to choose the uid.
    m->setAdministratorGroup(c.group);
    m->setConsoleOwnerSource([&c](uid_t* out) {
      *out = c.console;
      return c.consoleKnown;
    });
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/"), kKRURLPOSIXPathStyle, true));
    kr::Ref<QBCodeEvaluation> e = QBCodeEvaluation::initWithURL(url.get(), c.uid, nullptr, nullptr);
    EXPECT_EQ(e->uid(), c.expected);
    if (c.expected == kQBCodeEvaluationNoUser) {
      bool called = false;
      EXPECT_FALSE(e->presentPrompt(0, 0, [&](QBCEPromptResponse, const RZError*) { called = true; }));
      // Lets a handler that was queued in spite of the refusal run now, while the local flag it
      // writes to still exists.
      drainManager();
      EXPECT_FALSE(called);
      EXPECT_FALSE(e->setQuarantineFlags(1, 0));
    }
  }
  // The last row's source refers to that row and its group does not exist, so neither may stay in
  // the shared manager.
  m->setAdministratorGroup("sudo");
  m->setConsoleOwnerSource(nullptr);
}

TEST(CodeEvaluationAlerts, TwoOptionBitsAreAProgrammingError) {
  // This evaluation has no user, for which presentPrompt otherwise returns false; the death shows
  // that the options are checked first. Options 3 sets bits 0 and 1, while 0 or a single bit such
  // as 0x8 is accepted.
  kr::Ref<QBCodeEvaluation> e = QBCodeEvaluation::initWithURL(nullptr, kQBCodeEvaluationNoUser, nullptr, nullptr);
  EXPECT_DEATH((void)e->presentPrompt(0, 3, nullptr), "isOneOrNoneQBCodeEvaluationPromptOptionsSet\\(options\\)");
}

}  // namespace

namespace {

TEST(CodeEvaluationItem, CustomIconFlagOfTheFileManagerInformation) {
  sectest::SecurityRoot root;  // a disk-backed folder: the information is an extended attribute
  const struct {
    const char* name;
    // The tested bit is 0x400. The value 0x3ff sets the ten bits below it and must not count, and
    // 0xffff shows that other bits do not hide it.
    uint16_t flags;  // at byte 8, in the processor's byte order
    bool set;        // write the information at all
    bool expected;
  } cases[] = {
      {"custom icon", 0x400, true, true},
      {"other flags only", 0x3ff, true, false},
      {"custom icon among others", 0xffff, true, true},
      {"no information", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.tree().root() + "/" + c.name;
    std::ofstream(path) << "x";
    kr::Ref<KRURLRef> url =
        kr::adopt(KRURLCreateWithFileSystemPath(nullptr, sectest::str(path).get(), kKRURLPOSIXPathStyle, false));
    if (c.set) {
      uint8_t info[32] = {};
      // Copied as it lies in memory: on a little-endian processor 0x400 becomes the bytes 00 04 at
      // offsets 8 and 9. The other thirty bytes stay zero.
      std::memcpy(info + 8, &c.flags, sizeof c.flags);
      kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, info, sizeof info));
      ASSERT_TRUE(KRURLSetResourcePropertyForKey(url.get(), _kKRURLPathwickInfoKey, data.get(), nullptr));
    }
    // A second URL object for the same file, so that nothing held by the object that wrote the
    // information can stand in for what the file has.
    kr::Ref<KRURLRef> fresh =
        kr::adopt(KRURLCreateWithFileSystemPath(nullptr, sectest::str(path).get(), kKRURLPOSIXPathStyle, false));
    EXPECT_EQ(QBCodeEvaluation::URLHasCustomIcon(fresh.get()), c.expected);
  }
  kr::Ref<KRURLRef> missing = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, sectest::str(root.tree().root() + "/gone").get(), kKRURLPOSIXPathStyle, false));
  // An item that does not exist, like a null URL, has no custom icon: the answer is false, not a
  // failure.
  EXPECT_FALSE(QBCodeEvaluation::URLHasCustomIcon(missing.get()));
  EXPECT_FALSE(QBCodeEvaluation::URLHasCustomIcon(nullptr));
}

}  // namespace
