// The schema: binding to a store and its errors, the binding-map look-ups,
// the bindable key map and the schema caches.
#include <gtest/gtest.h>

#include <set>

#include "DatabaseTestSupport.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXMap.h"

namespace {

using namespace Quaybell::Schema;
using dbtest::buildStore;
using dbtest::StoreRecipe;

// Checks how a schema is bound to a store, how its binding maps and bindable key map are searched,
// and how its caches are filled, moved and cleared. Binding tests build stores with chosen defects
// and compare the status with the error's user info, where an expected number of -2 means that a
// text is compared instead. Most other tests make a database and work directly on its schema and
// store. Cache contents are mostly reached through read and write callbacks. Generation getters
// and instance counters are shared by the whole process, so the tests using them reset them.
struct BindingFailureCase {
  const char* name;
  StoreRecipe recipe;
  OSStatus status;
  const char* key;
  int64_t number;     // expected number under key (-2: check text instead)
  const char* text;   // expected text under key
  const char* secondKey = nullptr;
  int64_t secondNumber = 0;
};

TEST(SchemaBinding, RefusesStoresThatDoNotMatchTheSchema) {
  // Read at run time, so that current + 1 stays a wrong version when the schema's version is
  // raised.
  const uint32_t current = _QBDefaults::sharedInstance()->currentSchemaVersion();
  // The recipes separate the length of the header record from the length word written inside it: a
  // record of 100 bytes and a word of 191 both give WrongHeaderLength against the expected 192.
  // The row with two defects expects only the version error, which fixes the order of the checks.
  const BindingFailureCase cases[] = {
      {"no header table", {.headerTable = false}, -9499, "TableName", -2, "DB Header"},
      {"header missing", {.header = false}, -10817, "HeaderMissing", 1, nullptr},
      {"100-byte header", {.headerLength = 100}, -10817, "WrongHeaderLength", 100, nullptr, "ExpectedHeaderLength", 192},
      // The version is checked before the record's own length word.
      {"wrong version and length word",
       {.schemaVersion = current + 1, .lengthWord = 100},
       -10817, "WrongSchemaVersion", current + 1, nullptr, "CurrentSchemaVersion", current},
      {"wrong length word", {.lengthWord = 191}, -10817, "WrongHeaderLength", 191, nullptr, "ExpectedHeaderLength", 192},
      {"missing catalogue table", {.skipTable = "Alias"}, -9499, "TableName", -2, "Alias"},
      {"missing tag-class string", {.skipTagClass = "public.mime-type"}, -10817, "BindingClassName", -2,
       "public.mime-type"},
  };
  for (const BindingFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<VXStoreRef> store = buildStore(c.recipe);
    QBSchema schema{};
    kr::Ref<const RZError> error;
    EXPECT_EQ(_QBSchemaConfigureForStore(&schema, store.get(), &error), c.status);
    // Must stop the case here, because the checks below read the code and user info through this
    // error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.status);
    if (c.number == -2)
      EXPECT_EQ(dbtest::userInfoText(error.get(), c.key), c.text);
    else
      EXPECT_EQ(dbtest::userInfoNumber(error.get(), c.key), c.number);
    if (c.secondKey) {
      EXPECT_EQ(dbtest::userInfoNumber(error.get(), c.secondKey), c.secondNumber);
    }

    // Making a database around such a store fails the same way and logs it.
    Log::CaptureSink sink;
    kr::Ref<const RZError> createError;
    EXPECT_FALSE(kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), &createError)));
    ASSERT_TRUE(createError);
    EXPECT_EQ(createError->code(), c.status);
    // The sink was set up after the direct call above, so this message can only come from making
    // the database.
    EXPECT_TRUE(dbtest::logged(sink, "_QBSchemaConfigureForStore failed with error"));
  }
}

TEST(SchemaBinding, FillsEveryFieldOfTheEmptySchema) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  ASSERT_TRUE(db);
  const QBSchema* schema = db->schema();
  // Collects the table identifiers in a set, where a table used twice counts once. The final size
  // of 2 + 13 + 15 = 30 therefore proves that no two fields share a table.
  std::set<VXStoreTableID> tables = {schema->headerTable, schema->bindableKeyMap.table};
  for (const TableInfo& row : kQBTableInfo) {
    // row.field is a pointer to a member, so one loop over the table list reaches each of these
    // fields of the schema.
    EXPECT_NE(schema->*row.field, 0u) << row.name;
    tables.insert(schema->*row.field);
  }
  for (QBBindingMapID i = 0; i < kQBBindingMapCount; ++i) {
    const VXStringBindingStore& map = schema->bindingMaps[i];
    tables.insert(map.map.table);
    EXPECT_EQ(map.isCaseInsensitive != 0, kQBBindingInfo[i].caseInsensitive) << i;
    // Maps 0 to 7 are keyed by a tag class and carry its string; from 8 on the field is 0. The
    // look-up by tag class has to allow for that.
    EXPECT_EQ(map.bindingClass != 0, i < 8) << i;
  }
  EXPECT_EQ(tables.size(), 2u + 13u + 15u) << "every table is a table of its own";
  EXPECT_EQ(schema->_cache != nullptr, true);
}

