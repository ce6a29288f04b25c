// A bundle record's Info dictionary and entitlements: the stored lists, read
// lazily and kept when the record is detached; for a record found for a
// running process, the entitlements its signature gives the kernel win over
// the stored ones, and an unsigned process gets the stored ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NamedBundleFixture.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/SystemTestSupport.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own database holding one bundle unit, and a record made for that unit. The
// unit's three property lists carry the marker keys and the deliberately wrong values the tests
// look for.
class BundleRecordPropertyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    const fs::path where = dir_.path() / "Sample Viewer.app";
    fs::create_directories(where);
    kr::Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(where.string()).get(), kKRURLPOSIXPathStyle, true));
    node_ = FSNode::nodeWithURL(url.get(), 0, nullptr);
    QBBundleData data = recordstest::namedBundleData(db_);
    // The lists go into the database first, because the unit stores what _QBPlistAdd returns for
    // them. RZPrivacyTrackingDomains mixes a string with a number on purpose, to test how a
    // malformed array is read.
    data.base.infoDictionary = _QBPlistAdd(
        db_.get(), plisttest::dictionary(
                       "<plist version=\"1.0\"><dict><key>KRBundleName</key><string>Viewer</string>"
                       "<key>UIBackgroundModes</key><array><string>audio</string><string>fetch</string></array>"
                       "<key>RZPrivacyTrackingDomains</key><array><string>a.example</string><integer>7</integer></array>"
                       "<key>RZAccentColorName</key><string>Teal</string></dict></plist>")
                       .get());
    // com.example.stored appears only in this list, so finding it in a record's entitlements
    // proves they came from the database.
    data.base.entitlements = _QBPlistAdd(
        db_.get(),
        plisttest::dictionary("{ com.example.stored = 1; application-identifier = TEAM.com.example.Viewer; }").get());
    // One usable path and one number, to show that a bad value costs only its own entry.
    data.base.intentDefinitionURLs = _QBPlistAdd(
        db_.get(), plisttest::dictionary("<plist version=\"1.0\"><dict><key>Order</key>"
                                         "<string>/Apps/Viewer.app/Intents.def</string>"
                                         "<key>Broken</key><integer>3</integer></dict></plist>")
                       .get());
    // Must follow the three assignments above; a unit added earlier would not refer to the lists.
    const VXStoreUnitID unit = db_.addUnit(db_.schema().bundleTable, data);
    record_ = QBBundleRecord::_initWithNode(node_.get(), nullptr, &context_, db_.schema().bundleTable, unit,
                                            &data.base, nullptr);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
    // record_ without checking it.
    ASSERT_TRUE(record_);
  }
  // Tests for presence only, whatever the value. The list is passed by reference, so callers
  // dereference what the record returned and need it to be non-null.
  static bool has(const QBPropertyList& list, const char* key) {
    return bool(list.objectForKey(kr::makeString(key).get(), nullptr));
  }

  testsupport::TempDir dir_;
  // Members are destroyed in reverse order, so the record, node and context let go of the database
  // before the scratch database itself goes away.
  tablestest::ScratchDatabase db_;
  QBContext context_;
  kr::Ref<FSNode> node_;
  kr::Ref<QBBundleRecord> record_;
};

TEST_F(BundleRecordPropertyListTest, StoredListsAreReadOnceAndKeptWhenDetached) {
  EXPECT_TRUE(has(*record_->infoDictionary(), "KRBundleName"));
  EXPECT_TRUE(has(*record_->entitlements(), "com.example.stored"));
  // The result is an owned reference; adopt() makes sure it is released if there is one. This
  // record was never given an audit token, so none is expected.
  EXPECT_FALSE(kr::Ref<const QBPropertyList>::adopt(__QUAYBELL_IS_GETTING_ENTITLEMENTS_FROM_THE_KERNEL__(record_.get())))
      << "no token, no kernel";
  // Both lists have been read by now, so the checks after this call cover lists the record already
  // holds, not a first read on a detached record.
  record_->detach();
  EXPECT_TRUE(has(*record_->infoDictionary(), "KRBundleName"));
  EXPECT_TRUE(has(*record_->entitlements(), "com.example.stored"));
}

