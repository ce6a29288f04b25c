// Install-event dissemination: the containerized-bundle record and its
// secure decoding, the check-in comparison, the update plan of one bundle,
// and the service's notices (not running, not checked in, a client that
// does not answer in time).
#include "daemon/QBDContainerizedBundleInfo.h"
#include "daemon/QBDDisseminationClient.h"
#include "daemon/QBDDisseminationInterface.h"
#include "daemon/QBDDisseminationService.h"

#include "Dispatch/Semaphore.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRURL.h"
#include "base/QBErrors.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/registration/QBAppUnregistration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Quaybell::Dissemination;

namespace {

kr::Ref<KRStringRef> str(const std::string& text) { return kr::makeString(text); }

// A null string turns into "(null)", so an expectation on a missing value fails with readable
// text; building a std::string straight from a null pointer would be undefined behaviour.
std::string text(KRStringRef string) {
  return string ? KRStringGetCStringPtr(string, kKRStringEncodingUTF8) : std::string("(null)");
}

// A null path or placeholder path is left unset instead of being stored as an empty string, so the
// cases below can tell a record without a path from one whose path differs. Both times are set in
// either case, zero included.
kr::Ref<_QBDContainerizedBundleInfo> info(const char* identifier, const char* path, int32_t time,
                                          const char* placeholderPath = nullptr, int32_t placeholderTime = 0) {
  kr::Ref<_QBDContainerizedBundleInfo> made = _QBDContainerizedBundleInfo::initWithBundleID(str(identifier).get());
  if (path) made->setPath(str(path).get());
  made->setRecord_modtime(time);
  if (placeholderPath) made->setPlaceholder_path(str(placeholderPath).get());
  made->setPlaceholder_record_modtime(placeholderTime);
  return made;
}

// Builds the form in which both sides of a check-in are compared: bundle identifier to record. Two
// entries with the same identifier collapse into one, the later replacing the earlier. The
// dictionary holds its own references, so the entries may be temporaries.
kr::Ref<KRDictionaryRef> snapshotOf(const std::vector<kr::Ref<_QBDContainerizedBundleInfo>>& entries) {
  kr::Ref<KRMutableDictionaryRef> snapshot = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& entry : entries) KRDictionarySetValue(snapshot.get(), entry->bundleID(), entry.get());
  return kr::Ref<KRDictionaryRef>(snapshot.get());
}

// Flattens a result into one comparable string: no identifiers give "", and "a" followed by "b"
// gives "a b". The order of the list therefore counts in the expectations.
std::string joined(const std::vector<kr::Ref<KRStringRef>>& identifiers) {
  std::string all;
  for (const auto& identifier : identifiers) all += (all.empty() ? "" : " ") + text(identifier.get());
  return all;
}

// The snapshot classes the check-in reply admits.
KRSetRef snapshotClasses() {
  // The arguments pick value 0 of the reply, not of the call. Taking the set from the interface
  // itself keeps these decoding tests in step with what the interface admits.
  return _QBDDisseminationServerInterface()->classesForSelector(kQBDisseminationCheckInSelector, 0, true);
}

}  // namespace

