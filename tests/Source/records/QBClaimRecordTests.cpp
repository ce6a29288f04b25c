// Claim records over claim units of a scratch database: the properties read
// from the unit, the icon resource bundle, the claiming bundle (read from the
// unit, or the weak one a bundle record set), copies and archives.
#include "Quaybell/records/QBClaimRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"
#include "tables/QBLocalizedString.h"

namespace {

namespace fs = std::filesystem;
using recordstest::addClaim;
using recordstest::bindingList;

// Null turns into a visible marker, so a missing string never compares equal to an empty one and a
// failed expectation can print it.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }
std::string path(const kr::Ref<KRURLRef>& url) {
  return url ? text(kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle))) : std::string("<nil>");
}
// A null array gives an empty vector without being asked for its count, so this helper cannot tell
// a null array from an empty one.
std::vector<std::string> texts(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; i < n; ++i)
    out.push_back(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

class ClaimRecordTest : public ::testing::Test {
 protected:
  // The context takes its own reference to the scratch database, and the folder is created before
  // any test adds a bundle unit whose node names it.
  void SetUp() override {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    fs::create_directories(bundlePath());
  }
  fs::path bundlePath() const { return dir_.path() / "Viewer.app"; }
  // A bundle unit of the class, whose bookmark names the bundle folder.
  QBBundleID bundle(QBBundleClass cls) {
    // Each call adds a new unit, even for a class used before. Class aside, the units are alike,
    // so a difference between their records comes from the class.
    QBBundleData data{};
    data._clas = cls;
    data._itemFlags = kQBBundleItemIsContainer;
    data.base.exactIdentifier = db_.string("com.example.Viewer");
    recordstest::giveNode(db_, data.base, bundlePath().string());
    return db_.addUnit(db_.schema().bundleTable, data);
  }
  // Adds a new claim unit and wraps it in a new record. Calling it again after changing data gives
  // a record that has read nothing yet, so values cached by an earlier record cannot leak into the
  // next check.
  kr::Ref<QBClaimRecord> claim(QBClaimData data) { return QBClaimRecord::make(&context_, addClaim(db_, data)); }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(ClaimRecordTest, PropertiesOfTheUnit) {
  kr::Ref<KRMutableDictionaryRef> names = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(names.get(), KRSTR("en"), KRSTR("Viewer Document"));
  QBClaimData data{};
  data.flags = kQBClaimFlagDocumentType | kQBClaimFlagURLType | kQBClaimFlagSupportsCollaboration;
  data.roles = kQBRolesViewer | kQBRolesEditor;
  data.rank = kQBHandlerRankOwner;
  data.bundle = bundle(kQBBundleClassApplication);
  data.localizedNames = Quaybell::LocalizedString::Add(db_, names.get(), nullptr);
  // The two kinds of binding are interleaved on purpose. Each getter picks the entries of its own
  // map and keeps their order: the types are public.jpeg and public.png, with the scheme between
  // them left out, and the schemes are just viewer.
  data.bindingList = bindingList(db_, {{kQBBindingMapJWX, "public.jpeg"},
                                       {kQBBindingMapURLScheme, "viewer"},
                                       {kQBBindingMapJWX, "public.png"}});
  kr::Ref<QBClaimRecord> r = claim(data);
  EXPECT_EQ(texts(r->typeIdentifiers().get()), (std::vector<std::string>{"public.jpeg", "public.png"}));
  EXPECT_EQ(texts(r->URLSchemes().get()), (std::vector<std::string>{"viewer"}));
  EXPECT_EQ(text(r->handlerRank()), "Owner");
  EXPECT_EQ(r->role(), uint32_t(kQBRolesViewer | kQBRolesEditor));
  EXPECT_EQ(r->_rawFlags(), data.flags);
  // Follows from kQBClaimFlagSupportsCollaboration in the flags above; the record of a missing
  // unit answers false.
  EXPECT_TRUE(r->defaultShareModeCollaboration());
  const void* english[] = {KRSTR("en")};
  const kr::Ref<KRArrayRef> en = kr::adopt(KRArrayCreate(nullptr, english, 1, &kKRTypeArrayCallBacks));
  EXPECT_EQ(text(r->localizedNameWithPreferredLocalizations(en.get())), "Viewer Document");
  // The claim has no icon name and no icon file. The dictionary is then empty, not null.
  EXPECT_EQ(KRDictionaryGetCount(r->iconDictionary().get()), 0);

  // A unit that is gone reads as the empty values.
  kr::Ref<QBClaimRecord> gone = QBClaimRecord::make(&context_, 0x7FFC);
  EXPECT_EQ(KRArrayGetCount(gone->typeIdentifiers().get()), 0);
  EXPECT_EQ(gone->handlerRank(), nullptr);
  EXPECT_EQ(gone->role(), 0u);
  EXPECT_FALSE(gone->defaultShareModeCollaboration());
  EXPECT_EQ(gone->claimingBundleRecord(), nullptr);
  EXPECT_EQ(gone->localizedName(), nullptr);
}

TEST_F(ClaimRecordTest, HandlerRankNames) {
  // A rank without a name is printed as a number, and as a signed 16-bit one: 7 gives "# (7)",
  // while 0xFFFF is 65535 - 65536 = -1 and gives "# (-1)".
  const std::pair<QBHandlerRank, const char*> cases[] = {
      {kQBHandlerRankNone, "None"}, {kQBHandlerRankAlternate, "Alternate"}, {kQBHandlerRankDefault, "Default"},
      {kQBHandlerRankOwner, "Owner"}, {QBHandlerRank(7), "# (7)"},         {QBHandlerRank(0xFFFF), "# (-1)"},
  };
  for (const auto& [rank, name] : cases) {
    QBClaimData data{};
    data.rank = rank;
    EXPECT_EQ(text(claim(data)->handlerRank()), name) << rank;
  }
}

TEST_F(ClaimRecordTest, IconResourceBundle) {
  struct Case {
    const char* what;
    const char* iconName;
    const char* iconFile;
    const char* delegate;
    std::string expected;  // relative to the bundle folder
  };
  // The delegate counts only together with an icon. Either an icon name or an icon file is enough
  // to move the resource bundle to the delegate folder; with neither, or without a delegate, it
  // stays the claiming bundle.
  const Case cases[] = {
      {"no icon: the bundle, even with a delegate", nullptr, nullptr, "Contents/Delegate", ""},
      {"an icon name and a delegate: the delegate folder", "DocIcon", nullptr, "Contents/Delegate",
       "/Contents/Delegate"},
      {"an icon file and a delegate", nullptr, "doc.png", "Contents/Delegate", "/Contents/Delegate"},
      {"an icon without a delegate: the bundle", "DocIcon", "doc.png", nullptr, ""},
  };
  const QBBundleID owner = bundle(kQBBundleClassApplication);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QBClaimData data{};
    data.bundle = owner;
    // Zero stands for no string in the unit, so a null in the table of cases leaves the field
    // unset.
    data.iconName = c.iconName ? db_.string(c.iconName) : 0;
    data.iconFiles = c.iconFile ? db_.string(c.iconFile) : 0;
    data.delegate = c.delegate ? db_.string(c.delegate) : 0;
    kr::Ref<QBClaimRecord> r = claim(data);
    // Both sides are compared as paths, element by element. Doubled separators would not matter,
    // but a trailing one would.
    EXPECT_EQ(fs::path(path(r->iconResourceBundleURL())), bundlePath().string() + c.expected);
    kr::Ref<KRDictionaryRef> icons = r->iconDictionary();
    // An icon value missing from the unit has no key in the dictionary, so the lookup gives null
    // and text() turns it into the marker. The delegate has no influence on these two keys.
    EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(icons.get(), KRSTR("KRBundleIconName")))),
              c.iconName ? c.iconName : "<nil>");
    EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(icons.get(), KRSTR("KRBundleIconFile")))),
              c.iconFile ? c.iconFile : "<nil>");
  }
}

