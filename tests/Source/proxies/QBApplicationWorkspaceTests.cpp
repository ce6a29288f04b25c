// The workspace's infrastructure and its remote observer in this process,
// against the program's qbd: the shared instance and serial callback queue,
// the per-name subscriber counts that adding and removing observers keep,
// filtered delivery, did-install validation, the notification callbacks
// (poster check, decoding, install controls, state and plug-in events),
// the knowledge identifier, the system mode and the remote observer's
// archive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "DWQ/DWQTransaction.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"
#include "ProxyWorld.h"
#include "Support/LogCapture.h"
#include "WorkspaceObserverRecorder.h"
#include "registration/QBInstallStepLog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proxytest::ProxyWorld;
using workspacetest::drainCallbackQueue;
using workspacetest::Recorder;
using Event = QBWorkspaceObserverEvent;

// Tail of a recorder line for an event that ran on the callback queue: an @ and the queue's label.
// Events run on the caller's thread end in that thread's own label instead, so comparing whole
// lines also checks where delivery happened.
constexpr const char* kCallbacks = "@com.orvane.quaybell.clientcallbacks";
constexpr const char* kRegistered = "com.orvane.Quaybell.pluginsregistered";
constexpr const char* kUnregistered = "com.orvane.Quaybell.pluginsunregistered";
constexpr const char* kStateChanged = "com.orvane.Quaybell.applicationStateChanged";
constexpr const char* kCancel = "com.qbinstallprogress.appcontrols.cancel";
constexpr const char* kNetwork = "com.qbinstallprogress.networkusagechanged";

// The count belongs to the process, not to a test, so a test that leaves an observer added
// disturbs the ones after it. Tests of the install controls therefore read a baseline first and
// compare against it.
uint32_t countOf(const char* name) { return Quaybell::Proxies::subscriberCountForNotificationName(kr::makeString(name).get()); }
// Whether the notification is really being observed, which is a separate fact from the count. The
// two must agree: subscribed exactly while the count is above zero.
bool subscribed(const char* name) { return Quaybell::Proxies::isSubscribedToNotificationName(kr::makeString(name).get()); }

// Fills a mutable array and returns an immutable copy. An empty vector gives an empty array, not
// null, which matters because several tests tell an empty list from no list.
kr::Ref<KRArrayRef> arrayOf(std::vector<kr::Ref<const kr::Object>> items) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (auto& item : items) KRArrayAppendValue(array.get(), item.get());
  return kr::adopt(KRArrayCreateCopy(nullptr, array.get()));
}
// Hands the proxy back as a plain object so that it fits arrayOf. It is also called with an
// identifier that was never registered, to put an invalid proxy into a list.
kr::Ref<const kr::Object> proxyFor(const std::string& identifier) {
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(kr::makeString(identifier).get());
  return kr::Ref<const kr::Object>(proxy.get());
}
kr::Ref<const kr::Object> str(const std::string& s) { return kr::Ref<const kr::Object>(rz::object(kr::makeString(s).get())); }
// Same pattern as arrayOf. No pairs gives an empty dictionary, which the notification tests use
// beside a null one.
kr::Ref<KRDictionaryRef> dictOf(std::vector<std::pair<kr::Ref<const kr::Object>, kr::Ref<const kr::Object>>> pairs) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [k, v] : pairs) KRDictionarySetValue(d.get(), k.get(), v.get());
  return kr::adopt(KRDictionaryCreateCopy(nullptr, d.get()));
}
kr::Ref<const kr::Object> obj(KRTypeRef value) { return kr::Ref<const kr::Object>(rz::object(value)); }

// An application registered through qbd; launch-prohibited when asked.
std::string registerApp(const std::string& name, bool launchProhibited = false) {
  ProxyWorld& world = ProxyWorld::shared();
  const fs::path folder = world.place().bundles() / (name + ".app");
  const std::string identifier = "com.example." + name;
  qbtest::PlistEntries info = {{"KRBundleIdentifier", qbtest::plistString(identifier)},
                               {"KRBundleExecutable", qbtest::plistString("Run")},
                               {"KRBundlePackageType", qbtest::plistString("APPL")},
                               {"KRBundleShortVersionString", qbtest::plistString("1.0")}};
  // The key is added only when asked for, so ordinary applications carry no such entry at all
  // rather than one set to false.
  if (launchProhibited) info.push_back({"QBApplicationLaunchProhibited", qbtest::plistBool(true)});
  qbtest::BundleFixture(folder).info(info).executable("Run", recordprocess::waitingProgram());
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
  // identifier is returned even when registration failed, and the test then goes on with the
  // failure already noted.
  EXPECT_NE(world.registerApplication(folder), 0u) << name;
  return identifier;
}

// Fixture for the tests that need a running qbd. Both pointers are borrowed from process-wide
// objects, so observers and counts outlast a test unless its body removes them.
class Workspace : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing daemon shows up as this
  // one message instead of many unrelated mismatches.
  void SetUp() override { ASSERT_TRUE(ProxyWorld::shared().serving()) << "qbd did not start"; }
  QBApplicationWorkspace* ws = QBApplicationWorkspace::defaultWorkspace();
  QBApplicationWorkspaceRemoteObserver* remote = QBApplicationWorkspace::_remoteObserver();
};

