// The default-application category table and its lookups.
#include "binding/QBDefaultAppCategory.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "Quaybell/types/JWTypeFunctions.h"
#include "base/QBAssertions.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace {

// Holds the constant table of default-application categories and finds the category for a name, a
// type identifier or a claimed scheme or content type. Three of the lookups share findRow, which
// returns the first row that a given matching function accepts. Masks give each category a bit of
// its own, and the last block offers the step from type identifier to mask through
// BindingServices. A category's number is its row position plus one, so the rows must stay in
// numeric order.
const QBDefaultAppSubordinateClaim kWebBrowserSubordinateClaims[] = {
    {kQBDefaultAppSubordinateClaimURLScheme, "https", 0},
    {kQBDefaultAppSubordinateClaimURLScheme, "http", 0},
    {kQBDefaultAppSubordinateClaimContentType, "public.html", 1},
};
const QBDefaultAppSubordinateClaim kMailClientSubordinateClaims[] = {
    {kQBDefaultAppSubordinateClaimURLScheme, "mailto", 0},
};

// Exact equality of the UTF-8 bytes, read where the strings keep them (no
// copy, no allocation).
bool equalsExactly(KRStringRef a, KRStringRef b) { return a && b && kr::utf8(a) == kr::utf8(b); }

// Whether the string's UTF-8 bytes are exactly `value`.
bool utf8Equals(KRStringRef string, const char* value) { return string && kr::utf8(string) == std::string_view(value); }

// The matcher is a plain function pointer, so a lambda passed here cannot capture anything; kind
// and string are handed through as arguments instead. Matchers that ignore kind are given 0.
const QBDefaultAppCategoryInfo* findRow(bool (*matches)(const QBDefaultAppCategoryInfo&, uint8_t, KRStringRef),
                                        uint8_t kind, KRStringRef string) {
  if (!string) return nullptr;
  const QBDefaultAppCategoryInfo* rows = Quaybell::DefaultAppCategories::table();
  for (size_t i = 0; i < Quaybell::DefaultAppCategories::kCount; ++i) {
    if (matches(rows[i], kind, string)) return &rows[i];
  }
  return nullptr;
}

bool hasPrimaryClaim(const QBDefaultAppCategoryInfo& row, uint8_t kind, KRStringRef string) {
  for (uint64_t i = 0; i < row.subordinateClaimCount; ++i) {
    const QBDefaultAppSubordinateClaim& claim = row.subordinateClaims[i];
    // Both kind and value must match: "http" finds the web browser as a scheme but nothing as a
    // content type. "public.html" is marked secondary, so it does not lead back to the category.
    if (claim.kind == kind && !claim.secondary && utf8Equals(string, claim.value)) return true;
  }
  return false;
}

}  // namespace

namespace Quaybell::DefaultAppCategories {

const QBDefaultAppCategoryInfo* table() noexcept {
  // A local static is built on the first call, so the table is ready even for code that runs
  // during static initialization. std::size keeps the counts in step with the claim arrays.
  static const QBDefaultAppCategoryInfo rows[kCount] = {
      {kQBDefaultAppCategoryWebBrowser, KRSTR("com.orvane.default-app.web-browser"),
       KRSTR("com.orvane.Quaybell.DefaultAppCategory.WebBrowser"), 0, &BundleIsWebBrowserCandidate,
       kWebBrowserSubordinateClaims, std::size(kWebBrowserSubordinateClaims), false},
      {kQBDefaultAppCategoryMailClient, KRSTR("com.orvane.default-app.mail-client"),
       KRSTR("com.orvane.Quaybell.DefaultAppCategory.MailClient"), 0, &BundleIsMailClientCandidate,
       kMailClientSubordinateClaims, std::size(kMailClientSubordinateClaims), false},
  };
  return rows;
}

}  // namespace Quaybell::DefaultAppCategories

const QBDefaultAppCategoryInfo* QBGetDefaultAppCategoryInfoForCategory(QBDefaultAppCategory category) {
  // This test has to come before the indexing below, because the category is unsigned and 0 - 1
  // would wrap to a huge index. Category 1 gives row 0 and category 2 gives row 1.
  if (category != kQBDefaultAppCategoryWebBrowser && category != kQBDefaultAppCategoryMailClient) {
    char description[64];
    snprintf(description, sizeof description, "Category %llu is out of range", (unsigned long long)category);
    Quaybell::raiseAssertionFailure(
        "const struct QBDefaultAppCategoryInfo *QBGetDefaultAppCategoryInfoForCategory(QBDefaultAppCategory)",
        "QBDefaultAppsCore:326", description);
  }
  return &Quaybell::DefaultAppCategories::table()[category - 1];
}

