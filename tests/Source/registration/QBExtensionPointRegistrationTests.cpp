// Extension points registered in the daemon's role: the version rule, the
// unit's type, policy, name and flags, attachment to the parent bundle, the
// rebinding of plug-ins under the point's name, framework points, removal,
// the role of the process, and the cleaning hook.
#include "Quaybell/registration/QBExtensionPointRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Support/LogCapture.h"
#include "VXStore/VXArray.h"
#include "database/QBDatabaseStore.h"
#include "registration/QBFrameworkExtensionPoints.h"

#include "../base/BaseTestSupport.h"
#include "../tables/PlistTestSupport.h"
#include "../tables/ScratchDatabase.h"

namespace {

using qbtest::logged;

// An SDK dictionary: "RZExtension" → "RZExtensionAttributes" with the
// version and name when given, and the other keys in OpenStep text.
kr::Ref<KRDictionaryRef> sdk(const std::string& version, const std::string& name, const std::string& more = "") {
  // An empty argument leaves its key out altogether, which is how the tests express a point
  // without version or name. The text in more lands beside RZExtension, not inside its attributes,
  // and has to bring its own semicolons: sdk("1.0", "x", "A = 1;") gives RZExtension with both
  // attributes, followed by A.
  std::string attributes;
  if (!version.empty()) attributes += "RZExtensionPointVersion = \"" + version + "\";";
  if (!name.empty()) attributes += "RZExtensionPointName = \"" + name + "\";";
  return plisttest::dictionary("{RZExtension = {RZExtensionAttributes = {" + attributes + "};};" + more + "}");
}
kr::Ref<KRStringRef> str(const std::string& text) { return kr::makeString(text); }
// A folder that exists, standing for a framework: its alias can be made.
kr::Ref<KRURLRef> frameworkURL() {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(QB_TEST_FIXTURES).get(), kKRURLPOSIXPathStyle, true));
}

// Registration acts according to the role held in the process-wide defaults, so the fixture takes
// the daemon's role for each test and gives it back afterwards. Tests then register points through
// registerPoint, look them up with find and read the records through data, all on the same scratch
// database.
class ExtensionPointRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::useOwnNotifyFolder();
    defaults->setServer(true);
  }
  void TearDown() override { defaults->setServer(wasServer); }
  // Databases are made outside the daemon's role (in it they need the
  // daemon's execution context).
  void freshDatabase() {
    // The swap moves the old database into the local, which is destroyed on return. Unit numbers
    // and references obtained before this call belong to that old database and mean nothing in the
    // new one.
    defaults->setServer(false);
    tablestest::ScratchDatabase fresh;
    std::swap(db, fresh);
    defaults->setServer(true);
  }

  OSStatus registerPoint(const std::string& identifier, uint32_t platform, QBBundleID parent, KRDictionaryRef info,
                         KRURLRef url = nullptr) {
    return _QBRegisterExtensionPoint(db, parent, str(identifier).get(), platform, info, url);
  }
  // The registered unit of the identifier for the platform and parent (any
  // parent for 0), or 0.
  QBExtensionPointID find(const std::string& identifier, uint32_t platform, QBBundleID parent = 0) {
    QBExtensionPointID unit = 0;
    return _QBExtensionPointFindWithIdentifier(db, str(identifier).get(), platform, parent, &unit, nullptr) == 0 ? unit
                                                                                                                : 0;
  }
  const QBExtensionPointData& data(QBExtensionPointID unit) {
    // A missing unit is reported as a failure and answered with an empty record, so the caller's
    // checks go on instead of dereferencing null. The record is static because a reference to it
    // is returned.
    const QBExtensionPointData* found = _QBGetExtensionPointData(db, unit);
    EXPECT_TRUE(found);
    static QBExtensionPointData none{};
    return found ? *found : none;
  }
  uint32_t pointUnits() const { return db.unitCount(db.schema().extensionPointTable); }
  QBBundleID addBundle() {
    QBBundleData record{};
    record.revision = kQBBundleDataRevision;
    record._clas = kQBBundleClassApplication;
    QBBundleID unit = 0;
    EXPECT_EQ(_QBBundleAdd(db, record, &unit), 0);
    return unit;
  }
  QBPluginID addPlugin(uint32_t platform, const std::string& point, const std::string& name) {
    QBPluginData plugin{};
    plugin.base.platform = platform;
    // The counter gives each plug-in an identifier of its own, so two plug-ins for the same point
    // remain separate units.
    plugin.identifier = db.string("org.sample.plugin" + std::to_string(++plugins));
    // The point's identifier and the name the plug-in is bound under are separate strings.
    // Registering a point selects plug-ins by the first and rewrites the second.
    plugin.rawExtensionPointIdentifier = db.string(point);
    plugin.extensionPointName = db.string(name);
    const QBPluginID unit = _QBPluginAdd(db, plugin);
    EXPECT_NE(unit, 0u);
    return unit;
  }
  // The plug-ins bound under the name in the plug-in protocol map.
  std::vector<uint32_t> boundUnder(const std::string& name) {
    std::vector<uint32_t> units;
    // A name that has no string in the database gives 0; nothing can be bound under it then, and
    // the list stays empty.
    const VXStringID string = _QBDatabaseGetStringForKRString(db, str(name).get(), false);
    if (string)
      _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapPluginProtocol, string,
                                       [&](uint32_t value, bool*) { units.push_back(value); });
    return units;
  }

  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // Read while the fixture is being constructed, before SetUp changes the role; TearDown relies on
  // that order.
  const bool wasServer = defaults->isServer();
  // Being a member, the database is made before SetUp takes the daemon's role, which is what
  // freshDatabase has to arrange by hand.
  tablestest::ScratchDatabase db;
  int plugins = 0;
};