TEST_F(Workspace, SharedObjectsAreMadeOnceAndTheCallbackQueueRunsOneBlockAtATimeInOrder) {
  EXPECT_EQ(QBApplicationWorkspace::defaultWorkspace(), ws);
  EXPECT_EQ(ws->remoteObserver(), remote);
  EXPECT_EQ(&QBApplicationWorkspace::callbackQueue(), &QBApplicationWorkspace::callbackQueue());
  EXPECT_STREQ(QBApplicationWorkspace::callbackQueue().label(), "com.orvane.quaybell.clientcallbacks");

  // Blocks in flight now, and the highest number seen. Two overlapping blocks would lift running
  // to 2 and leave that in most.
  std::atomic<int> running{0}, most{0};
  std::vector<int> order;
  for (int i = 0; i < 40; ++i)
    QBApplicationWorkspace::callbackQueue().async([&, i] {
      most = std::max(most.load(), ++running);
      // Each block takes a while, so that an overlap would show.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // The vector has no lock of its own. It relies on the very property under test, that blocks
      // run one after another.
      order.push_back(i);
      --running;
    });
  // The blocks capture locals by reference, so all 40 must have finished before the results are
  // read and the locals go away.
  drainCallbackQueue();
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST_F(Workspace, AddingAndRemovingObserversKeepsOneSubscriptionPerNameWhileItsCountIsAboveZero) {
  // Any recorder raises this count, whatever flags it is made with, so the test works with
  // differences from here on.
  const uint32_t cancels = countOf(kCancel);
  kr::Ref<Recorder> first = Recorder::make(QBWorkspaceObserverPluginsDidInstall);
  kr::Ref<Recorder> second = Recorder::make(QBWorkspaceObserverPluginsDidInstall);
  const size_t observers = remote->currentObserverCount();

  // The same observer twice: counts of 2, held once.
  ws->addObserver(first.get());
  ws->addObserver(first.get());
  // An absolute number: it holds only if no earlier test left an observer of this name behind.
  EXPECT_EQ(countOf(kRegistered), 2u);
  EXPECT_EQ(countOf(kCancel), cancels + 2) << "the base answers the install controls";
  EXPECT_EQ(countOf(kUnregistered), 0u) << "not declared";
  EXPECT_EQ(remote->currentObserverCount(), observers + 1);
  EXPECT_TRUE(remote->isObservingqbd());
  EXPECT_TRUE(subscribed(kRegistered));
  // One removal: gone from the remote observer, still listening.
  ws->removeObserver(first.get());
  // The count and the table move differently. Two adds gave a count of 2 but one table entry, so
  // the first removal empties the entry while the count drops to 1 and keeps the subscription
  // alive.
  EXPECT_EQ(remote->currentObserverCount(), observers);
  EXPECT_EQ(countOf(kRegistered), 1u);
  EXPECT_TRUE(subscribed(kRegistered));
  ws->removeObserver(first.get());
  EXPECT_EQ(countOf(kRegistered), 0u);
  EXPECT_FALSE(subscribed(kRegistered));

  // Two observers of the name: one observation; it ends with the second.
  ws->addObserver(first.get());
  ws->addObserver(second.get());
  EXPECT_EQ(countOf(kRegistered), 2u);
  ws->removeObserver(first.get());
  // The count went from 2 to 1, so the observation made for the first observer now serves the
  // second.
  EXPECT_TRUE(subscribed(kRegistered));
  ws->removeObserver(second.get());
  EXPECT_FALSE(subscribed(kRegistered));
  EXPECT_EQ(countOf(kCancel), cancels);
}

TEST_F(Workspace, RemovingAnObserverNeverAddedLogsAFaultPerNameAndLeavesTheCountsAtZero) {
  kr::Ref<Recorder> stranger = Recorder::make(QBWorkspaceObserverPluginsDidUninstall);
  // Fatal, because the fault count below makes sense only when the name starts at zero.
  ASSERT_EQ(countOf(kUnregistered), 0u);
  Log::CaptureSink sink;
  // The stranger was not added, so each name it answers is lowered from 0. The count stays at 0
  // instead of wrapping round to a huge unsigned value.
  ws->removeObserver(stranger.get());
  EXPECT_EQ(countOf(kUnregistered), 0u);
  size_t faults = 0;
  for (const auto& entry : sink.entries())
    if (entry.level == Log::Level::Fault && entry.text.find("Subscriber count negative overflow for") == 0) ++faults;
  // The plug-in name and those of the base's events: nothing is subscribed
  // before, so each goes below 0.
  EXPECT_EQ(faults, 7u);
}

TEST_F(Workspace, AnObjectThatAnswersNoEventSubscribesToNothingButIsStillHeld) {
  // A second workspace object stands in as an observer that answers none of the events. It shows
  // that addObserver takes an object of another type and derives the names from what it answers.
  kr::Ref<QBApplicationWorkspace> plain = kr::Ref<QBApplicationWorkspace>::adopt(new QBApplicationWorkspace());
  const uint32_t cancels = countOf(kCancel);
  const size_t observers = remote->currentObserverCount();
  ws->addObserver(plain.get());
  EXPECT_EQ(countOf(kCancel), cancels);
  // Holding an observer and subscribing for it are separate steps, so the table grows although no
  // count moved.
  EXPECT_EQ(remote->currentObserverCount(), observers + 1);
  ws->removeObserver(plain.get());
  EXPECT_EQ(remote->currentObserverCount(), observers);
}

TEST_F(Workspace, AReleasedObserverStopsReceivingButItsCountsStayRaised) {
  kr::Ref<Recorder> gone = Recorder::make(QBWorkspaceObserverDatabaseWasRebuilt);
  const uint32_t cancels = countOf(kCancel);
  const size_t observers = remote->currentObserverCount();
  ws->addObserver(gone.get());
  EXPECT_EQ(remote->currentObserverCount(), observers + 1);
  // Drops the last strong reference. The remote observer holds its observers weakly, so the entry
  // disappears without a call to removeObserver.
  gone = nullptr;
  EXPECT_EQ(remote->currentObserverCount(), observers);
  // Lowering a count needs the observer, to tell which names it answers. A released one can no
  // longer be asked, so its share remains; owners should call removeObserver before letting go.
  EXPECT_EQ(countOf(kCancel), cancels + 1);
  // False means that no observer answered, so this also requires that earlier tests left none
  // behind that declares the database event.
  EXPECT_FALSE(remote->messageObserversWithSelector(Event::databaseWasRebuilt));
  // Balance the counts for the other tests.
  kr::Ref<Recorder> twin = Recorder::make(QBWorkspaceObserverDatabaseWasRebuilt);
  performWithQBAWDistributedNotificationNameBasedOnObserverConformance(twin.get(),
                                                                       &unsubscribeFromQBAWDistributedNotification);
  EXPECT_EQ(countOf(kCancel), cancels);
}

TEST_F(Workspace, ObserversAddedAndRemovedFromManyThreadsLeaveTheCountsBalanced) {
  const uint32_t before = countOf(kRegistered);
  std::vector<std::thread> threads;
  // Eight threads with 100 rounds each make 800 adds and 800 removals. A lost update in either
  // direction would leave the final count off the starting one.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 100; ++i) {
        // Each round has its own recorder, so the threads meet only in the shared counts,
        // subscriptions and observer table.
        kr::Ref<Recorder> r = Recorder::make(QBWorkspaceObserverPluginsDidInstall);
        ws->addObserver(r.get());
        ws->removeObserver(r.get());
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(countOf(kRegistered), before);
  // With a starting count of 0 the name must end unsubscribed. This catches a subscribe and an
  // unsubscribe that ran in the wrong order although the counts themselves balanced.
  EXPECT_EQ(subscribed(kRegistered), before > 0);
}

// An observer that removes itself, and adds another, from inside an event.
class SelfRemover final : public QBApplicationWorkspaceObserver {
 public:
  static kr::Ref<SelfRemover> make() { return kr::Ref<SelfRemover>::adopt(new SelfRemover()); }
  // Changes the set of observers while it is being told of an event. This works only if delivery
  // walks a copy and holds no lock that adding or removing needs; otherwise it would hang or upset
  // the loop.
  void applicationsWillInstall(KRArrayRef) const override {
    QBApplicationWorkspace::defaultWorkspace()->removeObserver(this);
    QBApplicationWorkspace::defaultWorkspace()->addObserver(late.get());
    ++calls;
  }
  // Owned here because the remote observer does not keep its observers alive. The test can still
  // read its lines after the event.
  kr::Ref<Recorder> late = Recorder::make();
  // Mutable because the event methods are const.
  mutable int calls = 0;
};

TEST_F(Workspace, AnObserverMayRemoveItselfAndAddAnotherFromInsideAnEvent) {
  const std::string app = registerApp("Installing");
  kr::Ref<SelfRemover> remover = SelfRemover::make();
  ws->addObserver(remover.get());
  kr::Ref<KRArrayRef> one = arrayOf({proxyFor(app)});
  remote->applicationsWillInstall(one.get());
  drainCallbackQueue();
  // One call so far. The remover has left the table by now and late has joined it, which the
  // second event shows.
  EXPECT_EQ(remover->calls, 1);
  EXPECT_TRUE(remover->late->lines().empty()) << "added after the snapshot was taken";
  remote->applicationsWillInstall(one.get());
  drainCallbackQueue();
  EXPECT_EQ(remover->calls, 1);
  EXPECT_EQ(remover->late->lines(), std::vector<std::string>{"applicationsWillInstall " + app + " " + kCallbacks});
  // The remover took itself out during the first event, so only the late recorder is left to
  // remove.
  ws->removeObserver(remover->late.get());
}

TEST_F(Workspace, AQueuedEventHoldsATransactionUntilItHasRun) {
  std::mutex gate;
  // Locked before the block is queued. The block then waits on the gate and holds up the serial
  // queue, so the events sent below stay pending while their transactions are counted.
  gate.lock();
  QBApplicationWorkspace::callbackQueue().async([&] { std::lock_guard<std::mutex> wait(gate); });
  // Baseline taken with the blocking block already queued, so that block cannot be counted as one
  // of the three events.
  const size_t open = dwq_transaction_count();
  // An empty list, and below it a state change with no user information, still queue a block each
  // and so still hold a transaction, although there is little or nothing to deliver.
  remote->applicationsWillInstall(arrayOf({}).get());
  remote->databaseWasRebuilt();
  QBApplicationWorkspaceNotificationCallback(ws, kr::makeString(kStateChanged).get(), nullptr, ::geteuid());
  // EXPECT and not ASSERT: an early return here would leave the gate locked with the queue's block
  // still waiting on it.
  EXPECT_EQ(dwq_transaction_count(), open + 3) << "each waiting event keeps the process from idling";
  // Must come before the drain, which waits for the blocked queue and would otherwise not return.
  gate.unlock();
  drainCallbackQueue();
  EXPECT_EQ(dwq_transaction_count(), open);
}

TEST_F(Workspace, AFailedUninstallLeavesTheContextButAFailedInstallInvalidatesIt) {
  const std::string app = registerApp("Failing");
  kr::Ref<KRArrayRef> one = arrayOf({proxyFor(app)});
  // Counts the log entries that begin with the invalidation text. Each comparison gives 0 or 1,
  // and those are added up.
  auto invalidations = [](const Log::CaptureSink& sink) {
    size_t n = 0;
    for (const std::string& text : sink.texts()) n += text.rfind("Client database invalidated", 0) == 0;
    return n;
  };
  // Lets earlier events finish first, so that an invalidation they cause is not logged into the
  // first sink and taken for one from the failed uninstall.
  drainCallbackQueue();
  {
    Log::CaptureSink sink;
    remote->applicationsDidFailToUninstall(one.get());
    drainCallbackQueue();
    EXPECT_EQ(invalidations(sink), 0u);
  }
  Log::CaptureSink sink;
  remote->applicationsDidFailToInstall(one.get());
  drainCallbackQueue();
  // At least one, since the test does not depend on how often a single failure invalidates the
  // context.
  EXPECT_GE(invalidations(sink), 1u);
}

TEST_F(Workspace, FilteredDeliveryLeavesOutLaunchProhibitedAppsUnlessTheObserverAsksForThem) {
  const std::string allowed = registerApp("Allowed");
  const std::string barred = registerApp("Barred", true);
  kr::Ref<Recorder> plain = Recorder::make();
  kr::Ref<Recorder> watcher = Recorder::make(QBWorkspaceObserverObserveLaunchProhibitedApps);
  // addLocalObserver puts the observer straight into the table and raises no subscription counts,
  // so removeLocalObserver is its counterpart at the end of the test.
  remote->addLocalObserver(plain.get());
  remote->addLocalObserver(watcher.get());

  struct Case {
    std::vector<std::string> apps;
    // An empty string means the observer is not called at all, while "-" is how the recorder
    // writes a call with an empty list.
    std::string plainGets, watcherGets;  // "" for nothing
  };
  // With both apps, the plain observer gets the allowed one and the watcher gets both. With only
  // the barred one, nothing remains for the plain observer and it is skipped. An empty list also
  // skips the plain observer, but the watcher is called with it.
  const Case cases[] = {
      {{allowed, barred}, allowed, allowed + "," + barred},
      {{barred}, "", barred},
      {{}, "", "-"},
  };
  for (const Case& c : cases) {
    std::vector<kr::Ref<const kr::Object>> proxies;
    for (const std::string& id : c.apps) proxies.push_back(proxyFor(id));
    plain->clear();
    watcher->clear();
    Log::CaptureSink sink;
    // True in all three rows, because the watcher answers even where the plain observer is left
    // out. Delivery happens on this thread, so the lines can be read at once without a drain.
    EXPECT_TRUE(remote->messageObserversWithSelector(Event::applicationsWillUninstall, arrayOf(proxies).get()));
    const auto expect = [](const Recorder& r, const std::string& items) {
      return items.empty() ? std::vector<std::string>{}
                           : std::vector<std::string>{"applicationsWillUninstall " + items + " @"};
    };
    // Cuts each line just after the @, since the label of the calling thread does not matter here.
    // A line without an @ becomes empty, because npos + 1 is 0, and then fails the comparison.
    auto strip = [](std::vector<std::string> lines) {
      for (std::string& l : lines) l = l.substr(0, l.find('@') + 1);
      return lines;
    };
    EXPECT_EQ(strip(plain->lines()), expect(*plain, c.plainGets)) << c.apps.size();
    EXPECT_EQ(strip(watcher->lines()), expect(*watcher, c.watcherGets)) << c.apps.size();
    // The filter is logged only when it really drops something, so the row with the empty list
    // must stay silent.
    EXPECT_EQ(qbtest::logged(sink, "Quaybell observer: Filtering notification for launch-prohibited apps"),
              c.watcherGets.find(barred) != std::string::npos);
  }
  // Unfiltered, everyone gets the whole list; an event nobody answers says so.
  plain->clear();
  // The last argument turns the filter off, so the plain observer receives the barred app it would
  // otherwise not hear of.
  EXPECT_TRUE(remote->messageObserversWithSelector(Event::applicationsWillUninstall,
                                                   arrayOf({proxyFor(barred)}).get(), false));
  EXPECT_EQ(plain->lines().size(), 1u);
  // Neither recorder declares the plug-in event, so there is nobody to call and the result is
  // false.
  EXPECT_FALSE(remote->messageObserversWithSelector(Event::pluginsDidInstall, arrayOf({proxyFor(allowed)}).get()));
  remote->removeLocalObserver(plain.get());
  remote->removeLocalObserver(watcher.get());
}

TEST_F(Workspace, DidInstallDeliversOnlyAppsStillInstalledOnDiskAndRecordsEachStep) {
  const std::string kept = registerApp("Kept");
  const std::string deleted = registerApp("Deleted");
  kr::Ref<Recorder> plain = Recorder::make();
  kr::Ref<Recorder> watcher = Recorder::make(QBWorkspaceObserverObserveLaunchProhibitedApps);
  remote->addLocalObserver(plain.get());
  remote->addLocalObserver(watcher.get());
  std::vector<Quaybell::Registration::InstallStep> steps;
  std::mutex stepsLock;
  // The sink is process-wide, so the one in place before is kept and put back at the end. The
  // lambda takes a lock because steps may arrive from the callback queue while this thread reads
  // the list.
  auto previous = Quaybell::Registration::setInstallStepSink([&](const Quaybell::Registration::InstallStep& step) {
    std::lock_guard<std::mutex> guard(stepsLock);
    steps.push_back(step);
  });
  // Made while the bundle is still on disk. The proxy for the deleted app therefore starts out
  // registered, and it is the check at delivery that has to find the folder gone.
  kr::Ref<KRArrayRef> given = arrayOf({proxyFor(kept), proxyFor(deleted), proxyFor("com.example.NeverRegistered")});
  fs::remove_all(ProxyWorld::shared().place().bundles() / "Deleted.app");

  Log::CaptureSink sink;
  remote->applicationsDidInstall(given.get());
  drainCallbackQueue();
  // Of the three apps given, one survives: the second has lost its bundle and the third was never
  // registered.
  EXPECT_EQ(plain->lines(), std::vector<std::string>{"applicationsDidInstall " + kept + " " + kCallbacks});
  EXPECT_EQ(watcher->lines(), plain->lines());
  EXPECT_TRUE(qbtest::logged(sink, "App validation Failed: bundle path does not exist"));
  EXPECT_TRUE(qbtest::logged(sink, "is invalid"));
  {
    // Held only while the list is read. The second event below reports through the same sink, and
    // draining the queue with this lock held would deadlock.
    std::lock_guard<std::mutex> guard(stepsLock);
    // Three apps give two steps: one for the app that was delivered and one for the deleted one.
    // The identifier that was never registered leaves no step.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(std::make_tuple(steps[0].step, steps[0].party, steps[0].phase, steps[0].success, steps[0].bundleIdentifier),
              std::make_tuple(8u, 5u, 3u, true, kept));
    EXPECT_EQ(steps[0].description, "applicationsDidInstall " + kept);
    EXPECT_EQ(std::make_tuple(steps[1].step, steps[1].phase, steps[1].success, steps[1].bundleIdentifier),
              std::make_tuple(8u, 3u, false, deleted));
    EXPECT_EQ(steps[1].description, "App validation failed, ignoring didInstall notification for " + deleted);
  }
  // Nothing valid is left: only the observer of launch-prohibited apps
  // hears of it, with nothing.
  plain->clear();
  watcher->clear();
  // The only app fails validation, so the list becomes empty and follows the filter's rule for
  // empty lists: the plain observer is skipped and the watcher is called with nothing.
  remote->applicationsDidInstall(arrayOf({proxyFor(deleted)}).get());
  drainCallbackQueue();
  EXPECT_TRUE(plain->lines().empty());
  EXPECT_EQ(watcher->lines(), std::vector<std::string>{std::string("applicationsDidInstall - ") + kCallbacks});
  // Restored before the locals that the lambda refers to go out of scope. A later install step
  // would otherwise write into a vector that no longer exists.
  Quaybell::Registration::setInstallStepSink(std::move(previous));
  remote->removeLocalObserver(plain.get());
  remote->removeLocalObserver(watcher.get());
}

