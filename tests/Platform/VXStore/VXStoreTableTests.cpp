// Tables, table headers and units: the operations and their status codes.
#include "VXStoreTestSupport.h"

#include <cstring>
#include <map>
#include <set>

namespace {

using namespace vxtest;

// Each case adds its table to one store that already holds "Bundle", so a name is judged both on
// its form and on clashes. The accepted length is 1 to 63 bytes: the 63-digit name passes, the
// 64-digit one fails. Empty, null, duplicate, built-in and malformed UTF-8 names share the status
// -50.
TEST(VXStoreTable, AddTableAcceptsGoodNamesOnly) {
  StoreRef store = makeStore();
  ASSERT_NE(_VXStoreAddTable(store, "Bundle", 0, nullptr), 0u);
  struct Case {
    const char* name;
    OSStatus status;
  } cases[] = {
      {"Claim", 0},
      {"A", 0},
      {"123456789012345678901234567890123456789012345678901234567890123", 0},   // 63 bytes
      {"1234567890123456789012345678901234567890123456789012345678901234", -50},  // 64 bytes
      {"", -50},
      {"Bundle", -50},    // already there
      {"VXString", -50},  // the store's own string table
      {"\xC3\x28", -50},  // not UTF-8
      {nullptr, -50},
  };
  for (const Case& c : cases) {
    // Starting at 1, a status no case expects, proves that the call writes the status on success
    // too.
    OSStatus st = 1;
    VXStoreTableID table = _VXStoreAddTable(store, c.name, 0, &st);
    EXPECT_EQ(st, c.status) << (c.name ? c.name : "(null)");
    // The returned identifier and the status must agree: 0 for a refused name, non-zero for an
    // accepted one.
    EXPECT_EQ(table != 0, c.status == 0) << (c.name ? c.name : "(null)");
  }
}

// Follows tables through four views of the same set: the fixed identifiers, lookup by name, the
// copied name, and enumeration. The order in which tables are added here is what the expected list
// further down relies on.
TEST(VXStoreTable, TablesAreFoundNamedAndEnumeratedInOrder) {
  StoreRef store = makeStore();
  VXStoreTableID catalog = _VXStoreGetCatalogTable(store);
  // A new store already holds three tables, at the consecutive multiples of four 4, 8 and 12.
  EXPECT_EQ(catalog, 4u);
  EXPECT_EQ(_VXStoreGetStringTable(store), 8u);
  EXPECT_EQ(_VXStoreGetArrayTable(store), 12u);

  const char* names[] = {"DB Header", "Bundle", "Claim", "Type"};
  std::vector<VXStoreTableID> ids;
  for (const char* n : names) ids.push_back(_VXStoreAddTable(store, n, 0, nullptr));
  // The map and binding calls create their tables in the same store, so these two names must turn
  // up at the end of the enumeration.
  ASSERT_EQ(VXMapAddMapTable(store, "BindableKeyMap", 4), 0);
  ASSERT_EQ(VXStringBindingStoreAddTable(store, "JWXBinding"), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i] & 3, 0u);
    OSStatus st = 1;
    EXPECT_EQ(_VXStoreGetTableWithName(store, names[i], &st), ids[i]);
    EXPECT_EQ(st, 0);
    kr::Ref<KRStringRef> name = kr::adopt(_VXStoreCopyTableName(store, ids[i]));
    EXPECT_STREQ(KRStringGetCStringPtr(name, kKRStringEncodingUTF8), names[i]);
  }
  OSStatus st = 0;
  // An unknown name gives both a 0 identifier and -9499, so a caller may test either.
  EXPECT_EQ(_VXStoreGetTableWithName(store, "Plugin", &st), 0u);
  EXPECT_EQ(st, -9499);
  // 1000 is a multiple of four, so it is refused because no table has it, not because of its low
  // bits.
  EXPECT_EQ(_VXStoreCopyTableName(store, 1000), nullptr);

  std::vector<std::string> seen;
  _VXStoreEnumerateTables(store, [&](VXStoreTableID, const char* name, bool*) { seen.push_back(name); });
  std::vector<std::string> expected = {"VXString", "VXArray", "DB Header", "Bundle",
                                       "Claim",    "Type",    "BindableKeyMap", "JWXBinding"};
  EXPECT_EQ(seen, expected) << "every table but the catalog, in the order added";

  int visits = 0;
  // The block sets the stop flag on its second visit, and the count must stay at 2: the flag is
  // read after each call, before the next table.
  _VXStoreEnumerateTables(store, [&](VXStoreTableID, const char*, bool* stop) { *stop = ++visits == 2; });
  EXPECT_EQ(visits, 2);

  // The catalog's units are the tables.
  std::set<VXStoreTableID> catalogUnits;
  // Unlike the table enumeration, this walk includes the catalog's own record. Each record is 128
  // bytes long.
  _VXStoreEnumerateUnits(store, catalog, [&](VXStoreUnitID unit, const void*, uint32_t length, bool*) {
    catalogUnits.insert(unit);
    EXPECT_EQ(length, 128u);
  });
  EXPECT_TRUE(catalogUnits.count(catalog) && catalogUnits.count(ids[1]));
  // Nine is the catalog, the string and array tables, the four names added above, and the two
  // tables made by the map and binding calls.
  EXPECT_EQ(catalogUnits.size(), 9u);
}

