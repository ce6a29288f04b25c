// Extension-point units in a scratch database: adding and removing with
// their commits, the priority of declarations of one identifier, finding the
// declaration for a platform and parent (through the binding map, else the
// scan by name), the enumeration of one declaration of each (identifier,
// platform, parent), and the dump.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "DumpText.h"
#include "Log/Sink.h"
#include "PlistTestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/tables/QBAlias.h"
#include "ScratchDatabase.h"
#include "Source/base/BaseTestSupport.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/NotifyToken.h"
#include "tables/QBExtensionPointData.h"
#include "tables/QBPluginServices.h"
#include "Support/LogCapture.h"

namespace {

using Quaybell::notifyd::NotifyToken;

using qbtest::logged;

// Fixture that declares extension points in a scratch database and looks them up again. The point
// method builds a declaration, add stores it, and find returns the unit found or 0 while checking
// that status, unit and data agree. Tests that need an unusual declaration change the result of
// point before adding it. The commits method watches the database's update notification, so a test
// can see whether a call committed.
class ExtensionPointTest : public ::testing::Test {
 protected:
  void SetUp() override { qbtest::useOwnNotifyFolder(); }
  QBExtensionPointData point(const char* identifier, uint32_t platform, uint32_t parent, QBVersionNumber version) {
    QBExtensionPointData data{};
    // A null identifier leaves string 0, which is how a test makes a declaration that cannot be
    // bound.
    data.identifier = identifier ? db_.string(identifier) : 0;
    // The name is deliberately not the identifier. The fallback scan goes by name, so a
    // declaration made here is found by its identifier only through the binding map.
    data.name = db_.string("Point Name");
    data.platform = platform;
    data.parent = parent;
    data.version = version;
    return data;
  }
  QBExtensionPointID add(const char* identifier, uint32_t platform, uint32_t parent, QBVersionNumber version) {
    return _QBExtensionPointAdd(db_, point(identifier, platform, parent, version));
  }
  // A check registration for the database's update notification, which a
  // commit posts.
  NotifyToken commits() {
    // The notification name is derived from the session key, so it has to be asked of the very
    // database that will commit.
    kr::Ref<KRStringRef> name =
        __QBDefaultsGetSharedInstance()->databaseUpdateNotificationNameForSessionKey(db_.get()->sessionKey());
    NotifyToken token = NotifyToken::RegisterCheck(name.get());
    // Each check reports whether something was posted since the one before. This first one sets
    // the baseline, so a later true means a commit after this point.
    EXPECT_EQ(token.checkValue(), std::optional<bool>(false));
    return token;
  }
  QBExtensionPointID find(const char* identifier, uint32_t platform, uint32_t parent) {
    QBExtensionPointID unit = 0;
    const QBExtensionPointData* data = nullptr;
    const OSStatus status =
        _QBExtensionPointFindWithIdentifier(db_, kr::makeString(identifier).get(), platform, parent, &unit, &data);
    if (status != 0) {
      // Not found is the one failure turned into 0; any other status also fails the test.
      EXPECT_EQ(status, -10814);
      return 0;
    }
    // The pointer handed out has to be the store's own data for that unit, not merely equal
    // content.
    EXPECT_EQ(data, _QBGetExtensionPointData(db_, unit));
    return unit;
  }

