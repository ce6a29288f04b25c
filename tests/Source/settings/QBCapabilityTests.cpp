// Capabilities: the table, the value rule over flag bytes, override flags and
// stored choices, and setting a capability (the immutable refusal, the
// row-9 notification, the analytics events, translocated paths).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Kelvane/KRURLResources.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBAlias.h"
#include "SettingsTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "System/Analytics.h"
#include "base/NotifyToken.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBCapability.h"
#include "settings/QBExceptions.h"
#include "settings/QBPrefsStorage.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"

namespace {

using namespace settingstest;
using namespace Quaybell;
using kr::Ref;

// Rows are numbered from 1 in these tests but stored from 0, so row 9 is rows()[8]. The number
// isn't checked: 0 would become -1 and then a huge size_t index, so callers pass 1 to 9.
const PrefsCapabilityInfo& rowNumber(int number) { return PrefsCapabilityInfo::rows()[size_t(number - 1)]; }

// One-letter names let the case tables below combine flags as C | E | U. declare() narrows such a
// mask to uint8_t, so a bit above the lowest eight would be lost on the way into the bundle.
constexpr uint32_t C = kQBBundleCapabilityCapable, E = kQBBundleCapabilityDeclaredExplicitly,
                   U = kQBBundleCapabilityUserChangeable, D = kQBBundleCapabilityEnabledByDefault;

TEST(CapabilityTable, RowsAndTheirProperties) {
  // Asserted rather than expected, because rowNumber() indexes the table without a check and the
  // loop below goes up to row 9.
  ASSERT_EQ(PrefsCapabilityInfo::rows().size(), 9u);
  const struct {
    int row;
    const char* preferenceKey;
    const char* overridesKey;
    bool hasCanSet;
    // Compared with valueWhenNotCapable. Rows 1, 4, 5 and 6 have true here, so they answer true
    // for a bundle that declares nothing, while the other rows answer false.
    bool notWhenNotCapable;
  } rows[] = {
      {1, "QBDozeguardIsDisabled", "DozeguardOverrides", true, true},
      {2, nullptr, "LaunchOverrides", false, false},
      {3, "QBeGPUIsPreferred", "eGPUOverrides", true, false},
      {4, "QBSafeApertureSystemFullscreenCompatPreferred", "SystemFullScreenCompat", false, true},
      {5, "QBSafeApertureAppFullscreenCompatPreferred", "AppFullScreenCompat", false, true},
      {6, "QBSafeApertureWindowedCompatPreferred", "WindowedCompat", true, true},
      {7, "QBGameModeDisabledIsPreferred", "gameModeOverrides", true, false},
      {8, "QBIdentifiedGame", "identifiedGameOverrides", true, false},
      {9, "QBSystemHiddenPreferred", "SystemHiddenPreferred", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const PrefsCapabilityInfo& info = rowNumber(r.row);
    // Row 2 has no preference key. Both sides turn a null into an empty string, so a null on one
    // side alone still fails and no std::string is built from a null pointer.
    EXPECT_EQ(info.preferenceKey ? std::string(kr::utf8(info.preferenceKey)) : "", r.preferenceKey ? r.preferenceKey : "");
    EXPECT_EQ(kr::utf8(info.overridesKey), r.overridesKey);
    EXPECT_EQ(info.valueWhenNotCapable, r.notWhenNotCapable);
    EXPECT_EQ(info.valueWhenCapable, 0);
    // index() counts from 0, so row 3 answers 2.
    EXPECT_EQ(info.index(), size_t(r.row - 1));
    // Each row is found by its value key and by its can-set key.
    if (info.valuePropertyKey) {
      // The address is compared, not the contents: the lookup has to hand out the table's own row,
      // because other checks here tell rows apart by pointer.
      EXPECT_EQ(PrefsCapabilityInfo::GetForURLProperty(info.valuePropertyKey), &info);
    }
    // Rows 2, 4 and 5 have no can-set key. That says nothing about whether the capability can be
    // set: rows 4 and 5 are set through Capability in a later test.
    EXPECT_EQ(info.canSetPropertyKey != nullptr, r.hasCanSet);
    if (info.canSetPropertyKey) {
      EXPECT_EQ(PrefsCapabilityInfo::GetForURLProperty(info.canSetPropertyKey), &info);
    }
    // URL properties name every row but the first by its own keys.
    if (r.row != 1) {
      // Outside row 1 the URL-layer accessors hand back the row's own key objects, so plain
      // equality is enough. Row 1 answers with keys from the URL layer, which are compared with
      // KREqual below.
      EXPECT_EQ(info.urlValuePropertyKey(), info.valuePropertyKey);
      EXPECT_EQ(info.urlCanSetPropertyKey(), info.canSetPropertyKey);
    }
  }
  // The Dozeguard row under the URL layer's names, which find it too.
  EXPECT_TRUE(KREqual(rowNumber(1).urlValuePropertyKey(), _kKRURLDozeguardIsDisabledKey));
  // Row 1 therefore answers to two sets of names, its own keys checked in the loop and these, and
  // the lookup must lead from either set to the same row.
  EXPECT_TRUE(KREqual(rowNumber(1).urlCanSetPropertyKey(), _kKRURLCanSetDozeguardIsDisabledKey));
  EXPECT_EQ(PrefsCapabilityInfo::GetForURLProperty(_kKRURLDozeguardIsDisabledKey), &rowNumber(1));
  EXPECT_EQ(PrefsCapabilityInfo::GetForURLProperty(_kKRURLCanSetDozeguardIsDisabledKey), &rowNumber(1));
  // The eight flag bytes follow one another, in the order of rows 1, 3 to 9.
  QBBundleData bundle{};
  // The result is a pointer into the bundle passed in, so the layout can be checked by address.
  // With row 1 at first, row 3 must be at first + 1 and row 9 at first + 7.
  const uint8_t* first = rowNumber(1).getBundleCapabilityFlags(&bundle);
  ASSERT_TRUE(first);
  for (int r = 3; r <= 9; ++r) EXPECT_EQ(rowNumber(r).getBundleCapabilityFlags(&bundle), first + (r - 2));
  // Row 2 has no flag byte and gives null, so code that walks the rows must test the pointer
  // before it reads through it.
  EXPECT_FALSE(rowNumber(2).getBundleCapabilityFlags(&bundle));
  EXPECT_EQ(kr::utf8(_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey),
            "_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey");
  EXPECT_FALSE(PrefsCapabilityInfo::GetForURLProperty(KRSTR("NoSuchKey")));
  // An unknown key gives an empty optional here and a null pointer from the table's own lookup, so
  // neither result may be used untested.
  EXPECT_FALSE(Capability::getForURLProperty(KRSTR("NoSuchKey")));
  ASSERT_TRUE(Capability::getForURLProperty(_kKRURLCanSetApplicationNapIsDisabledKey));
  // A further can-set key that also leads to row 1. Comparing the address of info() shows that a
  // Capability refers to the table's row and doesn't carry a copy of it.
  EXPECT_EQ(&Capability::getForURLProperty(_kKRURLCanSetApplicationNapIsDisabledKey)->info(), &rowNumber(1));
}

// Works on BundleCapabilityState alone, with flags filled in by hand. No database, exceptions file
// or stored preference takes part, so a failure here lies in the rule itself and not in how its
// inputs are gathered.
TEST(CapabilityRule, FlagBytesOverrideFlagsAndStoredChoices) {
  using Choice = std::optional<StoredCapabilityChoice>;
  // The second member marks a choice made while the bundle did not declare the capability
  // explicitly. Such a choice counts until the declaration becomes explicit, which is why {true,
  // true} gives true under C | U but false under C | E | U.
  const Choice none, chosenTrue = StoredCapabilityChoice{true, false}, chosenFalse = StoredCapabilityChoice{false, false},
                     chosenTrueImplicitly = StoredCapabilityChoice{true, true};
  // Changing needs the capable state, U and no hard immutable flag. Hard capable replaces the
  // declared state, and soft capable does so only without E: U with soft capable true is
  // changeable, U | E with the same override is not. For the value, a choice that counts comes
  // before a hard value: C | U with hard value true and a false choice gives false.
  const struct {
    const char* what;
    uint32_t bundle, overrides;
    Choice choice;
    // A hard value can apply where nothing may be changed: with no bundle flags at all, a hard
    // value of true gives canChange false but value true.
    bool canChange, value;  // of row 3 (0 when capable, 0 when not)
  } cases[] = {
      {"declares nothing", 0, 0, none, false, false},
      {"changeable but not capable", U, 0, chosenTrue, false, false},
      {"capable and changeable: the choice", C | U, 0, chosenTrue, true, true},
      {"capable and changeable, no choice", C | U, 0, none, true, false},
      {"enabled by default", C | U | D, 0, none, true, true},
      {"the choice beats the default", C | U | D, 0, chosenFalse, true, false},
      {"hard capable false", C | U, kQBOverrideHardCapableGiven, chosenTrue, false, false},
      {"hard capable true makes it capable", U, kQBOverrideHardCapableGiven | kQBOverrideHardCapable, chosenTrue, true, true},
      {"hard immutable", C | U, kQBOverrideHardImmutable, chosenTrue, false, false},
      {"soft capable counts without an explicit declaration", U, kQBOverrideSoftCapableGiven | kQBOverrideSoftCapable,
       chosenTrue, true, true},
      {"soft capable does not beat an explicit one", U | E, kQBOverrideSoftCapableGiven | kQBOverrideSoftCapable,
       chosenTrue, false, false},
      {"soft not capable", C | U, kQBOverrideSoftCapableGiven, chosenTrue, false, false},
      {"hard value", 0, kQBOverrideHardValueGiven | kQBOverrideHardValue, none, false, true},
      {"the user's choice before a hard value", C | U, kQBOverrideHardValueGiven | kQBOverrideHardValue, chosenFalse,
       true, false},
      {"soft value without an explicit declaration", C, kQBOverrideSoftValueGiven | kQBOverrideSoftValue, none, false, true},
      {"soft value with an explicit declaration", C | E, kQBOverrideSoftValueGiven | kQBOverrideSoftValue, none, false,
       false},
      {"explicit and enabled by default beats a soft value", C | E | D, kQBOverrideSoftValueGiven, none, false, true},
      {"a choice made before the declaration was explicit", C | E | U, 0, chosenTrueImplicitly, true, false},
      {"a choice made while explicit keeps applying", C | E | U, 0, chosenTrue, true, true},
      {"an implicit choice while still implicit", C | U, 0, chosenTrueImplicitly, true, true},
  };
  // The state is built anew in each pass, so flags from one case can't leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleCapabilityState state;
    state.bundleFlags = c.bundle;
    state.overrideFlags = c.overrides;
    // Whether the user may change the capability follows from the flags alone. The stored choice
    // is an input to the value and is not passed here.
    EXPECT_EQ(state.userCanChange(), c.canChange);
    EXPECT_EQ(state.effectiveValue(rowNumber(3), c.choice), c.value);
  }
  // Declaring nothing, each row answers its value when not capable.
  for (const PrefsCapabilityInfo& row : PrefsCapabilityInfo::rows()) {
    BundleCapabilityState nothing;
    // For row 1, a stored false goes in and true comes out: without U the choice is ignored and
    // the row's value for a bundle that is not capable wins.
    EXPECT_EQ(nothing.effectiveValue(row, chosenFalse), row.valueWhenNotCapable != 0) << row.index();
    // Capable but neither changeable nor enabled by default, which leads to valueWhenCapable. That
    // is 0 in all nine rows, so rows 1, 4, 5 and 6 flip from true to false on this one bit.
    nothing.bundleFlags = C;
    EXPECT_EQ(nothing.effectiveValue(row, std::nullopt), row.valueWhenCapable != 0) << row.index();
  }
}

// ---- Setting and reading through the shared store ---------------------------------------

// The analytics events sent while a test runs. Events are sent from a
// background queue and may still arrive while the test ends, so the sink
// shares what it writes to instead of pointing into the test's frame.
class AnalyticsEvents {
 public:
  // The sink captures its own shared_ptr to the record, so the record stays alive for an event
  // that is delivered after this object is gone. Capturing this instead would leave such an event
  // writing into a dead object.
  AnalyticsEvents() : received_(std::make_shared<Received>()) {
    previous_ = sys::analytics::setSink([received = received_](KRStringRef event, KRDictionaryRef payload) {
      std::lock_guard<std::mutex> hold(received->lock);
      // An event is kept as its name, a space and the described payload. Tests check the name with
      // rfind(prefix, 0) == 0, which holds only when the text starts with the prefix.
      received->events.push_back(std::string(kr::utf8(event)) + " " + describe(payload));
      received->arrived.notify_all();
    });
  }
  // Puts back the sink that was installed before, so events of later tests do not go to this
  // record. With several of these objects alive, the newest has to go first for the right sink to
  // return.
  ~AnalyticsEvents() { sys::analytics::setSink(previous_); }
  // The events once `count` have come (or after 5 s).
  std::vector<std::string> waitFor(size_t count) {
    // The predicate is tested before the first wait, so events that came earlier count at once.
    // Running into the timeout is not reported: the caller gets whatever has arrived and must
    // check the size. The count covers the whole life of the object, not the time since the last
    // call.
    std::unique_lock<std::mutex> hold(received_->lock);
    received_->arrived.wait_for(hold, std::chrono::seconds(5), [&] { return received_->events.size() >= count; });
    // wait_for holds the lock again when it returns, so this copy is complete even if the sender
    // is about to add another event.
    return received_->events;
  }

