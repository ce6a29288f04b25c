// The bundle record updater over applications written for the test: what the
// store's metadata, placeholder metadata and personas change in the unit,
// the plug-ins' UUID roll, that nothing the stored unit names is given back
// before the write, and that a failed or abandoned update changes nothing.
#include "bundlereading/QBBundleRecordUpdater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/tables/QBAlias.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Source/bundlereading/UpdatableApplication.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/BundleFixtureValues.h"
#include "Support/LogCapture.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStore.h"
#include "bundlereading/QBRecordBuilderServices.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::QBBundleRecordUpdater;
using qbtest::parsePlist;
using qbtest::PlistEntries;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;
using qbtest::PlistValue;
using tablestest::StoreCensus;

// The persona services these tests install read such a dictionary. The expectations below treat
// type 3 as a system persona and types 1 and 2 as not.
PlistValue persona(int type, const char* unique) {
  return plistDict({{"type", plistInteger(type)}, {"unique", plistString(unique)}});
}

// The parser yields a dictionary, so the array is wrapped under "p" and taken out again. The Ref
// made from the borrowed value keeps the array alive after root is released.
kr::Ref<KRArrayRef> personaArray(std::initializer_list<PlistValue> values) {
  kr::Ref<KRDictionaryRef> root = parsePlist(plistDict({{"p", plistArray(values)}}));
  return kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(KRDictionaryGetValue(root.get(), KRSTR("p"))));
}

// The application of UpdatableApplication.h, and what the tests ask of it.
class UpdaterFixture {
 public:
  // Every test starts from the same application and varies only its number of plug-ins and the
  // flags it begins with.
  explicit UpdaterFixture(int pluginCount = 0, QBBundleFlags flags = 0) {
    qbtest::useOwnNotifyFolder();
    // Must come before the application is added: expectRemovalGivesTheStoreBack compares with this
    // state, the store as it is without the application.
    empty = StoreCensus::of(db.store());
    const bundlereadingtest::UpdatableApplication app = bundlereadingtest::addUpdatableApplication(db, pluginCount, flags);
    EXPECT_NE(app.unit, 0u);
    unit = app.unit;
    plugins = app.plugins;
    oldUUIDs = app.uuids;
    // Shows at the start that each plug-in is the only one bound under its UUID. Without this,
    // finding nothing under an old UUID later would prove little.
    for (size_t i = 0; i < plugins.size(); ++i) EXPECT_EQ(boundUnder(oldUUIDs[i]), std::vector<uint32_t>{plugins[i]});
  }

  // Returns a reference to the stored unit, not a copy. A test that compares with an earlier state
  // copies it into a value first.
  const QBBundleData& stored() const { return *_QBBundleGet(db, unit); }
  std::unique_ptr<QBBundleRecordUpdater> updater() const {
    return std::make_unique<QBBundleRecordUpdater>(db.get(), unit, stored());
  }
  // The units bound under the text in the plug-in UUID map.
  std::vector<uint32_t> boundUnder(const std::string& text) const {
    // The text is looked up without adding it to the store, so asking for an unknown UUID leaves
    // the census as it was.
    return bundlereadingtest::pluginsBoundUnder(
        db, _QBDatabaseGetStringForKRString(db, kr::makeString(text).get(), false));
  }
  std::string text(VXStringID string) const { return string ? db.text(string) : "<0>"; }
  // Here unit is the property list's ID and hides the member of that name. The two bracketed
  // answers tell a list that cannot be read from one that merely lacks the key.
  std::string plistValue(QBPlistID unit, const char* key) const {
    kr::Ref<KRDataRef> data = kr::adopt(_QBPlistGet(db, unit));
    kr::Ref<KRDictionaryRef> d = kr::adopt(data ? _QBPlistDataGetDictionary(data.get(), nullptr) : nullptr);
    if (!d) return "<no dictionary>";
    KRTypeRef value = KRDictionaryGetValue(d.get(), kr::makeString(key).get());
    return value ? qbtest::textOf(value) : "<absent>";
  }
  // Every string, property list and array the stored unit names is there,
  // and the store's contents validate.
  void expectStoredUnitNamesLiveUnits() const {
    EXPECT_TRUE(_VXStoreValidate(db.store(), kVXStoreValidateContents));
    const QBBundleData& d = stored();
    // An ID of 0 is an unset field and is skipped; any other ID must still lead to its string, or
    // the update has given back something the unit still names.
    for (VXStringID s : {d.vendorName, d.itemName, d.sourceAppBundleID, d.appVariant,
                         d.managementDeclarationIdentifier, d.ratingLabel})
      if (s) {
        EXPECT_NE(text(s), "<none>") << "string " << s;
      }
    for (QBPlistID p : {d.distributorInfo, d.base.infoDictionary})
      if (p) {
        EXPECT_TRUE(kr::adopt(_QBPlistGet(db, p))) << "property list " << p;
      }
    for (VXArrayID a : {d.bundlePersonas, d.bundlePersonaTypes, d.plugins}) {
      uint32_t count = 0;
      if (a) {
        // The values are only asked for, not compared: a null answer means that the array the unit
        // names is no longer there.
        EXPECT_NE(_VXArrayGetValuesNoCopy(db.store(), a, &count), nullptr) << "array " << a;
      }
    }
    for (QBPluginID p : plugins) {
      const QBPluginData* plugin = _QBGetPlugin(db, p);
      // An ASSERT ends only this helper and not the test that called it; the failure is still
      // recorded.
      ASSERT_NE(plugin, nullptr);
      EXPECT_NE(text(plugin->uuid), "<none>");
      // Joins both directions: the plug-in's current UUID leads through the map to that plug-in
      // and to no other.
      EXPECT_EQ(boundUnder(text(plugin->uuid)), std::vector<uint32_t>{p});
    }
  }
  // Removing the application must give the store back as it was before it
  // was added: every reference the update made is owned by the unit, every
  // one it replaced was given back.
  void expectRemovalGivesTheStoreBack() const {
    // This uses the application up, so it is the last thing a test does with the fixture.
    ASSERT_EQ(_QBBundleRemove(db, unit, false), 0);
    const StoreCensus after = StoreCensus::of(db.store());
    EXPECT_TRUE(after == empty) << after.differencesFrom(empty);
  }