TEST_F(Workspace, EventsRunOnTheCallbackQueueOrOnTheCallersThreadAsTheyShould) {
  const std::string app = registerApp("Queued");
  kr::Ref<Recorder> r = Recorder::make(QBWorkspaceObserverDatabaseWasRebuilt);
  remote->addLocalObserver(r.get());
  kr::Ref<KRArrayRef> one = arrayOf({proxyFor(app)});
  remote->applicationsDidUninstall(one.get());
  remote->applicationsDidFailToUninstall(one.get());
  // Progress of installs reaches observers only for placeholders.
  remote->applicationInstallsDidChange(arrayOf({str(app), str("com.example.NeverInstalled")}).get());
  remote->databaseWasRebuilt();
  // Drained before the direct calls, so that the queued lines are recorded ahead of those this
  // thread adds and the whole list has a fixed order.
  drainCallbackQueue();
  remote->applicationInstallsDidPause(one.get());
  remote->networkUsageChanged(true);
  // What a recorder writes for an event run on the calling thread: the label of the queue this
  // thread is on at the moment.
  const std::string here = std::string(" @") + dispatch::currentQueueLabel();
  EXPECT_EQ(r->lines(), (std::vector<std::string>{
                            "applicationsDidUninstall " + app + " " + kCallbacks,
                            "applicationsDidFailToUninstall " + app + " " + kCallbacks,
                            std::string("databaseWasRebuilt - ") + kCallbacks,
                            "applicationInstallsDidPause " + app + here,
                            "networkUsageChanged YES" + here,
                        }));
  // Prioritized and paused: valid proxies only, no launch-prohibited filter.
  const std::string barred = registerApp("BarredToo", true);
  r->clear();
  Log::CaptureSink sink;
  // Takes identifiers rather than proxies and builds the proxies itself. The unknown one is
  // dropped with a log line, while the valid ones stay in their two separate lists.
  remote->applicationInstallsArePrioritized(
      arrayOf({str(app), str("com.example.NeverThere")}).get(), arrayOf({str(barred)}).get());
  // The prioritized list comes first, then the paused one. The launch-prohibited app appears
  // although this recorder did not ask for such apps.
  EXPECT_EQ(r->lines(), std::vector<std::string>{"applicationInstallsArePrioritized " + app + " " + barred + here});
  EXPECT_TRUE(qbtest::logged(sink, "Couldn't instantiate valid proxy for"));
  remote->removeLocalObserver(r.get());
}

