// The bundle record builder's unit and its registration: what the working
// state becomes in the 560-byte unit, that a failed build or registration
// leaves the store as it was, and which of registration's steps decide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/DumpText.h"
#include "Support/GoldenFile.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "Quaybell/base/QBDefaults.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStore.h"
#include "bundlereading/QBBundleRecordBuilder.h"
#include "bundlereading/QBRecordBuilderServices.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::QBBundleRecordBuilder;
using qbtest::parsePlist;
using qbtest::PlistEntries;
using qbtest::PlistValue;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;
using tablestest::ScratchDatabase;
using tablestest::StoreCensus;

// The bookmark data of these tests is just the bytes of the path, without a terminating null. The
// path's last component is what the build later stores as the file name.
kr::Ref<KRDataRef> bookmark(const std::string& path) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
}

// One bundle as registration would hand it to the builder.
struct Bundle {
  // Everything under info goes through parseInfoPlist and the three narrower parses in builderFor;
  // install goes to parseInstallationInfo alone. A default Bundle leaves both empty, which the
  // build accepts.
  PlistEntries info;
  PlistEntries install;
  std::string path = "/Applications/Maps.app";
  // When false, builderFor passes null as the registration info, so bundleClass, options and
  // containerUnit below never reach the builder. extraBundleFlags still does, because it is added
  // to the builder directly.
  bool withRequest = true;
  uint32_t bundleClass = kQBBundleClassApplication;
  // Trusted is the default, so a case that needs an untrusted bundle assigns 0, while a case that
  // adds an option uses |= to keep the trust.
  uint32_t options = kQBRegisterTrusted;
  uint32_t containerUnit = 0;
  uint64_t extraBundleFlags = 0;
};

// A builder that has parsed the bundle, as the server registration runs it.
std::unique_ptr<QBBundleRecordBuilder> builderFor(const Bundle& b, _QBDatabase* db) {
  // The request, the alias data, the database and the extra flags are all set before the first
  // parse, so each parse runs on a builder that already knows its bundle.
  auto builder = std::make_unique<QBBundleRecordBuilder>();
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->bundleClass = b.bundleClass;
  request->options = b.options;
  request->containerUnit = b.containerUnit;
  // 77 and 78 are arbitrary marks. FieldsOfTheUnit finds them again in _inoBundle and _inoExec,
  // and the case without a request expects 0 there.
  request->inoBundle = 77;
  request->inoExec = 78;
  // The half second shows the rounding: the unit keeps whole seconds, so 700000000.5 is read back
  // as 700000000.
  request->contentModDate = 700000000.5;
  // An empty path gives no alias data at all, which is how a test reaches the -50 failure. The
  // path "/" does give data, but none that names a file, and fails later with -10817.
  kr::Ref<KRDataRef> alias = b.path.empty() ? nullptr : bookmark(b.path);
  builder->setRegistrationInfo(b.withRequest ? request.get() : nullptr, alias.get());
  builder->setDatabase(db);
  builder->addBundleFlag(b.extraBundleFlags);
  kr::Ref<KRDictionaryRef> info = parsePlist(plistDict(b.info));
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be used in a
  // function that returns the builder.
  EXPECT_TRUE(builder->parseInfoPlist(info));
  EXPECT_TRUE(builder->parseInstallationInfo(parsePlist(plistDict(b.install))));
  // These three read the same Info dictionary again. In these tests their input is
  // RZUserActivityTypes, RZExtensionSDK and cdhashes. They come after parseInstallationInfo, so
  // the activity types are read when the installation info is already known.
  builder->parseActivityTypesFromDictionary(info);
  builder->parseRZExtensionSDKDefinitionsFromDictionary(info);
  builder->parseCDHashesFromDictionary(info);
  return builder;
}

// For arrays whose values are string IDs: each value is looked up in the database, and the texts
// come back in enumeration order, so comparing with a vector checks the order too. The stop flag
// is left alone, so the walk reaches the end.
std::vector<std::string> textsOf(const ScratchDatabase& db, VXArrayID array) {
  std::vector<std::string> texts;
  _VXArrayEnumerateAllValues(db.store(), array, [&](uint32_t, uint32_t s, bool*) { texts.push_back(db.text(s)); });
  return texts;
}
// The same walk for arrays that hold plain numbers, such as device families and persona types,
// where a look-up as string IDs would be wrong.
std::vector<uint32_t> valuesOf(const ScratchDatabase& db, VXArrayID array) {
  std::vector<uint32_t> values;
  _VXArrayEnumerateAllValues(db.store(), array, [&](uint32_t, uint32_t v, bool*) { values.push_back(v); });
  return values;
}

