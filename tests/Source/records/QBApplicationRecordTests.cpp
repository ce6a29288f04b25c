// Application records over bundle units of a scratch database: the fields,
// flag words and Info-dictionary values of the unit, the answers fixed on
// this platform, detaching and archives, and the central lookup's
// placeholder behaviours and filters (with a fake of the binding
// evaluator's best-binding search).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "ApplicationRecordFixture.h"
#include "UnitNodeFixture.h"
#include "VXStore/VXArray.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "filesystem/FSNodeRunningProcess.h"
#include "Quaybell/tables/QBBindable.h"
#include "records/QBExtensionRecordLookups.h"
#include "tables/QBBundleViabilityServices.h"
#include "records/QBRecordFactories.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRecordServices.h"

namespace {

using Quaybell::BindingServices;
using recordstest::ApplicationRecordTest;
using recordstest::FakeEvaluator;
using recordstest::text;


// Elements joined by ",": strings as they are, numbers in decimal; sets
// sorted; "<nil>" for none.
std::string joined(KRTypeRef collection) {
  // A null collection reads as "<nil>", while an empty one falls through to the end and reads as
  // "". The tables below rely on the difference: a getter that must answer an empty array expects
  // "", one that must answer null expects "<nil>".
  if (!collection) return "<nil>";
  std::vector<const void*> values;
  // A collection that is not a set is treated as an array here, so callers may pass only these two
  // kinds. A dictionary would be cast to the wrong type, which is why dictionary results are
  // checked by their count elsewhere.
  if (KRGetTypeID(collection) == KRSetGetTypeID()) {
    // The buffer must have its full size before the call below, which writes straight into it and
    // has no way to grow it.
    values.resize(size_t(KRSetGetCount(static_cast<KRSetRef>(collection))));
    KRSetGetValues(static_cast<KRSetRef>(collection), values.data());
  } else {
    const auto array = static_cast<KRArrayRef>(collection);
    values.resize(size_t(KRArrayGetCount(array)));
    KRArrayGetValues(array, KRRangeMake(0, KRIndex(values.size())), values.data());
  }
  std::vector<std::string> parts;
  for (const void* v : values) {
    // Numbers are read into 64 signed bits, so a device family of 0xFFFFFFFF prints as 4294967295
    // and not as -1.
    if (KRGetTypeID(v) == KRNumberGetTypeID()) {
      int64_t n = 0;
      KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &n);
      parts.push_back(std::to_string(n));
    } else if (KRGetTypeID(v) == KRStringGetTypeID()) {
      parts.push_back(text(static_cast<KRStringRef>(v)));
    } else {
      // Elements of other kinds, such as dictionaries or data, get the plist description, so an
      // unexpected element shows up in the failure message instead of being lost.
      parts.push_back(plisttest::describe(v));
    }
  }
  // Only sets are sorted, because they have no order of their own to compare. Arrays keep theirs,
  // so the order itself is tested: the trusted hashes must read "a1b2,00ff", which sorting would
  // turn into "00ff,a1b2".
  if (KRGetTypeID(collection) == KRSetGetTypeID()) std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// ---- Fields -------------------------------------------------------------------------------

using Reading = std::function<std::string(const QBApplicationRecord&)>;
// One row per getter. The reader turns whatever the getter returns into text, so that strings,
// numbers, booleans, collections and objects can share one table and one comparison.
struct FieldCase {
  const char* property;
  Reading read;
  const char* stored;  // from the unit filled by storedUnit
  const char* absent;  // from a unit with nothing stored
};

std::string yesNo(bool b) { return b ? "YES" : "NO"; }

// The table is read against an attached record, an empty one and a detached copy, so a reader must
// depend on nothing but the record it is given. In the last column "<nil>" stands for a null
// answer and "" for an empty collection, and which of the two a getter gives is part of what is
// tested.
const FieldCase kFieldCases[] = {
    {"counterpartIdentifiers", [](auto& r) { return joined(r.counterpartIdentifiers().get()); }, "com.example.a,com.example.b", "<nil>"},
    {"equivalentBundleIdentifiers", [](auto& r) { return joined(r.equivalentBundleIdentifiers().get()); }, "com.example.old", "<nil>"},
    {"driverExtensionPaths", [](auto& r) { return joined(r.driverExtensionPaths().get()); }, "Drivers/one.dext", "<nil>"},
    {"exactBundleVersion", [](auto& r) { return text(r.exactBundleVersion()); }, "42b7", "<nil>"},
    {"bundleVersion", [](auto& r) { return text(r.bundleVersion()); }, "42b7", "<nil>"},
    {"shortVersionString", [](auto& r) { return text(r.shortVersionString()); }, "4.2", "<nil>"},
    {"minimumSystemVersion", [](auto& r) { return text(r.minimumSystemVersion()); }, "13.1", "<nil>"},
    {"maximumSystemVersion", [](auto& r) { return text(r.maximumSystemVersion()); }, "20.0", "<nil>"},
    {"isSystemPlaceholder", [](auto& r) { return yesNo(r.isSystemPlaceholder()); }, "NO", "NO"},
    {"userActivityTypes", [](auto& r) { return joined(r.userActivityTypes().get()); }, "com.example.edit,com.example.view", "<nil>"},
    {"backgroundTaskSchedulerPermittedIdentifiers", [](auto& r) { return joined(r.backgroundTaskSchedulerPermittedIdentifiers().get()); }, "com.example.refresh", ""},
    {"managementDomain", [](auto& r) { return text(r.managementDomain()); }, "com.example.managed", "default"},
    {"_defaultCategoryTypeIdentifiers", [](auto& r) { return joined(r._defaultCategoryTypeIdentifiers().get()); }, "public.app-category.games,public.app-category.puzzle-games", ""},
    {"trustedCDHashes", [](auto& r) { return joined(r.trustedCDHashes().get()); }, "a1b2,00ff", ""},
    {"_iconFileNames", [](auto& r) { return joined(r._iconFileNames().get()); }, "Icon.png", "<nil>"},
    {"deviceFamilies", [](auto& r) { return joined(r.deviceFamilies().get()); }, "1,2,4294967295", ""},
    {"installType", [](auto& r) { return std::to_string(r.installType()); }, "7", "0"},
    {"placeholderFailureReason", [](auto& r) { return std::to_string(r.placeholderFailureReason()); }, "3", "0"},
    {"isRemovableByInstallMachinery", [](auto& r) { return yesNo(r.isRemovableByInstallMachinery()); }, "YES", "NO"},
    {"bundleInode", [](auto& r) { return std::to_string(r.bundleInode()); }, "10", "0"},
    {"executableInode", [](auto& r) { return std::to_string(r.executableInode()); }, "11", "0"},
    {"applicationState", [](auto& r) { return text(kr::adopt(KRCopyDescription(r.applicationState().get()))); }, "com.example.Stored <installed >", "com.example.Empty <installed >"},
    {"diskUsage", [](auto& r) { return text(r.diskUsage()->bundleIdentifier()) + (r.diskUsage()->staticUsage() ? " known" : " none"); }, "com.example.Stored none", "com.example.Empty none"},
};

// Fills one unit, leaves a second as the helper makes it, and runs the whole table over both. The
// table's middle column belongs to the values set here, so a change to one of them needs the same
// change there.
TEST_F(ApplicationRecordTest, FieldsOfTheUnitAndTheirAbsentValues) {
  QBBundleData data = unit("com.example.Stored");
  data.counterpartIdentifiers = strings({"com.example.a", "com.example.b"});
  data.equivalentBundleIdentifiers = strings({"com.example.old"});
  data.driverExtensions = strings({"Drivers/one.dext"});
  data.bundleVersion = db_.string("42b7");
  data.shortVersionString = db_.string("4.2");
  // The bundle asks for 12.0 and the executable, on the next line, for 13.1. The table expects
  // 13.1, so this pair also shows that the newer of the two wins.
  data._minSystemVersion = _QBMakeVersionNumber(12, 0, 0);
  data._execMinOSVersion = _QBMakeVersionNumber(13, 1, 0);
  data._maxSystemVersion = _QBMakeVersionNumber(20, 0, 0);
  // The repeated and unsorted types show that the getter answers a set: the reader gives
  // "com.example.edit,com.example.view", where an array would have given three entries in this
  // order.
  data.activityTypes = strings({"com.example.view", "com.example.edit", "com.example.view"});
  data.bgPermittedIDs = strings({"com.example.refresh"});
  data.applicationManagementDomain = db_.string("com.example.managed");
  data.categoryType = db_.string("public.app-category.games");
  data.secondaryCategoryType = db_.string("public.app-category.puzzle-games");
  data.trustedCodeHashes = strings({"a1b2", "00ff"});
  data.iconFileNames = strings({"Icon.png"});
  // The last family is the largest 32-bit value. It must come back as 4294967295, which fails if
  // the element is sign-extended on its way into a number object.
  const uint32_t families[] = {1, 2, 0xFFFFFFFF};
  data.deviceFamilies = _VXArrayCreate(db_.store(), families, 3, nullptr);
  data.installType = 7;
  data.installFailureReason = 3;
  data.appContainerAlias = recordstest::pathAlias(db_, "/tmp");
  data._inoBundle = 10;
  data._inoExec = 11;
  kr::Ref<QBApplicationRecord> stored = record(data);
  kr::Ref<QBApplicationRecord> empty = record(unit("com.example.Empty"));
  // Both records are dereferenced in the loop, so a failure to make either has to end the test
  // here.
  ASSERT_TRUE(stored && empty);
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(c.read(*stored), c.stored);
    EXPECT_EQ(c.read(*empty), c.absent);
  }

