// The database header: the new record, round trips, change flags, a header
// that cannot be read, and the seeding state.
#include <gtest/gtest.h>

#include <ctime>

#include "DatabaseTestSupport.h"
#include "Kelvane/KRUUID.h"

namespace {

using Quaybell::DBHeader::RunningSystem;

// Replaces the running system for one test.
class ScopedRunningSystem {
 public:
  // The replacement holds for the whole process, and the destructor returns to the real system
  // rather than to an earlier replacement. Two of these must therefore not be nested.
  explicit ScopedRunningSystem(RunningSystem system) { Quaybell::DBHeader::setRunningSystemForTesting(std::move(system)); }
  ~ScopedRunningSystem() { Quaybell::DBHeader::setRunningSystemForTesting(std::nullopt); }
};

// Looks at the raw bytes, so a leftover value in any field or in padding counts as not zero.
bool isZero(const QBDBHeader& header) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  return std::all_of(bytes, bytes + sizeof header, [](uint8_t b) { return b == 0; });
}

TEST(DBHeader, NewStoreHasAResetHeader) {
  // Taken before the store is made, so the initialisation date must lie between this moment and
  // the check below.
  const int64_t before = time(nullptr);
  kr::Ref<_QBDatabase> a = dbtest::makeDatabase();
  kr::Ref<_QBDatabase> b = dbtest::makeDatabase();
  const QBDBHeader header = _QBDatabaseGetHeader(a.get());
  EXPECT_EQ(header.schemaVersion, _QBDefaults::sharedInstance()->currentSchemaVersion());
  EXPECT_EQ(header.headerLength, 192u);
  EXPECT_EQ(_QBVersionNumberCompare(header.seededSystemVersion, _kQBVersionNumberNull), kKRCompareEqualTo);
  EXPECT_EQ(header.flags, 0u);
  EXPECT_EQ(header.seededBuild[0], 0);
  EXPECT_EQ(header.seededModelCode[0], 0);
  EXPECT_EQ(header.sequenceNumber, 0u);
  EXPECT_GE(header.dateInitialised, before);
  EXPECT_LE(header.dateInitialised, time(nullptr));
  uint8_t guidA[16], guidB[16];
  _QBDatabaseGetCacheGUIDBytes(a.get(), guidA);
  _QBDatabaseGetCacheGUIDBytes(b.get(), guidB);
  EXPECT_NE(std::memcmp(guidA, guidB, 16), 0) << "every new store has a lineage of its own";
  // The object form and the raw form must name the same identifier, byte for byte.
  kr::Ref<KRUUIDRef> uuid = kr::adopt(_QBDatabaseCopyCacheGUID(a.get()));
  const KRUUIDBytes bytes = KRUUIDGetUUIDBytes(uuid.get());
  EXPECT_EQ(std::memcmp(&bytes, guidA, 16), 0);
}

TEST(DBHeader, RoundTripsTheWholeRecord) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  QBDBHeader header = _QBDatabaseGetHeader(db.get());
  header.seededSystemVersion = _QBMakeVersionNumber(12, 4, 1);
  // Sets bits in both halves of the 64-bit field, so a path that cut the flags to 32 bits would
  // lose 0x12345678.
  header.flags = 0x1234567800000001ull;
  Quaybell::DBHeader::setFieldText(header.seededBuild, sizeof header.seededBuild, "24E263");
  Quaybell::DBHeader::setFieldText(header.quellselVersion, sizeof header.quellselVersion, "2409");
  header.sequenceNumber = 77;
  _QBDatabaseSetHeader(db.get(), &header);
  const QBDBHeader back = _QBDatabaseGetHeader(db.get());
  // Compares the complete record, so fields this test never set must survive the trip as well.
  EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 77u);
  // The separate setter writes the same field that the whole header carries, so 78 shows up in the
  // next header read.
  _QBDatabaseSetSequenceNumber(db.get(), 78);
  EXPECT_EQ(_QBDatabaseGetHeader(db.get()).sequenceNumber, 78u);
  kr::Ref<KRStringRef> quellsel = db->quellselVersion();
  EXPECT_EQ(kr::utf8(quellsel.get()), "2409");
}

