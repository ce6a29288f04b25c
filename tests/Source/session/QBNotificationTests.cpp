// Session notifications: a receiver's codes, delivery in sequence (and what
// happens out of it), release of every receiver, and end to end with the
// real quaybelld and application processes: check-in and death
// notifications, posts, all-session subscriptions and unscheduling.
#include "SessionProcesses.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Quaybell/session/QBNotifications.h"
#include "Quaybell/session/QBSharedMemory.h"
#include "Support/LogCapture.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBNotificationReceiver.h"
#include "session/QBSessionASNInternal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

using Quaybell::Session::QBNotificationReceiver;
using sessiontest::SessionWorld;

int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication, so it is done in 64 bits: 2 s and 5 ns give
  // 2'000'000'005. The monotonic clock does not jump when the system time is set, which makes
  // differences of two values usable as durations.
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What a receiver's callback saw, in order.
struct Heard {
  QBNotificationCode code;
  uint64_t asn;  // packed, 0 for none
  QBSessionID session;
  // Held as a reference, since the tests read the data long after the callback has returned.
  kr::Ref<const kr::Object> data;
  // Taken inside the callback, so time spent waiting in the inbox does not count towards a
  // measured delay.
  int64_t at;  // monotonic nanoseconds
};

// Carries notifications from the receiver's queue, where the callback runs, to the test's thread,
// which takes them. Both sides touch heard_ only under lock_. The block keeps a bare pointer to
// the inbox, so an inbox must outlive its receiver; the tests declare it first for that reason.
class Inbox {
 public:
  QBNotificationBlock block() {
    return [this](QBNotificationCode code, double, const void* data, QBASNRef asn, QBSessionID session, const void*) {
      std::lock_guard<std::mutex> guard(lock_);
      heard_.push_back({code, asn ? _QBASNToUInt64(asn) : 0, session,
                        kr::Ref<const kr::Object>(static_cast<const kr::Object*>(data)), monotonicNanoseconds()});
      changed_.notify_all();
    };
  }
  // The first notification with the code (taking it and those before it).
  std::optional<Heard> waitFor(QBNotificationCode code, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock_);
    std::optional<Heard> found;
    // The predicate consumes as it searches. With 257, 256, 258 in the inbox, waiting for 256
    // drops 257, returns 256 and leaves 258. On a timeout the result is empty and everything that
    // came meanwhile is gone. Waiting for codes one after another therefore also checks their
    // order.
    changed_.wait_for(guard, limit, [&] {
      while (!heard_.empty()) {
        // Copied, because pop_front destroys the element a reference would point to.
        Heard next = heard_.front();
        heard_.pop_front();
        if (next.code == code) {
          found = next;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The codes not taken yet, once every delivery already submitted to the
  // receiver's queue has run: the queue is the sync point.
  std::vector<QBNotificationCode> codesDeliveredOn(const dispatch::Queue& queue) {
    // Runs an empty block behind those already queued and returns when it is done. This must come
    // before the lock is taken: a callback still in the queue needs lock_, and waiting for it
    // while holding the lock would deadlock.
    queue.sync([] {});
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<QBNotificationCode> codes;
    // Only copies; nothing is removed, so a later call sees these codes again.
    for (const Heard& h : heard_) codes.push_back(h.code);
    return codes;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Heard> heard_;
};

// A receiver of the test process, unscheduled at the end of its scope.
struct Receiver {
  // Declared before notification, because members are initialised in this order and the scheduling
  // call uses the queue. A serial queue runs one callback at a time, in the order submitted.
  dispatch::Queue queue = dispatch::Queue::serial("test.receiver");
  const void* notification = nullptr;
  Receiver(QBSessionID session, Inbox& inbox, const void* asns = nullptr)
      : notification(_QBScheduleNotificationOnQueueWithBlock(session, asns, queue, inbox.block())) {}
  ~Receiver() {
    // A test that has unscheduled the receiver itself sets the pointer to null, and nothing is
    // done here. The status is ignored, since a receiver may already have been released with all
    // the others.
    if (notification) (void)_QBUnscheduleNotificationFunction(notification);
  }
  OSStatus add(std::initializer_list<QBNotificationCode> codes) {
    std::vector<QBNotificationCode> list(codes);
    return _QBModifyNotification(notification, uint32_t(list.size()), list.data(), 0, nullptr, nullptr, nullptr);
  }
};

// ---- The receiver on its own -------------------------------------------------------

class NotificationReceiver : public ::testing::Test {
 protected:
  // Connection state outlives a single test, so it is cleared before each one; otherwise a test
  // could start with what an earlier one left behind.
  void SetUp() override { Quaybell::Session::resetConnectionStateForTesting(); }
  SessionWorld world;  // no daemon: subscriptions fail, the receiver keeps its codes
};

TEST_F(NotificationReceiver, CodesAddedAndRemoved) {
  Inbox inbox;
  Receiver receiver(kQBSessionCaller, inbox);
  ASSERT_NE(receiver.notification, nullptr);
  kr::Ref<QBNotificationReceiver> r = QBNotificationReceiver::CopyNotificationInformationForID(receiver.notification);
  ASSERT_TRUE(r);
  // The steps build on each other, each starting from the codes the last one left. A -1 among the
  // added codes replaces the whole list with just -1, whatever stands around it. Removing a code
  // that is not there, such as 999, changes nothing. In the last step 256 goes first, then 258 is
  // added to the empty list.
  const struct {
    std::vector<QBNotificationCode> add, remove;
    std::vector<QBNotificationCode> after;
  } steps[] = {
      {{258, 257}, {}, {258, 257}},
      {{512, -1, 513}, {}, {-1}},
      {{}, {-1}, {}},
      {{256, 258}, {}, {256, 258}},
      {{}, {258, 999}, {256}},
      {{258}, {256, -1}, {258}},  // removal comes first and stops at -1
  };
  for (const auto& step : steps) {
    // The call reports an error because there is no daemon, yet the receiver's own list has
    // changed, as the next check shows. The local codes do not depend on the subscription's
    // success.
    EXPECT_EQ(_QBModifyNotification(receiver.notification, uint32_t(step.add.size()), step.add.data(),
                                    uint32_t(step.remove.size()), step.remove.data(), nullptr, nullptr),
              kQBParamErr)
        << "no daemon to subscribe with";
    EXPECT_EQ(r->codes(), step.after);
  }
  EXPECT_EQ(_QBModifyNotification(reinterpret_cast<const void*>(0x10), 0, nullptr, 0, nullptr, nullptr, nullptr),
            kQBParamErr)
      << "unknown receiver";
}

TEST_F(NotificationReceiver, BadArgumentsScheduleNothing) {
  Inbox inbox;
  // Each of these three calls has a different fault: session 0, no block, and a string where a
  // serial number belongs. None of them may produce a receiver.
  EXPECT_EQ(_QBScheduleNotificationOnQueueWithBlock(0, nullptr, dispatch::Queue(), inbox.block()), nullptr);
  EXPECT_EQ(_QBScheduleNotificationOnQueueWithBlock(-1, nullptr, dispatch::Queue(), nullptr), nullptr);
  EXPECT_EQ(_QBScheduleNotificationOnQueueWithBlock(-1, KRSTR("not an ASN"), dispatch::Queue(), inbox.block()), nullptr);
  EXPECT_EQ(_QBUnscheduleNotificationFunction(reinterpret_cast<const void*>(0x10)), kQBSessionUnknownNotificationErr);
  // Session 0 and code 0 are refused in turn, each with the other argument valid.
  EXPECT_EQ(_QBSendNotification(0, 256, nullptr, nullptr, 0), kQBParamErr);
  EXPECT_EQ(_QBSendNotification(-1, 0, nullptr, nullptr, 0), kQBParamErr);
  EXPECT_EQ(_QBGetNotificationInformation(), -4);
}

// A message of the daemon, for the receiver.
dwq_object_t daemonMessage(const void* receiver, QBNotificationCode code, uint64_t messageID) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  // The receiver's address, as a number, is the id by which an incoming message finds its
  // receiver.
  dwq_dictionary_set_uint64(message, "clientid", uint64_t(reinterpret_cast<uintptr_t>(receiver)));
  dwq_dictionary_set_int64(message, "session", 424242);
  dwq_dictionary_set_int64(message, "code", code);
  dwq_dictionary_set_double(message, "when", 1.5);
  dwq_dictionary_set_uint64(message, "affected", 0x1003);
  dwq_dictionary_set_uint64(message, "msgid", messageID);
  return message;
}

TEST_F(NotificationReceiver, DeliveredInAnyOrderOutOfSequenceLogged) {
  // A number is out of sequence only if it is below the last one seen, and the message is
  // delivered all the same. For 9, 5, 6 the 5 is logged, then becomes the new last number, so 6
  // passes quietly. An equal number is not logged either.
  const struct {
    const char* name;
    std::vector<std::pair<QBNotificationCode, uint64_t>> messages;
    std::vector<QBNotificationCode> delivered;
    std::vector<std::string> logged;  // out-of-sequence lines expected, in part
    // Follows the latest message even when the numbers go back: after 9, 5, 6 it is 6 and not 9.
    uint64_t last;
  } cases[] = {
      {"in order", {{256, 1}, {257, 2}, {258, 3}}, {256, 257, 258}, {}, 3},
      {"back to 5 after 9", {{256, 9}, {257, 5}, {258, 6}}, {256, 257, 258}, {"got 5, expected at least 9"}, 6},
      {"reset to 100, then 50",
       {{kQBNotifyNotificationResetSequenceNumber, 100}, {256, 50}},
       {256},
       {"got 50, expected at least 100"},
       50},
      {"the same number twice", {{256, 4}, {257, 4}}, {256, 257}, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox;
    // A new receiver for each case, so no last number carries over from the case before.
    Receiver receiver(kQBSessionCaller, inbox);
    Log::CaptureSink sink;
    for (const auto& [code, id] : c.messages) {
      dwq_object_t message = daemonMessage(receiver.notification, code, id);
      // Handed straight to the entry point for daemon messages, with no connection; no daemon is
      // needed to control the numbers.
      QBNotificationReceiver::receiveNotificationFromServer(nullptr, message);
      dwq_release(message);
    }
    std::vector<QBNotificationCode> heard;
    for (QBNotificationCode code : c.delivered) {
      // Waiting in the expected order proves that order: if 257 came before 256, the wait for 256
      // would discard it and the wait for 257 would time out.
      std::optional<Heard> h = inbox.waitFor(code);
      ASSERT_TRUE(h) << code;
      EXPECT_EQ(h->asn, 0x1003u);
      EXPECT_EQ(h->session, 424242);
    }
    size_t outOfSequence = 0;
    // Each matching line adds 1. Comparing the total as well as the texts makes an unexpected
    // extra line fail the case too.
    for (const std::string& text : sink.texts()) outOfSequence += text.find("RECEIVED OUT-OF-SEQUENCE NOTIFICATION") != std::string::npos;
    EXPECT_EQ(outOfSequence, c.logged.size());
    for (const std::string& text : c.logged) EXPECT_TRUE(qbtest::logged(sink, text)) << text;
    EXPECT_EQ(QBNotificationReceiver::CopyNotificationInformationForID(receiver.notification)->lastMessageID(), c.last);
  }
}

TEST_F(NotificationReceiver, KeepAlivesAndStrangersAreDropped) {
  Inbox inbox;
  Receiver receiver(kQBSessionCaller, inbox);
  Log::CaptureSink sink;
  dwq_object_t nop = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_bool(nop, "nop", true);
  QBNotificationReceiver::receiveNotificationFromServer(nullptr, nop);
  dwq_release(nop);
  // The id 0x10 belongs to no receiver and appears in decimal, as 16, in the logged line.
  dwq_object_t stranger = daemonMessage(reinterpret_cast<const void*>(0x10), 256, 1);
  QBNotificationReceiver::receiveNotificationFromServer(nullptr, stranger);
  dwq_release(stranger);
  EXPECT_TRUE(qbtest::logged(sink, "NOTIFICATION: Recevied notification for clientID 16, from pid 0, but didn't have a "
                                   "local matching notification."));
  EXPECT_EQ(inbox.codesDeliveredOn(receiver.queue), std::vector<QBNotificationCode>{});
}

TEST_F(NotificationReceiver, ReleasingAllTerminatesEachReceiverOnce) {
  Inbox first, second;
  Receiver a(kQBSessionCaller, first), b(kQBSessionCaller, second);
  _QBNotificationReleaseAllNotifications();
  // The second call must find nobody left to tell, which is why each inbox holds one termination
  // code and not two.
  _QBNotificationReleaseAllNotifications();
  EXPECT_EQ(first.codesDeliveredOn(a.queue),
            std::vector<QBNotificationCode>{kQBNotifyNotificationsTerminated});
  EXPECT_EQ(second.codesDeliveredOn(b.queue),
            std::vector<QBNotificationCode>{kQBNotifyNotificationsTerminated});
  dwq_object_t late = daemonMessage(a.notification, 256, 1);
  QBNotificationReceiver::receiveNotificationFromServer(nullptr, late);
  dwq_release(late);
  // The one code still counted is the termination from before, as reading the codes does not take
  // them.
  EXPECT_EQ(first.codesDeliveredOn(a.queue).size(), 1u) << "a terminated receiver hears nothing more";
}

// ---- With quaybelld ------------------------------------------------------------------

// checker: "checkin" checks in with a death port and says "asn <packed hex>".
std::string checkIn() {
  int pair[2];
  // Close-on-exec keeps a program started from here from inheriting an end and holding the port
  // open after this process has died. The text returned on failure does not start with "asn ", so
  // the test reads it as 0.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return "no death port";
  QBClientToServerConnection server(kQBSessionCaller);
  dwq_object_t info = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(info, "CFBundleIdentifier", "com.example.checker");
  dwq_object_t message = createQBMessage(500, "info", info);
  dwq_release(info);
  // The daemon gets one end; pair[0] is left open on purpose. The kernel closes it when the
  // process ends, even when it is killed, and that hang-up is what the other end can notice.
  dwq_dictionary_set_port(message, "deathport", pair[1]);
  ::close(pair[1]);  // the daemon holds the other end; ours stays open until we die
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  uint64_t asn = 0;
  // A reply without a result, or without a number in it, leaves asn at 0, and the answer is then
  // "asn 0".
  if (dwq_object_t result = dwq_dictionary_get_dictionary(reply, "result")) {
    kr::Ref<KRTypeRef> value =
        kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(result, "QBASN"), 0));
    asn = value ? _QBASNToUInt64(value.get()) : 0;
  }
  dwq_release(reply);
  // Room enough: "asn ", at most 16 hexadecimal digits and the terminating zero come to 21 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "asn %llx", (unsigned long long)asn);
  return text;
}
int runChecker() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command == "checkin") dbprocess::say(checkIn());
  });
  return 0;
}
// The variable exists for its initialiser, which registers the role before main runs. The restart
// test starts "checker" too and parses the same answer, so a change to the text affects both.
const bool gRoles = dbprocess::registerRoles({{"checker", &runChecker}});