 private:
  // lock guards events, which the sender's thread appends to while the test thread reads. arrived
  // is signalled after an append to wake waitFor().
  struct Received {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> events;
  };
  sys::analytics::Sink previous_;
  std::shared_ptr<Received> received_;
};

// Gives each test an app on disk, a node for it and a bundle record that points to it through a
// bookmark in a scratch database. Tests set the record's flag bytes with declare() and then go
// through Capability with set() and value(), which end in the process-wide preference store.
class CapabilitySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is shared by the whole process. With persistent preferences behind it these tests
    // would write real settings, so none runs in that state.
    ASSERT_FALSE(__QBDefaultsGetSharedInstance()->hasPersistentPreferences());
    // Read before it is overwritten on the next line, since TearDown() puts this value back for
    // the tests that follow.
    wasClient_ = __QBDefaultsGetSharedInstance()->hasServer();
    __QBDefaultsGetSharedInstance()->setHasServer(false);  // this process owns its (in-memory) values
    // The store outlives a single test, so an identifier used twice could meet a choice stored
    // earlier. The counter gives com.example.game0, com.example.game1 and so on within one
    // process.
    static int serial = 0;
    app_ = makeApp(dir_.path(), "Game", "com.example.game" + std::to_string(serial++));
    node_ = FSNode::nodeWithPath(kr::makeString(app_.string()).get(), 0, nullptr);
    // The record holds the identifier as a reference into the scratch database, not as text. It
    // can be read back only through the same database, as db_.text() does below.
    bundle_.base.exactIdentifier = db_.string(std::string(kr::utf8(node_->bundleIdentifierWithError(nullptr).get())));
    // This bookmark is what value() has to go by when it is called without a node, so the app must
    // already exist on disk here.
    Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node_, nullptr, nullptr);
    bundle_.base.bookmark = _QBAliasAdd(db_, bookmark.get(), nullptr);
    // The event test looks for this version in the payload as the text 2.1.
    bundle_.base.version = _QBMakeVersionNumber(2, 1, 0);
  }
  void TearDown() override { __QBDefaultsGetSharedInstance()->setHasServer(wasClient_); }

  void declare(int row, uint8_t flags) {
    // The table hands out a pointer to const, but it points into bundle_, which is not const, so
    // writing through it is well defined. The assignment replaces the whole byte: declare(3, C)
    // after declare(3, C | U) takes U away. Row 2 has no byte and must not be passed.
    uint8_t* byte = const_cast<uint8_t*>(rowNumber(row).getBundleCapabilityFlags(&bundle_));
    *byte = flags;
  }
  // Without a node the app is found through the record's bookmark, with one through the node. The
  // result is an optional, so comparing it with false also proves that there was an answer: an
  // empty optional is not equal to false.
  std::optional<bool> value(int row, const FSNode* node = nullptr) {
    Capability capability(rowNumber(row));
    return node ? capability.getValueForBundleWithNode(db_, &bundle_, 0, node, nullptr)
                : capability.getValueForBundle(db_, &bundle_, 0, nullptr);
  }
  // Writes for the app's own node unless another is given, as the translocation test does. On a
  // refusal it returns false and fills in error if the caller passed one.
  bool set(int row, bool on, Ref<const RZError>* error = nullptr, const FSNode* node = nullptr) {
    return Capability(rowNumber(row)).setValueForBundleWithNode(db_, &bundle_, 0, node ? node : node_.get(), on, error);
  }

  InfoPlistBundles bundles_;
  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  fs::path app_;
  Ref<FSNode> node_;
  // Value-initialised, so a row's flag byte is 0 and declares nothing until declare() is called
  // for it.
  QBBundleData bundle_{};
  bool wasClient_ = true;
};