  tablestest::ScratchDatabase db;
  StoreCensus empty;
  QBBundleID unit = 0;
  // Parallel lists: the UUID at an index of oldUUIDs is the one the plug-in at the same index had
  // when it was added.
  std::vector<QBPluginID> plugins;
  std::vector<std::string> oldUUIDs;
};

// What each key of the store's metadata makes of the stored unit once it is
// written; values the metadata leaves out are 0 unless the rule keeps them.
TEST(QBBundleRecordUpdater, StoreMetadataChangesTheWrittenUnit) {
  using Check = std::function<void(const UpdaterFixture&, const QBBundleData&)>;
  // Copied out of a temporary fixture. The checks below use it for flag comparisons in other
  // fixtures, which works because each one is built in the same way from the same arguments.
  const QBBundleData before = UpdaterFixture().stored();
  const struct Case {
    const char* name;
    PlistEntries metadata;
    Check check;
  } cases[] = {
      {"names and numbers",
       {{"artistName", plistString("Acme")}, {"itemName", plistString("Viewer HD")},
        {"sourceApp", plistString("com.example.Store")}, {"s", plistInteger(143441)},
        {"variantID", plistString("v2")}, {"managementDeclarationIdentifier", plistString("decl-1")},
        {"itemId", plistInteger(99887766)}},
       [](const UpdaterFixture& f, const QBBundleData& d) {
         EXPECT_EQ(f.text(d.vendorName), "Acme");
         EXPECT_EQ(f.text(d.itemName), "Viewer HD");
         EXPECT_EQ(f.text(d.sourceAppBundleID), "com.example.Store");
         EXPECT_EQ(d.storefront, 143441u);
         EXPECT_EQ(f.text(d.appVariant), "v2");
         EXPECT_EQ(f.text(d.managementDeclarationIdentifier), "decl-1");
         EXPECT_EQ(d.itemID, 99887766u);
       }},
      {"the same names again",
       {{"artistName", plistString("Old Vendor")}, {"itemName", plistString("Old Item")}},
       [](const UpdaterFixture& f, const QBBundleData& d) {
         // The names are those the unit already has. Old and new may then be one and the same
         // string, and giving back the old one must not take away the new one; the live-unit check
         // in the loop looks at this.
         EXPECT_EQ(f.text(d.vendorName), "Old Vendor");
         EXPECT_EQ(f.text(d.itemName), "Old Item");
       }},
      {"absent and wrong-class names are 0",
       {{"artistName", plistInteger(5)}, {"itemId", plistString("12")}},
       [](const UpdaterFixture&, const QBBundleData& d) {
         // The class has to fit: a number is no vendor name and the string "12" is not converted
         // to an item number. The old values are not kept in either case.
         EXPECT_EQ(d.vendorName, 0u);
         EXPECT_EQ(d.itemName, 0u);
         EXPECT_EQ(d.sourceAppBundleID, 0u);
         EXPECT_EQ(d.itemID, 0u);
       }},
      {"the beta version identifier stands in for a missing one",
       {{"betaExternalVersionIdentifier", plistInteger(4242)}},
       [](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d.versionIdentifier, 4242u); }},
      {"the released version identifier wins",
       {{"softwareVersionExternalIdentifier", plistInteger(17)}, {"betaExternalVersionIdentifier", plistInteger(4242)}},
       [](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d.versionIdentifier, 17u); }},
      {"the purchaser's account",
       {{"com.orvane.MelodeckStore.downloadInfo",
         plistDict({{"accountInfo", plistDict({{"PurchaserID", plistInteger(1001)}, {"ZQPersonID", plistInteger(2)}})}})}},
       [](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d.purchaserZQID, 1001u); }},
      {"the person identifier stands in for the purchaser",
       {{"com.orvane.MelodeckStore.downloadInfo",
         plistDict({{"accountInfo", plistDict({{"ZQPersonID", plistInteger(2002)}})}})}},
       [](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d.purchaserZQID, 2002u); }},
      {"no account keeps the purchaser",
       {{"com.orvane.MelodeckStore.downloadInfo", plistDict({{"accountInfo", plistString("x")}})}},
       [](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d.purchaserZQID, 77u); }},
      {"a rating replaces rank and label",
       {{"rating", plistDict({{"rank", plistInteger(600)}, {"label", plistString("17+")}})}},
       [](const UpdaterFixture& f, const QBBundleData& d) {
         EXPECT_EQ(d.ratingRank, 600u);
         EXPECT_EQ(f.text(d.ratingLabel), "17+");
       }},
      {"no rating keeps rank and label",
       {{"rating", plistString("17+")}},
       [](const UpdaterFixture& f, const QBBundleData& d) {
         // Unlike the names above, the rating survives when the metadata's value is no dictionary:
         // the string "17+" is ignored, and 300 and "12+" stay.
         EXPECT_EQ(d.ratingRank, 300u);
         EXPECT_EQ(f.text(d.ratingLabel), "12+");
       }},
      {"missing distributor information frees the old and leaves 0",
       {},
       [](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d.distributorInfo, 0u); }},
      {"distributor information is stored anew",
       {{"distributorInfo", plistDict({{"distributor", plistString("new")}})}},
       [](const UpdaterFixture& f, const QBBundleData& d) {
         EXPECT_NE(d.distributorInfo, 0u);
         EXPECT_EQ(f.plistValue(d.distributorInfo, "distributor"), "new");
       }},
      {"flags are only added",
       {{"initialODRSize", plistInteger(1)}, {"is-purchased-redownload", plistBool(true)},
        {"DeviceBasedBQL", plistString("YES")}},
       [before](const UpdaterFixture&, const QBBundleData& d) {
         // The three flags come from values of different kinds: the number 1, a true and the
         // string "YES". The OR with the earlier flags shows that nothing was cleared.
         EXPECT_EQ(d._bundleFlags, before._bundleFlags | kQBBundleFlagSupportsOnDemandResources |
                                       kQBBundleFlagPurchasedRedownload | kQBBundleFlagLicensedToDevice);
       }},
      {"false flags add nothing",
       {{"initialODRSize", plistInteger(0)}, {"is-purchased-redownload", plistBool(false)}},
       [before](const UpdaterFixture&, const QBBundleData& d) { EXPECT_EQ(d._bundleFlags, before._bundleFlags); }},
      {"cohort and protected metadata enter the Info dictionary",
       {{"storeCohort", plistString("cohort-7")}, {"protectedMetadata", {"<data>AQID</data>"}}},
       [before](const UpdaterFixture& f, const QBBundleData& d) {
         // The protected metadata is given as a raw data element because it has to be data; the
         // next case passes a string in its place and is ignored.
         EXPECT_EQ(d._plistContentFlags, before._plistContentFlags | kQBPlistContentHasCohortMetadata |
                                             kQBPlistContentHasProtectedMetadata);
         EXPECT_EQ(f.plistValue(d.base.infoDictionary, "storeCohort"), "cohort-7");
         EXPECT_NE(f.plistValue(d.base.infoDictionary, "protectedMetadata"), "<absent>");
         // The Info dictionary is stored with the new keys added, so a key it had before must
         // still be there.
         EXPECT_EQ(f.plistValue(d.base.infoDictionary, "KRBundleIdentifier"), "com.example.Viewer");
       }},
      {"cohort and protected metadata of the wrong class",
       {{"storeCohort", plistInteger(7)}, {"protectedMetadata", plistString("AQID")}},
       [before](const UpdaterFixture& f, const QBBundleData& d) {
         // With nothing accepted, the content flags stay as they were and the Info dictionary
         // keeps its old content without a new key.
         EXPECT_EQ(d._plistContentFlags, before._plistContentFlags);
         EXPECT_EQ(f.plistValue(d.base.infoDictionary, "storeCohort"), "<absent>");
         EXPECT_EQ(f.plistValue(d.base.infoDictionary, "KRBundleIdentifier"), "com.example.Viewer");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    // Read before the update, because the database's number must rise by exactly one per written
    // update and the unit must carry the new number.
    const uint64_t sequence = _QBDatabaseGetSequenceNumber(f.db);
    auto updater = f.updater();
    // Parsing works on the updater's copy of the unit; the stored unit changes only with
    // updateBundleRecord below.
    updater->parseMelodeckMetadata(parsePlist(plistDict(c.metadata)).get());
    kr::Ref<const RZError> error;
    ASSERT_TRUE(updater->updateBundleRecord(&error));
    EXPECT_FALSE(error);
    const QBBundleData& d = f.stored();
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(f.db), sequence + 1);
    EXPECT_EQ(d.sequenceNumber, sequence + 1);
    EXPECT_NE(d.recordModificationTime, 0);
    c.check(f, d);
    // Done while the updater still exists, so this shows the state right after the write and not
    // one tidied up by the updater's release.
    f.expectStoredUnitNamesLiveUnits();
    // The updater goes first, so that nothing it may still hold shows up in the census taken after
    // the removal.
    updater.reset();
    f.expectRemovalGivesTheStoreBack();
  }
}

