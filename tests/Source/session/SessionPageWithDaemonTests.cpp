// The session page over a real quaybelld and real application processes:
// applications that check in appear on the page the test process maps
// (read-only), the running test, lists, front application, information and
// meta information answer from it, a killed application leaves it, and
// changed information reaches it.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "filesystem/FSNode.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Quaybell/session/QBRunningApplications.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "SessionPageFixture.h"
#include "SessionProcesses.h"
#include "DWQ/DWQCollections.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSharedMemoryPage.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using sessiontest::lowsOf;

namespace {

// A child that checks in (command 500) with the Info values it is given as
// "TYPE IDENTIFIER" and keeps its death port open; it says "asn <low>".
int runPageApplication() {
  // Both descriptors live outside the handler, so they stay open between commands for as long as
  // the process runs. When the process is killed the kernel closes them, and whoever holds the end
  // that was sent away sees the socket hang up, with no goodbye message needed.
  int deathPort[2] = {-1, -1};
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& arguments) {
    // "quit" passes without an answer line; any other word than "checkin" is answered, so that an
    // asker waiting for its one line is not left hanging.
    if (command != "checkin") {
      if (command != "quit") dbprocess::say("unknown command " + command);
      return;
    }
    std::string type, identifier;
    arguments >> type >> identifier;
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, deathPort);
    // These references own the two strings until the handler returns; the arrays below hold bare
    // pointers, paired by index, and the dictionary's type callbacks take references of their own.
    kr::Ref<KRStringRef> t = kr::makeString(type), i = kr::makeString(identifier);
    const void* keys[] = {KRSTR("ApplicationType"), KRSTR("KRBundleIdentifier")};
    const void* values[] = {t.get(), i.get()};
    kr::Ref<KRDictionaryRef> info = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // The request is put together by hand and sent over a connection object of this handler, which
    // lets the message carry the death port beside the "info" dictionary.
    QBClientToServerConnection server(-1);
    dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(info.get(), DWQ_TYPE_DICTIONARY);
    dwq_object_t message = createQBMessage(500, "info", converted);
    dwq_release(converted);
    // One end of the pair goes with the message; deathPort[0] stays in this process alone, and its
    // closing is what marks the death.
    dwq_dictionary_set_port(message, "deathport", deathPort[1]);
    dwq_object_t reply = server.sendWithReply(message);
    dwq_release(message);
    // The result belongs to the reply, so it is converted into a record of its own before the
    // reply is released.
    dwq_object_t result = dwq_dictionary_get_value(reply, "result");
    kr::Ref<KRTypeRef> record = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(result, KRDictionaryGetTypeID()));
    // Stays 0 when the reply holds no record, so "asn 0" is how a failed check-in reaches the
    // test.
    uint32_t low = 0;
    if (record) _QBASNExtractHighAndLowParts(KRDictionaryGetValue(static_cast<KRDictionaryRef>(record.get()), KRSTR("QBASN")), nullptr, &low);
    dwq_release(reply);
    dbprocess::say("asn " + std::to_string(low));
  });
  return 0;
}

// Initialising this constant registers the role before main runs, so the same program started
// again as a child already knows "pageapp".
const bool gRoles = dbprocess::registerRoles({{"pageapp", &runPageApplication}});

// Asks the child to check in and takes the low half of its serial number from the answer: "asn 42"
// gives substr(4) = "42" and so 42. Nothing after the prefix gives 0. The prefix check is an
// EXPECT and does not stop the test, so callers that depend on the number test it against 0.
uint32_t checkIn(dbprocess::Child& app, const std::string& type, const std::string& identifier) {
  const std::string answer = app.ask("checkin " + type + " " + identifier);
  EXPECT_EQ(answer.rfind("asn ", 0), 0u) << answer;
  return answer.size() > 4 ? static_cast<uint32_t>(std::stoul(answer.substr(4))) : 0;
}

// Builds a serial number with high half 0 from the low half a child reported. The result owns the
// number; used as asn(x).get() inside a call, it lives until the end of that full expression, so
// the pointer must not be kept beyond it.
kr::Ref<KRTypeRef> asn(uint32_t low) { return kr::adopt<KRTypeRef>(_QBASNCreate(nullptr, 0, low)); }

