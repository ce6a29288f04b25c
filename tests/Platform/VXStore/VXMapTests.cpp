// Maps from a 32-bit key to a fixed-size value, and the bindable key map.
#include "VXStoreTestSupport.h"

#include <cstring>
#include <map>
#include <random>

namespace {

using namespace vxtest;

// Tests the map against a std::map given the same changes, and the bindable key map by setting its
// header counter and watching which keys come out. Each test makes its own store and adds a table,
// and a VXMap handle must be bound by an init call before the map calls use it. Counts is the
// context handed to the two callbacks, so retains minus releases can be compared with the number
// of values left in the map.
struct Counts {
  int retained = 0;
  int released = 0;
};

void countRetain(VXStoreRef, void* context, const void*) { ++static_cast<Counts*>(context)->retained; }
void countRelease(VXStoreRef, void* context, const void*) { ++static_cast<Counts*>(context)->released; }

TEST(VXMap, SetGetRemoveAgainstAStdMap) {
  StoreRef store = makeStore();
  ASSERT_EQ(VXMapAddMapTable(store, "Pairs", 8), 0);
  Counts counts;
  static const VXMapCallbacks callbacks = {0, countRetain, countRelease};
  VXMap map;
  ASSERT_EQ(VXMapInit(&map, store, &callbacks, &counts, "Pairs"), 0);
  EXPECT_EQ(map.valueSize, 8u);

  std::map<uint32_t, uint64_t> model;
  std::mt19937 rng(3);
  // The fixed keys cover both ends of the range and the top bit. The random ones may repeat, which
  // the model absorbs.
  std::vector<uint32_t> keys = {0, 1, 0xFFFFFFFF, 0x80000000};
  for (int i = 0; i < 3000; ++i) keys.push_back(rng());
  for (uint32_t key : keys) {
    uint64_t value = uint64_t(key) * 3 + 1;
    ASSERT_EQ(VXMapSetValue(store, &map, key, &value), 0);
    model[key] = value;
  }
  // Replace some, remove some.
  for (size_t i = 0; i < keys.size(); i += 3) {
    uint64_t value = 42;
    ASSERT_EQ(VXMapSetValue(store, &map, keys[i], &value), 0);
    model[keys[i]] = value;
  }
  // Strides 3 and 4 overlap, for instance at index 9, so some removed keys hold a replaced value.
  // A key listed twice may already be gone, and then -9499 is expected.
  for (size_t i = 1; i < keys.size(); i += 4) {
    EXPECT_EQ(VXMapRemoveValue(store, &map, keys[i]), model.count(keys[i]) ? 0 : -9499);
    model.erase(keys[i]);
  }
  EXPECT_EQ(VXMapGetCount(store, &map), model.size());
  for (uint32_t key : keys) {
    const void* v = VXMapGetValue(store, &map, key);
    ASSERT_EQ(v != nullptr, model.count(key) == 1) << key;
    if (v) {
      uint64_t got;
      std::memcpy(&got, v, 8);
      EXPECT_EQ(got, model[key]);
    }
  }
  // Replacing a value must release the old one as it retains the new one, or this balance would
  // exceed the number of entries.
  EXPECT_EQ(counts.retained - counts.released, static_cast<int>(model.size())) << "every stored value retained once";
  EXPECT_EQ(VXMapRemoveValue(store, &map, 12345678), model.count(12345678) ? 0 : -9499);
  EXPECT_TRUE(_VXStoreValidate(store, kVXStoreValidateEverything));
}

TEST(VXMap, InitFindsOnlyMapTablesAndHeadersWork) {
  StoreRef store = makeStore();
  _VXStoreAddTable(store, "Bundle", 0, nullptr);
  ASSERT_EQ(VXBindableKeyMapAddTable(store, "BindableKeyMap"), 0);
  VXMap map;
  // A table that exists but is no map table gives the same status as an absent one.
  EXPECT_EQ(VXMapInit(&map, store, nullptr, nullptr, "Bundle"), -9499);
  EXPECT_EQ(VXMapInit(&map, store, nullptr, nullptr, "Absent"), -9499);
  EXPECT_EQ(VXMapAddMapTable(store, "Zero", 0), -50);
  EXPECT_EQ(VXMapAddMapTable(store, "Huge", kVXMapMaxValueSize + 1), -50);
  ASSERT_EQ(VXBindableKeyMapInit(store, "BindableKeyMap", &map), 0);
  EXPECT_EQ(map.table, _VXStoreGetTableWithName(store, "BindableKeyMap", nullptr)) << "the handle names its table";

  uint32_t length = 0;
  const void* header = VXMapGetHeader(store, &map, &length);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(length, 16u);
  uint32_t word = 0x01020304;
  // The header is 16 bytes long: a write at 12 ends exactly at 16 and fits, while one at 16 grows
  // it to 20.
  EXPECT_EQ(VXMapWriteToHeader(store, &map, 12, 4, &word), 0);
  EXPECT_EQ(VXMapWriteToHeader(store, &map, 16, 4, &word), 0);
  VXMapGetHeader(store, &map, &length);
  EXPECT_EQ(length, 20u);
  uint32_t unit = 8 | 2;
  ASSERT_EQ(VXMapSetValue(store, &map, 7, &unit), 0);
  const void* v = VXMapGetValue(store, &map, 7);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::memcmp(v, &unit, 4), 0);
}

TEST(VXMap, BindableKeysSkipTheReservedValues) {
  StoreRef store = makeStore();
  ASSERT_EQ(VXBindableKeyMapAddTable(store, "BindableKeyMap"), 0);
  VXMap map;
  ASSERT_EQ(VXBindableKeyMapInit(store, "BindableKeyMap", &map), 0);
  EXPECT_EQ(VXBindableKeyMapNextKey(store, &map), 0u);
  EXPECT_EQ(VXBindableKeyMapNextKey(store, &map), 1u);
  EXPECT_EQ(VXBindableKeyMapNextKey(store, &map), 2u);

  struct Case {
    uint32_t stored;
    uint32_t handedOut;
    uint32_t next;
  } cases[] = {
      {0xFFFFFFFA, 0xFFFFFFFA, 0xFFFFFFFB},
      {0xFFFFFFFB, 0xFFFFFFFB, 0},  // wraps past the four reserved keys
      {0xFFFFFFFC, 0, 1},           // a reserved key in the header counts as 0
      {0xFFFFFFFF, 0, 1},
  };
  for (const Case& c : cases) {
    // The counter is the first four bytes of the header. Taking a key returns it and stores the
    // following one, so 0xFFFFFFFB is handed out and 0 is left behind.
    ASSERT_EQ(VXMapWriteToHeader(store, &map, 0, 4, &c.stored), 0);
    EXPECT_EQ(VXBindableKeyMapNextKey(store, &map), c.handedOut) << std::hex << c.stored;
    uint32_t next;
    std::memcpy(&next, VXMapGetHeader(store, &map, nullptr), 4);
    EXPECT_EQ(next, c.next) << std::hex << c.stored;
  }
  EXPECT_EQ(_VXBindableKeyMapGetHashForUnit(0x1234), 0x1234u);

  // A zeroed handle leads to no header. The 0 it gives equals the first key of a fresh map, so the
  // result alone does not tell the two apart.
  VXMap none = {};
  EXPECT_EQ(VXBindableKeyMapNextKey(store, &none), 0u) << "no header: 0";
}

}  // namespace