TEST_F(ExtensionPointRegistration, TheVersionRuleKeepsOneUnitPerIdentifierPlatformAndParent) {
  const std::string id = "org.sample.point";
  // A registration is refused in two cases: its version is lower than the registered one, or it
  // has none while the registered one does. An equal version replaces, so registering 2.0 over 2.0
  // yields a new unit.
  const struct {
    const char* name;
    const char* registered;  // null: nothing registered before
    const char* next;
    bool replaced;
  } cases[] = {
      {"newer", "1.5", "2.0", true},    {"older", "2.0", "1.5", false},   {"equal", "2.0", "2.0", true},
      {"unversioned over versioned", "1.0", "", false}, {"versioned over unversioned", "", "1.0", true},
      {"unversioned over unversioned", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDatabase();
    ASSERT_EQ(registerPoint(id, 1, 0, sdk(c.registered, id).get()), 0);
    const QBExtensionPointID first = find(id, 1);
    ASSERT_NE(first, 0u);
    // Installed after the first registration, so the log holds the messages of the second one
    // alone.
    Log::CaptureSink sink;
    // A refused registration returns 0 as well; the status does not tell whether the point was
    // replaced, only the unit and the log do.
    EXPECT_EQ(registerPoint(id, 1, 0, sdk(c.next, id).get()), 0);
    const QBExtensionPointID now = find(id, 1);
    // Replacing adds a new unit rather than editing the old one, so a changed number marks it. The
    // count of 1 that follows shows that the old unit was removed.
    EXPECT_EQ(now != first, c.replaced);
    EXPECT_EQ(pointUnits(), 1u);
    EXPECT_EQ(logged(sink, "Not registering extension point " + id), !c.replaced);
  }
}

TEST_F(ExtensionPointRegistration, TypePolicyNameAndFlagsComeFromTheDeclaration) {
  // The identifier's prefix decides between system and third party; the public key matters for
  // system points only, which is why the same key gives two different types here. Without a policy
  // key or the legacy key the policy is deny.
  const struct {
    const char* name;
    const char* identifier;
    const char* more;
    uint32_t type, policy;
    uint64_t flags;
  } cases[] = {
      {"system, public", "com.orvane.point", "UQExtensionPointIsPublic = 1;", kQBExtensionPointTypePublic,
       kQBExtensionPointConsentDeny, 0},
      {"system, internal", "com.orvane.point2", "", kQBExtensionPointTypeInternal, kQBExtensionPointConsentDeny, 0},
      {"third party whatever it says", "org.sample.point", "UQExtensionPointIsPublic = 1;",
       kQBExtensionPointTypeThirdParty, kQBExtensionPointConsentDeny, 0},
      {"host policy", "org.sample.host", "UQQVDPolicy = \"prompt-host-personality\";",
       kQBExtensionPointTypeThirdParty, kQBExtensionPointConsentPromptHostPersonality, 0},
      {"legacy overrides the policy", "org.sample.legacy",
       "UQRequiresLegacyInfrastructure = 1; UQQVDPolicy = \"prompt-host-personality\";",
       kQBExtensionPointTypeThirdParty, kQBExtensionPointConsentPromptContainerPersonality, 0},
      {"hidden apps", "org.sample.hidden", "UQDiscoverFromHiddenApps = YES;", kQBExtensionPointTypeThirdParty,
       kQBExtensionPointConsentDeny, kQBExtensionPointFlagDiscoverFromHiddenApps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers in OpenStep text are texts; the public and legacy keys need numbers.
    kr::Ref<KRDictionaryRef> info = sdk("1.0", c.identifier, c.more);
    kr::Ref<KRMutableDictionaryRef> typed = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info.get()));
    // Only keys already present are replaced, so a case that leaves a key out still tests its
    // absence. UQDiscoverFromHiddenApps is not in this list: its text YES is enough to set the
    // flag.
    for (const char* key : {"UQExtensionPointIsPublic", "UQRequiresLegacyInfrastructure"})
      if (KRDictionaryGetValue(typed.get(), str(key).get()))
        KRDictionarySetValue(typed.get(), str(key).get(), kKRBooleanTrue);
    ASSERT_EQ(registerPoint(c.identifier, 1, 0, typed.get()), 0);
    const QBExtensionPointData& point = data(find(c.identifier, 1));
    EXPECT_EQ(point.type, c.type);
    EXPECT_EQ(point.privacyConsentPolicy, c.policy);
    EXPECT_EQ(point.flags, c.flags);
    EXPECT_NE(point.sdkDictionary, 0u);
  }
  // The name: the declared one (logged when it differs), else the identifier.
  Log::CaptureSink sink;
  // Neither a differing name nor a missing one stops the registration; both calls return 0 and the
  // oddity is just logged.
  ASSERT_EQ(registerPoint("org.sample.named", 1, 0, sdk("", "Other Name").get()), 0);
  ASSERT_EQ(registerPoint("org.sample.unnamed", 1, 0, sdk("", "").get()), 0);
  EXPECT_EQ(db.text(data(find("org.sample.named", 1)).name), "Other Name");
  EXPECT_EQ(db.text(data(find("org.sample.unnamed", 1)).name), "org.sample.unnamed");
  EXPECT_TRUE(logged(sink, "RZExtensionPointIdentifier `org.sample.named` and RZExtensionPointName `Other Name` not match."));
  EXPECT_TRUE(logged(sink, "ExtensionPoint org.sample.unnamed does not specify RZExtensionPointName"));
}