uint64_t packedFrom(const std::string& line) {
  // "asn 1003" gives 0x1003; a line with another start gives 0, which the tests reject before
  // using the number.
  return line.rfind("asn ", 0) == 0 ? std::stoull(line.substr(4), nullptr, 16) : 0;
}

class NotificationsWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the daemon starts, so this test's first call connects afresh and to this
    // daemon.
    Quaybell::Session::resetConnectionStateForTesting();
    world.startDaemon();
  }
  SessionWorld world;
};

TEST_F(NotificationsWithDaemon, CheckInAndDeathOfAnApplication) {
  Inbox inbox;
  Receiver receiver(kQBSessionCaller, inbox);
  // Subscribed before the application starts, since its check-in would otherwise be announced with
  // nobody listening.
  ASSERT_EQ(receiver.add({kQBNotifyApplicationBirth, kQBNotifyApplicationDeath}), 0);
  Log::CaptureSink sink;
  auto app = world.startApplication("checker");
  const uint64_t asn = packedFrom(app->ask("checkin"));
  ASSERT_NE(asn, 0u);
  std::optional<Heard> birth = inbox.waitFor(kQBNotifyApplicationBirth);
  ASSERT_TRUE(birth);
  EXPECT_EQ(birth->asn, asn);
  // The receiver was scheduled for the caller's session, but a notification names that session by
  // its actual number.
  EXPECT_EQ(birth->session, 424242);

  // Taken before the kill, so the measured span covers the kill, the daemon noticing it and the
  // delivery to the callback.
  const int64_t killed = monotonicNanoseconds();
  app->kill();
  std::optional<Heard> death = inbox.waitFor(kQBNotifyApplicationDeath);
  ASSERT_TRUE(death);
  EXPECT_EQ(death->asn, asn);
  EXPECT_LE(death->at - killed, 100'000'000) << "the death is told within 100 ms";
  EXPECT_FALSE(qbtest::logged(sink, "OUT-OF-SEQUENCE")) << "numbered in order";
}