// One record fills every field and the other has just an identifier, so the round trip covers both
// present and absent values. The time of -5 checks that a negative number keeps its sign.
TEST(ContainerizedBundleInfo, ASnapshotTravelsWithEveryFieldAndNothingElse) {
  kr::Ref<KRDictionaryRef> snapshot =
      snapshotOf({info("com.example.full", "/Applications/Full.app", 1700000000, "/Placeholders/Full.app", -5),
                  info("com.example.bare", nullptr, 0)});
  kr::Ref<const RZError> error;
  // The flag demands secure coding, so archiving fails if something in the snapshot does not
  // support it.
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(rz::object(snapshot.get()), true, &error);
  ASSERT_TRUE(data) << (error ? rz::description(error.get()).get() : nullptr);
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClasses(snapshotClasses(), data, &error);
  ASSERT_TRUE(back) << (error ? rz::description(error.get()).get() : nullptr);
  auto decoded = rz::handle<KRDictionaryRef>(back.get());
  ASSERT_EQ(KRDictionaryGetCount(decoded), 2);
  auto* full = rz::cast<_QBDContainerizedBundleInfo>(
      static_cast<const kr::Object*>(KRDictionaryGetValue(decoded, str("com.example.full").get())));
  ASSERT_TRUE(full);
  EXPECT_EQ(text(full->bundleID()), "com.example.full");
  EXPECT_EQ(text(full->path()), "/Applications/Full.app");
  EXPECT_EQ(full->record_modtime(), 1700000000);
  EXPECT_EQ(text(full->placeholder_path()), "/Placeholders/Full.app");
  EXPECT_EQ(full->placeholder_record_modtime(), -5);
  auto* bare = rz::cast<_QBDContainerizedBundleInfo>(
      static_cast<const kr::Object*>(KRDictionaryGetValue(decoded, str("com.example.bare").get())));
  ASSERT_TRUE(bare);
  // Absent paths have to come back as null. The check-in comparison counts a path present on one
  // side alone as a difference, so an empty string here would make equal records look out of date.
  EXPECT_FALSE(bare->path());
  EXPECT_FALSE(bare->placeholder_path());

  // A snapshot holding a class outside the reply's set is refused whole.
  kr::Ref<KRMutableDictionaryRef> withURL = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, snapshot.get()));
  // A URL can be archived securely in its own right, so the archive below succeeds and the refusal
  // can come only from the class set used for decoding. The two valid records in the same
  // dictionary do not rescue it.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str("/tmp").get(), kKRURLPOSIXPathStyle, true));
  KRDictionarySetValue(withURL.get(), str("com.example.url").get(), url.get());
  data = RZKeyedArchiver::archivedDataWithRootObject(rz::object(withURL.get()), true, &error);
  ASSERT_TRUE(data);
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClasses(snapshotClasses(), data, &error));
  EXPECT_TRUE(error);
}

// The length limit is tested at its edge: 255 bytes pass and 256 do not. Each identifier goes
// through both the decoder and isValidBundleIdentifier, which have to agree, so a change to the
// rule must reach both.
TEST(ContainerizedBundleInfo, DecodingRefusesRecordsWithoutAValidBundleIdentifier) {
  const std::string tooLong(256, 'a');
  const struct {
    const char* what;
    std::string identifier;
    bool accepted;
  } cases[] = {
      {"a plain identifier", "com.example.app", true},
      {"255 bytes", std::string(255, 'a'), true},
      {"empty", "", false},
      {"256 bytes", tooLong, false},
      {"a slash", "com.example/../app", false},
      {"a control character", "com.example.\napp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(
        info(c.identifier.c_str(), "/Applications/A.app", 1).get(), true, &error);
    // Archiving succeeds even for a bad identifier. That places the check on the receiving side,
    // where a record from another process arrives.
    ASSERT_TRUE(data);
    kr::Ref<const kr::Object> back =
        RZKeyedUnarchiver::unarchivedObjectOfClass(_QBDContainerizedBundleInfo::staticClass(), data, &error);
    EXPECT_EQ(bool(back), c.accepted);
    EXPECT_EQ(isValidBundleIdentifier(str(c.identifier).get()), c.accepted);
  }
  EXPECT_FALSE(isValidBundleIdentifier(nullptr));
}