  tablestest::ScratchDatabase db_;
};

TEST_F(ExtensionPointTest, TheDeclarationOfAPlatformAndParentIsFoundInPriorityOrder) {
  // Added before the versioned declaration of the same platform and parent, so the versioned one
  // cannot win just by coming first.
  const QBExtensionPointID unversioned = add("com.example.point", 1, 7, {});
  const QBExtensionPointID versioned = add("com.example.point", 1, 7, _QBMakeVersionNumber(2, 0, 0));
  const QBExtensionPointID otherParent = add("com.example.point", 1, 9, _QBMakeVersionNumber(1, 5, 0));
  const QBExtensionPointID handheld = add("com.example.point", 6, 0, _QBMakeVersionNumber(1, 0, 0));
  ASSERT_TRUE(unversioned && versioned && otherParent && handheld);
  // The helper leaves the registration time at zero, so a value here was stamped by the add.
  EXPECT_NE(_QBGetExtensionPointData(db_, versioned)->registrationTime, 0);
  // Parent 0 stands for any parent. On platform 1 the candidates are then no version, 2.0.0 and
  // 1.5.0, and 2.0.0 is expected; with parent 9 only the 1.5.0 declaration fits.
  const struct {
    const char* name;
    const char* identifier;
    uint32_t platform, parent;
    QBExtensionPointID expected;
  } cases[] = {
      {"the versioned declaration of the parent", "com.example.point", 1, 7, versioned},
      {"another parent", "com.example.point", 1, 9, otherParent},
      {"any parent: the highest priority of the platform", "com.example.point", 1, 0, versioned},
      {"platforms compare exactly: WenOS finds no platform 6 declaration", "com.example.point", 2, 0, 0},
      {"platform 6", "com.example.point", 6, 0, handheld},
      {"a parent without a declaration", "com.example.point", 1, 8, 0},
      {"an identifier the store does not hold", "com.example.none", 1, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.identifier, c.platform, c.parent), c.expected) << c.name;
  // Installed after the table of cases, so the message can only come from the single lookup that
  // follows.
  Log::CaptureSink sink;
  find("com.example.point", 1, 0);
  EXPECT_TRUE(logged(sink, "No extension point parent specified, returning first extension point found id: " +
                               std::to_string(versioned)));
  // String 0 finds nothing, and both output pointers may be null.
  EXPECT_EQ(_QBExtensionPointFindWithStringID(db_, 0, 1, 0, nullptr, nullptr), -10814);
}

TEST_F(ExtensionPointTest, PriorityRanksADeclaredVersionAboveNoneAndNewerAboveOlder) {
  const QBExtensionPointData none = point("p", 1, 0, {});
  const QBExtensionPointData alsoNone = point("p", 1, 0, {});
  const QBExtensionPointData one = point("p", 1, 0, _QBMakeVersionNumber(1, 0, 0));
  const QBExtensionPointData two = point("p", 1, 0, _QBMakeVersionNumber(2, 0, 0));
  // Differs from the other 2.0.0 declaration in platform and parent, yet the two compare equal:
  // priority looks at the version.
  const QBExtensionPointData otherTwo = point("p", 6, 3, _QBMakeVersionNumber(2, 0, 0));
  const struct {
    const char* name;
    const QBExtensionPointData *a, *b;
    // Positive when A ranks higher. Two separate declarations without a version give -1, not 0, so
    // a zero cannot be expected for such a pair.
    int8_t expected;
  } cases[] = {
      {"the same data", &one, &one, 0},        {"A missing", nullptr, &one, -1},
      {"B missing", &one, nullptr, 1},         {"both without version", &none, &alsoNone, -1},
      {"A without version", &none, &one, -1},  {"B without version", &one, &none, 1},
      {"A newer", &two, &one, 1},              {"A older", &one, &two, -1},
      {"equal versions", &two, &otherTwo, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_QBExtensionPointComparePriority(db_, c.a, c.b), c.expected) << c.name;
  const QBExtensionPointID a = _QBExtensionPointAdd(db_, two), b = _QBExtensionPointAdd(db_, one);
  // This form takes units and looks their data up itself; 2.0.0 against 1.0.0 gives 1, as in the
  // table.
  EXPECT_EQ(_QBExtensionPointComparePriority_BindableComparitor(db_, a, b), 1);
  EXPECT_EQ(_QBExtensionPointComparePriority_BindableComparitor(db_, b, a + 400), 1) << "a missing unit ranks below";
}

TEST_F(ExtensionPointTest, EnumerationYieldsTheFirstDeclarationOfEachIdentifierPlatformAndParent) {
  const QBExtensionPointID versioned = add("com.example.a", 1, 7, _QBMakeVersionNumber(2, 0, 0));
  add("com.example.a", 1, 7, {});  // outranked by the versioned one: neither found nor enumerated
  // This and the next two each differ from the first declaration in one part of the key: parent 9,
  // platform 6, then the identifier. Each therefore counts as a declaration of its own.
  const QBExtensionPointID otherParent = add("com.example.a", 1, 9, {});
  const QBExtensionPointID otherPlatform = add("com.example.a", 6, 7, {});
  const QBExtensionPointID otherIdentifier = add("com.example.b", 1, 7, {});
  std::set<QBExtensionPointID> seen;
  _QBEnumerateExtensionPoints(db_, [&](QBExtensionPointID unit, const QBExtensionPointData* data, bool*) {
    EXPECT_EQ(data, _QBGetExtensionPointData(db_, unit));
    // The insertion fails for a unit already seen, so this also catches a unit that is passed
    // twice.
    EXPECT_TRUE(seen.insert(unit).second);
  });
  // Five declarations were added and four are expected, because two share identifier, platform and
  // parent.
  EXPECT_EQ(seen, (std::set<QBExtensionPointID>{versioned, otherParent, otherPlatform, otherIdentifier}));
  int calls = 0;
  _QBEnumerateExtensionPoints(db_, [&](QBExtensionPointID, const QBExtensionPointData*, bool* stop) {
    ++calls;
    *stop = true;
  });
  // Four declarations would be passed without the stop flag, so a count of one shows that it is
  // obeyed after the first call.
  EXPECT_EQ(calls, 1) << "the block stops the walk";
}

TEST_F(ExtensionPointTest, AnUnboundDeclarationIsFoundByTheScanOfNames) {
  QBExtensionPointData data = point(nullptr, 1, 0, {});  // no identifier: its binding fails
  // The scan compares names, so the name has to be the text that is searched for below.
  data.name = db_.string("com.example.unbound");
  // Captures both the failed binding during the add and the later fallback to the scan.
  Log::CaptureSink sink;
  const QBExtensionPointID unit = _QBExtensionPointAdd(db_, data);
  ASSERT_NE(unit, 0u) << "the unit stays";
  EXPECT_TRUE(logged(sink, "Failed to activate binding for extension point data, this extension point will not be found"));
  EXPECT_EQ(find("com.example.unbound", 1, 0), unit);
  EXPECT_TRUE(logged(sink, "not in the binding map, scanning all extension points"));
  EXPECT_EQ(find("com.example.unbound", 6, 0), 0u) << "the scan tests the platform too";
}

TEST_F(ExtensionPointTest, AddingAndRemovingEachCommitAndRemovingTakesWhatTheUnitOwns) {
  // Registered before anything is added, so that the commit of the add falls after the baseline
  // check.
  NotifyToken committed = commits();
  QBExtensionPointData data = point("com.example.point", 1, 0, _QBMakeVersionNumber(1, 0, 0));
  // The dictionary and the alias are stored first and the declaration refers to them by number.
  // From the add on they belong to the unit, and its removal has to delete them.
  data.sdkDictionary = _QBPlistAdd(db_, plisttest::dictionary("{ Shared = (a); }").get());
  data.declaringFramework = _QBAliasAdd(db_, plisttest::dataOf("/System/Library/Frameworks/Kit.framework").get(), nullptr);
  const QBExtensionPointID unit = _QBExtensionPointAdd(db_, data);
  ASSERT_NE(unit, 0u);
  // This check also uses up the notification of the add, so the next true can only come from the
  // removal.
  EXPECT_EQ(committed.checkValue(), std::optional<bool>(true)) << "adding commits";
  EXPECT_EQ(find("com.example.point", 1, 0), unit);

  // The bundle table removes it through the plug-in tables' contract.
  Quaybell::pluginServices()._QBExtensionPointRemove(db_, unit);
  EXPECT_EQ(committed.checkValue(), std::optional<bool>(true)) << "removing commits";
  EXPECT_EQ(_QBGetExtensionPointData(db_, unit), nullptr);
  // With the binding gone the lookup falls back to the scan, so a 0 here rules out both ways of
  // finding the unit.
  EXPECT_EQ(find("com.example.point", 1, 0), 0u) << "neither bound nor scanned";
  EXPECT_EQ(_QBPlistGet(db_, data.sdkDictionary), nullptr) << "its SDK dictionary went with it";
  EXPECT_EQ(_QBAliasGet(db_, data.declaringFramework), nullptr) << "and its framework's alias";

  _QBExtensionPointRemove(db_, unit);
  EXPECT_EQ(committed.checkValue(), std::optional<bool>(true)) << "removing a unit that does not exist still commits";
  _QBExtensionPointRemove(db_, 0);
  _QBExtensionPointRemove(nullptr, unit);
  // One check covers both calls above, since either of them would have posted if it had committed.
  EXPECT_EQ(committed.checkValue(), std::optional<bool>(false)) << "unit 0 and no database do nothing";
  EXPECT_EQ(_QBExtensionPointAdd(nullptr, data), 0u);
}

TEST_F(ExtensionPointTest, TheDumpWritesEveryFieldInOrder) {
  QBExtensionPointData data = point("com.example.point", 6, 0, _QBMakeVersionNumber(1, 2, 0));
  data.type = kQBExtensionPointTypeThirdParty;
  data.privacyConsentPolicy = kQBExtensionPointConsentPromptHostPersonality;
  data.flags = kQBExtensionPointFlagDiscoverFromHiddenApps;
  data.sdkDictionary = _QBPlistAdd(db_, plisttest::dictionary("{ Shared = (a); }").get());
  data.declaringFramework = _QBAliasAdd(db_, plisttest::dataOf("/System/Library/Frameworks/Kit.framework").get(), nullptr);
  const QBExtensionPointID first = _QBExtensionPointAdd(db_, data);
  // Leaves version, flags, dictionary and framework empty, so the golden file also shows how a
  // sparse declaration is written.
  QBExtensionPointData other = point("com.example.other", 1, 5, {});
  other.type = 77;
  other.privacyConsentPolicy = 1;
  const QBExtensionPointID second = _QBExtensionPointAdd(db_, other);
  // Registration times of the fixture's own, so that the dump is the same
  // at every run.
  for (QBExtensionPointID unit : {first, second}) {
    const int32_t time = 700000000;
    // Four bytes are written at offset 0, so this relies on the registration time being the first
    // field of the unit. If the layout changes, the offset has to change with it.
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().extensionPointTable, unit, 0, sizeof time, &time), 0);
  }

  _QBDatabaseTableVisualizationFunctions hooks = _QBExtensionPointGetVisualizationFunctions();
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  tablestest::Dump dump(db_);
  const VXStoreTableID table = db_.schema().extensionPointTable;
  // The summary comes back owned by the caller and is adopted here; its text is the identifier,
  // not the display name.
  kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&dump.context, table, first));
  EXPECT_EQ(kr::utf8(summary.get()), "com.example.point");
  // Both units go to the same writer, which collects the text, so the golden file holds them one
  // after the other with the separator between.
  ASSERT_TRUE(hooks.display(&dump.context, table, first, dump.writer));
  dump.writer.separator('-', nullptr);
  ASSERT_TRUE(hooks.display(&dump.context, table, second, dump.writer));
  // Comes before the golden comparison, so any text written for the missing unit would show up
  // there too.
  EXPECT_FALSE(hooks.display(&dump.context, table, second + 400, dump.writer)) << "a missing unit writes nothing";
  EXPECT_EQ(hooks.getSummary(&dump.context, table, second + 400), nullptr);
  qbtest::expectMatchesGolden(dump.written(), "ExtensionPoint-display.txt");
}

}  // namespace
