// Extension-point records over extension-point units of a scratch database
// that the calling thread's contexts open: the properties of a unit, the
// lookup by identifier, platform and parent, and the synthesized record with
// its identifier in archives and persistent identifiers.
#include "Quaybell/records/QBExtensionPointRecord.h"

#include <algorithm>
#include <vector>

#include "Quaybell/records/QBExtensionPointRecordEnumerator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/PlistTestSupport.h"
#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"
#include "System/LoaderPlatform.h"

namespace {

// A null string reads as "<nil>", so a missing property shows as a plain mismatch and stays
// distinct from an empty string.
std::string text(const kr::Ref<KRStringRef>& s) { return s ? std::string(kr::utf8(s.get())) : std::string("<nil>"); }

// One extension point is stored before each test. Calls that take a context get context_; the
// lookup with a null parent reaches the same database through local_. Members are destroyed in
// reverse order, so local_ and context_ let go before db_ ends.
class ExtensionPointRecordTest : public ::testing::Test {
 protected:
  ExtensionPointRecordTest() : db_(dbtest::defaultSessionKey()) {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    QBExtensionPointData data{};
    data.identifier = db_.string("com.example.share");
    data.name = db_.string("Share");
    data.version = _QBMakeVersionNumber(2, 1, 0);
    data.platform = 6;
    data.type = 1;
    data.privacyConsentPolicy = 2;
    // The dictionary is stored first because the unit holds what _QBPlistAdd returns, not the
    // dictionary itself. The parent stays zero from the initialization, which is why
    // parentAppRecord is expected to be null.
    data.sdkDictionary = _QBPlistAdd(db_, plisttest::dictionary("{ RZExtensionPointIdentifier = com.example.share; }").get());
    point_ = _QBExtensionPointAdd(db_, data);
    local_.emplace(db_.get());
  }
  tablestest::ScratchDatabase db_;
  QBContext context_;
  std::optional<dbtest::LocalDatabaseScope> local_;
  QBExtensionPointID point_ = 0;
};

TEST_F(ExtensionPointRecordTest, PropertiesAndLookup) {
  kr::Ref<const RZError> error;
  kr::Ref<QBExtensionPointRecord> r = QBExtensionPointRecord::initWithIdentifier(KRSTR("com.example.share"), 6, nullptr, &error);
  ASSERT_TRUE(r) << (error ? std::string(kr::utf8(rz::description(error.get()).get())) : "");
  EXPECT_EQ(r->unitID(), point_);
  EXPECT_EQ(text(r->identifier()), "com.example.share");
  EXPECT_EQ(text(r->name()), "Share");
  // Version 2.1.0 is stored, and its last component of zero is left out of the text.
  EXPECT_EQ(text(r->version()), "2.1");
  EXPECT_EQ(r->platform(), 6u);
  EXPECT_EQ(r->extensionPointType(), 1u);
  EXPECT_EQ(r->QVDPolicy(), 2u);
  EXPECT_EQ(r->parentAppRecord(), nullptr);
  kr::Ref<const kr::Object> entry = r->SDKDictionary()->objectForKey(KRSTR("RZExtensionPointIdentifier"), RZClass::string());
  EXPECT_TRUE(entry && KREqual(entry.get(), KRSTR("com.example.share")));

  struct Case {
    const char* identifier;
    uint32_t platform;
    OSStatus code;
  };
  // Each row breaks one thing: the stored identifier on platform 1 instead of 6, an identifier
  // that was not stored, and a null identifier, which gives -50 and not the code for an unknown
  // one.
  const Case cases[] = {{"com.example.share", 1, kQBApplicationNotFoundErr},
                        {"com.example.none", 6, kQBApplicationNotFoundErr},
                        {nullptr, 6, -50}};
  for (const Case& c : cases) {
    kr::Ref<const RZError> failure;
    EXPECT_FALSE(QBExtensionPointRecord::initWithIdentifier(c.identifier ? kr::makeString(c.identifier).get() : nullptr,
                                                            c.platform, nullptr, &failure));
    // A failure that leaves no error counts as 0, which no row expects, so a silent failure is
    // caught as well.
    EXPECT_EQ(failure ? failure->code() : 0, c.code) << (c.identifier ? c.identifier : "<nil>");
  }
}

TEST_F(ExtensionPointRecordTest, ASynthesizedRecordTravelsWithItsIdentifier) {
  kr::Ref<_QBSynthesizedExtensionPointRecord> r =
      _QBSynthesizedExtensionPointRecord::initWithIdentifier(KRSTR("com.example.legacy"), &context_);
  ASSERT_TRUE(r);
  // No unit stands behind this record, so its ID is 0. The name repeats the identifier, and the
  // platform is that of the running process.
  EXPECT_EQ(r->unitID(), 0u);
  EXPECT_EQ(text(r->identifier()), "com.example.legacy");
  EXPECT_EQ(text(r->name()), "com.example.legacy");
  EXPECT_EQ(text(r->version()), "1.0");
  EXPECT_EQ(r->platform(), dyld_get_active_platform());
  EXPECT_EQ(r->extensionPointType(), 2u);
  EXPECT_EQ(r->QVDPolicy(), 1u);
  EXPECT_EQ(r->parentAppRecord(), nullptr);

  kr::Ref<KRDataRef> identifier = r->persistentIdentifier();
  // com.example.legacy is 18 bytes long and the rest takes 28, which gives 46. Another identifier
  // here needs its own length in this sum.
  ASSERT_EQ(KRDataGetLength(identifier.get()), 28 + 18);
  // Restoring goes through the base class, so the bytes alone must lead to the synthesized class;
  // the cast below rejects a record of another class.
  kr::Ref<QBRecord> restored = QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get());
  const auto* synthesized = rz::cast<_QBSynthesizedExtensionPointRecord>(restored.get());
  ASSERT_TRUE(synthesized) << "a synthesized record's identifier restores a synthesized record";
  EXPECT_EQ(text(synthesized->identifier()), "com.example.legacy");

