// The bundle table: getting, adding and rewriting units; removal releasing
// everything a registered application owns, wrapped bundles by whole path
// components, placeholders, plug-ins and the unregistration notification;
// the notification payload; and marking browsers and mail clients.
#include "Quaybell/tables/QBBundleTable.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZNotification.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXArray.h"
#include "tables/QBBindingServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

namespace {

using kr::Ref;
using tablestest::BundleFactory;
using tablestest::BundleSpec;
using tablestest::ScratchDatabase;
using tablestest::StoreCensus;

// A null string comes back as the visible text "<null>", so a missing name in a recorded call or
// payload shows up as a mismatch in the comparison.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<null>"; }

// Collects the unregistration notifications of this process (a post reaches
// this process's observers before it returns).
class Unregistrations {
 public:
  // The block runs on queue_, not on the test's thread, so every access to seen_ takes lock_. It
  // captures this, which ties the registration to the lifetime of the object.
  Unregistrations() {
    token_ = RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
        KRSTR("com.orvane.Quaybell.applicationUnregistered"), queue_, [this](const RZNotification* n) {
          std::lock_guard guard(lock_);
          seen_.emplace_back(n->userInfo());
          changed_.notify_all();
        });
  }
  // The observer is removed in the destructor body, before any member is destroyed, because its
  // block uses lock_ and seen_ through the captured this.
  ~Unregistrations() { RZDistributedNotificationCenter::defaultCenter()->removeObserver(token_.get()); }
  // The bundle identifiers of the payloads seen so far, after the queue ran.
  std::vector<std::string> identifiers() {
    // The queue is serial, so an empty synchronous block returns only after the blocks queued
    // before it have run. Together with posts arriving before they return, this makes the list
    // complete for all removals done so far, without any timed wait.
    queue_.sync([] {});
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& info : seen_) {
      auto ids = static_cast<KRArrayRef>(KRDictionaryGetValue(info.get(), KRSTR("bundleIDs")));
      // A payload without identifiers still adds an entry, an empty string, so an unexpected
      // notification can't vanish from the list. Only the first identifier of each payload is
      // taken.
      out.push_back(ids && KRArrayGetCount(ids) ? text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(ids, 0))) : "");
    }
    return out;
  }

 private:
  dispatch::Queue queue_ = dispatch::Queue::serial("tables.test.unregistrations");
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Ref<KRDictionaryRef>> seen_;
  Ref<const RZObject> token_;
};

class BundleTable : public ::testing::Test {
 protected:
  ScratchDatabase db_;
  // Must stay declared after db_, since members are initialised in declaration order and the
  // factory is built from the database.
  BundleFactory make_{db_};
  const QBBundleData* get(QBBundleID unit) { return _QBBundleGet(db_, unit); }
};

// ---- Getting, adding, flags -------------------------------------------------------------

TEST_F(BundleTable, AddStoresTheRecordAndTheGetterReadsOnlyWholeRecords) {
  // Value initialisation zeroes the fields that the test doesn't set, so the stored record has no
  // stray contents.
  QBBundleData record{};
  record._clas = kQBBundleClassFramework;
  record.itemID = 77;
  QBBundleID unit = 0;
  ASSERT_EQ(_QBBundleAdd(db_, record, &unit), 0);
  ASSERT_NE(get(unit), nullptr);
  EXPECT_EQ(get(unit)->_clas, kQBBundleClassFramework);
  EXPECT_EQ(get(unit)->itemID, 77u);
  EXPECT_EQ(_QBBundleAdd(db_, record, nullptr), 0) << "the out parameter is optional";

  // This unit goes into the bundle table directly, not through _QBBundleAdd, which takes a whole
  // record and so can't produce one of the wrong length.
  const uint8_t shortUnit[144] = {};
  const VXStoreUnitID wrongSize = db_.addUnit(db_.schema().bundleTable, shortUnit, sizeof shortUnit);
  EXPECT_EQ(get(wrongSize), nullptr) << "a unit of another length is no bundle";
  EXPECT_EQ(get(0), nullptr);
  EXPECT_EQ(get(9999), nullptr);
  EXPECT_EQ(_QBBundleGet(nullptr, unit), nullptr);
  // Adding reports a null database by its status, while the getter above can only answer null.
  EXPECT_EQ(_QBBundleAdd(nullptr, record, &unit), kQBParamErr);
}