// A rich application: every kind of stored value the build makes.
Bundle richApplication() {
  Bundle b;
  // KRBundleIdentifier must stay the first entry: AFailingDecidingStepRemovesTheUnit makes a
  // bundle without an identifier by erasing info.begin().
  b.info = {
      {"KRBundleIdentifier", plistString("Com.Example.Maps")},
      {"KRBundleName", plistString("Maps")},
      {"KRBundleDisplayName", plistString("Maps Display")},
      {"KRBundleVersion", plistString("4.2.1")},
      {"KRBundleShortVersionString", plistString("4.2")},
      {"_QBExecutablePath", plistString("Contents/HaldenOS/Maps")},
      {"QBExecutableSDKVersion", plistString("12.0")},
      {"QBApplicationCategoryType", plistString("public.app-category.navigation")},
      {"KRBundleAlternateNames", plistArray({plistString("Atlas"), plistString("Charts")})},
      {"UIDeviceFamily", plistArray({plistString("1"), plistInteger(2), plistInteger(0), plistInteger(-3)})},
      {"HXOUUIDs", plistArray({plistString("6F1E3C2A-0000-4000-8000-00000000AB01")})},
      {"KRBundleIconFile", plistString("AppIcon")},
      {"RZEquivalentBundleIdentifiers", plistArray({plistString("com.example.maps.old")})},
      {"QBCounterpartIdentifiers", plistArray({plistString("com.example.maps.watch")})},
      {"_QBBundleLibraryPath", plistString("Contents/Library")},
      {"_QBBundleLibraryItems", plistArray({plistString("LoginItems/Helper.app")})},
      {"BGTaskSchedulerPermittedIdentifiers", plistArray({plistString("com.example.refresh")})},
      {"QBWrappedBundleRelativePathKey", plistString("Wrapper/Maps.app")},
      {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("maps"),
                                                                                     plistString("FILE")})}})})},
      {"KRBundleDocumentTypes",
       plistArray({plistDict({{"KRBundleTypeRole", plistString("Viewer")},
                              {"QBItemContentTypes", plistArray({plistString("com.example.route")})}})})},
      {"JWExportedTypeDeclarations",
       plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.route")},
                              {"JWTypeConformsTo", plistArray({plistString("public.data")})}})})},
      {"RZUserActivityTypes", plistArray({plistString("com.example.navigate")})},
      {"cdhashes", plistArray({plistString("00ff")})},
      {"_QBLocalizedStringsDictionary",
       plistDict({{"KRBundleDisplayName", plistDict({{"en", plistString("Maps")}, {"de", plistString("Karten")}})}})},
  };
  // beta-reports-active is what FieldsOfTheUnit expects to turn into the beta flag. The
  // failed-build test replaces this whole dictionary with its own, so a change here does not reach
  // it.
  b.install = {{"Entitlements", plistDict({{"beta-reports-active", plistBool(true)},
                                           {"com.example.entitlement", plistString("yes")}})}};
  return b;
}

