// Persistent identifiers: their bytes, the four exported readers and
// comparison, application identifiers of 36 bytes and the class that an
// identifier's table makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/tables/ScratchDatabase.h"
#include "UnitNodeFixture.h"

namespace {

std::vector<uint8_t> bytesOf(KRDataRef data) {
  const uint8_t* p = KRDataGetBytePtr(data);
  return std::vector<uint8_t>(p, p + KRDataGetLength(data));
}
// Takes the length from the vector, so tests can pass identifiers that are too short or too long.
kr::Ref<KRDataRef> dataOf(const std::vector<uint8_t>& bytes) {
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
}
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// The 28 bytes of unit 0x1234 of table 5 in a database of the lineage.
std::vector<uint8_t> identifier(const uint8_t lineage[16], uint32_t unit = 0x1234, uint32_t table = 5) {
  // The first four bytes stay zero and include the version in byte 0. The unit follows at offset
  // 4, the table at 8 and the lineage at 12, which makes 4 + 4 + 4 + 16 = 28.
  std::vector<uint8_t> b(28, 0);
  std::memcpy(b.data() + 4, &unit, 4);
  std::memcpy(b.data() + 8, &table, 4);
  std::memcpy(b.data() + 12, lineage, 16);
  return b;
}

// Printed as a UUID in this byte order it reads 6B1F3C55-0A9E-4D21-8F70-123456789ABC, the text
// that the description test expects.
const uint8_t kLineage[16] = {0x6B, 0x1F, 0x3C, 0x55, 0x0A, 0x9E, 0x4D, 0x21,
                              0x8F, 0x70, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
const uint8_t kOtherLineage[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

TEST(PersistentIdentifier, BytesOfAUnit) {
  tablestest::ScratchDatabase db;
  QBContext context;
  context.db = kr::Ref<_QBDatabase>(db.get());
  uint8_t made[28];
  _QBPersistentIdentifierDataMake(made, &context, 5, 0x1234);
  // Numbers are stored low byte first: unit 0x1234 appears as 34 12 00 00 and table 5 as 05 00 00
  // 00.
  const std::vector<uint8_t> head = {0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(made, made + 12), head);
  uint8_t lineage[16];
  // The lineage belongs to the database at hand, so the expected bytes are asked from it and not
  // written down here.
  _QBDatabaseGetCacheGUIDBytes(db.get(), lineage);
  EXPECT_EQ(0, std::memcmp(made + 12, lineage, 16));
  // Without a database the lineage is zero.
  _QBPersistentIdentifierDataMake(made, nullptr, 5, 0x1234);
  EXPECT_EQ(std::vector<uint8_t>(made + 12, made + 28), std::vector<uint8_t>(16, 0));
}

// The result has three grades: 100 for identical bytes, 200 for different identifiers of one
// database, and 0 where they cannot be compared.
TEST(PersistentIdentifier, Comparison) {
  const std::vector<uint8_t> a = identifier(kLineage);
  // Unit and table both differ from the first identifier, so the shared lineage alone has to
  // produce 200.
  std::vector<uint8_t> sameDatabase = identifier(kLineage, 0x99, 7);
  std::vector<uint8_t> longer = a;
  longer.resize(36, 0xAB);
  // Shares the lineage, so without the change of version below this pair would give 200 and not 0.
  std::vector<uint8_t> otherVersion = identifier(kLineage, 0x99);
  otherVersion[0] = 1;
  std::vector<uint8_t> padding = a;
  padding[2] = 0x40;  // not looked at by the check, but they differ
  struct Case {
    const char* what;
    std::vector<uint8_t> x, y;
    uint32_t expected;
  };
  // The last case passes the same 27 bytes twice and still expects 0, so the length is checked
  // before equality can give 100.
  const Case cases[] = {
      {"itself", a, a, 100},
      {"one database", a, sameDatabase, 200},
      {"two lineages", a, identifier(kOtherLineage), 0},
      {"lengths differ", a, longer, 0},
      {"longer ones of one database", longer, [&] {
         // Both sides have 36 bytes and differ only in the last one, past the lineage, which still
         // counts as one database.
         std::vector<uint8_t> l = longer;
         l[35] = 0;
         return l;
       }(), 200},
      {"versions differ", a, otherVersion, 0},
      {"padding differs", a, padding, 200},
      {"too short", std::vector<uint8_t>(a.begin(), a.end() - 1), std::vector<uint8_t>(a.begin(), a.end() - 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_QBPersistentIdentifierCompare(dataOf(c.x).get(), dataOf(c.y).get()), c.expected);
    // Swapping the arguments must not change the result, so each case runs in both directions.
    EXPECT_EQ(_QBPersistentIdentifierCompare(dataOf(c.y).get(), dataOf(c.x).get()), c.expected);
  }
  EXPECT_EQ(_QBPersistentIdentifierCompare(nullptr, dataOf(a).get()), 0u);
}

TEST(PersistentIdentifier, DebugDescriptionsAndParts) {
  kr::Ref<KRDataRef> plain = dataOf(identifier(kLineage));
  std::vector<uint8_t> withSequence = identifier(kLineage);
  const uint64_t sequence = 0x0102030405060708ull;
  // Growing from 28 to 36 bytes makes room for a 64-bit sequence number after the lineage, as
  // application identifiers have.
  withSequence.resize(36);
  std::memcpy(withSequence.data() + 28, &sequence, 8);
  kr::Ref<KRDataRef> application = dataOf(withSequence);
  kr::Ref<KRDataRef> shortOne = dataOf(std::vector<uint8_t>(27, 0));

  char expected[256];
  std::snprintf(expected, sizeof expected,
                "<QBPersistentIdentifier %p> { v = 0, t = 0x5, u = 0x1234, db = 6B1F3C55-0A9E-4D21-8F70-123456789ABC }",
                static_cast<const void*>(plain.get()));
  EXPECT_EQ(text(_QBPersistentIdentifierGetDebugDescription(plain.get()).get()), expected);
  // The description prints what follows the first 28 bytes as data, so the expected text is taken
  // from a data object that holds just those 8 bytes.
  kr::Ref<KRDataRef> tail = dataOf(std::vector<uint8_t>(withSequence.begin() + 28, withSequence.end()));
  const std::string tailText = text(rz::description(rz::object(tail.get())).get());
  std::snprintf(expected, sizeof expected,
                "<QBPersistentIdentifier %p> { v = 0, t = 0x5, u = 0x1234, db = 6B1F3C55-0A9E-4D21-8F70-123456789ABC, "
                "%s }",
                static_cast<const void*>(application.get()), tailText.c_str());
  EXPECT_EQ(text(_QBPersistentIdentifierGetDebugDescription(application.get()).get()), expected);
  // The comparison is with "" and not "<nil>", so an identifier that is too short gives an empty
  // string and not null.
  EXPECT_EQ(text(_QBPersistentIdentifierGetDebugDescription(shortOne.get()).get()), "");

  kr::Ref<KRUUIDRef> uuid = _QBPersistentIdentifierGetKnowledgeUUID4Gearlink(plain.get());
  ASSERT_TRUE(uuid);
  EXPECT_EQ(text(kr::adopt(KRUUIDCreateString(nullptr, uuid.get())).get()), "6B1F3C55-0A9E-4D21-8F70-123456789ABC");
  EXPECT_FALSE(_QBPersistentIdentifierGetKnowledgeUUID4Gearlink(shortOne.get()));
  // A 28-byte identifier ends with the lineage, so there is no sequence number to return.
  EXPECT_FALSE(_QBPersistentIdentifierGetSequenceNumber4Gearlink(plain.get()));
  kr::Ref<KRNumberRef> number = _QBPersistentIdentifierGetSequenceNumber4Gearlink(application.get());
  ASSERT_TRUE(number);
  uint64_t read = 0;
  EXPECT_TRUE(_KRNumberGetUInt64Value(number.get(), &read));
  EXPECT_EQ(read, sequence);
  // Unlike the exported reader above, which answers null for the same 27 bytes, the internal one
  // ends the process. Callers must check the length first; the death test runs the call in a child
  // process.
  EXPECT_DEATH((void)_QBPersistentIdentifierGetKnowledgeUUIDInternal(shortOne.get()),
               "persistent identifier of length 27 is too short to extract database UUID!");
}

// Supplies a database for tests that turn a record into its identifier and back; units are added
// per test because some need a particular sequence number.
class PersistentIdentifierRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { context_.db = kr::Ref<_QBDatabase>(db_.get()); }
  // The sequence number is the caller's choice, so a test knows which value the identifier has to
  // carry.
  VXStoreUnitID addBundle(uint64_t sequence) {
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data.sequenceNumber = sequence;
    recordstest::giveNode(db_, data.base);
    return db_.addUnit(db_.schema().bundleTable, data);
  }
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

// Follows an application from record to 36 bytes and back, then shows that size, table and
// sequence number must all match for the identifier to be accepted.
TEST_F(PersistentIdentifierRecordTest, ApplicationIdentifiersCarryTheSequenceNumber) {
  const VXStoreUnitID unit = addBundle(41);
  kr::Ref<QBApplicationRecord> record = QBApplicationRecord::_initWithContext(&context_, unit, nullptr, nullptr);
  ASSERT_TRUE(record);
  kr::Ref<KRDataRef> identifier = record->persistentIdentifier();
  const std::vector<uint8_t> bytes = bytesOf(identifier.get());
  ASSERT_EQ(bytes.size(), 36u);
  uint64_t sequence = 0;
  std::memcpy(&sequence, bytes.data() + 28, 8);
  EXPECT_EQ(sequence, 41u);
  kr::Ref<KRUUIDRef> uuid = record->databaseUUID();
  ASSERT_TRUE(uuid);
  uint8_t lineage[16];
  _QBDatabaseGetCacheGUIDBytes(db_.get(), lineage);
  const KRUUIDBytes uuidBytes = KRUUIDGetUUIDBytes(uuid.get());
  EXPECT_EQ(0, std::memcmp(&uuidBytes, lineage, 16));

  const RZClass* applications = QBApplicationRecord::staticClass();
  kr::Ref<QBRecord> again = QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get(), applications);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rzClass(), applications);
  EXPECT_EQ(again->unitID(), unit);

  // Makes a variant of the good identifier. Resizing to 28 cuts the sequence number off, and 37
  // adds a zero byte. The number is rewritten only when its 8 bytes fit, which keeps the copy
  // inside the buffer.
  auto changed = [&](size_t size, uint64_t sequenceNumber, uint32_t table) {
    std::vector<uint8_t> b = bytes;
    b.resize(size);
    if (size >= 36) std::memcpy(b.data() + 28, &sequenceNumber, 8);
    std::memcpy(b.data() + 8, &table, 4);
    return dataOf(b);
  };
  const VXStoreTableID bundles = db_.schema().bundleTable;
  struct Case {
    const char* what;
    kr::Ref<KRDataRef> identifier;
  };
  // Each identifier departs from the accepted one in a single respect, so a refusal can be traced
  // to that respect.
  const Case refused[] = {
      {"28 bytes", changed(28, 41, bundles)},
      {"37 bytes", changed(37, 41, bundles)},
      {"another sequence number", changed(36, 42, bundles)},
      {"another table", changed(36, 41, db_.schema().claimTable)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(QBRecord::_initWithContextPersistentIdentifier(&context_, c.identifier.get(), applications));
  }
  // The unit registered again (a new sequence number): the old identifier
  // names nothing.
  const uint64_t next = 42;
  // Overwrites just the 8 bytes of the field in place. The unit keeps its number, so only
  // comparing the stored 42 with the identifier's 41 can reveal that the identifier is out of
  // date.
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), bundles, unit, offsetof(QBBundleData, sequenceNumber), 8, &next), 0);
  EXPECT_FALSE(QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get(), applications));
}