TEST_F(ClaimRecordTest, ClaimingBundleFromTheUnitOrTheWeakReference) {
  QBClaimData data{};
  data.bundle = bundle(kQBBundleClassApplication);
  // The claim record is a temporary that is gone after this statement. The bundle record stays
  // alive through the reference held in read.
  kr::Ref<QBBundleRecord> read = claim(data)->claimingBundleRecord();
  ASSERT_TRUE(read);
  EXPECT_TRUE(rz::isKindOf(read.get(), QBApplicationRecord::staticClass())) << "an application's claim";
  EXPECT_EQ(text(read->bundleIdentifier()), "com.example.Viewer");

  data.bundle = bundle(kQBBundleClassSystemLibrary);
  kr::Ref<QBBundleRecord> library = claim(data)->claimingBundleRecord();
  ASSERT_TRUE(library);
  // The exact class is compared here, not just kinship: a library gets a plain QBBundleRecord,
  // whereas an application gets the application subclass.
  EXPECT_EQ(library->rzClass(), QBBundleRecord::staticClass());

  // A weak claiming bundle is answered as it is, and kept alive by nobody.
  kr::Ref<QBClaimRecord> r = claim(data);
  {
    // This record is made from the same bundle unit the claim names. Comparing identifiers would
    // therefore prove nothing; only the pointer shows that the claim answers the weak record and
    // not one it read itself.
    kr::Ref<QBBundleRecord> owner = QBBundleRecord::_initWithNode(nullptr, nullptr, &context_,
                                                                  db_.schema().bundleTable, data.bundle,
                                                                  &_QBBundleGet(db_, data.bundle)->base, nullptr);
    // The claim adds no reference, so owner is released at the end of this block. The block exists
    // to give that moment a definite place before the last check.
    r->setWeakClaimingBundleRecord(owner.get());
    EXPECT_EQ(r->claimingBundleRecord().get(), owner.get());
    // The null answered here is remembered. That is why the claim still has no bundle after the
    // block, although data.bundle names a valid unit.
    EXPECT_EQ(r->_claimingBundleRecord(), nullptr) << "not read while a weak claiming bundle is set";
    kr::Ref<const RZObject> copy = r->copy();
    EXPECT_EQ(rz::cast<QBClaimRecord>(copy.get())->claimingBundleRecord().get(), owner.get())
        << "copies carry the reference";
    // Archives do not: the decoded claim answers what its sender read.
    kr::Ref<const QBClaimRecord> decoded = recordstest::archivedAndDecoded<QBClaimRecord>(*r);
    const QBClaimRecord* back = decoded.get();
    ASSERT_TRUE(back);
    // A decoded claim has no database behind it, so it cannot read a bundle later to make up for
    // the one that did not travel.
    EXPECT_FALSE(back->isAttached());
    EXPECT_EQ(back->claimingBundleRecord(), nullptr);
  }
  EXPECT_EQ(r->claimingBundleRecord(), nullptr) << "the owner is gone; the cached unit read stays empty";
}