KRStringRef QBDefaultAppCategoryCopyName(QBDefaultAppCategory category) {
  switch (category) {
    case kQBDefaultAppCategoryInvalid:
      return KRSTR("QBDefaultAppCategoryInvalid");
    case kQBDefaultAppCategoryWebBrowser:
      return KRSTR("QBDefaultAppCategoryWebBrowser");
    case kQBDefaultAppCategoryMailClient:
      return KRSTR("QBDefaultAppCategoryMailClient");
    default:
      break;
  }
  char description[64];
  snprintf(description, sizeof description, "bogus app category %lu", (unsigned long)category);
  Quaybell::raiseAssertionFailure("RZString *QBDefaultAppCategoryCopyName(QBDefaultAppCategory)",
                                  "QBDefaultAppsCore:374", description);
}

QBDefaultAppCategory QBDefaultAppCategoryGetFromName(KRStringRef name) {
  if (equalsExactly(name, KRSTR("QBDefaultAppCategoryWebBrowser"))) return kQBDefaultAppCategoryWebBrowser;
  if (equalsExactly(name, KRSTR("QBDefaultAppCategoryMailClient"))) return kQBDefaultAppCategoryMailClient;
  return kQBDefaultAppCategoryInvalid;
}

uint64_t QBDefaultAppCategoryMaskForCategory(QBDefaultAppCategory category) noexcept {
  // Category 1 gives 0x2 and category 2 gives 0x4; bit 0 stays unused because 0 means no category.
  // The modulo keeps the shift below 64, where it is defined, so categories 64 apart share a bit.
  return category == 0 ? 0 : uint64_t(1) << (category % 64);
}

QBDefaultAppCategory QBDefaultAppCategoryForMask(uint64_t mask) noexcept {
  // Takes the lowest set bit, so 0x4 gives 2, while a combined mask of 0x6 gives just 1. Zero is
  // handled apart because __builtin_ctzll is undefined for it.
  return mask == 0 ? 0 : QBDefaultAppCategory(__builtin_ctzll(mask));
}

const QBDefaultAppCategoryInfo* QBDefaultAppCategoryGetInfoFromTypeIdentifier(KRStringRef string) {
  return findRow([](const QBDefaultAppCategoryInfo& row, uint8_t, KRStringRef s) {
    return equalsExactly(row.typeIdentifier, s);
  }, 0, string);
}

const QBDefaultAppCategoryInfo* QBDefaultAppCategoryGetInfoForSubordinateClaim(uint8_t kind, KRStringRef string) {
  return findRow(&hasPrimaryClaim, kind, string);
}

const QBDefaultAppCategoryInfo* QBDefaultAppCategoryGetInfoForTypeIdentifierOrSubordinateTypeIdentifier(
    KRStringRef string) {
  return findRow([](const QBDefaultAppCategoryInfo& row, uint8_t, KRStringRef s) {
    // With the present table only the first test can succeed, since the one content-type claim,
    // "public.html", is secondary. A primary content-type claim added to a row would be found here
    // without further change.
    return equalsExactly(row.typeIdentifier, s) || hasPrimaryClaim(row, kQBDefaultAppSubordinateClaimContentType, s);
  }, 0, string);
}

bool QBIdentifierIsDefaultAppTypeIdentifier(KRStringRef string) {
  if (!string) return false;
  // The parent identifier has no row of its own, so it needs this separate test, and the row
  // lookups return null for it.
  if (utf8Equals(string, kQBDefaultAppCategoryParentTypeIdentifier)) return true;
  const QBDefaultAppCategoryInfo* rows = Quaybell::DefaultAppCategories::table();
  for (size_t i = 0; i < Quaybell::DefaultAppCategories::kCount; ++i) {
    // Uses the type system's equality, not the byte comparison of the row lookups, so a yes here
    // does not promise that QBDefaultAppCategoryGetInfoFromTypeIdentifier finds a row.
    if (JWTypeEqual(string, rows[i].typeIdentifier)) return true;
  }
  return false;
}

namespace {

// The records ask which category a default-apps claim's type names.
void installCategoryMask() {
  Quaybell::BindingServices bodies = Quaybell::bindingServices();
  bodies.QBDefaultAppCategoryMaskForTypeIdentifier = [](KRStringRef typeIdentifier) -> uint64_t {
    const QBDefaultAppCategoryInfo* info = QBDefaultAppCategoryGetInfoFromTypeIdentifier(typeIdentifier);
    return info ? QBDefaultAppCategoryMaskForCategory(info->category) : 0;
  };
  Quaybell::Hooks<Quaybell::BindingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installDefaultAppCategory() {
  ::installCategoryMask();
}
