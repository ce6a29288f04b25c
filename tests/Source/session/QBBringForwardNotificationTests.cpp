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
#include "base/QBUtils.h"

#include <gtest/gtest.h>

#include <cstring>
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
