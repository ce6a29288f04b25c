// Plug-in units in a scratch database: their priority, adding and removing
// with their bindings and what they own, each look-up option, every
// validity reason, the extension-point check, overrides, unregistering with
// its notification, and the dump.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "DumpText.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "PlistTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "ScopedHooks.h"
#include "ScratchDatabase.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/base/EligibilityCacheReset.h"
#include "Support/GoldenFile.h"
#include "Support/LogCapture.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBPluginData.h"
#include "tables/QBPluginServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"
#include "tables/QBTypeServices.h"

namespace {

using qbtest::logged;

// Wraps key and value elements in a property list with a dictionary at its root. The body goes in
// as it stands, without escaping, so callers pass finished XML such as a key element followed by
// its value.
std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

std::string textOf(KRStringRef string) { return string ? std::string(kr::utf8(string)) : std::string("<none>"); }

class PluginTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so units and bindings never carry over. The mounted
  // container has to exist before a test body runs, because plugin() and parent() both place their
  // units on it.
  void SetUp() override {
    qbtest::useOwnNotifyFolder();
    mounted_ = container(kQBContainerFlagLocal | kQBContainerFlagRoot, kQBContainerStateMounted);
  }
  // Tests that answer eligibility from a file turn the daemon off: the
  // process gets its role back.
  void TearDown() override { __QBDefaultsGetSharedInstance()->setHasServer(hadServer_); }
  // Read while the fixture is constructed, before any test body can call setHasServer(false), so
  // it holds the role the process had before the test.
  const bool hadServer_ = __QBDefaultsGetSharedInstance()->hasServer();

  // Containers made here share the time 700000000. The validity test sets its clock to 700000060,
  // which is 60 past that, so the age of a container's state is fixed and does not depend on the
  // day the test runs.
  QBContainerID container(QBContainerFlags flags, QBContainerState state) {
    return containertest::addContainer(db_, QBContainerData{flags, state, 0, 700000000, 1, 0, 0}, "/");
  }
  // A plug-in on the mounted volume, its strings made from the texts (none
  // for an empty text).
  QBPluginData plugin(const std::string& identifier, const std::string& uuid = {}) {
    // Fields not set below stay zero: no parent, no effective identifier, no bookmark, no flags,
    // directory class 0. Tests change the returned record before they store it, so each one spells
    // out only what differs from a plain version 1.0.0 plug-in on platform 1.
    QBPluginData data{};
    data.base.container = mounted_;
    data.base.platform = 1;
    data.base.version = _QBMakeVersionNumber(1, 0, 0);
    data.identifier = str(identifier);
    data.base.exactIdentifier = str(identifier);
    data.uuid = str(uuid);
    data.rawExtensionPointIdentifier = str("com.example.point");
    data.extensionPointName = str("com.example.point");
    return data;
  }
  VXStringID str(const std::string& text) { return text.empty() ? 0 : db_.string(text); }
  // Stores the record through _QBPluginAdd, which also makes the bindings the look-up tests rely
  // on. Tests that only need a record to compare or validate write it with db_.addUnit instead.
  QBPluginID add(const QBPluginData& data) {
    const QBPluginID unit = _QBPluginAdd(db_, data);
    EXPECT_NE(unit, 0u);
    return unit;
  }
  // The change runs last, on a complete application record, so it can overwrite any default.
  // Changing only base.exactIdentifier leaves identifier at com.example.app, since the two are
  // copied before the change is applied.
  QBBundleID parent(const std::function<void(QBBundleData&)>& change = {}) {
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data.base.container = mounted_;
    data.base.exactIdentifier = db_.string("com.example.app");
    data.identifier = data.base.exactIdentifier;
    if (change) change(data);
    return db_.addUnit(db_.schema().bundleTable, data);
  }
  // The platform is stored as given. A point for plug-ins of platform 2 must therefore be
  // registered under 6, the number they are looked up by. The helper returns void because
  // ASSERT_NE needs that, and a failure leaves only the helper, not the calling test.
  void extensionPoint(const char* identifier, uint32_t platform, QBPlistID sdk = 0) {
    QBExtensionPointData data{};
    data.identifier = db_.string(identifier);
    data.name = data.identifier;
    data.platform = platform;
    data.sdkDictionary = sdk;
    ASSERT_NE(_QBExtensionPointAdd(db_, data), 0u);
  }
  // Returns an empty text for a valid plug-in and the reason otherwise. It also checks the
  // contract on every call: a reason is given exactly when the answer is invalid, so a valid
  // plug-in with a reason, or an invalid one without, fails here.
  std::string reason(QBPluginID unit, const QBPluginData* data, const QBPluginFilter& filter = {}, uint32_t options = 0) {
    kr::Ref<KRStringRef> why;
    const Boolean valid = _QBPluginIsValid(db_, unit, data, filter, options, &why);
    EXPECT_EQ(valid, !why) << textOf(why.get());
    return valid ? std::string() : textOf(why.get());
  }
  // Collects the units bound under one key in the order the map gives them. The stop flag is left
  // alone, so the whole list is walked. Order matters to callers with several units: the best
  // ranked one is expected first.
  std::vector<uint32_t> bound(QBBindingMapID map, const char* key) {
    std::vector<uint32_t> units;
    _QBDatabaseEnumeratingBindingMap(db_, map, db_.string(key), [&](uint32_t unit, bool*) { units.push_back(unit); });
    return units;
  }

  tablestest::ScratchDatabase db_;
  QBContainerID mounted_ = 0;
};

// ---- Priority ------------------------------------------------------------------------