// A bundle is out of date when a path differs, when the remote time is later, or when one side
// alone knows it. With equal paths, local 10 against remote 11 lists "a", while local 11 against
// remote 10 lists nothing. With different paths the times do not matter: remote time 1 against
// local 10 still lists "a". The placeholder's path and time follow the same rule separately.
TEST(Dissemination, CheckInComparisonCollectsWhatDiffers) {
  const char* A = "/Applications/A.app";
  const char* B = "/Applications/B.app";
  const char* P = "/Placeholders/A.app";
  const struct {
    const char* what;
    std::vector<kr::Ref<_QBDContainerizedBundleInfo>> local, remote;
    const char* outOfDate;
  } cases[] = {
      {"equal paths and times", {info("a", A, 10)}, {info("a", A, 10)}, ""},
      {"a newer local time", {info("a", A, 11)}, {info("a", A, 10)}, ""},
      {"a remote time one second newer", {info("a", A, 10)}, {info("a", A, 11)}, "a"},
      {"different paths, older remote", {info("a", A, 10)}, {info("a", B, 1)}, "a"},
      {"a local path only", {info("a", A, 10)}, {info("a", nullptr, 10)}, "a"},
      {"a remote path only", {info("a", nullptr, 10)}, {info("a", A, 10)}, "a"},
      {"no paths, newer remote", {info("a", nullptr, 1)}, {info("a", nullptr, 2)}, "a"},
      {"placeholder path differs", {info("a", A, 10, P, 3)}, {info("a", A, 10, B, 3)}, "a"},
      {"placeholder newer remotely", {info("a", A, 10, P, 3)}, {info("a", A, 10, P, 4)}, "a"},
      {"placeholder equal", {info("a", A, 10, P, 4)}, {info("a", A, 10, P, 3)}, ""},
      {"unknown remotely", {info("a", A, 10)}, {}, "a"},
      {"unknown locally", {}, {info("b", B, 10)}, "b"},
      {"both sides", {info("a", A, 10)}, {info("b", B, 10)}, "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The local snapshot comes first. Swapping the arguments would reverse the cases in which just
    // one side is newer.
    EXPECT_EQ(joined(outOfDateBundleIDs(snapshotOf(c.local).get(), snapshotOf(c.remote).get())), c.outOfDate);
  }
  // A remote entry that is not a bundle record is no knowledge of anything.
  kr::Ref<KRMutableDictionaryRef> odd = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The key "x" is unknown locally, so a real record under it would be listed. The value is a
  // plain string, and the entry is skipped without disturbing the comparison.
  KRDictionarySetValue(odd.get(), str("x").get(), str("not a record").get());
  EXPECT_EQ(joined(outOfDateBundleIDs(snapshotOf({}).get(), odd.get())), "");
}

namespace {

// Values are untyped because strings, booleans and arrays are mixed. The dictionary retains them,
// so a caller may let go of its own references once this returns.
kr::Ref<KRDictionaryRef> dictionary(std::vector<std::pair<const char*, const void*>> entries) {
  kr::Ref<KRMutableDictionaryRef> made = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(made.get(), kr::constantString(key), value);
  return kr::Ref<KRDictionaryRef>(made.get());
}

// The install machinery's answer for "com.example.app" with these items.
kr::Ref<KRDictionaryRef> answer(const std::vector<kr::Ref<KRDictionaryRef>>& items) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& item : items) KRArrayAppendValue(array.get(), item.get());
  return dictionary({{"Items", array.get()}});
}

// Describes one installed item. The parallel path adds a key to the application's own item instead
// of making a second item, which is why planUpdate has to split such an item into two
// registrations.
kr::Ref<KRDictionaryRef> appItem(bool placeholder, const char* parallelPath = nullptr) {
  static const kr::Ref<KRStringRef> identifier = kr::makeString("com.example.app");
  static const kr::Ref<KRStringRef> user = kr::makeString("User");
  static const kr::Ref<KRStringRef> path = kr::makeString("/Applications/App.app");
  std::vector<std::pair<const char*, const void*>> entries = {{"ApplicationType", user.get()},
                                                              {"KRBundleIdentifier", identifier.get()},
                                                              {"Path", path.get()},
                                                              {"IsPlaceholder", placeholder ? kKRBooleanTrue : kKRBooleanFalse}};
  // This reference has to live until dictionary() has retained the string, since the entries hold
  // bare pointers.
  kr::Ref<KRStringRef> parallel = parallelPath ? kr::makeString(parallelPath) : nullptr;
  if (parallel) entries.push_back({"ParallelPlaceholderPath", parallel.get()});
  return dictionary(entries);
}

}  // namespace

