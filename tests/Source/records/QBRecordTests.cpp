// The record base: the cached getter, guarded operations, detaching,
// persistent identifiers, secure coding and copying, over a small record
// class of units laid out as bundle units in a table that no record class of
// the library owns (so the class a table names is the fixture's alone).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Source/tables/ScratchDatabase.h"
#include "records/QBRecordClassSupport.h"

namespace {

// How often the readers of the fixture class ran, for every record.
int gClassReads = 0;
// Both counters are totals over all records: two records that each read their name once give 2.
// SetUp sets them back to zero.
int gNameReads = 0;

// The getter's selector is the key of the cache. The property, the resolving table and the tests
// all take it from this one function, so they cannot drift apart.
const RZSelector& classGetter() {
  static const RZSelector getter = RZSelector::named("bundleClass");
  return getter;
}
const RZSelector& nameGetter() {
  static const RZSelector getter = RZSelector::named("name");
  return getter;
}

// A record of a unit laid out as a bundle unit, in the container table, with
// two properties: the class (an integer) and the identifier (a string, null
// when the unit has none or is gone).
class TestBundleRecord : public QBRecord {
  RZ_DECLARE_CLASS(TestBundleRecord);

  static kr::Ref<TestBundleRecord> make(QBContext* context, VXStoreUnitID unit) {
    return kr::Ref<TestBundleRecord>::adopt(new TestBundleRecord(context, context->db->schema()->containerTable, unit));
  }
  static kr::Ref<TestBundleRecord> invalid() {
    // An invalid record gets no context, table or unit, so its getters have nothing to read from.
    return kr::Ref<TestBundleRecord>::adopt(new TestBundleRecord(Invalid{}));
  }
  static kr::Ref<const TestBundleRecord> initWithCoder(RZCoder& coder) {
    // The record starts without contents and decodeRecordBase fills it in. If that fails the
    // half-made record is dropped and null is returned, which makes the unarchiving fail.
    kr::Ref<TestBundleRecord> record = kr::Ref<TestBundleRecord>::adopt(new TestBundleRecord(Decoded{}));
    return decodeRecordBase(coder, *record) ? kr::Ref<const TestBundleRecord>(record.get()) : nullptr;
  }

  uint32_t bundleClass() const {
    // The reader runs only when the cache has no value for the getter. It counts before it looks
    // at the bytes, so reading a unit that is gone counts as a read as well, and gives 0.
    return cachedProperty<uint32_t>(classGetter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
      ++gClassReads;
      return bytes ? static_cast<uint32_t>(static_cast<const QBBundleData*>(bytes)->_clas) : 0u;
    });
  }
  kr::Ref<const kr::Object> name() const {
    return cachedProperty<kr::Ref<const kr::Object>>(
        nameGetter(), [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
          ++gNameReads;
          const auto* data = static_cast<const QBBundleData*>(bytes);
          // A unit that is gone and a unit without an identifier both give null. That null is a
          // result like any other and is cached, so it is not read again.
          if (!data || !data->identifier) return kr::Ref<const kr::Object>();
          // The unit holds only a reference to the string, whose text lies in the store. The
          // context's database is therefore needed as well as the unit's bytes.
          kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(context->db->store(), data->identifier));
          return kr::Ref<const kr::Object>(rz::object(text.get()));
        });
  }
  std::string nameText() const {
    kr::Ref<const kr::Object> value = name();
    return value ? std::string(kr::utf8(rz::handle<KRStringRef>(value.get()))) : std::string("<nil>");
  }

 protected:
  const RZPropertyTable& _resolvingMethods() const override {
    // The table is chained to the base class's and built once for all records, so its entries take
    // the record as an argument. Each calls its getter just to fill the cache. Encoding resolves
    // properties through such entries, so a property added to this class but not listed here could
    // be missing from an archive.
    static const RZPropertyTable table(
        &QBRecord::_resolvingMethods(),
        {{classGetter(), [](const RZObject& o) { (void)static_cast<const TestBundleRecord&>(o).bundleClass(); }},
         {nameGetter(), [](const RZObject& o) { (void)static_cast<const TestBundleRecord&>(o).name(); }}});
    return table;
  }
  // Only table and unit are carried over. The cache is not copied here; CopiesAndDescriptions
  // shows when a copy has it.
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override {
    return kr::Ref<QBRecord>::adopt(new TestBundleRecord(context, tableID(), unitID()));
  }

 private:
  using QBRecord::QBRecord;
};

