// QBBundleUserActivitySupport.h — the activity types a bundle can continue:
// keeping binding map 10 in step with a bundle's declared types, the types
// and approved associated domains as sets, whether a bundle may be chosen to
// continue an activity, and the order in which candidates are tried.
//
// What it guarantees:
// - Types are bound as written (no case folding); a bundle declaring a type
//   twice is bound once. Activating and deactivating change the store: they
//   run inside the daemon's writes (or a process owning its database); the
//   rest only reads.
// - A bundle is never selected when restricted, launch-disabled, of an
//   unsupported format, without a node, or quarantined and not approved by
//   the user (a quarantine that cannot be read counts as not approved).
// - The order: local before network volumes, then (same identifier) the
//   higher version, then the later registration; missing bundle data is a
//   programming error.
#pragma once

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// Owned sets, or null (a missing argument, no array, no string).
QB_EXPORT KRSetRef _QBBundleCopyUserActivityTypes(_QBDatabase* db, QBBundleID unit, const QBBundleData* data);
QB_EXPORT KRSetRef _QBBundleCopyUserActivityDomainNames(_QBDatabase* db, QBBundleID unit, const QBBundleData* data);
// -50 for a missing argument, else 0.
QB_NODISCARD QB_EXPORT OSStatus _QBBundleActivateBindingsForUserActivityTypes(_QBDatabase* db, QBBundleID unit,
                                                                              const QBBundleData* data);
QB_NODISCARD QB_EXPORT OSStatus _QBBundleDeactivateBindingsForUserActivityTypes(_QBDatabase* db, QBBundleID unit,
                                                                                const QBBundleData* data);
QB_EXPORT Boolean _QBBundleCouldBeSelectedForActivityContinuation(_QBDatabase* db, QBBundleID unit,
                                                                  const QBBundleData* data, KRStringRef activityType);
// -1 when a comes first, 1 when b does, 0 when neither.
QB_EXPORT KRComparisonResult _QBBundleCompareForActivityContinuationSuitability(_QBDatabase* db, const QBBundleData* a,
                                                                               const QBBundleData* b);

QB_EXTERN_C_END
