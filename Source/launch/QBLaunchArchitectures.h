// QBLaunchArchitectures.h — which of a bundle's architectures can run on
// this machine and in which order, the architecture to launch with, the
// requested slices a bundle can serve, and whether binary translation would
// make a refused launch possible.
//
// Launching names 32-bit ARM slices by its own table ("armv6" for subtype 6,
// "armv7" for subtypes 9-12 and 14-16), which differs from the names the
// bundle tables give. Everything here reads the mapped database on the
// caller's thread; the host type is the platform's once-only answer.
// The preferred architecture is installed as the records' launch
// architecture service when this code loads.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

// The launch name of a slice, or empty.
std::string_view launchArchitectureNameForSlice(uint64_t sliceValue) noexcept;

// The priority list itself (retained) when given; else the launch names of
// the bundle's slices sorted by _QBScoreCPUType (slices without a name are
// left out). Owned; null without data and list.
KRArrayRef launchCopyArchitecturesOfBundle(const QBBundleData* bundleData, KRArrayRef priority);

// The names that can run on a host of that CPU type, order kept: none of
// "ppc"/"ppc64"; on ARM only "armv6"/"armv7"; on arm64 only "arm64" and,
// unless the bundle requires native execution, "x86_64"; on x86_64 only
// "i386"/"x86_64"; on other hosts none. A name whose minimum version in
// `minimumVersions` is above `systemVersion` is removed. Owned.
KRArrayRef _QBLaunchArchitecturesValidForHost(KRArrayRef names, int32_t hostType, bool requiresNativeExecution,
                                              KRDictionaryRef minimumVersions, QBVersionNumber systemVersion);

// The same for a registered unit on this machine; null for a missing unit
// or a bundle without names. Owned.
KRArrayRef _QBBundleCopyArchitecturesValidOnCurrentSystem(_QBDatabase* db, QBBundleID unit);
// The first valid name, or the user's preferred architecture for the
// bundle when it is valid; null without valid names.
kr::Ref<KRStringRef> _QBBundleGetPreferredLaunchArchitecture(_QBDatabase* db, QBBundleID unit);

// The requested slices (QBSliceInfo) that one of the bundle's slices
// matches, each once; an x86_64 slice does not count on an arm64 host when
// the bundle requires native execution. Owned.
KRArrayRef filterRequestedArchitecturesForBundleData(const QBBundleData* bundleData, KRArrayRef requestedSlices,
                                                     int32_t hostType);
int numberOfArchitecturesInBundle(const QBBundleData* bundleData);
// The slices of architecture names (strings), in order, each once; names
// without a slice are left out. Owned.
KRArrayRef arrayOfSliceInfosFromQBCPUTypeStrings(KRArrayRef names);

// Whether installing binary translation would let the launch run: only on
// an ARM-family host without translation, for a bundle that does not
// require native execution.
bool requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(const QBBundleData* bundleData,
                                                                 KRArrayRef requestedSlices, int32_t hostType,
                                                                 bool translationAvailable);
bool applicationWouldBeSupportedIfTovarinWereInstalled(const QBBundleData* bundleData);