kr::Ref<QBRecord> initTestBundleRecord(QBContext* context, const uint8_t* bytes, size_t) {
  // The table is named by a member pointer into the schema, not by a number, since the number is
  // known only once there is a database. The size argument is not used.
  return Quaybell::Record::initFromIdentifierInTable<TestBundleRecord>(context, bytes, &QBSchema::containerTable);
}

// Registration has to happen before any test runs, so it is a side effect of initialising this
// constant. The table then leads to TestBundleRecord and to the function that makes one from
// identifier bytes.
const bool gRegistered = [] {
  Quaybell::Record::registerTableClass(&QBSchema::containerTable, TestBundleRecord::staticClass(), initTestBundleRecord);
  return true;
}();

}  // namespace

RZ_REGISTER_CLASS(TestBundleRecord, QBRecord);

namespace {

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gRegistered);
    // The readers count across the whole process, so without this reset the totals would depend on
    // which tests ran before.
    gClassReads = gNameReads = 0;
    context_.db = kr::Ref<_QBDatabase>(db_.get());
  }

  VXStoreUnitID addBundle(QBBundleClass bundleClass, const char* identifier) {
    // The fields start at zero, so a null identifier leaves data.identifier at 0, which name()
    // reads as having none.
    QBBundleData data{};
    data._clas = bundleClass;
    if (identifier) data.identifier = db_.string(identifier);
    return db_.addUnit(db_.schema().containerTable, data);
  }
  kr::Ref<KRDataRef> dataOf(const std::vector<uint8_t>& bytes) {
    // An empty vector gives a length of 0, which the "empty" identifier case relies on.
    return kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
  }
  std::vector<uint8_t> bytesOf(KRDataRef data) {
    const uint8_t* p = KRDataGetBytePtr(data);
    return std::vector<uint8_t>(p, p + KRDataGetLength(data));
  }
  kr::Ref<KRDataRef> archive(const QBRecord& record) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
    EXPECT_TRUE(data) << kr::utf8(rz::description(error.get()).get());
    return data;
  }
  kr::Ref<const TestBundleRecord> unarchive(KRDataRef data, kr::Ref<const RZError>* error) {
    kr::Ref<const kr::Object> object =
        RZKeyedUnarchiver::unarchivedObjectOfClass(TestBundleRecord::staticClass(), data, error);
    // A new reference is taken before object goes out of scope. A failed decode stays null, and
    // the caller looks at error.
    return kr::Ref<const TestBundleRecord>(static_cast<const TestBundleRecord*>(object.get()));
  }

  tablestest::ScratchDatabase db_;
  // Declared after db_ so that it is destroyed first and gives up its reference before the scratch
  // database goes.
  QBContext context_;
};

TEST_F(RecordTest, GettersReadOnceAndCacheEmptyValues) {
  const VXStoreUnitID named = addBundle(kQBBundleClassApplication, "com.example.named");
  const VXStoreUnitID unnamed = addBundle(kQBBundleClassPellmark, nullptr);
  kr::Ref<TestBundleRecord> a = TestBundleRecord::make(&context_, named);
  kr::Ref<TestBundleRecord> b = TestBundleRecord::make(&context_, unnamed);

  // Three rounds over two records ask for twelve values, yet each reader may run only once per
  // record, which is why both totals below are 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->nameText(), "com.example.named");
    EXPECT_EQ(a->bundleClass(), uint32_t(kQBBundleClassApplication));
    EXPECT_EQ(b->nameText(), "<nil>");  // read and empty: cached as null
    EXPECT_EQ(b->bundleClass(), uint32_t(kQBBundleClassPellmark));
  }
  EXPECT_EQ(gNameReads, 2);
  EXPECT_EQ(gClassReads, 2);
  // The value alone cannot tell "read and empty" from "not read yet", as both are null. The
  // separate has-resolved query makes the difference.
  EXPECT_TRUE(b->_hasResolvedPropertyValueForGetter(nameGetter()));
  EXPECT_FALSE(b->_resolvedPropertyValueForGetter(nameGetter()));

  // A later store of a cached property keeps the first value.
  a->_setResolvedPropertyValue(rz::object(KRSTR("other")), nameGetter());
  EXPECT_EQ(a->nameText(), "com.example.named");
  // Removing it reads again.
  a->_removeResolvedPropertyValueForGetter(nameGetter());
  EXPECT_EQ(a->nameText(), "com.example.named");
  // The two first reads and the one after the removal make 3. The attempt to store "other" and the
  // getter call after it added none.
  EXPECT_EQ(gNameReads, 3);
}

