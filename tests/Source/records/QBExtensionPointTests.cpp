// The older interface's extension-point objects over extension-point units of
// a scratch database: lookups, their answers and coding, the compatibility
// objects of records and of the enumerator, and the extension point of the
// current process.
#include "Quaybell/records/QBExtensionPoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBExtensionPointRecordEnumerator.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/PlistTestSupport.h"
#include "SubUnitFixture.h"
#include "System/LoaderPlatform.h"

namespace {

// Null reads as "<nil>", which the table of bundle paths below also uses as its expected value for
// no identifier.
std::string text(const kr::Ref<KRStringRef>& s) { return s ? std::string(kr::utf8(s.get())) : std::string("<nil>"); }

std::string described(const kr::Object* object) { return text(rz::description(object)); }

// A null number reads as 0, so this helper cannot tell a missing platform from a stored 0; the
// check on the bare point compares with nullptr for that reason.
uint32_t number(const kr::Ref<KRNumberRef>& n) {
  uint32_t value = 0;
  if (n) KRNumberGetValue(n.get(), kKRNumberSInt32Type, &value);
  return value;
}

// Stands in for an archive of an extension point written by another sender:
// the class QBExtensionPoint with whatever it puts under "record".
class ForeignExtensionPointArchive final : public RZObject {
  RZ_DECLARE_CLASS(ForeignExtensionPointArchive);
  explicit ForeignExtensionPointArchive(kr::Ref<const kr::Object> record) : record_(std::move(record)) {}
  // The archive names QBExtensionPoint in place of the real class, so decoding runs that class's
  // initializer on contents it did not write.
  const RZClass* classForCoder() const noexcept override { return QBExtensionPoint::staticClass(); }
  void encodeWithCoder(RZCoder& coder) const override {
    // With a null record the key is left out altogether, not written with a null value, which
    // keeps a missing record distinct from a wrong one.
    if (record_) coder.encodeObject(record_.get(), KRSTR("record"));
  }

