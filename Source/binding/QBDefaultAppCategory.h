// QBDefaultAppCategory.h — the default-application categories: the web
// browser and the mail client. A constant table names, per category, the
// type identifier under which the user's choice is stored as an ordinary
// handler preference, and the URL schemes and content types whose handlers
// follow the category (its subordinate claims).
//
// What it guarantees:
// - The table is constant, has exactly two rows (category 1, then 2) and is
//   read without locks from any thread.
// - Lookups allocate nothing, search in table order and then claim order,
//   and never match a secondary claim or a claim of an unknown kind.
// - Asking for the row or the name of a category out of range is a
//   programming error: the assertion failure, never a wrong row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

typedef uint64_t QBDefaultAppCategory;
enum : QBDefaultAppCategory {
  kQBDefaultAppCategoryInvalid = 0,
  kQBDefaultAppCategoryWebBrowser = 1,
  kQBDefaultAppCategoryMailClient = 2,
};

// Kinds of a subordinate claim; other values are skipped everywhere.
enum : uint8_t {
  kQBDefaultAppSubordinateClaimURLScheme = 0,
  kQBDefaultAppSubordinateClaimContentType = 1,
};

struct QBDefaultAppSubordinateClaim {
  uint8_t kind;
  const char* value;
  // A secondary claim follows the category when it is set or removed, but
  // never identifies the category.
  uint8_t secondary;
};

// Whether a bundle can be the category's default: (database, bundle unit,
// bundle data, the bundle's entitlements or null, flag).
typedef bool (*QBDefaultAppCandidateTest)(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                          KRDictionaryRef entitlements, int8_t flag);

struct QBDefaultAppCategoryInfo {
  QBDefaultAppCategory category;
  KRStringRef typeIdentifier;
  KRStringRef name;
  uint64_t eligibilityDomain;
  QBDefaultAppCandidateTest candidateTest;
  const QBDefaultAppSubordinateClaim* subordinateClaims;
  uint64_t subordinateClaimCount;
  // When set, evaluation asks the eligibility domain before it adds a
  // user's weak binding for the category.
  bool eligibilityGate;
};

// The common parent of the category type identifiers.
inline constexpr const char* kQBDefaultAppCategoryParentTypeIdentifier = "com.orvane.default-app-category";

// The row of category 1 or 2; any other value: the assertion failure.
const QBDefaultAppCategoryInfo* QBGetDefaultAppCategoryInfoForCategory(QBDefaultAppCategory category);
// Calls the block for row 1, then row 2 unless the block set *stop.
template <typename Block>
void QBEnumerateDefaultAppCategories(Block&& block);
// "QBDefaultAppCategoryInvalid", "…WebBrowser", "…MailClient" for 0, 1, 2;
// a larger value: the assertion failure. Not owned (constant strings).
KRStringRef QBDefaultAppCategoryCopyName(QBDefaultAppCategory category);
// The inverse of the name, exact and case-sensitive; anything else is 0.
QBDefaultAppCategory QBDefaultAppCategoryGetFromName(KRStringRef name);
uint64_t QBDefaultAppCategoryMaskForCategory(QBDefaultAppCategory category) noexcept;
QBDefaultAppCategory QBDefaultAppCategoryForMask(uint64_t mask) noexcept;

// The row whose category type identifier equals the string exactly.
const QBDefaultAppCategoryInfo* QBDefaultAppCategoryGetInfoFromTypeIdentifier(KRStringRef string);
// The first row with a non-secondary claim of that kind whose value equals
// the string's UTF-8 bytes.
const QBDefaultAppCategoryInfo* QBDefaultAppCategoryGetInfoForSubordinateClaim(uint8_t kind, KRStringRef string);
// Per row: the row when its type identifier equals the string, else when
// one of its non-secondary content-type claims does.
const QBDefaultAppCategoryInfo* QBDefaultAppCategoryGetInfoForTypeIdentifierOrSubordinateTypeIdentifier(
    KRStringRef string);
// The common parent (exact), or type-identifier-equal to either category
// type identifier.
bool QBIdentifierIsDefaultAppTypeIdentifier(KRStringRef string);

// The candidate tests of the two rows (QBDefaultAppsCore.cpp): the web
// browser handles "https", "http" and "public.html"; the mail client
// handles "mailto".
bool BundleIsWebBrowserCandidate(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                 KRDictionaryRef entitlements, int8_t flag);
bool BundleIsMailClientCandidate(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                 KRDictionaryRef entitlements, int8_t flag);

namespace Quaybell::DefaultAppCategories {
// Both rows, in table order.
const QBDefaultAppCategoryInfo* table() noexcept;
inline constexpr size_t kCount = 2;
}  // namespace Quaybell::DefaultAppCategories

template <typename Block>
void QBEnumerateDefaultAppCategories(Block&& block) {
  const QBDefaultAppCategoryInfo* rows = Quaybell::DefaultAppCategories::table();
  bool stop = false;
  for (size_t i = 0; i < Quaybell::DefaultAppCategories::kCount && !stop; ++i) block(&rows[i], &stop);
}