TEST(DatabaseCreation, WithoutStoreFailsWithParameterError) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, nullptr, &error)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
  // The user info names the parameter that was refused, since -50 alone does not tell which one it
  // was.
  EXPECT_EQ(dbtest::userInfoText(error.get(), "RZDebugDescription"), "inStore");
}

TEST(DatabaseCreation, HoldsAPrivateCopyOfTheStore) {
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> original = kr::adopt(_QBCreateEmptyStore(&error));
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, original.get(), &error));
  ASSERT_TRUE(db);
  EXPECT_NE(db->store(), original.get());
  _QBDatabaseSetSequenceNumber(db.get(), 9);
  uint32_t length = 0;
  QBDBHeader untouched;
  // The table identifier comes from the copy's schema yet is used on the original: a copied store
  // keeps its table identifiers. The header is copied out as bytes, so nothing depends on its
  // alignment.
  std::memcpy(&untouched, VXStoreGetHeader(original.get(), db->schema()->headerTable, &length), sizeof untouched);
  // The 9 went to the database's own store; the original still holds the 0 it was created with.
  EXPECT_EQ(untouched.sequenceNumber, 0u);
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 9u);
}

TEST(DatabaseDescription, NamesTheSessionAndPath) {
  // The system session flag outranks the user, so {7, true} does not mention 7. User 0xFFFFFFFE
  // without the flag is left out of the text altogether.
  const struct {
    QBSessionKey key;
    const char* expected;
  } cases[] = {
      {{0, true}, "{ system session, path = '?' }"},
      {{7, true}, "{ system session, path = '?' }"},
      {{501, false}, "{ userID = 501, path = '?' }"},
      {{0xFFFFFFFE, false}, "{ path = '?' }"},
  };
  for (const auto& c : cases) {
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase(c.key);
    kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(db.get()));
    // The object's address changes from run to run and is replaced by <ADDR> before the
    // comparison.
    EXPECT_EQ(qbtest::Normaliser().addresses()(kr::utf8(description.get())), std::string("<QBDatabase <ADDR>> ") + c.expected);
  }
}

TEST(BindingMaps, DebugNamesAndTargetTables) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  const QBSchema* s = db->schema();
  // Maps keyed by a tag class have no target table and give 0. There are 15 maps, so index 15 is
  // the first one out of range; it and the largest index must give "unknown" and 0 rather than
  // read past the array.
  const struct {
    QBBindingMapID index;
    const char* debugName;
    VXStoreTableID target;
  } cases[] = {
      {0, "JWX", 0},
      {1, "Extension", 0},
      {6, "BluetoothVendorProductID", 0},
      {7, "URLScheme", 0},
      {8, "BundleID", s->bundleTable},
      {9, "BundleName", s->bundleTable},
      {10, "ActivityType", s->bundleTable},
      {11, "PluginBundleID", s->pluginTable},
      {13, "PluginUUID", s->pluginTable},
      {14, "ExtensionPointID", s->extensionPointTable},
      {15, "unknown", 0},
      {0xFFFFFFFF, "unknown", 0},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(_QBDatabaseGetBindingMapDebugName(db.get(), c.index), c.debugName) << c.index;
    EXPECT_EQ(_QBDatabaseFindBindingMapTargetTable(db.get(), c.index), c.target) << c.index;
  }
  EXPECT_EQ(_QBDatabaseFindBindingMapTargetTable(nullptr, 8), 0u);
}