 private:
  kr::Ref<const kr::Object> record_;
};
RZ_REGISTER_CLASS(ForeignExtensionPointArchive, RZObject);

// Two points are stored: share for platform 6 with a name, a version and an SDK dictionary, and
// bare for platform 0 with just an identifier. The type of both stays 0. The units are in place
// before local_ makes this the database that lookups without a context open.
class ExtensionPointTest : public ::testing::Test {
 protected:
  ExtensionPointTest() : db_(dbtest::defaultSessionKey()) {
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    QBExtensionPointData share{};
    share.identifier = db_.string("com.example.share");
    share.name = db_.string("Share");
    share.version = _QBMakeVersionNumber(2, 1, 3);
    share.platform = 6;
    share.sdkDictionary =
        _QBPlistAdd(db_, plisttest::dictionary("{ RZExtensionPointIdentifier = com.example.share; }").get());
    share_ = _QBExtensionPointAdd(db_, share);
    QBExtensionPointData bare{};
    bare.identifier = db_.string("com.example.bare");
    bare.platform = 0;
    (void)_QBExtensionPointAdd(db_, bare);
    local_.emplace(db_.get());
  }
  // The detach switch and the process's record outlive a fixture, so they are reset here even when
  // a test stops early. This body runs before the members are destroyed, so the kept record is
  // dropped while its database still exists.
  ~ExtensionPointTest() override {
    _QBDatabaseContextSetDetachProxyObjects(false);
    QBExtensionPointRecord::setExtensionPointRecordForCurrentProcess(nullptr);
  }
  tablestest::ScratchDatabase db_;
  QBContext context_;
  std::optional<dbtest::LocalDatabaseScope> local_;
  QBExtensionPointID share_ = 0;
};

TEST_F(ExtensionPointTest, LookupsAnswerTheRecordsValues) {
  kr::Ref<KRNumberRef> six = kr::adopt(_KRNumberCreateWithUInt64(nullptr, 6));
  kr::Ref<const QBExtensionPoint> point = QBExtensionPoint::extensionPointForIdentifier(KRSTR("com.example.share"), six.get());
  ASSERT_TRUE(point);
  EXPECT_EQ(point->record()->unitID(), share_);
  EXPECT_EQ(text(point->identifier()), "com.example.share");
  EXPECT_EQ(text(point->name()), "Share");
  EXPECT_EQ(text(point->version()), "2.1.3");
  EXPECT_EQ(number(point->platform()), 6u);
  // The star reaches the QBExtensionPoint behind the Ref, whose own arrow operator leads on to the
  // record. The share unit was stored without a type, hence 0.
  EXPECT_EQ((*point)->extensionPointType(), 0u) << "other questions go to the record";
  kr::Ref<KRDictionaryRef> sdk = point->sdkEntry();
  ASSERT_TRUE(sdk);
  // The value is borrowed from the dictionary, so sdk must stay alive until the comparison is
  // done.
  const void* entry = KRDictionaryGetValue(sdk.get(), KRSTR("RZExtensionPointIdentifier"));
  EXPECT_TRUE(entry && KREqual(entry, KRSTR("com.example.share")));
  // The expected text formats the address with the string library's own %p, since another
  // formatter may write pointers differently. The platform appears as a bare 6, and the SDK
  // dictionary's description follows in angle brackets.
  EXPECT_EQ(described(point.get()),
            "<QBExtensionPoint " + text(kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%p"),
                                                                            static_cast<const void*>(point.get())))) +
                "> com.example.share 6 <" + described(rz::object(sdk.get())) + ">");

  // A platform of 0 (or none) finds only a point stored for 0, whose platform
  // reads as nil and whose missing SDK dictionary reads as empty.
  kr::Ref<const QBExtensionPoint> bare = QBExtensionPoint::extensionPointForIdentifier(KRSTR("com.example.bare"), nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->platform(), nullptr);
  ASSERT_TRUE(bare->sdkEntry());
  EXPECT_EQ(KRDictionaryGetCount(bare->sdkEntry().get()), 0);

  struct Miss {
    const char* identifier;
    uint32_t platform;
  };
  // The rows are the stored identifier on another platform, an unknown identifier, and the stored
  // identifier with platform 0. The last shows that 0 is matched as a value and does not stand for
  // any platform.
  for (const Miss& m : {Miss{"com.example.share", 1}, Miss{"com.example.none", 6}, Miss{"com.example.share", 0}}) {
    kr::Ref<KRNumberRef> platform = kr::adopt(_KRNumberCreateWithUInt64(nullptr, m.platform));
    EXPECT_FALSE(QBExtensionPoint::extensionPointForIdentifier(kr::makeString(m.identifier).get(), platform.get()))
        << m.identifier << " on " << m.platform;
  }
  // Without a platform the process's own is used.
  EXPECT_EQ(bool(QBExtensionPoint::extensionPointForIdentifier(KRSTR("com.example.share"))),
            QBExtensionPointRecord::platformForCurrentProcess() == 6);
}

TEST_F(ExtensionPointTest, ALookupDetachesItsRecordOnlyWhenTheThreadDetachesItsObjects) {
  for (bool detach : {false, true}) {
    // The switch affects records found after it is set, so it precedes the lookup. In the first
    // round the record stays attached, in the second it comes back detached.
    _QBDatabaseContextSetDetachProxyObjects(detach);
    kr::Ref<KRNumberRef> six = kr::adopt(_KRNumberCreateWithUInt64(nullptr, 6));
    kr::Ref<const QBExtensionPoint> point =
        QBExtensionPoint::extensionPointForIdentifier(KRSTR("com.example.share"), six.get());
    ASSERT_TRUE(point);
    EXPECT_EQ(point->record()->isAttached(), !detach);
    EXPECT_EQ(text(point->name()), "Share") << "a detached record keeps every property";
    EXPECT_EQ(text(point->version()), "2.1.3");
  }
  // A record's compatibility object is new on every call and never detaches it.
  _QBDatabaseContextSetDetachProxyObjects(true);
  kr::Ref<QBExtensionPointRecord> record = QBExtensionPointRecord::make(&context_, share_);
  kr::Ref<const kr::Object> first = record->compatibilityObject();
  kr::Ref<const kr::Object> second = record->compatibilityObject();
  const auto* point = rz::cast<QBExtensionPoint>(first.get());
  ASSERT_TRUE(point);
  // Both references are still held, so two different addresses mean two objects and not one
  // address used twice.
  EXPECT_NE(first.get(), second.get());
  // The two points are new objects, but the record inside is the caller's own and not a copy.
  EXPECT_EQ(point->record(), record.get());
  EXPECT_TRUE(record->isAttached());
}