TEST_F(RecordTest, AGoneUnitReadsAsEmpty) {
  const VXStoreUnitID unit = addBundle(kQBBundleClassApplication, "com.example.gone");
  kr::Ref<TestBundleRecord> record = TestBundleRecord::make(&context_, unit);
  // The unit is freed before any getter has run; a value read earlier would have been cached and
  // would hide that the unit is gone.
  VXStoreFreeUnit(db_.store(), db_.schema().containerTable, unit);
  EXPECT_EQ(record->nameText(), "<nil>");
  EXPECT_EQ(record->bundleClass(), 0u);
  // The record is still attached, so the reader did run, once, and was handed null bytes.
  EXPECT_EQ(gNameReads, 1);
}

TEST_F(RecordTest, GuardedOperationsAndDetaching) {
  const VXStoreUnitID unit = addBundle(kQBBundleClassApplication, "com.example.detach");
  kr::Ref<TestBundleRecord> record = TestBundleRecord::make(&context_, unit);
  std::vector<std::string> ran;
  // Each call notes which of the two blocks ran, so the final list shows both the choice and that
  // only one block ran per call.
  auto probe = [&] {
    record->_ifAttached(
        [&](QBContext* context, VXStoreTableID table, VXStoreUnitID u, const void* bytes) {
          EXPECT_EQ(context->db.get(), db_.get());
          EXPECT_EQ(table, db_.schema().containerTable);
          EXPECT_EQ(u, unit);
          EXPECT_NE(bytes, nullptr);
          ran.push_back("attached");
        },
        [&] { ran.push_back("otherwise"); });
  };
  probe();
  // The class is read before detaching and the name is not. The checks after the detach depend on
  // this difference.
  EXPECT_EQ(record->bundleClass(), uint32_t(kQBBundleClassApplication));
  record->detach();
  EXPECT_FALSE(record->isAttached());
  probe();
  EXPECT_EQ(ran, (std::vector<std::string>{"attached", "otherwise"}));

  // What was read stays; the identifier is kept; what was not read is the
  // caller's error, answered with the empty value and never cached.
  EXPECT_EQ(record->bundleClass(), uint32_t(kQBBundleClassApplication));
  EXPECT_TRUE(record->persistentIdentifier());
  EXPECT_EQ(record->nameText(), "<nil>");
  EXPECT_FALSE(record->_hasResolvedPropertyValueForGetter(nameGetter()));
  // The reader was not even called: without a database the empty answer comes from the getter's
  // own handling.
  EXPECT_EQ(gNameReads, 0);

  // A shared record refuses to be detached.
  kr::Ref<TestBundleRecord> shared = TestBundleRecord::make(&context_, unit);
  shared->_setShared(true);
  shared->detach();
  EXPECT_TRUE(shared->isAttached());

  // An intentionally invalid record answers empty values and caches them.
  kr::Ref<TestBundleRecord> invalid = TestBundleRecord::invalid();
  EXPECT_TRUE(invalid->isIntentionallyInvalid());
  EXPECT_EQ(invalid->nameText(), "<nil>");
  // Here the empty value is cached, unlike on the detached record above, where an unread property
  // stayed unresolved.
  EXPECT_TRUE(invalid->_hasResolvedPropertyValueForGetter(nameGetter()));
}

TEST_F(RecordTest, PersistentIdentifierLayoutAndRoundTrip) {
  const VXStoreUnitID unit = addBundle(kQBBundleClassApplication, "com.example.pi");
  kr::Ref<TestBundleRecord> record = TestBundleRecord::make(&context_, unit);
  kr::Ref<KRDataRef> identifier = record->persistentIdentifier();
  ASSERT_TRUE(identifier);
  const std::vector<uint8_t> bytes = bytesOf(identifier.get());
  ASSERT_EQ(bytes.size(), kQBPersistentIdentifierSize);
  uint8_t lineage[16];
  _QBDatabaseGetCacheGUIDBytes(db_.get(), lineage);
  // The layout is the version in byte 0, three more bytes, the unit at 4, the table at 8 and the
  // 16 lineage bytes from 12, so 12 + 16 = 28 in all. The numbers are in the machine's own byte
  // order, as memcpy copies them.
  std::vector<uint8_t> expected(28, 0);
  const uint32_t u = unit, t = db_.schema().containerTable;
  std::memcpy(expected.data() + 4, &u, 4);
  std::memcpy(expected.data() + 8, &t, 4);
  std::memcpy(expected.data() + 12, lineage, 16);
  EXPECT_EQ(bytes, expected);

  // Made again as the fixture's class; asked of the base class, a table
  // outside the record tables names no class.
  kr::Ref<QBRecord> again =
      QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get(), TestBundleRecord::staticClass());
  ASSERT_TRUE(again);
  EXPECT_FALSE(QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get()));
  EXPECT_EQ(again->rzClass(), TestBundleRecord::staticClass());
  EXPECT_EQ(again->unitID(), unit);
  EXPECT_EQ(static_cast<const TestBundleRecord&>(*again).nameText(), "com.example.pi");

  // Bytes 1 to 3 are not looked at.
  std::vector<uint8_t> padded = bytes;
  padded[1] = padded[2] = padded[3] = 0xFF;
  EXPECT_TRUE(QBRecord::_initWithContextPersistentIdentifier(&context_, dataOf(padded).get(),
                                                             TestBundleRecord::staticClass()));
}