TEST_F(NotificationsWithDaemon, OnlyTheApplicationsAReceiverNames) {
  auto first = world.startApplication("checker");
  auto second = world.startApplication("checker");
  // Both check in before the receiver exists, because the receiver needs the second one's number
  // to be scheduled with.
  const uint64_t a = packedFrom(first->ask("checkin"));
  const uint64_t b = packedFrom(second->ask("checkin"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  Inbox inbox;
  kr::Ref<QBASNRef> only = kr::adopt(_QBASNCreateWithUInt64(nullptr, b));
  Receiver receiver(kQBSessionCaller, inbox, only.get());
  ASSERT_EQ(receiver.add({kQBNotifyApplicationDeath}), 0);
  EXPECT_EQ(QBNotificationReceiver::CopyNotificationInformationForID(receiver.notification)->affectedASNs(),
            std::vector<uint64_t>{b});
  // The application that is not named dies first, so a filter that let it through would probably
  // put its death at the front of the inbox, where the check against b catches it.
  first->kill();
  second->kill();
  std::optional<Heard> death = inbox.waitFor(kQBNotifyApplicationDeath);
  ASSERT_TRUE(death);
  EXPECT_EQ(death->asn, b);
  // Once the daemon's page shows the first application gone, the daemon has
  // handled its death; a post handled after that, heard by a second
  // receiver, comes after any notice of that death on the same connection.
  kr::Ref<QBASNRef> other = kr::adopt(_QBASNCreateWithUInt64(nullptr, a));
  EXPECT_TRUE(qbtest::waitUntil([&] { return !_QBIsApplicationRunning(kQBSessionCaller, other.get()); }));
  Inbox later;
  // Scheduled without serial numbers, so the post, which names no application, can reach it.
  Receiver marker(kQBSessionCaller, later);
  ASSERT_EQ(marker.add({kQBNotifyApplicationVisualNotification}), 0);
  EXPECT_EQ(_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationVisualNotification, nullptr, nullptr, 1), 0);
  EXPECT_TRUE(later.waitFor(kQBNotifyApplicationVisualNotification));
  EXPECT_EQ(inbox.codesDeliveredOn(receiver.queue), std::vector<QBNotificationCode>{});
}

TEST_F(NotificationsWithDaemon, PostsReachSubscribersWithTheirData) {
  Inbox mine, everywhere;
  Receiver own(kQBSessionCaller, mine);
  Receiver all(kQBSessionAll, everywhere);
  ASSERT_EQ(own.add({kQBNotifyApplicationVisualNotification}), 0);
  // The code -1 subscribes to every code, which lets this receiver confirm posts the other one
  // must not hear.
  ASSERT_EQ(all.add({-1}), 0);
  EXPECT_EQ(QBNotificationReceiver::CopyNotificationInformationForID(all.notification)->session(), kQBSessionAll)
      << "an all-session receiver stays one";
  EXPECT_EQ(QBNotificationReceiver::CopyNotificationInformationForID(own.notification)->session(), 424242);

  kr::Ref<KRStringRef> data = kr::makeString("look here");
  EXPECT_EQ(_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationVisualNotification, data.get(), nullptr, 12.5), 0);
  EXPECT_EQ(_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationWakeup, nullptr, nullptr, 13), 0);
  std::optional<Heard> heard = mine.waitFor(kQBNotifyApplicationVisualNotification);
  ASSERT_TRUE(heard);
  ASSERT_TRUE(heard->data);
  // Compared by value, because the data has travelled through the daemon and comes back as another
  // object.
  EXPECT_TRUE(KREqual(heard->data.get(), data.get()));
  EXPECT_TRUE(everywhere.waitFor(kQBNotifyApplicationVisualNotification));
  EXPECT_TRUE(everywhere.waitFor(kQBNotifyApplicationWakeup));
  // A second wakeup, heard by the other receiver, comes after any notice of
  // the first on the same connection.
  EXPECT_EQ(_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationWakeup, nullptr, nullptr, 13.5), 0);
  // The wait above already took the first wakeup out of the inbox, so this one can be met only by
  // the second.
  EXPECT_TRUE(everywhere.waitFor(kQBNotifyApplicationWakeup));
  EXPECT_EQ(mine.codesDeliveredOn(own.queue), std::vector<QBNotificationCode>{})
      << "a code the receiver did not ask for";

  // Unscheduled, a receiver hears nothing more, and is unknown.
  ASSERT_EQ(_QBUnscheduleNotificationFunction(own.notification), 0);
  EXPECT_EQ(_QBUnscheduleNotificationFunction(own.notification), kQBSessionUnknownNotificationErr);
  // Keeps the destructor from unscheduling the receiver again.
  own.notification = nullptr;
  EXPECT_EQ(_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationVisualNotification, nullptr, nullptr, 14), 0);
  // This code is one the unscheduled receiver had asked for, so the post would have reached it
  // before. The wakeup sent next serves as the marker that comes after any late notice.
  EXPECT_TRUE(everywhere.waitFor(kQBNotifyApplicationVisualNotification));
  EXPECT_EQ(_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationWakeup, nullptr, nullptr, 15), 0);
  EXPECT_TRUE(everywhere.waitFor(kQBNotifyApplicationWakeup));
  EXPECT_EQ(mine.codesDeliveredOn(own.queue), std::vector<QBNotificationCode>{});
}

}  // namespace