// Metadata that is not a dictionary, or an updater without a unit, changes
// nothing.
TEST(QBBundleRecordUpdater, MetadataParsesNeedADictionaryAndAUnit) {
  UpdaterFixture f;
  const QBBundleData before = f.stored();
  // Holds a key for each of the two parsers, so either of them would change the copy if it
  // accepted the input.
  kr::Ref<KRDictionaryRef> metadata =
      parsePlist(plistDict({{"artistName", plistString("Acme")}, {"QBInstallType", plistInteger(8)}}));
  QBBundleRecordUpdater noUnit(f.db, 0, before);
  noUnit.parseMelodeckMetadata(metadata.get());
  noUnit.parsePlaceholderMetadata(metadata.get());
  // The whole struct is compared byte by byte, so a change to any field is noticed without naming
  // it.
  EXPECT_EQ(std::memcmp(&noUnit.bundleData(), &before, sizeof before), 0);
  auto updater = f.updater();
  // A string that spells one of the keys: it is refused because of its class, whatever its
  // content.
  updater->parseMelodeckMetadata(kr::makeString("artistName").get());
  updater->parseMelodeckMetadata(nullptr);
  updater->parsePlaceholderMetadata(nullptr);
  EXPECT_EQ(std::memcmp(&updater->bundleData(), &before, sizeof before), 0);
}