// Builds without registering. The unit exists only in d, the arrays reserved for registration are
// still empty, and releasing d must give back all that the build put into the store.
TEST(QBBundleRecordBuilderBuild, FieldsOfTheUnit) {
  qbtest::useOwnNotifyFolder();
  ScratchDatabase db;
  std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(richApplication(), db);
  // Zeroed first, so a field the build does not fill reads as 0 and the comparisons against 0
  // below mean something.
  QBBundleData d{};
  kr::Ref<const RZError> error;
  ASSERT_EQ(builder->buildBundleData(db, &d, &error), 0);
  EXPECT_FALSE(error);

  EXPECT_EQ(d.revision, kQBBundleDataRevision);
  EXPECT_EQ(d._clas, kQBBundleClassApplication);
  EXPECT_NE(d.base.bookmark, 0u);
  EXPECT_EQ(d._inoBundle, 77u);
  EXPECT_EQ(d._inoExec, 78u);
  EXPECT_EQ(_QBBundleDataGetModTime(&d), 700000000);
  // The request carries no registration time. The build takes it from the clock, so only a lower
  // bound can be checked here.
  EXPECT_GT(_QBBundleDataGetRegTime(&d), 700000000);
  // The identifier is stored twice: "Com.Example.Maps" becomes "com.example.maps" in identifier
  // and keeps its case in exactIdentifier. The file name is lowered in the same way, from Maps.app
  // to maps.app, while the bundle name keeps its case.
  EXPECT_EQ(db.text(d.identifier), "com.example.maps");
  EXPECT_EQ(db.text(d.base.exactIdentifier), "Com.Example.Maps");
  EXPECT_EQ(db.text(d.filename), "maps.app");
  EXPECT_EQ(db.text(d.base.bundleName), "Maps");
  EXPECT_EQ(db.text(d.base.displayName), "Maps Display");
  EXPECT_EQ(db.text(d.base.execPath), "Contents/HaldenOS/Maps");
  EXPECT_EQ(db.text(d.bundleVersion), "4.2.1");
  // "4.2.1" is split into its components: 4 is the major one and the last 1 the bug-fix one.
  // Checking both ends shows that none has slipped into its neighbour's place.
  EXPECT_EQ(_QBVersionNumberGetMajorComponent(d.base.version), 4u);
  EXPECT_EQ(_QBVersionNumberGetBugFixComponent(d.base.version), 1u);
  EXPECT_EQ(db.text(d.categoryType), "public.app-category.navigation");
  // Alternate names are stored in lower case, in the order of the list: Atlas and Charts become
  // atlas and charts.
  EXPECT_EQ(textsOf(db, d.alternateNames), (std::vector<std::string>{"atlas", "charts"}));
  EXPECT_EQ(valuesOf(db, d.deviceFamilies), (std::vector<uint32_t>{1, 2})) << "the string answers, 0 and -3 do not";
  EXPECT_EQ(textsOf(db, d.base.hxoUUIDs), (std::vector<std::string>{"6F1E3C2A-0000-4000-8000-00000000AB01"}));
  EXPECT_EQ(textsOf(db, d.iconFileNames), (std::vector<std::string>{"AppIcon"}));
  EXPECT_EQ(textsOf(db, d.libraryItems), (std::vector<std::string>{"LoginItems/Helper.app"}));
  EXPECT_EQ(db.text(d.libraryPath), "Contents/Library");
  EXPECT_EQ(textsOf(db, d.bgPermittedIDs), (std::vector<std::string>{"com.example.refresh"}));
  EXPECT_EQ(db.text(d.wrappedRelativePath), "Wrapper/Maps.app");
  EXPECT_EQ(textsOf(db, d.trustedCodeHashes), (std::vector<std::string>{"00ff"}));
  EXPECT_NE(d.base.localizedDisplayName, 0u);
  EXPECT_NE(d.base.entitlements, 0u);
  EXPECT_NE(d.activityTypes, 0u);
  EXPECT_EQ(d.base.containingDirectoryClass, QBDirectoryClass(255)) << "no directory class";
  // Reserved for registration, empty, and the content flag for custom bindings.
  EXPECT_NE(d.types, 0u);
  // A nonzero ID with a count of 0 is a reserved array: it exists in the store, and registration
  // fills it later. RegistersWhatTheBundleDeclares finds two claims in it.
  EXPECT_NE(d.claims, 0u);
  EXPECT_EQ(_VXArrayGetCount(db.store(), d.claims), 0u);
  EXPECT_NE(d._plistContentFlags & kQBPlistContentHasCustomBindings, 0u);
  // Flags: a "file" scheme in any case, the beta entitlement, trusted.
  EXPECT_NE(d._bundleFlags & kQBBundleFlagHandlesFileURLs, 0u);
  EXPECT_NE(d._bundleFlags & kQBBundleFlagBeta, 0u);
  EXPECT_EQ(d._bundleFlags & kQBBundleFlagLaunchDisabled, 0u);
  EXPECT_EQ(d.base.flags & kQBBundleBaseFlagOrvaneInternal, 0) << "the prefix is matched as written";
  EXPECT_EQ(d.dozeguardFlags, kQBBundleCapabilityCapable) << "SDK 12";
  EXPECT_EQ(d.gameModeFlags, 0x5);
  EXPECT_EQ(d.identifiedGameFlags, 0x5);
  EXPECT_EQ(d._highResFlags, 0);

  // What the build stored is exactly what the unit owns.
  _QBBundleDataRelease(db, &d);
  // No census was taken before the build, so a second, untouched database supplies the expected
  // unit counts. Only the units are compared here, not the whole census.
  ScratchDatabase empty;
  EXPECT_EQ(StoreCensus::of(db.store()).units, StoreCensus::of(empty.store()).units);
}

