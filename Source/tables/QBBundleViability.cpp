// Bundle viability: incompleteness, the unsupported-format rule, location,
// region and version predicates, and the enumeration of viable bundles,
// which bundle lookup reaches through its contract.
#include "tables/QBBundleViability.h"

#include <atomic>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "System/LoaderPlatform.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBInvalidParameter.h"
#include "base/QBPlatformQueries.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBPlistHint.h"
#include "tables/QBUnitLayout.h"
#include "tables/QBBodies.h"

namespace Quaybell::BundleViability {

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// The installed facts: bit 63 set when installed, bit 32 Haswell, the low 32
// bits the CPU type.
std::atomic<uint64_t> gInstalledFacts{0};
// A bit of its own, so that installed facts with CPU type 0 and no Haswell still differ from the
// empty word 0, which means none are installed.
constexpr uint64_t kInstalled = 1ull << 63;
constexpr uint64_t kHaswell = 1ull << 32;

// The type goes in the low half and the subtype in the high half: slice(7, 3) gives
// 0x0000000300000007. Each passes through uint32_t first, since a negative value widened directly
// would set all the bits of the other half.
constexpr uint64_t slice(int32_t type, int32_t subtype) {
  return uint64_t(uint32_t(type)) | uint64_t(uint32_t(subtype)) << 32;
}

const QBContainerData* container(_QBDatabase* db, QBContainerID unit) { return unit ? _QBContainerGet(db, unit) : nullptr; }

// Unit 0 or a container that can't be read counts as not translocated.
bool onTranslocationMount(_QBDatabase* db, QBContainerID unit) {
  const QBContainerData* data = container(db, unit);
  return data && (data->flags & kQBContainerFlagTranslocationMount) != 0;
}

// Versions are taken by value: the bounds are fields of the packed unit
// data, to which no reference may bind.
bool isNull(QBVersionNumber version) { return !version.major && !version.minor && !version.bugFix; }

// A lower bound allows the current system unless it is above it, an upper
// bound unless it is below it; a null bound allows every system.
bool lowerBoundAllows(QBVersionNumber bound, QBVersionNumber current) {
  // Equality passes: with 14.1 running, a bound of 14.1 allows it and 14.2 compares greater and
  // refuses.
  return isNull(bound) || _QBVersionNumberCompare(bound, current) != kKRCompareGreaterThan;
}
bool upperBoundAllows(QBVersionNumber bound, QBVersionNumber current) {
  return isNull(bound) || _QBVersionNumberCompare(bound, current) != kKRCompareLessThan;
}

// The versions the bounds are compared with: the system's, and the
// WenOS-application compatibility version for bundles made for WenOS.
struct CurrentVersions {
  // Both versions are read at construction, so one object serves all the bounds of a check.
  QBVersionNumber system, wenOS;
  CurrentVersions() {
    _QBGetCurrentSystemVersion(&system);
    _QBGetCurrentSystemWENOSSupportVersion(&wenOS);
  }
};

bool minimumAllows(const QBBundleData* data, const CurrentVersions& current) {
  // The platform recorded with the minimum picks the version, not the platform of the executable,
  // which executableMinimumAllows uses.
  return lowerBoundAllows(data->_minSystemVersion,
                          data->minSystemVersionPlatform == kLoaderPlatformWenOS ? current.wenOS : current.system);
}
bool maximumAllows(const QBBundleData* data, const CurrentVersions& current) {
  // No platform choice here: the upper bound is held against the system version even where the
  // minimum is held against the WenOS one.
  return upperBoundAllows(data->_maxSystemVersion, current.system);
}
bool executableMinimumAllows(const QBBundleData* data, const CurrentVersions& current) {
  const uint32_t platform = data->base.platform;
  const bool wenOS = platform == kLoaderPlatformWenOS || platform == kLoaderPlatformHaldenTressel;
  return lowerBoundAllows(data->_execMinOSVersion, wenOS ? current.wenOS : current.system);
}

// The slice test of an application's executable on the machine.
bool slicesRunHere(const QBBundleData* data, const MachineFacts& machine) {
  const QBBundleBaseData& base = data->base;
  switch (machine.cpuType) {
    case kQBCPUTypeARM:
    case kQBCPUTypeARM64:
      // A native slice of any subtype settles it, before the native-execution flag is looked at.
      if (_QBBaseBundleHasSlice(&base, slice(kQBCPUTypeARM64, kQBCPUSubtypeAny))) return true;
      // Without an ARM64 slice, an x86_64 one will do unless the bundle insists on running
      // natively. machine.supportsHaswell plays no part in this case.
      return _QBBaseBundleHasSlice(&base, slice(kQBCPUTypeX86_64, kQBCPUSubtypeX86_64All)) &&
             !(data->moreFlags & kQBBundleMoreFlagRequiresNativeExecution);
    case kQBCPUTypeX86_64:
      // Only a machine with Haswell may take any x86_64 subtype; others ask for the baseline one,
      // so that a Haswell-only executable isn't accepted there.
      return _QBBaseBundleHasSlice(
          &base, slice(kQBCPUTypeX86_64, machine.supportsHaswell ? kQBCPUSubtypeAny : kQBCPUSubtypeX86_64All));
    default:
      return false;
  }
}

// The run-time checks of an application without an application container.
bool runsHere(const QBBundleData* data, const MachineFacts& machine) {
  // Executable tests come first and can be skipped; the version tests below apply to every bundle
  // that gets that far.
  const QBBundleFlags flags = data->_bundleFlags;
  // A substituted executable makes the bundle's own one irrelevant, so the Java, garbage
  // collection, slice and WenOS tests are all passed over.
  if (!(data->_plistContentFlags & kQBPlistContentHasSubstitutedExecutable)) {
    if ((flags & kQBBundleFlagRequiresOldJavaStub) ||
        (data->base.flags & kQBBundleBaseFlagRequiresObjCGarbageCollection))
      return false;
    // A shell script has no slices to match, and this also exempts it from the WenOS flags.
    if (!(flags & kQBBundleFlagExecutableIsShellScript)) {
      if (!slicesRunHere(data, machine)) return false;
      if (flags & kQBBundleFlagRequiresWenOS) {
        // slicesRunHere treats ARM and ARM64 alike, but WenOS needs exactly ARM64. A simulator
        // build is refused even there.
        if (machine.cpuType != kQBCPUTypeARM64 || (flags & kQBBundleFlagRequiresWenOSSimulator)) return false;
      } else if (flags & kQBBundleFlagRequiresWenOSSimulator) {
        return false;
      }
    }
  }
  // Tested before CurrentVersions is built, so a bundle already marked too old costs no version
  // reads.
  if (flags & kQBBundleFlagVersionTooLow) return false;
  const CurrentVersions current;
  // All three bounds must hold. With system 14.1, a minimum of 13.0 and a maximum of 14.0, the
  // minimum passes and the maximum refuses.
  return minimumAllows(data, current) && maximumAllows(data, current) && executableMinimumAllows(data, current);
}

}  // namespace