TEST(BindingMaps, FindByTagClassAndByTable) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  const QBSchema* s = db->schema();
  for (QBBindingMapID i = 0; i < kQBBindingMapCount; ++i) {
    // The reverse of indexing: a map's own table must lead back to its index. This works because
    // no two maps share a table.
    EXPECT_EQ(_QBDatabaseFindBindingMapIndexWithTargetTable(db.get(), s->bindingMaps[i].map.table), i);
    if (const char* tagClass = kQBBindingInfo[i].tagClass) {
      // Only looks the string up. Binding the schema needs the tag-class strings in the store, so
      // they are there already; a result of 0 would make the next check fail.
      VXStringID string = _VXGetStringForCharacters(db->store(), tagClass, std::strlen(tagClass));
      EXPECT_EQ(_QBDatabaseFindBindingMapIndex(db.get(), string), i) << tagClass;
    }
  }
  // No tag class must not find the first map that has none.
  EXPECT_EQ(_QBDatabaseFindBindingMapIndex(db.get(), 0), kQBBindingMapNotFound);
  // Created rather than looked up, so that the search gets a real string that no map uses, a
  // different case from the 0 above.
  VXStringID other = _VXCopyStringForCharacters(db->store(), "public.other", 12);
  EXPECT_EQ(_QBDatabaseFindBindingMapIndex(db.get(), other), kQBBindingMapNotFound);
  // bundleTable is where the values of maps 8 to 10 point, yet it is not found: the search
  // compares the table that holds a map, not the table its values refer to.
  EXPECT_EQ(_QBDatabaseFindBindingMapIndexWithTargetTable(db.get(), s->bundleTable), kQBBindingMapNotFound);
  EXPECT_EQ(_QBDatabaseFindBindingMapIndex(nullptr, other), kQBBindingMapNotFound);
}

TEST(BindingMaps, EnumeratesTheValuesOfAString) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  VXStoreRef store = db->store();
  VXStringID key = _VXCopyStringForCharacters(store, "txt", 3);
  // Deliberately not in ascending order, so the check below shows that values arrive in stored
  // order and are not sorted.
  const uint32_t values[] = {8, 4, 12};
  VXArrayID array = _VXArrayCreate(store, values, 3, nullptr);
  ASSERT_EQ(VXStringBindingSetBindings(store, &db->schema()->bindingMaps[kQBBindingMapExtension], key, array), 0);
  std::vector<uint32_t> seen;
  _QBDatabaseEnumeratingBindingMap(db.get(), kQBBindingMapExtension, key,
                                   [&](uint32_t value, bool*) { seen.push_back(value); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{8, 4, 12}));
  seen.clear();
  // The same key has no bindings in this map, and index 15 on the next line is no map at all.
  // Neither may run the callback.
  _QBDatabaseEnumeratingBindingMap(db.get(), kQBBindingMapMIME, key, [&](uint32_t value, bool*) { seen.push_back(value); });
  _QBDatabaseEnumeratingBindingMap(db.get(), 15, key, [&](uint32_t value, bool*) { seen.push_back(value); });
  EXPECT_TRUE(seen.empty());
}

TEST(BindableKeyMap, NextKeySkipsTheReservedKeys) {
  // Starting at 0xFFFFFFFA, the keys handed out are 0xFFFFFFFA and 0xFFFFFFFB, then 0, and the
  // header is left at 1. In the third case the header already holds 0 after 0xFFFFFFFB was handed
  // out, so the wrap happens when the next key is stored.
  const struct {
    uint32_t stored;
    std::vector<uint32_t> handedOut;
    uint32_t nextStored;
  } cases[] = {
      {0, {0, 1, 2}, 3},
      {0xFFFFFFFA, {0xFFFFFFFA, 0xFFFFFFFB, 0}, 1},
      {0xFFFFFFFB, {0xFFFFFFFB}, 0},
      {0xFFFFFFFE, {0, 1}, 2},  // a reserved key in the header counts as 0
  };
  for (const auto& c : cases) {
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
    const VXMap* map = &db->schema()->bindableKeyMap;
    // The next key is the first four bytes of the map's header, so writing at offset 0 sets the
    // starting point directly.
    ASSERT_EQ(VXMapWriteToHeader(db->store(), map, 0, 4, &c.stored), 0);
    for (uint32_t expected : c.handedOut) EXPECT_EQ(VXBindableKeyMapNextKey(db->store(), map), expected);
    uint32_t length = 0;
    uint32_t next;
    std::memcpy(&next, VXMapGetHeader(db->store(), map, &length), 4);
    EXPECT_EQ(next, c.nextStored) << std::hex << c.stored;
  }
}

