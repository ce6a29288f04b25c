// Bundle viability over units in a scratch database: the unsupported-format
// rule on each kind of machine, incompleteness, location, region, version
// bounds, network and icon tests, and the enumeration of viable bundles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "VXStore/VXArray.h"
#include "Log/Sink.h"
#include "PlistTestSupport.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBPluginData.h"
#include "ScratchDatabase.h"
#include "base/QBPlatformQueries.h"
#include "tables/QBBundleViability.h"
#include "tables/QBBundleViabilityServices.h"
#include "Support/LogCapture.h"

namespace {

using Quaybell::BundleViability::MachineFacts;
using Quaybell::BundleViability::unsupportedFormatFlag;

// The tests pass these facts in explicitly, so the results do not depend on the machine that runs
// them. kIntel and kIntelHaswell differ in the second member alone, and that is enough to turn an
// x86-64h slice from unsupported to supported.
constexpr MachineFacts kARM64{0x0100000C, false};
constexpr MachineFacts kIntel{0x01000007, false};
constexpr MachineFacts kIntelHaswell{0x01000007, true};
constexpr MachineFacts kUnknownMachine{0, false};

using qbtest::logged;

// The getter fills or points at storage and returns a pointer. The dereference copies the version
// out before the local goes out of scope, so callers hold a plain value that they can capture in
// lambdas.
QBVersionNumber currentSystem() {
  QBVersionNumber version;
  return *_QBGetCurrentSystemVersion(&version);
}

// An application that runs everywhere it can: an executable with an x86-64
// and an arm64 slice.
QBBundleData application() {
  // Value-initialisation zeroes the rest of the record, so in the cases below a field that is not
  // set means "absent": no container, no version bounds, no plug-ins, no special flags.
  QBBundleData data{};
  data._itemFlags = kQBBundleItemIsApplication | kQBBundleItemIsContainer;
  // What matters here is that the number is not zero. Cases that need a missing executable set
  // this field back to 0.
  data._inoExec = 42;
  data.base._sliceMask = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
  // The WenOS cases replace this with 2, which moves the bundle to a different set of rules.
  data.base.platform = 1;
  return data;
}

// GoogleTest builds a new fixture object for every test, so units added by one test are not seen
// by another and IDs can be compared without cleaning up.
class BundleViabilityTest : public ::testing::Test {
 protected:
  // Adds a container unit and returns its ID, which a test stores in base.container. The state
  // defaults to mounted because the enumeration passes over bundles on an unmounted container; a
  // test that wants that case has to ask for it.
  QBContainerID container(QBContainerFlags flags, QBContainerState state = kQBContainerStateMounted) {
    return containertest::addContainer(db_, QBContainerData{flags, state, 0, 700000000, 1, 0, 0}, "/");
  }
  // Writes the record to the bundle table. The ID returned is the one that the enumeration later
  // hands to its block, so tests can compare the two directly.
  QBBundleID add(const QBBundleData& data) { return db_.addUnit(db_.schema().bundleTable, data); }

