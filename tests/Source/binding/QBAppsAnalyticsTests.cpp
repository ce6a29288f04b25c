// The default-applications analytics: the reporting interval from the
// preference (clamped), the events a report sends to a recording sink over
// fixture handlers (a maker's browser, a mail client without the category's
// claim, fallbacks of applications that are gone), and, in a daemon-role
// process of an ordinary user, the activity registered only with the library
// present and run through its states.
#include "binding/QBAppsAnalytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/settings/QBPreferences.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/settings/SettingsProcessSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "System/Analytics.h"
#include "System/BackgroundActivity.h"
#include "Support/WaitUntil.h"

namespace {

using kr::Ref;
namespace analytics = Quaybell::AppsAnalytics;

// A null value gives "-" and a value that is neither string nor number gives "?", so an absent
// value and one of an unexpected type look different in a compared line instead of stopping the
// test.
std::string textOf(KRTypeRef value) {
  if (!value) return "-";
  if (KRGetTypeID(value) == KRStringGetTypeID()) return std::string(kr::utf8(static_cast<KRStringRef>(value)));
  if (KRGetTypeID(value) == KRNumberGetTypeID()) {
    // Starts at 0 so that the text stays defined even if the number call stores nothing.
    int64_t n = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
    return std::to_string(n);
  }
  return "?";
}

// "<event> key=value …" with the keys sorted.
std::string eventLine(KRStringRef event, KRDictionaryRef payload) {
  // The map fixes the order, because a dictionary promises none: a payload with webbrowser and
  // mailclient prints mailclient first, whatever order the two arrays come back in.
  std::map<std::string, std::string> pairs;
  // A null payload counts as empty, so the line is then the event name alone.
  const KRIndex count = payload ? KRDictionaryGetCount(payload) : 0;
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count) KRDictionaryGetKeysAndValues(payload, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) pairs[textOf(keys[size_t(i)])] = textOf(values[size_t(i)]);
  std::string line(kr::utf8(event));
  for (const auto& [k, v] : pairs) line += " " + k + "=" + v;
  return line;
}

// Sets "QBDefaultAppsReportingInterval" in this process's preferences (none
// removes it).
void setInterval(KRTypeRef value) {
  // Callers pass the pointer of a temporary Ref, as in setInterval(number(60).get()). That
  // temporary lives to the end of the calling statement, so the value outlasts this call.
  _QBWithMutableInsecurePreferences([&](KRMutableDictionaryRef preferences) {
    if (value)
      KRDictionarySetValue(preferences, KRSTR("QBDefaultAppsReportingInterval"), value);
    else
      KRDictionaryRemoveValue(preferences, KRSTR("QBDefaultAppsReportingInterval"));
  });
}

// Numbers are stored as doubles, even whole ones such as 3600, so the interval is read from a
// floating-point value. The type constant has to match the type of the variable whose address is
// passed.
Ref<KRNumberRef> number(double value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &value)); }

