// The default-application category table: masks and names both ways, the
// lookups by type identifier and by claim (secondary claims and other
// capitals find nothing), and the assertion failures of categories out of
// range.
#include <gtest/gtest.h>

#include <vector>

#include "Kelvane/KRString.h"
#include "binding/QBDefaultAppCategory.h"

namespace {

// KRStringCreateWithCString hands back an owned string and adopt takes over that ownership, so a
// temporary such as str("x").get() stays valid to the end of the full expression it is used in.
kr::Ref<KRStringRef> str(const char* text) {
  return kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8));
}

// A lookup that finds nothing gives null, which becomes 0 here. No row has category 0, so the
// expectation tables can write 0 for "no row".
QBDefaultAppCategory categoryOf(const QBDefaultAppCategoryInfo* row) { return row ? row->category : 0; }

TEST(DefaultAppCategoryTest, MasksAndNamesGoBothWays) {
  struct Case {
    uint64_t mask;
    QBDefaultAppCategory category;
  };
  // The lowest set bit decides: 6 is binary 110, with bits 1 and 2 set, and gives 1. An empty mask
  // gives 0, and bit 63 is the highest that a 64-bit mask can hold.
  for (const Case& c : std::vector<Case>{{0, 0}, {6, 1}, {4, 2}, {2, 1}, {uint64_t(1) << 63, 63}}) {
    EXPECT_EQ(QBDefaultAppCategoryForMask(c.mask), c.category) << c.mask;
  }
  EXPECT_EQ(QBDefaultAppCategoryMaskForCategory(0), 0u);
  EXPECT_EQ(QBDefaultAppCategoryMaskForCategory(2), 4u);
  // The shift count wraps at 64: 65 leaves 1, and 1 shifted by 1 is 2. Category 0 is the exception
  // above, with an empty mask instead of bit 0.
  EXPECT_EQ(QBDefaultAppCategoryMaskForCategory(65), 2u);

  for (QBDefaultAppCategory c : {0, 1, 2}) {
    EXPECT_EQ(QBDefaultAppCategoryGetFromName(QBDefaultAppCategoryCopyName(c)), c);
  }
  // Names compare exactly, so the lower-case spelling is unknown. Unknown and null names both give
  // 0, the same value as category 0 itself.
  EXPECT_EQ(QBDefaultAppCategoryGetFromName(str("qbdefaultappcategorywebbrowser").get()), 0u);
  EXPECT_EQ(QBDefaultAppCategoryGetFromName(nullptr), 0u);
}

TEST(DefaultAppCategoryTest, TheTableHasTwoRowsInOrderAndEnumerationStops) {
  // The rows are dereferenced without a null check because this lookup stops the process for a
  // category out of range instead of returning null.
  const QBDefaultAppCategoryInfo* browser = QBGetDefaultAppCategoryInfoForCategory(1);
  const QBDefaultAppCategoryInfo* mail = QBGetDefaultAppCategoryInfoForCategory(2);
  EXPECT_EQ(browser->category, 1u);
  EXPECT_EQ(KRStringCompare(browser->typeIdentifier, str("com.orvane.default-app.web-browser").get(), 0),
            kKRCompareEqualTo);
  EXPECT_EQ(browser->subordinateClaimCount, 3u);
  EXPECT_EQ(mail->category, 2u);
  EXPECT_EQ(mail->subordinateClaimCount, 1u);

  std::vector<QBDefaultAppCategory> seen;
  QBEnumerateDefaultAppCategories([&](const QBDefaultAppCategoryInfo* row, bool*) { seen.push_back(row->category); });
  EXPECT_EQ(seen, (std::vector<QBDefaultAppCategory>{1, 2}));
  seen.clear();
  // The row is recorded before stop is set, so category 1 is seen and the enumeration ends before
  // category 2.
  QBEnumerateDefaultAppCategories([&](const QBDefaultAppCategoryInfo* row, bool* stop) {
    seen.push_back(row->category);
    *stop = true;
  });
  EXPECT_EQ(seen, (std::vector<QBDefaultAppCategory>{1}));
}