  kr::Ref<const _QBSynthesizedExtensionPointRecord> back =
      recordstest::archivedAndDecoded<_QBSynthesizedExtensionPointRecord>(*r);
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->identifier()), "com.example.legacy");
  kr::Ref<const RZObject> copy = r->copy();
  EXPECT_EQ(text(rz::cast<_QBSynthesizedExtensionPointRecord>(copy.get())->identifier()), "com.example.legacy");
}

TEST_F(ExtensionPointRecordTest, Enumerations) {
  QBBundleData app{};
  app._clas = kQBBundleClassApplication;
  app._itemFlags = kQBBundleItemIsContainer;
  recordstest::giveNode(db_, app.base);
  // The host is added first because the declared point stores its ID as parent. The fixture's
  // point has no parent, so a search by parent can tell the two apart.
  const QBBundleID host = db_.addUnit(db_.schema().bundleTable, app);
  QBExtensionPointData declared{};
  declared.identifier = db_.string("com.example.widget");
  declared.platform = 6;
  declared.parent = host;
  (void)_QBExtensionPointAdd(db_, declared);
  struct Case {
    const char* what;
    const char* identifier;
    bool byParent;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"every extension point", nullptr, false, {"com.example.share", "com.example.widget"}},
      {"one identifier", "com.example.share", false, {"com.example.share"}},
      {"an identifier the store does not know", "com.example.none", false, {}},
      {"those an application declares", nullptr, true, {"com.example.widget"}},
  };
  for (const Case& c : cases) {
    kr::Ref<QBApplicationRecord> declaring =
        c.byParent ? QBApplicationRecord::_initWithContext(&context_, host, nullptr, nullptr) : nullptr;
    // A null record means no limit by parent, so a host record that failed to open would turn the
    // last case into a full listing. This check stops the test before that.
    ASSERT_EQ(bool(declaring), c.byParent) << c.what;
    kr::Ref<_QBExtensionPointRecordEnumerator> enumerator = _QBExtensionPointRecordEnumerator::make(
        c.identifier ? kr::makeString(c.identifier).get() : nullptr, declaring.get(), &context_);
    std::vector<std::string> found;
    while (kr::Ref<const kr::Object> object = enumerator->nextObject())
      found.push_back(text(static_cast<const QBExtensionPointRecord*>(object.get())->identifier()));
    // The order in which units come out is not checked. Sorting makes the result comparable with
    // the expected lists, which are written in alphabetical order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.what;
  }
}

}  // namespace
