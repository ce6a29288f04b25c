// Application serial numbers, as far as the base utilities use them.
#include "Quaybell/base/QBASN.h"

#include "ValueTestSupport.h"

#include <gtest/gtest.h>

using namespace basetest;

namespace {

TEST(QBASN, PartsOfSerialNumbersAndOfOtherValues) {
  // Create hands over a reference, which kr::adopt takes into the Ref.
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0x12, 0x3456));
  ASSERT_NE(asn.get(), nullptr);
  EXPECT_EQ(KRGetTypeID(asn.get()), _QBASNGetTypeID());
  EXPECT_EQ(kr::utf8(kr::adopt(KRCopyTypeIDDescription(_QBASNGetTypeID())).get()), "QBASN");

  struct Case {
    const char* name;
    Value value;
    bool ok;
    uint32_t high, low;
  } cases[] = {
      {"serial number", asn.get(), true, 0x12, 0x3456},
      {"null", nullptr, false, 0, 0},
      {"a string", str("ASN"), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at 99, which no case expects, so the zeros checked for null and for a
    // string show that a failed call still writes them.
    uint32_t high = 99, low = 99;
    EXPECT_EQ(_QBASNExtractHighAndLowParts(c.value, &high, &low) != 0, c.ok);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(low, c.low);
    uint32_t onlyLow = 99;
    // The high output may be null; the low part must arrive all the same.
    EXPECT_EQ(_QBASNExtractHighAndLowParts(c.value, nullptr, &onlyLow) != 0, c.ok);
    EXPECT_EQ(onlyLow, c.low);
  }
}

TEST(QBASN, EqualByBothParts) {
  kr::Ref<QBASNRef> a = kr::adopt(_QBASNCreate(nullptr, 1, 2)), b = kr::adopt(_QBASNCreate(nullptr, 1, 2));
  // The same numbers in swapped places, so a comparison that ignored position would wrongly match.
  kr::Ref<QBASNRef> c = kr::adopt(_QBASNCreate(nullptr, 2, 1));
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  // Equal values must hash alike; unequal ones may collide, so c's hash goes unchecked.
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  EXPECT_FALSE(KREqual(a.get(), c.get()));
}

}  // namespace