TEST_F(PluginTest, PriorityRanksByDirectoryVersionParentsFrameworkAndPlatform) {
  // The bundle comparison ranks appA against appB by the case's answer.
  static int8_t gAnswer;
  // The hook below captures nothing, so the wanted answer and the unit it applies to reach it
  // through statics, which are set before each comparison.
  static QBBundleID gAppA;
  Quaybell::BindingServices binding;
  binding.BindingEvaluator_compareBundles = [](QBContext* context, QBBundleID a, const QBBundleData* dataA,
                                               QBBundleID b, const QBBundleData* dataB) -> int8_t {
    // A comparison that reached this hook with a missing bundle record, or with the same bundle
    // twice, fails here, whatever the final ranking turns out to be.
    EXPECT_TRUE(context && context->db && dataA && dataB && a != b);
    // The answer is given from appA's side, so swapping the arguments swaps the sign. With gAnswer
    // 1, appA against appB gives 1 and appB against appA gives -1, which the reversed check in the
    // loop needs.
    return a == gAppA ? gAnswer : int8_t(-gAnswer);
  };
  qbtest::ScopedHooks<Quaybell::BindingServices> fake(binding);
  const QBBundleID appA = parent(), appB = parent();
  gAppA = appA;
  const struct {
    const char* name;
    std::function<void(QBPluginData& a, QBPluginData& b)> change;
    int8_t bundles;  // the bundle comparison's answer
    int8_t expected;
  } cases[] = {
      {"the same in every respect", {}, 0, 0},
      {"a lower directory class ranks first", [](QBPluginData& a, QBPluginData& b) {
         // The version is set against the directory class on purpose: A has class 1 but version
         // 0.1.0, B has class 2 and version 1.0.0. The expected 1 shows that the class decides
         // before the version is looked at.
         a.base.containingDirectoryClass = 1;
         b.base.containingDirectoryClass = 2;
         a.base.version = _QBMakeVersionNumber(0, 1, 0);
       }, 0, 1},
      {"a higher version", [](QBPluginData& a, QBPluginData&) { a.base.version = _QBMakeVersionNumber(3, 0, 0); }, 0, 1},
      {"an older version", [](QBPluginData& a, QBPluginData&) { a.base.version = _QBMakeVersionNumber(0, 9, 0); }, 0, -1},
      {"different parents: the bundle comparison decides", [&](QBPluginData& a, QBPluginData& b) {
         // Platform alone would favour B, which is on 1 while A is on 2. The bundle answer 1 still
         // wins, so with different parents the platform has no say.
         a.parent = appA;
         b.parent = appB;
         b.base.platform = 1;
         a.base.platform = 2;
       }, 1, 1},
      {"different parents, bundles tied: tied, whatever the platform", [&](QBPluginData& a, QBPluginData& b) {
         // A tie between the bundles is final. If the comparison went on to the platform, A on 2
         // against B on 1 would give -1 instead of the expected 0.
         a.parent = appA;
         b.parent = appB;
         a.base.platform = 2;
       }, 0, 0},
      {"a missing parent bundle leaves it to the platform", [&](QBPluginData& a, QBPluginData& b) {
         // appB + 400 names no bundle. The prepared bundle answer is -1 while 1 is expected, so
         // the case passes only if the bundle comparison is not used and platform 1 beats platform
         // 2.
         a.parent = appA;
         b.parent = appB + 400;
         b.base.platform = 2;
       }, -1, 1},
      {"the same parent: the platform", [&](QBPluginData& a, QBPluginData& b) {
         // With one shared parent there is nothing to compare between bundles. The answer -1 is
         // again a decoy: the expected 1 can only come from A being on platform 1 and B on 2.
         a.parent = b.parent = appA;
         b.base.platform = 2;
       }, -1, 1},
      {"only A has a parent: B in a framework ranks first", [&](QBPluginData& a, QBPluginData& b) {
         // A plug-in without a parent wins when it lies in a framework. Both records are otherwise
         // equal, so the flag alone makes the difference, and the next case drops the flag to show
         // the fall back to the platform.
         a.parent = appA;
         b.pluginFlags = kQBPluginFlagIsInFramework;
       }, 0, -1},
      {"only A has a parent, B in no framework: the platform", [&](QBPluginData& a, QBPluginData& b) {
         a.parent = appA;
         b.base.platform = 2;
       }, 0, 1},
      {"only B has a parent: A in a framework ranks first", [&](QBPluginData& a, QBPluginData& b) {
         b.parent = appA;
         a.pluginFlags = kQBPluginFlagIsInFramework;
       }, 0, 1},
      {"neither platform is HaldenOS", [](QBPluginData& a, QBPluginData& b) {
         // Platform 1 is the only one that is preferred. Between 2 and 6 neither ranks higher, so
         // the result is a tie and not an order by number.
         a.base.platform = 2;
         b.base.platform = 6;
       }, 0, 0},
  };
  for (const auto& c : cases) {
    QBPluginData a = plugin("com.example.a"), b = plugin("com.example.b");
    if (c.change) c.change(a, b);
    gAnswer = c.bundles;
    // The comparison takes unit IDs and reads the records from the table, so both have to be
    // stored first.
    const QBPluginID ua = db_.addUnit(db_.schema().pluginTable, a), ub = db_.addUnit(db_.schema().pluginTable, b);
    EXPECT_EQ(_QBPluginComparePriority_BindableComparitor(db_, ua, ub), c.expected) << c.name;
    // The comparison must be antisymmetric, or the order of a binding list would depend on which
    // unit was passed first. Negating promotes to int, so the cast brings the value back to the
    // type the function returns.
    EXPECT_EQ(_QBPluginComparePriority_BindableComparitor(db_, ub, ua), int8_t(-c.expected)) << c.name << ", reversed";
  }
  // IDs 400 and 401 above the last unit made stand for missing records. A missing unit ranks below
  // an existing one on either side, and when both are missing the answer is the one for a missing
  // A, not a tie.
  const QBPluginID any = db_.addUnit(db_.schema().pluginTable, plugin("com.example.c"));
  EXPECT_EQ(_QBPluginComparePriority_BindableComparitor(db_, any + 400, any), -1) << "A missing";
  EXPECT_EQ(_QBPluginComparePriority_BindableComparitor(db_, any, any + 400), 1) << "B missing";
  EXPECT_EQ(_QBPluginComparePriority_BindableComparitor(db_, any + 400, any + 401), -1) << "both missing";
}

// ---- Adding and removing -----------------------------------------------------------------

TEST_F(PluginTest, AddingBindsEveryKeyAndRemovingTakesBackEverythingTheUnitOwns) {
  std::vector<VXStoreUnitID> removedTypes;
  static std::vector<VXStoreUnitID>* gRemoved;
  // Assigned in a statement of its own and not as the static's initialiser, which would run only
  // once per process. When the test is repeated, the pointer then follows the new vector instead
  // of keeping the address of the old one.
  gRemoved = &removedTypes;
  Quaybell::TypeServices types;
  types._JWTypeRemove = [](_QBDatabase*, VXStoreUnitID unit) -> OSStatus {
    gRemoved->push_back(unit);
    return 0;
  };
  qbtest::ScopedHooks<Quaybell::TypeServices> fake(types);

  // The four identifier texts and the UUID all differ, so each binding can be traced to the field
  // it came from. Identifier and effective identifier share one map; the point's name and its raw
  // identifier share another.
  QBPluginData data = plugin("com.example.share", "8C1A2E1E-0000-4000-8000-000000000001");
  data.effectiveIdentifier = str("com.example.base");
  data.rawExtensionPointIdentifier = str("com.example.raw-point");
  data.extensionPointName = str("com.example.point-name");
  data.base.infoDictionary = _QBPlistAdd(db_, plisttest::dictionary("{ A = 1; }").get());
  data.base.entitlements = _QBPlistAdd(db_, plisttest::dictionary("{ B = 1; }").get());
  data.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark("/Apps/Share.appex").get(), nullptr);
  // 41 and 42 are plain numbers, not units of the type table. The replaced hook only records them,
  // so no type records have to exist.
  const uint32_t typeUnits[] = {41, 42};
  data.types = _VXArrayCreate(db_.store(), typeUnits, 2, nullptr);
  const QBPluginID unit = add(data);
  // plugin() leaves the registration time at zero, so a value other than zero shows that adding
  // the unit stamps it.
  EXPECT_NE(_QBGetPlugin(db_, unit)->base.registrationTime, 0);

  const struct {
    QBBindingMapID map;
    const char* key;
  } keys[] = {{kQBBindingMapPluginBundleID, "com.example.share"},
              {kQBBindingMapPluginBundleID, "com.example.base"},
              {kQBBindingMapPluginProtocol, "com.example.point-name"},
              {kQBBindingMapPluginProtocol, "com.example.raw-point"},
              {kQBBindingMapPluginUUID, "8C1A2E1E-0000-4000-8000-000000000001"}};
  for (const auto& k : keys) EXPECT_EQ(bound(k.map, k.key), std::vector<uint32_t>{unit}) << k.key;

  // The bundle table removes plug-ins through the plug-in contract.
  Quaybell::pluginServices()._QBPluginRemove(db_, unit);
  EXPECT_EQ(_QBGetPlugin(db_, unit), nullptr);
  for (const auto& k : keys) EXPECT_TRUE(bound(k.map, k.key).empty()) << k.key;
  EXPECT_EQ(removedTypes, (std::vector<VXStoreUnitID>{41, 42})) << "its declared types go through the types contract";
  // data is the test's own copy, so it still holds the IDs after the record is gone. Each of the
  // three must now lead nowhere; otherwise removing plug-ins would leave their dictionaries and
  // bookmarks behind in the store.
  EXPECT_EQ(_QBPlistGet(db_, data.base.infoDictionary), nullptr);
  EXPECT_EQ(_QBPlistGet(db_, data.base.entitlements), nullptr);
  EXPECT_EQ(_QBAliasGet(db_, data.base.bookmark), nullptr);

  // Removing must put up with a unit already removed, the zero ID and a null database. There is no
  // result to check for these calls: the test passes them by getting through.
  _QBPluginRemove(db_, unit);  // no such unit: nothing
  _QBPluginRemove(db_, 0);
  _QBPluginRemove(nullptr, unit);
  EXPECT_EQ(_QBPluginAdd(nullptr, data), 0u);
  EXPECT_EQ(_QBGetPlugin(nullptr, unit), nullptr);
}