  // Read once: what the cache holds is what a detached copy answers.
  kr::Ref<const RZObject> copy = stored->copy();
  const auto* copied = rz::cast<QBApplicationRecord>(copy.get());
  ASSERT_TRUE(copied);
  // The order matters: resolving reads every property into the cache while the database is still
  // reachable, and detaching then leaves the cache as the only source. A property left out of the
  // resolving step would give its absent value, or none, in the loop below.
  copied->_resolveAllProperties();
  copied->detach();
  EXPECT_FALSE(copied->isAttached());
  // The readers take a const reference, so the copy is bound to one before it is handed to the
  // same table as the attached record.
  const QBApplicationRecord& detached = *copied;
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(std::string("detached ") + c.property);
    EXPECT_EQ(c.read(detached), c.stored);
  }
}

// The minimum version has two sources, the bundle's own value and the one of its executable. Each
// case writes both into a fresh unit and compares the text of the answer.
TEST_F(ApplicationRecordTest, MinimumSystemVersionPrefersANewerExecutableExceptForPlatforms2And6) {
  struct Case {
    uint32_t platform;
    QBVersionNumber bundle, executable;
    const char* expected;
  };
  // The null version number means that the unit has no such version, which differs from a version
  // of 0.0.
  const QBVersionNumber none = _kQBVersionNumberNull;
  // On platform 1 the higher value wins: 12.0 against 13.1 gives 13.1, 14.0 against 13.1 stays
  // 14.0, and with no bundle value the executable's is used. Platforms 2 and 6 ignore the
  // executable, so 6 with only an executable value answers null. The text drops a third component
  // of zero but keeps another, as in "11.0.2".
  const Case cases[] = {
      {1, _QBMakeVersionNumber(12, 0, 0), _QBMakeVersionNumber(13, 1, 0), "13.1"},
      {1, _QBMakeVersionNumber(14, 0, 0), _QBMakeVersionNumber(13, 1, 0), "14.0"},
      {1, none, _QBMakeVersionNumber(11, 0, 2), "11.0.2"},
      {2, _QBMakeVersionNumber(12, 0, 0), _QBMakeVersionNumber(13, 1, 0), "12.0"},
      {6, none, _QBMakeVersionNumber(13, 1, 0), "<nil>"},
      {1, none, none, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.platform) + " expecting " + c.expected);
    QBBundleData data = unit("com.example.Versions");
    // The platform is part of the base of the unit and replaces whatever the helper put there. It
    // has to be set before the record is made, like the two versions.
    data.base.platform = c.platform;
    data._minSystemVersion = c.bundle;
    data._execMinOSVersion = c.executable;
    EXPECT_EQ(text(record(data)->minimumSystemVersion()), c.expected);
  }
}

// ---- Flags ------------------------------------------------------------------------------

TEST_F(ApplicationRecordTest, FlagPropertiesFollowTheirBits) {
  using Getter = bool (QBApplicationRecord::*)() const;
  // The getter is a member pointer, so one loop can call them all. A property depends on one bit
  // in one of the four words, and the other three masks of its row are 0.
  struct Case {
    const char* property;
    Getter getter;
    QBBundleFlags bundleFlags;
    QBBundlePlistContentFlags plistFlags;
    QBBundleIconFlags iconFlags;
    QBBundleMoreFlags moreFlags;
  };
  // Some rows share a bit: isContainerized and _containerized both follow bit 38 of the bundle
  // flags, and isMailClient and isEligibleMailClient both follow bit 1 of the last word. A new
  // flag property needs a row with its mask in the column of the word it lives in.
  const Case cases[] = {
      {"isPlaceholder", &QBApplicationRecord::isPlaceholder, 1ULL << 18, 0, 0, 0},
      {"isUpdate", &QBApplicationRecord::isUpdate, 1ULL << 19, 0, 0, 0},
      {"isBeta", &QBApplicationRecord::isBeta, 1ULL << 21, 0, 0, 0},
      {"isWebAppPlaceholder", &QBApplicationRecord::isWebAppPlaceholder, 1ULL << 39, 0, 0, 0},
      {"hasParallelPlaceholder", &QBApplicationRecord::hasParallelPlaceholder, 1ULL << 46, 0, 0, 0},
      {"isLaunchProhibited", &QBApplicationRecord::isLaunchProhibited, 1ULL << 41, 0, 0, 0},
      {"isLaunchDisabled", &QBApplicationRecord::isLaunchDisabled, 1ULL << 7, 0, 0, 0},
      {"isContainerized", &QBApplicationRecord::isContainerized, 1ULL << 38, 0, 0, 0},
      {"_containerized", &QBApplicationRecord::_containerized, 1ULL << 38, 0, 0, 0},
      {"_usesSystemPersona", &QBApplicationRecord::_usesSystemPersona, 1ULL << 56, 0, 0, 0},
      {"supportsAudiobooks", &QBApplicationRecord::supportsAudiobooks, 1ULL << 29, 0, 0, 0},
      {"supportsExternallyPlayableContent", &QBApplicationRecord::supportsExternallyPlayableContent, 1ULL << 30, 0, 0, 0},
      {"isFileSharingEnabled", &QBApplicationRecord::isFileSharingEnabled, 1ULL << 31, 0, 0, 0},
      {"supportsOpenInPlace", &QBApplicationRecord::supportsOpenInPlace, 1ULL << 33, 0, 0, 0},
      {"supportsPurgeableLocalStorage", &QBApplicationRecord::supportsPurgeableLocalStorage, 1ULL << 34, 0, 0, 0},
      {"isJoyvaultApp", &QBApplicationRecord::isJoyvaultApp, 1ULL << 59, 0, 0, 0},
      {"isTemplateApplication", &QBApplicationRecord::isTemplateApplication, 0, 1U << 23, 0, 0},
      {"isTemplateProxyApplication", &QBApplicationRecord::isTemplateProxyApplication, 0, 1U << 24, 0, 0},
      {"supportsAlternateIconNames", &QBApplicationRecord::supportsAlternateIconNames, 0, 0, 1 << 3, 0},
      {"isWebBrowser", &QBApplicationRecord::isWebBrowser, 0, 0, 0, 1 << 0},
      {"isMailClient", &QBApplicationRecord::isMailClient, 0, 0, 0, 1 << 1},
      {"isEligibleMailClient", &QBApplicationRecord::isEligibleMailClient, 0, 0, 0, 1 << 1},
      {"isWrapper", &QBApplicationRecord::isWrapper, 0, 0, 0, 1 << 2},
      {"isWrapped", &QBApplicationRecord::isWrapped, 0, 0, 0, 1 << 3},
      {"requiresNativeExecution", &QBApplicationRecord::requiresNativeExecution, 0, 0, 0, 1 << 4},
      {"isSandlotsApp", &QBApplicationRecord::isSandlotsApp, 0, 0, 0, 1 << 6},
      {"isManagedAppDistributor", &QBApplicationRecord::isManagedAppDistributor, 0, 0, 0, 1 << 9},
  };
  // Every other bit of the four words set: none of them turns the property on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // This unit has nothing but the property's own bit, which shows that the bit is enough by
    // itself. The helper takes the bundle flags, and the other three words are set afterwards.
    QBBundleData on = unit("com.example.Flags", c.bundleFlags);
    on._plistContentFlags = c.plistFlags;
    on._iconFlags = c.iconFlags;
    on.moreFlags = c.moreFlags;
    // The complement is the opposite case. For isBeta it sets every bundle flag except bit 21 and,
    // as the other masks are 0, every bit of the plist and icon words, so a getter that looks at
    // the wrong bit or the wrong word answers true and fails.
    QBBundleData off = unit("com.example.Flags", ~c.bundleFlags);
    off._plistContentFlags = ~c.plistFlags;
    // The complement of a type narrower than int is computed as an int, so it has to be cast back
    // to the width of the field.
    off._iconFlags = QBBundleIconFlags(~c.iconFlags);
    // Only the low eleven bits are set in this word. For isWrapper, whose mask is 4, the result is
    // 0x7FB: bits 0 to 10 without bit 2.
    off.moreFlags = QBBundleMoreFlags(~c.moreFlags & 0x7FF);
    if (c.getter == &QBApplicationRecord::isMailClient || c.getter == &QBApplicationRecord::isEligibleMailClient)
      off.moreFlags &= QBBundleMoreFlags(~0x2);
    // The record is a temporary, and it lives until the end of the full expression, which is long
    // enough for the call through the member pointer.
    EXPECT_TRUE(((*record(on)).*c.getter)());
    EXPECT_FALSE(((*record(off)).*c.getter)());
  }
  // Runs with the launch-disabled flag clear and then set. The comparison holds only if exactly
  // one of the two answers is true, so trust for binding must be the opposite of being disabled.
  for (QBBundleFlags flags : {QBBundleFlags(0), QBBundleFlags(kQBBundleFlagLaunchDisabled)}) {
    kr::Ref<QBApplicationRecord> r = record(unit("com.example.Trust", flags));
    EXPECT_NE(r->isTrustedForBinding(), r->isLaunchDisabled());
  }
  EXPECT_EQ(record(unit("com.example.Class"))->_containerClass(), 2u);
}