// Placeholder metadata: nonzero values replace the unit's; whether an update
// is needed at all.
TEST(QBBundleRecordUpdater, PlaceholderMetadataAndWhetherAnUpdateIsNeeded) {
  const struct {
    const char* name;
    bool storeMetadata;
    PlistEntries placeholder;  // none when empty
    bool needsUpdate;
    // 5 and 9 are what the unit already has. They are expected wherever the placeholder metadata
    // brings no usable new value: absent, equal, zero or of the wrong class.
    uint32_t installType;
    uint64_t failureReason;
  } cases[] = {
      {"nothing", false, {}, false, 5, 9},
      {"store metadata alone", true, {}, true, 5, 9},
      {"the unit's own values", false, {{"QBInstallType", plistInteger(5)}, {"PlaceholderFailureReason", plistInteger(9)}}, false, 5, 9},
      {"zeros", false, {{"QBInstallType", plistInteger(0)}, {"PlaceholderFailureReason", plistInteger(0)}}, false, 5, 9},
      {"a new install type", false, {{"QBInstallType", plistInteger(7)}}, true, 7, 9},
      {"a new failure reason", false, {{"PlaceholderFailureReason", plistInteger(3)}}, true, 5, 3},
      {"an install type of the wrong class", false, {{"QBInstallType", plistString("7")}}, false, 5, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    auto updater = f.updater();
    // An empty dictionary, not null: the mere presence of store metadata calls for an update, even
    // if it has no keys.
    kr::Ref<KRDictionaryRef> store = c.storeMetadata ? parsePlist(plistDict({})) : nullptr;
    // No entries means null here, so the first two cases pass no placeholder metadata at all and
    // not an empty dictionary.
    kr::Ref<KRDictionaryRef> placeholder = c.placeholder.empty() ? nullptr : parsePlist(plistDict(c.placeholder));
    // Asked before the parse, while the updater's copy still equals the stored unit. Afterwards
    // the copy would already hold the new values.
    EXPECT_EQ(updater->checkNeedsUpdateForMelodeckMetadata(store.get(), placeholder.get()), c.needsUpdate);
    updater->parsePlaceholderMetadata(placeholder.get());
    // Updating is allowed even where it was not needed; the expected values then show that it
    // leaves both fields alone.
    ASSERT_TRUE(updater->updateBundleRecord(nullptr));
    EXPECT_EQ(f.stored().installType, c.installType);
    EXPECT_EQ(f.stored().installFailureReason, c.failureReason);
  }
}

// Personas replace the lists and types, set or clear the system-persona
// flag and clear redactible on the bundle.
TEST(QBBundleRecordUpdater, PersonasReplaceTheListsAndDecideTheSystemPersonaFlag) {
  const Quaybell::RecordBuilderServices fakes = bundlereadingtest::personaValueServices();
  qbtest::ScopedHooks<Quaybell::RecordBuilderServices> installed(fakes);
  const struct {
    const char* name;
    // The flags the application starts with. Two cases set the system-persona flag beforehand, so
    // that its absence afterwards shows it was cleared and not merely never set.
    QBBundleFlags flags;
    kr::Ref<KRArrayRef> personas;
    std::vector<std::string> uniques;
    std::vector<uint32_t> types;
    bool system;
  } cases[] = {
      {"personal and system", 0, personaArray({persona(1, "personal-1"), persona(3, "system-1")}),
       {"personal-1", "system-1"}, {1, 3}, true},
      {"only personal personas clear the flag", kQBBundleFlagUsesSystemPersona,
       personaArray({persona(1, "personal-1"), persona(1, "personal-2")}), {"personal-1", "personal-2"}, {1, 1}, false},
      {"values that are not personas are skipped", 0, personaArray({plistString("x"), persona(2, "work")}), {"work"}, {2},
       false},
      {"no personas", kQBBundleFlagUsesSystemPersona, personaArray({}), {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f(0, c.flags);
    auto updater = f.updater();
    kr::Ref<const RZError> error;
    ASSERT_TRUE(updater->parsePersonas(c.personas.get(), &error));
    ASSERT_TRUE(updater->updateBundleRecord(&error));
    const QBBundleData& d = f.stored();
    EXPECT_EQ((d._bundleFlags & kQBBundleFlagUsesSystemPersona) != 0, c.system);
    // Expected in every case, the one with an empty persona list included: having parsed personas
    // is enough to clear it.
    EXPECT_EQ(d.base.flags & kQBBundleBaseFlagRedactible, 0);
    std::vector<std::string> uniques;
    kr::Ref<KRArrayRef> texts = kr::adopt(_QBDatabaseGetStringArray(f.db, d.bundlePersonas));
    // Without personas the unit names no array and the look-up may return null, so the loop tests
    // for it before counting.
    for (KRIndex i = 0; texts && i < KRArrayGetCount(texts.get()); ++i)
      uniques.push_back(qbtest::textOf(KRArrayGetValueAtIndex(texts.get(), i)));
    EXPECT_EQ(uniques, c.uniques);
    std::vector<uint32_t> types;
    _VXArrayEnumerateAllValues(f.db.store(), d.bundlePersonaTypes, [&](uint32_t, uint32_t t, bool*) { types.push_back(t); });
    EXPECT_EQ(types, c.types);
    // An empty persona list is stored as two IDs of 0, not as two empty arrays.
    if (c.uniques.empty()) {
      EXPECT_EQ(d.bundlePersonas, 0u);
      EXPECT_EQ(d.bundlePersonaTypes, 0u);
    }
    f.expectStoredUnitNamesLiveUnits();
    updater.reset();
    f.expectRemovalGivesTheStoreBack();
  }
}

// Persona arrays the store cannot take: NO with -41, both persona fields 0
// in the copy, no plug-in changed and nothing made; writing the copy then
// drops the old persona lists.
TEST(QBBundleRecordUpdater, PersonasTheStoreCannotTakeLeaveBothListsEmpty) {
  const Quaybell::RecordBuilderServices fakes = bundlereadingtest::personaValueServices();
  qbtest::ScopedHooks<Quaybell::RecordBuilderServices> installed(fakes);
  Log::CaptureSink sink;
  UpdaterFixture f(2);
  const StoreCensus census = StoreCensus::of(f.db.store());
  auto updater = f.updater();
  // While the store is immutable no array can be made, which forces the allocation failure. It is
  // made mutable again right after the call, since the update further down has to write.
  _VXStoreSetMutable(f.db.store(), false);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(updater->parsePersonas(personaArray({persona(3, "sys")}).get(), &error));
  _VXStoreSetMutable(f.db.store(), true);
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBOutOfMemoryErr);
  EXPECT_TRUE(qbtest::logged(sink, "failed to allocate personas (0) or persona types (0) VXArray"));
  EXPECT_EQ(updater->bundleData().bundlePersonas, 0u);
  EXPECT_EQ(updater->bundleData().bundlePersonaTypes, 0u);
  // The copy is changed only in part: the system flag already follows the type 3 persona, while
  // redactible, checked next, is not yet cleared.
  EXPECT_NE(updater->bundleData()._bundleFlags & kQBBundleFlagUsesSystemPersona, 0u);
  EXPECT_NE(updater->bundleData().base.flags & kQBBundleBaseFlagRedactible, 0);
  // Null means that the updater holds no changed copy of the plug-in, so no UUID was rolled before
  // the failure.
  for (QBPluginID plugin : f.plugins) EXPECT_EQ(updater->modifiedPlugin(plugin), nullptr);
  const StoreCensus after = StoreCensus::of(f.db.store());
  EXPECT_TRUE(after == census) << after.differencesFrom(census);

  ASSERT_TRUE(updater->updateBundleRecord(nullptr));
  EXPECT_EQ(f.stored().bundlePersonas, 0u);
  EXPECT_EQ(f.stored().bundlePersonaTypes, 0u);
  f.expectStoredUnitNamesLiveUnits();
  updater.reset();
  f.expectRemovalGivesTheStoreBack();
}

// After personas, the update writes both plug-ins with new UUIDs, found in
// the UUID binding map under the new strings only; until the write the
// stored plug-ins, their bindings and the old persona arrays are untouched.
TEST(QBBundleRecordUpdater, PersonasRollThePluginUUIDsWhenWritten) {
  const Quaybell::RecordBuilderServices fakes = bundlereadingtest::personaValueServices();
  qbtest::ScopedHooks<Quaybell::RecordBuilderServices> installed(fakes);
  Log::CaptureSink sink;
  UpdaterFixture f(2);
  const QBBundleData before = f.stored();
  auto updater = f.updater();
  ASSERT_TRUE(updater->parsePersonas(personaArray({persona(1, "me")}).get(), nullptr));
  // Parsing again rolls once more; the earlier new UUIDs are given back.
  ASSERT_TRUE(updater->parsePersonas(personaArray({persona(1, "me")}).get(), nullptr));

  // Nothing written yet: the stored unit and plug-ins are as before.
  EXPECT_EQ(std::memcmp(&f.stored(), &before, sizeof before), 0);
  // Two states side by side: the store still has the old UUID, while the updater already keeps a
  // changed copy of the plug-in for the write.
  for (size_t i = 0; i < f.plugins.size(); ++i) {
    EXPECT_EQ(f.text(_QBGetPlugin(f.db, f.plugins[i])->uuid), f.oldUUIDs[i]);
    EXPECT_NE(updater->modifiedPlugin(f.plugins[i]), nullptr);
  }
  f.expectStoredUnitNamesLiveUnits();

  ASSERT_TRUE(updater->updateBundleRecord(nullptr));
  std::vector<std::string> newUUIDs;
  for (size_t i = 0; i < f.plugins.size(); ++i) {
    SCOPED_TRACE(f.oldUUIDs[i]);
    const QBPluginData* plugin = _QBGetPlugin(f.db, f.plugins[i]);
    ASSERT_NE(plugin, nullptr);
    const std::string uuid = f.text(plugin->uuid);
    EXPECT_NE(uuid, f.oldUUIDs[i]);
    // Parsing the text back shows that it is a well-formed UUID and not just some other string.
    kr::Ref<KRUUIDRef> parsed = kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(uuid).get()));
    EXPECT_TRUE(parsed) << uuid;
    // Digits and hyphens are not lower case, so the test fails only for the letters a to f. The
    // cast keeps islower within the range it is defined for.
    for (char ch : uuid) EXPECT_FALSE(std::islower(static_cast<unsigned char>(ch))) << uuid;
    EXPECT_EQ(f.boundUnder(uuid), std::vector<uint32_t>{f.plugins[i]});
    EXPECT_TRUE(f.boundUnder(f.oldUUIDs[i]).empty());
    EXPECT_EQ(plugin->base.flags & kQBBundleBaseFlagRedactible, 0);
    newUUIDs.push_back(uuid);
  }
  EXPECT_NE(newUUIDs[0], newUUIDs[1]);
  // One line per plug-in and roll.
  const std::vector<std::string> lines = sink.texts();
  // Two plug-ins and two parses make 2 x 2 = 4 lines. The update itself adds none, so the rolling
  // happens in parsePersonas and the write only stores its result.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Rolling UUID on ") != std::string::npos &&
                                   line.find(" and marking not eligible for redaction") != std::string::npos;
                          }),
            4);
  EXPECT_TRUE(qbtest::logged(sink, "Unsetting redactible for unit"));
  f.expectStoredUnitNamesLiveUnits();
  updater.reset();
  f.expectRemovalGivesTheStoreBack();
}