TEST_F(PluginTest, AFailedBindingEndsTheChainAndKeepsTheUnit) {
  // The bindings are made in a fixed order, identifier first, and the first failure stops the
  // rest. add() still gets a unit ID and the record stays readable by it, but neither the point's
  // name nor the UUID leads to it.
  QBPluginData data = plugin("", "8C1A2E1E-0000-4000-8000-000000000002");  // no identifier: the first binding fails
  data.extensionPointName = str("com.example.lonely-point");
  const QBPluginID unit = add(data);
  EXPECT_NE(_QBGetPlugin(db_, unit), nullptr);
  EXPECT_TRUE(bound(kQBBindingMapPluginProtocol, "com.example.lonely-point").empty());
  EXPECT_TRUE(bound(kQBBindingMapPluginUUID, "8C1A2E1E-0000-4000-8000-000000000002").empty());
}

// ---- Finding ---------------------------------------------------------------------------

TEST_F(PluginTest, EachLookUpOptionAndArgumentFindsItsPlugIn) {
  extensionPoint("com.example.point", 1);
  extensionPoint("com.example.point", 6);  // WenOS plug-ins' points
  const QBContainerID unmounted = container(kQBContainerFlagLocal, kQBContainerStateNotMounted);
  const QBContainerID translocated = container(kQBContainerFlagLocal | kQBContainerFlagTranslocationMount,
                                               kQBContainerStateMounted);

  const QBPluginID share = add(plugin("com.example.share", "UUID-SHARE"));
  QBPluginData overrideData = plugin("com.example.share.override", "UUID-OVERRIDE");
  overrideData.effectiveIdentifier = str("com.example.share");
  overrideData.pluginFlags = kQBPluginFlagIsOverride;
  // Class 5 against the default 0 puts the override behind com.example.share in rank. When option
  // 1 returns the override, rank cannot be the cause, so the preference itself is being tested.
  overrideData.base.containingDirectoryClass = 5;  // ranks below the plug-in it overrides
  const QBPluginID override = add(overrideData);
  QBPluginData gone = plugin("com.example.gone");
  gone.base.container = unmounted;
  add(gone);
  QBPluginData moved = plugin("com.example.moved");
  moved.base.container = translocated;
  add(moved);
  QBPluginData wen = plugin("com.example.wen");
  // Two facts are tested with this unit: platform 1 must not find it while 2 must, and option 2
  // must accept it through the point registered for 6, although no point is registered for 2.
  wen.base.platform = 2;
  const QBPluginID wenUnit = add(wen);
  QBPluginData lost = plugin("com.example.lost");
  lost.rawExtensionPointIdentifier = str("com.example.unregistered-point");
  const QBPluginID lostUnit = add(lost);
  QBPluginData hidden = plugin("com.example.hidden");
  // The flag is set by hand with no override in the database. It makes the plug-in invalid, which
  // only option 4 asks about, so the same look-up finds it without that option.
  hidden.pluginFlags = kQBPluginFlagHasOverride;
  const QBPluginID hiddenUnit = add(hidden);
  QBPluginData renamed = plugin("com.example.renamed");
  // identifier stays com.example.renamed while the bundle identifier differs. The look-up by the
  // former must succeed, so a candidate is not to be thrown out because its exactIdentifier is
  // another text.
  renamed.base.exactIdentifier = str("com.example.renamed.bundle");
  const QBPluginID renamedUnit = add(renamed);
  QBPluginData located = plugin("com.example.located");
  // The test creates nothing under /Apps. The look-up by node has to work from the path recorded
  // in the bookmark, not from a bundle on disk.
  located.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark("/Apps/Tool.app/PlugIns/Located.appex").get(), nullptr);
  const QBPluginID locatedUnit = add(located);

  kr::Ref<FSNode> locatedNode = FSNode::nodeWithPath(KRSTR("/Apps/Tool.app/PlugIns/Located.appex"), 0, nullptr);
  kr::Ref<FSNode> elsewhere = FSNode::nodeWithPath(KRSTR("/Apps/Other.appex"), 0, nullptr);
  ASSERT_TRUE(locatedNode && elsewhere);
  // A number in place of the identifier: the argument is an untyped reference, so the look-up has
  // to check its type before treating it as a string. The result must be the ordinary not-found
  // error.
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &share));

  // An expected value of 0 means that nothing is found and error -10814 is given. Platform 0 and
  // 0xFFFFFFFF both leave the platform open: the platform 2 plug-in is found with either. A node
  // serves as fallback only if nothing is bound under the identifier.
  const struct {
    const char* name;
    KRTypeRef uuid;
    KRTypeRef identifier;
    QBPluginFindOptions options;
    const FSNode* node;
    uint32_t platform;
    QBPluginID expected;
  } cases[] = {
      {"by identifier, overrides passed over", nullptr, KRSTR("com.example.share"), 0, nullptr, 0, share},
      {"option 1 prefers the override whatever its rank", nullptr, KRSTR("com.example.share"), 1, nullptr, 0, override},
      {"an override by its own identifier without option 1", nullptr, KRSTR("com.example.share.override"), 0, nullptr, 0, 0},
      {"an override by its own identifier with option 1", nullptr, KRSTR("com.example.share.override"), 1, nullptr, 0,
       override},
      {"by UUID", KRSTR("UUID-SHARE"), nullptr, 0, nullptr, 0, share},
      {"UUID and identifier: the UUID's units, tested for both", KRSTR("UUID-SHARE"), KRSTR("com.example.wen"), 0,
       nullptr, 0, 0},
      {"UUID and identifier that agree", KRSTR("UUID-SHARE"), KRSTR("com.example.share"), 0, nullptr, 0, share},
      {"an unmounted volume", nullptr, KRSTR("com.example.gone"), 0, nullptr, 0, 0},
      {"a translocation mount", nullptr, KRSTR("com.example.moved"), 0, nullptr, 0, 0},
      {"another platform", nullptr, KRSTR("com.example.wen"), 0, nullptr, 1, 0},
      {"its platform", nullptr, KRSTR("com.example.wen"), 0, nullptr, 2, wenUnit},
      {"all ones: any platform", nullptr, KRSTR("com.example.wen"), 0, nullptr, 0xFFFFFFFF, wenUnit},
      {"option 2: a WenOS plug-in's point registered for platform 6", nullptr, KRSTR("com.example.wen"), 2, nullptr, 0,
       wenUnit},
      {"option 2: an unregistered point", nullptr, KRSTR("com.example.lost"), 2, nullptr, 0, 0},
      {"without option 2 the point is not asked", nullptr, KRSTR("com.example.lost"), 0, nullptr, 0, lostUnit},
      {"option 4: an invalid plug-in", nullptr, KRSTR("com.example.hidden"), 4, nullptr, 0, 0},
      {"without option 4 validity is not asked", nullptr, KRSTR("com.example.hidden"), 0, nullptr, 0, hiddenUnit},
      {"bound under its identifier, whatever its bundle identifier", nullptr, KRSTR("com.example.renamed"), 0, nullptr,
       0, renamedUnit},
      {"an identifier nothing is bound under", nullptr, KRSTR("com.example.none"), 0, nullptr, 0, 0},
      {"an identifier that is no string", nullptr, number.get(), 0, nullptr, 0, 0},
      {"nothing asked", nullptr, nullptr, 0, nullptr, 0, 0},
      {"by the recorded path of its bundle", nullptr, nullptr, 0, locatedNode.get(), 0, locatedUnit},
      {"an unbound identifier falls back to the path", nullptr, KRSTR("com.example.none"), 0, locatedNode.get(), 0,
       locatedUnit},
      {"a path on another platform", nullptr, nullptr, 0, locatedNode.get(), 2, 0},
      {"a path no plug-in records", nullptr, nullptr, 0, elsewhere.get(), 0, 0},
      {"a bound identifier never falls back to the path", nullptr, KRSTR("com.example.gone"), 0, locatedNode.get(), 0, 0},
  };
  for (const auto& c : cases) {
    // Unit and error are new for each case, so a result of the case before cannot make this one
    // pass.
    QBPluginID unit = 0;
    kr::Ref<const RZError> error;
    const QBPluginData* data =
        _QBPluginFindWithPlatformInfo(db_, c.uuid, c.identifier, c.options, c.node, c.platform, &unit, &error);
    if (!c.expected) {
      EXPECT_EQ(data, nullptr) << c.name;
      EXPECT_TRUE(error && error->code() == -10814) << c.name;
      continue;
    }
    EXPECT_EQ(unit, c.expected) << c.name;
    // Compares pointers, not contents: the look-up must hand out the record in the database
    // itself, the same one _QBGetPlugin gives for the unit.
    EXPECT_EQ(data, _QBGetPlugin(db_, c.expected)) << c.name;
  }
  QBPluginID unit = 0;
  EXPECT_EQ(_QBPluginFindWithInfo(db_, nullptr, KRSTR("com.example.wen"), 0, nullptr, &unit, nullptr),
            _QBGetPlugin(db_, wenUnit))
      << "the any-platform form";
}

