// Application extension records over plug-in units of a scratch database
// that the calling thread's contexts open: the properties of the unit, the
// extension point, the containing application and what the extension takes
// from it, the icon dictionary and intents of the Info dictionary, the
// lookups, copies, archives and batch lookups by unit.
#include "Quaybell/records/QBApplicationExtensionRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/TestSupport.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/PlistTestSupport.h"
#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"

namespace {

namespace fs = std::filesystem;

// PropertiesOfTheUnit compares this with what KRUUIDCreateString writes, character for character,
// so the letter case is part of the value. plugin() stores it in the unit as text and the record
// parses it.
constexpr const char* kUUID = "8A3C2B7E-0F61-4C9B-9D27-1E5F3A2B4C6D";

// A null string becomes "<nil>", so a missing value shows up as an ordinary mismatch in a failed
// expectation and cannot be confused with an empty string.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }
// A null array gives an empty vector, so the comparisons below do not tell a missing array from an
// empty one. The cast is unchecked: the elements must be strings.
std::vector<std::string> texts(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; i < n; ++i)
    out.push_back(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

// Sets up a scratch database with one application unit and one extension point. Tests take the
// data from plugin(), change the fields they care about, and turn it into a unit through record()
// or _QBPluginAdd. Lookups that take no context reach the same database through local_.
class ExtensionRecordTest : public ::testing::Test {
 protected:
  ExtensionRecordTest() : db_(dbtest::defaultSessionKey()) {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    fs::create_directories(dir_.path() / "Host.app/Extensions/Share.appex");
    QBBundleData app{};
    app._clas = kQBBundleClassApplication;
    app._itemFlags = kQBBundleItemIsContainer;
    app.base.exactIdentifier = db_.string("com.example.Host");
    recordstest::giveNode(db_, app.base, (dir_.path() / "Host.app").string());
    host_ = db_.addUnit(db_.schema().bundleTable, app);
    QBExtensionPointData point{};
    point.identifier = db_.string("com.example.share-services");
    // A different platform from the 2 that plugin() sets, so finding this point from a plug-in
    // shows that the lookup is not limited to an equal platform number.
    point.platform = 6;
    point_ = _QBExtensionPointAdd(db_, point);
    local_.emplace(db_.get());
  }
  // A plug-in of the host, of platform 2, at the extension point.
  QBPluginData plugin(const char* info = nullptr) {
    // Everything not set here stays zero: no override identifier, no flags, no Info dictionary
    // unless text is passed. The data is returned without being added, so a test can still change
    // it before the unit exists.
    QBPluginData data{};
    data.base.exactIdentifier = db_.string("com.example.Host.Share");
    data.base.platform = 2;
    data.identifier = db_.string("com.example.Host.Share");
    data.rawExtensionPointIdentifier = db_.string("com.example.share-services");
    data.extensionPointName = db_.string("Share");
    data.uuid = db_.string(kUUID);
    data.parent = host_;
    if (info) data.base.infoDictionary = _QBPlistAdd(db_, plisttest::dictionary(info).get());
    recordstest::giveNode(db_, data.base, (dir_.path() / "Host.app/Extensions/Share.appex").string());
    return data;
  }
  // Writes the data straight into the plug-in table and makes the record from the new unit with
  // context_. No error is asked for, so a failure shows up merely as an empty reference.
  kr::Ref<QBApplicationExtensionRecord> record(const QBPluginData& data) {
    const VXStoreUnitID unit = db_.addUnit(db_.schema().pluginTable, data);
    return QBApplicationExtensionRecord::_initWithContext(&context_, unit, nullptr, nullptr);
  }

  // Members are destroyed from the bottom up, so local_ is gone before context_ and the database
  // it refers to, and the folder on disk outlasts them all.
  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  std::optional<dbtest::LocalDatabaseScope> local_;
  QBBundleID host_ = 0;
  QBExtensionPointID point_ = 0;
};

TEST_F(ExtensionRecordTest, PropertiesOfTheUnit) {
  QBPluginData data = plugin();
  data.pluginFlags = 0x3;
  kr::Ref<QBApplicationExtensionRecord> r = record(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(r->effectiveBundleIdentifier()), "com.example.Host.Share") << "no override: the bundle identifier";
  ASSERT_TRUE(r->uniqueIdentifier());
  EXPECT_EQ(text(kr::adopt(KRUUIDCreateString(nullptr, r->uniqueIdentifier().get()))), kUUID);
  EXPECT_EQ(r->pluginFlags(), 0x3u);
  ASSERT_TRUE(r->extensionPointRecord()) << "platform 2 finds the point registered for 6";
  EXPECT_EQ(r->extensionPointRecord()->unitID(), point_);
  kr::Ref<QBBundleRecord> host = r->containingBundleRecord();
  ASSERT_TRUE(host);
  EXPECT_TRUE(rz::isKindOf(host.get(), QBApplicationRecord::staticClass()));
  EXPECT_EQ(text(host->bundleIdentifier()), "com.example.Host");
  EXPECT_TRUE(r->_containerized());
  EXPECT_EQ(r->_containerClass(), 4u);
  EXPECT_FALSE(r->appProtectionHidden());
  EXPECT_EQ(r->developerType(), host->developerType()) << "the containing application's";

  struct Case {
    const char* what;
    const char* effective;
    const char* uuid;
    QBPluginFlags flags;
    bool parentIsApplication;
    const char* expectedEffective;
    bool hasUUID, hasPoint, hasContainer;
  };
  const Case cases[] = {
      {"an override's effective identifier", "com.example.Original", kUUID, 0, true, "com.example.Original", true, true,
       true},
      {"a UUID that does not parse", nullptr, "not-a-uuid", 0, true, "com.example.Host.Share", false, true, true},
      {"a legacy plug-in's point is synthesized", nullptr, kUUID, kQBPluginFlagIsLegacyPlugin, true,
       "com.example.Host.Share", true, true, true},
      {"a parent that is no application", nullptr, kUUID, 0, false, "com.example.Host.Share", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QBPluginData variant = plugin();
    // String ID 0 stands for no override, in which case the record falls back to the unit's bundle
    // identifier. With "com.example.Original" stored here, the override wins over
    // "com.example.Host.Share".
    variant.effectiveIdentifier = c.effective ? db_.string(c.effective) : 0;
    variant.uuid = db_.string(c.uuid);
    variant.pluginFlags = c.flags;
    if (!c.parentIsApplication) {
      QBBundleData library{};
      library._clas = kQBBundleClassSystemLibrary;
      variant.parent = db_.addUnit(db_.schema().bundleTable, library);
    }
    kr::Ref<QBApplicationExtensionRecord> v = record(variant);
    EXPECT_EQ(text(v->effectiveBundleIdentifier()), c.expectedEffective);
    EXPECT_EQ(bool(v->uniqueIdentifier()), c.hasUUID);
    EXPECT_EQ(bool(v->extensionPointRecord()), c.hasPoint);
    // For a legacy plug-in the point is made up from the raw identifier in the unit instead of
    // being the registered point_, so its class differs while its identifier still reads the same.
    if (c.flags & kQBPluginFlagIsLegacyPlugin) {
      ASSERT_TRUE(rz::isKindOf(v->extensionPointRecord().get(), _QBSynthesizedExtensionPointRecord::staticClass()));
      EXPECT_EQ(text(v->extensionPointRecord()->identifier()), "com.example.share-services");
    }
    EXPECT_EQ(bool(v->containingBundleRecord()), c.hasContainer);
    if (!c.parentIsApplication) {
      EXPECT_EQ(v->managedPersonas(), nullptr);
      EXPECT_FALSE(v->_usesSystemPersona());
    }
  }
}

TEST_F(ExtensionRecordTest, IconsAndIntentsFromTheInfoDictionary) {
  struct Case {
    const char* info;
    std::vector<std::string> iconKeys;
    std::vector<std::string> intents;
  };
  // In the first row the icon dictionary is built from KRBundleIcons and leaves out the top-level
  // KRBundleIconFile. The second and third rows are XML because they need integers, which OpenStep
  // text has no way to write. One integer among the intents makes the whole list empty, so even
  // Send is dropped; values of the wrong type in the third row count as absent.
  const Case cases[] = {
      {"{ KRBundleIcons = { KRBundlePrimaryIcon = { KRBundleIconFiles = (a); }; GWGraphicIconConfiguration = { x = 1; "
       "}; }; KRBundleIconFile = f; RZExtension = { RZExtensionAttributes = { IntentsSupported = (Send, Share); }; }; }",
       {"GWGraphicIconConfiguration", "KRBundleIconFiles"},
       {"Send", "Share"}},
      {"<plist version=\"1.0\"><dict><key>KRBundleIconFile</key><string>f</string><key>KRBundleIconName</key>"
       "<string>n</string><key>RZExtension</key><dict><key>RZExtensionAttributes</key><dict><key>IntentsSupported</key>"
       "<array><string>Send</string><integer>7</integer></array></dict></dict></dict></plist>",
       {"KRBundleIconFile", "KRBundleIconName"},
       {}},
      {"<plist version=\"1.0\"><dict><key>KRBundleIconFile</key><integer>3</integer><key>RZExtension</key><array/>"
       "</dict></plist>",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    kr::Ref<QBApplicationExtensionRecord> r = record(plugin(c.info));
    kr::Ref<KRDictionaryRef> icons = r->iconDictionary();
    std::vector<std::string> keys;
    // The array is sized from the count so that the key pointers fit, and the names are sorted
    // afterwards because a dictionary gives its keys in no fixed order. The pointers are borrowed
    // from icons, which must stay alive while they are read.
    std::vector<const void*> raw(size_t(KRDictionaryGetCount(icons.get())));
    if (!raw.empty()) KRDictionaryGetKeysAndValues(icons.get(), raw.data(), nullptr);
    for (const void* key : raw) keys.push_back(text(static_cast<KRStringRef>(key)));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.iconKeys);
    EXPECT_EQ(texts(r->supportedIntents().get()), c.intents);
    EXPECT_EQ(KRArrayGetCount(r->intentsRestrictedWhileLocked().get()), 0);
  }
}

TEST_F(ExtensionRecordTest, LookupsCopiesArchivesAndBatches) {
  // The lookups below are given a UUID or an identifier and no unit, so the plug-in goes in
  // through _QBPluginAdd, which returns 0 on failure, and not through record().
  const VXStoreUnitID unit = _QBPluginAdd(db_, plugin());
  ASSERT_NE(unit, 0u);
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(kUUID).get()));
  kr::Ref<const RZError> error;
  kr::Ref<QBApplicationExtensionRecord> byUUID = QBApplicationExtensionRecord::initWithUUID(uuid.get(), false, &error);
  ASSERT_TRUE(byUUID) << text(rz::description(error.get()).get());
  EXPECT_EQ(byUUID->unitID(), unit);
  kr::Ref<QBApplicationExtensionRecord> byIdentifier =
      QBApplicationExtensionRecord::initWithBundleIdentifier(KRSTR("com.example.Host.Share"), false, 0, &error);
  ASSERT_TRUE(byIdentifier);
  EXPECT_EQ(byIdentifier->unitID(), unit);
  kr::Ref<KRUUIDRef> other = kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("11111111-2222-3333-4444-555555555555")));
  EXPECT_FALSE(QBApplicationExtensionRecord::initWithUUID(other.get(), false, &error));
  EXPECT_EQ(error ? error->code() : 0, kQBApplicationNotFoundErr);

  // A weak containing application is answered as it is; copies carry it.
  kr::Ref<QBBundleRecord> host = byUUID->containingBundleRecord();
  kr::Ref<QBApplicationExtensionRecord> listed = QBApplicationExtensionRecord::_initWithContext(&context_, unit, nullptr, nullptr);
  // Compared by pointer, since a record that worked out its container alone could return an equal
  // but separate object. host holds the application alive through the copy checks, which matters
  // because the link is a weak one.
  listed->setWeakContainingBundleRecord(host.get());
  EXPECT_EQ(listed->containingBundleRecord().get(), host.get());
  kr::Ref<const RZObject> copy = listed->copy();
  EXPECT_EQ(rz::cast<QBApplicationExtensionRecord>(copy.get())->containingBundleRecord().get(), host.get());

  // The containing application read from the unit travels with the archive.
  kr::Ref<const QBApplicationExtensionRecord> back =
      recordstest::archivedAndDecoded<QBApplicationExtensionRecord>(*byIdentifier);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->containingBundleRecord());
  EXPECT_EQ(text(back->containingBundleRecord()->bundleIdentifier()), "com.example.Host");
  EXPECT_EQ(text(back->effectiveBundleIdentifier()), "com.example.Host.Share");

  // Three IDs go in: unit, one that does not exist, and unit again. The missing one leaves no gap
  // and the duplicate is not collapsed, which gives 2.
  kr::Ref<KRArrayRef> batch =
      QBApplicationExtensionRecord::appexRecordsForUnitIDsWithContext(&context_, {unit, unit + 0x100, unit});
  ASSERT_EQ(KRArrayGetCount(batch.get()), 2) << "a unit without a record is skipped";
  EXPECT_EQ(KRArrayGetCount(QBApplicationExtensionRecord::appexRecordsForUnitIDsWithContext(&context_, {}).get()), 0);
}