// Allocates in two tables in turn and frees every third unit of the first, which gives the store
// many chances to reuse an identifier. Only identifiers from the "Type" table go into the set, so
// uniqueness is checked within that table, not between the two.
TEST(VXStoreTable, UnitIdentifiersAreMultiplesOfFourAndNeverReused) {
  StoreRef store = makeStore();
  VXStoreTableID types = _VXStoreAddTable(store, "Type", 64, nullptr);
  VXStoreTableID claims = _VXStoreAddTable(store, "Claim", 44, nullptr);
  std::set<VXStoreUnitID> seen;
  uint8_t record[64] = {};
  for (int i = 0; i < 1000; ++i) {
    // The cast wraps at 256, so rounds 1 and 257 store identical bytes while both units are alive.
    // They must still get different identifiers: units are not merged by content.
    record[0] = static_cast<uint8_t>(i);
    VXStoreUnitID t = VXStoreAllocUnitWithData(store, types, 64, record);
    VXStoreUnitID c = VXStoreAllocUnitWithData(store, claims, 44, record);
    ASSERT_NE(t, 0u);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(t & 3, 0u);
    EXPECT_EQ(c & 3, 0u);
    // A bindable value carries its kind in the two low bits.
    EXPECT_EQ(((c | 2) & ~3u), c);
    EXPECT_TRUE(seen.insert(t).second);
    // Rounds 0, 3, 6 up to 999 are freed, 334 units in all. Their identifiers stay in the set, so
    // a later reuse would make the insert fail.
    if (i % 3 == 0) {
      EXPECT_EQ(VXStoreFreeUnit(store, types, t), 0);
    }
  }
  VXStoreUnitID fresh = VXStoreAllocUnitWithData(store, types, 64, record);
  EXPECT_FALSE(seen.count(fresh)) << "a freed identifier is not handed out again";
  // The set is sorted, so its first element is the smallest identifier. This is the unit of round
  // 0 as long as identifiers rise with each allocation.
  EXPECT_EQ(VXStoreGetUnit(store, types, *seen.begin(), nullptr), nullptr) << "unit 0 of the loop was freed";
}