TEST_F(PluginTest, NothingFoundIsTheNotFoundErrorNamingWhatWasAsked) {
  kr::Ref<FSNode> node = FSNode::nodeWithPath(KRSTR("/Apps/Nowhere.appex"), 0, nullptr);
  // The rows take away one argument at a time to show which one the error names: the identifier
  // before the UUID, the UUID before the node's path, and "UNKNOWN" when nothing was given. The
  // first row passes all three and must report com.example.none.
  const struct {
    KRTypeRef uuid;
    KRTypeRef identifier;
    const FSNode* node;
    const char* key;
  } cases[] = {
      {KRSTR("UUID-NONE"), KRSTR("com.example.none"), node.get(), "com.example.none"},
      {KRSTR("UUID-NONE"), nullptr, node.get(), "UUID-NONE"},
      {nullptr, nullptr, node.get(), "/Apps/Nowhere.appex"},
      {nullptr, nullptr, nullptr, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    kr::Ref<const RZError> error;
    // The unit result is optional too: null is passed for it here and for the error in the last
    // check, and the look-up must write to neither.
    EXPECT_EQ(_QBPluginFindWithInfo(db_, c.uuid, c.identifier, 0, c.node, nullptr, &error), nullptr);
    ASSERT_TRUE(error) << c.key;
    EXPECT_EQ(error->code(), -10814);
    EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain));
    EXPECT_EQ(textOf(static_cast<KRStringRef>(static_cast<KRTypeRef>(error->userInfoValue(RZDebugDescriptionErrorKey)))),
              "Unable to find this application extension record in the Quaybell database.");
    EXPECT_EQ(textOf(static_cast<KRStringRef>(static_cast<KRTypeRef>(error->userInfoValue(KRSTR("SK"))))), c.key);
    EXPECT_NE(error->userInfoValue(KRSTR("IS")), nullptr);
  }
  EXPECT_EQ(_QBPluginFindWithInfo(db_, nullptr, KRSTR("com.example.none"), 0, nullptr, nullptr, nullptr), nullptr)
      << "no error asked for";
}

TEST_F(PluginTest, AnUnreadablePlugInOfTheMapIsLoggedAndPassedOver) {
  const QBPluginID unit = add(plugin("com.example.share"));
  QBPluginData orphan = plugin("com.example.share");
  orphan.base.container = mounted_ + 400;  // no such container
  // Version 9.0.0 against 1.0.0 puts the orphan at the head of the list. Behind the readable
  // plug-in it would never be reached, as the look-up would already have its answer; the assertion
  // on the order below guards this premise.
  orphan.base.version = _QBMakeVersionNumber(9, 0, 0);  // ranks first
  const QBPluginID orphanUnit = add(orphan);
  ASSERT_EQ(bound(kQBBindingMapPluginBundleID, "com.example.share"), (std::vector<uint32_t>{orphanUnit, unit}));
  // Opened only after both units are added, so the messages checked come from the look-up and not
  // from the set-up.
  Log::CaptureSink sink;
  QBPluginID found = 0;
  EXPECT_NE(_QBPluginFindWithInfo(db_, nullptr, KRSTR("com.example.share"), 0, nullptr, &found, nullptr), nullptr);
  EXPECT_EQ(found, unit);
  EXPECT_TRUE(logged(sink, "Quaybell: Failed to find containerData for plugin "));
  EXPECT_TRUE(logged(sink, " <unitID:" + std::to_string(orphanUnit) + ">"));
}

// ---- Validity ---------------------------------------------------------------------------

