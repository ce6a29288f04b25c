// The store's description of a unit: its table and size, and in detail its
// bytes, for units present, missing, of unnamed tables and of large size.
#include "VXStore/VXStoreDebugDescription.h"

#include "VXStoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Compares the text describing a unit, character by character, with lines built from known
// identifiers and bytes. The helper takes ownership of the returned string and turns a null
// result, as a null store gives, into "<NULL>", so every case is a plain string comparison.
std::string describe(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit, bool detailed) {
  kr::Ref<KRStringRef> d = kr::adopt(_VXStoreCopyDebugDescriptionOfUnit(store, table, unit, detailed));
  return d ? std::string(kr::utf8(d.get())) : "<NULL>";
}

TEST(VXStoreDebugDescription, DescribesAUnitByTableSizeAndBytes) {
  vxtest::StoreRef store = vxtest::makeStore();
  VXStoreTableID table = _VXStoreAddTable(store.get(), "Alias", 0, nullptr);
  const char bytes[] = "book\x01\x00\x00\x00 bytes of an alias";
  // The -1 drops the terminating zero: 4 + 4 + 18 characters make 26 bytes.
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store.get(), table, sizeof bytes - 1, bytes);
  ASSERT_TRUE(unit);
  char head[64];
  std::snprintf(head, sizeof head, "<unit 0x%x of Alias (0x%x): 26 bytes>", unit, table);
  EXPECT_EQ(describe(store.get(), table, unit, false), head);
  // The second row holds 10 of 16 bytes, so 6 missing ones at 3 columns each plus the 2 before the
  // text give 20 spaces.
  EXPECT_EQ(describe(store.get(), table, unit, true),
            std::string(head) +
                "\n  0000  62 6f 6f 6b 01 00 00 00  20 62 79 74 65 73 20 6f  book.... bytes o"
                "\n  0010  66 20 61 6e 20 61 6c 69  61 73" + std::string(20, ' ') + "f an alias");

  std::snprintf(head, sizeof head, "<unit 0x%x of Alias (0x%x): missing>", unit + 4, table);
  EXPECT_EQ(describe(store.get(), table, unit + 4, true), head);
  // An unknown table has no name to show, so its number alone stands there.
  std::snprintf(head, sizeof head, "<unit 0x%x of table 0x%x: missing>", unit, table + 400);
  EXPECT_EQ(describe(store.get(), table + 400, unit, true), head);
  EXPECT_EQ(describe(nullptr, table, unit, true), "<NULL>");
}

TEST(VXStoreDebugDescription, ShowsAtMostEightKilobytesOfALargeUnit) {
  vxtest::StoreRef store = vxtest::makeStore();
  VXStoreTableID table = _VXStoreAddTable(store.get(), "Blob", 0, nullptr);
  std::vector<uint8_t> bytes(8192 + 100, 'x');
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store.get(), table, uint32_t(bytes.size()), bytes.data());
  const std::string d = describe(store.get(), table, unit, true);
  // Each line after the head starts with a newline: 512 rows of 16 bytes and the closing line make
  // 513.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 8192 / 16 + 1);
  // The last row shown starts at 8192 - 16 = 0x1ff0.
  EXPECT_NE(d.find("\n  1ff0  78"), std::string::npos);
  EXPECT_EQ(d.substr(d.rfind('\n')), "\n  … 100 more bytes");
}

}  // namespace