// Takes one 560-byte unit through its whole life, then tries allocation with sizes, tables and
// data of different kinds. Status -9497 stands for a range outside the unit, -9499 for a table or
// unit that cannot be used.
TEST(VXStoreTable, UnitOperationsAndTheirStatuses) {
  StoreRef store = makeStore();
  VXStoreTableID bundles = _VXStoreAddTable(store, "Bundle", 0, nullptr);
  VXStoreTableID fixed = _VXStoreAddTable(store, "Container", 24, nullptr);
  uint8_t record[560];
  for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i * 7);
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store, bundles, 560, record);
  ASSERT_NE(unit, 0u);
  EXPECT_EQ(unitBytes(store, bundles, unit), std::vector<uint8_t>(record, record + 560));

  uint64_t flags = 0x0040000000000000ull;
  // Offset 148 is 18 * 8 + 4, so the field is not aligned for a 64-bit load. The check therefore
  // copies it out with memcpy instead of reading through a cast pointer.
  EXPECT_EQ(_VXStoreWriteToUnit(store, bundles, unit, 148, 8, &flags), 0);
  uint64_t readBack;
  std::memcpy(&readBack, static_cast<const uint8_t*>(VXStoreGetUnit(store, bundles, unit, nullptr)) + 148, 8);
  EXPECT_EQ(readBack, flags) << "an unaligned 64-bit field";

  // The cases run in order on the same unit, and the last ones depend on it: "free again" and
  // "write a freed unit" only mean something after "free". Insert new cases that need a live unit
  // before that one. The lambdas capture nothing, because they must convert to plain function
  // pointers.
  struct Case {
    const char* what;
    OSStatus status;
    OSStatus (*op)(VXStoreRef, VXStoreTableID, VXStoreUnitID);
  } cases[] = {
      {"write at the end", 0, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) {
         // 556 + 4 = 560 ends exactly at the unit's end and is allowed; 557 + 4 = 561 in the next
         // case is one byte too far.
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, t, u, 556, 4, b);
       }},
      {"write past the end", -9497, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) {
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, t, u, 557, 4, b);
       }},
      {"write at a huge offset", -9497, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) {
         // In 32 bits 0xFFFFFFFE + 4 wraps to 2, which would look like a range inside the unit.
         // The bounds check must not rely on that sum.
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, t, u, 0xFFFFFFFE, 4, b);
       }},
      {"write a unit with low bits", -9499, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) {
         // The low bits are not masked off for the caller, so a tagged value has to be cleaned
         // before it is used as a unit.
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, t, u | 2, 0, 4, b);
       }},
      {"write into another table", -9499, [](VXStoreRef s, VXStoreTableID, VXStoreUnitID u) {
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, 1000, u, 0, 4, b);
       }},
      {"write into the string table", -9499, [](VXStoreRef s, VXStoreTableID, VXStoreUnitID u) {
         // The string table exists, yet a direct write into it gets the same status as a missing
         // table. The allocation into it below is refused too.
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, _VXStoreGetStringTable(s), u, 0, 4, b);
       }},
      {"free unit 0", -9499, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID) { return VXStoreFreeUnit(s, t, 0); }},
      {"free a unit never made", -9499,
       [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) { return VXStoreFreeUnit(s, t, u + 400); }},
      {"free", 0, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) { return VXStoreFreeUnit(s, t, u); }},
      {"free again", -9499, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) { return VXStoreFreeUnit(s, t, u); }},
      {"write a freed unit", -9499, [](VXStoreRef s, VXStoreTableID t, VXStoreUnitID u) {
         uint8_t b[4] = {};
         return _VXStoreWriteToUnit(s, t, u, 0, 4, b);
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(store, bundles, unit), c.status) << c.what;
  EXPECT_EQ(VXStoreGetUnit(store, bundles, unit, nullptr), nullptr);

  EXPECT_EQ(VXStoreAllocUnitWithData(store, fixed, 23, record), 0u) << "a fixed-size table takes its size only";
  // A null record is accepted, so the refusal one line up comes from the size 23 alone.
  EXPECT_NE(VXStoreAllocUnitWithData(store, fixed, 24, nullptr), 0u);
  EXPECT_EQ(VXStoreAllocUnitWithData(store, _VXStoreGetStringTable(store), 24, record), 0u);
  EXPECT_EQ(VXStoreAllocUnitWithData(store, 1000, 24, record), 0u);
  EXPECT_EQ(VXStoreAllocUnitWithData(nullptr, bundles, 24, record), 0u);

  // Without a source record the new unit reads as zeros.
  VXStoreUnitID zeroed = VXStoreAllocUnitWithData(store, bundles, 32, nullptr);
  EXPECT_EQ(unitBytes(store, bundles, zeroed), std::vector<uint8_t>(32, 0));
  VXStoreUnitID empty = VXStoreAllocUnitWithData(store, bundles, 0, nullptr);
  // Starting at 99 shows that the length is really written as 0. For an empty unit the non-null
  // pointer is the only sign that it exists, so callers must not take length 0 to mean "missing".
  uint32_t length = 99;
  EXPECT_NE(VXStoreGetUnit(store, bundles, empty, &length), nullptr) << "an empty unit exists";
  EXPECT_EQ(length, 0u);
}

