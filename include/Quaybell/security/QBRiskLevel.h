// QBRiskLevel.h — download risk levels, their category names and the risk
// level of a file type under the download risk policy.
//
// A level runs from 0 (safe) to 6 (unsafe executable); 2 (unknown) is the
// default of every lookup. The policy is loaded once per process, on the
// first query, and read without locks afterwards; every function may be
// called from any thread.
#pragma once

#include <cstdint>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

typedef int64_t QBRiskLevel;

enum : QBRiskLevel {
  kQBRiskLevelSafe = 0,
  kQBRiskLevelNeutral = 1,
  kQBRiskLevelUnknown = 2,
  kQBRiskLevelMayContainUnsafeExecutable = 3,
  kQBRiskLevelHasRedirectedBinding = 4,
  kQBRiskLevelContainsUnsafeExecutable = 5,
  kQBRiskLevelUnsafeExecutable = 6,
};

QB_EXTERN_C_BEGIN

// The category names, by level.
QB_EXPORT extern const KRStringRef kQBRiskCategorySafe;                       // "QBRiskCategorySafe"
QB_EXPORT extern const KRStringRef kQBRiskCategoryNeutral;                    // "QBRiskCategoryNeutral"
QB_EXPORT extern const KRStringRef kQBRiskCategoryUnknown;                    // "QBRiskCategoryUnknown"
QB_EXPORT extern const KRStringRef kQBRiskCategoryMayContainUnsafeExecutable;  // "QBRiskCategoryMayContainUnsafeExecutable"
QB_EXPORT extern const KRStringRef kQBRiskCategoryHasRedirectedBinding;       // "QBRiskCategoryHasRedirectedBinding"
QB_EXPORT extern const KRStringRef kQBRiskCategoryContainsUnsafeExecutable;   // "QBRiskCategoryContainsUnsafeExecutable"
QB_EXPORT extern const KRStringRef kQBRiskCategoryUnsafeExecutable;           // "QBRiskCategoryUnsafeExecutable"

// The category name of a level (borrowed): a negative level has the unknown
// category, a level above 6 the unsafe-executable one.
QB_EXPORT KRStringRef _QBGetRiskCategoryForLevel(QBRiskLevel level);

// The risk level of a type identifier, or, without one, of every type whose
// filename-extension tags hold the extension, together with the extension's
// own level: the largest of 2 and those levels. Either argument may be NULL.
// 6 when the policy could not be loaded.
QB_EXPORT QBRiskLevel _QBGetFileTypeRiskLevel(KRStringRef typeIdentifier, KRStringRef extension);

QB_EXTERN_C_END