TEST_F(RecordTest, RefusedPersistentIdentifiers) {
  const VXStoreUnitID unit = addBundle(kQBBundleClassApplication, "com.example.refused");
  const std::vector<uint8_t> good = bytesOf(TestBundleRecord::make(&context_, unit)->persistentIdentifier().get());
  // Returns a valid identifier with four bytes replaced, at offset 4 for the unit or 8 for the
  // table, so that each case is wrong in one respect only.
  auto with = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + offset, &value, 4);
    return b;
  };
  std::vector<uint8_t> otherLineage = good;
  // Byte 20 lies within the lineage, bytes 12 to 27, and an exclusive or with a non-zero value is
  // sure to change it. Size and version stay valid.
  otherLineage[20] ^= 0x5A;
  std::vector<uint8_t> versionOne = good;
  versionOne[0] = 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Refusal has two stages. The first looks only at size and version and gives an error; an
    // identifier with 0 here passes it and is refused later, when a record is to be made from it.
    OSStatus checkError;  // the check's error, 0 when it passes
  };
  const Case cases[] = {
      {"empty", {}, kQBUnknownError},
      {"27 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), kQBUnknownError},
      {"version 1", versionOne, kQBUnknownVersionErr},
      {"another database", otherLineage, 0},
      {"the header table", with(8, db_.schema().headerTable), 0},
      {"a table that does not exist", with(8, 0xFFFF), 0},
      {"a unit that does not exist", with(4, unit + 1000), 0},
      {"unit 0", with(4, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<KRDataRef> data = dataOf(c.bytes);
    kr::Ref<const RZError> error;
    // An identifier that passes gives a pointer to its inner bytes, and one that fails gives null
    // and an error.
    const uint8_t* inner = _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(data.get(), &error);
    if (c.checkError) {
      EXPECT_EQ(inner, nullptr);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), c.checkError);
      EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain));
    } else {
      EXPECT_NE(inner, nullptr);
    }
    // Whatever the first stage said, each case has to end without a record.
    EXPECT_FALSE(
        QBRecord::_initWithContextPersistentIdentifier(&context_, data.get(), TestBundleRecord::staticClass()));
  }
}

TEST_F(RecordTest, SecureCodingCarriesTheCacheAndDetaches) {
  const VXStoreUnitID named = addBundle(kQBBundleClassApplication, "com.example.coded");
  const VXStoreUnitID unnamed = addBundle(kQBBundleClassPellmark, nullptr);
  // One unit has an identifier and the other has none, so the archive has to carry a text in one
  // round and a cached null in the other.
  for (VXStoreUnitID unit : {named, unnamed}) {
    kr::Ref<TestBundleRecord> record = TestBundleRecord::make(&context_, unit);
    // Only the name is read before archiving. The class is left for the encoder to resolve.
    const std::string name = record->nameText();
    kr::Ref<const RZError> error;
    kr::Ref<const TestBundleRecord> decoded = unarchive(archive(*record).get(), &error);
    ASSERT_TRUE(decoded) << kr::utf8(rz::description(error.get()).get());
    EXPECT_FALSE(decoded->isAttached());
    EXPECT_EQ(decoded->unitID(), unit);
    EXPECT_EQ(decoded->tableID(), db_.schema().containerTable);
    // Reset after decoding, so that only reads made from here on count. The original record adds
    // none, because encoding has filled its cache too.
    gNameReads = gClassReads = 0;
    // Encoding resolved every property: the decoded record answers them all.
    EXPECT_EQ(decoded->nameText(), name);
    EXPECT_EQ(decoded->bundleClass(), record->bundleClass());
    EXPECT_TRUE(KREqual(decoded->persistentIdentifier().get(), record->persistentIdentifier().get()));
    // Had a property been left out of the archive, the detached record could not have answered it
    // and the comparisons above would have failed.
    EXPECT_EQ(gNameReads + gClassReads, 0);
    // And it finds its unit again by its identifier.
    kr::Ref<QBRecord> found =
        QBRecord::_initWithContextPersistentIdentifier(&context_, decoded->persistentIdentifier().get(),
                                                       TestBundleRecord::staticClass());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->unitID(), unit);
  }
}