// The look-up of readers that know their record's size answers exactly what
// VXStoreGetUnit answers for a unit of that length, and NULL otherwise.
TEST(VXStoreTable, UnitOfAGivenLength) {
  StoreRef store = makeStore();
  VXStoreTableID bundles = _VXStoreAddTable(store, "Bundle", 0, nullptr);
  const uint8_t record[44] = {1, 2, 3};
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store, bundles, 44, record);
  // This unit has the right table and length and differs from the first only in being freed.
  VXStoreUnitID freed = VXStoreAllocUnitWithData(store, bundles, 44, record);
  ASSERT_EQ(VXStoreFreeUnit(store, bundles, freed), 0);
  // The cases compare addresses, not contents, so the store must not change between this call and
  // the loop that uses the pointer.
  const void* bytes = VXStoreGetUnit(store, bundles, unit, nullptr);
  ASSERT_NE(bytes, nullptr);
  struct Case {
    const char* what;
    VXStoreRef store;
    VXStoreTableID table;
    VXStoreUnitID unit;
    uint32_t length;
    const void* expected;
  } cases[] = {
      {"its length", store, bundles, unit, 44, bytes},
      {"shorter", store, bundles, unit, 43, nullptr},
      {"longer", store, bundles, unit, 45, nullptr},
      {"freed", store, bundles, freed, 44, nullptr},
      {"never made", store, bundles, unit + 64, 44, nullptr},
      {"low bits", store, bundles, unit | 1, 44, nullptr},
      {"unit 0", store, bundles, 0, 44, nullptr},
      {"no such table", store, 1000, unit, 44, nullptr},
      {"no store", nullptr, bundles, unit, 44, nullptr},
      {"a table's record in the catalog", store, _VXStoreGetCatalogTable(store), bundles, 128,
       VXStoreGetUnit(store, _VXStoreGetCatalogTable(store), bundles, nullptr)},
  };
  // The length must match exactly: 43 and 45 both fail for a 44-byte unit. The catalog case passes
  // a table identifier as the unit, since a table's record is a unit of the catalog.
  for (const Case& c : cases)
    EXPECT_EQ(_VXStoreGetUnitWithLength(c.store, c.table, c.unit, c.length), c.expected) << c.what;
  // Many tables move the directory; every table is still found through it.
  std::vector<VXStoreTableID> tables;
  for (int i = 0; i < 40; ++i) tables.push_back(_VXStoreAddTable(store, ("T" + std::to_string(i)).c_str(), 0, nullptr));
  std::vector<VXStoreUnitID> units;
  // Each unit stores the identifier of its own table, so the comparison below would expose a
  // lookup that landed in the wrong table.
  for (VXStoreTableID table : tables) units.push_back(VXStoreAllocUnitWithData(store, table, 4, &table));
  for (size_t i = 0; i < tables.size(); ++i) {
    const void* p = _VXStoreGetUnitWithLength(store, tables[i], units[i], 4);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(std::memcmp(p, &tables[i], 4), 0) << i;
  }
  // After 40 more tables the first unit is checked only for being found; the pointer taken earlier
  // is not compared again.
  EXPECT_NE(_VXStoreGetUnitWithLength(store, bundles, unit, 44), nullptr);
}