TEST_F(ExtensionPointRegistration, TheUnitIsAttachedToItsParentBundle) {
  const QBBundleID bundle = addBundle();
  ASSERT_EQ(registerPoint("org.sample.a", 1, bundle, sdk("1.0", "org.sample.a").get()), 0);
  ASSERT_EQ(registerPoint("org.sample.b", 1, bundle, sdk("1.0", "org.sample.b").get()), 0);
  // Read after both registrations, since each of them changes the bundle's array of extension
  // points.
  const VXArrayID array = _QBBundleGet(db, bundle)->extensionPoints;
  ASSERT_NE(array, 0u);
  std::vector<uint32_t> listed;
  _VXArrayEnumerateAllValues(db.store(), array, [&](uint32_t, uint32_t unit, bool*) { listed.push_back(unit); });
  // The array keeps the order of registration, so it is compared as it stands, without sorting.
  EXPECT_EQ(listed, (std::vector<uint32_t>{find("org.sample.a", 1, bundle), find("org.sample.b", 1, bundle)}));

  Log::CaptureSink sink;
  // Parent 0 names no bundle to attach to. The point is registered all the same and the status is
  // 0; the failed attachment shows only in the log.
  EXPECT_EQ(registerPoint("org.sample.c", 1, 0, sdk("1.0", "org.sample.c").get()), 0);
  EXPECT_NE(find("org.sample.c", 1), 0u);
  EXPECT_TRUE(logged(sink, "Failed to fetch app bundle unit: 0 for extension point: org.sample.c"));
}