// A write the store refuses changes nothing: the unit stays as it is stored,
// with its plug-ins, their bindings and the sequence number, and everything
// made for the copy is given back. An updater released unwritten does the
// same.
TEST(QBBundleRecordUpdater, AFailedOrAbandonedUpdateChangesNothing) {
  const Quaybell::RecordBuilderServices fakes = bundlereadingtest::personaValueServices();
  qbtest::ScopedHooks<Quaybell::RecordBuilderServices> installed(fakes);
  // Covers each kind of thing the updater makes: strings, one of them equal to the stored name, a
  // new property list, a rating label and a changed Info dictionary. All of it has to be given
  // back.
  kr::Ref<KRDictionaryRef> metadata = parsePlist(plistDict(
      {{"artistName", plistString("Acme")}, {"itemName", plistString("Old Item")},
       {"distributorInfo", plistDict({{"distributor", plistString("new")}})},
       {"rating", plistDict({{"label", plistString("4+")}})}, {"storeCohort", plistString("c")}}));
  kr::Ref<KRDictionaryRef> placeholder = parsePlist(plistDict({{"QBInstallType", plistInteger(8)}}));
  // The two ways an update can come to nothing. Both prepare the same changes; the first tries to
  // write them to a unit that is not there, the second releases the updater without trying.
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "a refused write" : "never written");
    UpdaterFixture f(2);
    const QBBundleData before = f.stored();
    const StoreCensus census = StoreCensus::of(f.db.store());
    const uint64_t sequence = _QBDatabaseGetSequenceNumber(f.db);
    // A unit the bundle table does not hold: the store refuses the write.
    auto updater = std::make_unique<QBBundleRecordUpdater>(f.db.get(), write ? 0x7ffff : f.unit, before);
    updater->parsePlaceholderMetadata(placeholder.get());
    ASSERT_TRUE(updater->parsePersonas(personaArray({persona(3, "sys")}).get(), nullptr));
    if (write) {
      updater->parseMelodeckMetadata(metadata.get());
      kr::Ref<const RZError> error;
      EXPECT_FALSE(updater->updateBundleRecord(&error));
      ASSERT_TRUE(error);
      EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBStoreMissingErr);
      // After a refused write the updater's copy is back to the data it was made from, so it no
      // longer names anything that was given back.
      EXPECT_EQ(std::memcmp(&updater->bundleData(), &before, sizeof before), 0);
    } else {
      updater->parseMelodeckMetadata(metadata.get());
    }
    // In the abandoned case this release is the step that gives back what the parses made, so the
    // census must come after it.
    updater.reset();
    EXPECT_EQ(std::memcmp(&f.stored(), &before, sizeof before), 0);
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(f.db), sequence);
    const StoreCensus after = StoreCensus::of(f.db.store());
    EXPECT_TRUE(after == census) << after.differencesFrom(census);
    for (size_t i = 0; i < f.plugins.size(); ++i) {
      EXPECT_EQ(f.text(_QBGetPlugin(f.db, f.plugins[i])->uuid), f.oldUUIDs[i]);
      // The bindings must be untouched as well: a plug-in with its old UUID but without its entry
      // in the map could not be found.
      EXPECT_EQ(f.boundUnder(f.oldUUIDs[i]), std::vector<uint32_t>{f.plugins[i]});
    }
    f.expectStoredUnitNamesLiveUnits();
    f.expectRemovalGivesTheStoreBack();
  }
}