TEST_F(ExtensionRecordTest, ARedactedExtensionCarriesItsApplicationOnlyRedacted) {
  QBPluginData data = plugin();
  // Only the plug-in gets the flag; the host unit from the constructor does not have it, which is
  // what makes the two records differ once redact() runs.
  data.base.flags |= kQBBundleBaseFlagRedactible;
  kr::Ref<QBApplicationExtensionRecord> r = record(data);
  ASSERT_TRUE(r->containingBundleRecord());
  r->redact();
  ASSERT_TRUE(r->isRedacted());
  ASSERT_TRUE(r->containingBundleRecord()) << "the sender still has it";
  EXPECT_FALSE(r->containingBundleRecord()->isRedacted()) << "the application is not redactible";
  // Dropping the application happens on the way through the archive, not in redact(): the sender
  // still answered its container just above.
  kr::Ref<const QBApplicationExtensionRecord> back = recordstest::archivedAndDecoded<QBApplicationExtensionRecord>(*r);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isRedacted());
  EXPECT_EQ(back->containingBundleRecord(), nullptr) << "an unredacted application never travels inside a redacted one";
  EXPECT_EQ(text(back->effectiveBundleIdentifier()), "com.example.Host.Share");
}

}  // namespace

namespace {

TEST_F(ExtensionRecordTest, TheBatchByUUIDHandsOutTheApplicationsOwnExtensions) {
  struct Plugin {
    const char* identifier;
    const char* uuid;
    bool inHost;
  };
  const Plugin plugins[] = {{"com.example.Host.Share", "8A3C2B7E-0F61-4C9B-9D27-000000000001", true},
                            {"com.example.Host.Edit", "8A3C2B7E-0F61-4C9B-9D27-000000000002", true},
                            {"com.example.Alone", "8A3C2B7E-0F61-4C9B-9D27-000000000003", false}};
  std::vector<VXStoreUnitID> listed;
  for (const Plugin& p : plugins) {
    // plugin() gives every unit the same identifier, UUID and folder, so all three are replaced
    // here to keep the units apart.
    QBPluginData data = plugin();
    data.base.exactIdentifier = data.identifier = db_.string(p.identifier);
    data.uuid = db_.string(p.uuid);
    // Each plug-in in a folder of its own, as on disk.
    recordstest::giveNode(db_, data.base,
                          (dir_.path() / "Host.app/Extensions" / (std::string(p.identifier) + ".appex")).string());
    if (!p.inHost) data.parent = 0;
    const QBPluginID unit = _QBPluginAdd(db_, data);
    ASSERT_NE(unit, 0u) << p.identifier;
    if (p.inHost) listed.push_back(unit);
  }
  // The host lists its plug-ins, as registration leaves it.
  const VXArrayID list = recordstest::unitArray(db_, listed);
  // The host was added by the constructor, before these plug-ins had IDs, so its list is patched
  // in afterwards. Just the bytes of the plugins field are overwritten, at that field's offset and
  // with the size of one array ID; the rest of the host stays as it was.
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, host_, offsetof(QBBundleData, plugins),
                                sizeof list, &list),
            0);
  auto uuids = [](std::initializer_list<const char*> texts) {
    kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const char* t : texts)
      KRArrayAppendValue(out.get(), kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(t).get())).get());
    return out;
  };
  const char* unknown = "11111111-2222-3333-4444-555555555555";

  kr::Ref<KRArrayRef> containers;
  kr::Ref<const RZError> error;
  // Asked for as Share, unknown, Alone, Edit and answered as Share, Alone, Edit: the order follows
  // the request and the gap closes. Indexes below are therefore positions in the answer, not in
  // plugins.
  kr::Ref<KRArrayRef> found = QBApplicationExtensionRecord::applicationExtensionRecordsForUUIDs(
      uuids({plugins[0].uuid, unknown, plugins[2].uuid, plugins[1].uuid}).get(), &containers, &error);
  ASSERT_TRUE(found) << text(rz::description(error.get()).get());
  ASSERT_EQ(KRArrayGetCount(found.get()), 3) << "the unknown UUID is skipped";
  auto at = [&](KRIndex i) { return static_cast<const QBApplicationExtensionRecord*>(KRArrayGetValueAtIndex(found.get(), i)); };
  EXPECT_EQ(text(at(0)->bundleIdentifier()), "com.example.Host.Share");
  EXPECT_EQ(text(at(1)->bundleIdentifier()), "com.example.Alone");
  EXPECT_EQ(text(at(2)->bundleIdentifier()), "com.example.Host.Edit");
  ASSERT_TRUE(containers);
  ASSERT_EQ(KRArrayGetCount(containers.get()), 1) << "one containing application, once";
  const auto* host = static_cast<const QBBundleRecord*>(KRArrayGetValueAtIndex(containers.get(), 0));
  EXPECT_EQ(host->unitID(), host_);
  // The host's own extension objects: their container is the one handed out.
  EXPECT_EQ(at(0)->containingBundleRecord().get(), host);
  EXPECT_EQ(at(2)->containingBundleRecord().get(), host);
  EXPECT_NE(at(1)->containingBundleRecord().get(), host);

  // Nothing found: nil, the last search's error, the out-array untouched.
  struct Miss {
    const char* what;
    kr::Ref<KRMutableArrayRef> uuids;
    OSStatus code;
  };
  // With no UUIDs there is no search at all, so there is no error to hand back and the expected
  // code is 0; with an unknown one the failed search leaves its own.
  const Miss misses[] = {{"an unknown UUID", uuids({unknown}), kQBApplicationNotFoundErr}, {"no UUIDs", uuids({}), 0}};
  for (const Miss& m : misses) {
    kr::Ref<KRArrayRef> untouched;
    kr::Ref<const RZError> failure;
    EXPECT_FALSE(QBApplicationExtensionRecord::applicationExtensionRecordsForUUIDs(m.uuids.get(), &untouched, &failure))
        << m.what;
    EXPECT_EQ(untouched, nullptr) << m.what;
    EXPECT_EQ(failure ? failure->code() : 0, m.code) << m.what;
  }
}

}  // namespace