// The unregistration kind names the forms known to be gone. An answer listing just a placeholder
// proves the application is absent, so the kind is application-only, and the reverse holds for an
// application alone. A failed lookup proves no absence: the kind stays 0, although an item that
// did arrive is still registered. A null answer without a failure means not installed, and both
// forms go.
TEST(Dissemination, AnUpdatePlanRegistersWhatIsInstalledAndUnregistersOnlyWhatIsKnownGone) {
  constexpr uint32_t kBoth = kQBUnregisterAppPlaceholderOnly | kQBUnregisterAppApplicationOnly;
  const struct {
    const char* what;
    kr::Ref<KRDictionaryRef> info;
    bool failed;
    size_t registrations;
    uint32_t kind;
  } cases[] = {
      {"not installed at all", nullptr, false, 0, kBoth},
      {"installed only as a placeholder", answer({appItem(true)}), false, 1, kQBUnregisterAppApplicationOnly},
      {"installed only as an application", answer({appItem(false)}), false, 1, kQBUnregisterAppPlaceholderOnly},
      {"an application with a parallel placeholder", answer({appItem(false, "/Placeholders/App.app")}), false, 2, 0},
      {"the machinery failed", nullptr, true, 0, 0},
      {"the machinery failed after an answer", answer({appItem(false)}), true, 1, 0},
      {"an answer without items", dictionary({}), false, 0, kBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatePlan plan = planUpdate(c.info.get(), c.failed);
    EXPECT_EQ(plan.registrations.size(), c.registrations);
    EXPECT_EQ(plan.unregistrationKind, c.kind);
  }
  // The parallel placeholder is registered as a placeholder at its own path.
  UpdatePlan parallel = planUpdate(answer({appItem(false, "/Placeholders/App.app")}).get(), false);
  // Stops the test here if the split did not happen, because the lines below index the second
  // entry. The application comes first and its placeholder second.
  ASSERT_EQ(parallel.registrations.size(), 2u);
  KRDictionaryRef second = parallel.registrations[1].get();
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(second, kr::constantString("Path")))),
            "/Placeholders/App.app");
  EXPECT_EQ(KRDictionaryGetValue(second, kr::constantString("IsPlaceholder")), kKRBooleanTrue);
  EXPECT_EQ(KRDictionaryGetValue(second, kr::constantString("IsParallelPlaceholder")), kKRBooleanTrue);
  // The application's own entry must keep its flag; marking the placeholder must not leak into it.
  EXPECT_EQ(KRDictionaryGetValue(parallel.registrations[0].get(), kr::constantString("IsPlaceholder")),
            kKRBooleanFalse);
}

// Both ways of getting no answer have to end in an error. Without one, a null answer would read as
// "not installed" and the plan would unregister the bundle.
TEST(Dissemination, AnAbsentOrFailingInstallMachineryIsAnError) {
  struct Restore {
    // The lookup is shared by the whole process. Restoring it in a destructor also covers the
    // early return of a failed ASSERT, so later tests do not inherit the replacement.
    ~Restore() { restoreContainerizedAppInfoLookup(); }
  } restore;
  // An empty function stands for an install machinery that is absent altogether.
  setContainerizedAppInfoLookup({});
  kr::Ref<const RZError> error = updateOutOfDateBundleID(str("com.example.app").get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -4);

  // The lookup reports failure through the out-parameter and returns null. Its code, -36, has to
  // reach the caller unchanged and not be replaced by the -4 of the absent case.
  setContainerizedAppInfoLookup([](KRStringRef, kr::Ref<const RZError>* failure) {
    *failure = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, -36, "lookup", __LINE__, {});
    return kr::Ref<KRDictionaryRef>();
  });
  error = updateOutOfDateBundleID(str("com.example.app").get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -36);
}

// The completions must run before each call returns: the counter is a plain local captured by
// reference and is read straight after the third call. The test depends on nothing in this process
// having started the service, hence the assertion first.
TEST(Dissemination, NoticesCompleteAtOnceWhileTheServiceDoesNotRun) {
  ASSERT_FALSE(_QBDisseminationServiceIsRunning());
  int completed = 0;
  auto completion = [&](const RZError* error) {
    EXPECT_FALSE(error);
    ++completed;
  };
  _QBDDisseminationServiceNoteBundleInstalled(str("com.example.app").get(), completion);
  _QBDDisseminationServiceNoteBundleUninstalled(str("com.example.app").get(), completion);
  _QBDDisseminationServiceNoteBundleUpdated(str("com.example.app").get(), nullptr, nullptr, completion);
  EXPECT_EQ(completed, 3);
}

namespace {

// A daemon instance's side of a dissemination connection, in this process:
// it answers the modification notice after `delay`, counting the calls. The
// handler holds the state, since a hung call outlives the listener.
struct FakeState {
  // Zero means the handler answers without waiting at all.
  std::chrono::milliseconds delay{0};
  // Atomic because the handler increments it away from the test's thread, which reads it.
  std::atomic<int> calls{0};
  // Lets a waiting handler finish before its delay has run out; Peer's destructor signals it.
  dispatch::Semaphore release = dispatch::Semaphore::create(0);
};

struct FakeClient final : RZDWQListenerDelegate {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();

