// Bundle records over bundle units of a scratch database and bundle folders
// of a temporary directory: the properties read from the unit's head, the
// names (stored while they apply, else the folder's name), detaching and
// archives, equality, descriptions and persistent identifiers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "NamedBundleFixture.h"
#include "UnitNodeFixture.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "Quaybell/tables/QBAlias.h"
#include "records/QBRecordFactories.h"
#include "tables/QBLocalizedString.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::LocalizedString;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }
std::string path(KRURLRef url) {
  return url ? text(kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle))) : std::string("<nil>");
}

// The array's callbacks retain its elements, so each string outlives the temporary that made it.
// The returned reference takes its own hold before a lets go.
kr::Ref<KRArrayRef> list(std::initializer_list<const char*> texts) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* t : texts) KRArrayAppendValue(a.get(), kr::makeString(t).get());
  return kr::Ref<KRArrayRef>(a.get());
}

class BundleRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { context_.db = kr::Ref<_QBDatabase>(db_.get()); }

  // Makes the folder before its node, and accepts one that is already there, so a test can ask for
  // the same name twice. The name is used as given, extension and control characters included.
  kr::Ref<FSNode> folder(const std::string& name) {
    const fs::path where = dir_.path() / name;
    fs::create_directories(where);
    kr::Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(where.string()).get(), kKRURLPOSIXPathStyle, true));
    return FSNode::nodeWithURL(url.get(), 0, nullptr);
  }
  // A folder bundle that declares the display name "Sample Viewer", stored
  // in English and French.
  QBBundleData sample() {
    // The strings are stored in this fixture's database and the head keeps what db_.string
    // returned, so the data has meaning only together with db_. No bookmark is set: a record made
    // from it needs a node, or a bookmark added by the test.
    QBBundleData data = recordstest::namedBundleData(db_);
    data.base.teamID = db_.string("TEAM123");
    data.base.platform = 1;
    data.base.registrationTime = 3600;
    data.base.version = _QBMakeVersionNumber(2, 1, 3);
    data.base.execSDKVersion = _QBMakeVersionNumber(14, 0, 0);
    data.base.execPath = db_.string("Contents/Linux/viewer");
    // Different numbers mean that the executable is a file of its own, found through execPath,
    // which is relative to the bundle's folder.
    data._inoBundle = 10;
    data._inoExec = 11;
    return data;
  }
  // Every call adds a new unit, even for the same data. A second record over one unit has to be
  // made with the first one's table and unit numbers instead.
  kr::Ref<QBBundleRecord> record(const QBBundleData& data, FSNode* node) {
    const VXStoreUnitID unit = db_.addUnit(db_.schema().bundleTable, data);
    return QBBundleRecord::_initWithNode(node, nullptr, &context_, db_.schema().bundleTable, unit, &data.base,
                                         nullptr);
  }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(BundleRecordTest, PropertiesOfTheHead) {
  QBBundleData data = sample();
  data.base.flags = kQBBundleBaseFlagIsLinkEnabled | kQBBundleBaseFlagBuiltWithTSan;
  // State 2 has to read as validated and as UPP validated, but not as free-profile validated.
  data.base.profileValidationState = 2;
  // The malformed entry stands between two good ones, so the reader has to go on after skipping
  // it: three strings give two UUIDs, and the third string ends up at index 1.
  kr::Ref<KRArrayRef> uuids = list({"8A3C2B7E-0F61-4C9B-9D27-1E5F3A2B4C6D", "not-a-uuid",
                                    "11111111-2222-3333-4444-555555555555"});
  data.base.hxoUUIDs = _QBDatabaseCreateStringArray(db_.get(), uuids.get(), false, nullptr);
  kr::Ref<FSNode> node = folder("Sample Viewer.app");
  kr::Ref<QBBundleRecord> r = record(data, node.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(text(r->bundleIdentifier()), "com.example.Viewer");
  EXPECT_EQ(text(r->teamIdentifier()), "TEAM123");
  EXPECT_EQ(r->platform(), 1u);
  // The stored 3600 is already an absolute time in seconds; no offset is applied to it.
  EXPECT_EQ(KRDateGetAbsoluteTime(r->registrationDate().get()), 3600.0);
  EXPECT_EQ(text(r->bundleVersion()), "2.1.3");
  // A zero last part is left out: 14.0.0 reads as 14.0, while 2.1.3 keeps all three parts.
  EXPECT_EQ(text(r->SDKVersion()), "14.0");
  EXPECT_TRUE(r->isLinkEnabled());
  EXPECT_TRUE(r->wasBuiltWithThreadSanitizer());
  EXPECT_FALSE(r->isOrvaneInternal());
  EXPECT_TRUE(r->isProfileValidated());
  EXPECT_TRUE(r->isUPPValidated());
  EXPECT_FALSE(r->isFreeProfileValidated());
  kr::Ref<KRArrayRef> read = r->hxoUUIDs();
  ASSERT_EQ(KRArrayGetCount(read.get()), 2) << "the malformed entry is skipped";
  kr::Ref<KRStringRef> second =
      kr::adopt(KRUUIDCreateString(nullptr, static_cast<KRUUIDRef>(KRArrayGetValueAtIndex(read.get(), 1))));
  EXPECT_EQ(text(second), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(path(r->executableURL().get()), (dir_.path() / "Sample Viewer.app/Contents/Linux/viewer").string());
  EXPECT_EQ(r->signerOrganization(), nullptr);
  EXPECT_EQ(r->codeSignatureVersion(), 0u);

  // A flat bundle is its own executable.
  data._inoExec = data._inoBundle;
  // Both numbers are now 10 and execPath is still set, so the match has to win over the stored
  // path.
  kr::Ref<QBBundleRecord> flat = record(data, node.get());
  EXPECT_EQ(path(flat->executableURL().get()), path(flat->URL().get()));
}

TEST_F(BundleRecordTest, DeveloperType) {
  struct Case {
    const char* what;
    QBDirectoryClass directory;
    QBBundleBaseFlags flags;
    int8_t expected;
  };
  // The first row sets both a system folder and the internal flag, to show that the folder decides
  // first. The last sets the flag alone, which gives unknown rather than system or other.
  const Case cases[] = {
      {"the system's applications folder, whatever the flags", kQBDirectoryClassSystemApplications,
       kQBBundleBaseFlagOrvaneInternal, kQBDeveloperTypeSystem},
      {"the core-services folder", kQBDirectoryClassCoreServices, 0, kQBDeveloperTypeSystem},
      {"another developer's bundle elsewhere", 0, 0, kQBDeveloperTypeOther},
      {"an internal build without a token", 0, kQBBundleBaseFlagOrvaneInternal, kQBDeveloperTypeUnknown},
  };
  kr::Ref<FSNode> node = folder("Sample Viewer.app");
  for (const Case& c : cases) {
    // Fresh data for each row, so no flag or directory class carries over from the row before.
    QBBundleData data = sample();
    data.base.containingDirectoryClass = c.directory;
    data.base.flags = c.flags;
    EXPECT_EQ(record(data, node.get())->developerType(), c.expected) << c.what;
  }
}

TEST_F(BundleRecordTest, NamesComeFromTheStoreWhileTheyApplyElseFromTheFolder) {
  const QBBundleData data = sample();
  // The folder's name matches the declared display name, Sample Viewer, which is the condition for
  // the stored names to apply.
  kr::Ref<QBBundleRecord> active = record(data, folder("Sample Viewer.app").get());
  const kr::Ref<KRArrayRef> fr = list({"fr"});
  // French is asked for because Visionneuse can come only from the store; the English name is the
  // same as the folder's and would not tell the two sources apart.
  EXPECT_EQ(text(active->localizedNameWithPreferredLocalizations(fr.get())), "Visionneuse");
  EXPECT_EQ(text(active->localizedShortNameWithPreferredLocalizations(fr.get())), "Sample Viewer")
      << "no stored short name: the folder's name";

  // Renamed on disk: the stored name no longer applies.
  kr::Ref<QBBundleRecord> renamed = record(data, folder("Renamed\nViewer.app").get());
  // The last component is Renamed, a newline, then Viewer.app; the extension goes and the newline
  // becomes a question mark.
  EXPECT_EQ(text(renamed->localizedNameWithPreferredLocalizations(fr.get())), "Renamed?Viewer")
      << "the folder's name, without its extension, sanitized";

  // No last path component at all.
  kr::Ref<KRURLRef> rootURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/"), kKRURLPOSIXPathStyle, true));
  kr::Ref<FSNode> root = FSNode::nodeWithURL(rootURL.get(), 0, nullptr);
  // Over the root folder neither the stored name nor a folder name can answer, so a fixed text
  // stands in.
  EXPECT_EQ(text(record(data, root.get())->localizedName()), "(no path)");
}

TEST_F(BundleRecordTest, UsageDescriptions) {
  QBBundleData data = sample();
  kr::Ref<KRMutableDictionaryRef> usage = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The escaped bytes are U+202E, a right-to-left override left open. The answer checked below
  // ends with U+202C, which closes it, so text shown after the description keeps its own
  // direction.
  KRDictionarySetValue(usage.get(), KRSTR("en"), KRSTR("Records \xE2\x80\xAE memos"));
  data.base.localizedMicrophoneUsageDescription = LocalizedString::Add(db_.get(), usage.get(), nullptr);
  kr::Ref<QBBundleRecord> r = record(data, folder("Sample Viewer.app").get());
  const kr::Ref<KRArrayRef> en = list({"en"});
  EXPECT_EQ(text(r->localizedUsageDescriptionForFeature(kQBUsageDescriptionFeatureMicrophone, en.get())),
            "Records \xE2\x80\xAE memos\xE2\x80\xAC");
  EXPECT_FALSE(r->localizedUsageDescriptionForFeature(kQBUsageDescriptionFeatureUnstored));
  EXPECT_FALSE(r->localizedUsageDescriptionForFeature(2));
}

TEST_F(BundleRecordTest, DetachedAndDecodedRecordsAnswerWhatTheyRead) {
  kr::Ref<QBBundleRecord> r = record(sample(), folder("Sample Viewer.app").get());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->dataContainerURL()) << "no container: the null marker is kept, and archived";
  // A record found for a process writes its token; no receiver reads it.
  audit_token_t token{};
  token.val[1] = 501;
  token.val[5] = 4242;
  r->_setAuditTokenIfAbsent(token);
  // Confirms that the token is there to begin with; otherwise its absence after decoding would
  // prove nothing.
  ASSERT_TRUE(r->_auditToken());
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(r.get(), true, &error);
  ASSERT_TRUE(data) << text(rz::description(error.get()).get());
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBBundleRecord::staticClass(), data.get(), &error);
  const auto* back = rz::cast<QBBundleRecord>(decoded.get());
  ASSERT_TRUE(back) << text(rz::description(error.get()).get());
  EXPECT_FALSE(back->isAttached());
  EXPECT_EQ(back->_auditToken(), nullptr) << "a sender's token never chooses where entitlements come from";
  // Nothing above asked r for its team or version, so the archive must carry values that the
  // caller never read.
  EXPECT_EQ(text(back->teamIdentifier()), "TEAM123");
  EXPECT_EQ(text(back->bundleVersion()), "2.1.3");
  EXPECT_EQ(path(back->executableURL().get()), path(r->executableURL().get()));
  const kr::Ref<KRArrayRef> fr = list({"fr"});
  EXPECT_EQ(text(back->localizedNameWithPreferredLocalizations(fr.get())), "Visionneuse")
      << "the name record travels detached with its values";
  // The one record is detached and the other still attached, so equality must not depend on
  // attachment.
  EXPECT_TRUE(KREqual(back, r.get()));
  EXPECT_FALSE(back->dataContainerURL()) << "answered from the marker, without a database";

  r->detach();
  EXPECT_FALSE(r->isAttached());
  ASSERT_TRUE(r->_localizedName());
  EXPECT_FALSE(r->_localizedName()->isAttached()) << "detaching detaches the name records it read";
  EXPECT_EQ(text(r->localizedNameWithPreferredLocalizations(fr.get())), "Visionneuse");

  // Copied after detaching, so the copy has to take its values from the record and not from the
  // store.
  kr::Ref<const RZObject> copy = r->copy();
  const auto* copied = rz::cast<QBBundleRecord>(copy.get());
  ASSERT_TRUE(copied);
  EXPECT_EQ(text(copied->bundleIdentifier()), "com.example.Viewer");
  EXPECT_EQ(text(copied->teamIdentifier()), "TEAM123");
}