TEST_F(CapabilitySetTest, AChangeableCapabilityStoresTheChoiceAndSendsItsEvent) {
  AnalyticsEvents events;
  // No E here, so the choice below is stored as made without an explicit declaration. The second
  // half of the test depends on that mark.
  declare(3, C | U);
  EXPECT_EQ(value(3), false);
  ASSERT_TRUE(set(3, true));
  EXPECT_EQ(value(3), true) << "read by the unit's bookmark";
  EXPECT_EQ(value(3, node_.get()), true) << "read by the node";
  bool stored = false, notExplicit = false;
  // Asks the store directly, below the capability rule, because the mark that goes with the choice
  // does not show in value().
  ASSERT_TRUE(PrefsStorage::GetShared().getCapability(rowNumber(3), node_.get(), &stored, &notExplicit, nullptr));
  EXPECT_TRUE(stored);
  EXPECT_TRUE(notExplicit) << "chosen while the bundle did not declare it explicitly";
  const std::vector<std::string> sent = events.waitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  // The trailing space belongs to the check: it ends the event name, so a longer name with the
  // same beginning would fail.
  EXPECT_EQ(sent[0].rfind("com.orvane.stratabase.app_capability_is_enabled.egpu ", 0), 0u);
  // Searched for anywhere in the text, so the check does not depend on the order in which the
  // payload's entries are described.
  EXPECT_NE(sent[0].find(db_.text(bundle_.base.exactIdentifier)), std::string::npos);
  EXPECT_NE(sent[0].find("2.1"), std::string::npos);

  // Once the bundle declares the capability explicitly the old choice is
  // passed over; a new one made now keeps applying.
  declare(3, C | E | U);
  EXPECT_EQ(value(3), false);
  // Storing the same value again is not idle: it replaces the mark, and the choice now counts
  // under E as well.
  ASSERT_TRUE(set(3, true));
  EXPECT_EQ(value(3), true);
  // With the choice gone the value falls back to the declaration. This shows that the true just
  // before came from the store and not from the flags.
  ASSERT_TRUE(PrefsStorage::GetShared().clearCapability(rowNumber(3), node_.get(), nullptr));
  EXPECT_EQ(value(3), false);
  EXPECT_EQ(events.waitFor(2).size(), 2u) << "the second choice sends its own event";
}