TEST_F(ExtensionPointTest, ASynthesizedPointAnswersItsIdentifier) {
  kr::Ref<const QBExtensionPoint> point =
      QBExtensionPoint::_synthesizedExtensionPointWithIdentifier(KRSTR("com.example.legacy"));
  ASSERT_TRUE(point);
  EXPECT_TRUE(rz::cast<_QBSynthesizedExtensionPointRecord>(point->record()));
  EXPECT_EQ(text(point->identifier()), "com.example.legacy");
  EXPECT_EQ(text(point->name()), "com.example.legacy");
  EXPECT_EQ(text(point->version()), "1.0");
  EXPECT_EQ(number(point->platform()), dyld_get_active_platform());
  // Nothing gives a synthesized point an SDK dictionary, so it reads as empty, like that of the
  // bare point.
  EXPECT_EQ(KRDictionaryGetCount(point->sdkEntry().get()), 0);
  // Copying returns the object itself, so a copy and its original share one record.
  EXPECT_EQ(point->copy().get(), point.get());
}

TEST_F(ExtensionPointTest, CodingCarriesOnlyTheRecord) {
  // The Ref from make ends with this statement, so the point has to hold the record itself for the
  // archiving that follows.
  kr::Ref<const QBExtensionPoint> point =
      QBExtensionPoint::_initWithRecord(QBExtensionPointRecord::make(&context_, share_).get(), false);
  kr::Ref<const QBExtensionPoint> back = recordstest::archivedAndDecoded<QBExtensionPoint>(*point);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->record()->unitID(), share_);
  EXPECT_EQ(text(back->identifier()), "com.example.share");
  kr::Ref<const QBExtensionPoint> synthesized =
      recordstest::archivedAndDecoded<QBExtensionPoint>(*QBExtensionPoint::_synthesizedExtensionPointWithIdentifier(
          KRSTR("com.example.legacy")));
  ASSERT_TRUE(synthesized);
  EXPECT_TRUE(rz::cast<_QBSynthesizedExtensionPointRecord>(synthesized->record()));
  EXPECT_EQ(text(synthesized->identifier()), "com.example.legacy");

  // An archive without a record, or with something else under "record",
  // decodes as nothing and says why.
  struct Case {
    const char* what;
    kr::Ref<const kr::Object> record;
    int64_t code;
  };
  // The two failures have different codes: 4865 where the key is absent, 4864 where it is present
  // but holds an object of the wrong class.
  const Case cases[] = {{"no record", nullptr, 4865}, {"a string as the record", kr::Ref<const kr::Object>(rz::object(KRSTR("x"))), 4864}};
  for (const Case& c : cases) {
    ForeignExtensionPointArchive foreign(c.record);
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(&foreign, true, &error);
    // Writing the archive has to succeed first, so that a null result below can come from the
    // decoding alone.
    ASSERT_TRUE(archive) << c.what;
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClass(QBExtensionPoint::staticClass(), archive.get(), &error);
    EXPECT_FALSE(decoded) << c.what;
    EXPECT_EQ(error ? error->code() : 0, c.code) << c.what;
  }
}