TEST_F(BundleRecordTest, EqualityDescriptionsAndIdentifiers) {
  QBBundleData data = sample();
  kr::Ref<FSNode> node = folder("Sample Viewer.app");
  // The bookmark must be in data before record() writes the unit: the record made from the
  // persistent identifier below is given no node and finds the folder through it.
  data.base.bookmark = _QBAliasAddNode(db_.get(), node.get(), nullptr);
  ASSERT_NE(data.base.bookmark, 0u);
  kr::Ref<QBBundleRecord> a = record(data, node.get());
  // Takes the table and unit numbers of a, since record() would add a second unit and the two
  // would not stand for the same bundle.
  kr::Ref<QBBundleRecord> b = QBBundleRecord::_initWithNode(node.get(), nullptr, &context_, a->tableID(),
                                                            a->unitID(), &data.base, nullptr);
  kr::Ref<QBBundleRecord> elsewhere = record(data, folder("Other.app").get());
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  // Equal objects must hash alike, or a set or dictionary could hold the same bundle twice.
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  EXPECT_FALSE(KREqual(a.get(), elsewhere.get()));
  const std::string url = text(KRURLGetString(a->URL().get()));
  EXPECT_EQ(text(kr::adopt(a->copyDescription())), "{ bundleID: com.example.Viewer, URL: " + url + " }");

  // Made again from its identifier, of the table's class.
  kr::Ref<QBRecord> again = QBRecord::_initWithContextPersistentIdentifier(&context_, a->persistentIdentifier().get(),
                                                                           QBBundleRecord::staticClass());
  ASSERT_TRUE(again);
  EXPECT_TRUE(KREqual(again.get(), a.get()));
  // An identifier of another table names no bundle: nothing, not an exception.
  kr::Ref<_QBLocalizedStringRecord> name = a->_localizedName();
  // This record comes from a, so its identifier is well formed and refers to a real unit, just in
  // another table.
  ASSERT_TRUE(name);
  EXPECT_FALSE(QBRecord::_initWithContextPersistentIdentifier(&context_, name->persistentIdentifier().get(),
                                                              QBBundleRecord::staticClass()));

  // The type records reach bundle records through the factories.
  const Quaybell::RecordFactories& factories = Quaybell::Hooks<Quaybell::RecordFactories>::get();
  EXPECT_EQ(path(factories.bundleRecordURL(a.get()).get()), path(a->URL().get()));
}