// Follows three applications through one daemon, and each step builds on the state the previous
// one left: the second is in front until the first is brought forward, and the first is killed
// only after that.
TEST(SessionPageWithDaemon, ApplicationsOnThePageAndOffIt) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  ASSERT_TRUE(world.waitUntilAnswering());
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);

  auto one = world.startApplication("pageapp");
  auto two = world.startApplication("pageapp");
  auto agent = world.startApplication("pageapp");
  // Each checkIn waits for the child's answer before the next begins, so the order of arrival is
  // fixed and the lists below can be compared exactly.
  const uint32_t first = checkIn(*one, "Foreground", "com.example.one");
  const uint32_t second = checkIn(*two, "Foreground", "com.example.two");
  const uint32_t background = checkIn(*agent, "BackgroundOnly", "com.example.agent");
  ASSERT_NE(first, 0u);

  // With true the page is fetched if it is not cached. The reference is owned here and kept to the
  // end of the test, where it is released.
  QBSharedMemoryRef page = _QBSharedMemoryCopyForSessionID(-1, true);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(_QBSharedMemoryGetVersion(page), 260u);
  // This process's view of the page is read-only and cannot be made writable.
  const auto* bytes = static_cast<uint8_t*>(_QBSharedMemoryGetPagePtr(page));
  EXPECT_NE(mprotect(const_cast<uint8_t*>(bytes), _QBSharedMemoryGetSize(page), PROT_READ | PROT_WRITE), 0);

  // Dropping the cached pages leaves references held elsewhere usable; the
  // cache alone no longer has the page, a fetch brings a new one.
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
  // With false only the cache is looked at, so the result is null and there is nothing to release.
  EXPECT_EQ(_QBSharedMemoryCopyForSessionID(-1, false), nullptr);
  EXPECT_EQ(_QBSharedMemoryGetVersion(page), 260u);
  QBSharedMemoryRef fetched = _QBSharedMemoryCopyForSessionID(-1, true);
  ASSERT_NE(fetched, nullptr);
  // The old page is still held, so a new object cannot have taken over its address; unequal
  // pointers therefore prove a fresh page.
  EXPECT_NE(fetched, page);
  EXPECT_EQ(_QBSharedMemoryGetApplicationListCount(fetched), 3u);
  KRRelease(fetched);

  EXPECT_TRUE(_QBIsApplicationRunning(-1, static_cast<QBASNRef>(asn(first).get())));
  EXPECT_FALSE(_QBIsApplicationRunning(-1, static_cast<QBASNRef>(asn(0x7FFFFFF).get())));
  kr::Ref<KRArrayRef> running = kr::adopt(_QBCopyRunningApplicationArray(-1));
  // The running list includes the background application and follows the order of check-in.
  EXPECT_EQ(lowsOf(running.get()), (std::vector<uint32_t>{first, second, background}));
  // The background application checked in last of all, yet it neither appears in this order nor
  // takes the front from the second one.
  kr::Ref<KRArrayRef> order = kr::adopt(_QBCopyApplicationArrayInFrontToBackOrder(-1, true));
  EXPECT_EQ(lowsOf(order.get()), (std::vector<uint32_t>{second, first})) << "the last checked in comes to the front";
  kr::Ref<QBASNRef> front = kr::adopt(_QBCopyFrontApplication(-1));
  EXPECT_TRUE(KREqual(front.get(), asn(second).get()));

  kr::Ref<KRTypeRef> type =
      kr::adopt(_QBCopyApplicationInformationItem(-1, static_cast<QBASNRef>(asn(background).get()), _kQBApplicationTypeKey));
  EXPECT_TRUE(type && KREqual(type.get(), KRSTR("BackgroundOnly")));
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(_QBCopyApplicationInformation(-1, static_cast<QBASNRef>(asn(first).get()), nullptr));
  ASSERT_NE(info.get(), nullptr);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(info.get(), KRSTR("KRBundleIdentifier")), KRSTR("com.example.one")));
  kr::Ref<KRDictionaryRef> criteria = kr::adopt(KRDictionaryCreateWithItem(KRSTR("KRBundleIdentifier"), KRSTR("com.example.one")));
  kr::Ref<KRArrayRef> matched = kr::adopt(_QBCopyMatchingApplications(-1, criteria.get()));
  EXPECT_EQ(lowsOf(matched.get()), (std::vector<uint32_t>{first}));

  // Information set on an application reaches its slot.
  EXPECT_EQ(_QBSetApplicationInformationItem(-1, static_cast<QBASNRef>(asn(first).get()), _kQBRecordingOrvaneEventsKey,
                                             kKRBooleanTrue, nullptr),
            0);
  // Polled, since the setter's return is not taken as proof that the value can already be read
  // back. Each round's copy is released when the round ends.
  EXPECT_TRUE(qbtest::waitUntil(
      [&] {
        kr::Ref<KRTypeRef> recording = kr::adopt(
            _QBCopyApplicationInformationItem(-1, static_cast<QBASNRef>(asn(first).get()), _kQBRecordingOrvaneEventsKey));
        return recording && KREqual(recording.get(), kKRBooleanTrue);
      },
      std::chrono::seconds(2)));

  // The file-system layer finds an application's node through its information.
  EXPECT_EQ(_QBSetApplicationInformationItem(-1, static_cast<QBASNRef>(asn(second).get()), _kQBBundlePathKey,
                                             KRSTR("/tmp"), nullptr),
            0);
  // The bundle path set above is /tmp, a folder that exists, so a node can be found without a real
  // bundle on disk.
  kr::Ref<FSNode> node;
  EXPECT_EQ(_QBCopyNodeForProcessASN(static_cast<QBASNRef>(asn(second).get()), &node), 0);
  EXPECT_TRUE(node);

  // Bringing one forward changes the front and the order.
  EXPECT_EQ(_QBSetFrontApplication(-1, static_cast<QBASNRef>(asn(first).get()), nullptr), 0);
  front = kr::adopt(_QBCopyFrontApplication(-1));
  EXPECT_TRUE(KREqual(front.get(), asn(first).get()));

  // A killed application leaves the page.
  const pid_t firstPid = one->pid();
  // The clock starts before the signal is sent, so the measured time covers the kill, the daemon's
  // reaction and the polling. The two-second limit only bounds the wait; the 100 ms check is the
  // actual requirement.
  const auto killed = std::chrono::steady_clock::now();
  one->kill();
  EXPECT_TRUE(qbtest::waitUntil([&] { return !_QBIsApplicationRunning(-1, static_cast<QBASNRef>(asn(first).get())); },
                         std::chrono::seconds(2)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LT(took.count(), 100) << "a killed application leaves the page within 100 ms";
  kr::Ref<KRTypeRef> count = kr::adopt(_QBCopyMetaApplicationInformationItem(-1, _kQBApplicationCountKey));
  // Starts at -1 so that a missing item fails the comparison. Three checked in and one was killed,
  // which leaves 2.
  int64_t n = -1;
  if (count) KRNumberGetValue(static_cast<KRNumberRef>(count.get()), kKRNumberSInt64Type, &n);
  EXPECT_EQ(n, 2);
  // What it left behind is told once when consumed.
  kr::Ref<KRDictionaryRef> death = kr::adopt(_QBCopyApplicationDeathInformationForPid(-1, firstPid, true));
  ASSERT_NE(death.get(), nullptr);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(death.get(), KRSTR("KRBundleIdentifier")), KRSTR("com.example.one")));
  // The call above passed true and so consumed the record; the same question now finds nothing.
  EXPECT_EQ(_QBCopyApplicationDeathInformationForPid(-1, firstPid, true), nullptr);
  KRRelease(page);
  // The next test of this program starts as a new process would.
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
  Quaybell::Session::resetConnectionStateForTesting();
}