TEST_F(Workspace, NotificationsOfAnotherUserAreIgnoredAndThoseOfThisUserOrRootAreRouted) {
  struct Case {
    uid_t sender;
    bool trusted;
  };
  const uid_t me = ::geteuid();
  // A user that is neither root nor this one: 1 when running as root, otherwise the next number,
  // for example 502 for 501.
  const uid_t other = me == 0 ? 1 : me + 1;
  // The last row steps aside to 65533 when the tests themselves run as 65534, so it always names a
  // foreign user. When running as root the first two rows are the same case.
  for (const Case& c : {Case{me, true}, Case{0, true}, Case{other, false}, Case{uid_t(65534 == me ? 65533 : 65534), false}})
    EXPECT_EQ(QBWorkspaceNotificationSenderIsTrusted(c.sender), c.trusted) << c.sender;

  const std::string app = registerApp("Stateful");
  kr::Ref<Recorder> r = Recorder::make();
  remote->addLocalObserver(r.get());
  // The application identifiers are the keys of the dictionary. The value beside them does not
  // appear in what the observer receives.
  kr::Ref<KRDictionaryRef> info = dictOf({{str(app), str("changed")}});
  kr::Ref<KRStringRef> name = kr::makeString(kStateChanged);
  {
    Log::CaptureSink sink;
    QBApplicationWorkspaceNotificationCallback(ws, name.get(), info.get(), other);
    // The drain gives a wrongly accepted event the chance to run, so the empty list below means
    // refused and not merely late.
    drainCallbackQueue();
    EXPECT_TRUE(r->lines().empty());
    EXPECT_TRUE(qbtest::logged(sink, "ignoring distributed notification"));
  }
  QBApplicationWorkspaceNotificationCallback(ws, name.get(), info.get(), me);
  drainCallbackQueue();
  EXPECT_EQ(r->lines(), std::vector<std::string>{"applicationStateDidChange " + app + " " + kCallbacks});
  // Empty user information delivers nothing.
  r->clear();
  // Sent by this user, and the next one by root, so both pass the sender check. It is the missing
  // content that stops them, not the sender.
  QBApplicationWorkspaceNotificationCallback(ws, name.get(), dictOf({}).get(), me);
  QBApplicationWorkspaceNotificationCallback(ws, name.get(), nullptr, 0);
  drainCallbackQueue();
  EXPECT_TRUE(r->lines().empty());

  // Install controls and network usage hop to the callback queue too.
  QBApplicationWorkspaceNotificationCallback(
      ws, kr::makeString(kCancel).get(),
      dictOf({{str("QBApplicationProxiesList"), obj(arrayOf({str(app), obj(kKRBooleanTrue)}).get())}}).get(), me);
  // An empty list of proxies must not turn into an event with nothing in it.
  QBApplicationWorkspaceNotificationCallback(ws, kr::makeString(kCancel).get(),
                                             dictOf({{str("QBApplicationProxiesList"), obj(arrayOf({}).get())}}).get(),
                                             me);
  QBApplicationWorkspaceNotificationCallback(ws, kr::makeString(kNetwork).get(),
                                             dictOf({{str("usingNetwork"), obj(kKRBooleanFalse)}}).get(), me);
  drainCallbackQueue();
  // Three notifications give two lines. The first loses its boolean element and keeps the app, the
  // second has no apps and is dropped, and the third carries the network flag.
  EXPECT_EQ(r->lines(), (std::vector<std::string>{"applicationInstallsDidCancel " + app + " " + kCallbacks,
                                                  std::string("networkUsageChanged NO ") + kCallbacks}));
  remote->removeLocalObserver(r.get());
}