// Writes a bundle record's archive with the cached values of its choice.
class ForgedBundleRecord final : public RZObject {
 public:
  explicit ForgedBundleRecord(kr::Ref<KRDictionaryRef> values) : values_(std::move(values)) {}
  // Names the bundle record class in the archive, so the decoder builds a real QBBundleRecord from
  // what this class wrote.
  const RZClass* classForCoder() const noexcept override { return QBBundleRecord::staticClass(); }
  // Writes two keys and nothing else. The keys must match those the real record decodes, or the
  // forged values would be ignored and the test would check nothing but defaults.
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(rz::object(values_.get()), KRSTR("resolvedProperties"));
    coder.encodeInt64(4, KRSTR("unitID"));
  }

 private:
  kr::Ref<KRDictionaryRef> values_;
};

TEST_F(BundleRecordTest, CachedFlagsFromAnotherProcessReadAsBooleans) {
  // Neither 0 nor 1 on purpose: copying such a byte straight into a bool and reading it is
  // undefined behaviour, so the reader has to compare it with 0.
  const uint8_t three = 3;
  kr::Ref<KRDataRef> byte = kr::adopt(KRDataCreate(nullptr, &three, 1));
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The cache is keyed by getter name, so this value is the one that answers isLinkEnabled.
  KRDictionarySetValue(values.get(), KRSTR("isLinkEnabled"), byte.get());
  ForgedBundleRecord forged{kr::Ref<KRDictionaryRef>(values.get())};
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(&forged, true, &error);
  ASSERT_TRUE(data);
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBBundleRecord::staticClass(), data.get(), &error);
  const auto* back = rz::cast<QBBundleRecord>(decoded.get());
  ASSERT_TRUE(back) << text(rz::description(error.get()).get());
  EXPECT_TRUE(back->isLinkEnabled()) << "any byte but 0 is true, never an invalid bool";
  EXPECT_FALSE(back->isOrvaneInternal()) << "not in the archive: the empty value";
}