// These getters do not follow the unit. They give the same answer whatever is stored, and callers
// on this platform may count on that.
TEST_F(ApplicationRecordTest, AnswersFixedOnThisPlatform) {
  // All bundle flags are set, so a getter that began to read any bit of that word would turn true
  // and be noticed.
  kr::Ref<QBApplicationRecord> r = record(unit("com.example.Fixed", ~QBBundleFlags(0)));
  const bool noes[] = {r->isDeletable(), r->isDeletableSystemApplication(), r->supportsOnDemandResources(),
                       r->supportsLiveActivities(), r->hasSettingsBundle(), r->isAdHocCodeSigned(),
                       r->isWatchOnly(), r->mayBeBUIVisible(), r->hasCustomNotification(), r->hasGlance()};
  for (bool answer : noes) EXPECT_FALSE(answer);
  EXPECT_FALSE(r->typeForInstallMachinery());
  EXPECT_FALSE(r->companionBundleIdentifier());
  EXPECT_EQ(r->updateAvailability(), 0u);
  // The empty text means an array without elements. A null array would have read "<nil>".
  EXPECT_EQ(joined(r->lumisiftActions().get()), "");
  // Both temporaries live until the end of the whole statement, so the second array cannot reuse
  // the address of the first. Different pointers therefore prove that there are two objects.
  EXPECT_NE(r->lumisiftActions().get(), r->lumisiftActions().get()) << "a new array each time";
  EXPECT_EQ(KRDictionaryGetCount(r->requiredDeviceCapabilities().get()), 0);
  // The answer is an empty string and not null, which the helper would show as "<nil>".
  EXPECT_EQ(text(r->wickmartToolsBuildVersion()), "");
}

// ---- Info dictionary and entitlements ---------------------------------------------------