TEST_F(Workspace, APostedPlugInNotificationReachesTheObserverOnTheCallbackQueue) {
  kr::Ref<Recorder> r = Recorder::make(QBWorkspaceObserverPluginsDidUninstall);
  ws->addObserver(r.get());
  kr::Ref<KRUUIDRef> kept = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<KRUUIDRef> pathless = kr::adopt(KRUUIDCreate(nullptr));
  auto uuidText = [](KRUUIDRef u) { return kr::adopt(KRUUIDCreateString(nullptr, u)); };
  auto entry = [](const char* plugin, bool withPath) {
    std::vector<std::pair<kr::Ref<const kr::Object>, kr::Ref<const kr::Object>>> values = {
        {str("KRBundleIdentifier"), str(std::string(plugin) + ".bundle")},
        {str("RZExtensionIdentifier"), str(plugin)},
        {str("KRBundleVersion"), str("2")}};
    if (withPath) values.push_back({str("_QBBundlePath"), str(std::string("/opt/") + plugin + ".appex")});
    return obj(dictOf(values).get());
  };
  kr::Ref<KRDictionaryRef> info =
      dictOf({{obj(uuidText(kept.get()).get()), entry("com.example.Gone", true)},
              {obj(uuidText(pathless.get()).get()), entry("com.example.Pathless", false)}});
  ASSERT_EQ(RZDistributedNotificationCenter::defaultCenter()->postNotificationName(kr::makeString(kUnregistered).get(),
                                                                                   nullptr, info.get()),
            0u);
  EXPECT_EQ(r->waitFor("pluginsDidUninstall"), std::string("pluginsDidUninstall com.example.Gone ") + kCallbacks);
  ws->removeObserver(r.get());
  EXPECT_FALSE(subscribed(kUnregistered));
  r->clear();
  // An observer added since hears the next post: the removed one would have
  // been told alongside.
  kr::Ref<Recorder> witness = Recorder::make(QBWorkspaceObserverPluginsDidUninstall);
  ws->addObserver(witness.get());
  (void)RZDistributedNotificationCenter::defaultCenter()->postNotificationName(kr::makeString(kUnregistered).get(),
                                                                               nullptr, info.get());
  EXPECT_FALSE(witness->waitFor("pluginsDidUninstall").empty());
  drainCallbackQueue();
  ws->removeObserver(witness.get());
  EXPECT_TRUE(r->lines().empty()) << "no longer subscribed";
}

