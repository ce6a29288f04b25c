// QBLaunchArchitectures.cpp — launch architectures of a bundle on this host.
#include "launch/QBLaunchArchitectures.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleArchitectures.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "records/QBLaunchArchitectureServices.h"
#include "settings/QBPrefsStorage.h"
#include "tables/QBPlistHint.h"
#include "launch/QBBodies.h"

namespace {

// Turns a bundle's slice mask or priority list into architecture names and decides which of them
// this host can launch. Names from launchCopyArchitecturesOfBundle pass through
// _QBLaunchArchitecturesValidForHost, and _QBBundleGetPreferredLaunchArchitecture takes the first
// survivor unless the stored preference is also among them, so list order matters from the sort
// onward. The later functions compare requested slices with the bundle's own and tell whether
// binary translation would help. Functions that return a KRArrayRef give the caller a reference to
// release.
constexpr int32_t kCPUTypePPC = 18;
constexpr int32_t kCPUTypePPC64 = 0x01000012;
constexpr QBBundleFlags kShellScript = kQBBundleFlagExecutableIsShellScript;

bool requiresNative(const QBBundleData* data) {
  return data && (data->moreFlags & kQBBundleMoreFlagRequiresNativeExecution);
}

// A slice value packs the CPU type in its low 32 bits and the subtype above them. The unsigned
// cast drops the upper half first: 0x0000000901000012 gives 0x01000012.
int32_t typeOf(uint64_t slice) { return static_cast<int32_t>(static_cast<uint32_t>(slice)); }

std::vector<uint64_t> slicesOf(const QBBundleData* data) {
  std::vector<uint64_t> slices;
  if (data) _QBEnumerateSliceMask(data->base._sliceMask, [&](uint64_t slice, bool*) { slices.push_back(slice); });
  return slices;
}

bool hasSliceOfType(const QBBundleData* data, int32_t type) {
  const std::vector<uint64_t> slices = slicesOf(data);
  return std::any_of(slices.begin(), slices.end(), [&](uint64_t s) { return typeOf(s) == type; });
}

// The host type alone decides, with no look at an ARM host's subtype, so a 32-bit ARM host accepts
// both of its names. `native` changes one case only: x86_64 on arm64, which runs through
// translation.
bool runsOnHost(std::string_view name, int32_t host, bool native) {
  if (name == "ppc" || name == "ppc64") return false;
  switch (host) {
    case kQBCPUTypeARM:
      return name == "armv6" || name == "armv7";
    case kQBCPUTypeARM64:
      return name == "arm64" || (name == "x86_64" && !native);
    case kQBCPUTypeX86_64:
      return name == "i386" || name == "x86_64";
    default:
      return false;
  }
}

kr::Ref<KRMutableArrayRef> newArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

// Installs the preferred architecture as the records' service.
void installBodies() {
  Quaybell::LaunchArchitectureServices services;
  services._QBBundleGetPreferredLaunchArchitecture = &_QBBundleGetPreferredLaunchArchitecture;
  Quaybell::Hooks<Quaybell::LaunchArchitectureServices>::install(services);
}

}  // namespace

std::string_view launchArchitectureNameForSlice(uint64_t sliceValue) noexcept {
  const int32_t type = typeOf(sliceValue);
  // The mask drops the subtype's top byte, which holds capability bits: an upper half of
  // 0x80000009 becomes 9 and still names armv7.
  const uint32_t subtype = static_cast<uint32_t>(sliceValue >> 32) & 0xFFFFFF;
  switch (type) {
    case kQBCPUTypeX86_64: return "x86_64";
    case kCPUTypePPC64: return "ppc64";
    case kQBCPUTypeARM64: return "arm64";
    case kQBCPUTypeX86: return "i386";
    case kCPUTypePPC: return "ppc";
    case kQBCPUTypeARM:
      if (subtype == 6) return "armv6";
      if ((subtype >= 9 && subtype <= 12) || (subtype >= 14 && subtype <= 16)) return "armv7";
      return {};
    default: return {};
  }
}