TEST_F(ApplicationRecordTest, InfoDictionaryValuesAreReadWhenTheirFlagSaysSo) {
  // One dictionary serves all the cases below. Each key has the shape its getter expects, so the
  // flags alone decide whether a value is seen.
  const char* info =
      "<plist version=\"1.0\"><dict>"
      "<key>QJDirectionsApplicationSupportedModes</key><array><string>car</string><string>walk</string></array>"
      "<key>AudioComponents</key><array><dict><key>name</key><string>Synth</string></dict></array>"
      "<key>UISupportedExternalAccessoryProtocols</key><array><string>com.example.proto</string></array>"
      "<key>UIApplicationShortcutItems</key><array><dict><key>type</key><string>new</string></dict></array>"
      "<key>UIVPNPlugin</key><string>Tunnel</string>"
      "<key>OQAppTags</key><array><string>hidden</string></array>"
      "<key>QBHovendLabel</key><string>com.example.job</string>"
      "<key>QBEligibilityDeletionDomain</key><integer>5</integer>"
      "<key>ZGIntentsSupported</key><array><string>SendIntent</string></array>"
      "<key>ZGIntentsRestrictedWhileLocked</key><array><string>PayIntent</string></array>"
      "<key>ZGIntentsRestrictedWhileProtectedDataUnavailable</key><array><string>ReadIntent</string></array>"
      "<key>ZGSupportedMediaCategories</key><array><string>audio</string></array>"
      "</dict></plist>";
  // The flag is the bit of the plist content word that tells the record whether looking into the
  // dictionary is worthwhile. Without it the getter answers as if the key were absent.
  struct Case {
    const char* property;
    Reading read;
    QBBundlePlistContentFlags flag;
    const char* withFlag;
    const char* withoutFlag;
  };
  // The four intent getters share bit 21. A single string for the VPN plugin key still comes back
  // as a list of one. The last row has no flag: its two units have no bits and all bits set, and
  // both must find the one shortcut item, so this getter looks into the dictionary every time.
  const Case cases[] = {
      {"directionsModes", [](auto& r) { return joined(r.directionsModes().get()); }, 1U << 8, "car,walk", ""},
      {"audioComponents", [](auto& r) { return std::to_string(KRArrayGetCount(r.audioComponents().get())); }, 1U << 10, "1", "0"},
      {"externalAccessoryProtocols", [](auto& r) { return joined(r.externalAccessoryProtocols().get()); }, 1U << 15, "com.example.proto", ""},
      {"VPNPlugins", [](auto& r) { return joined(r.VPNPlugins().get()); }, 1U << 12, "Tunnel", ""},
      {"appTags", [](auto& r) { return joined(r.appTags().get()); }, 1U << 11, "hidden", ""},
      {"jobLabel", [](auto& r) { return text(r.jobLabel()); }, 1U << 7, "com.example.job", "<nil>"},
      {"eligibilityDeletionDomain", [](auto& r) { return r.eligibilityDeletionDomain() ? "number" : "<nil>"; }, 1U << 5, "number", "<nil>"},
      {"supportedIntents", [](auto& r) { return joined(r.supportedIntents().get()); }, 1U << 21, "SendIntent", ""},
      {"intentsRestrictedWhileLocked", [](auto& r) { return joined(r.intentsRestrictedWhileLocked().get()); }, 1U << 21, "PayIntent", ""},
      {"intentsRestrictedWhileProtectedDataUnavailable", [](auto& r) { return joined(r.intentsRestrictedWhileProtectedDataUnavailable().get()); }, 1U << 21, "ReadIntent", ""},
      {"supportedIntentMediaCategories", [](auto& r) { return joined(r.supportedIntentMediaCategories().get()); }, 1U << 21, "audio", ""},
      {"staticShortcutItems (no flag)", [](auto& r) { return std::to_string(KRArrayGetCount(r.staticShortcutItems().get())); }, 0, "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    QBBundleData with = unit("com.example.Info");
    with.base.infoDictionary = plist(info);
    with._plistContentFlags = c.flag;
    // Copied after the dictionary is set, so both units refer to the same one and differ only in
    // the flag word.
    QBBundleData without = with;
    // Every bit but the property's own is set, so the getter must test exactly its own bit and not
    // merely whether the word is nonzero.
    without._plistContentFlags = ~c.flag;
    EXPECT_EQ(c.read(*record(with)), c.withFlag);
    EXPECT_EQ(c.read(*record(without)), c.withoutFlag);
  }
}

// A dictionary comes from the bundle and may hold anything, so the getters check the type of the
// value and of each element. Elements of the wrong type are dropped one by one, and a container of
// the wrong type counts as no value.
TEST_F(ApplicationRecordTest, InfoDictionaryValuesOfAnotherShapeReadAsEmpty) {
  QBBundleData data = unit("com.example.Odd");
  data.base.infoDictionary = plist(
      "<plist version=\"1.0\"><dict>"
      "<key>QJDirectionsApplicationSupportedModes</key><string>car</string>"
      "<key>UIVPNPlugin</key><array><string>Tunnel</string><integer>7</integer></array>"
      "<key>QBHovendLabel</key><array><string>a</string></array>"
      "<key>OQAppTags</key><array><string>ok</string><array><string>nested</string></array></array>"
      "<key>UIApplicationShortcutItems</key><array><string>notADictionary</string></array>"
      "</dict></plist>");
  // All the flags are on, so an empty answer below can only come from the shape of the value and
  // not from a missing flag.
  data._plistContentFlags = ~QBBundlePlistContentFlags(0);
  kr::Ref<QBApplicationRecord> r = record(data);
  // The modes must be an array, so the lone string "car" is not taken as a list of one. The VPN
  // plugin key on the next line is more lenient: it accepts a string, as the test above shows, or
  // an array, from which the integer 7 is dropped.
  EXPECT_EQ(joined(r->directionsModes().get()), "");
  EXPECT_EQ(joined(r->VPNPlugins().get()), "Tunnel");
  // A label must be a string. The array is not searched for one, even though its only element
  // would do.
  EXPECT_EQ(text(r->jobLabel()), "<nil>");
  EXPECT_EQ(joined(r->appTags().get()), "ok");
  EXPECT_EQ(KRArrayGetCount(r->staticShortcutItems().get()), 0);
}

// Empty entries still make a valid, empty dictionary. The cases without entitlements below
// therefore test a missing key, not a missing dictionary.
std::string xml(const std::string& entries) { return "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>"; }

// Three answers that combine several sources: the platform, the template flag, the Info dictionary
// and the entitlements. Each row changes one condition at a time where it can, so a failing row
// points to the condition that broke.
TEST_F(ApplicationRecordTest, WebAppsMultiwindowAndWebAuthentication) {
  struct Case {
    const char* name;
    uint32_t platform;
    QBBundlePlistContentFlags plistFlags;
    std::string info;
    std::string entitlements;
    bool webApp, multiwindow, webAuthentication;
  };
  // Only this inner bundle identifier marks the template as a web app. The next fragment has the
  // same form with another identifier.
  const std::string web = "<key>QBTemplateApplicationParameters</key><dict><key>KRBundleIdentifier</key>"
                          "<string>com.orvane.Voyara.WebApp</string></dict>";
  const std::string other = "<key>QBTemplateApplicationParameters</key><dict><key>KRBundleIdentifier</key>"
                            "<string>com.example.Other</string></dict>";
  const std::string scenes = "<key>UIApplicationSceneManifest</key><dict><key>UIApplicationSupportsMultipleScenes</key>"
                             "<true/></dict>";
  const std::string interface = "<key>UIApplicationInterfaceManifest</key><dict>"
                                "<key>UIApplicationSupportsMultiwindow</key><true/></dict>";
  // Only the key is given here. Each case appends its own value, so that different types can be
  // tried under the same entitlement.
  const std::string authentication = "<key>com.orvane.Sigilward.canHandleSVWebAuthenticationSessionRequest</key>";
  // A web app needs both bit 23 and the right inner identifier, and the second and third rows each
  // lack one. Platform 1 supports multiple windows with no manifest at all, while platform 4 does
  // not even with one. On platform 2 a scene manifest that is present decides alone, so the
  // interface manifest beside it is not consulted. The entitlement counts only as a boolean true:
  // the string YES and the integer 1 are refused.
  const Case cases[] = {
      {"desktop web app", 1, 1U << 23, web, authentication + "<true/>", true, true, true},
      {"template of another kind", 1, 1U << 23, other, "", false, true, false},
      {"web parameters without the template flag", 1, 0, web, "", false, true, false},
      {"handheld scenes", 2, 0, scenes, authentication + "<false/>", false, true, false},
      {"handheld scenes off, interface manifest ignored", 2, 0,
       "<key>UIApplicationSceneManifest</key><dict/>" + interface, authentication + "<string>YES</string>", false, false,
       false},
      {"handheld interface manifest", 6, 0, interface, authentication + "<integer>1</integer>", false, true, false},
      {"other platform", 4, 0, scenes, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = unit("com.example.Web");
    data.base.platform = c.platform;
    data._plistContentFlags = c.plistFlags;
    data.base.infoDictionary = plist(xml(c.info));
    data.base.entitlements = plist(xml(c.entitlements));
    kr::Ref<QBApplicationRecord> r = record(data);
    EXPECT_EQ(r->isWebApp(), c.webApp);
    EXPECT_EQ(r->supportsMultiwindow(), c.multiwindow);
    EXPECT_EQ(r->canHandleWebAuthentication(), c.webAuthentication);
  }
}

// The dynamic loader acts on LD_ variables and GLIBC_TUNABLES when a program starts, so a record
// must not pass them on to a process launched with this environment.
TEST_F(ApplicationRecordTest, EnvironmentVariablesNeverCarryLoaderVariables) {
  QBBundleData data = unit("com.example.Environment");
  // With no Info dictionary, the variables can only come from the sandbox environment stored in
  // the unit.
  data.base.infoDictionary = 0;
  data.sandboxEnvironmentVariables =
      plist("{ PATH = /usr/bin; LD_PRELOAD = /tmp/evil.so; LD_LIBRARY_PATH = /tmp; GLIBC_TUNABLES = x; LANG = C; }");
  kr::Ref<QBApplicationRecord> r = record(data);
  kr::Ref<KRDictionaryRef> environment = r->additionalEnvironmentVariables();
  ASSERT_TRUE(environment);
  // Five entries go in and three are dropped, which leaves PATH and LANG. The count also covers
  // LD_LIBRARY_PATH, which none of the checks below names.
  EXPECT_EQ(KRDictionaryGetCount(environment.get()), 2);
  EXPECT_TRUE(KRDictionaryContainsKey(environment.get(), KRSTR("PATH")));
  EXPECT_TRUE(KRDictionaryContainsKey(environment.get(), KRSTR("LANG")));
  EXPECT_FALSE(KRDictionaryContainsKey(environment.get(), KRSTR("LD_PRELOAD")));
  EXPECT_FALSE(KRDictionaryContainsKey(environment.get(), KRSTR("GLIBC_TUNABLES")));

  // Detached, the list answers from what it read.
  kr::Ref<const RZObject> copy = r->copy();
  const auto* copied = rz::cast<QBApplicationRecord>(copy.get());
  // Resolving has to come before detaching, since the list cannot be read from the database
  // afterwards. The filter must hold here too, so the count is again 2 and not 5.
  copied->_resolveAllProperties();
  copied->detach();
  kr::Ref<KRDictionaryRef> again = copied->additionalEnvironmentVariables();
  ASSERT_TRUE(again);
  EXPECT_EQ(KRDictionaryGetCount(again.get()), 2);
  // A unit without variables answers an empty dictionary and not null.
  EXPECT_EQ(KRDictionaryGetCount(record(unit("com.example.NoEnvironment"))->additionalEnvironmentVariables().get()), 0);
}

// ---- Archives ---------------------------------------------------------------------------

TEST_F(ApplicationRecordTest, ArchivesCarryTheResolvedApplicationProperties) {
  QBBundleData data = unit("com.example.Archived", kQBBundleFlagAlwaysAvailable | kQBBundleFlagBeta);
  data.shortVersionString = db_.string("4.2");
  data.activityTypes = strings({"com.example.view"});
  data.installType = 8;
  kr::Ref<QBApplicationRecord> r = record(data);
  // The archive carries what has been resolved, so this step comes before encoding. The values
  // checked below come from the decoded object alone.
  r->_resolveAllProperties();
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(r.get(), true, &error);
  // A failed encoding gives a null archive and an error, whose description becomes the failure
  // message.
  ASSERT_TRUE(archive) << text(rz::description(error.get()).get());
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBApplicationRecord::staticClass(), archive.get(), &error);
  const auto* back = rz::cast<QBApplicationRecord>(decoded.get());
  ASSERT_TRUE(back) << text(rz::description(error.get()).get());
  // Flags, strings and sets must survive the round trip, and so must the nested state and disk
  // usage objects, which are archived as part of the record.
  EXPECT_TRUE(back->isBeta());
  EXPECT_EQ(text(back->shortVersionString()), "4.2");
  EXPECT_EQ(joined(back->userActivityTypes().get()), "com.example.view");
  ASSERT_TRUE(back->applicationState());
  // 0x16 is 16 + 4 + 2, so bits 1, 2 and 4 are set. The state was derived from the unit and must
  // come back bit for bit, including whatever isDowngraded reads.
  EXPECT_EQ(back->applicationState()->stateFlags(), 0x16u);
  EXPECT_TRUE(back->applicationState()->isDowngraded());
  ASSERT_TRUE(back->diskUsage());
  EXPECT_EQ(text(back->diskUsage()->bundleIdentifier()), "com.example.Archived");
}

// ---- The central lookup ----------------------------------------------------------------

TEST_F(ApplicationRecordTest, PlaceholderBehavioursChooseAmongInstalledPlaceholderAndRemote) {
  // Three units share one identifier and differ in flag or class, so the lookup has to choose by
  // behaviour and not by name. The other two identifiers have one kind each and show what happens
  // when the preferred kind is missing.
  QBBundleData installed = unit("com.example.Both");
  installed.installType = 1;
  QBBundleData placeholder = unit("com.example.Both", kQBBundleFlagPlaceholder);
  placeholder.installType = 2;
  QBBundleData remote = unit("com.example.Both");
  // A remote placeholder is told apart by its class, not by the placeholder flag, which stays
  // clear here.
  remote._clas = kQBBundleClassRemotePlaceholder;
  remote.installType = 3;
  QBBundleData onlyPlaceholder = unit("com.example.OnlyPlaceholder", kQBBundleFlagPlaceholder);
  onlyPlaceholder.installType = 2;
  QBBundleData onlyInstalled = unit("com.example.OnlyInstalled");
  onlyInstalled.installType = 1;
  for (const QBBundleData* d : {&installed, &placeholder, &remote, &onlyPlaceholder, &onlyInstalled}) add(*d);

  // The install type tells which unit was chosen: 1 installed, 2 placeholder,
  // 3 remote placeholder, 0 none.
  struct Case {
    const char* identifier;
    uint64_t behavior;
    uint64_t chosen;
  };
  // None looks at installed applications only, Fallback turns to a placeholder when none is
  // installed, and Preferred tries them the other way round. Only and RemoteOnly never settle for
  // another kind. The unknown behaviour 99 finds the installed application.
  const Case cases[] = {
      {"com.example.Both", kQBPlaceholderBehaviorNone, 1},
      {"com.example.Both", kQBPlaceholderBehaviorFallback, 1},
      {"com.example.Both", kQBPlaceholderBehaviorPreferred, 2},
      {"com.example.Both", kQBPlaceholderBehaviorOnly, 2},
      {"com.example.Both", kQBPlaceholderBehaviorRemoteOnly, 3},
      {"com.example.Both", 99, 1},
      {"com.example.OnlyPlaceholder", kQBPlaceholderBehaviorNone, 0},
      {"com.example.OnlyPlaceholder", kQBPlaceholderBehaviorFallback, 2},
      {"com.example.OnlyPlaceholder", kQBPlaceholderBehaviorPreferred, 2},
      {"com.example.OnlyPlaceholder", kQBPlaceholderBehaviorRemoteOnly, 0},
      {"com.example.OnlyInstalled", kQBPlaceholderBehaviorPreferred, 1},
      {"com.example.OnlyInstalled", kQBPlaceholderBehaviorOnly, 0},
      {"com.example.OnlyInstalled", kQBPlaceholderBehaviorRemoteOnly, 0},
      {"com.example.Nothing", kQBPlaceholderBehaviorFallback, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " behaviour " + std::to_string(c.behavior));
    // A fresh error for each case, so one left by an earlier miss cannot satisfy or spoil the
    // checks of a later one.
    kr::Ref<const RZError> error;
    kr::Ref<QBApplicationRecord> found = QBApplicationRecord::_initWithNode(
        nullptr, kr::makeString(c.identifier).get(), c.behavior, false, 0, false, &context_, &error);
    // A miss has to be reported twice, by a null record and by an error with the not-found status.
    // A null record without an error would leave the caller with nothing to report.
    if (c.chosen == 0) {
      EXPECT_FALSE(found);
      ASSERT_TRUE(error);
      EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
      continue;
    }
    ASSERT_TRUE(found) << text(rz::description(error.get()).get());
    // The error must stay null on success, even where the first choice is missing. For
    // OnlyPlaceholder under Fallback there is no installed application, yet that miss must not
    // leak out beside the record that was found.
    EXPECT_FALSE(error);
    EXPECT_EQ(found->installType(), c.chosen);
    EXPECT_EQ(text(found->bundleIdentifier()), c.identifier);
  }
  // The evaluator fake notes the name of each filter it is given. This proves that the remote
  // placeholder came through the filter and was not picked by chance.
  EXPECT_NE(std::find(FakeEvaluator::filtersSeen.begin(), FakeEvaluator::filtersSeen.end(), "must be remote placeholder"),
            FakeEvaluator::filtersSeen.end());
}

// The last flag of the lookup asks for applications inside a bundle container. Its filter takes
// the place of the one the placeholder behaviour would have chosen, though the behaviour still
// decides which kind is asked for.
TEST_F(ApplicationRecordTest, TheBundleContainerFilterWinsAndRefusesUncontainedApplications) {
  QBBundleData loose = unit("com.example.Loose");
  add(loose);
  QBBundleData contained = unit("com.example.Contained");
  // The container alias is the one difference between the two units, and it is what makes this one
  // pass the filter.
  contained.appContainerAlias = recordstest::pathAlias(db_, "/tmp");
  add(contained);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBApplicationRecord::_initWithNode(nullptr, KRSTR("com.example.Loose"), kQBPlaceholderBehaviorFallback,
                                                  false, 0, true, &context_, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  kr::Ref<QBApplicationRecord> found = QBApplicationRecord::_initWithNode(
      nullptr, KRSTR("com.example.Contained"), kQBPlaceholderBehaviorRemoteOnly, false, 0, true, &context_, &error);
  EXPECT_FALSE(found) << "the remote-placeholder filter does not apply, but remote placeholders are still asked for";
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(FakeEvaluator::filtersSeen.empty());
  for (const std::string& name : FakeEvaluator::filtersSeen) EXPECT_EQ(name, "must be in bundle container");
  // The same unit is found once the behaviour no longer asks for remote placeholders, so the miss
  // above was due to the behaviour and not to the unit. The null error pointer shows that a caller
  // may decline the error.
  EXPECT_TRUE(QBApplicationRecord::_initWithNode(nullptr, KRSTR("com.example.Contained"), kQBPlaceholderBehaviorNone,
                                                 false, 0, true, &context_, nullptr));
}

// Refusals must be recognisable as such. Each case checks the status and the debug description,
// since two of them share a status with others and only the text tells why.
TEST_F(ApplicationRecordTest, LookupsThisPlatformRefuses) {
  // The identifier does exist, so the refusals below cannot be confused with an application that
  // was not found.
  add(unit("com.example.Any"));
  struct Case {
    const char* name;
    std::function<kr::Ref<QBApplicationRecord>(kr::Ref<const RZError>*)> lookup;
    OSStatus status;
    const char* description;
  };
  // Store item 0 is a bad parameter, while the other three ask for something the platform lacks.
  // The last case passes an item and no identifier, but asks for a system placeholder as well, and
  // that refusal is the one reported.
  const Case cases[] = {
      {"store item 0", [](auto* e) { return QBApplicationRecord::initWithStoreItemIdentifier(0, e); }, kQBParamErr,
       "Item ID 0 never exists."},
      {"companion", [](auto* e) { return QBApplicationRecord::initWithBundleIdentifierOfCompanionApplication(KRSTR("com.example.Any"), e); },
       kQBUnimplementedErr, "This platform does not support discovery of companion application identifiers."},
      {"system placeholder",
       [this](auto* e) { return QBApplicationRecord::_initWithNode(nullptr, KRSTR("com.example.Any"), 0, true, 0, false, &context_, e); },
       kQBUnimplementedErr, "This platform does not support system placeholders."},
      {"store item 7",
       [this](auto* e) { return QBApplicationRecord::_initWithNode(nullptr, nullptr, 0, true, 7, false, &context_, e); },
       kQBUnimplementedErr, "This platform does not support system placeholders."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(c.lookup(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
    KRTypeRef description = KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey);
    EXPECT_EQ(text(static_cast<KRStringRef>(description)), c.description);
  }
  // The variable starts with an error in it, so the check after the call can tell a lookup that
  // clears it from one that leaves it alone.
  kr::Ref<const RZError> error = RZError::errorWithDomain(RZPOSIXErrorDomain, 1);
  EXPECT_FALSE(QBApplicationRecord::initWithURL(nullptr, true, &error));
  EXPECT_FALSE(error) << "no node for the URL: a null error";
}

TEST_F(ApplicationRecordTest, SequenceNumberAndUnredactingLookAgain) {
  QBBundleData data = unit("com.example.Sequence", kQBBundleFlagPlaceholder);
  // Eight different bytes, so a number cut to 32 bits, or one with its halves or bytes swapped,
  // cannot compare equal.
  data.sequenceNumber = 0x1122334455667788ull;
  kr::Ref<QBApplicationRecord> r = record(data);
  EXPECT_EQ(r->sequenceNumber(), 0x1122334455667788ull);
  kr::Ref<const RZError> error;
  // A redacted record is replaced by looking its application up again. As the unit is a
  // placeholder, a lookup with the behaviour None would not find it, so the record has to ask for
  // one.
  kr::Ref<QBBundleRecord> again = r->recordForUnredactingWithContext(&context_, &error);
  ASSERT_TRUE(again) << text(rz::description(error.get()).get());
  EXPECT_TRUE(static_cast<const QBApplicationRecord&>(*again).isPlaceholder()) << "a placeholder is looked up as one";
  // A different address shows that a new record was made and the old one was not simply handed
  // back. The cast gives both pointers the same type for the comparison.
  EXPECT_NE(again.get(), static_cast<QBBundleRecord*>(r.get()));
}

// ---- The contracts of the layers below -----------------------------------------------

TEST_F(ApplicationRecordTest, TheLowerLayersMakeApplicationRecordsThroughTheirContracts) {
  // The lower layers do not call the record class directly but go through tables of functions.
  // This test calls those entries as they would and checks that real application records come out.
  QBBundleData data = unit("com.example.Contract");
  const VXStoreUnitID bundle = add(data);
  kr::Ref<QBRecord> made =
      Quaybell::Hooks<Quaybell::RecordFactories>::get().applicationRecord(&context_, bundle, _QBBundleGet(db_, bundle));
  ASSERT_TRUE(rz::cast<QBApplicationRecord>(made.get()));
  EXPECT_EQ(text(static_cast<const QBApplicationRecord&>(*made).bundleIdentifier()), "com.example.Contract");

  const Quaybell::RecordServices& services = Quaybell::recordServices();
  kr::Ref<const RZError> error;
  // The function returns a reference that the caller owns, so it is adopted here. Otherwise the
  // record would never be released.
  kr::Ref<const RZObject> served = kr::adopt(services.QBApplicationRecord_init(&context_, bundle, nullptr, &error));
  // From here on this name hides the fixture's helper of the same name, which can no longer be
  // called in this test.
  const auto* record = rz::cast<QBApplicationRecord>(served.get());
  ASSERT_TRUE(record);
  kr::Ref<KRURLRef> url = kr::adopt(services.QBRecord_URL(record));
  EXPECT_TRUE(url && KREqual(url.get(), record->URL().get()));
  // No unit has this number, since the scratch database holds only a few. The lookup must answer
  // null with the not-found status and not make a record without data behind it.
  EXPECT_FALSE(kr::adopt(services.QBApplicationRecord_init(&context_, bundle + 1000, nullptr, &error)));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  EXPECT_FALSE(kr::adopt(services.QBApplicationExtensionRecord_init(&context_, 12345, nullptr)));
}

// ---- The bundle record's class lookups ---------------------------------------------------

struct ExtensionFake {
  // The hook is a plain function pointer and cannot capture anything, so the record to answer with
  // lives in a static. The test sets it before the lookups and clears it at the end.
  static inline kr::Ref<QBBundleRecord> answer;
  static kr::Ref<QBBundleRecord> byIdentifier(KRStringRef identifier, kr::Ref<const RZError>* error) {
    if (answer && KREqual(identifier, KRSTR("com.example.Extension"))) return answer;
    // Code 2 is a marker. The test looks for it beneath the outer error to prove that the failure
    // of this lookup was kept.
    if (error) *error = RZError::errorWithDomain(RZPOSIXErrorDomain, 2);
    return nullptr;
  }
};

TEST_F(ApplicationRecordTest, BundleRecordsByBundleIdentifierTryApplicationsThenExtensions) {
  add(unit("com.example.Viewer"));
  add(unit("com.example.Pending", kQBBundleFlagPlaceholder));
  // An application record plays the extension. Its identifier ends in ".host", so no application
  // is found under the identifier asked for, and the result can still be told from an ordinary
  // hit.
  kr::Ref<QBApplicationRecord> extension = record(unit("com.example.Extension.host"));
  Quaybell::ExtensionRecordLookups fakes;
  fakes.initWithBundleIdentifier = &ExtensionFake::byIdentifier;
  // The fakes stay in place for as long as this object lives, so it must be declared before the
  // lookups and outlive them.
  qbtest::ScopedHooks<Quaybell::ExtensionRecordLookups> installed(fakes);
  ExtensionFake::answer = kr::Ref<QBBundleRecord>(extension.get());

  struct Case {
    const char* identifier;
    bool allowPlaceholder;
    const char* found;  // null: none, -10814 with the extension lookup's error underneath
  };
  // Applications are tried first, so Viewer never needs the fake. Pending is found only when
  // placeholders are allowed. Extension is no application and comes from the fake, and None fails
  // in both places.
  const Case cases[] = {
      {"com.example.Viewer", false, "com.example.Viewer"},
      {"com.example.Pending", false, nullptr},
      {"com.example.Pending", true, "com.example.Pending"},
      {"com.example.Extension", false, "com.example.Extension.host"},
      {"com.example.None", true, nullptr},
  };
  // The lookups below take no context argument and use the current one, so they have to run inside
  // this block. An assertion that fails in it leaves only the block, so the static after it is
  // still cleared.
  _QBDatabaseContextAccessContextUsingBlock(&context_, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.identifier);
      kr::Ref<const RZError> error;
      kr::Ref<QBBundleRecord> found =
          QBBundleRecord::bundleRecordWithBundleIdentifier(kr::makeString(c.identifier).get(), c.allowPlaceholder, &error);
      if (c.found) {
        ASSERT_TRUE(found);
        EXPECT_EQ(text(found->bundleIdentifier()), c.found);
        continue;
      }
      EXPECT_FALSE(found);
      ASSERT_TRUE(error);
      EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
      // The outer error says that no application was found, and the cause from the extension
      // lookup sits in its user info. The value there is untyped, so it is cast with a check
      // before its code is read.
      const auto* underlying = static_cast<const RZError*>(
          rz::cast<RZError>(static_cast<const kr::Object*>(KRDictionaryGetValue(error->userInfo(), RZUnderlyingErrorKey))));
      ASSERT_TRUE(underlying);
      EXPECT_EQ(underlying->code(), 2);
    }
  });
  // The static outlives the test, so the record must be dropped here, while the fixture's database
  // still exists.
  ExtensionFake::answer = nullptr;
}

struct ApplicationIdentifierFake {
  // 0 means that there is no best binding, and the fake then fails with the not-found status as
  // the evaluator's contract expects.
  static inline QBBundleID answer = 0;
  static inline std::string asked;
  static bool best(QBContext* ctx, KRStringRef identifier, bool, BindingServices::Binding* out,
                   kr::Ref<const RZError>* error) {
    // Kept so that the test can check which identifier reached the evaluator.
    asked = text(identifier);
    if (!answer) {
      if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
      return false;
    }
    *out = BindingServices::Binding{answer, _QBBundleGet(ctx->db.get(), answer), 0, nullptr};
    return true;
  }
};

// The record class does no search of its own for application identifiers. It passes the identifier
// on and wraps the bundle of the binding it gets back.
TEST_F(ApplicationRecordTest, BundleRecordsByApplicationIdentifierAreTheEvaluatorsBest) {
  // Starts from the functions now installed and replaces a single one, so the rest of the binding
  // layer goes on working for the lookup.
  BindingServices binding = Quaybell::Hooks<BindingServices>::get();
  binding.BindingEvaluator_getBestBindingForApplicationIdentifier = &ApplicationIdentifierFake::best;
  qbtest::ScopedHooks<BindingServices> installed(binding);
  ApplicationIdentifierFake::answer = add(unit("com.example.Viewer"));
  _QBDatabaseContextAccessContextUsingBlock(&context_, [&] {
    kr::Ref<const RZError> error;
    kr::Ref<QBBundleRecord> found = QBBundleRecord::bundleRecordWithApplicationIdentifier(KRSTR("TEAM.com.example.Viewer"), &error);
    ASSERT_TRUE(rz::cast<QBApplicationRecord>(found.get()));
    // The identifier must arrive with its team prefix. Cutting it down to the bundle identifier is
    // not the job of this layer.
    EXPECT_EQ(ApplicationIdentifierFake::asked, "TEAM.com.example.Viewer");
    // From here the fake finds nothing, and its error must come through with the same status.
    ApplicationIdentifierFake::answer = 0;
    EXPECT_FALSE(QBBundleRecord::bundleRecordWithApplicationIdentifier(KRSTR("TEAM.com.example.None"), &error));
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  });
}

// The session's items of one fake application: the audit-token item as the
// test sets it.
kr::Ref<KRTypeRef> gTokenItem;
// The reader hands out a reference that its caller owns, hence the retain. Null means that the
// application has no such item. The expectations check what the record layer asks for each time it
// calls.
KRTypeRef tokenItem(int32_t session, KRTypeRef, KRStringRef key) {
  EXPECT_EQ(session, -2);
  EXPECT_EQ(text(key), "QBAuditToken");
  return gTokenItem ? KRRetain(gTokenItem.get()) : nullptr;
}

// Whether this process may map the database, for one scope.
struct DatabaseAccess {
  // Setting the permission returns the former value, which is kept so that the destructor can put
  // it back even when a failed assertion leaves the scope early. Scopes can therefore be nested.
  explicit DatabaseAccess(bool may) : previous(_QBSetCurrentProcessMayMapDatabase(may)) {}
  ~DatabaseAccess() { (void)_QBSetCurrentProcessMayMapDatabase(previous); }
  Boolean previous;
};

// A lookup by process passes through several checks in turn: an item must exist, it must have the
// size of an audit token, and the process must be allowed to map the database. Each case fails at
// one of them and must report that one.
TEST_F(ApplicationRecordTest, ProcessLookupsRefuseWhatTheyCannotTrust) {
  // The reader is set for the whole process and not for a scope, so it is removed again below,
  // before the test ends.
  Quaybell::setApplicationInformationItemReader(&tokenItem);
  const int asn = 1;  // any non-null serial number
  struct Case {
    const char* name;
    std::string item;  // "-": no item
    bool mayMap;
    OSStatus status;
    const char* description;
  };
  // An audit token has 32 bytes, so 5 and 33 are refused as bad sizes. The last item has the right
  // size and passes that check, which lets the mapping permission decide.
  const Case cases[] = {
      {"no item", "-", true, kQBProcessNotFoundErr,
       "No audit token found for ASN. The process may not have started executing yet, or it may have already "
       "terminated."},
      {"a short item", std::string(5, 'x'), true, kQBParamErr, "Unexpected size of audit token"},
      {"a long item", std::string(33, 'x'), true, kQBParamErr, "Unexpected size of audit token"},
      {"a token where the database may not be mapped", std::string(32, '\0'), false, kQBPermissionErr,
       "unknown entitlement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are taken with their explicit size, because the 32-byte item consists of zeros and
    // would be empty if it were read as a C string.
    gTokenItem = c.item == "-" ? nullptr
                               : kr::Ref<KRTypeRef>(kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(c.item.data()),
                                                                           KRIndex(c.item.size()))).get());
    // Made anew for each case and undone at the end of the iteration, so one case cannot change
    // the permission of the next.
    DatabaseAccess access(c.mayMap);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(QBBundleRecord::bundleRecordForApplicationSerialNumber(&asn, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), c.status);
    KRTypeRef description = KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey);
    EXPECT_EQ(text(static_cast<KRStringRef>(description)), c.description);
  }
  gTokenItem = nullptr;
  Quaybell::setApplicationInformationItemReader(nullptr);

  DatabaseAccess denied(false);
  // This form has no error to fill in, so null is its only sign of failure. It must give it when
  // the database may not be mapped.
  EXPECT_FALSE(QBBundleRecord::bundleRecordForCurrentProcess());
}