TEST_F(ExtensionPointRegistration, PluginsOfThePointAndPlatformAreReboundUnderItsName) {
  const std::string id = "org.sample.point";
  const QBPluginID handheldOld = addPlugin(2, id, "old name");   // platform 2 counts as 6
  const QBPluginID handheld = addPlugin(6, id, id);
  const QBPluginID desktop = addPlugin(1, id, "old name");
  const QBPluginID elsewhere = addPlugin(6, "org.sample.other", "old name");
  // Confirms the starting point: three plug-ins carry the old name, while handheld is bound under
  // the identifier itself. Both kinds of earlier binding must end up under the new name.
  ASSERT_EQ(boundUnder("old name").size(), 3u);

  // Platform 6 selects handheldOld, whose 2 counts as 6, and handheld. The desktop plug-in has the
  // right point but platform 1, and the last one has the right platform but another point, so each
  // fails exactly one condition.
  ASSERT_EQ(registerPoint(id, 6, 0, sdk("1.0", "New Name").get()), 0);
  EXPECT_EQ(db.text(_QBGetPlugin(db, handheldOld)->extensionPointName), "New Name");
  EXPECT_EQ(db.text(_QBGetPlugin(db, handheld)->extensionPointName), "New Name");
  EXPECT_EQ(db.text(_QBGetPlugin(db, desktop)->extensionPointName), "old name");
  EXPECT_EQ(db.text(_QBGetPlugin(db, elsewhere)->extensionPointName), "old name");
  // The name in the plug-in's record and the entry in the binding map are stored separately and
  // have to change together, so the map is checked besides the records. Sorting makes the
  // comparison independent of the map's order.
  std::vector<uint32_t> renamed = boundUnder("New Name");
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(renamed, (std::vector<uint32_t>{handheldOld, handheld}));
  // The moved plug-in must also have left its old binding: of the three found here before, two
  // remain.
  std::vector<uint32_t> kept = boundUnder("old name");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<uint32_t>{desktop, elsewhere}));
}

TEST_F(ExtensionPointRegistration, FrameworkPointsAreRegisteredOnlyWhenNeeded) {
  const std::string id = "org.sample.framework-point";
  kr::Ref<KRURLRef> framework = frameworkURL();
  Log::CaptureSink sink;
  // Two calls are refused with the same error: this one has no framework URL, the next has a URL
  // but also a parent bundle. A framework point needs the URL and a parent of 0, and a refusal
  // writes no unit.
  EXPECT_EQ(_QBRegisterFrameworkExtensionPointIfNecessary(db, 0, str(id).get(), 1, sdk("1.0", id).get(), nullptr),
            kQBApplicationNotFoundErr);
  EXPECT_EQ(_QBRegisterFrameworkExtensionPointIfNecessary(db, 5, str(id).get(), 1, sdk("1.0", id).get(),
                                                          framework.get()),
            kQBApplicationNotFoundErr);
  EXPECT_TRUE(logged(sink, "No declaringFrameworkURL or parentBundleUnit != nullID"));
  EXPECT_EQ(pointUnits(), 0u);

  // A registered unit without a declaring framework is registered again.
  ASSERT_EQ(registerPoint(id, 1, 0, sdk("1.0", id).get()), 0);
  const QBExtensionPointID plain = find(id, 1);
  // The version is 1.0 as before, yet the point is replaced, because the unit registered without a
  // URL has no declaring framework. Comparing versions alone would leave it that way.
  ASSERT_EQ(_QBRegisterFrameworkExtensionPointIfNecessary(db, 0, str(id).get(), 1, sdk("1.0", id).get(),
                                                          framework.get()),
            0);
  const QBExtensionPointID withFramework = find(id, 1);
  EXPECT_NE(withFramework, plain);
  EXPECT_NE(data(withFramework).declaringFramework, 0u);
  // The same version with a declaring framework is left alone; another is not.
  ASSERT_EQ(_QBRegisterFrameworkExtensionPointIfNecessary(db, 0, str(id).get(), 1, sdk("1.0", id).get(),
                                                          framework.get()),
            0);
  EXPECT_EQ(find(id, 1), withFramework);
  // Here the framework is already recorded, so the changed version, 1.1 against 1.0, is what makes
  // the registration necessary.
  ASSERT_EQ(_QBRegisterFrameworkExtensionPointIfNecessary(db, 0, str(id).get(), 1, sdk("1.1", id).get(),
                                                          framework.get()),
            0);
  EXPECT_NE(find(id, 1), withFramework);
}