TEST(BindableKeyMap, BindableIdentifiersAndGenerations) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  const uint32_t claim = 0x40 | Quaybell::Database::kBindableKindClaim;
  ASSERT_EQ(VXMapSetValue(db->store(), &db->schema()->bindableKeyMap, 7, &claim), 0);
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db.get(), 7), claim);
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db.get(), 8), 0u);
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(nullptr, 7), 0u);

  // Holds only while no getters are set in this process, which is why the end of the test takes
  // them out again.
  EXPECT_EQ(_QBBindableGetGeneration(db.get(), 0x40), 0u) << "no getter installed";
  Quaybell::Database::setBindableGenerationGetters([](const _QBDatabase*, uint32_t unit) { return 1000 + unit; },
                                                   [](const _QBDatabase*, uint32_t unit) { return 2000 + unit; });
  // The low two bits of a bindable pick the getter and the rest is the unit. 0x42 has low bits 2
  // and unit 0x40, which is 64, so the second getter gives 2000 + 64 = 2064. Low bits 1 and 3 have
  // no getter and give 0.
  const struct {
    uint32_t bindable;
    uint32_t generation;
  } cases[] = {{0x40, 1064}, {0x42, 2064}, {0x41, 0}, {0x43, 0}};
  for (const auto& c : cases) EXPECT_EQ(_QBBindableGetGeneration(db.get(), c.bindable), c.generation) << c.bindable;
  // The getters belong to the process, not to the database, and would otherwise still answer in
  // later tests.
  Quaybell::Database::setBindableGenerationGetters(nullptr, nullptr);
}

// ---- Schema caches -------------------------------------------------------------

void fill(const QBSchema* schema, uint32_t key) {
  // Gives each map one entry whose values follow from the key, so that later checks can tell which
  // fill an entry came from. Key 5 gives conformance from 5 to 6, active type 7 and a first byte
  // of 5.
  _QBSchemaCacheWrite(schema, [&](_QBSchemaCache& cache) {
    cache.bundleNodes[key];
    cache.conformance[key][key + 1] = true;
    cache.activeTypes[key] = key + 2;
    cache.object = kr::Ref<KRTypeRef>(kr::makeString("slot").get());
    cache.values[0] = static_cast<uint8_t>(key);
  });
}

TEST(SchemaCache, TransferMovesOnlyTheMapsThatHoldEntries) {
  kr::Ref<_QBDatabase> from = dbtest::makeDatabase();
  kr::Ref<_QBDatabase> to = dbtest::makeDatabase();
  fill(to->schema(), 5);
  // Empty source maps leave the destination's maps untouched.
  _QBSchemaTransferCache(from->schema(), to->schema());
  _QBSchemaCacheRead(to->schema(), [](const _QBSchemaCache& cache) {
    EXPECT_EQ(cache.bundleNodes.count(5), 1u);
    EXPECT_EQ(cache.conformance.at(5).at(6), true);
    EXPECT_EQ(cache.activeTypes.at(5), 7u);
  });

  // Only the active-type map holds entries: it replaces the destination's,
  // the other two stay; the slot and the plain values never move.
  _QBSchemaCacheWrite(from->schema(), [](_QBSchemaCache& cache) { cache.activeTypes[9] = 11; });
  // Whole maps are moved, not merged: the destination's {5: 7} becomes {9: 11}, so its size stays
  // 1 and key 5 is gone.
  _QBSchemaTransferCache(from->schema(), to->schema());
  _QBSchemaCacheRead(to->schema(), [](const _QBSchemaCache& cache) {
    EXPECT_EQ(cache.bundleNodes.count(5), 1u);
    EXPECT_EQ(cache.activeTypes.size(), 1u);
    EXPECT_EQ(cache.activeTypes.at(9), 11u);
    EXPECT_TRUE(cache.object);
    EXPECT_EQ(cache.values[0], 5);
  });
  // The entries were moved, not copied, so the source's map is left empty.
  _QBSchemaCacheRead(from->schema(), [](const _QBSchemaCache& cache) { EXPECT_TRUE(cache.activeTypes.empty()); });

  // Now all three source maps hold entries, so all three of the destination's are replaced. Its
  // first byte stays 5 although the source's is 20.
  fill(from->schema(), 20);
  _QBSchemaTransferCache(from->schema(), to->schema());
  _QBSchemaCacheRead(to->schema(), [](const _QBSchemaCache& cache) {
    EXPECT_EQ(cache.bundleNodes.count(20), 1u);
    EXPECT_EQ(cache.bundleNodes.count(5), 0u);
    EXPECT_EQ(cache.values[0], 5) << "plain values stay";
    EXPECT_LE(cache.bundleNodes.max_load_factor(), 1.0f);
  });
  _QBSchemaCacheRead(from->schema(), [](const _QBSchemaCache& cache) {
    EXPECT_TRUE(cache.bundleNodes.empty() && cache.conformance.empty() && cache.activeTypes.empty());
    EXPECT_TRUE(cache.object) << "the slot stays with its schema";
  });

  // A cache transferred to itself is left as it is (and no lock is taken twice).
  _QBSchemaTransferCache(to->schema(), to->schema());
  _QBSchemaCacheRead(to->schema(), [](const _QBSchemaCache& cache) { EXPECT_EQ(cache.bundleNodes.count(20), 1u); });
}