TEST_F(ClaimRecordTest, DetachedClaimsKeepWhatTheyReadAndDetachTheirBundle) {
  QBClaimData data{};
  data.flags = kQBClaimFlagURLType;
  data.rank = kQBHandlerRankDefault;
  // A system library is used because its record is a plain bundle record, which can travel inside
  // the claim's archive. The application case further down cannot.
  data.bundle = bundle(kQBBundleClassSystemLibrary);
  data.bindingList = bindingList(db_, {{kQBBindingMapURLScheme, "viewer"}});
  kr::Ref<QBClaimRecord> r = claim(data);
  kr::Ref<const QBClaimRecord> decoded = recordstest::archivedAndDecoded<QBClaimRecord>(*r);
  const QBClaimRecord* back = decoded.get();
  ASSERT_TRUE(back);
  EXPECT_EQ(texts(back->URLSchemes().get()), (std::vector<std::string>{"viewer"}));
  EXPECT_EQ(text(back->handlerRank()), "Default");
  ASSERT_TRUE(back->claimingBundleRecord());
  EXPECT_EQ(text(back->claimingBundleRecord()->bundleIdentifier()), "com.example.Viewer");
  EXPECT_FALSE(back->claimingBundleRecord()->isAttached());

  // An application record inside another record's archive travels as null.
  data.bundle = bundle(kQBBundleClassApplication);
  // Only the bundle changes; flags, rank and binding list stay as they were. The scheme that still
  // arrives shows that losing the bundle does not spoil the rest of the archive.
  kr::Ref<QBClaimRecord> ofApplication = claim(data);
  kr::Ref<const QBClaimRecord> travelled = recordstest::archivedAndDecoded<QBClaimRecord>(*ofApplication);
  ASSERT_TRUE(travelled);
  EXPECT_EQ(travelled->claimingBundleRecord(), nullptr);
  EXPECT_EQ(texts(travelled->URLSchemes().get()), (std::vector<std::string>{"viewer"}));

  // Archiving r above already made it read its bundle. After detaching, it answers with that kept
  // record, so a value wanted from a detached claim has to be read beforehand.
  r->detach();
  ASSERT_TRUE(r->_claimingBundleRecord());
  EXPECT_FALSE(r->_claimingBundleRecord()->isAttached()) << "detaching detaches the bundle it read";
}

}  // namespace