TEST_F(ApplicationRecordTest, ThisTestProgramIsNoBundle) {
  // The permission is granted, so the failure below cannot be the one for a denied database and
  // must come from the search for a bundle.
  DatabaseAccess access(true);
  _QBDatabaseContextAccessContextUsingBlock(&context_, [&] {
    kr::Ref<const RZError> error;
    // The token of the running process is genuine, so the lookup gets as far as the executable.
    // The test program lies in no bundle, which is reported as a bad parameter with its own
    // description.
    EXPECT_FALSE(QBBundleRecord::bundleRecordForAuditToken(*_QBGetAuditTokenForSelf(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBParamErr);
    KRTypeRef description = KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey);
    EXPECT_EQ(text(static_cast<KRStringRef>(description)), "This process is not the executable of a bundle.");
    EXPECT_FALSE(QBBundleRecord::bundleRecordForCurrentProcess()) << "nor is its record found";
  });
}

// ---- Default applications --------------------------------------------------------------

uint64_t fakeCategoryMask(KRStringRef type) {
  // Each known type gives one bit, 2 for the browser and 4 for mail, so a union of categories can
  // be read off the sum. Other types give 0 and add nothing.
  if (KREqual(type, KRSTR("com.example.category.browser"))) return 1 << 1;
  if (KREqual(type, KRSTR("com.example.category.mail"))) return 1 << 2;
  return 0;
}

// The categories of a record are the union of the masks of the types in its default-apps claim.
// Claims of other kinds do not count, whatever types they list.
TEST_F(ApplicationRecordTest, DefaultAppCategoriesComeFromTheDefaultAppsClaim) {
  BindingServices binding = Quaybell::Hooks<BindingServices>::get();
  binding.QBDefaultAppCategoryMaskForTypeIdentifier = &fakeCategoryMask;
  qbtest::ScopedHooks<BindingServices> installed(binding);
  tablestest::BundleFactory factory(db_);
  struct Case {
    const char* name;
    QBClaimFlags flags;
    std::vector<std::string> types;
    uint64_t expected;
  };
  // The first case gives 2 + 4 = 6. In the second, public.text adds nothing and 4 remains. The
  // third lists the browser type in a document claim, so its mask of 2 is not used and the answer
  // is 0.
  const Case cases[] = {
      {"both categories", kQBClaimFlagDefaultAppsClaim, {"com.example.category.browser", "com.example.category.mail"}, 6},
      {"one, and a type of no category", kQBClaimFlagDefaultAppsClaim, {"public.text", "com.example.category.mail"}, 4},
      {"an ordinary claim", kQBClaimFlagDocumentType, {"com.example.category.browser"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = unit("com.example.Categories");
    // A claim names its bundle and the bundle lists its claims, so neither can be complete at
    // first. The bundle is added to get its number, the claim is made with it, and the bundle is
    // then written again with the list.
    const VXStoreUnitID bundle = add(data);
    const VXStoreUnitID claim = factory.claim(bundle, c.flags, kQBBindingMapJWX, c.types);
    data.claims = factory.numbers({claim});
    // Overwrites the whole unit from offset 0. The record must be made after this, or it would see
    // a bundle without claims.
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, bundle, 0, sizeof data, &data), 0);
    kr::Ref<QBApplicationRecord> r = QBApplicationRecord::_initWithContext(&context_, bundle, nullptr, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->supportedDefaultAppCategories(), c.expected);
  }
  EXPECT_EQ(record(unit("com.example.NoClaims"))->supportedDefaultAppCategories(), 0u);
}

// ---- Applications for an activity ------------------------------------------------------

// The binding layer's answers: every bundle may continue but those of
// install type 9; the lower install type goes first; the domains of install
// type 5 are {"example.com"}.
struct ActivityFakes {
  // Install type 9 marks the application that the activity lookup must leave out, even though it
  // is bound to the activity type like the others.
  static Boolean selectable(_QBDatabase*, QBBundleID, const QBBundleData* data, KRStringRef) {
    return data->installType != 9;
  }
  // The comparison follows the install type and calls equal types equal, as a sort needs. The
  // expected lists can therefore be read as numbers in rising order.
  static KRComparisonResult order(_QBDatabase*, const QBBundleData* a, const QBBundleData* b) {
    return a->installType == b->installType ? kKRCompareEqualTo
                                            : a->installType < b->installType ? kKRCompareLessThan : kKRCompareGreaterThan;
  }
  // A function with Copy in its name hands over a reference the caller must release, so a new set
  // is made for each call. Null means that the bundle has no domains.
  static KRSetRef domains(_QBDatabase*, QBBundleID, const QBBundleData* data) {
    if (data->installType != 5) return nullptr;
    const void* domain = KRSTR("example.com");
    return KRSetCreate(nullptr, &domain, 1, &kKRTypeSetCallBacks);
  }
  // Ignores the class and visits every unit of the bundle table. The visitor and the store each
  // have a stop flag, so the visitor's is passed on after each visit and ends the walk early.
  static OSStatus viable(QBContext* ctx, QBBundleClass, const Quaybell::BundleViabilityServices::Visit& visit) {
    bool stop = false;
    _VXStoreEnumerateUnits(ctx->db->store(), ctx->db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool* s) {
                             visit(unit, _QBBundleGet(ctx->db.get(), unit), &stop);
                             *s = stop;
                           });
    return 0;
  }
};