TEST(SchemaCache, ClearEmptiesEverySlot) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  // Key 3 makes the first byte nonzero, so finding zeros afterwards shows that the clear reset it.
  fill(db->schema(), 3);
  _QBSchemaClearAllCaches(db->schema());
  _QBSchemaCacheRead(db->schema(), [](const _QBSchemaCache& cache) {
    EXPECT_TRUE(cache.bundleNodes.empty() && cache.conformance.empty() && cache.activeTypes.empty());
    EXPECT_FALSE(cache.object);
    for (uint8_t byte : cache.values) EXPECT_EQ(byte, 0);
  });
}

// A cache of a subsystem above: counts its clears and its destruction.
struct CountingCaches final : _QBSchemaCacheExtension {
  // Shared by all instances, because the test must still read the counts after the instance is
  // gone. The test sets them to 0 first, so that an earlier run in the same process does not
  // count.
  static inline int made = 0, cleared = 0, destroyed = 0;
  CountingCaches() { ++made; }
  ~CountingCaches() override { ++destroyed; }
  void clear() noexcept override { ++cleared; }
};

TEST(SchemaCache, TheTypeCoresTablesAreMadeOnceClearedAndNeverTransferred) {
  CountingCaches::made = CountingCaches::cleared = CountingCaches::destroyed = 0;
  auto make = []() -> _QBSchemaCacheExtension* { return new CountingCaches(); };
  {
    // Both databases live only in this block, so their destruction has happened by the time
    // destroyed is checked.
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
    kr::Ref<_QBDatabase> remapped = dbtest::makeDatabase();
    _QBSchemaCacheExtension* first = _QBSchemaCacheGetTypeCaches(db->schema(), make);
    ASSERT_NE(first, nullptr);
    // The second request returns the stored object and does not run make again, so made stays 1.
    EXPECT_EQ(_QBSchemaCacheGetTypeCaches(db->schema(), make), first);
    EXPECT_EQ(CountingCaches::made, 1);
    _QBSchemaClearAllCaches(db->schema());
    EXPECT_EQ(CountingCaches::cleared, 1);
    // Its entries name units of one store: a remapped database starts without.
    _QBSchemaTransferCache(db->schema(), remapped->schema());
    EXPECT_EQ(remapped->schema()->_cache->typeCaches.load(), nullptr);
    // Clearing told the extension to empty itself but kept the object, and the transfer left it
    // with its schema.
    EXPECT_EQ(db->schema()->_cache->typeCaches.load(), first);
  }
  // The schema's cache owns what make returned: nothing in this test deletes it, and it must go
  // exactly once, with its database.
  EXPECT_EQ(CountingCaches::destroyed, 1);
  QBSchema bare{};
  EXPECT_EQ(_QBSchemaCacheGetTypeCaches(&bare, make), nullptr);
  EXPECT_EQ(_QBSchemaCacheGetTypeCaches(nullptr, make), nullptr);
  // Without a schema or without a cache there is no owner for a new object, so make must not run
  // at all.
  EXPECT_EQ(CountingCaches::made, 1);
}

TEST(SchemaCache, WithoutCacheNothingRuns) {
  // A value-initialised schema has a null cache pointer. Reading, writing, transferring and
  // clearing must all cope with that, and a callback must not run, since there is no cache to hand
  // it.
  QBSchema bare{};
  bool ran = false;
  _QBSchemaCacheRead(&bare, [&](const _QBSchemaCache&) { ran = true; });
  _QBSchemaCacheWrite(&bare, [&](_QBSchemaCache&) { ran = true; });
  _QBSchemaCacheRead(nullptr, [&](const _QBSchemaCache&) { ran = true; });
  _QBSchemaTransferCache(&bare, nullptr);
  _QBSchemaClearAllCaches(&bare);
  EXPECT_FALSE(ran);
}

}  // namespace