TEST_F(PluginTest, EveryValidityTestGivesItsReason) {
  qbtest::TemporaryFolder answers;
  // Domain 122 is answered with 4. A predicate that accepts only 2 therefore fails, and one that
  // accepts 2 or 4 holds; the eligibility rows below are built on these numbers.
  std::ofstream(answers / "answers.plist") << xmlPlist("<key>122</key><integer>4</integer>");
  qbtest::ScopedEnvironment environment{{"QB_ELIGIBILITY_DIR", answers.path()}, {"QB_FEATURE_FLAGS", "Kit/on,Kit/off=0"}};
  __QBDefaultsGetSharedInstance()->setHasServer(false);  // the eligibility cache answers from the file

  static bool gHidden;
  Quaybell::SettingsServices settings;
  settings.Capability_getValueForURLPropertyForBundle = [](KRStringRef key, _QBDatabase*, const QBBundleData*,
                                                           QBBundleID, kr::Ref<const RZError>*) -> std::optional<bool> {
    // Checks that the validity test asks for the right property. The answer is the same for
    // whichever bundle is passed, so the loop has to switch it for each case.
    EXPECT_EQ(textOf(key), "_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey");
    return gHidden;
  };
  qbtest::ScopedHooks<Quaybell::SettingsServices> fakeSettings(settings);
  // Starts from a copy of the services in force and replaces two entries, so the others keep
  // working. The rating 900 and the identifier com.example.restricted are the two values these
  // hooks refuse.
  Quaybell::SecurityServices security = Quaybell::securityServices();
  security.QBApplicationRestrictionsManager_isRatingAllowed = [](uint64_t rating) -> Boolean { return rating != 900; };
  security.QBApplicationRestrictionsManager_isApplicationRestricted = [](KRStringRef identifier, uint64_t) -> Boolean {
    return textOf(identifier) == "com.example.restricted";
  };
  qbtest::ScopedHooks<Quaybell::SecurityServices> fakeSecurity(security);

  containertest::ScopedClock clock(700000000 + 60);  // the translocation mount's state is fresh
  const QBContainerID unmounted = container(kQBContainerFlagLocal, kQBContainerStateNotMounted);
  const QBContainerID unknown = container(kQBContainerFlagLocal, kQBContainerStateUnknown);  // its check fails: no registration
  const QBContainerID translocated =
      container(kQBContainerFlagLocal | kQBContainerFlagTranslocationMount, kQBContainerStateMounted);
  // The body is inserted as property list text in brace notation, so strings inside it need their
  // own escaped quotes.
  const auto predicate = [&](const char* key, const char* body) {
    return _QBPlistAdd(db_, plisttest::dictionary(std::string("{ ") + key + " = " + body + "; }").get());
  };
  // Written as XML because the flags need boolean values, which the brace notation of predicate()
  // cannot express. For the same reason installPredicate gives its answers as XML integers.
  const auto flagPredicate = [&](const char* flags) {
    return _QBPlistAdd(db_, plisttest::dictionary(xmlPlist(std::string("<key>QBRequiredFeatureFlags</key><dict>") +
                                                           flags + "</dict>")).get());
  };
  // Accepting the answers of domain 122.
  const auto installPredicate = [&](const char* answers) {
    return _QBPlistAdd(db_, plisttest::dictionary(xmlPlist(std::string("<key>QBEligibilityInstallPredicate</key>"
                                                                       "<dict><key>Conditions</key><dict><key>122</key>"
                                                                       "<array>") +
                                                           answers + "</array></dict></dict>")).get());
  };
  // An empty reason stands for a valid plug-in. Options and filter come last with defaults, so
  // only the rows that test them have to name them.
  struct Case {
    const char* name;
    std::function<void(QBPluginData&)> plugin;
    std::function<void(QBBundleData&)> parent;  // none: a stand-alone plug-in
    std::string reason;
    uint32_t options = 0;
    QBPluginFilter filter = {};
  };
  const Case cases[] = {
      {"a stand-alone plug-in on a mounted volume", {}, {}, ""},
      {"no container", [](QBPluginData& p) { p.base.container = 0; }, {}, "No container set for plugin"},
      {"a missing container", [&](QBPluginData& p) { p.base.container = mounted_ + 400; }, {},
       "No container data for plugin"},
      {"an unreadable state", [&](QBPluginData& p) { p.base.container = unknown; }, {},
       "_QBContainerCheckState() returned " + std::to_string(Quaybell::kHookAbsentStatus)},
      {"an unmounted volume", [&](QBPluginData& p) { p.base.container = unmounted; }, {}, "Container state is -1"},
      {"a translocation mount", [&](QBPluginData& p) { p.base.container = translocated; }, {},
       "Plugin container is translocation mount"},
      {"an overridden plug-in", [](QBPluginData& p) { p.pluginFlags = kQBPluginFlagHasOverride; }, {}, "Has override"},
      {"garbage-collected code", [](QBPluginData& p) { p.base.flags = kQBBundleBaseFlagRequiresObjCGarbageCollection; },
       {}, "Requires GC"},
      {"refused by the filter", {}, {}, "Rejected by filter block", 0,
       [](KRStringRef identifier, KRDictionaryRef entitlements) {
         // Refuses only when it is given the effective identifier together with the loaded
         // entitlements. The expected rejection thus proves both arguments. The next row clears
         // the effective identifier and shows that the plug-in's own identifier is passed instead.
         return !(textOf(identifier) == "com.example.base" && entitlements &&
                  KRDictionaryContainsKey(entitlements, KRSTR("Sandboxed")));
       }},
      {"accepted by the filter", [](QBPluginData& p) { p.effectiveIdentifier = 0; }, {}, "", 0,
       [](KRStringRef identifier, KRDictionaryRef) { return textOf(identifier) == "com.example.ext"; }},
      {"a parent app in order", {}, [](QBBundleData&) {}, ""},
      {"a missing parent", [](QBPluginData& p) { p.parent = 0x7777; }, {}, "Invalid parent app 7777"},
      {"a parent in the trash", {}, [](QBBundleData& b) { b._bundleFlags = kQBBundleFlagInTrash; },
       "Parent app is in an unsupported location"},
      {"a placeholder parent", {}, [](QBBundleData& b) { b._bundleFlags = kQBBundleFlagPlaceholder; },
       "Parent app is a placeholder"},
      {"a parent with a parallel placeholder", {},
       [](QBBundleData& b) { b._bundleFlags = kQBBundleFlagHasParallelPlaceholder; },
       "Parent app has a parallel placeholder"},
      {"a parallel placeholder accepted by option 1", {},
       [](QBBundleData& b) { b._bundleFlags = kQBBundleFlagHasParallelPlaceholder; }, "", 1},
      {"an unknown plug-in platform", [](QBPluginData& p) { p.base.platform = 3; }, [](QBBundleData&) {},
       "Plugin invalid plugin platform 3 on platform 1"},
      {"a WenOS plug-in", [](QBPluginData& p) { p.base.platform = 2; }, [](QBBundleData&) {}, ""},
      {"an unsupported region", {}, [&](QBBundleData& b) {
         // The content flag says that the key is present and the dictionary supplies it, so these
         // rows set both. One row further down sets the feature flag bit without a dictionary, and
         // the parent then counts as enabled.
         b._plistContentFlags = kQBPlistContentHasSupportedRegions;
         b.base.infoDictionary = predicate("QBSupportedRegions", "(\"ZZ-NOWHERE\")");
       }, "Current region is not supported by parent app"},
      {"an ineligible parent", {}, [&](QBBundleData& b) {
         // The predicate accepts only 2 and the file answers 4, so the parent is ineligible. The
         // next row accepts 2 and 4 and passes on the same answer.
         b._plistContentFlags = kQBPlistContentHasInstallOrUninstallPredicate;
         b.base.infoDictionary = installPredicate("<integer>2</integer>");
       }, "Parent app is ineligible"},
      {"an eligible parent", {}, [&](QBBundleData& b) {
         b._plistContentFlags = kQBPlistContentHasInstallOrUninstallPredicate;
         b.base.infoDictionary = installPredicate("<integer>2</integer><integer>4</integer>");
       }, ""},
      {"an unparsable predicate counts as eligible", {}, [&](QBBundleData& b) {
         b._plistContentFlags = kQBPlistContentHasInstallOrUninstallPredicate;
         // Conditions is a plain value where a dictionary is expected, so no predicate can be made
         // from it. An unreadable predicate must not block the plug-in.
         b.base.infoDictionary = predicate("QBEligibilityInstallPredicate", "{ Conditions = 3; }");
       }, ""},
      {"a parent disabled by a feature flag", {}, [&](QBBundleData& b) {
         b._plistContentFlags = kQBPlistContentHasFeatureFlagPredicate;
         // The environment sets Kit/off to 0 while the predicate wants it true, so the parent is
         // disabled. In the next row both flags want what the environment gives: Kit/on true and
         // Kit/off false.
         b.base.infoDictionary = flagPredicate("<key>Kit/off</key><true/>");
       }, "Parent app is disabled by feature flag"},
      {"a parent whose flags are on", {}, [&](QBBundleData& b) {
         b._plistContentFlags = kQBPlistContentHasFeatureFlagPredicate;
         b.base.infoDictionary = flagPredicate("<key>Kit/on</key><true/><key>Kit/off</key><false/>");
       }, ""},
      {"a flag predicate that is missing counts as enabled", {},
       [&](QBBundleData& b) { b._plistContentFlags = kQBPlistContentHasFeatureFlagPredicate; }, ""},
      {"a parent hidden by system preference", {},
       [](QBBundleData& b) { b.systemHiddenFlags = kQBBundleCapabilityCapable; },
       "Parent app is hidden by system preference"},
      {"a restricted rating", {}, [](QBBundleData& b) { b.ratingRank = 900; }, "Blocked by Ruleforge"},
      {"a restricted identifier", {}, [&](QBBundleData& b) { b.base.exactIdentifier = db_.string("com.example.restricted"); },
       "Blocked by Ruleforge"},
      {"an always-available parent is not asked about restrictions", {}, [](QBBundleData& b) {
         // 900 is the rating the hook refuses, and the row above with the same rating is blocked.
         // Here the always-available flag keeps the question from being asked.
         b.ratingRank = 900;
         b._bundleFlags = kQBBundleFlagAlwaysAvailable;
       }, ""},
  };
  for (const Case& c : cases) {
    QBPluginData data = plugin("com.example.ext");
    data.effectiveIdentifier = str("com.example.base");
    data.base.entitlements = _QBPlistAdd(db_, plisttest::dictionary("{ Sandboxed = 1; }").get());
    // The order matters: the parent is linked first and the plug-in's own change runs after it, so
    // a row can replace any default. The missing-parent row sets 0x7777 this way, and the reason
    // prints it in hexadecimal as 7777.
    if (c.parent) data.parent = parent(c.parent);
    if (c.plugin) c.plugin(data);
    // The hook would hide whichever parent it is asked about, so it answers true only in the one
    // row that expects this reason.
    gHidden = c.reason == "Parent app is hidden by system preference";
    const QBPluginID unit = db_.addUnit(db_.schema().pluginTable, data);
    EXPECT_EQ(reason(unit, _QBGetPlugin(db_, unit), c.filter, c.options), c.reason) << c.name;
  }
  EXPECT_EQ(reason(0, nullptr), "No plugin data pointer");
}