TEST_F(ExtensionPointTest, TheEnumeratorYieldsTheCompatibilityObjectOfEachRecord) {
  struct Case {
    const char* identifier;
    std::vector<std::string> expected;
  };
  const Case cases[] = {{nullptr, {"com.example.bare", "com.example.share"}},
                        {"com.example.share", {"com.example.share"}},
                        {"com.example.none", {}}};
  for (const Case& c : cases) {
    kr::Ref<_QBExtensionPointEnumerator> enumerator = _QBExtensionPointEnumerator::make(
        c.identifier ? kr::makeString(c.identifier).get() : nullptr, nullptr, &context_);
    std::vector<std::string> found;
    kr::Ref<QBEnumerator> copy;
    while (kr::Ref<const kr::Object> object = enumerator->nextObject()) {
      const auto* point = rz::cast<QBExtensionPoint>(object.get());
      ASSERT_TRUE(point) << described(object.get());
      EXPECT_TRUE(point->record()->isAttached());
      found.push_back(text(point->identifier()));
      // The copy is taken once, after the first object. copy() returns a const object while
      // nextObject moves the position, so constness is cast away. The new Ref takes hold of the
      // copy before the temporary one goes.
      if (!copy) copy = kr::Ref<QBEnumerator>(const_cast<QBEnumerator*>(rz::cast<QBEnumerator>(enumerator->copy().get())));
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << (c.identifier ? c.identifier : "every identifier");
    if (copy) {
      // A copy made after the first object goes on with the rest, as points.
      size_t rest = 0;
      // The original has run to its end by now, so objects still coming from the copy show that it
      // keeps its own position.
      while (kr::Ref<const kr::Object> object = copy->nextObject()) {
        EXPECT_TRUE(rz::cast<QBExtensionPoint>(object.get()));
        ++rest;
      }
      // For the null identifier two points match and one was taken before the copy, which leaves
      // 1; for com.example.share it leaves 0. With no match copy stays null, so the unsigned
      // subtraction 0 - 1 is not reached.
      EXPECT_EQ(rest, c.expected.size() - 1);
    }
  }
}

TEST(ExtensionPointOfTheCurrentProcess, TheMainBundlesIdentifierNeedsAnExtensionBundle) {
  // The table below holds plain pointers to section and listed, so both references must live
  // through the loop.
  kr::Ref<KRDictionaryRef> section = plisttest::dictionary("{ RZExtensionPointIdentifier = com.example.share; }");
  kr::Ref<KRDictionaryRef> listed = plisttest::dictionary("{ RZExtensionPointIdentifier = ( com.example.share ); }");
  struct Case {
    const char* path;
    const kr::Object* section;
    const char* expected;
  };
  // The path needs the extension appex, in upper or lower case and with or without a trailing
  // slash; a last component that is just appex has no extension. The section must be a dictionary
  // and its value a string, so a missing section, a bare string and a list give nothing.
  const Case cases[] = {
      {"/Applications/Share.appex", rz::object(section.get()), "com.example.share"},
      {"/Applications/Share.APPEX/", rz::object(section.get()), "com.example.share"},
      {"/Applications/Host.app", rz::object(section.get()), "<nil>"},
      {"/Applications/appex", rz::object(section.get()), "<nil>"},
      {"/Applications/Share.appex", nullptr, "<nil>"},
      {"/Applications/Share.appex", rz::object(KRSTR("com.example.share")), "<nil>"},
      {"/Applications/Share.appex", rz::object(listed.get()), "<nil>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(QBExtensionPointRecord::_identifierForBundle(c.path, c.section)), c.expected) << c.path;
  // The test program is in no bundle.
  EXPECT_EQ(QBExtensionPointRecord::identifierForCurrentProcess(), nullptr);
  EXPECT_EQ(QBExtensionPoint::identifierForCurrentProcess(), nullptr);
  EXPECT_FALSE(QBExtensionPointRecord::isCurrentProcessAnApplicationExtension());
}

TEST_F(ExtensionPointTest, TheCurrentProcessesRecordIsKeptUntilReplaced) {
  // The test program is no extension: nothing is found, and nothing kept.
  EXPECT_EQ(QBExtensionPointRecord::extensionPointRecordForCurrentProcess(), nullptr);
  kr::Ref<QBExtensionPointRecord> record = QBExtensionPointRecord::make(&context_, share_);
  QBExtensionPointRecord::setExtensionPointRecordForCurrentProcess(record.get());
  EXPECT_EQ(QBExtensionPointRecord::extensionPointRecordForCurrentProcess().get(), record.get());
  // Setting null drops the kept record. The next question then finds nothing again, because this
  // process is no extension.
  QBExtensionPointRecord::setExtensionPointRecordForCurrentProcess(nullptr);
  EXPECT_EQ(QBExtensionPointRecord::extensionPointRecordForCurrentProcess(), nullptr);
}

}  // namespace