TEST(DBHeader, ChangeFlagsTouchOnlyTheirBit) {
  const struct {
    // Each setter is paired with the one bit it may change, and the loop calls it through this
    // member pointer.
    void (_QBDatabase::*set)(bool);
    uint32_t bit;
  } cases[] = {
      {&_QBDatabase::setApplicationsChanged, kQBDBHeaderFlagApplicationsChanged},
      {&_QBDatabase::setDocumentTypesChanged, kQBDBHeaderFlagDocumentTypesChanged},
      {&_QBDatabase::setURLTypesChanged, kQBDBHeaderFlagURLTypesChanged},
      {&_QBDatabase::setTypeDeclarationsChanged, kQBDBHeaderFlagTypeDeclarationsChanged},
  };
  for (const auto& c : cases) {
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
    QBDBHeader start = _QBDatabaseGetHeader(db.get());
    // The starting flags must not contain a tested bit, because clearing it has to give exactly
    // this value back. The high half matters since the bits are 32-bit values: a mask inverted at
    // that width would wipe 0xABCD.
    start.flags = 0xABCD000000000001ull;  // high bits and another flag
    start.sequenceNumber = 5;
    _QBDatabaseSetHeader(db.get(), &start);
    ((*db).*c.set)(true);
    QBDBHeader after = _QBDatabaseGetHeader(db.get());
    EXPECT_EQ(after.flags, start.flags | c.bit) << std::hex << c.bit;
    EXPECT_EQ(after.sequenceNumber, 5u);
    // The setters rewrite part of a stored record, so the identifier and the sequence number are
    // checked for side effects.
    EXPECT_EQ(std::memcmp(after.cacheGUID, start.cacheGUID, 16), 0);
    ((*db).*c.set)(false);
    EXPECT_EQ(_QBDatabaseGetHeader(db.get()).flags, start.flags);
  }
}

TEST(DBHeader, UnreadableHeaderReadsAsZeros) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  // Point the schema at a table whose header is one byte short.
  OSStatus status = 0;
  // A header is 192 bytes, so a table holding 191 makes the read fail at its very end, the
  // narrowest miss there is.
  VXStoreTableID shortTable = _VXStoreAddTable(db->store(), "Short", 0, &status);
  // Filled with 0xFF so that a partly copied header couldn't pass for zeros.
  std::vector<uint8_t> bytes(191, 0xFF);
  ASSERT_EQ(_VXStoreWriteToHeader(db->store(), shortTable, 0, 191, bytes.data()), 0);
  // Redirects this database's header reads only; the original header table stays in the store
  // untouched.
  db->schema()->headerTable = shortTable;
  // The sink has to exist before the read, since it's the read that logs.
  Log::CaptureSink sink;
  EXPECT_TRUE(isZero(_QBDatabaseGetHeader(db.get())));
  EXPECT_TRUE(dbtest::logged(sink, "Failed to read DB header, generating new one"));
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 0u);
  EXPECT_FALSE(db->isSeeded());
  EXPECT_TRUE(isZero(_QBDatabaseGetHeader(nullptr)));
}

TEST(DBHeader, MissingDatabaseDoesNothing) {
  // A valid record is passed, so the missing database is the only reason for the call to do
  // nothing.
  QBDBHeader header{};
  _QBDatabaseSetHeader(nullptr, &header);
  _QBDatabaseSetHeaderFlag(nullptr, 1, true);
  _QBDatabaseSetSequenceNumber(nullptr, 3);
  _QBDatabaseSetSeeded(nullptr, true);
  EXPECT_FALSE(_QBDatabaseIsSeeded(nullptr));
  EXPECT_EQ(_QBDatabaseCopyCacheGUID(nullptr), nullptr);
  EXPECT_EQ(_QBDatabaseCopySeededModelCode(nullptr), nullptr);
}

