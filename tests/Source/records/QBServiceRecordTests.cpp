// Service records over service units of a scratch database: the key
// equivalent's parser, the properties read from the unit, the declaring
// bundle, copies and archives.
#include "Quaybell/records/QBServiceRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"

namespace {

namespace fs = std::filesystem;
using recordstest::addService;
using recordstest::ServiceFields;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
// Takes the owning references that the record's properties return; null still gives "<nil>".
std::string text(const kr::Ref<KRStringRef>& s) { return text(s.get()); }
// Keeps the set's order. A null set gives an empty vector, so this alone cannot tell a missing set
// from an empty one.
std::vector<std::string> texts(KROrderedSetRef set) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = set ? KROrderedSetGetCount(set) : 0; i < n; ++i)
    out.push_back(text(static_cast<KRStringRef>(KROrderedSetGetValueAtIndex(set, i))));
  return out;
}

TEST(ServiceKeyEquivalent, ModifiersThenTheKey) {
  struct Case {
    std::u16string input;
    UniChar key;
    uint64_t modifiers;
  };
  // In "@$K" the @ gives Command, the $ gives Shift, and K becomes the key k. A capital implies
  // Shift by itself, as "K" shows, while ^ and ~ stand for Control and Option. Modifiers count
  // without a key too: "$" leaves the key at 0 with Shift set.
  const Case cases[] = {
      {u"@$K", u'k', kQBServiceModifierCommand | kQBServiceModifierShift},
      {u"K", u'k', kQBServiceModifierShift},
      {u"^~e", u'e', kQBServiceModifierControl | kQBServiceModifierOption},
      {u"   ", 0, 0},
      {u"", 0, 0},
      {u" \x01\tq", u'q', 0},                    // control characters below 128 are skipped
      {u"\x00e9", 0x00E9, 0},                    // past ASCII: the key, never upper-cased
      {u"\x0130", 0x0130, 0},                    // nor lower-cased by the C library
      {u"ab", u'a', 0},                          // characters after the key are ignored
      {u"a@", u'a', 0},                          // …also modifiers
      {u"$", 0, kQBServiceModifierShift},
  };
  for (const Case& c : cases) {
    // Built from UTF-16 units and an explicit length, so control characters and those past ASCII
    // reach the parser as written in the table.
    kr::Ref<KRStringRef> input = kr::adopt(KRStringCreateWithCharacters(
        nullptr, reinterpret_cast<const UniChar*>(c.input.data()), KRIndex(c.input.size())));
    // Neither starting value is expected by any case, so an output the parser failed to write
    // would show.
    UniChar key = 0xFFFF;
    uint64_t modifiers = ~0ull;
    QBServiceRecord::_getKeyEquivalent(&key, &modifiers, input.get());
    EXPECT_EQ(key, c.key) << text(input);
    EXPECT_EQ(modifiers, c.modifiers) << text(input);
  }
  // A null string must zero both outputs, hence the starting values of 1.
  UniChar key = 1;
  uint64_t modifiers = 1;
  QBServiceRecord::_getKeyEquivalent(&key, &modifiers, nullptr);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(modifiers, 0u);
}

class ServiceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    // The directory has to exist before bundle() makes a node for its path.
    fs::create_directories(dir_.path() / "Editor.app");
  }
  // Adds a bundle unit of the given class and returns its ID for ServiceFields::bundle. The data
  // starts zeroed, and the identifier and node are filled in before addUnit stores it.
  QBBundleID bundle(QBBundleClass cls) {
    QBBundleData data{};
    data._clas = cls;
    data._itemFlags = kQBBundleItemIsContainer;
    data.base.exactIdentifier = db_.string("com.example.Editor");
    recordstest::giveNode(db_, data.base, (dir_.path() / "Editor.app").string());
    return db_.addUnit(db_.schema().bundleTable, data);
  }
  kr::Ref<QBServiceRecord> service(const ServiceFields& fields) {
    return QBServiceRecord::make(&context_, addService(db_, fields));
  }

  // Members are destroyed in reverse order, so the context drops its database reference before the
  // scratch database and the directory go.
  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(ServiceRecordTest, PropertiesOfTheUnit) {
  ServiceFields fields;
  fields.bundle = bundle(kQBBundleClassApplication);
  fields.port = "Editor";
  fields.message = "openSelection";
  // Two slashes, to show that the cut is made at the first one: "Editor" is dropped and
  // "Open/Selection" keeps its own slash.
  fields.menuItem = "Editor/Open/Selection";
  fields.keyEquivalent = "@$K";
  fields.userData = "selection";
  // The unit counts in thousandths of a second and the record answers in seconds, so 2500 is read
  // as 2.5.
  fields.timeout = 2500;
  fields.sendTypes = {"public.plain-text", "public.rtf"};
  // The flag behind isRestricted(); the units of the next test leave it out and are not
  // restricted.
  fields.flags = Quaybell::Service::kFlagRestrictedByDenyList;
  kr::Ref<QBServiceRecord> r = service(fields);
  EXPECT_EQ(text(r->portName()), "Editor");
  EXPECT_EQ(text(r->message()), "openSelection");
  EXPECT_EQ(text(r->localizedMenuItemTitle()), "Open/Selection") << "everything after the first slash";
  EXPECT_EQ(text(r->localizedMenuItemTitleWithPreferredLocalizations(nullptr)), "Open/Selection");
  EXPECT_EQ(text(r->keyEquivalent()), "k");
  EXPECT_EQ(r->keyEquivalentModifierMask(), uint64_t(kQBServiceModifierCommand | kQBServiceModifierShift));
  EXPECT_EQ(text(r->userData()), "selection");
  EXPECT_DOUBLE_EQ(r->timeout(), 2.5);
  EXPECT_EQ(texts(r->sendTypeIdentifiers().get()), (std::vector<std::string>{"public.plain-text", "public.rtf"}));
  EXPECT_EQ(KROrderedSetGetCount(r->returnTypeIdentifiers().get()), 0) << "no list: empty";
  EXPECT_TRUE(r->isRestricted());
}