TEST(DefaultAppCategoryTest, LookupsFindPrimaryClaimsExactly) {
  struct Case {
    const char* text;
    // The expected category from each of the four lookups, with 0 for no row.
    QBDefaultAppCategory byType, byScheme, byContentType, byTypeOrSubordinate;
  };
  const std::vector<Case> cases = {
      {"com.orvane.default-app.web-browser", 1, 0, 0, 1},
      {"com.orvane.default-app.mail-client", 2, 0, 0, 2},
      {"https", 0, 1, 0, 0},
      {"http", 0, 1, 0, 0},
      {"HTTPS", 0, 0, 0, 0},
      {"mailto", 0, 2, 0, 0},
      // A secondary claim follows the category but never identifies it.
      {"public.html", 0, 0, 0, 0},
      {"COM.ORVANE.DEFAULT-APP.WEB-BROWSER", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> s = str(c.text);
    EXPECT_EQ(categoryOf(QBDefaultAppCategoryGetInfoFromTypeIdentifier(s.get())), c.byType) << c.text;
    // The same text is asked as a URL scheme and then as a content type, because the kind is part
    // of the match: "https" finds the browser row as a scheme and nothing as a content type.
    EXPECT_EQ(categoryOf(QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimURLScheme,
                                                                        s.get())),
              c.byScheme)
        << c.text;
    EXPECT_EQ(categoryOf(QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimContentType,
                                                                        s.get())),
              c.byContentType)
        << c.text;
    EXPECT_EQ(categoryOf(QBDefaultAppCategoryGetInfoForTypeIdentifierOrSubordinateTypeIdentifier(s.get())),
              c.byTypeOrSubordinate)
        << c.text;
    // An unknown kind matches nothing.
    EXPECT_EQ(QBDefaultAppCategoryGetInfoForSubordinateClaim(7, s.get()), nullptr);
  }
  EXPECT_EQ(QBDefaultAppCategoryGetInfoFromTypeIdentifier(nullptr), nullptr);
}

TEST(DefaultAppCategoryTest, DefaultAppTypeIdentifiers) {
  // The parent type has no row of its own in the table but still counts as a default-app type.
  EXPECT_TRUE(QBIdentifierIsDefaultAppTypeIdentifier(str("com.orvane.default-app-category").get()));
  EXPECT_TRUE(QBIdentifierIsDefaultAppTypeIdentifier(str("com.orvane.default-app.mail-client").get()));
  // Type identifiers compare without regard to case.
  EXPECT_TRUE(QBIdentifierIsDefaultAppTypeIdentifier(str("COM.ORVANE.DEFAULT-APP.WEB-BROWSER").get()));
  // Only the types of the categories match in other capitals; the parent identifier must match
  // exactly.
  EXPECT_FALSE(QBIdentifierIsDefaultAppTypeIdentifier(str("COM.ORVANE.DEFAULT-APP-CATEGORY").get()));
  EXPECT_FALSE(QBIdentifierIsDefaultAppTypeIdentifier(str("public.html").get()));
  EXPECT_FALSE(QBIdentifierIsDefaultAppTypeIdentifier(nullptr));
}

TEST(DefaultAppCategoryDeathTest, CategoriesOutOfRangeAreProgrammingErrors) {
  // The table covers 1 and 2, so 0 and 3 are the nearest values outside it. EXPECT_DEATH runs each
  // call in a child process, which lets the test go on after the abort.
  EXPECT_DEATH((void)QBGetDefaultAppCategoryInfoForCategory(0), "Category 0 is out of range");
  EXPECT_DEATH((void)QBGetDefaultAppCategoryInfoForCategory(3), "Category 3 is out of range");
  // Names have a wider range than rows: category 0 has passed through CopyName in the round trip
  // above, and 3 is the first value refused.
  EXPECT_DEATH((void)QBDefaultAppCategoryCopyName(3), "bogus app category 3");
}

}  // namespace
