// JWTypeConformance.h — the conformance graph of declared types: the
// ancestors search (up through each type's parents), the descendants search
// (down to the active units that name a type as parent), conformance of two
// units with its cache and of two identifiers, the pedigree of a type, and
// the related-type and tag sets.
//
// What a search guarantees:
// - It follows active declarations only: a parent identifier resolves to its
//   active unit (one without is skipped) and a child is a conformance entry
//   (unit | 3) of an active unit.
// - It visits the start first (depth 0) and each unit at most once (the
//   visited set: cycles end, a unit reachable on two paths is visited on the
//   first), depth first, never deeper than its limit (32 when negative).
// - It keeps its state in the caller's parameter block, reads the mapped store
//   only and may run on any thread. The visited set is a small inline array
//   (growing on the heap only past 64 units).
// - Conformance answers are cached per database without a lock
//   (Quaybell/types/JWTypeLookup.h), emptied with every change of the type
//   declarations.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/types/JWTypeData.h"

#include <cstdint>

struct QBContext;

// The state handed to each visit.
struct JWTypeSearchInfo {
  _QBDatabase* db;
  void* context;  // the caller's
  JWTypeID unit;
  const _JWTypeData* data;
  int64_t depth;  // 0 for the start
};

// A visit's callback: true ends the search with this type.
typedef bool (*JWTypeSearchCallback)(const JWTypeSearchInfo* info);

namespace Quaybell::Types {
class VisitedUnits;
}

// The parameter block of one search.
struct JWTypeSearchPB {
  Quaybell::Types::VisitedUnits* visited;
  JWTypeSearchInfo info;  // the current type
  JWTypeSearchCallback callback;
  int64_t depth;
  int64_t depthLimit;
};

// The depth limit of the searches that name none.
inline constexpr int64_t kJWTypeSearchDefaultDepthLimit = 32;

QB_EXTERN_C_BEGIN

// ---- The two searches ---------------------------------------------------------------

// Ancestors: the unit of the type at which the callback ended the search, or
// NULL; *outUnit (optional) receives its unit.
QB_EXPORT const _JWTypeData* _JWTypeSearchConformsToTypesCommon(_QBDatabase* db, JWTypeID unit, int64_t depthLimit,
                                                                JWTypeSearchCallback callback, void* context,
                                                                JWTypeID* outUnit);
QB_EXPORT const _JWTypeData* _JWTypeSearchConformsToTypes(_QBDatabase* db, JWTypeID unit,
                                                          JWTypeSearchCallback callback, void* context,
                                                          JWTypeID* outUnit);
// Descendants: the start's data (and unit) when the callback ended the
// search anywhere, else NULL.
QB_EXPORT const _JWTypeData* _JWTypeSearchConformingTypesCommon(_QBDatabase* db, JWTypeID unit, int64_t depthLimit,
                                                                JWTypeSearchCallback callback, void* context,
                                                                JWTypeID* outUnit);
QB_EXPORT const _JWTypeData* _JWTypeSearchConformingTypes(_QBDatabase* db, JWTypeID unit,
                                                          JWTypeSearchCallback callback, void* context,
                                                          JWTypeID* outUnit);

// The callbacks of the searches: the visited unit equals the unit given as
// context (a JWTypeID*); adds the visited identifier's text to the mutable set
// given as context, never ending the search.
QB_EXPORT bool _JWTypeSearchEqual(const JWTypeSearchInfo* info);
QB_EXPORT bool _JWTypeAddToSet(const JWTypeSearchInfo* info);

// ---- Conformance -------------------------------------------------------------------

// A is B, or B is among A's ancestors (depth 32); cached.
QB_EXPORT Boolean _JWTypeConformsTo(_QBDatabase* db, JWTypeID a, JWTypeID b);
// Whether identifier A conforms to identifier B: equal texts (any case) do;
// two valid declared identifiers are answered from the database; dynamic and
// other identifiers through the type records.
QB_EXPORT Boolean JWTypeConformsTo(KRStringRef a, KRStringRef b);

// ---- Sets ------------------------------------------------------------------------------

// A new immutable set (owned) of the identifiers the unit conforms to, its
// own included (lower-case texts).
QB_EXPORT KRSetRef _JWTypeGetPedigreeInternal(QBContext* context, JWTypeID unit, const _JWTypeData* data);
// New mutable sets (owned, texts compared without case) of the identifiers
// that the given ones conform to, or that conform to them; each declared
// identifier is in its own result. NULL when the set cannot be made.
QB_EXPORT KRMutableSetRef _JWTypeSetCopyConformsToTypeSet(_QBDatabase* db, KRSetRef identifiers,
                                                          Boolean allDeclarations);
QB_EXPORT KRMutableSetRef _JWTypeSetCopyConformingTypeSet(_QBDatabase* db, KRSetRef identifiers,
                                                          Boolean allDeclarations);
// A new mutable set (owned) of the identifiers' tags of the class (dynamic
// identifiers' own, declared ones' active tags; ancestors not consulted),
// compared without case for case-insensitive classes; NULL when empty.
QB_EXPORT KRMutableSetRef _JWTypeSetCopyTagSet(_QBDatabase* db, KRSetRef identifiers, KRStringRef tagClass);

QB_EXTERN_C_END

// The block forms: block(unit, data, depth, stop) for each visit; the
// search ends when the block sets stop.
using JWTypeSearchBlock = VXBlock<void(JWTypeID unit, const _JWTypeData* data, int64_t depth, bool* stop)>;

QB_EXTERN_C_BEGIN
QB_EXPORT const _JWTypeData* _JWTypeSearchConformsToTypesWithBlock(_QBDatabase* db, JWTypeID unit,
                                                                   int64_t depthLimit, JWTypeID* outUnit,
                                                                   JWTypeSearchBlock block);
QB_EXPORT const _JWTypeData* _JWTypeSearchConformingTypesWithBlock(_QBDatabase* db, JWTypeID unit,
                                                                   int64_t depthLimit, JWTypeID* outUnit,
                                                                   JWTypeSearchBlock block);
QB_EXTERN_C_END