// Every field of the rich application's registered unit, as the bundle
// table's dump writes it (times normalised).
TEST(QBBundleRecordBuilderBuild, TheRegisteredUnitOfARichApplication) {
  qbtest::useOwnNotifyFolder();
  qbtest::TemporaryFolder folder;
  ScratchDatabase db;
  Bundle b = richApplication();
  b.path = folder / "Maps.app";
  // The folder has to exist on disk, since setting its times fails for a missing path and the
  // ASSERT below would end the test.
  std::filesystem::create_directories(b.path);
  // The folder's modification time shows in the text: a fixed one.
  const struct timespec times[2] = {{978307200 + 700000000, 0}, {978307200 + 700000000, 0}};
  // The first element is the access time and the second the modification time. Both are 978307200
  // + 700000000 = 1678307200 seconds after the start of 1970.
  ASSERT_EQ(utimensat(AT_FDCWD, b.path.c_str(), times, 0), 0);
  // Together with the installation option below, these make the build store a container as well.
  // The container is the temporary folder itself, so it exists and its path is normalised in the
  // golden text.
  b.install.push_back({"IsContainerized", plistBool(true)});
  b.install.push_back({"Container", plistString(folder.path().c_str())});
  b.options |= kQBRegisterInstallation;
  std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(b, db);
  const QBBundleID unit = builder->registerBundleRecord(nullptr);
  ASSERT_NE(unit, 0u);
  // The two times the build reads from the clock are recent; fixed for the text.
  QBBundleData fixed = *_QBBundleGet(db, unit);
  // Both clock values are checked against now before they are overwritten, because afterwards the
  // real ones are gone. The difference is taken as an absolute value, so a time 60 seconds off in
  // either direction still passes.
  const int32_t now = static_cast<int32_t>(KRAbsoluteTimeGetCurrent());
  EXPECT_LE(std::abs(now - fixed.base.registrationTime), 60);
  EXPECT_LE(std::abs(now - fixed.recordModificationTime), 60);
  fixed.base.registrationTime = fixed.recordModificationTime = 800000000;
  // The dump reads the unit from the store, so the changed copy has to be written back whole, from
  // offset 0, before the dump is made.
  ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof fixed, &fixed), 0);
  tablestest::Dump dump(db);
  ASSERT_TRUE(_QBBundleGetVisualizationFunctions().display(&dump.context, db.schema().bundleTable, unit, dump.writer));
  // The temporary folder's path and the dates can differ from run to run, so the normaliser
  // replaces them before the text is compared with the golden file.
  qbtest::expectMatchesGolden(dump.written(), "BundleRecordBuilder-rich-application.txt",
                              qbtest::Normaliser().temporaryFolder(folder.path()).dates());
}