// One change writes every unit that holds the range and skips the rest.
TEST(VXStoreTable, WritingManyUnitsAtOnce) {
  StoreRef store = makeStore();
  VXStoreTableID claims = _VXStoreAddTable(store, "Claim", 0, nullptr);
  std::vector<VXStoreUnitID> units;
  // Three units can hold the range 4 to 7 used below; the 6-byte one cannot, because the range
  // needs 8 bytes.
  for (uint32_t size : {12u, 12u, 6u, 12u}) units.push_back(VXStoreAllocUnitWithData(store, claims, size, nullptr));
  ASSERT_EQ(VXStoreFreeUnit(store, claims, units[3]), 0);
  // The list mixes good entries with a short unit, a freed one, a tagged identifier and 0. The
  // plain units[1] comes after the bad ones, so a bad entry must not end the walk.
  const VXStoreUnitID listed[] = {units[0], units[2], units[3], units[1] | 2, units[1], 0};
  const uint32_t stamp = 0xA1B2C3D4;
  const uint32_t before = VXStoreGetGeneration(store);
  // Unlike the single-unit write, entries that cannot take the range do not turn the status into
  // an error.
  EXPECT_EQ(_VXStoreWriteToUnits(store, claims, listed, 6, 4, 4, &stamp), 0);
  EXPECT_EQ(VXStoreGetGeneration(store), before + 1) << "one change";
  std::vector<uint8_t> stamped(12, 0);
  std::memcpy(stamped.data() + 4, &stamp, 4);
  EXPECT_EQ(unitBytes(store, claims, units[0]), stamped);
  EXPECT_EQ(unitBytes(store, claims, units[1]), stamped);
  EXPECT_EQ(unitBytes(store, claims, units[2]), std::vector<uint8_t>(6, 0)) << "too short for the range";
  // The range 10 + 2 ends exactly at byte 12, and the count 1 limits the write to units[0]. On a
  // little-endian machine 0x0102 puts 0x02 first, which is the value expected at byte 10.
  const uint16_t pair = 0x0102;
  EXPECT_EQ(_VXStoreWriteToUnits(store, claims, listed, 1, 10, 2, &pair), 0) << "a size other than four";
  EXPECT_EQ(unitBytes(store, claims, units[0])[10], 0x02);

  // A null list is an error only when the count says there is something in it: count 1 gives -50,
  // count 0 gives success.
  struct Case {
    const char* what;
    VXStoreRef store;
    VXStoreTableID table;
    const VXStoreUnitID* units;
    uint32_t count;
    const void* bytes;
    OSStatus status;
  } cases[] = {
      {"no store", nullptr, claims, listed, 1, &stamp, -50},
      {"no units", store, claims, nullptr, 1, &stamp, -50},
      {"no bytes", store, claims, listed, 1, nullptr, -50},
      {"no such table", store, 1000, listed, 1, &stamp, -9499},
      {"the string table", store, _VXStoreGetStringTable(store), listed, 1, &stamp, -9499},
      {"nothing to write", store, claims, nullptr, 0, &stamp, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_VXStoreWriteToUnits(c.store, c.table, c.units, c.count, 0, 4, c.bytes), c.status) << c.what;
  _VXStoreSetMutable(store, false);
  EXPECT_EQ(_VXStoreWriteToUnits(store, claims, listed, 1, 0, 4, &stamp), -61);
}

// Each unit stores its index in the vector, which ties the bytes the walk delivers to the
// identifier it reports. Every tenth unit is freed first, so the walk also has gaps to cross.
TEST(VXStoreTable, EnumerationVisitsUnitsInOrderAndToleratesChanges) {
  StoreRef store = makeStore();
  VXStoreTableID table = _VXStoreAddTable(store, "Plugin", 0, nullptr);
  std::vector<VXStoreUnitID> units;
  for (uint32_t i = 0; i < 100; ++i) units.push_back(VXStoreAllocUnitWithData(store, table, 4, &i));
  for (size_t i = 0; i < units.size(); i += 10) ASSERT_EQ(VXStoreFreeUnit(store, table, units[i]), 0);

  std::vector<VXStoreUnitID> visited;
  _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
    // The value is copied out before the block changes the store, so nothing below reads through
    // the old pointer.
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    EXPECT_EQ(length, 4u);
    // A unit added by the block carries a copied index, so if the walk reached it, units[value]
    // would name the original unit and this check would fail.
    EXPECT_EQ(units[value], unit);
    visited.push_back(unit);
    // Changing the store from the block: free the next unit, add one more.
    VXStoreFreeUnit(store, table, unit + 4);
    VXStoreAllocUnitWithData(store, table, 4, &value);
  });
  ASSERT_FALSE(visited.empty());
  for (size_t i = 1; i < visited.size(); ++i) EXPECT_LT(visited[i - 1], visited[i]);
  // Identifiers grow, so a visit beyond the last original identifier could only be a unit added
  // during the walk.
  EXPECT_LE(visited.back(), units.back()) << "units added during the walk are not visited";

  int count = 0;
  _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID, const void*, uint32_t, bool* stop) { *stop = ++count == 3; });
  EXPECT_EQ(count, 3);
}