// Keeps the plug-ins of the removal events it gets.
class PluginKeeper final : public QBApplicationWorkspaceObserver {
 public:
  static kr::Ref<PluginKeeper> make() { return kr::Ref<PluginKeeper>::adopt(new PluginKeeper()); }
  // Optional events go only to observers that declare them, so overriding pluginsDidUninstall
  // would have no effect without this flag.
  QBWorkspaceObserverMethods implementedOptionalMethods() const override {
    return QBWorkspaceObserverPluginsDidUninstall;
  }
  void pluginsDidUninstall(KRArrayRef plugins) const override {
    // Takes a reference to each plug-in, so that the proxies outlive the array, which is only on
    // loan during the event. An element of another type would be kept as null, and the test checks
    // for that.
    for (KRIndex i = 0; i < KRArrayGetCount(plugins); ++i)
      kept.emplace_back(rz::cast<QBHookwellProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(plugins, i))));
  }
  mutable std::vector<kr::Ref<const QBHookwellProxy>> kept;
};

// Without the program's qbd world (ctest runs it in a process of its own):
// the world fixes the root volume under its platform root, where no volume
// is the root volume and only the refusal can be seen.
TEST(WorkspaceNotice, APlugInMadeFromNotificationValuesIsOnTheSystemPartitionOnlyByWhereItLies) {
  QBApplicationWorkspace* ws = QBApplicationWorkspace::defaultWorkspace();
  QBApplicationWorkspaceRemoteObserver* remote = ws->remoteObserver();
  kr::Ref<PluginKeeper> keeper = PluginKeeper::make();
  // Added locally because the callback is called directly below. No subscription and no posted
  // notification are involved.
  remote->addLocalObserver(keeper.get());
  // The two entries differ only in their path. On Linux /proc is a mounted file system of its own,
  // so the second path lies on another volume than the root.
  for (const char* path : {"/", "/proc/self"}) {
    kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
    kr::Ref<KRStringRef> key = kr::adopt(KRUUIDCreateString(nullptr, uuid.get()));
    kr::Ref<KRDictionaryRef> entry =
        dictOf({{str("KRBundleIdentifier"), str("com.example.Told")}, {str("RZExtensionIdentifier"), str("com.example.Told")},
                {str("KRBundleVersion"), str("1")}, {str("_QBBundlePath"), str(path)}});
    QBApplicationWorkspaceNotificationCallback(ws, kr::makeString(kUnregistered).get(),
                                               dictOf({{obj(key.get()), obj(entry.get())}}).get(), ::geteuid());
  }
  drainCallbackQueue();
  // Two notifications with one plug-in each. The queue is serial, so index 0 belongs to "/" and
  // index 1 to "/proc/self".
  ASSERT_EQ(keeper->kept.size(), 2u);
  ASSERT_TRUE(keeper->kept[0] && keeper->kept[1]);
  EXPECT_EQ(proxytest::pathOf(keeper->kept[0]->bundleURL()), "/");
  // The positive answer can be checked only where the process sees the real root as its root
  // volume. The refusal below holds either way.
  if (proxytest::pathOf(FSNode::rootVolumeNode()->URL()) == "/") {
    EXPECT_TRUE(keeper->kept[0]->isOnSystemPartition()) << "the root volume";
  }
  EXPECT_FALSE(keeper->kept[1]->isOnSystemPartition()) << "another volume, whatever the poster says";
  remote->removeLocalObserver(keeper.get());
}

