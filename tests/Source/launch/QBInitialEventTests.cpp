// The hint and the initial event of a launch, over a recording event service.
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "launch/QBInitialEvent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Quaybell::Launch;

namespace {

// Stands behind the opaque OrvaneEvent pointer: deliver() passes its address, and the recorder's
// classAndID casts it back. With `readable` false that call fails, as for an event whose class and
// ID cannot be read.
struct Event {
  uint32_t eventClass = 0, eventID = 0;
  bool readable = true;
};

// Packs four characters with the first in the top byte, so "odoc" becomes 0x6F646F63. The array
// bound of 5 counts the terminating NUL and rejects other lengths at compile time.
constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// Records every call; the hint answers `hintWorks` and hands out `port`.
struct Recorder {
  bool hintWorks = true;
  // -1 stands for no port: the event is then addressed by pid and nothing is released.
  int port = -1;
  std::vector<std::string> calls;
  std::string suppress;  // the hint's option, "true"/"false"/"noHintedPort"
  std::string address;   // "port:<n>" or "kpid:<n>"
  std::vector<int> released;
  std::mutex lock;
  std::condition_variable asyncDone;
  bool completed = false;

  // Installs closures that write into this object, so one Recorder should be alive at a time and
  // must outlive the calls it records.
  Recorder() {
    InitialEventCalls c;
    c.classAndID = [](OrvaneEvent e, uint32_t& cls, uint32_t& id) {
      const Event* event = static_cast<const Event*>(e);
      if (!event->readable) return false;
      cls = event->eventClass;
      id = event->eventID;
      return true;
    };
    c.hintSync = [this](KRStringRef, KRStringRef, QBASNRef, uint32_t, pid_t, KRDictionaryRef options, int& p) {
      calls.push_back("hintSync");
      KRTypeRef v = KRDictionaryGetValue(options, KRSTR("SupressInitialOAPPEvent"));
      // A missing option or any other value becomes "?", which matches no expectation and so fails
      // the test visibly.
      suppress = v == kKRBooleanTrue ? "true" : v == kKRBooleanFalse ? "false" : "?";
      // The port is handed out even when the hint fails, so that a test can check it is still
      // released.
      p = port;
      return hintWorks;
    };
    c.hintAsync = [this](KRStringRef, KRStringRef, QBASNRef, uint32_t, pid_t, KRDictionaryRef options, dispatch::Queue queue,
                         std::function<void(KRTypeRef)> completion) {
      calls.push_back("hintAsync");
      suppress = KRDictionaryGetValue(options, KRSTR("noHintedPort")) == kKRBooleanTrue ? "noHintedPort" : "?";
      // The completion runs on the queue, as an asynchronous answer would. `completed` is set
      // after it returns, and the notification is sent with the lock held, so the waiting test
      // cannot wake and destroy the Recorder while notify_all still uses it.
      queue.async([this, completion] {
        completion(nullptr);
        std::lock_guard<std::mutex> guard(lock);
        completed = true;
        asyncDone.notify_all();
      });
      return true;
    };
    c.duplicate = [this](OrvaneEvent e) -> OrvaneEvent {
      calls.push_back("duplicate");
      // The same pointer serves as the copy, so dispose has nothing to free and merely records the
      // call.
      return e;
    };
    c.setAddress = [this](OrvaneEvent, uint32_t type, const void* bytes, size_t length) {
      EXPECT_EQ(length, 4u);
      uint32_t value = 0;
      // Ports and pids both arrive as four raw bytes; memcpy reads them without assuming
      // alignment.
      std::memcpy(&value, bytes, 4);
      address = (type == fourCC("port") ? "port:" : type == fourCC("kpid") ? "kpid:" : "?:") + std::to_string(value);
      return true;
    };
    c.send = [this](OrvaneEvent, OrvaneEvent, const audit_token_t*, uint32_t, KRTypeRef) { calls.push_back("send"); };
    c.dispose = [this](OrvaneEvent) { calls.push_back("dispose"); };
    c.releasePort = [this](int p) { released.push_back(p); };
    setInitialEventCallsForTesting(std::move(c));
  }
  // Drops the closures that hold `this` before the members they use go away.
  ~Recorder() { setInitialEventCallsForTesting({}); }