// A unit the store does not have (yet) is a lookup that found nothing, not
// an error; a unit of the bundle table that is no bundle record is one.
TEST_F(BundleTable, OnlyAUnitThatIsNoBundleRecordIsLoggedAsAnError) {
  const uint8_t shortUnit[144] = {};
  const VXStoreUnitID wrongSize = db_.addUnit(db_.schema().bundleTable, shortUnit, sizeof shortUnit);
  const struct {
    const char* what;
    QBBundleID unit;
    bool error;
  } cases[] = {{"a unit the store does not have", 9999, false}, {"a unit of another length", wrongSize, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink for each case keeps the error of one lookup out of the count of the other.
    Log::CaptureSink sink;
    EXPECT_EQ(get(c.unit), nullptr);
    size_t errors = 0;
    for (const Log::CaptureSink::Entry& entry : sink.entries())
      if (entry.level >= Log::Level::Error) {
        // Entries below the error level are skipped, so a lookup that finds nothing may still log
        // at a lower level and pass.
        ++errors;
        EXPECT_NE(entry.text.find("Failed to get unit " + std::to_string(c.unit) + " from store"), std::string::npos)
            << entry.text;
      }
    EXPECT_EQ(errors, c.error ? 1u : 0u);
  }
}

TEST_F(BundleTable, SetFlagsRewritesTheFlagWordOnly) {
  QBBundleData record{};
  record._clas = kQBBundleClassApplication;
  // A recognisable value in another field: if the rewrite touched more than the flag word, this or
  // the class would come back changed.
  record._plistContentFlags = 0xABCD;
  QBBundleID unit = 0;
  ASSERT_EQ(_QBBundleAdd(db_, record, &unit), 0);
  EXPECT_EQ(_QBBundleSetFlags(db_, unit, kQBBundleFlagPlaceholder | kQBBundleFlagBeta), 0);
  EXPECT_EQ(get(unit)->_bundleFlags, kQBBundleFlagPlaceholder | kQBBundleFlagBeta);
  EXPECT_EQ(get(unit)->_clas, kQBBundleClassApplication);
  EXPECT_EQ(get(unit)->_plistContentFlags, 0xABCDu);
  // The two failures have different codes: a unit that isn't there gives the store's missing
  // error, a null database a parameter error.
  EXPECT_EQ(_QBBundleSetFlags(db_, 9999, 0), kQBStoreMissingErr);
  EXPECT_EQ(_QBBundleSetFlags(nullptr, unit, 0), kQBParamErr);
}

// ---- Removal ----------------------------------------------------------------------------

TEST_F(BundleTable, RemovalReleasesEveryReferenceAndBindingTheApplicationOwns) {
  // Taken before the factory adds anything, so the later comparison covers the record and also all
  // the strings, arrays, claims and bindings created along with it.
  const StoreCensus before = StoreCensus::of(db_.store());
  const QBBundleID unit = make_.add(BundleSpec{});
  ASSERT_NE(unit, 0u);
  ASSERT_NE(StoreCensus::of(db_.store()), before);
  // A copy, because the record is gone after the removal while its identifier is still needed to
  // query the binding map.
  const QBBundleData data = *get(unit);
  // Guards against an empty success: if the factory had left these fields at zero, the removal
  // would have nothing to release and the census would match anyway.
  ASSERT_TRUE(data.claims && data.services && data.base.localizedDisplayName && data.base.infoDictionary);

  EXPECT_EQ(_QBBundleRemove(db_, unit, false), 0);
  EXPECT_EQ(get(unit), nullptr);
  const StoreCensus after = StoreCensus::of(db_.store());
  EXPECT_EQ(after, before) << after.differencesFrom(before);
  // The callback runs once for each unit bound to the identifier, so the flag stays false only if
  // no binding is left under it.
  bool bound = false;
  _QBDatabaseEnumeratingBindingMap(db_, kQBBindingMapBundleID, data.identifier, [&](uint32_t, bool*) { bound = true; });
  EXPECT_FALSE(bound);
}

TEST_F(BundleTable, RemovingAMissingUnitChangesNothing) {
  const QBBundleID unit = make_.add(BundleSpec{});
  const StoreCensus before = StoreCensus::of(db_.store());
  const uint8_t shortUnit[200] = {};
  const VXStoreUnitID wrongSize = db_.addUnit(db_.schema().bundleTable, shortUnit, sizeof shortUnit);
  // A second census is needed because the short unit itself changes the counts; the failed
  // removals must leave exactly this state, short unit included.
  const StoreCensus withShort = StoreCensus::of(db_.store());
  Unregistrations seen;
  // Zero, an identifier beyond the one added and a unit of the wrong length all count as missing.
  // Notification is requested each time, so the empty list below shows that a failed removal
  // announces nothing.
  for (QBBundleID missing : {QBBundleID(0), QBBundleID(unit + 100), QBBundleID(wrongSize)})
    EXPECT_EQ(_QBBundleRemove(db_, missing, true), kQBStoreMissingErr) << missing;
  // Unlike adding and setting flags, which give kQBParamErr, removal reports a null database as a
  // missing unit.
  EXPECT_EQ(_QBBundleRemove(nullptr, unit, true), kQBStoreMissingErr);
  EXPECT_EQ(StoreCensus::of(db_.store()), withShort);
  EXPECT_TRUE(seen.identifiers().empty());
  (void)VXStoreFreeUnit(db_.store(), db_.schema().bundleTable, wrongSize);
  // With the short unit freed, the store is back to the one real bundle, which shows that it was
  // left intact throughout.
  EXPECT_EQ(StoreCensus::of(db_.store()), before);
}

// Wrapped applications lie at or below their wrapper's path, by whole
// components; only the wrapper's own removal is announced.
TEST_F(BundleTable, RemovingAWrapperRemovesTheWrappedApplicationsUnderItsPath) {
  struct Row {
    const char* path;
    QBBundleMoreFlags more;
    bool removed;
  };
  // The rows separate the two conditions, path and flag. "/X/Foo.app2/Wrapper/Inner.app" begins
  // with the characters of "/X/Foo.app", but its second component is "Foo.app2", so a plain prefix
  // comparison would remove it wrongly. "/X/Foo.ap" is the reverse case, a path shorter than the
  // wrapper's. The last row lies under the wrapper but lacks the wrapped flag, so it stays.
  const Row rows[] = {
      {"/X/Foo.app/Wrapper/Inner.app", kQBBundleMoreFlagIsWrapped, true},
      {"/X/Foo.app/Other.app", kQBBundleMoreFlagIsWrapped, true},
      {"/X/Foo.app2/Wrapper/Inner.app", kQBBundleMoreFlagIsWrapped, false},
      {"/X/Foo.ap", kQBBundleMoreFlagIsWrapped, false},
      {"/X/Foo.app/Plain.app", 0, false},
  };
  BundleSpec wrapperSpec;
  wrapperSpec.identifier = "com.example.Wrapper";
  wrapperSpec.path = "/X/Foo.app";
  wrapperSpec.moreFlags = kQBBundleMoreFlagIsWrapper;
  const QBBundleID wrapper = make_.add(wrapperSpec);
  std::vector<QBBundleID> units;
  int n = 0;
  for (const Row& row : rows) {
    BundleSpec spec;
    // Each inner application gets its own identifier, Inner0, Inner1 and so on, so an announcement
    // for one of them couldn't be taken for the wrapper's.
    spec.identifier = "com.example.Inner" + std::to_string(n++);
    spec.path = row.path;
    spec.moreFlags = row.more;
    units.push_back(make_.add(spec));
  }
  Unregistrations seen;
  EXPECT_EQ(_QBBundleRemove(db_, wrapper, true), 0);
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(get(units[i]) == nullptr, rows[i].removed) << rows[i].path;
  // Two inner applications are removed along with the wrapper, yet the list has one entry: the
  // request to notify isn't passed on to the nested removals.
  EXPECT_EQ(seen.identifiers(), std::vector<std::string>{"com.example.Wrapper"});
}

TEST_F(BundleTable, RemovingAPlaceholderClearsTheParallelPlaceholderBitOfItsIdentifier) {
  // The second pass removes an ordinary application with the same identifier, to show that it is
  // the placeholder flag of the removed bundle that triggers the clearing.
  for (bool placeholder : {true, false}) {
    SCOPED_TRACE(placeholder ? "placeholder" : "application");
    // Each pass has its own database, so bundles from the first pass can't share an identifier
    // with those of the second.
    ScratchDatabase db;
    BundleFactory make(db);
    BundleSpec installed;
    // The beta flag is there to show that one bit is cleared and the rest of the word is kept.
    installed.flags = kQBBundleFlagHasParallelPlaceholder | kQBBundleFlagBeta;
    const QBBundleID app = make.add(installed);
    BundleSpec other = installed;
    other.identifier = "com.example.Other";
    const QBBundleID unrelated = make.add(other);
    // Keeps the default identifier, the same as the installed application's, and differs from it
    // by path. The identifier is what links the two records.
    BundleSpec removed;
    removed.path = "/Applications/Viewer Placeholder.app";
    removed.flags = placeholder ? QBBundleFlags(kQBBundleFlagPlaceholder) : 0;
    const QBBundleID unit = make.add(removed);

    EXPECT_EQ(_QBBundleRemove(db, unit, false), 0);
    // After a placeholder's removal just the beta bit remains of the two; after an application's
    // removal both are still set.
    const QBBundleFlags expected = placeholder ? QBBundleFlags(kQBBundleFlagBeta) : installed.flags;
    EXPECT_EQ(_QBBundleGet(db, app)->_bundleFlags, expected);
    EXPECT_EQ(_QBBundleGet(db, unrelated)->_bundleFlags, installed.flags) << "another identifier";
  }
}

// The plug-in, type and extension-point tables are reached through their
// contracts; the fakes record what removal asked of them.
struct Neighbours {
  // Static because the hooks are plain function pointers and carry no context. The list is shared
  // by all rows, so each row clears it first.
  static inline std::vector<std::string> calls;
  static void addInfo(_QBDatabase*, KRMutableDictionaryRef payload, VXStoreUnitID plugin, Boolean, Boolean) {
    calls.push_back("info " + std::to_string(plugin));
    // One key per plug-in, so the entry count recorded by send tells how many were described:
    // plug-ins 11 and 12 give 2.
    KRDictionarySetValue(payload, kr::makeString(std::to_string(plugin)).get(), KRSTR("plug-in"));
  }
  static void removePlugin(_QBDatabase*, VXStoreUnitID plugin) { calls.push_back("remove " + std::to_string(plugin)); }
  static void send(_QBDatabase*, KRStringRef name, KRDictionaryRef payload) {
    calls.push_back("send " + text(name) + " " + std::to_string(KRDictionaryGetCount(payload)));
  }
  static void removePoint(_QBDatabase*, VXStoreUnitID point) { calls.push_back("point " + std::to_string(point)); }
  static OSStatus removeType(_QBDatabase*, VXStoreUnitID type) {
    calls.push_back("type " + std::to_string(type));
    return 0;
  }
};

TEST_F(BundleTable, RemovalHandsPluginsTypesAndExtensionPointsToTheirTables) {
  Quaybell::PluginServices plugins;
  plugins.QBPluginAddInfoToPayloadDict = &Neighbours::addInfo;
  plugins._QBPluginRemove = &Neighbours::removePlugin;
  plugins.QBPluginSendNotification = &Neighbours::send;
  plugins._QBExtensionPointRemove = &Neighbours::removePoint;
  // The hooks are replaced for the lifetime of this object, so it must outlive the removals in the
  // loop below.
  qbtest::ScopedHooks<Quaybell::PluginServices> p(plugins);
  Quaybell::TypeServices types;
  types._JWTypeRemove = &Neighbours::removeType;
  qbtest::ScopedHooks<Quaybell::TypeServices> t(types);

  struct Row {
    const char* name;
    QBBundleFlags flags;
    bool withPlugins;
    std::vector<std::string> expected;
  };
  // The expected lists fix the order as well as the calls. Each plug-in is described before it is
  // removed, since its information has to be read while it still exists, and the notification goes
  // out last, once the payload is complete. A placeholder skips the describing, but its
  // notification is still sent, with 0 entries.
  const Row rows[] = {
      {"an application's plug-ins are described, removed and announced",
       0,
       true,
       {"type 5", "type 6", "info 11", "remove 11", "info 12", "remove 12", "point 21",
        "send com.orvane.Quaybell.pluginsunregistered 2"}},
      {"a placeholder's plug-ins are removed and an empty payload is sent",
       kQBBundleFlagPlaceholder,
       true,
       {"type 5", "type 6", "remove 11", "remove 12", "point 21", "send com.orvane.Quaybell.pluginsunregistered 0"}},
      {"without plug-ins nothing is sent", 0, false, {"type 5", "type 6", "point 21"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Neighbours::calls.clear();
    BundleSpec spec;
    spec.flags = row.flags;
    const QBBundleID unit = make_.add(spec);
    // The record is copied, given the three arrays and written back whole. The numbers in them
    // need not name real units, because the fakes only record what they are handed.
    QBBundleData data = *get(unit);
    data.types = make_.numbers({5, 6});
    // Zero means no array at all, which is the case where no notification is sent.
    data.plugins = row.withPlugins ? make_.numbers({11, 12}) : 0;
    data.extensionPoints = make_.numbers({21});
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
    EXPECT_EQ(_QBBundleRemove(db_, unit, false), 0);
    EXPECT_EQ(Neighbours::calls, row.expected);
  }
}

// ---- The payload and the notification ---------------------------------------------------

TEST_F(BundleTable, RegistrationPayloadNamesTheBundle) {
  struct Row {
    const char* name;
    bool displayName;
    QBBundleFlags flags;
    uint32_t options;
    const char* expected;
  };
  // Only the lowest option bit matters here: 1 adds isForcedUpdate, 2 adds nothing. The key is
  // left out rather than set to false, and so is the display name when the record has none, while
  // isPlaceholder is present in every row.
  const Row rows[] = {
      {"an application", true, 0, 0,
       "{KRBundleDisplayName = Viewer; bundleIDs = (com.example.Viewer); isPlaceholder = 0}"},
      {"a forced update", true, 0, 1,
       "{KRBundleDisplayName = Viewer; bundleIDs = (com.example.Viewer); isForcedUpdate = 1; isPlaceholder = 0}"},
      {"other option bits change nothing", true, 0, 2,
       "{KRBundleDisplayName = Viewer; bundleIDs = (com.example.Viewer); isPlaceholder = 0}"},
      {"a placeholder without a display name", false, kQBBundleFlagPlaceholder, 0,
       "{bundleIDs = (com.example.Viewer); isPlaceholder = 1}"},
  };
  // Turns a payload into one line of text, so a row can state the whole dictionary and an extra
  // key fails the test just as a missing one does.
  auto describe = [](KRDictionaryRef d) {
    std::vector<std::string> keys;
    // v takes its size from k, which works because declarators in one declaration are initialised
    // from left to right.
    std::vector<const void*> k(size_t(KRDictionaryGetCount(d))), v(k.size());
    KRDictionaryGetKeysAndValues(d, k.data(), v.data());
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < k.size(); ++i) {
      std::string value;
      if (KRGetTypeID(v[i]) == KRArrayGetTypeID()) {
        value = "(";
        for (KRIndex j = 0; j < KRArrayGetCount(static_cast<KRArrayRef>(v[i])); ++j)
          value += text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(v[i]), j)));
        value += ")";
      } else if (KRGetTypeID(v[i]) == KRStringGetTypeID()) {
        value = text(static_cast<KRStringRef>(v[i]));
      } else {
        // Compares with the shared true object by address, so anything else, even a number of
        // value 1, prints as 0.
        value = v[i] == kKRBooleanTrue ? "1" : "0";
      }
      entries.emplace_back(text(static_cast<KRStringRef>(k[i])), value);
    }
    // A dictionary gives its keys in no fixed order, so they are sorted. The order is by byte,
    // which puts KRBundleDisplayName before bundleIDs.
    std::sort(entries.begin(), entries.end());
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "; " : "") + entries[i].first + " = " + entries[i].second;
    return out + "}";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BundleSpec spec;
    spec.flags = row.flags;
    const QBBundleID unit = make_.add(spec);
    if (!row.displayName) {
      // The name is dropped by hand: its string reference is released first, then the field is
      // zeroed, so that the later removal doesn't release the same string again.
      QBBundleData data = *get(unit);
      (void)_VXStringRelease(db_.store(), data.base.displayName);
      data.base.displayName = 0;
      ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
    }
    // The returned reference is owned by the caller, hence adopt, which takes it over without
    // another retain.
    Ref<KRDictionaryRef> payload = kr::adopt(_QBBundleCreateRegistrationNotificationPayload(db_, unit, row.options));
    ASSERT_TRUE(payload);
    EXPECT_EQ(describe(payload.get()), row.expected);
    (void)_QBBundleRemove(db_, unit, false);
  }
  EXPECT_EQ(_QBBundleCreateRegistrationNotificationPayload(db_, 9999, 0), nullptr);
}