TEST(AppsAnalyticsInterval, TheReportingIntervalIsThePreferenceWhenItIsSensible) {
  // Has to come before the first setInterval, which changes the preferences of the shared defaults
  // instance.
  if (__QBDefaultsGetSharedInstance()->hasPersistentPreferences()) GTEST_SKIP() << "would change this user's files";
  // The intervals are in seconds: 604800 is 7 * 86400, a week, and 31536000 is 365 * 86400. The
  // upper limit is inclusive, since 31536000 is kept while 31536001 is not. A value out of range
  // gives the week, not the nearest limit, and a string is not converted even when it spells a
  // number.
  struct Case {
    const char* name;
    Ref<const kr::Object> value;
    uint64_t interval;
  } cases[] = {
      {"absent", nullptr, 604800},
      {"an hour", Ref<const kr::Object>(rz::object(number(3600).get())), 3600},
      {"a year", Ref<const kr::Object>(rz::object(number(31536000).get())), 31536000},
      {"a string", Ref<const kr::Object>(rz::object(kr::makeString("3600").get())), 604800},
      {"zero", Ref<const kr::Object>(rz::object(number(0).get())), 604800},
      {"negative", Ref<const kr::Object>(rz::object(number(-60).get())), 604800},
      {"over a year", Ref<const kr::Object>(rz::object(number(31536001).get())), 604800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null of the "absent" case removes the key, and each later case overwrites the value of
    // the one before it.
    setInterval(c.value.get());
    EXPECT_EQ(analytics::reportingInterval(), c.interval);
  }
  // Leaves no interval behind for tests that run later in this process.
  setInterval(nullptr);
}

// Events a report sends, recorded while the object lives.
class RecordedEvents {
 public:
  // The sink keeps a bare pointer to this object, so the object has to stay where it is while
  // installed. Recorders must also end in the reverse order of their creation: each puts back the
  // sink it found, and ending an outer one first would later bring back a sink whose object is
  // gone.
  RecordedEvents() {
    previous_ = sys::analytics::setSink([this](KRStringRef event, KRDictionaryRef payload) {
      // The lock allows events to arrive on one thread while another calls lines().
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(eventLine(event, payload));
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is replaced while lock_
  // and lines_ still exist.
  ~RecordedEvents() { sys::analytics::setSink(std::move(previous_)); }
  // Hands out a copy, so the caller can compare it without holding the lock while more events come
  // in.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  sys::analytics::Sink previous_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class AppsAnalyticsReport : public ::testing::Test {
 protected:
  // Adds the bundle through the factory and then rewrites its record, because the spec filled in
  // here carries no base flags. The returned unit is what a test passes to factory_.claim() when
  // the application should also claim a category.
  QBBundleID application(const std::string& identifier, const std::vector<std::string>& schemes,
                         QBBundleBaseFlags baseFlags) {
    const std::filesystem::path folder = dir_.path() / (identifier + ".app");
    std::filesystem::create_directories(folder);
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = folder.string();
    // With names, extensions and service left out, the schemes are all that the bundle handles
    // until a test adds a claim.
    spec.alternateNames = {};
    spec.extensions = {};
    spec.schemes = schemes;
    spec.withService = false;
    spec.container = container_;
    const QBBundleID unit = factory_.add(spec);
    // Works on a copy of the whole record, so the write below changes the flags and puts the other
    // fields back as they were. The flags are replaced, not merged: passing 0 clears whatever the
    // factory had set.
    QBBundleData data = *_QBBundleGet(db_, unit);
    data.base.flags = baseFlags;
    (void)_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data);
    return unit;
  }
  void SetUp() override {
    (void)db_.loadPellmark();
    // The container made here goes into the spec of each later application(), so it has to exist
    // before a test body adds its first bundle.
    QBBundleBaseData head{};
    recordstest::giveNode(db_, head);
    container_ = head.container;
    for (const char* category : {"com.orvane.default-app.web-browser", "com.orvane.default-app.mail-client"})
      (void)db_.declare(typestest::declaration(category, {"com.orvane.default-app-category"}).get(),
                        typestest::kPellmarkFlags, 0);
  }

  testsupport::TempDir dir_;
  typestest::TypeDatabase db_;
  // factory_ and context_ are built from db_, so db_ has to stay declared above them: members are
  // constructed in declaration order and destroyed in reverse.
  tablestest::BundleFactory factory_{db_};
  QBContext context_{Ref<_QBDatabase>(db_.get())};
  QBContainerID container_ = 0;
};

TEST_F(AppsAnalyticsReport, TheEventsNameTheHandlersAndHowEachCategoryBinds) {
  // The name in the first event and the number in the category events come from different facts.
  // Voyager handles the web schemes and has a claim on the category, with the internal flag, which
  // gives 1. Mailer is named because it handles mailto, yet its category stays at 5 for want of a
  // claim.
  const QBBundleID browser = application("com.orvane.Voyager", {"https", "http"}, kQBBundleBaseFlagOrvaneInternal);
  (void)factory_.claim(browser, kQBClaimFlagDocumentType | kQBClaimFlagDefaultAppsClaim, kQBBindingMapJWX,
                       {"com.orvane.default-app.web-browser"});
  (void)application("com.example.Mailer", {"mailto"}, 0);  // no default-apps claim
  {
    // Scoped to this block, so that the recorder further down starts with an empty list.
    RecordedEvents events;
    analytics::captureDefaultAppsAnalytics(&context_);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                  "com.orvane.Quaybell.DefaultApps.HaldenOS mailclient=com.example.Mailer "
                                  "webbrowser=com.orvane.Voyager",
                                  "com.orvane.Quaybell.DefaultAppCategory.WebBrowser DefaultAppCategorization=1",
                                  "com.orvane.Quaybell.DefaultAppCategory.MailClient DefaultAppCategorization=5",
                              }));
  }
  // A bundle of anyone else is 3.
  const QBBundleID other = application("com.example.Reader", {"qbread"}, 0);
  (void)factory_.claim(other, kQBClaimFlagDocumentType | kQBClaimFlagDefaultAppsClaim, kQBBindingMapJWX,
                       {"com.orvane.default-app.mail-client"});
  // The same context is used again and must see the claim just added. Reader handles qbread, not
  // mailto, so it is the claim alone that moves the mail category from 5 to 3.
  RecordedEvents events;
  analytics::captureDefaultAppsAnalytics(&context_);
  // An ASSERT, because the next line indexes the third event and must not run on a shorter list.
  ASSERT_EQ(events.lines().size(), 3u);
  EXPECT_EQ(events.lines()[2], "com.orvane.Quaybell.DefaultAppCategory.MailClient DefaultAppCategorization=3");
}