  void deliver(const Event* event, pid_t pid = 4321) {
    // The low half 7 is what the expected log line shows as 0x0-0x7.
    kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, 7));
    hintOrvaneEventsAndSendInitialOrvaneEvent(KRSTR("com.example.tool"), KRSTR("Tool"), 0, asn, pid, event, nullptr,
                                              nullptr, 0, nullptr);
  }
};

}  // namespace

TEST(InitialEvent, HintSuppressesTheOpenEventOnlyForEventsTheAppHandlesItself) {
  struct Case {
    Event event;
    const char* suppress;
  };
  // Class and ID count as a pair: GURL/odoc gives "false" although each half occurs in an accepted
  // pair. An unreadable event also gives "false".
  const std::vector<Case> cases = {
      {{fourCC("aevt"), fourCC("odoc")}, "true"},  {{fourCC("aevt"), fourCC("oapp")}, "true"},
      {{fourCC("aevt"), fourCC("pdoc")}, "true"},  {{fourCC("aevt"), fourCC("rapp")}, "true"},
      {{fourCC("GURL"), fourCC("GURL")}, "true"},  {{fourCC("ascr"), fourCC("noop")}, "true"},
      {{fourCC("aevt"), fourCC("quit")}, "false"}, {{fourCC("GURL"), fourCC("odoc")}, "false"},
      {{0, 0, false}, "false"},
  };
  for (const Case& c : cases) {
    // A fresh Recorder for each case keeps `suppress` from carrying over from the one before.
    Recorder r;
    r.deliver(&c.event);
    EXPECT_EQ(r.suppress, c.suppress) << orvaneEventSuiteAndIDasString(&c.event);
  }
}

TEST(InitialEvent, AddressedByPortWhenOneCameBackElseByPid) {
  const Event odoc{fourCC("aevt"), fourCC("odoc")};
  {
    Recorder r;
    r.port = 12;
    r.deliver(&odoc);
    EXPECT_EQ(r.address, "port:12");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"hintSync", "duplicate", "send", "dispose"}));
    EXPECT_EQ(r.released, std::vector<int>{12}) << "the port's send right is released after the send";
  }
  {
    Recorder r;
    r.deliver(&odoc);
    EXPECT_EQ(r.address, "kpid:4321");
    EXPECT_TRUE(r.released.empty());
  }
}

TEST(InitialEvent, FailedOrImpossibleHintsSendNothingAndAreLogged) {
  const Event odoc{fourCC("aevt"), fourCC("odoc")};
  {
    Recorder r;
    Log::CaptureSink sink;
    r.deliver(&odoc, 0);
    // With pid 0 the failure is logged without even a hint being tried.
    EXPECT_TRUE(r.calls.empty()) << "no hint for pid 0";
    EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: _OrvaneEventsHintApp* failed, 0x0-0x7 app=com.example.tool pid=0"));
  }
  {
    Recorder r;
    r.hintWorks = false;
    r.port = 9;
    Log::CaptureSink sink;
    r.deliver(&odoc);
    // The exact list also proves that no event was duplicated, sent or disposed of after the
    // failed hint.
    EXPECT_EQ(r.calls, std::vector<std::string>{"hintSync"});
    EXPECT_EQ(r.released, std::vector<int>{9}) << "a port handed back is released whatever happened";
    EXPECT_TRUE(qbtest::logged(sink, "_OrvaneEventsHintApp* failed"));
  }
}

TEST(InitialEvent, WithoutAnEventTheHintIsAsynchronous) {
  Recorder r;
  r.deliver(nullptr);
  std::unique_lock<std::mutex> guard(r.lock);
  // The predicate covers a completion that ran before the wait began, and the time limit turns a
  // lost one into a failure instead of a hang.
  ASSERT_TRUE(r.asyncDone.wait_for(guard, std::chrono::seconds(5), [&] { return r.completed; }));
  EXPECT_EQ(r.calls, std::vector<std::string>{"hintAsync"});
  EXPECT_EQ(r.suppress, "noHintedPort");
}

TEST(InitialEvent, LabelIsClassSlashID) {
  const Event odoc{fourCC("aevt"), fourCC("odoc")};
  const Event unreadable{0, 0, false};
  // Nothing is delivered here, but the Recorder must be installed because its classAndID is what
  // can read an Event.
  Recorder r;
  EXPECT_EQ(orvaneEventSuiteAndIDasString(&odoc), "aevt/odoc");
  EXPECT_EQ(orvaneEventSuiteAndIDasString(&unreadable), "");
}
