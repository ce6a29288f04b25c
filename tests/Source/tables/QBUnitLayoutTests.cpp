// The units' layouts (each header's offsets are asserted where it is
// compiled, here for the engine's own), their inline readers on bytes at odd
// addresses, and constants that must agree with the database's.
#include <gtest/gtest.h>

#include <cstring>

#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "database/QBDatabase.h"
#include "tables/QBBindingListData.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBService.h"

namespace {

static_assert(QBClaimData::kBindableKind == Quaybell::Database::kBindableKindClaim);
static_assert(QBClaimData::bindableIdentifier(0x1C) == 0x1E);

// Words laid out from one byte past an aligned address.
struct OddBytes {
  alignas(8) uint8_t storage[64] = {};
  uint8_t* at = storage + 1;
  void put(size_t offset, uint32_t word) { std::memcpy(at + offset, &word, sizeof word); }
};

TEST(UnitLayout, BindingListEntriesReadTheirStringsFromAnyAddress) {
  OddBytes unit;
  unit.put(0, 2);                    // two entries
  unit.put(4, 10), unit.put(8, 2);   // class 10 with two strings
  unit.put(12, 20), unit.put(16, 24);
  unit.put(20, 30), unit.put(24, 1);  // class 30 with one
  unit.put(28, 40);
  EXPECT_EQ(reinterpret_cast<const QBBindingListData*>(unit.at)->entryCount, 2u);
  const auto* first = reinterpret_cast<const QBBindingListEntry*>(unit.at + 4);
  EXPECT_EQ(first->classString, 10u);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(first->bindingString(0), 20u);
  EXPECT_EQ(first->bindingString(1), 24u);
  const auto* second = reinterpret_cast<const QBBindingListEntry*>(unit.at + 4 + first->size());
  EXPECT_EQ(second->classString, 30u);
  EXPECT_EQ(second->bindingString(0), 40u);
}

TEST(UnitLayout, ACanonicalStringHandsOutACopyOfItsLocalizedString) {
  OddBytes unit;
  unit.put(0, 8);                            // the canonical text
  unit.put(4, 12), unit.put(8, 16), unit.put(12, Quaybell::LocalizedString::kFlagAllValuesEqual);
  const auto* canonical = reinterpret_cast<const Quaybell::CanonicalString*>(unit.at);
  const Quaybell::LocalizedString localized = canonical->getLocalizedString();
  EXPECT_EQ(canonical->canonical, 8u);
  EXPECT_EQ(localized.localizations, 12u);
  EXPECT_EQ(localized.values, 16u);
  EXPECT_TRUE(localized.isSingleForm());
  EXPECT_FALSE(localized.isDefaultOnly());
}

}  // namespace