TEST(WorkspaceNotice, UserInformationIsDecodedAndCheckedEntryByEntry) {
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<KRStringRef> uuidText = kr::adopt(KRUUIDCreateString(nullptr, uuid.get()));
  auto values = [](std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<std::pair<kr::Ref<const kr::Object>, kr::Ref<const kr::Object>>> out;
    for (auto& [k, v] : pairs) out.push_back({str(k), str(v)});
    return obj(dictOf(out).get());
  };
  // An entry with all the values the decoder reads for a plug-in. The rows below take away or
  // spoil one part at a time.
  const auto full = values({{"KRBundleIdentifier", "b"}, {"RZExtensionIdentifier", "p"}, {"KRBundleVersion", "1"},
                            {"_QBBundlePath", "/opt/P.appex"}, {"QBEffectiveIdentifier", "e"}});
  struct Case {
    const char* label;
    const char* name;
    kr::Ref<KRDictionaryRef> info;
    QBWorkspaceNotice::Kind kind;
    size_t identifiers, uuids, plugins, skipped;
  };
  using K = QBWorkspaceNotice::Kind;
  // Example of the counting: a list of "a", a boolean and "b" gives two identifiers and one
  // skipped. A plug-in entry with a valid UUID key but unusable values counts in both uuids and
  // skipped, so the removal is still known although no plug-in can be described.
  const Case cases[] = {
      {"unknown name", "com.example.other", dictOf({{str("x"), str("y")}}), K::none, 0, 0, 0, 0},
      {"list with a non-string", kCancel,
       dictOf({{str("QBApplicationProxiesList"), obj(arrayOf({str("a"), obj(kKRBooleanTrue), str("b")}).get())}}),
       K::installsCancelled, 2, 0, 0, 1},
      {"list that is no array", "com.qbinstallprogress.appcontrols.resume",
       dictOf({{str("QBApplicationProxiesList"), str("a")}}), K::installsResumed, 0, 0, 0, 1},
      {"registered: keys only", kRegistered,
       dictOf({{obj(uuidText.get()), str("ignored")}, {str("not-a-uuid"), str("x")}}), K::pluginsRegistered, 0, 1, 0,
       1},
      {"unregistered in full", kUnregistered, dictOf({{obj(uuidText.get()), full}}), K::pluginsUnregistered, 0, 1, 1, 0},
      {"going without a path: the UUID still counts", "com.orvane.Quaybell.pluginswillberemoved",
       dictOf({{obj(uuidText.get()), values({{"KRBundleIdentifier", "b"}, {"RZExtensionIdentifier", "p"},
                                             {"KRBundleVersion", "1"}})}}),
       K::pluginsWillBeRemoved, 0, 1, 0, 1},
      {"a relative path names no bundle", kUnregistered,
       dictOf({{obj(uuidText.get()), values({{"KRBundleIdentifier", "b"}, {"RZExtensionIdentifier", "p"},
                                             {"KRBundleVersion", "1"}, {"_QBBundlePath", "../P.appex"}})}}),
       K::pluginsUnregistered, 0, 1, 0, 1},
      {"value that is no dictionary", kUnregistered, dictOf({{obj(uuidText.get()), str("x")}}), K::pluginsUnregistered,
       0, 1, 0, 1},
      {"state keys", kStateChanged, dictOf({{str("a"), str("1")}, {obj(uuid.get()), str("2")}}),
       K::applicationStateChanged, 1, 0, 0, 1},
      {"no user information", kStateChanged, nullptr, K::applicationStateChanged, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The last row has a null dictionary. The kind still follows from the name, and all the counts
    // stay at 0.
    const QBWorkspaceNotice n = QBDecodeWorkspaceNotification(kr::makeString(c.name).get(), c.info.get());
    EXPECT_EQ(n.kind, c.kind) << c.label;
    EXPECT_EQ(n.identifiers.size(), c.identifiers) << c.label;
    EXPECT_EQ(n.uuids.size(), c.uuids) << c.label;
    EXPECT_EQ(n.plugins.size(), c.plugins) << c.label;
    EXPECT_EQ(n.skipped, c.skipped) << c.label;
  }
  const QBWorkspaceNotice n = QBDecodeWorkspaceNotification(kr::makeString(kUnregistered).get(),
                                                            dictOf({{obj(uuidText.get()), full}}).get());
  // Fatal because the lines below index the first plug-in.
  ASSERT_EQ(n.plugins.size(), 1u);
  // The key was sent as text, so equality shows that it was parsed back into the same UUID.
  EXPECT_TRUE(KREqual(n.plugins[0].uuid.get(), uuid.get()));
  EXPECT_EQ(proxytest::text(n.plugins[0].effectiveIdentifier), "e");
  EXPECT_EQ(proxytest::pathOf(n.plugins[0].bundleURL.get()), "/opt/P.appex");
  // Network usage: a boolean or a number.
  for (auto [value, on] : {std::pair{obj(kKRBooleanTrue), true}, std::pair{obj(kKRBooleanFalse), false}}) {
    const QBWorkspaceNotice u =
        QBDecodeWorkspaceNotification(kr::makeString(kNetwork).get(), dictOf({{str("usingNetwork"), value}}).get());
    EXPECT_EQ(u.usingNetwork, on);
  }
  // A 64-bit integer of 1 must read as true, since the flag may come as a number as well as a
  // boolean.
  int64_t one = 1;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  EXPECT_TRUE(QBDecodeWorkspaceNotification(kr::makeString(kNetwork).get(),
                                            dictOf({{str("usingNetwork"), obj(number.get())}}).get())
                  .usingNetwork);
}

TEST_F(Workspace, KnowledgeAndSystemModeComeFromTheDatabaseAndTheDaemon) {
  ws->getKnowledgeUUID(nullptr, nullptr);  // nothing asked, nothing done
  kr::Ref<KRUUIDRef> uuid;
  kr::Ref<KRNumberRef> sequence;
  ws->getKnowledgeUUID(&uuid, &sequence);
  // Reads the same two values straight from the client database, to have something independent to
  // compare the workspace's answers with.
  QBContext context;
  ASSERT_EQ(_QBContextInit(&context), 0);
  // A copy that this test owns, so it stays valid after the context is destroyed below.
  kr::Ref<KRUUIDRef> expected = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
  const uint64_t number = _QBDatabaseGetSequenceNumber(context.db.get());
  _QBContextDestroy(&context);
  EXPECT_TRUE(uuid && KREqual(uuid.get(), expected.get()));
  uint64_t got = 0;
  ASSERT_TRUE(sequence);
  EXPECT_TRUE(_KRNumberGetUInt64Value(sequence.get(), &got));
  EXPECT_EQ(got, number);
  // Each result is optional by itself: a null for the sequence number must not keep the UUID from
  // being filled in.
  kr::Ref<KRUUIDRef> onlyUUID;
  ws->getKnowledgeUUID(&onlyUUID, nullptr);
  EXPECT_TRUE(onlyUUID);

  // The daemon has no system mode; asking succeeds with none.
  Log::CaptureSink sink;
  // Null alone would not tell a missing mode from a failed request. The absent error line below is
  // what shows that the daemon answered.
  EXPECT_FALSE(ws->systemMode());
  EXPECT_FALSE(qbtest::logged(sink, "Failed to get system mode with error"));
  kr::Ref<KRSetRef> restrictions = QBApplicationWorkspace::activeRuleforgeRestrictionUUIDs();
  // With no restrictions the result is an empty set and not null, so callers can count it without
  // a check.
  ASSERT_TRUE(restrictions);
  EXPECT_EQ(KRSetGetCount(restrictions.get()), 0);
}

TEST(WorkspaceRemoteObserver, AnArchivedRemoteObserverCarriesItsIdentityOnly) {
  // An instance of its own, not the one the workspace shares, so its table starts empty and exact
  // counts can be used.
  kr::Ref<QBApplicationWorkspaceRemoteObserver> original = QBApplicationWorkspaceRemoteObserver::make();
  kr::Ref<Recorder> r = Recorder::make();
  original->addLocalObserver(r.get());
  // A null observer is ignored. The count of 1 below comes from the recorder alone.
  original->addLocalObserver(nullptr);
  EXPECT_EQ(original->currentObserverCount(), 1u);
  // Adding a local observer does not start listening to qbd. In the subscription test it is
  // addObserver on the workspace that leads to that state.
  EXPECT_FALSE(original->isObservingqbd());
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(original.get(), true, &error);
  ASSERT_TRUE(data) << (error ? error->code() : 0);
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClass(
      QBApplicationWorkspaceRemoteObserver::staticClass(), data.get(), &error);
  const auto* copy = rz::cast<QBApplicationWorkspaceRemoteObserver>(decoded.get());
  ASSERT_TRUE(copy);
  // The UUID is the part that survives the archive, so the copy can be matched to its original
  // although it brings no observers along.
  EXPECT_TRUE(KREqual(copy->uuid().get(), original->uuid().get()));
  EXPECT_EQ(copy->currentObserverCount(), 0u);
  copy->addLocalObserver(r.get());  // no table: nothing happens
  EXPECT_EQ(copy->currentObserverCount(), 0u);
}

}  // namespace