TEST_F(BundleRecordTest, ApplicationAndExtensionRecordsAreBundleRecords) {
  const fs::path where = dir_.path() / "Sample Viewer.app";
  fs::create_directories(where);
  QBBundleData app = sample();
  // Must come before addUnit, which writes the head as it is at that moment. The bundle without a
  // node further down is made by leaving this step out.
  recordstest::giveNode(db_, app.base, where.string());
  const VXStoreUnitID appUnit = db_.addUnit(db_.schema().bundleTable, app);
  QBPluginData plugin{};
  // Starts from the same kind of head as the application and then takes its own identifier, so a
  // mix-up of the two shows in the identifier while the team stays equal.
  plugin.base = sample().base;
  plugin.base.exactIdentifier = db_.string("com.example.Viewer.share");
  plugin.uuid = db_.string("6F1A0000-0000-4000-8000-000000000001");
  recordstest::giveNode(db_, plugin.base, where.string());
  const VXStoreUnitID pluginUnit = db_.addUnit(db_.schema().pluginTable, plugin);

  kr::Ref<const RZError> error;
  kr::Ref<QBApplicationRecord> application = QBApplicationRecord::_initWithContext(&context_, appUnit, nullptr, &error);
  ASSERT_TRUE(application) << text(rz::description(error.get()).get());
  kr::Ref<QBApplicationExtensionRecord> extension =
      QBApplicationExtensionRecord::_initWithContext(&context_, pluginUnit, nullptr, &error);
  ASSERT_TRUE(extension) << text(rz::description(error.get()).get());

  struct Case {
    const char* what;
    const QBBundleRecord* record;
    const RZClass* cls;
    const char* identifier;
  };
  const Case cases[] = {
      {"application", application.get(), QBApplicationRecord::staticClass(), "com.example.Viewer"},
      {"extension", extension.get(), QBApplicationExtensionRecord::staticClass(), "com.example.Viewer.share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rz::isKindOf(c.record, QBBundleRecord::staticClass()));
    EXPECT_EQ(text(c.record->bundleIdentifier()), c.identifier);
    EXPECT_EQ(text(c.record->teamIdentifier()), "TEAM123");
    EXPECT_EQ(path(c.record->URL().get()), where.string());

    // Made again from its identifier, asked of the base, the bundle record
    // and its own class.
    kr::Ref<KRDataRef> identifier = c.record->persistentIdentifier();
    // Whichever class is asked for, the result must have the record's own class; asking for a base
    // class just widens what is accepted.
    for (const RZClass* asked : {QBRecord::staticClass(), QBBundleRecord::staticClass(), c.cls}) {
      kr::Ref<QBRecord> again = QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get(), asked);
      ASSERT_TRUE(again) << text(asked->nameString());
      EXPECT_EQ(again->rzClass(), c.cls);
      EXPECT_EQ(again->unitID(), c.record->unitID());
    }

    // A copy and an archive keep the class and the bundle's fields.
    kr::Ref<const RZObject> copy = c.record->copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->rzClass(), c.cls);
    EXPECT_EQ(text(static_cast<const QBBundleRecord&>(*copy).bundleIdentifier()), c.identifier);
    kr::Ref<KRDataRef> archived = RZKeyedArchiver::archivedDataWithRootObject(c.record, true, &error);
    ASSERT_TRUE(archived);
    kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClass(c.cls, archived.get(), &error);
    const auto* back = rz::cast<QBBundleRecord>(decoded.get());
    ASSERT_TRUE(back) << text(rz::description(error.get()).get());
    EXPECT_EQ(back->rzClass(), c.cls);
    EXPECT_FALSE(back->isAttached());
    EXPECT_EQ(text(back->bundleIdentifier()), c.identifier);
    EXPECT_EQ(text(back->teamIdentifier()), "TEAM123");
  }

  // An application whose bundle has no node, and units that are gone, make
  // no record, with an error.
  const VXStoreUnitID homeless = db_.addUnit(db_.schema().bundleTable, sample());
  // Cleared before the attempt, or an error left by an earlier call would satisfy the check.
  error = nullptr;
  // The sample data has no bookmark, giveNode was not called and no node is passed, so the unit
  // exists but its folder cannot be found.
  EXPECT_FALSE(QBApplicationRecord::_initWithContext(&context_, homeless, nullptr, &error));
  EXPECT_TRUE(error);
  for (bool applications : {true, false}) {
    error = nullptr;
    // Both arms become a reference to the base class, so that the two record types meet in one
    // type. Each new reference takes hold before the temporary it came from is destroyed. Unit
    // 0xFFFF was never added to either table.
    EXPECT_FALSE(applications ? kr::Ref<QBBundleRecord>(
                                    QBApplicationRecord::_initWithContext(&context_, 0xFFFF, nullptr, &error).get())
                              : kr::Ref<QBBundleRecord>(
                                    QBApplicationExtensionRecord::_initWithContext(&context_, 0xFFFF, nullptr, &error)
                                        .get()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kQBApplicationNotFoundErr);
  }
}

TEST_F(BundleRecordTest, WithoutANodeTheBookmarkMustResolve) {
  QBBundleData data = sample();  // no bookmark
  // The unit is really in the table, so the refusal comes from the missing bookmark and not from a
  // missing unit.
  const VXStoreUnitID unit = db_.addUnit(db_.schema().bundleTable, data);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBBundleRecord::_initWithNode(nullptr, nullptr, &context_, db_.schema().bundleTable, unit, &data.base,
                                             &error));
}

}  // namespace