TEST_F(RecordTest, RecordsWithoutACacheDecodeAndBadCachesFail) {
  // An intentionally invalid record has no cache: it archives no dictionary
  // and still decodes, invalid.
  kr::Ref<const RZError> error;
  kr::Ref<const TestBundleRecord> invalid = unarchive(archive(*TestBundleRecord::invalid()).get(), &error);
  ASSERT_TRUE(invalid) << kr::utf8(rz::description(error.get()).get());
  EXPECT_TRUE(invalid->isIntentionallyInvalid());
  EXPECT_EQ(invalid->nameText(), "<nil>");

  // A dictionary that holds a value of a class outside the record's coding
  // classes is refused with the record's error.
  const VXStoreUnitID unit = addBundle(kQBBundleClassApplication, "com.example.bad");
  kr::Ref<TestBundleRecord> record = TestBundleRecord::make(&context_, unit);
  record->detach();
  // Another record is stored as the name. The first value stored for a property is kept, so this
  // works only because the name was never read on this record.
  record->_setResolvedPropertyValue(TestBundleRecord::make(&context_, unit).get(), nameGetter());
  // Archiving has to succeed so that the refusal comes from decoding. The helper archive() is not
  // used, as it passes true where false is needed here.
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(record.get(), false, &error);
  ASSERT_TRUE(data);
  // Cleared so that the check below can only be met by an error that unarchiving sets.
  error = nullptr;
  EXPECT_FALSE(unarchive(data.get(), &error));
  ASSERT_TRUE(error);
}

TEST_F(RecordTest, CopiesAndDescriptions) {
  const VXStoreUnitID unit = addBundle(kQBBundleClassApplication, "com.example.copy");
  kr::Ref<TestBundleRecord> record = TestBundleRecord::make(&context_, unit);
  // Fills the cache, so that the copies below can show whether they took it over.
  EXPECT_EQ(record->nameText(), "com.example.copy");

  // An attached copy reads again from the same database.
  kr::Ref<const RZObject> attached = record->copy();
  EXPECT_TRUE(static_cast<const TestBundleRecord&>(*attached).isAttached());
  // An attached copy can read for itself, so it starts with an empty cache instead of taking
  // values that may be out of date.
  EXPECT_FALSE(static_cast<const TestBundleRecord&>(*attached)._hasResolvedPropertyValueForGetter(nameGetter()));

  // A detached copy gets the cache.
  record->detach();
  kr::Ref<const RZObject> detached = record->copy();
  // A detached copy has no database to read from, so this text can only have come from the
  // original's cache.
  EXPECT_EQ(static_cast<const TestBundleRecord&>(*detached).nameText(), "com.example.copy");

  char expected[128];
  // Table and unit are printed in hexadecimal without a prefix. They are widened to unsigned long
  // long because %llx expects an argument of exactly that size.
  std::snprintf(expected, sizeof expected, "<TestBundleRecord %p> { table: %llx, unit: %llx, attached: no }",
                static_cast<const void*>(record.get()), static_cast<unsigned long long>(record->tableID()),
                static_cast<unsigned long long>(unit));
  EXPECT_EQ(std::string(kr::utf8(kr::adopt(record->copyDebugDescription()).get())), expected);
}

TEST(RecordNullPlaceholder, DescribesItselfAndIsShared) {
  const __QBRECORD_NULL_PLACEHOLDER__* placeholder = __QBRECORD_NULL_PLACEHOLDER__::shared();
  // Equal pointers show that shared() hands out one object, so callers can recognise the
  // placeholder by its address.
  EXPECT_EQ(placeholder, __QBRECORD_NULL_PLACEHOLDER__::shared());
  EXPECT_EQ(std::string(kr::utf8(kr::adopt(placeholder->copyDescription()).get())), "(null)");
  EXPECT_EQ(std::string(kr::utf8(kr::adopt(placeholder->copyDebugDescription()).get())), "(QBRecord.null)");
  bool ran = false;
  // The block captures ran by reference and the flag is checked straight afterwards, so the
  // wrapper has to run it before returning.
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
