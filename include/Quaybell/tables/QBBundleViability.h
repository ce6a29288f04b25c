// QBBundleViability.h — whether a registered bundle can be offered at all:
// whether its unit is complete, whether its executable can run on this
// machine and system, whether it lies in a usable place and supports the
// current region, and the enumeration of the viable bundles of a class.
//
// Every predicate reads units only (the bundle's, its plug-ins', its
// container's, its stored Info dictionary) and changes nothing; each answers
// its "no" (false, or 0) for a missing database or data. The format,
// location and version predicates allocate nothing and take constant time;
// they may be called from any thread while the store stays mapped. The
// machine's facts (CPU type, Haswell support) and the current system versions
// are read once per process.
#pragma once

#include <functional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;
struct QBContext;

// The block of the enumeration of viable bundles.
using QBViableBundleVisitor = std::function<void(QBBundleID unit, const QBBundleData* data, bool* stop)>;

QB_EXTERN_C_BEGIN

// Whether the bundle must be registered again: one without executable or
// Info dictionary (except a first-party applet in /Library), or one with a
// plug-in without entitlements (except first-party plug-ins and legacy
// "Reelhook" plug-ins of this platform).
QB_EXPORT Boolean _QBBundleDataIsIncomplete(_QBDatabase* db, const QBBundleData* data);
// kQBBundleItemHasUnsupportedFormat (0x400000) when the bundle cannot run
// here (its slices, its system versions, its platform, its wrapping), else 0.
QB_EXPORT QBBundleItemFlags _QBBundleDataGetUnsupportedFormatFlag(_QBDatabase* db, const QBBundleData* data);
// In the trash, a backup snapshot or generational storage, or on a
// translocation mount.
QB_EXPORT Boolean _QBBundleDataIsInUnsupportedLocation(_QBDatabase* db, const QBBundleData* data);
// Whether the bundle's supported regions ("QBSupportedRegions", an array)
// hold the country code, the current locale's when none is given; true for
// a bundle that lists none (or lists them in another form) and when no
// country code can be had.
QB_EXPORT Boolean _QBBundleDataIsRegionSupported(_QBDatabase* db, const QBBundleData* data, KRStringRef countryCode);
// The version bounds: null bounds allow every system, equal versions are
// allowed. Bundles for WenOS (minimum-version platform 2; platform 2 or 6 for
// the executable's minimum) are compared with the WenOS-application
// compatibility version.
QB_EXPORT Boolean _QBBundleDataMinSystemVersionAllowsCurrentSystem(const QBBundleData* data);
QB_EXPORT Boolean _QBBundleDataMaxSystemVersionAllowsCurrentSystem(const QBBundleData* data);
QB_EXPORT Boolean _QBBundleDataExecMinOSVersionAllowsCurrentSystem(const QBBundleData* data);
// Whether the bundle's container exists and is not local.
QB_EXPORT Boolean _QBBundleDataMayBeOnNetwork(_QBDatabase* db, const QBBundleData* data);
// Whether the bundle names a primary icon or lists icon files.
QB_EXPORT Boolean _QBBundleDataHasIcon(_QBDatabase* db, QBBundleID unit, const QBBundleData* data);

// Refreshes the containers' states, then calls block for every bundle of the
// class (0: any) whose location and format are supported and whose container
// is mounted, in store order, until it sets stop. The refresh's status when
// it fails (nothing is visited), else 0. A missing context or block is an
// assertion failure.
[[nodiscard]] QB_EXPORT OSStatus _QBEnumerateViableBundlesOfClass(QBContext* context, QBBundleClass bundleClass,
                                                                  const QBViableBundleVisitor& block);

QB_EXTERN_C_END