// The tables reach a capability's value behind a URL resource property
// through their settings contract, which answers as the capability does.
TEST_F(CapabilitySetTest, TheTablesContractAnswersTheCapabilityBehindAURLProperty) {
  declare(3, C | U);
  ASSERT_TRUE(set(3, true));
  // Row 1 answers true when not capable, so the false expected for it below shows that the
  // contract reads this flag byte and not just the row's fallback.
  declare(1, C);
  const SettingsServices& settings = Hooks<SettingsServices>::get();
  const struct {
    const char* what;
    KRStringRef key;
    // An empty optional means that no capability goes by the key, which is a different answer from
    // false.
    std::optional<bool> expected;
  } cases[] = {
      {"a stored choice", rowNumber(3).valuePropertyKey, true},
      {"the same row by its can-set key", rowNumber(3).canSetPropertyKey, true},
      {"a capable row without a choice", rowNumber(1).valuePropertyKey, false},
      {"no capability", KRSTR("NoSuchKey"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Capability> capability = Capability::getForURLProperty(c.key);
    const std::optional<bool> direct =
        capability ? capability->getValueForBundle(db_, &bundle_, 0, nullptr) : std::optional<bool>();
    // Comparing optionals makes two empty results equal, so the unknown key passes only if both
    // paths give no answer at all. The next check pins the value itself, since agreement alone
    // would also hold if both were wrong.
    EXPECT_EQ(settings.Capability_getValueForURLPropertyForBundle(c.key, db_, &bundle_, 0, nullptr), direct);
    EXPECT_EQ(direct, c.expected);
  }
}

TEST_F(CapabilitySetTest, ACapabilityTheUserMayNotChangeIsRefused) {
  AnalyticsEvents events;
  declare(1, C);  // capable but not changeable
  Ref<const RZError> error;
  EXPECT_FALSE(set(1, true, &error));
  // The error is dereferenced next, so a refusal that leaves it null has to stop the test here.
  ASSERT_TRUE(error);
  EXPECT_EQ(kr::utf8(error->domain()), kr::utf8(RZPOSIXErrorDomain));
  EXPECT_EQ(error->code(), 45);
  EXPECT_EQ(describe(error->userInfoValue(RZDebugDescriptionErrorKey)), "application property immutable");
  bool stored = false;
  // The refusal must come before anything is written. A choice left in the store would start to
  // count as soon as the bundle declared U.
  EXPECT_FALSE(PrefsStorage::GetShared().getCapability(rowNumber(1), node_.get(), &stored, nullptr, nullptr));
  // A later choice that sends its event is the sync point: once its event
  // has come, one from the refused choice would have come before it.
  declare(3, C | U);
  ASSERT_TRUE(set(3, true));
  const std::vector<std::string> sent = events.waitFor(1);
  ASSERT_EQ(sent.size(), 1u) << "nothing is sent for the refused choice";
  EXPECT_EQ(sent[0].rfind("com.orvane.stratabase.app_capability_is_enabled.egpu ", 0), 0u) << sent[0];
}

TEST_F(CapabilitySetTest, OnlySomeRowsSendEventsAndRowNinePostsItsNotification) {
  AnalyticsEvents events;
  // checkValue() tells whether the notification was posted since the previous call. The value read
  // right after registration is thrown away, so the true expected after the loop and the false at
  // the end each cover just the settings made in between.
  notifyd::NotifyToken hidden = notifyd::NotifyToken::RegisterCheck(KRSTR("com.orvane.quaybell.setsystemhidden"));
  ASSERT_TRUE(hidden.isValid());
  (void)hidden.checkValue();
  // Rows 4 and 5 have no can-set URL property and yet take a choice through Capability like the
  // others.
  for (int row : {4, 5, 7, 8, 9}) {
    declare(row, C | U);
    ASSERT_TRUE(set(row, true)) << row;
    EXPECT_EQ(value(row), true) << row;
  }
  // Compared with a full optional, so a check that gives no value fails too instead of passing as
  // not posted.
  EXPECT_EQ(hidden.checkValue(), std::optional<bool>(true)) << "row 9 posted";
  // Row 3's event is the sync point: one from rows before it would have
  // come first.
  declare(3, C | U);
  ASSERT_TRUE(set(3, true));
  const std::vector<std::string> sent = events.waitFor(1);
  ASSERT_EQ(sent.size(), 1u) << "rows 4, 5, 7, 8 and 9 send no event";
  EXPECT_EQ(sent[0].rfind("com.orvane.stratabase.app_capability_is_enabled.egpu ", 0), 0u) << sent[0];
  // These two rows do send events. They come after the count above, because their events would
  // otherwise mix with the proof that the five silent rows sent none.
  for (int row : {1, 6}) {
    declare(row, C | U);
    ASSERT_TRUE(set(row, true)) << row;
  }
  // Three in all: row 3's event from before and one each for rows 1 and 6. waitFor() counts from
  // the start of the test.
  EXPECT_EQ(events.waitFor(3).size(), 3u);
  EXPECT_EQ(hidden.checkValue(), std::optional<bool>(false)) << "only row 9 posts";
}

// The flags declared here and the exceptions point in opposite directions for both rows, so each
// result shows that the override won over the bundle's own declaration.
TEST_F(CapabilitySetTest, ExceptionsDecideWhatTheUserMayChange) {
  // Exceptions for this bundle: game mode hard immutable, identified game
  // hard capable.
  const std::string identifier = db_.text(bundle_.base.exactIdentifier);
  const fs::path pellmark = dir_.path() / "root/System/Library/Stratabase/Pellmark.bundle/Contents/Resources";
  // Keyed by this test's own identifier, so the overrides match no other app. Each entry is an
  // array of override dictionaries, and one without version keys applies to every version.
  writeFile(pellmark / "Exceptions.plist",
            xmlPlist("<key>gameModeOverrides</key><dict><key>" + identifier +
                     "</key><array><dict><key>HardImmutable</key><true/></dict></array></dict>"
                     "<key>identifiedGameOverrides</key><dict><key>" + identifier +
                     "</key><array><dict><key>HardCapable</key><true/><key>SoftValue</key><true/></dict></array></dict>"));
  // The variable has to be set before the shared exceptions load again. Dropping the instance on
  // the next line makes the following use read the file just written and not one loaded by an
  // earlier test.
  testsupport::ScopedEnv root("QB_ROOT", (dir_.path() / "root").c_str());
  _QBExceptions::invalidateSharedInstance();
  // Changeable by its flags, but HardImmutable takes that away.
  declare(7, C | U);
  // Changeable in principle but not capable, so this alone would be refused. HardCapable supplies
  // the missing half.
  declare(8, U);
  EXPECT_FALSE(Capability(rowNumber(7)).canChangeForBundle(db_, &bundle_, 0));
  EXPECT_TRUE(Capability(rowNumber(8)).canChangeForBundle(db_, &bundle_, 0));
  // No choice is stored for row 8 and E is not set, so the soft value gets its turn. With E
  // declared it would be passed over.
  EXPECT_EQ(value(8), true) << "the soft value, the bundle not declaring it explicitly";
  // Otherwise the instance with these overrides could live on into the next test. QB_ROOT is put
  // back when the scope ends, right after this, so the next load no longer reads this folder.
  _QBExceptions::invalidateSharedInstance();
}

// Translocation of a test: paths below "<folder>/Translocated" stand for the
// same path below "<folder>".
kr::Ref<const FSNode> untranslocate(const FSNode* node, kr::Ref<const RZError>* error) {
  Ref<KRStringRef> path = node->pathWithError(nullptr);
  std::string text(kr::utf8(path.get()));
  // Searched with the closing slash, but only "/Translocated" is erased, so the remaining slash
  // still separates the parts: /a/Translocated/Game.app becomes /a/Game.app.
  const size_t at = text.find("/Translocated/");
  // Stands for a lookup that fails: null is returned and the error filled in if the caller asked
  // for it.
  if (text.find("/Unfindable/") != std::string::npos) {
    if (error) *error = makeRZError(RZOSStatusErrorDomain, -43, "untranslocate", __LINE__);
    return nullptr;
  }
  // An ordinary path is no failure, so the same node comes back in a reference of its own.
  if (at == std::string::npos) return kr::Ref<const FSNode>(node);
  text.erase(at, std::string("/Translocated").size());
  return kr::Ref<const FSNode>(FSNode::nodeWithPath(kr::makeString(text).get(), 0, nullptr).get());
}

TEST_F(CapabilitySetTest, ATranslocatedPathReadsAndWritesTheOriginalsChoice) {
  // Starts from the functions now installed and replaces a single one, so the rest of the contract
  // keeps working as before.
  SecurityServices fakes = Hooks<SecurityServices>::get();
  fakes._QBGetUntranslocatedNodeForNode = &untranslocate;
  qbtest::ScopedHooks<SecurityServices> installed(fakes);
  const fs::path translocated = dir_.path() / "Translocated" / app_.filename();
  fs::create_directories(translocated.parent_path());
  // A real copy is needed because a node is made for this path. Its place matters too: taking
  // /Translocated out of it must give exactly the path of app_, which lies directly in dir_.
  fs::copy(app_, translocated, fs::copy_options::recursive);
  Ref<FSNode> moved = FSNode::nodeWithPath(kr::makeString(translocated.string()).get(), 0, nullptr);
  declare(3, C | U);
  // Written through the translocated node but read back through the original node and the
  // bookmark, neither of which passes through the translocated path.
  ASSERT_TRUE(set(3, true, nullptr, moved.get()));
  EXPECT_EQ(value(3, node_.get()), true) << "stored for the original place";
  EXPECT_EQ(value(3), true);

  // A node whose place before translocation cannot be found is taken as it
  // is, and the failure logged.
  const fs::path unfindable = dir_.path() / "Unfindable" / app_.filename();
  fs::create_directories(unfindable.parent_path());
  fs::copy(app_, unfindable, fs::copy_options::recursive);
  Ref<FSNode> lost = FSNode::nodeWithPath(kr::makeString(unfindable.string()).get(), 0, nullptr);
  // Created just before the lookup, so the first captured text can be taken for the one that this
  // lookup logs.
  Log::CaptureSink sink(Log::Level::Error);
  bool stored = false;
  // The copy has the same bundle identifier as the app whose choice was stored above, and still
  // nothing is found: taken as it is, the node stands for its own place and not for the
  // original's.
  EXPECT_FALSE(PrefsStorage::GetShared().getCapability(rowNumber(3), lost.get(), &stored, nullptr, nullptr));
  ASSERT_FALSE(sink.texts().empty());
  EXPECT_EQ(sink.texts()[0].rfind("QBPrefs: could not find untranslocated node for ", 0), 0u);
}

}  // namespace