TEST_F(BundleTable, RegistrationNotificationCarriesThePayloadAndNoObject) {
  const QBBundleID unit = make_.add(BundleSpec{});
  // This result is adopted too, although the function is named Get.
  Ref<const RZNotification> n = kr::adopt(static_cast<const RZNotification*>(
      _QBBundleGetRegistrationNotification(db_, unit, 1, KRSTR("com.orvane.Quaybell.applicationRegistered"))));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(n->name()), "com.orvane.Quaybell.applicationRegistered");
  EXPECT_EQ(n->object(), nullptr);
  // Built separately with the same option value, 1, so equality also shows that the options reach
  // the notification's payload.
  Ref<KRDictionaryRef> payload = kr::adopt(_QBBundleCreateRegistrationNotificationPayload(db_, unit, 1));
  EXPECT_TRUE(KREqual(n->userInfo(), payload.get()));
  EXPECT_EQ(_QBBundleGetRegistrationNotification(db_, 9999, 0, KRSTR("x")), nullptr);
}

TEST_F(BundleTable, OnlyANotifyingRemovalIsAnnounced) {
  const QBBundleID quiet = make_.add(BundleSpec{});
  BundleSpec spec;
  spec.identifier = "com.example.Announced";
  spec.path = "/Applications/Announced.app";
  const QBBundleID announced = make_.add(spec);
  // One observer watches both removals, so an announcement of the quiet one would appear as an
  // extra entry ahead of the expected one.
  Unregistrations seen;
  EXPECT_EQ(_QBBundleRemove(db_, quiet, false), 0);
  EXPECT_EQ(_QBBundleRemove(db_, announced, true), 0);
  EXPECT_EQ(seen.identifiers(), std::vector<std::string>{"com.example.Announced"});
}

