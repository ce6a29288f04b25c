// QBBundleArchitectures.h — the architectures of a registered bundle in the
// order launching prefers them, and the ordering of CPU types behind it. The
// machine's own type, _QBGetCPUType, is a platform answer of the base
// utilities (Quaybell/base/QBPlatformQueries.h).
//
// The score is a constant-time table look-up; the lists are new arrays of
// architecture names, made from the unit's slice mask or its Info
// dictionary's priority list, read without changing the store.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// The preference of a CPU type, lower first: arm64 1, x86-64 2, x86 3,
// ppc64 4, ppc 5, arm 6, any other 0xFFFFFFFF (compared unsigned, so other
// types sort last).
QB_EXPORT uint32_t _QBScoreCPUType(int32_t type);
// The machine's architecture name from its CPU type: "arm64", "x86_64" or
// "armv7" (borrowed, immortal); NULL for any other type. Worked out once per
// process.
QB_EXPORT KRStringRef _QBGetCPUArchitecture(void);
// The priority list itself (retained) when there is one; otherwise a new
// array of the names of the bundle's slices, in the slice mask's enumeration
// order sorted by _QBScoreCPUType, stable ("x86_64", "arm64", "ppc64",
// "i386", "ppc", and the 32-bit ARM names by subtype; slices without a name
// are left out). Owned; NULL without data and list.
QB_EXPORT KRArrayRef _QBBundleCopyArchitectures_Common(const QBBundleData* data, KRArrayRef priorityList);
// The same over the unit, with "QBArchitecturePriority" of its Info
// dictionary as the list when its content flags say it has one and it is an
// array (a value of another type is ignored). Owned; NULL for no database,
// unit 0 or a missing unit.
QB_EXPORT KRArrayRef _QBBundleCopyArchitecturesAvailable(_QBDatabase* db, QBBundleID unit);

QB_EXTERN_C_END