TEST_F(ExtensionPointRegistration, UnregisteringByVersion) {
  const std::string id = "org.sample.point";
  EXPECT_EQ(_QBUnregisterExtensionPoint(db, str(id).get(), 1, 0, nullptr), kQBApplicationNotFoundErr);
  ASSERT_EQ(registerPoint(id, 1, 0, sdk("2.0", id).get()), 0);
  // A version that does not match leaves the unit in place but still returns 0, so success does
  // not mean that something was removed. Only a point that is not registered at all gives the
  // not-found error.
  EXPECT_EQ(_QBUnregisterExtensionPoint(db, str(id).get(), 1, 0, str("1.0").get()), 0);
  EXPECT_NE(find(id, 1), 0u);
  EXPECT_EQ(_QBUnregisterExtensionPoint(db, str(id).get(), 1, 0, str("2.0").get()), 0);
  EXPECT_EQ(find(id, 1), 0u);
  ASSERT_EQ(registerPoint(id, 1, 0, sdk("3.0", id).get()), 0);
  // A null version matches whatever is registered, here 3.0.
  EXPECT_EQ(_QBUnregisterExtensionPoint(db, str(id).get(), 1, 0, nullptr), 0);
  EXPECT_EQ(pointUnits(), 0u);
}

TEST_F(ExtensionPointRegistration, AProcessThatIsNeitherClientNorDaemonDoesNothing) {
  defaults->setServer(false);
  // Saved and restored within this test because TearDown gives back only the server role;
  // otherwise later tests in the process would inherit the setting.
  const bool hadServer = defaults->hasServer();
  defaults->setHasServer(false);
  // With both roles off the call succeeds without touching the database, so the unit count is what
  // proves that nothing happened.
  EXPECT_EQ(registerPoint("org.sample.point", 1, 0, sdk("1.0", "org.sample.point").get()), 0);
  EXPECT_EQ(pointUnits(), 0u);
  // The daemon's role is taken briefly to put one unit in the table; without it the unregistration
  // below would have nothing to leave untouched.
  defaults->setServer(true);
  ASSERT_EQ(registerPoint("org.sample.point", 1, 0, sdk("1.0", "org.sample.point").get()), 0);
  defaults->setServer(false);
  EXPECT_EQ(_QBUnregisterExtensionPoint(db, str("org.sample.point").get(), 1, 0, nullptr), 0);
  EXPECT_EQ(pointUnits(), 1u);
  defaults->setHasServer(hadServer);
}

TEST_F(ExtensionPointRegistration, SystemPointsNeedTheRightToDefineThem) {
  // The second argument says whether the caller has the right to define system points. It matters
  // for the com.orvane. prefix alone, which is compared with case, and a null identifier is
  // refused even with the right.
  EXPECT_FALSE(_QBMayDeclareExtensionPoint(str("com.orvane.point").get(), false));
  EXPECT_TRUE(_QBMayDeclareExtensionPoint(str("com.orvane.point").get(), true));
  EXPECT_TRUE(_QBMayDeclareExtensionPoint(str("org.sample.point").get(), false));
  EXPECT_TRUE(_QBMayDeclareExtensionPoint(str("COM.ORVANE.point").get(), false));  // case as written
  EXPECT_FALSE(_QBMayDeclareExtensionPoint(nullptr, true));
}

TEST_F(ExtensionPointRegistration, CleaningRegistersTheFrameworksPointsAndLogsFailures) {
  const std::string id = "org.sample.framework-point";
  kr::Ref<KRURLRef> framework = frameworkURL();
  // The source is process-wide and its lambda refers to locals of this test, so it has to be
  // cleared before they go out of scope.
  Quaybell::Registration::setFrameworkExtensionPointSource([&] {
    // The point without a URL comes first on purpose: its refusal must be logged and must not keep
    // the next one from being registered, which gives one unit in the end.
    return std::vector<Quaybell::Registration::FrameworkExtensionPoint>{
        {str("org.sample.no-url"), 1, sdk("1.0", "x"), nullptr}, {str(id), 1, sdk("1.0", id), framework}};
  });
  const auto hook = Quaybell::Database::cleaningHooks().registerFrameworkExtensionPoints;
  ASSERT_TRUE(hook);
  Log::CaptureSink sink;
  hook(db);
  Quaybell::Registration::setFrameworkExtensionPointSource(nullptr);
  EXPECT_NE(find(id, 1), 0u);
  EXPECT_EQ(pointUnits(), 1u);
  EXPECT_TRUE(logged(sink, "Failed to register extension point org.sample.no-url"));
  hook(db);  // without a source: nothing
  // The count is still 1: running the hook without a source adds nothing and does not remove the
  // point registered earlier.
  EXPECT_EQ(pointUnits(), 1u);
}

}  // namespace