// A header does not exist until something is written to it. The first write goes to bytes 188 to
// 191, after which the header is 192 bytes long and the 188 bytes before the write read as zero.
TEST(VXStoreTable, HeadersGrowZeroFilled) {
  StoreRef store = makeStore();
  VXStoreTableID table = _VXStoreAddTable(store, "DB Header", 192, nullptr);
  uint32_t length = 7;
  EXPECT_EQ(VXStoreGetHeader(store, table, &length), nullptr) << "no header yet";
  uint8_t word[4] = {1, 2, 3, 4};
  ASSERT_EQ(_VXStoreWriteToHeader(store, table, 188, 4, word), 0);
  const auto* h = static_cast<const uint8_t*>(VXStoreGetHeader(store, table, &length));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(length, 192u);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 188), std::vector<uint8_t>(188, 0));
  EXPECT_EQ(std::memcmp(h + 188, word, 4), 0);
  ASSERT_EQ(_VXStoreWriteToHeader(store, table, 0, 4, word), 0);
  // The pointer is fetched again after the write instead of being kept across a change to the
  // store.
  h = static_cast<const uint8_t*>(VXStoreGetHeader(store, table, &length));
  EXPECT_EQ(length, 192u) << "a write inside the header does not change its length";
  EXPECT_EQ(std::memcmp(h, word, 4), 0);

  EXPECT_EQ(_VXStoreWriteToHeader(store, table, 1u << 20, 1, word), -9497);
  // In 32 bits 0xFFFFFFFF + 4 wraps to 3, a small offset that must still be refused. The case
  // above shows that a plain large offset, 1 << 20, is refused as well.
  EXPECT_EQ(_VXStoreWriteToHeader(store, table, 0xFFFFFFFF, 4, word), -9497);
  EXPECT_EQ(_VXStoreWriteToHeader(store, 1000, 0, 4, word), -9499);
}