KRArrayRef launchCopyArchitecturesOfBundle(const QBBundleData* bundleData, KRArrayRef priority) {
  // A priority list wins even without bundle data and is not compared with the bundle's slices, so
  // it may name architectures the bundle lacks. The retain lets callers release either result
  // alike.
  if (priority) return static_cast<KRArrayRef>(KRRetain(priority));
  if (!bundleData) return nullptr;
  std::vector<uint64_t> slices = slicesOf(bundleData);
  // Lower scores come first, and slices with equal scores keep their mask order because the sort
  // is stable. Position matters: the first name that passes the host filter becomes the default
  // choice.
  std::stable_sort(slices.begin(), slices.end(),
                   [](uint64_t a, uint64_t b) { return _QBScoreCPUType(typeOf(a)) < _QBScoreCPUType(typeOf(b)); });
  const kr::Ref<KRMutableArrayRef> names = newArray();
  // Two slices can share a name, such as ARM subtypes 9 and 11; the name then appears twice, as
  // nothing here removes duplicates.
  for (uint64_t slice : slices)
    if (const std::string_view name = launchArchitectureNameForSlice(slice); !name.empty())
      KRArrayAppendValue(names.get(), kr::makeString(name).get());
  return KRArrayCreateCopy(nullptr, names.get());
}

KRArrayRef _QBLaunchArchitecturesValidForHost(KRArrayRef names, int32_t hostType, bool requiresNativeExecution,
                                              KRDictionaryRef minimumVersions, QBVersionNumber systemVersion) {
  const kr::Ref<KRMutableArrayRef> valid = newArray();
  const KRIndex count = names ? KRArrayGetCount(names) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const auto value = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(names, i));
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) continue;
    const auto name = static_cast<KRStringRef>(value);
    if (!runsOnHost(kr::utf8(name), hostType, requiresNativeExecution)) continue;
    // Only a minimum strictly above the system version removes a name: on system 14.0 a minimum of
    // 14.0 passes and 14.1 does not.
    if (minimumVersions &&
        _QBVersionNumberCompare(_QBGetVersionForArchitecture(minimumVersions, name), systemVersion) ==
            kKRCompareGreaterThan)
      continue;
    KRArrayAppendValue(valid.get(), name);
  }
  return KRArrayCreateCopy(nullptr, valid.get());
}

KRArrayRef _QBBundleCopyArchitecturesValidOnCurrentSystem(_QBDatabase* db, QBBundleID unit) {
  const QBBundleData* data = db && unit ? _QBBundleGet(db, unit) : nullptr;
  if (!data) return nullptr;
  kr::Ref<KRTypeRef> priority;
  if (data->_plistContentFlags & kQBPlistContentHasExecutableArchitectures)
    priority = _QBPlistGetValueForKey(db, data->base.infoDictionary, KRSTR("QBArchitecturePriority"));
  // `list` borrows from `priority`, which must outlive the copy below. A value that is not an
  // array counts as no list, so the slices decide.
  const KRArrayRef list = priority && KRGetTypeID(priority.get()) == KRArrayGetTypeID()
                              ? static_cast<KRArrayRef>(priority.get())
                              : nullptr;
  const kr::Ref<KRArrayRef> names = kr::adopt(launchCopyArchitecturesOfBundle(data, list));
  if (!names) return nullptr;
  QBVersionNumber system{};
  _QBGetCurrentSystemVersion(&system);
  const kr::Ref<KRTypeRef> minimums =
      _QBPlistGetValueForKey(db, data->base.infoDictionary, KRSTR("QBMinimumSystemVersionByArchitecture"));
  const KRDictionaryRef minimumVersions = minimums && KRGetTypeID(minimums.get()) == KRDictionaryGetTypeID()
                                              ? static_cast<KRDictionaryRef>(minimums.get())
                                              : nullptr;
  return _QBLaunchArchitecturesValidForHost(names.get(), _QBGetCPUType(), requiresNative(data), minimumVersions,
                                            system);
}

kr::Ref<KRStringRef> _QBBundleGetPreferredLaunchArchitecture(_QBDatabase* db, QBBundleID unit) {
  const kr::Ref<KRArrayRef> valid = kr::adopt(_QBBundleCopyArchitecturesValidOnCurrentSystem(db, unit));
  if (!valid || KRArrayGetCount(valid.get()) == 0) return nullptr;
  // The array is released on return, so `chosen` must hold a reference of its own.
  kr::Ref<KRStringRef> chosen(static_cast<KRStringRef>(KRArrayGetValueAtIndex(valid.get(), 0)));
  kr::Ref<FSNode> node;
  // Without a node, or with a preference outside the valid list, the first name stays. The
  // preference can change the choice but never bring in an architecture the host filter refused.
  if (_QBBundleCopyNode(db, unit, 0, true, &node) == 0 && node) {
    const kr::Ref<KRStringRef> preferred = Quaybell::PrefsStorage::GetShared().getPreferredArchitecture(node.get(), nullptr);
    if (preferred &&
        KRArrayContainsValue(valid.get(), KRRangeMake(0, KRArrayGetCount(valid.get())), preferred.get()))
      chosen = preferred;
  }
  return chosen;
}