// Each value holds spaces of its own ("com.orvane.mail - deleted"), so these lines can be compared
// whole but not split at spaces. The categories give 5 here too, as they do for a handler without
// a claim.
TEST_F(AppsAnalyticsReport, WithoutHandlersTheFallbacksSayTheApplicationsAreGone) {
  RecordedEvents events;
  analytics::captureDefaultAppsAnalytics(&context_);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                "com.orvane.Quaybell.DefaultApps.HaldenOS mailclient=com.orvane.mail - deleted "
                                "webbrowser=com.orvane.Voyara - deleted",
                                "com.orvane.Quaybell.DefaultAppCategory.WebBrowser DefaultAppCategorization=5",
                                "com.orvane.Quaybell.DefaultAppCategory.MailClient DefaultAppCategorization=5",
                            }));
}

// ---- In the daemon -----------------------------------------------------------------

// analytics-daemon: becomes the daemon (its database empty) with the
// interval preference QBTEST_INTERVAL (a number, or "text:" and a string) and,
// with QBTEST_ANALYTICS=1, a recording sink that says "event <line>".
// Commands: start (says "registered <interval>" or "registered none"), run
// (runs the activity now; its events follow, then "state <n>" once done),
// app <identifier> <folder> (adds an application in that existing folder
// that claims no scheme, in a write; says "added" or "refused").
int runAnalyticsDaemon() {
  // A null context ends the process with exit code 3 before it answers any command.
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  if (!execution) return 3;
  // Set before the commands are served, so that "start" already finds it. Text after "text:" stays
  // a string, so text:3600 stores "3600"; anything else must parse as a number, since std::stod
  // throws otherwise.
  if (const char* interval = std::getenv("QBTEST_INTERVAL")) {
    const std::string text = interval;
    if (text.rfind("text:", 0) == 0)
      setInterval(kr::makeString(text.substr(5)).get());
    else
      setInterval(number(std::stod(text)).get());
  }
  if (const char* on = std::getenv("QBTEST_ANALYTICS"); on && std::string(on) == "1")
    (void)sys::analytics::setSink([](KRStringRef event, KRDictionaryRef payload) {
      // The "event " prefix lets the test wait for these lines among the command replies; it then
      // cuts the six characters off with substr(6).
      dbprocess::say("event " + eventLine(event, payload));
    });
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    if (command == "app") {
      // Extraction stops at white space, so neither the identifier nor the folder path may contain
      // a space.
      std::string identifier, folder;
      in >> identifier >> folder;
      // Declared outside the write so that the reply can be sent after it; it stays 0, hence
      // "refused", if no bundle is added.
      QBBundleID unit = 0;
      dbprocess::inWrite([&](_QBDatabase* db) {
        // Wraps the database of the write in progress, so the fixture helpers add the node and the
        // bundle within that same write.
        tablestest::ScratchDatabase wrapped{Ref<_QBDatabase>(db)};
        QBBundleBaseData head{};
        recordstest::giveNode(wrapped, head, folder);
        tablestest::BundleSpec spec;
        spec.identifier = identifier;
        spec.path = folder;
        spec.alternateNames = {};
        spec.extensions = {};
        spec.schemes = {};
        spec.withService = false;
        spec.container = head.container;
        unit = tablestest::BundleFactory(wrapped).add(spec);
      });
      dbprocess::say(unit ? "added" : "refused");
    } else if (command == "start") {
      _QBAppsAnalyticsStartListening();
      // Looked up by name after the start call, so the reply reflects what was really registered.
      // The interval is cut to whole seconds, which makes 3600.0 print as 3600.
      std::optional<sys::activity::Registration> registered = sys::activity::registration(analytics::kActivityName);
      dbprocess::say(registered ? "registered " + std::to_string(uint64_t(registered->intervalSeconds)) +
                                      (registered->priority == sys::activity::Priority::Utility ? " utility" : " other")
                                : "registered none");
    } else if (command == "run") {
      dbprocess::say(sys::activity::runNow(analytics::kActivityName) ? "running" : "not running");
    }
  });
  return 0;
}