TEST(VXStoreTable, GenerationChangesWithEveryChangeOnly) {
  StoreRef store = makeStore();
  VXStoreTableID table = _VXStoreAddTable(store, "Bundle", 0, nullptr);
  // The checks below compare with this value by "not equal" only, so they do not fix the size of
  // the step.
  uint32_t g = VXStoreGetGeneration(store);
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store, table, 8, nullptr);
  EXPECT_NE(VXStoreGetGeneration(store), g);
  g = VXStoreGetGeneration(store);
  VXStoreGetUnit(store, table, unit, nullptr);
  _VXStoreEnumerateUnits(store, table, [](VXStoreUnitID, const void*, uint32_t, bool*) {});
  EXPECT_EQ(VXStoreGetGeneration(store), g) << "reads change nothing";
  uint8_t b = 1;
  ASSERT_EQ(_VXStoreWriteToUnit(store, table, unit, 0, 1, &b), 0);
  EXPECT_NE(VXStoreGetGeneration(store), g);
}

// The unit, string and array are made while the store is still mutable, so the refusals below come
// from the read-only state and not from bad arguments. Calls that return an identifier answer 0,
// calls that return a status answer -61, and garbage collection answers false.
TEST(VXStoreTable, ReadOnlyStoreRefusesEveryChange) {
  StoreRef store = makeStore();
  VXStoreTableID table = _VXStoreAddTable(store, "Bundle", 0, nullptr);
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store, table, 8, nullptr);
  VXStringID string = intern(store, "com.example.app");
  VXArrayID array = _VXArrayCreate(store, nullptr, 0, nullptr);
  _VXStoreSetMutable(store, FALSE);
  EXPECT_FALSE(_VXStoreIsMutable(store));
  uint32_t g = VXStoreGetGeneration(store);
  uint8_t b[8] = {};
  EXPECT_EQ(VXStoreAllocUnitWithData(store, table, 8, b), 0u);
  EXPECT_EQ(_VXStoreWriteToUnit(store, table, unit, 0, 8, b), -61);
  EXPECT_EQ(VXStoreFreeUnit(store, table, unit), -61);
  EXPECT_EQ(_VXStoreWriteToHeader(store, table, 0, 8, b), -61);
  EXPECT_EQ(_VXStoreAddTable(store, "Claim", 0, nullptr), 0u);
  EXPECT_EQ(intern(store, "new"), 0u);
  EXPECT_EQ(_VXStringRelease(store, string), -61);
  EXPECT_EQ(_VXArrayAppendValue(store, array, 1), -61);
  EXPECT_FALSE(_VXStoreGarbageCollect(store, 1));
  // A refused change must leave the generation alone, otherwise readers that compare it would see
  // a change that never happened.
  EXPECT_EQ(VXStoreGetGeneration(store), g);
  // The release above was refused, so the string keeps its identifier. This lookup does not need
  // to add anything, unlike interning a new text.
  EXPECT_EQ(find(store, "com.example.app"), string) << "reading still works";
  // The state can be switched back, and the same allocation that was refused then succeeds.
  _VXStoreSetMutable(store, TRUE);
  EXPECT_NE(VXStoreAllocUnitWithData(store, table, 8, b), 0u);
}

// With a null store, lookups answer null or 0, validation answers false, and the write and free
// calls answer -50.
TEST(VXStoreTable, NullStoreIsHarmless) {
  EXPECT_EQ(VXStoreGetUnit(nullptr, 16, 4, nullptr), nullptr);
  EXPECT_EQ(VXStoreGetHeader(nullptr, 16, nullptr), nullptr);
  EXPECT_EQ(_VXStoreWriteToUnit(nullptr, 16, 4, 0, 0, nullptr), -50);
  EXPECT_EQ(VXStoreFreeUnit(nullptr, 16, 4), -50);
  EXPECT_EQ(_VXStoreGetTableWithName(nullptr, "x", nullptr), 0u);
  EXPECT_EQ(VXStoreGetGeneration(nullptr), 0u);
  EXPECT_FALSE(_VXStoreValidate(nullptr, 0));
  // The block must never run. FAIL() returns from the enclosing function without a value, so it
  // needs a block that returns void.
  _VXStoreEnumerateUnits(nullptr, 16, [](VXStoreUnitID, const void*, uint32_t, bool*) { FAIL(); });
}

}  // namespace