KRArrayRef filterRequestedArchitecturesForBundleData(const QBBundleData* bundleData, KRArrayRef requestedSlices,
                                                     int32_t hostType) {
  // The set keeps a request once even when several bundle slices match it. It does not preserve
  // the order of the request, so the result must not be read as a ranking.
  const kr::Ref<KRMutableSetRef> served = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  const KRIndex count = requestedSlices ? KRArrayGetCount(requestedSlices) : 0;
  for (uint64_t slice : slicesOf(bundleData)) {
    if (hostType == kQBCPUTypeARM64 && typeOf(slice) == kQBCPUTypeX86_64 && requiresNative(bundleData)) continue;
    for (KRIndex i = 0; i < count; ++i) {
      const auto* requested = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(requestedSlices, i)));
      if (requested && QBSliceRequestMatchesSlice(requested->sliceValue(), slice)) KRSetAddValue(served.get(), requested);
    }
  }
  const KRIndex found = KRSetGetCount(served.get());
  std::vector<const void*> values(static_cast<size_t>(found));
  KRSetGetValues(served.get(), values.data());
  return KRArrayCreate(nullptr, values.data(), found, &kKRTypeArrayCallBacks);
}

int numberOfArchitecturesInBundle(const QBBundleData* bundleData) {
  // Each set bit counts as one, so a mask of 0b101 gives 2; slices without a launch name count
  // too.
  return bundleData ? std::popcount(static_cast<unsigned>(bundleData->base._sliceMask)) : 0;
}

KRArrayRef arrayOfSliceInfosFromQBCPUTypeStrings(KRArrayRef names) {
  const kr::Ref<KRMutableArrayRef> slices = newArray();
  const KRIndex count = names ? KRArrayGetCount(names) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const auto value = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(names, i));
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) continue;
    const QBSliceInfo* slice = QBSliceInfoForCPUTypeString(static_cast<KRStringRef>(value));
    // The search keeps the first of equal slices, so the order of the names carries over.
    if (slice && !KRArrayContainsValue(slices.get(), KRRangeMake(0, KRArrayGetCount(slices.get())), slice))
      KRArrayAppendValue(slices.get(), slice);
  }
  return KRArrayCreateCopy(nullptr, slices.get());
}

bool requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(const QBBundleData* bundleData,
                                                                 KRArrayRef requestedSlices, int32_t hostType,
                                                                 bool translationAvailable) {
  // The mask removes the ABI byte, so 32-bit ARM and arm64 hosts both pass, just as 0x01000012
  // reduces to 18. With translation already available the answer is false, since installing it
  // would change nothing.
  if ((hostType & 0xFFFFFF) != kQBCPUTypeARM || translationAvailable || !bundleData || requiresNative(bundleData))
    return false;
  bool asksX86_64 = false;
  const KRIndex count = requestedSlices ? KRArrayGetCount(requestedSlices) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const auto* s = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(requestedSlices, i)));
    if (s && s->type() == kQBCPUTypeX86_64) asksX86_64 = true;
  }
  if (!asksX86_64) return false;
  // A shell script has no slices of its own, so an empty mask together with the script flag also
  // counts as able to serve the x86_64 request.
  return hasSliceOfType(bundleData, kQBCPUTypeX86_64) ||
         (bundleData->base._sliceMask == 0 && (bundleData->_bundleFlags & kShellScript));
}

bool applicationWouldBeSupportedIfTovarinWereInstalled(const QBBundleData* bundleData) {
  // Slices x86_64 and arm64 together give false, since arm64 needs no translation; x86_64 without
  // arm64 gives true. Null data has no slices and gives false.
  return hasSliceOfType(bundleData, kQBCPUTypeX86_64) && !hasSliceOfType(bundleData, kQBCPUTypeARM64);
}

void Quaybell::Installation::installLaunchArchitectures() {
  ::installBodies();
}