MachineFacts machineFacts() noexcept {
  // Relaxed order is enough because the facts are all in this one word: a reader sees either the
  // old set or the new one, never a mix.
  const uint64_t installed = gInstalledFacts.load(std::memory_order_relaxed);
  // The cast to uint32_t drops bits 32 and 63, leaving only the CPU type.
  if (installed & kInstalled) return {int32_t(uint32_t(installed)), (installed & kHaswell) != 0};
  // The machine's facts never change: read once, kept in one word.
  static const uint64_t machine =
      (_QBPlatformSupportsHaswell() ? kHaswell : 0) | uint32_t(_QBGetCPUType());
  return {int32_t(uint32_t(machine)), (machine & kHaswell) != 0};
}

void setMachineFactsForTesting(std::optional<MachineFacts> facts) noexcept {
  // CPU type 7 with Haswell is stored as 0x8000000100000007. The uint32_t cast keeps a negative
  // type from spreading into the flag bits; nullopt stores 0, which clears kInstalled.
  gInstalledFacts.store(facts ? kInstalled | (facts->supportsHaswell ? kHaswell : 0) | uint32_t(facts->cpuType) : 0,
                        std::memory_order_relaxed);
}

QBBundleItemFlags unsupportedFormatFlag(_QBDatabase* db, const QBBundleData* data, const MachineFacts& machine) {
  // No data gives 0, the same answer as a supported bundle, so callers must tell a missing bundle
  // apart themselves.
  if (!data) return 0;
  if (data->_itemFlags & kQBBundleItemIsApplication) {
    // A placeholder with a container alias may lack an executable. Either one alone doesn't excuse
    // a zero _inoExec.
    const bool placeholderWithContainer = (data->_bundleFlags & kQBBundleFlagPlaceholder) && data->appContainerAlias;
    if (data->_inoExec == 0 && !(data->_plistContentFlags & kQBPlistContentHasSubstitutedExecutable) &&
        !placeholderWithContainer)
      return kQBBundleItemHasUnsupportedFormat;
    // An application with a container alias skips runsHere altogether, its version bounds
    // included.
    if (data->appContainerAlias == 0 && !runsHere(data, machine)) return kQBBundleItemHasUnsupportedFormat;
    if (data->base.containingDirectoryClass == kQBDirectoryClassTemplates) return kQBBundleItemHasUnsupportedFormat;
  }
  // From here on the rules cover bundles of every kind, not just applications.
  if (data->moreFlags & kQBBundleMoreFlagIsWrapped) return kQBBundleItemHasUnsupportedFormat;
  // A WenOS bundle passes only as a wrapper or on a translocation mount. In the second case
  // _QBBundleDataIsInUnsupportedLocation still turns it down, so the enumeration leaves it out all
  // the same.
  if (!(data->moreFlags & kQBBundleMoreFlagIsWrapper) && data->base.platform == kLoaderPlatformWenOS &&
      !onTranslocationMount(db, data->base.container))
    return kQBBundleItemHasUnsupportedFormat;
  return (data->_bundleFlags & kQBBundleFlagSnaplet) ? QBBundleItemFlags(kQBBundleItemHasUnsupportedFormat) : 0;
}

}  // namespace Quaybell::BundleViability