TEST_F(PluginTest, AnUnanswerablePredicateIsLoggedAndTheParentCountsAsEligible) {
  // An answers file anybody may write is not trusted: no domain can be answered.
  qbtest::TemporaryFolder answers;
  std::ofstream(answers / "answers.plist") << xmlPlist("<key>122</key><integer>4</integer>");
  // Had the file been read, its answer 4 would satisfy the predicate as well and the reason would
  // be just as empty. Only the log message checked at the end tells the two outcomes apart.
  std::filesystem::permissions(answers / "answers.plist", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  qbtest::ScopedEnvironment environment{{"QB_ELIGIBILITY_DIR", answers.path()}};
  __QBDefaultsGetSharedInstance()->setHasServer(false);
  // An answer an earlier test left in the process's cache would be taken.
  ASSERT_TRUE(qbtest::dropCachedEligibilityAnswers());
  QBPluginData data = plugin("com.example.ext");
  data.parent = parent([&](QBBundleData& b) {
    b._plistContentFlags = kQBPlistContentHasInstallOrUninstallPredicate;
    b.base.infoDictionary = _QBPlistAdd(
        db_, plisttest::dictionary(xmlPlist("<key>QBEligibilityInstallPredicate</key><dict><key>Conditions</key><dict>"
                                            "<key>122</key><array><integer>4</integer></array></dict></dict>"))
                 .get());
  });
  const QBPluginID unit = db_.addUnit(db_.schema().pluginTable, data);
  Log::CaptureSink sink;
  EXPECT_EQ(reason(unit, _QBGetPlugin(db_, unit)), "");
  char expected[96];
  // The text ends before the error description, which is not part of the check. It takes 41
  // characters, up to 16 hexadecimal digits, a colon and a space, so 60 bytes with the terminator
  // fit in the 96.
  std::snprintf(expected, sizeof expected, "Couldn't check eligibility of parent app %llx: ",
                static_cast<unsigned long long>(data.parent));
  EXPECT_TRUE(logged(sink, expected));
}

// ---- Extension points -------------------------------------------------------------------

TEST_F(PluginTest, TheExtensionPointIsLookedUpForThePlugInsPlatform) {
  const QBPlistID sdk = _QBPlistAdd(db_, plisttest::dictionary("{ Shared = (a); }").get());
  // Registered for platform 6 only. The platform 2 plug-in must find it and the platform 1 plug-in
  // must not, although both name the same point.
  extensionPoint("com.example.point", 6, sdk);
  QBPluginData wen = plugin("com.example.wen");
  wen.base.platform = 2;
  const QBPluginID wenUnit = add(wen);
  const QBPluginID halden = add(plugin("com.example.halden"));

  // The record is left null here and passed in for the other unit below: the check can read it
  // from the unit ID by itself.
  EXPECT_TRUE(_QBPluginCheckExtensionPoint(db_, wenUnit, nullptr, nullptr)) << "platform 2 reads as 6";
  EXPECT_EQ(_QBPluginGetSDKDictionaryDataUnit(db_, wenUnit, nullptr), sdk);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBPluginCheckExtensionPoint(db_, halden, _QBGetPlugin(db_, halden), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -10814);
  // Zero is the answer both for a plug-in whose point is not registered and, in the next line, for
  // a unit that does not exist, so callers need not tell the two apart.
  EXPECT_EQ(_QBPluginGetSDKDictionaryDataUnit(db_, halden, nullptr), 0u);
  EXPECT_EQ(_QBPluginGetSDKDictionaryDataUnit(db_, halden + 400, nullptr), 0u);
}

// ---- Overrides ----------------------------------------------------------------------------

TEST_F(PluginTest, RemovingAnOverrideGivesTheOverriddenPlugInBackItsValidity) {
  QBPluginData base = plugin("com.example.share");
  // Both bits are set by hand. The framework bit has nothing to do with overrides and is there to
  // show that the removal clears single bits and does not reset the whole field.
  base.pluginFlags = kQBPluginFlagHasOverride | kQBPluginFlagIsInFramework;
  const QBPluginID baseUnit = add(base);
  QBPluginData overrideData = plugin("com.example.share.mine");
  // The effective identifier names the plug-in being overridden. It is the only link between the
  // two records, so the removal has to find the other unit through it.
  overrideData.effectiveIdentifier = str("com.example.share");
  overrideData.pluginFlags = kQBPluginFlagIsOverride;
  const QBPluginID overrideUnit = add(overrideData);
  EXPECT_EQ(reason(baseUnit, _QBGetPlugin(db_, baseUnit)), "Has override");

  _QBPluginRemove(db_, overrideUnit);
  EXPECT_EQ(_QBGetPlugin(db_, baseUnit)->pluginFlags, kQBPluginFlagIsInFramework) << "only the override bits go";
  EXPECT_EQ(reason(baseUnit, _QBGetPlugin(db_, baseUnit)), "");

  // Removing a plug-in that is no override leaves others alone.
  QBPluginData other = plugin("com.example.other");
  other.pluginFlags = kQBPluginFlagHasOverride;
  const QBPluginID otherUnit = add(other);
  QBPluginData notOverride = plugin("com.example.x");
  // Linked to com.example.other just as a real override would be, but without the override flag.
  // The flag on the other plug-in must survive, so the link alone is not enough to clear it.
  notOverride.effectiveIdentifier = str("com.example.other");
  _QBPluginRemove(db_, add(notOverride));
  EXPECT_EQ(_QBGetPlugin(db_, otherUnit)->pluginFlags, kQBPluginFlagHasOverride);
}

// ---- Unregistering and notifications -----------------------------------------------------------

class Observer {
 public:
  // The block runs on a queue of its own while the test waits on another thread, so the list is
  // touched only under the mutex. Construct the observer before the action that posts, or the
  // notification can be missed.
  explicit Observer(const char* name) {
    token_ = RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
        kr::makeString(name).get(), dispatch::Queue::serial("plug-in test observer"), [this](const RZNotification* notification) {
          std::lock_guard lock(mutex_);
          infos_.push_back(kr::Ref<KRDictionaryRef>(notification->userInfo()));
          changed_.notify_all();
        });
  }
  // The block holds a plain pointer to this object, so the registration must not outlive it. A
  // destructor's body runs before the members are destroyed, so the observer is removed while they
  // still exist.
  ~Observer() { RZDistributedNotificationCenter::defaultCenter()->removeObserver(token_.get()); }
  // The user infos seen once count have come or the wait ended.
  std::vector<kr::Ref<KRDictionaryRef>> await(size_t count, std::chrono::milliseconds wait) {
    // The predicate is tested before waiting, so notifications that came earlier count, and a
    // wake-up without a new one is ignored. After a timeout the list may be shorter than count, so
    // callers check its size. The copy is made under the lock.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return infos_.size() >= count; });
    return infos_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<kr::Ref<KRDictionaryRef>> infos_;
  kr::Ref<const RZObject> token_;
};

std::string entryValue(KRDictionaryRef payload, const char* uuid, const char* key) {
  const auto entry = static_cast<KRDictionaryRef>(KRDictionaryGetValue(payload, kr::makeString(uuid).get()));
  if (!entry) return "<no entry>";
  return textOf(static_cast<KRStringRef>(KRDictionaryGetValue(entry, kr::makeString(key).get())));
}

TEST_F(PluginTest, UnregisteringTheLastPlugInEmptiesItsParentAndPostsItsEntry) {
  Observer observer("com.orvane.Quaybell.pluginsunregistered");
  // Without this the database would count as unseeded and no notification would be posted, so the
  // wait below would run out.
  _QBDatabaseSetSeeded(db_, true);
  QBPluginData data = plugin("com.example.share", "UUID-SHARE");
  data.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark("/Apps/Tool.app/PlugIns/Share.appex").get(), nullptr);
  data.base.version = _QBMakeVersionNumber(2, 1, 0);
  data.effectiveIdentifier = str("com.example.base");
  const QBPluginID first = db_.addUnit(db_.schema().pluginTable, data);
  QBPluginData second = plugin("com.example.second", "UUID-SECOND");
  const QBPluginID secondUnit = db_.addUnit(db_.schema().pluginTable, second);
  const uint32_t plugins[] = {first, secondUnit};
  const VXArrayID array = _VXArrayCreate(db_.store(), plugins, 2, nullptr);
  const QBBundleID app = parent([&](QBBundleData& b) { b.plugins = array; });
  // The bundle needs the IDs of its plug-ins and they need the ID of the bundle, so one side has
  // to come later. Plug-ins are stored first, then the list and the bundle, and last the parent
  // field alone is written into each plug-in.
  for (QBPluginID unit : {first, secondUnit}) {
    const QBBundleID parentUnit = app;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().pluginTable, unit, offsetof(QBPluginData, parent),
                                  sizeof parentUnit, &parentUnit),
              0);
  }
  // Fetches the bundle record anew on each call, since unregistering changes the store and a
  // pointer kept from before might no longer show the current record.
  const auto parentPlugins = [&] {
    return static_cast<const QBBundleData*>(VXStoreGetUnit(db_.store(), db_.schema().bundleTable, app, nullptr))->plugins;
  };

  EXPECT_EQ(_QBPluginUnregister(db_, first), 0);
  EXPECT_EQ(_QBGetPlugin(db_, first), nullptr);
  // With one of two plug-ins gone the list keeps its ID and shrinks from 2 to 1. Only when the
  // second goes does the bundle's field become 0.
  EXPECT_EQ(parentPlugins(), array);
  EXPECT_EQ(_VXArrayGetCount(db_.store(), array), 1u);
  EXPECT_EQ(_QBPluginUnregister(db_, secondUnit), 0);
  EXPECT_EQ(parentPlugins(), 0u) << "the last plug-in takes the list with it";
  EXPECT_EQ(_QBPluginUnregister(db_, secondUnit), 0) << "a unit that is gone";

  // Posts run on a concurrent queue: the two may arrive in either order.
  const std::vector<kr::Ref<KRDictionaryRef>> seen = observer.await(2, std::chrono::seconds(5));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& payload : seen) EXPECT_EQ(KRDictionaryGetCount(payload.get()), 1) << "one entry each";
  const auto value = [&](const char* uuid, const char* key) {
    for (const auto& payload : seen)
      if (std::string found = entryValue(payload.get(), uuid, key); found != "<no entry>") return found;
    return std::string("<no entry>");
  };
  EXPECT_EQ(value("UUID-SHARE", "_QBBundlePath"), "/Apps/Tool.app/PlugIns/Share.appex");
  EXPECT_EQ(value("UUID-SHARE", "KRBundleIdentifier"), "com.example.share");
  EXPECT_EQ(value("UUID-SHARE", "RZExtensionIdentifier"), "com.example.share");
  EXPECT_EQ(value("UUID-SHARE", "QBEffectiveIdentifier"), "com.example.base");
  // Version 2.1.0 is written as "2.1": the last zero is left out.
  EXPECT_EQ(value("UUID-SHARE", "KRBundleVersion"), "2.1");
  EXPECT_EQ(value("UUID-SECOND", "RZExtensionIdentifier"), "com.example.second");
  EXPECT_EQ(value("UUID-SECOND", "QBEffectiveIdentifier"), "<none>") << "absent values stay out";
}