namespace {

TEST_F(ExtensionRecordTest, AProcessThatMayNotMapTheDatabaseAsksTheDaemonInstead) {
  ASSERT_NE(_QBPluginAdd(db_, plugin()), 0u);
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(kUUID).get()));
  // The permission belongs to the whole process, so the old value is kept and put back at the end.
  // The checks in between are non-fatal; a fatal one would return early and leave the setting
  // changed for the tests that run next.
  const Boolean before = _QBCurrentProcessMayMapDatabase();
  // The plug-in is already in the local database, so a lookup that still read it would bring back
  // an attached record, which the checks below reject.
  _QBSetCurrentProcessMayMapDatabase(false);
  struct Lookup {
    const char* what;
    std::function<kr::Ref<QBApplicationExtensionRecord>(kr::Ref<const RZError>*)> run;
  };
  const Lookup lookups[] = {
      {"by UUID", [&](kr::Ref<const RZError>* e) { return QBApplicationExtensionRecord::initWithUUID(uuid.get(), false, e); }},
      {"by identifier",
       [&](kr::Ref<const RZError>* e) {
         return QBApplicationExtensionRecord::initWithBundleIdentifier(KRSTR("com.example.Host.Share"), false, 0, e);
       }},
  };
  for (const Lookup& l : lookups) {
    kr::Ref<const RZError> error;
    // Whether a daemon answers depends on the machine the test runs on, so both outcomes are
    // accepted, each with its own condition.
    kr::Ref<QBApplicationExtensionRecord> record = l.run(&error);
    // This process's own database is never read: only the daemon's
    // redacted, detached record (or its failure) comes back.
    if (record) {
      EXPECT_FALSE(record->isAttached()) << l.what;
      EXPECT_TRUE(record->isRedacted()) << l.what;
    } else {
      EXPECT_TRUE(error) << l.what;
    }
  }
  _QBSetCurrentProcessMayMapDatabase(before);
}

}  // namespace