// Each case shapes a default Bundle, builds it in a database of its own and looks at the fields
// that one choice decides. Nothing is registered, which is why most cases can leave the identifier
// out.
TEST(QBBundleRecordBuilderBuild, ChoicesOfTheBuild) {
  qbtest::useOwnNotifyFolder();
  struct Case {
    const char* name;
    std::function<void(Bundle&)> shape;
    std::function<void(const ScratchDatabase&, const QBBundleData&)> check;
  } cases[] = {
      {"no request: launch-disabled, no container",
       [](Bundle& b) {
         b.withRequest = false;
         // The container is set although there is no request to carry it, so a container of 0 in
         // the check shows that it comes from the request. The framework case sets the same 9 and
         // does find it in the unit.
         b.containerUnit = 9;
       },
       [](const ScratchDatabase&, const QBBundleData& d) {
         EXPECT_NE(d._bundleFlags & kQBBundleFlagLaunchDisabled, 0u);
         EXPECT_EQ(d.base.container, 0u);
         EXPECT_EQ(d._inoBundle, 0u);
       }},
      {"an untrusted application is launch-disabled",
       [](Bundle& b) { b.options = 0; },
       [](const ScratchDatabase&, const QBBundleData& d) {
         EXPECT_NE(d._bundleFlags & kQBBundleFlagLaunchDisabled, 0u);
       }},
      {"another class is trusted",
       [](Bundle& b) {
         // Without the trusted option an application would be launch-disabled, as the case before
         // shows. A framework with the same options is not.
         b.options = 0;
         b.bundleClass = kQBBundleClassFramework;
         b.containerUnit = 9;
       },
       [](const ScratchDatabase&, const QBBundleData& d) {
         EXPECT_EQ(d._bundleFlags & kQBBundleFlagLaunchDisabled, 0u);
         EXPECT_EQ(d.base.container, 9u);
       }},
      {"the maker's own build without a team",
       [](Bundle& b) { b.info = {{"KRBundleIdentifier", plistString("com.orvane.Maps")}}; },
       [](const ScratchDatabase& db, const QBBundleData& d) {
         // An identifier that begins with com.orvane and no team in the input gives the internal
         // flag, and a team ID of ten zeros is filled in.
         EXPECT_NE(d.base.flags & kQBBundleBaseFlagOrvaneInternal, 0);
         EXPECT_EQ(db.text(d.base.teamID), "0000000000");
       }},
      {"an executable for its parent bundle reserves nothing",
       [](Bundle& b) {
         b.extraBundleFlags = kQBBundleFlagExecutableServesBundle;
         // The rich declarations are needed here: with an empty dictionary there would be nothing
         // to reserve, and the case would pass whatever the flag did.
         b.info = richApplication().info;
       },
       [](const ScratchDatabase&, const QBBundleData& d) {
         // The five IDs joined by OR are 0 only if each one is 0, so one comparison covers all
         // five arrays.
         EXPECT_EQ(d.types | d.claims | d.services | d.plugins | d.extensionPoints, 0u);
         EXPECT_EQ(d._plistContentFlags & kQBPlistContentHasCustomBindings, 0u);
       }},
      {"empty claim lists reserve arrays without the content flag",
       [](Bundle& b) { b.info = {{"KRBundleURLTypes", plistArray({})}}; },
       [](const ScratchDatabase&, const QBBundleData& d) {
         // The key's presence decides about the array and its entries decide about the flag: an
         // empty KRBundleURLTypes reserves claims but does not count as a custom binding. Without
         // type declarations, types stays 0.
         EXPECT_NE(d.claims, 0u);
         EXPECT_EQ(d.types, 0u);
         EXPECT_EQ(d._plistContentFlags & kQBPlistContentHasCustomBindings, 0u);
       }},
      {"a bookmark in the trash is still built",
       [](Bundle& b) { b.path = "/home/user/.Trash/Maps.app"; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_NE(d._bundleFlags & kQBBundleFlagInTrash, 0u); }},
      {"SDK 10.8: the power-saving byte may change",
       [](Bundle& b) { b.info = {{"QBExecutableSDKVersion", plistString("10.8")}}; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_EQ(d.dozeguardFlags, 0x5); }},
      {"SDK 10.9",
       [](Bundle& b) { b.info = {{"QBExecutableSDKVersion", plistString("10.9")}}; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_EQ(d.dozeguardFlags, 0x1); }},
      {"hidden by default",
       [](Bundle& b) { b.info = {{"QBDefaultSystemHidden", plistBool(true)}}; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_EQ(d.systemHiddenFlags, 0xF); }},
      {"hideable",
       [](Bundle& b) { b.info = {{"QBDefaultSystemHidden", plistBool(false)}}; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_EQ(d.systemHiddenFlags, 0x7); }},
      {"safe aperture outside the system's locations may change",
       [](Bundle& b) { b.info = {{"_QBDirectoryClass", plistInteger(0x102)}}; },
       [](const ScratchDatabase&, const QBBundleData& d) {
         // Only the low byte of the class is kept: 0x102 is stored as 2.
         EXPECT_EQ(d.base.containingDirectoryClass, QBDirectoryClass(2));
         // 0x5 is 0x1 with 0x4 added, and 0x4 is the bit that lets the setting change. The next
         // case, with directory class 3, gets 0x1 alone.
         EXPECT_EQ(d.safeApertureSystemFullScreenFlags, 0x5);
         EXPECT_EQ(d.safeApertureWindowedFlags, 0x5);
       }},
      {"in a system location it may not",
       [](Bundle& b) { b.info = {{"_QBDirectoryClass", plistInteger(3)}}; },
       [](const ScratchDatabase&, const QBBundleData& d) {
         EXPECT_EQ(d.safeApertureSystemFullScreenFlags, 0x1);
         EXPECT_EQ(d.safeApertureWindowedFlags, 0x1);
       }},
      {"a placeholder by option",
       [](Bundle& b) { b.options |= kQBRegisterPlaceholder; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_NE(d._bundleFlags & kQBBundleFlagPlaceholder, 0u); }},
      {"a placeholder by class",
       [](Bundle& b) { b.bundleClass = kQBBundleClassRemotePlaceholder; },
       [](const ScratchDatabase&, const QBBundleData& d) { EXPECT_NE(d._bundleFlags & kQBBundleFlagPlaceholder, 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    Bundle b;
    c.shape(b);
    QBBundleData d{};
    // The builder is a temporary and is gone when check runs, so what check reads has to live in
    // the database and in d. A failing build ends the whole test, not just this case.
    ASSERT_EQ(builderFor(b, db)->buildBundleData(db, &d, nullptr), 0);
    c.check(db, d);
  }
}

// The installation info marks the bundle as installable on demand, and that makes the build drop
// the activity types the Info dictionary declares.
TEST(QBBundleRecordBuilderBuild, SnapletActivityTypesAreDroppedOnce) {
  ScratchDatabase db;
  Bundle b;
  b.info = {{"KRBundleIdentifier", plistString("com.example.snap")},
            {"RZUserActivityTypes", plistArray({plistString("com.example.edit")})}};
  b.install = {{"IsOnDemandInstallCapable", plistBool(true)}};
  // Set up before the builder, so the count below covers the parses as well as the build and would
  // show a message that both of them write.
  Log::CaptureSink sink;
  QBBundleData d{};
  ASSERT_EQ(builderFor(b, db)->buildBundleData(db, &d, nullptr), 0);
  EXPECT_EQ(d.activityTypes, 0u);
  int logged = 0;
  for (const Log::CaptureSink::Entry& e : sink.entries())
    logged += e.text == "App <private> is an snaplet; ignoring its activity types.";
  EXPECT_EQ(logged, 1) << ::testing::PrintToString(sink.texts());
}

TEST(QBBundleRecordBuilderBuild, PersonasAreStoredInOrder) {
  // A persona value here is a dictionary naming its unique string and type.
  Quaybell::RecordBuilderServices fakes;
  fakes.getPersonaType = [](KRTypeRef value, uint32_t* type) {
    // Null is tested before its type is asked for. Returning false is what makes the builder pass
    // over the plain string in the list below.
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) return false;
    KRNumberRef n = static_cast<KRNumberRef>(KRDictionaryGetValue(static_cast<KRDictionaryRef>(value), KRSTR("type")));
    int64_t t = 0;
    // A persona dictionary without a "type" number is still a persona; its type is then 0.
    if (n) KRNumberGetValue(n, kKRNumberSInt64Type, &t);
    *type = uint32_t(t);
    return true;
  };
  fakes.copyPersonaUniqueString = [](KRTypeRef value) -> kr::Ref<KRStringRef> {
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) return nullptr;
    // The dictionary look-up returns a borrowed reference, so the Ref is constructed from it and
    // not adopted, as the result of a create call would be.
    return kr::Ref<KRStringRef>(
        static_cast<KRStringRef>(KRDictionaryGetValue(static_cast<KRDictionaryRef>(value), KRSTR("unique"))));
  };
  qbtest::ScopedHooks<Quaybell::RecordBuilderServices> installed(fakes);
  ScratchDatabase db;
  Bundle b;
  // The order P-2, P-1 runs against the order of both names and types, so sorted storage would
  // fail. The string between them is skipped in both arrays alike, which keeps them parallel:
  // index 0 is P-2 with 2, index 1 is P-1 with 1.
  b.info = {{"bundlePersonas",
             plistArray({plistDict({{"unique", plistString("P-2")}, {"type", plistInteger(2)}}), plistString("not one"),
                         plistDict({{"unique", plistString("P-1")}, {"type", plistInteger(1)}})})}};
  QBBundleData d{};
  ASSERT_EQ(builderFor(b, db)->buildBundleData(db, &d, nullptr), 0);
  EXPECT_EQ(textsOf(db, d.bundlePersonas), (std::vector<std::string>{"P-2", "P-1"}));
  EXPECT_EQ(valuesOf(db, d.bundlePersonaTypes), (std::vector<uint32_t>{2, 1}));
}

// A failed build gives back everything it stored: the store is as before.
TEST(QBBundleRecordBuilderBuild, AFailedBuildLeavesTheStoreAsItWas) {
  qbtest::useOwnNotifyFolder();
  const struct {
    const char* name;
    std::string path;
    OSStatus status;
  } cases[] = {
      {"no bookmark data", "", -50},
      {"a bookmark naming no file, after strings, plists and aliases were stored", "/", -10817},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    Bundle b = richApplication();
    // The empty path leaves the builder without alias data and the build gives -50. With "/" there
    // is data, so the build gets further before it gives up, and more has to be taken back.
    b.path = c.path;
    b.install = {{"Entitlements", plistDict({{"com.example.entitlement", plistString("yes")}})},
                 {"IsContainerized", plistBool(true)},
                 {"Container", plistString("/tmp")}};
    b.options |= kQBRegisterInstallation;
    std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(b, db);
    // Taken after the parses, so it includes whatever they may have stored. Only what
    // buildBundleData itself adds has to be gone again.
    const StoreCensus before = StoreCensus::of(db.store());
    QBBundleData d{};
    // A mark in the caller's unit: if a failed build copied its working unit out, 1234 would be
    // overwritten.
    d.itemID = 1234;
    kr::Ref<const RZError> error;
    EXPECT_EQ(builder->buildBundleData(db, &d, &error), c.status);
    EXPECT_EQ(d.itemID, 1234u) << "the unit is not handed out";
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
    const StoreCensus after = StoreCensus::of(db.store());
    EXPECT_TRUE(after == before) << after.differencesFrom(before);
    EXPECT_TRUE(_VXStoreValidate(db.store(), kVXStoreValidateContents));
    // Registering fails the same way and adds no unit.
    EXPECT_EQ(builder->registerBundleRecord(&error), 0u);
    // The same builder ran both attempts, so this also shows that a failed build does not leave
    // something behind that the next attempt would store.
    EXPECT_TRUE(StoreCensus::of(db.store()) == before);
  }
}

// --- registering the record ---------------------------------------------------

// The units bound under the text in the map (looked up without a reference,
// so the census sees only what registration holds).
std::vector<uint32_t> boundUnder(const ScratchDatabase& db, QBBindingMapID map, const char* text) {
  std::vector<uint32_t> units;
  // The last argument keeps the look-up from adding the string. If the text is not in the store
  // the key is 0, nothing can be bound under it, and the result is empty.
  const VXStringID key = _QBDatabaseGetStringForKRString(db, kr::makeString(text).get(), false);
  if (key) _QBDatabaseEnumeratingBindingMap(db, map, key, [&](uint32_t value, bool*) { units.push_back(value); });
  return units;
}

TEST(QBBundleRecordBuilderRegistration, RegistersWhatTheBundleDeclares) {
  qbtest::useOwnNotifyFolder();
  ScratchDatabase db;
  // Taken before the builder exists, so removing the unit at the end must also give back anything
  // that parsing stored.
  const StoreCensus before = StoreCensus::of(db.store());
  std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(richApplication(), db);
  kr::Ref<const RZError> error;
  const QBBundleID unit = builder->registerBundleRecord(&error);
  ASSERT_NE(unit, 0u) << (error ? std::string(kr::utf8(rz::description(error.get()).get())) : "");
  // True for this trusted application. PluginsOfALaunchDisabledBundleAreSkipped shows when it is
  // false.
  EXPECT_TRUE(builder->registerChildItemsTrusted());

  // The pointer leads to the stored unit, so it is read only before the unit is removed below.
  const QBBundleData* d = _QBBundleGet(db, unit);
  ASSERT_TRUE(d);
  const std::vector<uint32_t> it{unit};
  EXPECT_EQ(boundUnder(db, kQBBindingMapBundleID, "com.example.maps"), it);
  for (const char* name : {"maps.app", "Maps", "atlas", "charts"})
    EXPECT_EQ(boundUnder(db, kQBBindingMapBundleName, name), it) << name;
  // The claim count follows the declarations, not the schemes: the one URL type lists both maps
  // and FILE and still gives a single claim, next to the one of the document type.
  EXPECT_EQ(_VXArrayGetCount(db.store(), d->claims), 2u) << "one document and one URL claim";
  EXPECT_EQ(_VXArrayGetCount(db.store(), d->types), 1u) << "the exported type";
  // Only the number of bindings is checked here; the value bound under a scheme is not compared
  // with the bundle's unit.
  EXPECT_EQ(boundUnder(db, kQBBindingMapURLScheme, "maps").size(), 1u);

  // Removing the unit gives back everything the build and registration stored.
  ASSERT_EQ(_QBBundleRemove(db, unit, false), 0);
  const StoreCensus after = StoreCensus::of(db.store());
  EXPECT_TRUE(after == before) << after.differencesFrom(before);
  EXPECT_TRUE(_VXStoreValidate(db.store(), kVXStoreValidateContents));
}

// A deciding step that fails removes the unit with all that was registered
// for it, claims included; one that does not decide leaves the unit.
TEST(QBBundleRecordBuilderRegistration, AFailingDecidingStepRemovesTheUnit) {
  qbtest::useOwnNotifyFolder();
  // Static so that the lambda below can read it without a capture. Each case sets it before
  // registering.
  static OSStatus activityStatus = 0;
  // Starts from the services now installed and replaces a single one, so the other binding steps
  // run as they otherwise would.
  Quaybell::BindingServices fakes = Quaybell::Hooks<Quaybell::BindingServices>::get();
  fakes._QBBundleActivateBindingsForUserActivityTypes = [](_QBDatabase*, QBBundleID, const QBBundleData*) {
    return activityStatus;
  };
  qbtest::ScopedHooks<Quaybell::BindingServices> installed(fakes);
  const struct {
    const char* name;
    OSStatus activities;
    // A build without an identifier succeeds, as ChoicesOfTheBuild shows; it is registration that
    // cannot bind such a unit and fails with the store's missing error.
    bool withIdentifier;
    OSStatus status;
  } cases[] = {
      {"every step succeeds", 0, true, 0},
      {"activity bindings fail after the claims were registered", -9493, true, -9493},
      {"no identifier to bind under", 0, false, kVXStoreErrMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activityStatus = c.activities;
    ScratchDatabase db;
    const StoreCensus before = StoreCensus::of(db.store());
    Bundle b = richApplication();
    if (!c.withIdentifier) b.info.erase(b.info.begin());  // KRBundleIdentifier
    std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(b, db);
    kr::Ref<const RZError> error;
    const QBBundleID unit = builder->registerBundleRecord(&error);
    EXPECT_EQ(unit != 0, c.status == 0);
    // The successful case is there for contrast: the same bundle and the same replaced service do
    // register when the step returns 0, so the failures come from the status alone.
    if (c.status == 0) continue;
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
    EXPECT_EQ(db.unitCount(db.schema().bundleTable), 0u);
    // The claims were registered before the activity step failed, so the scheme they bound must be
    // free again, not only the bundle's unit gone.
    EXPECT_TRUE(boundUnder(db, kQBBindingMapURLScheme, "maps").empty());
    const StoreCensus after = StoreCensus::of(db.store());
    EXPECT_TRUE(after == before) << after.differencesFrom(before);
    EXPECT_TRUE(_VXStoreValidate(db.store(), kVXStoreValidateContents));
  }
}

TEST(QBBundleRecordBuilderRegistration, PluginsOfALaunchDisabledBundleAreSkipped) {
  qbtest::useOwnNotifyFolder();
  const struct {
    const char* name;
    uint32_t options;
    bool withRequest;
  } cases[] = {
      {"untrusted application", 0, true},
      {"no request", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    Bundle b;
    b.options = c.options;
    b.withRequest = c.withRequest;
    // One plug-in with an empty dictionary is enough: there has to be something to skip, or the
    // log line and the reserved array would prove nothing.
    b.info = {{"KRBundleIdentifier", plistString("com.example.host")},
              {"_QBBundlePlugins", plistDict({{"com.example.host.share", plistDict({})}})}};
    std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(b, db);
    Log::CaptureSink sink;
    const QBBundleID unit = builder->registerBundleRecord(nullptr);
    ASSERT_NE(unit, 0u);
    // Skipping the plug-ins is not a failure of registration: the unit above is valid, and only
    // this answer tells that the child items were not trusted.
    EXPECT_FALSE(builder->registerChildItemsTrusted());
    EXPECT_NE(_QBBundleGet(db, unit)->plugins, 0u) << "reserved all the same";
    // Only the category and the end of the line are compared, so the text in front of it may vary.
    bool skipped = false;
    for (const Log::CaptureSink::Entry& e : sink.entries())
      skipped |= e.category == "extensions" && e.text.ends_with("Skipped registering extensions");
    EXPECT_TRUE(skipped) << ::testing::PrintToString(sink.texts());
  }
}

TEST(QBBundleRecordBuilderRegistration, ExtensionPointsComeFromTheFrameworksDefinitions) {
  qbtest::useOwnNotifyFolder();
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // The defaults object is shared by the whole process, so its role is remembered here and put
  // back at the end for the tests that follow.
  const bool wasServer = defaults->isServer();
  defaults->setServer(false);  // the database is made outside the daemon's role
  ScratchDatabase db;
  // The builder parses and registers in the server role, on a database that was made before the
  // switch.
  defaults->setServer(true);
  Bundle b;
  // Nests the name where a definition carries it: RZExtension, then RZExtensionAttributes, then
  // RZExtensionPointName. The definitions below use the same name as their key in RZExtensionSDK.
  const auto point = [](const char* name) {
    return plistDict({{"RZExtension", plistDict({{"RZExtensionAttributes",
                                                  plistDict({{"RZExtensionPointName", plistString(name)}})}})}});
  };
  b.info = {{"KRBundleIdentifier", plistString("com.example.host")},
            {"RZExtensionSDK",
             plistDict({{"com.orvane.point", point("com.orvane.point")}, {"org.sample.point", point("org.sample.point")}})}};
  b.install = {{"Entitlements", plistDict({{"com.orvane.private.stratabase.definesExtensionPoint", plistBool(true)}})}};
  std::unique_ptr<QBBundleRecordBuilder> builder = builderFor(b, db);
  const QBBundleID unit = builder->registerBundleRecord(nullptr);
  ASSERT_NE(unit, 0u);
  for (const char* identifier : {"com.orvane.point", "org.sample.point"}) {
    // Set to 0 for each identifier, so a look-up that reports success without filling it in is
    // noticed. Within this loop it hides the lambda of the same name.
    QBExtensionPointID point = 0;
    EXPECT_EQ(_QBExtensionPointFindWithIdentifier(db, kr::makeString(identifier).get(), 1, unit, &point, nullptr), 0)
        << identifier;
    EXPECT_NE(point, 0u) << identifier;
  }
  defaults->setServer(wasServer);
}

}  // namespace