  tablestest::ScratchDatabase db_;
};

// Every case starts from application(), which is supported on both arm64 and Intel, and makes a
// small change to it. An unexpected result therefore points to the fields that the case touched.
TEST_F(BundleViabilityTest, TheFormatRuleOnEachKindOfMachine) {
  // The rule needs the database to learn that a container is a translocation mount, so the
  // container has to exist as a unit and cannot be faked in the bundle record.
  const QBContainerID translocation = container(kQBContainerFlagLocal | kQBContainerFlagTranslocationMount);
  const QBVersionNumber now = currentSystem();
  // The system version differs between hosts, so bounds above and below it are derived from its
  // major component. On a system with major version 14, for example, major + 1 gives a minimum of
  // 15.0.0, which is too high.
  const uint64_t major = _QBVersionNumberGetMajorComponent(now);
  // The change is a std::function and not a plain function pointer because some of the lambdas
  // capture now, major or translocation.
  struct Case {
    const char* name;
    MachineFacts machine;
    std::function<void(QBBundleData&)> change;
    bool unsupported;
  };
  const std::vector<Case> cases = {
      {"both slices on arm64", kARM64, [](QBBundleData&) {}, false},
      {"both slices on intel", kIntel, [](QBBundleData&) {}, false},
      {"an x86-64 slice alone on arm64", kARM64, [](QBBundleData& d) { d.base._sliceMask = kQBSliceMaskX86_64; }, false},
      {"an x86-64 slice alone requiring native execution", kARM64,
       [](QBBundleData& d) {
         // The case before this has the same slice and is supported. The native-execution flag is
         // the sole difference, so it must be what rules out an x86-64 slice on arm64.
         d.base._sliceMask = kQBSliceMaskX86_64;
         d.moreFlags = kQBBundleMoreFlagRequiresNativeExecution;
       },
       true},
      {"an x86-64h slice alone on arm64", kARM64, [](QBBundleData& d) { d.base._sliceMask = kQBSliceMaskX86_64H; }, true},
      {"an arm64e slice alone on arm64", kARM64, [](QBBundleData& d) { d.base._sliceMask = kQBSliceMaskARM64E; }, false},
      {"an x86-64h slice alone without Haswell", kIntel, [](QBBundleData& d) { d.base._sliceMask = kQBSliceMaskX86_64H; },
       true},
      {"an x86-64h slice alone with Haswell", kIntelHaswell,
       [](QBBundleData& d) { d.base._sliceMask = kQBSliceMaskX86_64H; }, false},
      {"an arm64 slice alone on intel", kIntel, [](QBBundleData& d) { d.base._sliceMask = kQBSliceMaskARM64; }, true},
      {"a machine of another type", kUnknownMachine, [](QBBundleData&) {}, true},
      {"a shell script needs no slice", kUnknownMachine,
       [](QBBundleData& d) {
         // On this machine even a record with both slices is unsupported, as the case above shows.
         // With the shell-script flag the slice mask is not consulted, so an empty mask passes.
         d.base._sliceMask = 0;
         d._bundleFlags = kQBBundleFlagExecutableIsShellScript;
       },
       false},
      {"no executable", kARM64, [](QBBundleData& d) { d._inoExec = 0; }, true},
      {"a substituted executable", kUnknownMachine,
       [](QBBundleData& d) {
         // A zero inode fails on its own, and so does the old Java stub flag. The
         // substituted-executable flag outweighs both, and the machine type as well.
         d._inoExec = 0;
         d._plistContentFlags = kQBPlistContentHasSubstitutedExecutable;
         d._bundleFlags = kQBBundleFlagRequiresOldJavaStub;
       },
       false},
      {"a placeholder with an application container", kUnknownMachine,
       [](QBBundleData& d) {
         // A placeholder may lack an executable, but it is accepted here because it has an
         // application container alias. The next case drops the alias and fails.
         d._inoExec = 0;
         d._bundleFlags = kQBBundleFlagPlaceholder;
         // No alias unit is created for this number, yet the case is supported: the rule is
         // satisfied by the field being set.
         d.appContainerAlias = 9;
       },
       false},
      {"a placeholder without one", kARM64,
       [](QBBundleData& d) {
         // This runs as an arm64 machine, so the failure comes from the missing executable and
         // alias and not from an unknown machine type.
         d._inoExec = 0;
         d._bundleFlags = kQBBundleFlagPlaceholder;
       },
       true},
      {"the old Java stub", kARM64, [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagRequiresOldJavaStub; }, true},
      {"garbage-collected code", kARM64,
       [](QBBundleData& d) { d.base.flags = kQBBundleBaseFlagRequiresObjCGarbageCollection; }, true},
      {"requires WenOS on arm64", kARM64, [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagRequiresWenOS; }, false},
      {"requires WenOS on intel", kIntel, [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagRequiresWenOS; }, true},
      {"requires WenOS and its simulator", kARM64,
       [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagRequiresWenOS | kQBBundleFlagRequiresWenOSSimulator; },
       true},
      {"requires the simulator", kIntel, [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagRequiresWenOSSimulator; },
       true},
      {"a version too low", kARM64, [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagVersionTooLow; }, true},
      {"a minimum system version equal to this one", kARM64,
       [now](QBBundleData& d) { d._minSystemVersion = now; }, false},
      {"a minimum system version above this one", kARM64,
       [major](QBBundleData& d) { d._minSystemVersion = _QBMakeVersionNumber(major + 1, 0, 0); }, true},
      {"a maximum system version equal to this one", kARM64,
       [now](QBBundleData& d) { d._maxSystemVersion = now; }, false},
      {"an executable's minimum above this system", kARM64,
       [major](QBBundleData& d) { d._execMinOSVersion = _QBMakeVersionNumber(major + 1, 0, 0); }, true},
      {"in a ROSP-controlled folder", kARM64,
       [](QBBundleData& d) { d.base.containingDirectoryClass = kQBDirectoryClassTemplates; }, true},
      {"in a ROSP-controlled folder with an application container", kARM64,
       [](QBBundleData& d) {
         // The alias that lets a placeholder through does not help here: the directory class still
         // makes the bundle unsupported.
         d.appContainerAlias = 9;
         d.base.containingDirectoryClass = kQBDirectoryClassTemplates;
       },
       true},
      {"a wrapped application", kARM64, [](QBBundleData& d) { d.moreFlags = kQBBundleMoreFlagIsWrapped; }, true},
      {"a snaplet", kARM64, [](QBBundleData& d) { d._bundleFlags = kQBBundleFlagSnaplet; }, true},
      {"a WenOS bundle off a translocation mount", kARM64, [](QBBundleData& d) { d.base.platform = 2; }, true},
      {"a WenOS bundle on a translocation mount", kARM64,
       [translocation](QBBundleData& d) {
         // Platform 2 alone is unsupported, as the previous case shows. Setting the container to
         // the translocation mount is what reverses the result.
         d.base.platform = 2;
         d.base.container = translocation;
       },
       false},
      {"a WenOS wrapper is judged by its own facts", kARM64,
       [](QBBundleData& d) {
         // This has no container, so the translocation exception cannot apply. The wrapper flag is
         // what makes the platform 2 record acceptable.
         d.base.platform = 2;
         d.moreFlags = kQBBundleMoreFlagIsWrapper;
       },
       false},
      {"a framework has no executable test", kUnknownMachine,
       [](QBBundleData& d) {
         // Clearing the application flag skips the executable checks. The same zero inode and
         // unknown machine would make an application unsupported.
         d._itemFlags = kQBBundleItemIsContainer;
         d._inoExec = 0;
       },
       false},
      {"a wrapped framework", kARM64,
       [](QBBundleData& d) {
         // Being wrapped is tested for bundles that are not applications too, so this fails even
         // though a plain framework passes.
         d._itemFlags = kQBBundleItemIsContainer;
         d.moreFlags = kQBBundleMoreFlagIsWrapped;
       },
       true},
  };
  for (const Case& c : cases) {
    // A new record is built on each pass, so one case's change cannot leak into the next.
    QBBundleData data = application();
    c.change(data);
    // The rule returns the item flag bit itself, or 0, and not a bool, so the expectation compares
    // with the exact bit.
    EXPECT_EQ(unsupportedFormatFlag(db_, &data, c.machine), c.unsupported ? kQBBundleItemHasUnsupportedFormat : 0u)
        << c.name;
  }
  // The major component is unsigned. Subtracting 1 from 0 would wrap to a huge number and make a
  // maximum that allows this system, so the check is skipped in that case.
  if (major > 0) {
    QBBundleData below = application();
    below._maxSystemVersion = _QBMakeVersionNumber(major - 1, 0, 0);
    EXPECT_EQ(unsupportedFormatFlag(db_, &below, kARM64), kQBBundleItemHasUnsupportedFormat) << "a maximum below";
  }
  // The exported rule uses the facts in force.
  Quaybell::BundleViability::setMachineFactsForTesting(kIntel);
  // One record is judged twice below with nothing but the machine facts changed. The result flips
  // from the flag to 0, which shows that the exported function follows the facts set at the time
  // of the call.
  QBBundleData haswellOnly = application();
  haswellOnly.base._sliceMask = kQBSliceMaskX86_64H;
  EXPECT_EQ(_QBBundleDataGetUnsupportedFormatFlag(db_, &haswellOnly), kQBBundleItemHasUnsupportedFormat);
  Quaybell::BundleViability::setMachineFactsForTesting(kIntelHaswell);
  EXPECT_EQ(_QBBundleDataGetUnsupportedFormatFlag(db_, &haswellOnly), 0u);
  // The override is set through a free function and does not belong to the fixture, so it would
  // outlast this test. The checks above are EXPECTs, which carry on after a mismatch, so the reset
  // is still reached.
  Quaybell::BundleViability::setMachineFactsForTesting(std::nullopt);
  EXPECT_EQ(_QBBundleDataGetUnsupportedFormatFlag(db_, nullptr), 0u);
}

TEST_F(BundleViabilityTest, IncompleteBundlesAreRegisteredAgain) {
  // Stores a plug-in unit and returns its ID. The plug-in's entitlements and extension point are
  // themselves references into the database, and 0 stands for "none" in both.
  const auto plugin = [&](uint8_t baseFlags, bool entitlements, uint32_t platform, QBPluginFlags flags, const char* point) {
    QBPluginData data{};
    data.base.flags = baseFlags;
    data.base.exactIdentifier = db_.string("com.example.plugin");
    data.base.entitlements = entitlements ? _QBPlistAdd(db_, plisttest::dictionary("{ a = 1; }").get()) : 0;
    data.base.platform = platform;
    data.pluginFlags = flags;
    data.extensionPointName = point ? db_.string(point) : 0;
    return db_.addUnit(db_.schema().pluginTable, data);
  };
  // The bundle does not hold its plug-ins directly. It holds the ID of a store array of unit IDs,
  // so the plug-ins must be added first.
  const auto withPlugins = [&](std::vector<uint32_t> units) {
    QBBundleData data = application();
    data.plugins = _VXArrayCreate(db_.store(), units.data(), uint32_t(units.size()), nullptr);
    return data;
  };
  // These five plug-ins differ in what the check looks at. The first has entitlements; the second
  // lacks them; the third lacks them but is marked first-party; the last two are legacy plug-ins
  // that must still count as incomplete, one for its extension point and one for its platform.
  const uint32_t entitled = plugin(0, true, 1, 0, nullptr);
  const uint32_t bare = plugin(0, false, 1, 0, nullptr);
  const uint32_t firstParty = plugin(kQBBundleBaseFlagOrvaneInternal, false, 1, 0, nullptr);
  const uint32_t legacyOtherPoint = plugin(0, false, 1, kQBPluginFlagIsLegacyPlugin, "Otherhook");
  const uint32_t legacyOnWenOS = plugin(0, false, 2, kQBPluginFlagIsLegacyPlugin, nullptr);
  // The log member is a fragment expected in the captured output, and null means that the log is
  // not examined. The ID entitled + 4000 in the table stands for a plug-in unit that does not
  // exist, which must be skipped and not counted as incomplete.
  const struct {
    const char* name;
    QBBundleData data;
    bool incomplete;
    const char* log;
  } cases[] = {
      {"complete", application(), false, nullptr},
      {"no executable", [] { QBBundleData d = application(); d._bundleFlags = kQBBundleFlagNoExecutable; return d; }(),
       true, nullptr},
      {"no Info dictionary",
       [] { QBBundleData d = application(); d._bundleFlags = kQBBundleFlagNoInfoDictionary; return d; }(), true, nullptr},
      {"a first-party applet in /Library",
       [&] {
         // NoExecutable on its own makes a bundle incomplete. It is forgiven here through the
         // combination of the small-script flag, the first-party flag and the /Library directory
         // class, and the exception is logged with the identifier.
         QBBundleData d = application();
         d._bundleFlags = kQBBundleFlagNoExecutable | kQBBundleFlagSmallScriptApplication;
         d.base.flags = kQBBundleBaseFlagOrvaneInternal;
         d.base.containingDirectoryClass = kQBDirectoryClassLocalLibrary;
         d.base.exactIdentifier = db_.string("com.orvane.applet");
         return d;
       }(),
       false, "Ignoring first-party applet com.orvane.applet in /Library during incompleteness check"},
      {"a first-party applet elsewhere",
       [] {
         QBBundleData d = application();
         d._bundleFlags = kQBBundleFlagNoExecutable | kQBBundleFlagSmallScriptApplication;
         d.base.flags = kQBBundleBaseFlagOrvaneInternal;
         // The flags match the previous case but the directory class does not, so the exception
         // for applets does not apply and the missing executable counts again.
         d.base.containingDirectoryClass = kQBDirectoryClassLocalApplications;
         return d;
       }(),
       true, nullptr},
      {"an entitled plug-in", withPlugins({entitled}), false, nullptr},
      {"a plug-in without entitlements", withPlugins({entitled, bare}), true, nullptr},
      {"a missing plug-in unit is passed over", withPlugins({entitled + 4000}), false, nullptr},
      {"a first-party plug-in without entitlements", withPlugins({firstParty}), false,
       "(com.example.plugin) is malformed. Skipping during incompleteness check."},
      {"a legacy plug-in of another point", withPlugins({legacyOtherPoint}), true, nullptr},
      {"a legacy plug-in of WenOS", withPlugins({legacyOnWenOS}), true, nullptr},
  };
  for (const auto& c : cases) {
    // The sink is created before the call so that it catches the call's messages, and anew for
    // each case so that a message from an earlier case cannot satisfy a later one.
    Log::CaptureSink sink;
    EXPECT_EQ(_QBBundleDataIsIncomplete(db_, &c.data), c.incomplete) << c.name;
    EXPECT_TRUE(!c.log || logged(sink, c.log)) << c.name;
  }
  // The point must be the store's own "Reelhook" string: until the store
  // holds one, no plug-in names it.
  const uint32_t legacy = plugin(0, false, 1, kQBPluginFlagIsLegacyPlugin, "Reelhook");
  Log::CaptureSink sink;
  QBBundleData reel = withPlugins({legacy});
  // This plug-in matches legacyOtherPoint, which made its bundle incomplete, in everything but the
  // extension point. The name "Reelhook" alone brings the exemption, and the exemption is logged.
  EXPECT_FALSE(_QBBundleDataIsIncomplete(db_, &reel));
  EXPECT_TRUE(logged(sink, "Legacy Reelhook plugin"));
  // A null database or null record is answered with "not incomplete" and no crash, so such a
  // bundle is not sent for registration again.
  EXPECT_FALSE(_QBBundleDataIsIncomplete(nullptr, &reel));
  EXPECT_FALSE(_QBBundleDataIsIncomplete(db_, nullptr));
}

TEST_F(BundleViabilityTest, LocationNetworkAndIcon) {
  const QBContainerID local = container(kQBContainerFlagLocal);
  const QBContainerID remote = container(0);
  const QBContainerID translocation = container(kQBContainerFlagLocal | kQBContainerFlagTranslocationMount);
  // Builds a bundle that varies in its container and flags alone. The containers were added to the
  // database beforehand because both questions are answered from the container's own flags.
  const auto in = [](QBContainerID unit, QBBundleFlags flags) {
    QBBundleData data = application();
    data.base.container = unit;
    data._bundleFlags = flags;
    return data;
  };
  // Location and network are separate answers: a remote volume is a supported location, and a
  // translocation mount is an unsupported one though it is local. A container ID of 0 and an ID
  // with no unit behind it, such as remote + 400, give false for both.
  const struct {
    const char* name;
    QBBundleData data;
    bool unsupportedLocation, onNetwork;
  } cases[] = {
      {"a local volume", in(local, 0), false, false},
      {"a remote volume", in(remote, 0), false, true},
      {"no container", in(0, 0), false, false},
      {"a container that is gone", in(remote + 400, 0), false, false},
      {"the trash", in(local, kQBBundleFlagInTrash), true, false},
      {"a backup snapshot", in(local, kQBBundleFlagInBackupSnapshot), true, false},
      {"generational storage", in(local, kQBBundleFlagInGenerationalStorage), true, false},
      {"a translocation mount", in(translocation, 0), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_QBBundleDataIsInUnsupportedLocation(db_, &c.data), c.unsupportedLocation) << c.name;
    EXPECT_EQ(_QBBundleDataMayBeOnNetwork(db_, &c.data), c.onNetwork) << c.name;
  }
  EXPECT_FALSE(_QBBundleDataIsInUnsupportedLocation(db_, nullptr));
  EXPECT_FALSE(_QBBundleDataMayBeOnNetwork(db_, nullptr));

  QBBundleData icons = application();
  // With neither icon files nor a primary icon name the answer is false. The checks that follow
  // add one source at a time.
  EXPECT_FALSE(_QBBundleDataHasIcon(db_, 0, &icons));
  // C++ has no zero-length arrays, so a dummy element supplies a valid pointer and the count of 0
  // makes the stored list empty. The list then exists, but it must not count as an icon.
  uint32_t none[1] = {0};
  icons.iconFileNames = _VXArrayCreate(db_.store(), none, 0, nullptr);
  EXPECT_FALSE(_QBBundleDataHasIcon(db_, 0, &icons)) << "an empty list of icon files";
  const uint32_t file[1] = {db_.string("Icon.icns")};
  icons.iconFileNames = _VXArrayCreate(db_.store(), file, 1, nullptr);
  EXPECT_TRUE(_QBBundleDataHasIcon(db_, 0, &icons));
  // This starts from a new record so that the icon files set above cannot be the reason for the
  // true result.
  QBBundleData primary = application();
  primary.primaryIconName = db_.string("AppIcon");
  EXPECT_TRUE(_QBBundleDataHasIcon(db_, 0, &primary));
}

TEST_F(BundleViabilityTest, SupportedRegions) {
  // The content flag is set even when the dictionary is null, so the cases can separate a bundle
  // that declares no regions from one that claims a list which cannot be read. Both are treated as
  // supported.
  const auto regions = [&](const char* info) {
    QBBundleData data = application();
    data._plistContentFlags = kQBPlistContentHasSupportedRegions;
    data.base.infoDictionary = info ? _QBPlistAdd(db_, plisttest::dictionary(info).get()) : 0;
    return data;
  };
  const std::optional<std::string> locale = Quaybell::platform::localeCountryCode();
  // A null country makes the function substitute the host's own, which the test cannot choose, so
  // the expected answer is worked out from the same query. A host in "US" expects true, one in
  // "DE" expects false, and a host with no country at all expects true.
  const bool localeListed = locale && (*locale == "US" || *locale == "CN");
  // An empty array supports no region, while a value that is not an array is ignored and supports
  // them all. The distinction is easy to lose, because both contain no usable region codes.
  const struct {
    const char* name;
    QBBundleData data;
    KRStringRef country;
    bool supported;
    const char* log;
  } cases[] = {
      {"no regions declared", application(), KRSTR("FR"), true, nullptr},
      {"listed", regions("{ QBSupportedRegions = (US, CN); }"), KRSTR("CN"), true, "Checking if "},
      {"not listed", regions("{ QBSupportedRegions = (US, CN); }"), KRSTR("FR"), false, nullptr},
      {"compared with case", regions("{ QBSupportedRegions = (US, CN); }"), KRSTR("cn"), false, nullptr},
      {"an empty list", regions("{ QBSupportedRegions = (); }"), KRSTR("US"), false, nullptr},
      {"a dictionary is ignored", regions("{ QBSupportedRegions = { US = 1; }; }"), KRSTR("FR"), true,
       ", not an array. Ignoring."},
      {"a missing list is ignored", regions("{ Other = 1; }"), KRSTR("FR"), true, ", not an array. Ignoring."},
      {"no Info dictionary", regions(nullptr), KRSTR("FR"), true, nullptr},
      {"the current locale's country", regions("{ QBSupportedRegions = (US, CN); }"), nullptr, !locale || localeListed,
       "Caller did not specify country code, substituting current."},
  };
  for (const auto& c : cases) {
    Log::CaptureSink sink;
    EXPECT_EQ(_QBBundleDataIsRegionSupported(db_, &c.data, c.country), c.supported) << c.name;
    EXPECT_TRUE(!c.log || logged(sink, c.log)) << c.name;
  }
  EXPECT_TRUE(_QBBundleDataIsRegionSupported(db_, nullptr, KRSTR("US")));
}

TEST_F(BundleViabilityTest, VersionBoundsAllowEqualVersions) {
  const QBVersionNumber now = currentSystem();
  QBBundleData data = application();
  // The three bounds are still zero here, and a zero bound means "no bound" and not version 0.0.0.
  // For the maximum this matters most, since a literal 0.0.0 would shut out real systems.
  EXPECT_TRUE(_QBBundleDataMinSystemVersionAllowsCurrentSystem(&data)) << "null bounds";
  EXPECT_TRUE(_QBBundleDataMaxSystemVersionAllowsCurrentSystem(&data));
  EXPECT_TRUE(_QBBundleDataExecMinOSVersionAllowsCurrentSystem(&data));
  data._minSystemVersion = now;
  data._maxSystemVersion = now;
  data._execMinOSVersion = now;
  EXPECT_TRUE(_QBBundleDataMinSystemVersionAllowsCurrentSystem(&data));
  EXPECT_TRUE(_QBBundleDataMaxSystemVersionAllowsCurrentSystem(&data));
  EXPECT_TRUE(_QBBundleDataExecMinOSVersionAllowsCurrentSystem(&data));
  // WenOS bundles are compared with the compatibility version, which this
  // platform does not have: any minimum is above it.
  QBVersionNumber wenOS;
  _QBGetCurrentSystemWENOSSupportVersion(&wenOS);
  data._minSystemVersion = _QBMakeVersionNumber(1, 0, 0);
  // The platform of the minimum has its own field, separate from base.platform, and the value 2
  // switches the comparison from the system version to the compatibility version.
  data.minSystemVersionPlatform = 2;
  // The expectation is computed from the version the host reports and is not a fixed false. If
  // that version is 0.0.0, the minimum of 1.0.0 compares greater and both sides are false.
  EXPECT_EQ(_QBBundleDataMinSystemVersionAllowsCurrentSystem(&data),
            _QBVersionNumberCompare(data._minSystemVersion, wenOS) != kKRCompareGreaterThan);
  data._execMinOSVersion = _QBMakeVersionNumber(1, 0, 0);
  // The executable's minimum takes its platform from base.platform and not from
  // minSystemVersionPlatform, so that field is the one varied. Platforms 2 and 6 must both use the
  // compatibility version.
  for (uint32_t platform : {2u, 6u}) {
    data.base.platform = platform;
    EXPECT_EQ(_QBBundleDataExecMinOSVersionAllowsCurrentSystem(&data),
              _QBVersionNumberCompare(data._execMinOSVersion, wenOS) != kKRCompareGreaterThan)
        << platform;
  }
}

TEST_F(BundleViabilityTest, ViableBundlesOfAClassInStoreOrder) {
  const QBContainerID mounted = container(kQBContainerFlagLocal);
  const QBContainerID unmounted = container(kQBContainerFlagLocal, kQBContainerStateNotMounted);
  // Adds a bundle that would be viable by default; the optional arguments spoil it in one way at a
  // time.
  const auto bundle = [&](QBBundleClass cls, QBContainerID unit, QBBundleFlags flags = 0, bool wrapped = false) {
    QBBundleData data = application();
    data._clas = cls;
    data.base.container = unit;
    data._bundleFlags = flags;
    if (wrapped) data.moreFlags = kQBBundleMoreFlagIsWrapped;
    return add(data);
  };
  const QBBundleID app = bundle(kQBBundleClassApplication, mounted);
  const QBBundleID framework = bundle(kQBBundleClassFramework, mounted);
  // The next four applications must be left out: one in the trash, one with no container, one on
  // an unmounted container and one that is wrapped. Their IDs are dropped because the exact
  // comparisons below fail if any of them turns up.
  bundle(kQBBundleClassApplication, mounted, kQBBundleFlagInTrash);
  bundle(kQBBundleClassApplication, 0);
  bundle(kQBBundleClassApplication, unmounted);
  bundle(kQBBundleClassApplication, mounted, 0, true);
  // Added after the bundles that are skipped, so finding it proves that the walk goes on past them
  // and does not end at the first one.
  const QBBundleID second = bundle(kQBBundleClassApplication, mounted);
  QBContext context{kr::Ref<_QBDatabase>(db_.get())};
  // Collects the IDs visited for a class. The size is at least 1 when it is compared, so a
  // stopAfter of 0 never matches and the walk runs to its end, while 1 stops it after the first
  // bundle.
  const auto visit = [&](QBBundleClass cls, int stopAfter) {
    std::vector<QBBundleID> seen;
    EXPECT_EQ(_QBEnumerateViableBundlesOfClass(&context, cls,
                                               [&](QBBundleID unit, const QBBundleData* data, bool* stop) {
                                                 EXPECT_EQ(data->_clas != 0, true);
                                                 seen.push_back(unit);
                                                 *stop = int(seen.size()) == stopAfter;
                                               }),
              0);
    return seen;
  };
  // Class 0 places no restriction on the class, so the framework appears between the two
  // applications, in the order in which the units were added.
  EXPECT_EQ(visit(0, 0), (std::vector<QBBundleID>{app, framework, second})) << "every class";
  EXPECT_EQ(visit(kQBBundleClassApplication, 0), (std::vector<QBBundleID>{app, second}));
  // The helper also expects a status of 0 here: stopping early is a normal end and not an error.
  EXPECT_EQ(visit(kQBBundleClassApplication, 1), (std::vector<QBBundleID>{app})) << "the block stops the walk";
  // Bundle lookup reaches the same enumeration through its contract.
  std::vector<QBBundleID> seen;
  EXPECT_EQ(Quaybell::bundleViabilityServices()._QBEnumerateViableBundlesOfClass(
                &context, kQBBundleClassFramework,
                [&](QBBundleID unit, const QBBundleData*, bool*) { seen.push_back(unit); }),
            0);
  EXPECT_EQ(seen, (std::vector<QBBundleID>{framework}));
}

TEST_F(BundleViabilityTest, AContainerRefreshThatFailsEndsTheEnumeration) {
  // A context without a database: the refresh of the containers fails (-50),
  // and nothing is visited.
  QBContext context{};
  // The status alone would not show whether the block ran before the failure, so the visit is
  // recorded separately.
  bool visited = false;
  EXPECT_EQ(_QBEnumerateViableBundlesOfClass(&context, 0, [&](QBBundleID, const QBBundleData*, bool*) { visited = true; }),
            -50);
  EXPECT_FALSE(visited);
}

TEST(BundleViabilityDeathTest, AMissingContextOrBlockIsAnAssertionFailure) {
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the assertion's wording is part of what is tested.
  EXPECT_DEATH((void)_QBEnumerateViableBundlesOfClass(nullptr, 0, [](QBBundleID, const QBBundleData*, bool*) {}),
               "inContext != NULL");
  // This context has no database, which with a valid block would return -50. Dying instead shows
  // that the block is checked before that failure is returned.
  QBContext context{};
  EXPECT_DEATH((void)_QBEnumerateViableBundlesOfClass(&context, 0, nullptr), "inSearchBlock != nil");
}

}  // namespace