TEST_F(PluginTest, NoNotificationIsPostedUnseededOrEmpty) {
  Observer observer("com.orvane.Quaybell.test-plugins");
  kr::Ref<KRMutableDictionaryRef> payload =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const QBPluginID unit = add(plugin("com.example.share", "UUID-SHARE"));
  QBPluginAddInfoToPayloadDict(db_, payload.get(), add(plugin("com.example.no-uuid")), false, false);
  EXPECT_EQ(KRDictionaryGetCount(payload.get()), 0) << "a plug-in without UUID adds nothing";

  _QBDatabaseSetSeeded(db_, true);
  // Posting needs two things, a seeded database and a payload with an entry, and each is taken
  // away once. This call is seeded but empty; the next one has an entry but is unseeded. Only the
  // last call has both.
  Quaybell::pluginServices().QBPluginSendNotification(db_, KRSTR("com.orvane.Quaybell.test-plugins"), payload.get());
  QBPluginAddInfoToPayloadDict(db_, payload.get(), unit, true, true);
  _QBDatabaseSetSeeded(db_, false);
  QBPluginSendNotification(db_, KRSTR("com.orvane.Quaybell.test-plugins"), payload.get());
  // Absence can only be shown within a time limit, so the test waits 300 milliseconds. The last
  // call then proves that the observer does receive this name, so the silence here was not a wrong
  // registration.
  EXPECT_TRUE(observer.await(1, std::chrono::milliseconds(300)).empty());

  _QBDatabaseSetSeeded(db_, true);
  QBPluginSendNotification(db_, KRSTR("com.orvane.Quaybell.test-plugins"), payload.get());
  EXPECT_EQ(observer.await(1, std::chrono::seconds(5)).size(), 1u) << "seeded with an entry";
}