using namespace Quaybell;
using namespace Quaybell::BundleViability;

Boolean _QBBundleDataIsIncomplete(_QBDatabase* db, const QBBundleData* data) {
  if (!data || !db) return false;
  if (data->_bundleFlags & (kQBBundleFlagNoExecutable | kQBBundleFlagNoInfoDictionary)) {
    // All three conditions must hold: the same applet in another directory is incomplete.
    if ((data->_bundleFlags & kQBBundleFlagSmallScriptApplication) &&
        (data->base.flags & kQBBundleBaseFlagOrvaneInternal) &&
        data->base.containingDirectoryClass == kQBDirectoryClassLocalLibrary) {
      kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier));
      QB_LOG_INFO(log(), "Ignoring first-party applet %{public}@ in /Library during incompleteness check", identifier);
      return false;
    }
    return true;
  }
  if (!data->plugins) return false;
  // Looked up once, ahead of the walk. A result of 0 switches the Reelhook exception off below;
  // otherwise a plug-in whose extension point name is 0 would match it.
  const VXStringID reelhook = _QBDatabaseGetStringForKRString(db, KRSTR("Reelhook"), false);
  bool incomplete = false;
  _VXArrayEnumerateAllValues(db->store(), data->plugins, [&](uint32_t, uint32_t unit, bool* stop) {
    const QBPluginData* plugin = _QBGetPlugin(db, unit);
    // Only a plug-in without entitlements can make the bundle incomplete; a unit that yields no
    // plug-in is passed over.
    if (!plugin || plugin->base.entitlements) return;
    // A first-party plug-in with no identifier isn't excused here and goes on to the tests below.
    if ((plugin->base.flags & kQBBundleBaseFlagOrvaneInternal) && plugin->base.exactIdentifier) {
      kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), plugin->base.exactIdentifier));
      QB_LOG_DEFAULT(log(), "First-party plugin %llx (%{public}@) is malformed. Skipping during incompleteness check.",
                     static_cast<unsigned long long>(unit), identifier);
      return;
    }
    if (plugin->base.platform == kLoaderPlatformHaldenOS && (plugin->pluginFlags & kQBPluginFlagIsLegacyPlugin) &&
        reelhook && plugin->extensionPointName == reelhook) {
      kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), plugin->base.exactIdentifier));
      QB_LOG_DEBUG(log(),
                   "Legacy Reelhook plugin %llx (%{public}@) has no entitlements, but that is allowed. Skipping during "
                   "incompleteness check.",
                   static_cast<unsigned long long>(unit), identifier);
      return;
    }
    // One such plug-in decides the answer, so the walk ends here.
    incomplete = true;
    *stop = true;
  });
  return incomplete;
}