TEST_F(ServiceRecordTest, DefaultsOfAnEmptyUnit) {
  struct Case {
    const char* what;
    const char* keyEquivalent;
    int32_t timeout;
    const char* key;
    uint64_t modifiers;
    double seconds;
  };
  // The record adds Command to what the parser finds, provided there is a key text at all. Three
  // spaces parse to no key and no modifiers, leaving Command alone; "K" parses to k with Shift and
  // becomes Shift and Command. Timeouts of 0 and -5 fall back to 30 seconds, while 1 is used as
  // 0.001.
  const Case cases[] = {
      {"no key text: no Command", nullptr, 0, "", 0, 30.0},
      {"spaces: Command alone", "   ", -5, "", kQBServiceModifierCommand, 30.0},
      {"a capital alone gets Shift and Command", "K", 1, "k", kQBServiceModifierCommand | kQBServiceModifierShift,
       0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFields fields;
    fields.keyEquivalent = c.keyEquivalent;
    fields.timeout = c.timeout;
    // Without a slash the whole text is the title.
    fields.menuItem = "Plain";
    kr::Ref<QBServiceRecord> r = service(fields);
    EXPECT_EQ(text(r->keyEquivalent()), c.key);
    EXPECT_EQ(r->keyEquivalentModifierMask(), c.modifiers);
    EXPECT_DOUBLE_EQ(r->timeout(), c.seconds);
    EXPECT_EQ(text(r->localizedMenuItemTitle()), "Plain");
    EXPECT_FALSE(r->isRestricted());
  }
  // An ID for which the test adds no unit. A record is made nonetheless and answers defaults: a
  // null message and bundle, but an empty key equivalent instead of null, and the 30 second
  // timeout.
  kr::Ref<QBServiceRecord> gone = QBServiceRecord::make(&context_, 0x7FF0);
  EXPECT_EQ(gone->message(), nullptr);
  EXPECT_EQ(text(gone->keyEquivalent()), "");
  EXPECT_DOUBLE_EQ(gone->timeout(), 30.0);
  EXPECT_EQ(gone->declaringBundleRecord(), nullptr);
}

TEST_F(ServiceRecordTest, DeclaringBundle) {
  ServiceFields fields;
  fields.bundle = bundle(kQBBundleClassApplication);
  kr::Ref<QBBundleRecord> application = service(fields)->declaringBundleRecord();
  ASSERT_TRUE(application);
  // The property is typed as a bundle record, so the class is checked to see that an application
  // bundle gives the more specific record.
  EXPECT_TRUE(rz::isKindOf(application.get(), QBApplicationRecord::staticClass()));
  EXPECT_EQ(text(application->bundleIdentifier()), "com.example.Editor");

  fields.bundle = bundle(kQBBundleClassSystemLibrary);
  EXPECT_EQ(service(fields)->declaringBundleRecord(), nullptr) << "neither an application nor the types bundle";

  // The unit still names the system library, whose lookup was just shown to give null. The
  // application found below can therefore come only from the setter, and in the copy only from
  // what the copy took over.
  kr::Ref<QBServiceRecord> r = service(fields);
  r->setWeakDeclaringBundleRecord(application.get());
  EXPECT_EQ(r->declaringBundleRecord().get(), application.get());
  kr::Ref<const RZObject> copy = r->copy();
  EXPECT_EQ(rz::cast<QBServiceRecord>(copy.get())->declaringBundleRecord().get(), application.get());
}

TEST_F(ServiceRecordTest, ArchivesKeepWhatWasRead) {
  ServiceFields fields;
  fields.bundle = bundle(kQBBundleClassApplication);
  fields.message = "openSelection";
  // The text names Option alone; the mask expected after decoding also has the Command that the
  // record adds.
  fields.keyEquivalent = "~x";
  fields.sendTypes = {"public.plain-text"};
  kr::Ref<QBServiceRecord> r = service(fields);
  kr::Ref<const QBServiceRecord> decoded = recordstest::archivedAndDecoded<QBServiceRecord>(*r);
  // A bare pointer into decoded, which has to stay in scope for the checks below.
  const QBServiceRecord* back = decoded.get();
  ASSERT_TRUE(back);
  // The decoded record is not attached to the database, so the values checked next must have
  // travelled in the archive.
  EXPECT_FALSE(back->isAttached());
  EXPECT_EQ(text(back->message()), "openSelection");
  EXPECT_EQ(text(back->keyEquivalent()), "x");
  EXPECT_EQ(back->keyEquivalentModifierMask(), uint64_t(kQBServiceModifierCommand | kQBServiceModifierOption));
  EXPECT_DOUBLE_EQ(back->timeout(), 30.0);
  EXPECT_EQ(texts(back->sendTypeIdentifiers().get()), (std::vector<std::string>{"public.plain-text"}));
  EXPECT_EQ(back->declaringBundleRecord(), nullptr) << "an application record in another's archive travels as null";

  // Detaching does not drop the bundle record: it is still answered afterwards, and it must be
  // detached as well so that it no longer depends on the database.
  r->detach();
  ASSERT_TRUE(r->_declaringBundleRecord());
  EXPECT_FALSE(r->_declaringBundleRecord()->isAttached()) << "detaching detaches the bundle it read";
}

}  // namespace