TEST_F(PluginTest, RestrictedNewsWidgetsAndTrashedPlugInsStayOutOfPayloads) {
  static bool gRestricted = true;
  Quaybell::SecurityServices security = Quaybell::securityServices();
  security.QBApplicationRestrictionsManager_isAppExtensionRestricted = [](KRStringRef) -> Boolean { return gRestricted; };
  qbtest::ScopedHooks<Quaybell::SecurityServices> fake(security);
  testsupport::TempDir home;
  // A real folder, created on disk under a directory named .Trash, so the recorded path leads to
  // an existing item and the question about the trash gets an answer about an actual place.
  const std::filesystem::path trashed = home.path() / ".Trash" / "Old.appex";
  std::filesystem::create_directories(trashed);

  QBPluginData widget = plugin("com.orvane.News.Widget", "UUID-WIDGET");
  const QBPluginID widgetUnit = add(widget);
  QBPluginData old = plugin("com.example.old", "UUID-OLD");
  old.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark(trashed.string()).get(), nullptr);
  const QBPluginID oldUnit = add(old);

  const struct {
    const char* name;
    QBPluginID unit;
    bool skipTrashed, skipRestricted, restricted;
    bool added;
  } cases[] = {
      {"a restricted news widget, skipped", widgetUnit, false, true, true, false},
      {"a restricted news widget, not asked", widgetUnit, false, false, true, true},
      {"an unrestricted news widget", widgetUnit, false, true, false, true},
      {"a plug-in in the trash, skipped", oldUnit, true, false, false, false},
      {"a plug-in in the trash, not asked", oldUnit, false, false, false, true},
  };
  for (const auto& c : cases) {
    // Set before the call because the hook reads it at the moment it is asked. The rows that skip
    // nothing show that a restricted or trashed plug-in is still added when the caller does not
    // ask for the test.
    gRestricted = c.restricted;
    kr::Ref<KRMutableDictionaryRef> payload = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    Log::CaptureSink sink;
    QBPluginAddInfoToPayloadDict(db_, payload.get(), c.unit, c.skipTrashed, c.skipRestricted);
    EXPECT_EQ(KRDictionaryGetCount(payload.get()), c.added ? 1 : 0) << c.name;
    if (c.unit == widgetUnit && !c.added) {
      EXPECT_TRUE(logged(sink, " is restricted for notifications"));
    }
  }
  // The whole identifier is compared and case is ignored. A longer identifier that merely begins
  // with the right text is no match, and null gives false.
  const struct {
    KRStringRef identifier;
    bool news;
  } identifiers[] = {{KRSTR("com.orvane.news.widget"), true},
                     {KRSTR("COM.ORVANE.NEWS.WIDGET"), true},
                     {KRSTR("com.orvane.news.widget2"), false},
                     {nullptr, false}};
  for (const auto& i : identifiers) EXPECT_EQ(_QBIsNewsWidgetBundleIdentifier(i.identifier), i.news) << textOf(i.identifier);
}

// ---- Node and dump -------------------------------------------------------------------------

TEST_F(PluginTest, TheNodeIsTheRecordedPathWhenReachableElseTheResolvedAlias) {
  testsupport::TempDir folder;
  const std::filesystem::path bundle = folder.path() / "Share.appex";
  std::filesystem::create_directories(bundle);
  QBPluginData data = plugin("com.example.share");
  data.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark(bundle.string()).get(), nullptr);
  const QBPluginID unit = add(data);
  // The function returns a reference the caller owns, so it is adopted rather than retained a
  // second time.
  kr::Ref<FSNode> node = kr::adopt(_QBPluginCopyNode(db_, unit, nullptr));
  EXPECT_EQ(containertest::pathOf(node.get()), bundle.string());

  // The path expected afterwards is the same, though nothing is there any more: the node then
  // comes from the alias, and a deleted bundle can still be named.
  std::filesystem::remove(bundle);  // unreachable: the alias is resolved instead
  node = kr::adopt(_QBPluginCopyNode(db_, unit, nullptr));
  EXPECT_EQ(containertest::pathOf(node.get()), bundle.string());
  QBPluginData unrecorded = plugin("com.example.unrecorded");
  kr::Ref<const RZError> error;
  EXPECT_EQ(_QBPluginCopyNode(db_, add(unrecorded), &error), nullptr) << "no bookmark";
  EXPECT_EQ(_QBPluginCopyNode(db_, unit + 400, nullptr), nullptr);
}

TEST_F(PluginTest, TheDumpWritesEveryFieldInOrder) {
  const QBPlistID sdk = _QBPlistAdd(db_, plisttest::dictionary("{ Shared = (a); }").get());
  extensionPoint("com.example.point", 1, sdk);
  QBPluginData data = plugin("com.example.share", "UUID-SHARE");
  data.base.bundleName = str("Share");
  data.base.displayName = str("Share It");
  data.base.teamID = str("TEAM1");
  data.effectiveIdentifier = str("com.example.base");
  data.pluginFlags = kQBPluginFlagIsInFramework | kQBPluginFlagIsLegacyPlugin;
  data.base.flags = kQBBundleBaseFlagOrvaneInternal;
  data.base._sliceMask = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
  data.base.execSDKVersion = _QBMakeVersionNumber(14, 0, 0);
  data.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark("/Apps/Tool.app/PlugIns/Share.appex").get(), nullptr);
  data.base.infoDictionary = _QBPlistAdd(db_, plisttest::dictionary("{ A = 1; }").get());
  data.base.entitlements = _QBPlistAdd(db_, plisttest::dictionary("{ B = 1; }").get());
  data.parent = parent();
  const QBPluginID first = add(data);
  QBPluginData broken = plugin("com.example.broken");
  // Gives the dump a second plug-in with no container and a point that is not registered, beside
  // the first one, which has both.
  broken.base.container = 0;
  broken.rawExtensionPointIdentifier = str("com.example.unregistered");
  const QBPluginID second = add(broken);
  // Adding a unit stamps it with a registration time, which would make the dump differ from one
  // run to the next. A fixed value written over that field keeps the text comparable with the
  // golden file.
  for (QBPluginID unit : {first, second}) {
    const int32_t time = 700000000;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().pluginTable, unit, offsetof(QBPluginData, base.registrationTime),
                                  sizeof time, &time),
              0);
  }

  _QBDatabaseTableVisualizationFunctions hooks = _QBPluginGetVisualizationFunctions();
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  tablestest::Dump dump(db_);
  const VXStoreTableID table = db_.schema().pluginTable;
  EXPECT_EQ(textOf(kr::adopt(hooks.getSummary(&dump.context, table, first)).get()), "com.example.share");
  ASSERT_TRUE(hooks.display(&dump.context, table, first, dump.writer));
  dump.writer.separator('-', nullptr);
  ASSERT_TRUE(hooks.display(&dump.context, table, second, dump.writer));
  // Asked before the golden comparison, so a line written by mistake for the missing unit would
  // show up there as a difference.
  EXPECT_FALSE(hooks.display(&dump.context, table, second + 400, dump.writer)) << "a missing unit writes nothing";
  EXPECT_EQ(hooks.getSummary(&dump.context, table, second + 400), nullptr);
  qbtest::expectMatchesGolden(dump.written(), "Plugin-display.txt");

  QBPluginData unnamed = plugin("");
  // An empty text gives no identifier at all, so the summary has to fall back to the path recorded
  // in the bookmark.
  unnamed.base.bookmark = _QBAliasAdd(db_, containertest::pathBookmark("/Apps/Unnamed.appex").get(), nullptr);
  EXPECT_EQ(textOf(kr::adopt(hooks.getSummary(&dump.context, table, add(unnamed))).get()), "/Apps/Unnamed.appex")
      << "without identifier, the recorded path";
}

}  // namespace