// ---- Browsers and mail clients ----------------------------------------------------------

struct DefaultApps {
  // The answers that the fakes give, set anew by each row. They are static for the same reason as
  // the list of calls: the hooks carry no context.
  static inline bool meets = true, browser = false, mail = false;
  static inline VXStoreUnitID existingClaim = 0;
  static inline std::vector<std::string> calls;
  static Boolean meetsRequirements(_QBDatabase*, QBBundleID, const QBBundleData*) { return meets; }
  static Boolean test(uint32_t category, _QBDatabase*, QBBundleID, const QBBundleData*, Boolean flag) {
    // Records the flag as a word, so a row can tell which form of the test was asked for.
    calls.push_back("test " + std::to_string(category) + (flag ? " strict" : " relaxed"));
    return category == 1 ? browser : mail;
  }
  // Zero stands for a bundle that has no such claim yet; the row with 99 uses a non-zero value to
  // suppress a new one.
  static VXStoreUnitID claimOf(_QBDatabase*, QBBundleID) { return existingClaim; }
  static OSStatus registerTypes(_QBDatabase*, QBBundleID, QBBundleData*, KRArrayRef declarations, KRDictionaryRef,
                                QBClaimFlags flags) {
    // Reads the first declaration only and flattens it into one string: flags, role, name, then
    // the content types in their given order.
    auto declaration = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(declarations, 0));
    auto types = static_cast<KRArrayRef>(KRDictionaryGetValue(declaration, KRSTR("QBItemContentTypes")));
    std::string call = "claim " + std::to_string(flags) + " " +
                       text(static_cast<KRStringRef>(KRDictionaryGetValue(declaration, KRSTR("KRBundleTypeRole")))) +
                       " " + text(static_cast<KRStringRef>(KRDictionaryGetValue(declaration, KRSTR("KRBundleTypeName"))));
    for (KRIndex i = 0; i < KRArrayGetCount(types); ++i)
      call += " " + text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(types, i)));
    calls.push_back(call);
    return 0;
  }
};