  // Gives the accepted connection an interface that takes a bundle identifier and replies with an
  // error or null. The handler counts the call before it waits, so a hung client still shows one
  // call. The interface is set before resume so that no message can arrive without a handler.
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("_QBDDisseminationClientProtocol");
    interface->addSelector(kQBDisseminationModifiedSelector, {RZClass::string()}, {{RZError::staticClass()}});
    interface->setHandler(kQBDisseminationModifiedSelector,
                          [state = state](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
                            ++state->calls;
                            if (state->delay.count())
                              state->release.wait(dispatch::time(
                                  dispatch::kTimeNow,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(state->delay).count()));
                            reply({nullptr});
                          });
    connection.setExportedInterface(interface.get());
    connection.resume();
    return true;
  }
};

// Both ends of one connection within this process: the fake instance behind an anonymous listener,
// and the service's client object that sends notices to it.
struct Peer {
  std::shared_ptr<FakeClient> fake = std::make_shared<FakeClient>();
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  kr::Ref<RZDWQConnection> connection;
  kr::Ref<_QBDDisseminationRemoteClient> client;

  // The delay and the delegate are in place before the listener resumes, so the first connection
  // already finds them. With checkIn false the client object exists and is counted, but has not
  // asked for notices.
  explicit Peer(std::chrono::milliseconds delay, bool checkIn) {
    fake->state->delay = delay;
    listener->setDelegate(fake);
    listener->resume();
    connection = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(_QBDDisseminationClientInterface());
    connection->resume();
    client = _QBDDisseminationRemoteClient::initWithConnection(*connection);
    if (checkIn) {
      // The check-in's reply is of no interest here, so this sink discards it.
      struct Sink final : RZDWQReply::Sink {
        void send(RZDWQArguments) override {}
      };
      // Check-in runs on the service queue, as do the notices and the client count in these tests,
      // so that they take turns on the shared client state.
      serviceQueue().sync([&] { client->registerDisseminationSinkWithReply(RZDWQReply(std::make_unique<Sink>())); });
    }
  }
  ~Peer() {
    // Signalled first so that a handler still in its wait wakes up now; the hung peer's would
    // otherwise linger for up to 20 seconds after the test.
    fake->state->release.signal();
    connection->invalidate();
    listener->invalidate();
  }
};

// Waits for the service queue, so it must not be called from a block already running there: a
// synchronous call onto one's own serial queue deadlocks.
size_t clientsNow() {
  size_t count = 0;
  serviceQueue().sync([&] { count = connectedClientCount(); });
  return count;
}

}  // namespace

TEST(Dissemination, AClientThatMissesTheLimitIsDroppedAndTheOthersAreStillTold) {
  // A short limit keeps the test quick and well apart from the hung peer's 20 second delay.
  setNoticeReplyLimit(std::chrono::milliseconds(300));
  {
    // The hung peer is told first, so the prompt one can be reached only after the limit has
    // passed for it.
    Peer hung(std::chrono::milliseconds(20000), true);
    Peer prompt(std::chrono::milliseconds(0), true);
    Peer silent(std::chrono::milliseconds(0), false);
    ASSERT_EQ(clientsNow(), 3u);
    const auto start = std::chrono::steady_clock::now();
    serviceQueue().sync([&] {
      for (Peer* peer : {&hung, &prompt, &silent})
        peer->client->noteInstallationActivityForBundleIdentifier(str("com.example.app").get());
    });
    const auto took = std::chrono::steady_clock::now() - start;
    // The notices block the queue while they wait, so the elapsed time shows the limit at work.
    // Under 3000 ms proves the 20000 ms delay was not sat out, and at least 250 ms proves the hung
    // client was waited for, with some slack below the 300 ms limit.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_EQ(hung.fake->state->calls.load(), 1);
    EXPECT_EQ(prompt.fake->state->calls.load(), 1);
    // A client that has not checked in hears nothing.
    EXPECT_EQ(silent.fake->state->calls.load(), 0);
    // The hung client is gone; the others stay until their connections end.
    EXPECT_EQ(clientsNow(), 2u);
    // The end of a connection removes its client whether or not it had checked in, which takes the
    // count from 2 to 0.
    prompt.client->connectionInterrupted();
    silent.client->connectionInterrupted();
    EXPECT_EQ(clientsNow(), 0u);
  }
  // The limit is shared by the process, so the default is put back for later tests, after the
  // peers are gone.
  setNoticeReplyLimit(kNoticeReplyLimit);
}