TEST_F(BundleRecordPropertyListTest, ValuesReadFromTheListsKeepTheirShape) {
  kr::Ref<KRArrayRef> modes = record_->UIBackgroundModes();
  // Fatal on a mismatch, because the next line reads index 1 and needs two elements.
  ASSERT_EQ(KRArrayGetCount(modes.get()), 2);
  EXPECT_EQ(std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(modes.get(), 1)))), "fetch");
  // The single number discards the whole array, including the valid "a.example". The intent
  // definitions below are treated differently: there only the bad entry is dropped.
  EXPECT_EQ(KRArrayGetCount(record_->privacyTrackingDomains().get()), 0) << "an array holding a number is none";
  EXPECT_EQ(std::string(kr::utf8(record_->accentColorName().get())), "Teal");
  // This value comes from the entitlements, where application-identifier is stored; the Info
  // dictionary has no such key.
  EXPECT_EQ(std::string(kr::utf8(record_->applicationIdentifier().get())), "TEAM.com.example.Viewer");
  kr::Ref<KRDictionaryRef> intents = record_->intentDefinitionURLs();
  ASSERT_EQ(KRDictionaryGetCount(intents.get()), 1) << "a value that is no path is left out";
  // The dictionary's values are URLs, although the stored list holds plain strings, so the value
  // is turned back into a path for the comparison.
  kr::Ref<KRStringRef> intent = kr::adopt(KRURLCopyFileSystemPath(
      static_cast<KRURLRef>(KRDictionaryGetValue(intents.get(), KRSTR("Order"))), kKRURLPOSIXPathStyle));
  EXPECT_EQ(std::string(kr::utf8(intent.get())), "/Apps/Viewer.app/Intents.def");
  EXPECT_EQ(KRDictionaryGetCount(record_->groupContainerURLs().get()), 0) << "a bare bundle record is not containerized";
  EXPECT_TRUE(record_->groupContainerIdentifiers());
}

TEST_F(BundleRecordPropertyListTest, ARunningProcesssSignatureGivesItsEntitlements) {
  signtest::TestTrustStore store;
  // The signature grants com.example.feature and the database holds com.example.stored. Neither
  // key is in the other source, so each one tells where the entitlements came from.
  kr::Ref<KRDictionaryRef> granted = signtest::entitlements({{"com.example.feature", kKRBooleanTrue}});
  // The bundle is built around /bin/sleep, so the signed executable accepts the same arguments as
  // the unsigned one.
  const fs::path bundle = signtest::makeBundle(store.dir.path(), "Signed", "com.example.signed", "/bin/sleep");
  ASSERT_EQ(signtest::sign(bundle, store.trusted.privateKeyPEM, "ABCDE12345", granted.get(), 0), 0);
  const fs::path signedExecutable = signtest::bundleExecutable(bundle);
  struct Case {
    const char* what;
    fs::path executable;
    bool kernel;
  };
  // canonical() resolves symbolic links, so the second case names the real executable file.
  const Case cases[] = {
      {"a signed child: the kernel's entitlements", signedExecutable, true},
      {"an unsigned child: the stored entitlements", fs::canonical("/bin/sleep"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sleeping for 30 seconds keeps the process alive while its token is taken and its
    // entitlements are read. The child is local to the loop body, so each case has its own.
    systest::Child child(c.executable, {"sleep", "30"});
    const audit_token_t token = systest::tokenOnceRunning(child, c.executable);
    // A fresh copy for each case, because the token is set only if absent: on a shared record the
    // first child's token would stay and the second case would be answered for the wrong process.
    kr::Ref<const RZObject> copy = record_->copy();
    const auto* record = static_cast<const QBBundleRecord*>(copy.get());
    record->_setAuditTokenIfAbsent(token);
    ASSERT_TRUE(record->_auditToken());
    kr::Ref<const QBPropertyList> entitlements = record->entitlements();
    // Together these two checks require exactly one source: the signed child's list must lack the
    // stored key, so the signature's entitlements replace the stored ones and are not merged with
    // them.
    EXPECT_EQ(has(*entitlements, "com.example.feature"), c.kernel);
    EXPECT_EQ(has(*entitlements, "com.example.stored"), !c.kernel);
  }
}

}  // namespace