TEST_F(BundleTable, LegacySpecialTypesMarkBrowsersAndMailClients) {
  Quaybell::BindingServices binding;
  binding.QBBundleMeetsBasicDefaultAppRequirements = &DefaultApps::meetsRequirements;
  binding.QBGetDefaultAppCategoryInfoForCategory_test = &DefaultApps::test;
  binding.QBGetDefaultAppsClaimUnitIDForBundle = &DefaultApps::claimOf;
  qbtest::ScopedHooks<Quaybell::BindingServices> b(binding);
  Quaybell::RegistrationServices registration;
  registration._QBRegisterDocumentTypes = &DefaultApps::registerTypes;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> r(registration);

  struct Row {
    const char* name;
    bool meets, browser, mail, addClaim, update;
    VXStoreUnitID existingClaim;
    QBBundleMoreFlags expectedFlags;
    std::vector<std::string> expectedCalls;
    bool sequenced;
  };
  // The rows show how the inputs combine. Asking for a claim makes the category tests relaxed, not
  // asking makes them strict. A claim is registered only if one is asked for, none exists and the
  // record is to be updated; the row without an update has no claim call although addClaim is
  // true. If neither category matches, or the basic requirements fail, the old flags stay, and in
  // the latter case the categories aren't even tested.
  const Row rows[] = {
      {"both, with a new claim", true, true, true, true, true, 0,
       kQBBundleMoreFlagIsWebBrowser | kQBBundleMoreFlagIsMailClient | kQBBundleMoreFlagHasShellRole,
       {"test 1 relaxed", "test 2 relaxed",
        "claim 24576 Viewer Default Apps Claim com.orvane.default-app.web-browser com.orvane.default-app.mail-client"},
       true},
      {"a browser that has its claim", true, true, false, true, true, 99,
       kQBBundleMoreFlagIsWebBrowser | kQBBundleMoreFlagHasShellRole,
       {"test 1 relaxed", "test 2 relaxed"},
       true},
      {"a mail client without a claim asked", true, false, true, false, true, 0,
       kQBBundleMoreFlagIsMailClient | kQBBundleMoreFlagHasShellRole,
       {"test 1 strict", "test 2 strict"},
       true},
      {"only the flags, no record update", true, true, false, true, false, 0,
       kQBBundleMoreFlagIsWebBrowser | kQBBundleMoreFlagHasShellRole,
       {"test 1 relaxed", "test 2 relaxed"},
       false},
      {"neither changes nothing", true, false, false, true, true, 0,
       kQBBundleMoreFlagIsMailClient | kQBBundleMoreFlagHasShellRole,
       {"test 1 relaxed", "test 2 relaxed"},
       false},
      {"no default application at all", false, true, true, true, true, 0,
       kQBBundleMoreFlagIsMailClient | kQBBundleMoreFlagHasShellRole,
       {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultApps::meets = row.meets;
    DefaultApps::browser = row.browser;
    DefaultApps::mail = row.mail;
    DefaultApps::existingClaim = row.existingClaim;
    DefaultApps::calls.clear();
    BundleSpec spec;
    // Starting with the mail bit set shows that a match rewrites both category bits: a bundle
    // found to be just a browser loses it. The shell role bit is in no category and must survive
    // in every row.
    spec.moreFlags = kQBBundleMoreFlagIsMailClient | kQBBundleMoreFlagHasShellRole;  // stale mail bit
    const QBBundleID unit = make_.add(spec);
    // Read after the bundle is added, so only the marking itself can account for a change.
    const uint64_t sequence = _QBDatabaseGetSequenceNumber(db_);
    _QBBundleSetLegacySpecialApplicationTypes(db_, unit, row.addClaim, row.update);
    EXPECT_EQ(get(unit)->moreFlags, row.expectedFlags);
    EXPECT_EQ(DefaultApps::calls, row.expectedCalls);
    // An update advances the database by exactly one, even when both categories match and a claim
    // is registered as well.
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(db_), row.sequenced ? sequence + 1 : sequence);
    // The record takes over the new database number. Without an update it keeps the 0 it was added
    // with, even in the row where its flags did change.
    EXPECT_EQ(get(unit)->sequenceNumber, row.sequenced ? sequence + 1 : 0u);
    EXPECT_EQ(get(unit)->recordModificationTime != 0, row.sequenced);
    (void)_QBBundleRemove(db_, unit, false);
  }
  // The function returns no status, so this call only checks that a missing unit is tolerated.
  _QBBundleSetLegacySpecialApplicationTypes(db_, 9999, true, true);  // a missing unit changes nothing
}

}  // namespace