// Covers the filter, the order and the limit of the lookup by activity type, and then the lookup
// by domain. The fakes decide suitability, so only the record layer's own choosing is under test.
TEST_F(ApplicationRecordTest, ApplicationsForAnActivityComeBestFirstUpToTheLimit) {
  BindingServices binding = Quaybell::Hooks<BindingServices>::get();
  binding._QBBundleCouldBeSelectedForActivityContinuation = &ActivityFakes::selectable;
  binding._QBBundleCompareForActivityContinuationSuitability = &ActivityFakes::order;
  binding._QBBundleCopyUserActivityDomainNames = &ActivityFakes::domains;
  qbtest::ScopedHooks<BindingServices> bindingFakes(binding);
  Quaybell::BundleViabilityServices viability = Quaybell::Hooks<Quaybell::BundleViabilityServices>::get();
  viability._QBEnumerateViableBundlesOfClass = &ActivityFakes::viable;
  qbtest::ScopedHooks<Quaybell::BundleViabilityServices> viabilityFakes(viability);

  const VXStringID view = db_.string("com.example.View");
  // The applications go in as 7, 9, 3, 5. As this is neither the rising nor the falling order, a
  // result of "3 5 7" can only come from sorting.
  for (uint32_t installType : {7u, 9u, 3u, 5u}) {
    QBBundleData data = unit(("com.example.App" + std::to_string(installType)).c_str());
    data.installType = installType;
    // The activity lookup finds bundles through the binding map, so adding the unit is not enough:
    // it must also be bound to the type.
    ASSERT_EQ(_QBBindableActivate(db_, add(data), kQBBindingMapActivityType, view, nullptr, 0), 0);
  }
  auto names = [](const kr::Ref<KRArrayRef>& records) {
    std::string out;
    // A null array gives a count of -1, so the loop does not run and the return below answers
    // "<nil>". An empty array gives "" instead, and the cases expect that for a type that nobody
    // handles.
    for (KRIndex i = 0, n = records ? KRArrayGetCount(records.get()) : -1; i < n; ++i) {
      const auto* r = rz::cast<QBApplicationRecord>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(records.get(), i)));
      out += (out.empty() ? "" : " ") + std::to_string(r ? r->installType() : 0);
    }
    return records ? out : std::string("<nil>");
  };
  struct Case {
    const char* type;
    uint64_t limit;
    const char* expected;
  };
  // Type 9 is filtered out before the limit applies. A limit of 2 keeps the best two, and a limit
  // of 0 still gives the best one, just as 1 does. The type is compared with its case, so
  // "com.example.view" finds nothing although "com.example.View" has matches.
  const Case cases[] = {
      {"com.example.View", 10, "3 5 7"},
      {"com.example.View", 2, "3 5"},
      {"com.example.View", 1, "3"},
      {"com.example.View", 0, "3"},
      {"com.example.view", 10, ""},
      {"com.example.Nothing", 10, ""},
  };
  _QBDatabaseContextAccessContextUsingBlock(&context_, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " limit " + std::to_string(c.limit));
      kr::Ref<const RZError> error;
      EXPECT_EQ(names(QBApplicationRecord::applicationRecordsForUserActivityType(kr::makeString(c.type).get(), c.limit, &error)),
                c.expected);
    }
    kr::Ref<const RZError> error;
    // Domain names, unlike activity types, match whatever their case. Only install type 5 has this
    // domain, so it is the only answer, and an unknown domain gives an empty array and not null.
    EXPECT_EQ(names(QBApplicationRecord::applicationRecordsForUserActivityDomainName(KRSTR("EXAMPLE.com"), 10, &error)), "5");
    EXPECT_EQ(names(QBApplicationRecord::applicationRecordsForUserActivityDomainName(KRSTR("other.com"), 10, &error)), "");
  });
}

}  // namespace