// Binding evaluation, above bundle reading: the application bound under the
// identifier, kept when the look-up's filter accepts it; the evaluation the
// look-up asked for is kept for the test.
struct BoundApplication {
  // Both members are static because best is installed as a plain function and has no object to
  // reach; the test sets one and reads the other.
  static inline QBBundleID unit = 0;
  static inline Quaybell::BindingServices::BundleInfoEvaluation asked;
  static bool best(QBContext* ctx, const Quaybell::BindingServices::BundleInfoEvaluation& e,
                   Quaybell::BindingServices::Binding* out, kr::Ref<const RZError>* outError) {
    // Recorded before anything is decided, so the test can check the request even when the look-up
    // finds nothing.
    asked = e;
    const QBBundleData* data = unit ? _QBBundleGet(ctx->db.get(), unit) : nullptr;
    Quaybell::BindingServices::Binding binding{unit, data, 0, nullptr};
    // Missing data is tested first, so the filter never sees a binding without a unit. A look-up
    // without a filter accepts whatever is bound.
    if (data && (!e.filter || e.filter(ctx, binding))) {
      *out = binding;
      return true;
    }
    // This code differs from the one the test expects in the end, which shows that initWithContext
    // reports its own error and does not pass this one on.
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBStoreMissingErr, nullptr);
    return false;
  }
};