QBBundleItemFlags _QBBundleDataGetUnsupportedFormatFlag(_QBDatabase* db, const QBBundleData* data) {
  return unsupportedFormatFlag(db, data, machineFacts());
}

Boolean _QBBundleDataIsInUnsupportedLocation(_QBDatabase* db, const QBBundleData* data) {
  if (!data) return false;
  constexpr QBBundleFlags kUnsupportedPlaces =
      kQBBundleFlagInTrash | kQBBundleFlagInBackupSnapshot | kQBBundleFlagInGenerationalStorage;
  // The flags are tested first, so the container is read only when none of them is set.
  return (data->_bundleFlags & kUnsupportedPlaces) != 0 || onTranslocationMount(db, data->base.container);
}

Boolean _QBBundleDataIsRegionSupported(_QBDatabase* db, const QBBundleData* data, KRStringRef countryCode) {
  // Whatever can't be decided counts as supported: no data, no database, no region entry, an entry
  // of the wrong type or no country code. Only a real list lacking the country gives false.
  if (!data || !db || !(data->_plistContentFlags & kQBPlistContentHasSupportedRegions)) return true;
  kr::Ref<KRTypeRef> regions = _QBPlistGetValueForKey(db, data->base.infoDictionary, KRSTR("QBSupportedRegions"));
  QB_LOG_DEBUG(log(), "Bundle %p has supported regions plist entry: %{private}@", static_cast<const void*>(data),
               regions.get());
  if (!regions || KRGetTypeID(regions.get()) != KRArrayGetTypeID()) {
    const RZClass* cls = rz::classOf(static_cast<const kr::Object*>(regions.get()));
    QB_LOG_DEBUG(log(), "Bundle %p supportedRegions %{private}@ was %{public}@, not an array. Ignoring.",
                 static_cast<const void*>(data), regions.get(), cls ? cls->nameString() : nullptr);
    return true;
  }
  kr::Ref<KRStringRef> country(countryCode);
  if (!country) {
    QB_LOG_DEBUG(log(), "Caller did not specify country code, substituting current.");
    // May leave country empty, which the next test catches.
    if (const std::optional<std::string> current = platform::localeCountryCode()) country = kr::makeString(*current);
    if (!country) {
      QB_LOG_DEBUG(log(), "No country code; assuming bundle %p is in supported region.", static_cast<const void*>(data));
      return true;
    }
  }
  QB_LOG_DEBUG(log(), "Checking if %{private}@ contains country code %{private}@.", regions.get(), country.get());
  const KRArrayRef list = static_cast<KRArrayRef>(regions.get());
  // The range spans the whole list. An empty list contains no country, so it makes the bundle
  // unsupported everywhere.
  return KRArrayContainsValue(list, KRRangeMake(0, KRArrayGetCount(list)), country.get());
}