// Works on a stack of three foreground applications whose order is known after the check-ins, then
// adds a background one to try requests that are refused, accepted and forced.
TEST(SessionPageWithDaemon, MetaInformationOrderAndPaths) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  ASSERT_TRUE(world.waitUntilAnswering());
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
  auto one = world.startApplication("pageapp");
  auto two = world.startApplication("pageapp");
  auto three = world.startApplication("pageapp");
  const uint32_t a = checkIn(*one, "Foreground", "com.example.a");
  const uint32_t b = checkIn(*two, "Foreground", "com.example.b");
  const uint32_t c = checkIn(*three, "Foreground", "com.example.c");

  // Settings of the session come back from the daemon with what the page says.
  EXPECT_EQ(_QBSetMetaApplicationInformationItem(-1, KRSTR("ping"), kKRBooleanTrue), 0);
  EXPECT_EQ(_QBSetMetaApplicationInformationItem(-1, KRSTR("SomeSessionSetting"), KRSTR("on")), 0);
  EXPECT_EQ(_QBSetMetaApplicationInformationItem(-1, _kQBUIPresentationModeKey, KRSTR("AllHidden")), 0);
  // One key is answered by the page and the other by the daemon. A count of exactly 2 shows that
  // both sources were merged and that nothing unasked for came along.
  const void* keys[] = {_kQBApplicationCountKey, KRSTR("SomeSessionSetting")};
  kr::Ref<KRArrayRef> wanted = kr::adopt(KRArrayCreate(nullptr, keys, 2, &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> meta = kr::adopt(_QBCopyMetaApplicationInformation(-1, wanted.get()));
  ASSERT_NE(meta.get(), nullptr);
  EXPECT_EQ(KRDictionaryGetCount(meta.get()), 2);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(meta.get(), KRSTR("SomeSessionSetting")), KRSTR("on")));
  kr::Ref<KRTypeRef> mode = kr::adopt(_QBCopyMetaApplicationInformationItem(-1, _kQBUIPresentationModeKey));
  EXPECT_TRUE(mode && KREqual(mode.get(), KRSTR("AllHidden")));

  // Ordering: c b a after the check-ins; a and b put right behind c.
  kr::Ref<KRArrayRef> before = kr::adopt(_QBCopyApplicationArrayInFrontToBackOrder(-1, false));
  EXPECT_EQ(lowsOf(before.get()), (std::vector<uint32_t>{c, b, a}));
  // Named references keep both numbers alive while the array below holds their bare pointers;
  // temporaries would be gone before KRArrayCreate could take its own references.
  kr::Ref<KRTypeRef> asnA = asn(a), asnB = asn(b);
  const void* moved[] = {asnA.get(), asnB.get()};
  kr::Ref<KRArrayRef> order = kr::adopt(KRArrayCreate(nullptr, moved, 2, &kKRTypeArrayCallBacks));
  // The listed applications are placed behind the one named last, in the array's order: {c, b, a}
  // becomes {c, a, b}.
  EXPECT_EQ(_QBOrderApplications(-1, order.get(), static_cast<QBASNRef>(asn(c).get())), 0);
  kr::Ref<KRArrayRef> after = kr::adopt(_QBCopyApplicationArrayInFrontToBackOrder(-1, false));
  EXPECT_EQ(lowsOf(after.get()), (std::vector<uint32_t>{c, a, b}));
  // Without an application to go behind, the same array moves to the very front: {c, a, b} becomes
  // {a, b, c}.
  EXPECT_EQ(_QBOrderApplications(-1, order.get(), nullptr), 0);
  after = kr::adopt(_QBCopyApplicationArrayInFrontToBackOrder(-1, true));
  EXPECT_EQ(lowsOf(after.get()), (std::vector<uint32_t>{a, b, c}));

  // By executable path.
  EXPECT_EQ(_QBSetApplicationInformationItem(-1, static_cast<QBASNRef>(asn(b).get()), _kQBExecutablePathKey,
                                             KRSTR("/opt/b/bin/b"), nullptr),
            0);
  kr::Ref<KRArrayRef> byPath = kr::adopt(_QBCopyApplicationsWithPath(-1, KRSTR("/opt/b/bin/b")));
  EXPECT_EQ(lowsOf(byPath.get()), (std::vector<uint32_t>{b}));
  // No match gives null and not an empty array, so callers must check before counting.
  EXPECT_EQ(_QBCopyApplicationsWithPath(-1, KRSTR("/nowhere")), nullptr);

  // Bringing one forward after a launch: a permitted application is asked
  // through its launch modifiers; one that may not come to the front is refused.
  auto agent = world.startApplication("pageapp");
  const uint32_t background = checkIn(*agent, "BackgroundOnly", "com.example.agent");
  EXPECT_EQ(_QBRequestProcessBecomeFrontmost(-1, static_cast<QBASNRef>(asn(background).get()), nullptr), -13050);
  EXPECT_EQ(_QBRequestProcessBecomeFrontmost(-1, static_cast<QBASNRef>(asn(b).get()), nullptr), 0);
  kr::Ref<KRArrayRef> modifiers = kr::adopt(_QBCopyLaunchModifiers(-1, static_cast<QBASNRef>(asn(b).get())));
  // An ASSERT, because element 0 is read next. Exactly one entry means that the accepted request
  // was posted once.
  ASSERT_TRUE(modifiers && KRArrayGetCount(modifiers.get()) == 1);
  // Borrowed from the array, so it is valid only while `modifiers` lives.
  auto* posted = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(modifiers.get(), 0));
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(posted, _kQBDoNotBFIfFrontApplicationSeedIsChangedKey), kKRBooleanTrue));
  // The flag checked above is a condition on this seed, so the two have to be posted together.
  EXPECT_NE(KRDictionaryGetValue(posted, _kQBFrontApplicationSeedKey), nullptr);
  kr::Ref<KRTypeRef> forced = kr::adopt<KRTypeRef>(KRDictionaryCreateWithItem(_kQBBringForwardRequestForcedKey, kKRBooleanTrue));
  // The same background application that was refused with -13050 above; only the added option
  // changes the result to 0.
  EXPECT_EQ(_QBRequestProcessBecomeFrontmost(-1, static_cast<QBASNRef>(asn(background).get()),
                                             static_cast<KRDictionaryRef>(forced.get())),
            0)
      << "a forced request skips the permitted-front check";

  // A failed ASSERT returns before reaching this point; the world's destructor then clears the
  // same process state.
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
  Quaybell::Session::resetConnectionStateForTesting();
}

}  // namespace