TEST_F(PersistentIdentifierRecordTest, TheBaseClassMakesTheClassOfTheTable) {
  QBClaimData claim{};
  const VXStoreUnitID unit = db_.addUnit(db_.schema().claimTable, claim);
  kr::Ref<QBClaimRecord> record = QBClaimRecord::make(&context_, unit);
  kr::Ref<KRDataRef> identifier = record->persistentIdentifier();
  // No class is passed, so the table number inside the identifier has to select one.
  kr::Ref<QBRecord> again = QBRecord::_initWithContextPersistentIdentifier(&context_, identifier.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rzClass(), QBClaimRecord::staticClass());
  EXPECT_EQ(again->unitID(), unit);

  // The header table names no class; a claim record is not made from a
  // unit of another table.
  std::vector<uint8_t> bytes = bytesOf(identifier.get());
  // Patches the table number at offset 8 and leaves the lineage alone, so the identifier still
  // belongs to this database.
  const uint32_t header = db_.schema().headerTable;
  std::memcpy(bytes.data() + 8, &header, 4);
  EXPECT_FALSE(QBRecord::_initWithContextPersistentIdentifier(&context_, dataOf(bytes).get()));
  const uint32_t bundles = db_.schema().bundleTable;
  // A bundle unit that really exists, so the refusal below comes from the requested class and not
  // from a missing unit.
  const uint32_t bundle = addBundle(1);
  std::memcpy(bytes.data() + 4, &bundle, 4);
  std::memcpy(bytes.data() + 8, &bundles, 4);
  EXPECT_FALSE(QBRecord::_initWithContextPersistentIdentifier(&context_, dataOf(bytes).get(),
                                                              QBClaimRecord::staticClass()));
  // A record without a database has no identifier.
  EXPECT_FALSE(QBClaimRecord::make(nullptr, 1)->databaseUUID());
}

}  // namespace