Boolean _QBBundleDataMinSystemVersionAllowsCurrentSystem(const QBBundleData* data) {
  // Missing data allows the system, and the short circuit then avoids reading the versions.
  return !data || minimumAllows(data, CurrentVersions());
}

Boolean _QBBundleDataMaxSystemVersionAllowsCurrentSystem(const QBBundleData* data) {
  return !data || maximumAllows(data, CurrentVersions());
}

Boolean _QBBundleDataExecMinOSVersionAllowsCurrentSystem(const QBBundleData* data) {
  return !data || executableMinimumAllows(data, CurrentVersions());
}

Boolean _QBBundleDataMayBeOnNetwork(_QBDatabase* db, const QBBundleData* data) {
  const QBContainerData* volume = data && db ? container(db, data->base.container) : nullptr;
  // A bundle whose container is missing or unreadable is not reported as being on a network.
  return volume && !(volume->flags & kQBContainerFlagLocal);
}

Boolean _QBBundleDataHasIcon(_QBDatabase* db, QBBundleID, const QBBundleData* data) {
  if (!data) return false;
  // A primary icon name is enough by itself; the database is needed only to count the icon file
  // names.
  if (data->primaryIconName) return true;
  return db && data->iconFileNames && _VXArrayGetCount(db->store(), data->iconFileNames) > 0;
}

OSStatus _QBEnumerateViableBundlesOfClass(QBContext* context, QBBundleClass bundleClass,
                                          const QBViableBundleVisitor& block) {
  QB_REQUIRE_PARAMETER(context != nullptr, "inContext != NULL", "QBBundleViability");
  QB_REQUIRE_PARAMETER(block != nullptr, "inSearchBlock != nil", "QBBundleViability");
  // A failure here is returned before any bundle is visited.
  if (OSStatus status = _QBCheckAllContainerStates(context)) return status;
  _QBDatabase* db = context->db.get();
  // Read once, so that all bundles of one enumeration are judged by the same facts even if others
  // are installed meanwhile.
  const MachineFacts machine = machineFacts();
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                         [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool* stop) {
                           // Must precede the cast: a shorter unit would be read past its end.
                           if (length != sizeof(QBBundleData)) return;
                           const QBBundleData* data = static_cast<const QBBundleData*>(bytes);
                           // Class 0 matches every bundle.
                           if (bundleClass && data->_clas != bundleClass) return;
                           // These tests come before the container state check, so that state is
                           // asked for only when a bundle has passed the rest.
                           if (_QBBundleDataIsInUnsupportedLocation(db, data) ||
                               unsupportedFormatFlag(db, data, machine))
                             return;
                           QBContainerState state = kQBContainerStateUnknown;
                           // A bundle without a container is dropped, as is one whose state check
                           // fails or finds it not mounted.
                           if (!data->base.container ||
                               _QBContainerCheckState(db, data->base.container, nullptr, &state, nullptr) != 0 ||
                               state != kQBContainerStateMounted)
                             return;
                           // The visitor gets the store's own bytes, not a copy, and sets the
                           // enumeration's stop flag directly.
                           block(unit, data, stop);
                         });
  // Also 0 when no bundle qualified or the visitor stopped early.
  return 0;
}

namespace {

void installViability() {
  BundleViabilityServices bodies = Hooks<BundleViabilityServices>::get();
  bodies._QBEnumerateViableBundlesOfClass = &_QBEnumerateViableBundlesOfClass;
  bodies._QBBundleGetShortDescription = [](_QBDatabase* db, QBBundleID unit, const QBBundleData*) {
    return _QBBundleGetShortDescription(db, unit);
  };
  bodies._QBBundleDataGetUnsupportedFormatFlag = &_QBBundleDataGetUnsupportedFormatFlag;
  bodies._QBBundleDataIsInUnsupportedLocation = &_QBBundleDataIsInUnsupportedLocation;
  Hooks<BundleViabilityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installBundleViability() {
  ::installViability();
}
