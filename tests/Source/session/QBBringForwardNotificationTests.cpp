// Bringing an application forward when its launch modifiers cannot be
// posted: an application that signalled it is ready is asked through a
// bring-forward notification (515), a hidden one is also asked to show
// itself, and one that has not signalled is brought forward directly.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "SessionProcesses.h"
#include "Support/LogCapture.h"
#include "base/QBUtils.h"
#include "session/QBSessionPosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <optional>

using sessiontest::FakeSessionDaemon;
using sessiontest::SessionWorld;

namespace {

std::atomic<int> gShowRequests{0};
std::atomic<int> gFrontRequests{0};

OSStatus recordShow(const Quaybell::ProcessSerialNumber*) {
  ++gShowRequests;
  return 0;
}
OSStatus recordFront(const Quaybell::ProcessSerialNumber*, uint32_t, uint32_t) {
  ++gFrontRequests;
  return 0;
}

// The application's record as the daemon gives it: none of the keys when
// a value is absent.
struct Record {
  std::optional<bool> signalledReady, hidden, terminatedByTAL;
};

FakeSessionDaemon::Answer daemonRefusingModifiers(const Record& record) {
  return [record](dwq_object_t message, dwq_object_t reply) {
    if (!reply) return FakeSessionDaemon::Action::Answer;
    switch (dwq_dictionary_get_int64(message, "command")) {
      case kQBDWQInitializeConnection:
        FakeSessionDaemon::greet(reply);
        break;
      case 200: {  // no permitted-front list: the request may go on
        dwq_object_t meta = dwq_dictionary_create(nullptr, nullptr, 0);
        dwq_dictionary_set_value(reply, "metainfo", meta);
        dwq_release(meta);
        dwq_dictionary_set_bool(reply, "success", true);
        break;
      }
      case 380:  // the application cannot be given launch modifiers
        dwq_dictionary_set_bool(reply, "success", false);
        dwq_dictionary_set_int64(reply, "error", -600);
        break;
      case 360: {
        dwq_object_t info = dwq_dictionary_create(nullptr, nullptr, 0);
        if (record.signalledReady) dwq_dictionary_set_bool(info, "QBApplicationHasSignalledItIsReady", *record.signalledReady);
        if (record.hidden) dwq_dictionary_set_bool(info, "Hidden", *record.hidden);
        if (record.terminatedByTAL) dwq_dictionary_set_bool(info, "QBApplicationWasTerminatedByTALKey", *record.terminatedByTAL);
        dwq_dictionary_set_value(reply, "result", info);
        dwq_release(info);
        dwq_dictionary_set_bool(reply, "cacheable", false);
        dwq_dictionary_set_bool(reply, "success", true);
        break;
      }
      case 450:
        dwq_dictionary_set_bool(reply, "success", true);
        break;
      default:  // no page (110) and the rest
        dwq_dictionary_set_bool(reply, "success", false);
        break;
    }
    return FakeSessionDaemon::Action::Answer;
  };
}

}  // namespace

TEST(BringForward, WithoutLaunchModifiersAReadyApplicationIsNotifiedAndOneThatIsNotIsBroughtForward) {
  Quaybell::setGraphicsFunctionLookup([](const char* name) -> void* {
    if (std::strcmp(name, "QHTPostShowReq") == 0) return reinterpret_cast<void*>(&recordShow);
    if (std::strcmp(name, "_QHTSetFrontProcessWithOptions") == 0) return reinterpret_cast<void*>(&recordFront);
    return nullptr;  // no window server connected
  });
  struct Case {
    const char* what;
    Record record;
    OSStatus status;
    bool notified;
    int showRequests, frontRequests;
  } cases[] = {
      {"ready and shown", {true, false, std::nullopt}, 0, true, 0, 0},
      {"ready and hidden: also asked to show itself", {true, true, std::nullopt}, 0, true, 1, 0},
      {"ready, hidden, ended by the system: not shown", {true, true, true}, 0, true, 0, 0},
      {"not ready: brought forward directly", {false, std::nullopt, std::nullopt}, 0, false, 0, 1},
      {"readiness unknown: brought forward directly", {}, 0, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionWorld world;
    FakeSessionDaemon fake(world.serviceName(), daemonRefusingModifiers(c.record));
    gShowRequests = 0;
    gFrontRequests = 0;
    kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, 0x4711));
    EXPECT_EQ(_QBRequestProcessBecomeFrontmost(-1, asn.get(), nullptr), c.status);
    dwq_object_t posted = fake.last(450);
    EXPECT_EQ(posted != nullptr, c.notified);
    if (posted) {
      EXPECT_EQ(dwq_dictionary_get_uint64(posted, "code"), 515u);
      EXPECT_EQ(dwq_dictionary_get_uint64(posted, "asn"), 0x4711u);
      dwq_object_t data = dwq_dictionary_get_dictionary(posted, "data");
      ASSERT_TRUE(data) << "the notification carries the bring-forward modifiers";
      EXPECT_TRUE(dwq_dictionary_get_bool(data, "QBDoNotBFIfFrontApplicationSeedIsChanged"));
      EXPECT_EQ(dwq_dictionary_get_double(data, "QBBringForwardDelay"), 0.0);
    }
    EXPECT_EQ(gShowRequests.load(), c.showRequests);
    EXPECT_EQ(gFrontRequests.load(), c.frontRequests);
  }
  Quaybell::setGraphicsFunctionLookup(nullptr);
}