TEST(Seeding, StampsAndComparesTheRunningSystem) {
  // Longer than the 64-byte model field, which keeps at most 63 characters and a terminator.
  const std::string longModel(80, 'M');
  const struct {
    const char* name;
    RunningSystem seededFor;
    RunningSystem runningNow;
    bool seeded;
    const char* logText;  // expected log line, or null
  } cases[] = {
      {"same system", {_QBMakeVersionNumber(12, 1, 0), "24E263", "PC/Desk", ""},
       {_QBMakeVersionNumber(12, 1, 0), "24E263", "PC/Desk", ""}, true, nullptr},
      // A build longer than the record's field still counts as seeded.
      {"20-character build", {_QBMakeVersionNumber(12, 1, 0), "6.1.0-18-cloud-amd64", longModel, ""},
       {_QBMakeVersionNumber(12, 1, 0), "6.1.0-18-cloud-amd64", longModel, ""}, true, nullptr},
      {"other build", {_QBMakeVersionNumber(12, 1, 0), "24E263", "", ""},
       {_QBMakeVersionNumber(12, 1, 0), "24E264", "", ""}, false,
       "Local database thinks system build version is 24E263, but the OS really is 24E264."},
      {"other version", {_QBMakeVersionNumber(12, 1, 0), "24E263", "", ""},
       {_QBMakeVersionNumber(12, 2, 0), "24E263", "", ""}, false,
       "Local database thinks system version is 12.1, but the OS really is 12.2."},
      {"unknown build", {_QBMakeVersionNumber(12, 1, 0), "", "", ""},
       {_QBMakeVersionNumber(12, 1, 0), "", "", ""}, false, "Could not get OS build version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
    {
      // The inner scope ends before the next replacement is made. Otherwise this destructor would
      // run later and drop the system that the comparison needs.
      ScopedRunningSystem system(c.seededFor);
      db->setSeeded(true);
    }
    ScopedRunningSystem system(c.runningNow);
    // Created after the seeding, so it holds only what the comparison logs.
    Log::CaptureSink sink;
    // In the "unknown build" case both systems are equal and still don't count as seeded: an empty
    // build can't confirm anything.
    EXPECT_EQ(db->isSeeded(), c.seeded);
    if (c.logText) {
      EXPECT_TRUE(dbtest::logged(sink, c.logText)) << c.logText;
    }
    const QBDBHeader header = _QBDatabaseGetHeader(db.get());
    // A length of at most 15 in a 16-byte field means the terminator is there. The 20-character
    // build reaches this check in shortened form.
    EXPECT_LE(strnlen(header.seededBuild, 16), 15u);
    EXPECT_LE(strnlen(header.seededModelCode, 64), 63u);
  }
}

TEST(Seeding, UnseedingClearsTheStampAndTextsShowIt) {
  ScopedRunningSystem system({_QBMakeVersionNumber(12, 1, 0), "24E263", "PC/Desk", ""});
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  // The copy functions hand over a reference the caller owns. Adopting it releases the string once
  // its text has been taken.
  auto text = [](KRStringRef s) { return std::string(kr::utf8(kr::adopt(s).get())); };
  EXPECT_EQ(text(_QBDatabaseCopySeededModelCode(db.get())), "?");
  // Without a stamp the version shows as a question mark and the build between the brackets is
  // empty.
  EXPECT_EQ(text(_QBDatabaseCopySeededSystemVersion(db.get())), "? ()");
  EXPECT_EQ(kr::utf8(db->quellselVersion().get()), "?");
  db->setSeeded(true);
  EXPECT_TRUE(db->isSeeded());
  EXPECT_EQ(text(_QBDatabaseCopySeededModelCode(db.get())), "PC/Desk");
  // Version 12.1.0 is written without its zero third part, giving "12.1".
  EXPECT_EQ(text(_QBDatabaseCopySeededSystemVersion(db.get())), "12.1 (24E263)");
  db->setSeeded(false);
  EXPECT_FALSE(db->isSeeded());
  EXPECT_EQ(text(_QBDatabaseCopySeededModelCode(db.get())), "?");
  // Being seeded and having completed seeding are separate answers: with the stamp just cleared,
  // this one is still true.
  EXPECT_TRUE(db->isSeedingComplete());
}

TEST(Seeding, TheRealRunningSystemFitsTheRecordAndSeeds) {
  kr::Ref<KRStringRef> build = QBDBHeader::GetCurrentBuildVersion();
  EXPECT_GT(kr::utf8(build.get()).size(), 0u) << "this platform always has a build to compare";
  // At this length the build fits the record's 16-byte field with its terminator, so the stamp can
  // hold it unshortened.
  EXPECT_LE(kr::utf8(build.get()).size(), 15u);
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  EXPECT_FALSE(db->isSeeded());
  db->setSeeded(true);
  EXPECT_TRUE(db->isSeeded());
}

TEST(Seeding, StoredBuildFormIsShortAndStable) {
  const struct {
    std::string build;
    size_t length;
  } cases[] = {{"", 0}, {"24E263", 6}, {std::string(15, 'b'), 15}, {std::string(16, 'b'), 15},
               {"6.1.0-18-cloud-amd64", 15}, {"abcde\xC3\xA9" + std::string(10, 'x'), 14}};
  // Up to 15 bytes the length is kept, and 16 or 20 bytes come out as 15. The last case has 17
  // bytes with a two-byte character at offset 5 and gives 14, one less, so that the character
  // isn't split.
  for (const auto& c : cases) {
    const std::string form = Quaybell::DBHeader::storedBuildForm(c.build);
    EXPECT_EQ(form.size(), c.length) << c.build;
    // Seeding and checking compute this form at different times, so equal builds must always give
    // equal forms.
    EXPECT_EQ(form, Quaybell::DBHeader::storedBuildForm(c.build));
  }
  // Both inputs begin with the same 15 letters. Plain cutting would make them equal and hide a
  // change of system, so the form has to depend on the whole text.
  EXPECT_NE(Quaybell::DBHeader::storedBuildForm(std::string(20, 'a')),
            Quaybell::DBHeader::storedBuildForm(std::string(21, 'a')));
}

}  // namespace