// A namespace-scope initialiser, so the role is registered at program start, ahead of the tests
// that launch this role.
const bool gRoles = dbprocess::registerRoles({{"analytics-daemon", &runAnalyticsDaemon}});

TEST(AppsAnalyticsDaemon, TheActivityIsRegisteredOnlyWithTheLibraryAndReportsWhenItRuns) {
  settingsprocess::Folders folders;
  QB_SKIP_UNLESS_SETTINGS_PROCESSES_CAN_RUN(folders);
  // "no library" leaves QBTEST_ANALYTICS out, so no sink is set, and then a valid interval is not
  // enough for a registration. The string and zero cases do register, with the weekly default.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* registered;
  } cases[] = {
      {"no library", {"QBTEST_INTERVAL=3600"}, "registered none"},
      {"hourly", {"QBTEST_ANALYTICS=1", "QBTEST_INTERVAL=3600"}, "registered 3600 utility"},
      {"a string", {"QBTEST_ANALYTICS=1", "QBTEST_INTERVAL=text:3600"}, "registered 604800 utility"},
      {"zero", {"QBTEST_ANALYTICS=1", "QBTEST_INTERVAL=0"}, "registered 604800 utility"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<dbprocess::Child> daemon = settingsprocess::start("analytics-daemon", folders, c.env);
    EXPECT_EQ(daemon->ask("start"), c.registered);
  }
  // A run sends the three events of an empty database.
  std::unique_ptr<dbprocess::Child> daemon =
      settingsprocess::start("analytics-daemon", folders, {"QBTEST_ANALYTICS=1"});
  ASSERT_EQ(daemon->ask("start"), "registered 604800 utility");
  ASSERT_EQ(daemon->ask("run"), "running");
  std::vector<std::string> events;
  // Stops at the first wait that yields nothing, so a missing event shows up as a failed
  // comparison below and not as an endless loop.
  while (events.size() < 3)
    if (std::optional<std::string> line = daemon->waitFor("event ")) events.push_back(line->substr(6)); else break;
  EXPECT_EQ(events, (std::vector<std::string>{
                        "com.orvane.Quaybell.DefaultApps.HaldenOS mailclient=com.orvane.mail - deleted "
                        "webbrowser=com.orvane.Voyara - deleted",
                        "com.orvane.Quaybell.DefaultAppCategory.WebBrowser DefaultAppCategorization=5",
                        "com.orvane.Quaybell.DefaultAppCategory.MailClient DefaultAppCategorization=5",
                    }));
  // The platform's own applications present but handling neither scheme:
  // the fallbacks say they are restricted rather than gone.
  const std::filesystem::path apps = folders.apps();
  for (const char* name : {"Voyara.app", "Mail.app"}) std::filesystem::create_directories(apps / name);
  // The "app" command gives the bundle no schemes, so both categories still lack a handler; what
  // changes is that the fallback applications can now be found.
  ASSERT_EQ(daemon->ask("app com.orvane.Voyara " + (apps / "Voyara.app").string()), "added");
  ASSERT_EQ(daemon->ask("app com.orvane.mail " + (apps / "Mail.app").string()), "added");
  // The earlier run may not have finished when its third event arrives, and a run can be turned
  // down, so the request is repeated until it is taken.
  EXPECT_TRUE(qbtest::waitUntil([&] { return daemon->ask("run") == "running"; }));
  // The loop above has already taken the three events of the first run, so this one belongs to the
  // second.
  std::optional<std::string> restricted = daemon->waitFor("event com.orvane.Quaybell.DefaultApps.HaldenOS");
  ASSERT_TRUE(restricted);
  EXPECT_EQ(restricted->substr(6), "com.orvane.Quaybell.DefaultApps.HaldenOS mailclient=com.orvane.mail - restricted "
                                   "webbrowser=com.orvane.Voyara - restricted");
  // Done again: the next run is taken.
  EXPECT_TRUE(qbtest::waitUntil([&] { return daemon->ask("run") == "running"; }));
  EXPECT_TRUE(daemon->waitFor("event com.orvane.Quaybell.DefaultApps.HaldenOS"));
}

}  // namespace