// The look-up by identifier takes only a containerized application; nothing
// found is -10814 named after the look-up, logged.
TEST(QBBundleRecordUpdater, FindsOnlyABundleContainerizedApplication) {
  Quaybell::BindingServices bindings;
  bindings.BindingEvaluator_getBestBinding = BoundApplication::best;
  qbtest::ScopedHooks<Quaybell::BindingServices> installed(bindings);
  const struct {
    const char* name;
    bool containerized, bound, preferPlaceholder;
    // The options the look-up must ask for: a preferred placeholder adds 0x400 to 0x80, which
    // makes 0x480.
    uint64_t options;
  } cases[] = {
      {"a containerized application", true, true, false, 0x80},
      {"a placeholder preferred", true, true, true, 0x480},
      {"an application without a container", false, true, false, 0x80},
      {"nothing bound", true, false, false, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    UpdaterFixture f;
    if (!c.containerized) {
      // Takes the container away by hand: the alias is removed from the store first, then its ID
      // is cleared in a copy, and the copy is written back whole. Clearing the field alone would
      // leave an alias that no unit names.
      QBBundleData data = f.stored();
      ASSERT_EQ(_QBAliasRemove(f.db, data.appContainerAlias), 0);
      data.appContainerAlias = 0;
      ASSERT_EQ(_VXStoreWriteToUnit(f.db.store(), f.db.schema().bundleTable, f.unit, 0, sizeof data, &data), 0);
    }
    // Set for every case, because a static keeps the value of the case before; 0 stands for
    // nothing bound.
    BoundApplication::unit = c.bound ? f.unit : 0;
    QBContext context{kr::Ref<_QBDatabase>(f.db.get())};
    kr::Ref<const RZError> error;
    auto updater =
        QBBundleRecordUpdater::initWithContext(&context, KRSTR("com.example.Viewer"), c.preferPlaceholder, &error);
    // The request is the same for success and failure, so these three checks hold in every case.
    EXPECT_EQ(BoundApplication::asked.options, c.options);
    EXPECT_EQ(BoundApplication::asked.allowedBundleClasses, std::vector<QBBundleClass>{kQBBundleClassApplication});
    EXPECT_EQ(qbtest::textOf(BoundApplication::asked.filterName), "only bundle-containerized apps");
    if (c.containerized && c.bound) {
      ASSERT_TRUE(updater);
      EXPECT_EQ(updater->bundleID(), f.unit);
      EXPECT_FALSE(updater->hasContext());
      // The updater starts with an exact copy of the stored unit, which later parses change.
      EXPECT_EQ(std::memcmp(&updater->bundleData(), &f.stored(), sizeof(QBBundleData)), 0);
      EXPECT_TRUE(qbtest::logged(sink, "Created bundleRecordUpdater for app "));
    } else {
      EXPECT_FALSE(updater);
      ASSERT_TRUE(error);
      // An application without a container and no application at all end in the same error, so a
      // caller cannot tell the two apart from the code.
      EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
      EXPECT_EQ(qbtest::textOf(static_cast<const void*>(error->userInfoValue(KRSTR("_QBFunction")))),
                "initContextAndLookupBundle");
      EXPECT_TRUE(qbtest::logged(sink, "could not make bundle record updater for "));
    }
  }
}

}  // namespace