// Requests whose answer the caller does not need go without waiting for it:
// the bring-forward's start of a stopped application (510) after its
// modifiers were taken, and a posted notification (450). The daemon holds
// its answer to each until the caller has returned; each still reaches it
// before the caller's next request, and a refused start is logged when the
// answer comes.
TEST(RequestsWithoutWaiting, ReturnBeforeTheDaemonAnswersAndStayInOrder) {
  Quaybell::setGraphicsFunctionLookup([](const char*) -> void* { return nullptr; });
  struct Case {
    const char* what;
    int64_t held;     // the command whose answer the daemon holds
    bool succeeds;    // how the daemon answers it
    const char* line; // logged once the answer came, or null
  } cases[] = {
      {"a bring-forward starting the application", 510, true, nullptr},
      {"a bring-forward whose start is refused", 510, false, "failed trying to start stopped application"},
      {"a posted notification", 450, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionWorld world;
    std::promise<void> returned;
    std::shared_future<void> callerReturned = returned.get_future().share();
    std::atomic<bool> heldUntilReturn{false}, wantedReply{false};
    std::atomic<int> heldCount{0};
    FakeSessionDaemon fake(world.serviceName(), [&](dwq_object_t message, dwq_object_t reply) {
      const int64_t command = dwq_dictionary_get_int64(message, "command");
      if (command == c.held && heldCount++ == 0) {
        wantedReply = reply != nullptr;
        heldUntilReturn = callerReturned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      }
      if (!reply) return FakeSessionDaemon::Action::Answer;
      if (command == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply);
      dwq_dictionary_set_bool(reply, "success", command == c.held ? c.succeeds : command == 380);
      return FakeSessionDaemon::Action::Answer;
    });
    Log::CaptureSink sink;
    kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, 0x4711));
    if (c.held == 510)
      EXPECT_EQ(_QBRequestProcessBecomeFrontmost(-1, asn.get(), nullptr), 0);
    else
      EXPECT_EQ(Quaybell::Session::postNotificationWithoutWaiting(-1, 267, nullptr, asn.get(), 0), 0);
    returned.set_value();
    kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItem(KRSTR("QBTestKey"), kKRBooleanTrue));
    EXPECT_EQ(_QBSetApplicationInformation(-1, asn.get(), info.get(), nullptr),
              c.held == 510 && c.succeeds ? 0 : kQBSessionNoReplyErr)
        << "a later request";
    EXPECT_TRUE(heldUntilReturn.load()) << "the caller returned while the daemon held its answer";
    EXPECT_EQ(wantedReply.load(), c.held == 510) << "a post's answer is not even asked for";
    const std::vector<int64_t> commands = fake.commands();
    const auto held = std::find(commands.begin(), commands.end(), c.held);
    ASSERT_NE(held, commands.end());
    EXPECT_NE(std::find(held + 1, commands.end(), 510), commands.end()) << "the later request came after it";
    if (c.line) {
      EXPECT_TRUE(qbtest::waitUntil([&] { return qbtest::logged(sink, c.line); })) << "the refusal is logged when it comes";
    }
  }
  Quaybell::setGraphicsFunctionLookup(nullptr);
}
