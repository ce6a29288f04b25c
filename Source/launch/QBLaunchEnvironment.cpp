// QBLaunchEnvironment.cpp — the environment of a launched application.
#include "launch/QBLaunchEnvironment.h"

#include <atomic>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBContainerHelpers.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/database/QBDatabase.h"
#include "tables/QBBundleTable.h"
#include "tables/QBPlistHint.h"

#include <string_view>

#include "Kelvane/KREnvironment.h"

namespace {

// Builds the dictionary of environment variables for an application about to be launched.
// constructEnvironmentDictionary reads the entitlements, the Info dictionary, the platform and the
// device families from the database, puts borrowed pointers to the results into a
// QBLaunchEnvironmentSources and passes it to _QBLaunchEnvironmentFromSources. That function
// writes the sources one after another into a mutable dictionary and returns an immutable copy.
// The order of those writes decides which source wins when two set the same name. The one piece of
// shared state is gFixCheck, the atomic pointer to the compatibility check.
const Log::Handle& log() { return *_QBOpenLog(); }

constexpr uint64_t kPhonePlatform = 2;
constexpr uint32_t kTabletFamily = 2;
constexpr uint64_t kDataContainerClass = 2;

// The compatibility fixes and the variable each sets for an application
// that the platform's check says needs it.
struct CompatibilityFix {
  // Passed to the check to name the fix; it never enters the environment itself.
  const char* identifier;
  const char* variable;
  const char* value;
};
constexpr CompatibilityFix kCompatibilityFixes[] = {
    {"14958907", "MallocNanoZone", "0"},
    {"47565340", "MallocMaxMediumMagazines", "1"},
    {"59078838", "MallocLargeDisableASLR", "1"},
};

// No application needs a fix on this platform.
bool platformCheckFix(const char*, KRStringRef, KRStringRef) { return true; }

// Never null: it starts as the platform's check, and the setter below turns null back into that
// check, so callers can call what they load without testing it.
std::atomic<QBCompatibilityFixCheck> gFixCheck{platformCheckFix};

// False for null, so dictionary keys and values can be passed in before any other test.
bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

bool isASCII(std::string_view bytes) {
  // The bytes are read as unsigned because plain char may be signed, and a byte such as 0xC3 would
  // then be negative and pass the comparison. Empty text counts as ASCII, so an inherited "NAME="
  // keeps its empty value.
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

void set(KRMutableDictionaryRef env, KRStringRef name, KRStringRef value) { KRDictionarySetValue(env, name, value); }

void set(KRMutableDictionaryRef env, const char* name, const char* value) {
  set(env, kr::makeString(name).get(), kr::makeString(value).get());
}

// The entitlement filters of one source; logs the removal in the source's words.
bool passesFilters(const QBLaunchEnvironmentSources& s, KRStringRef name, bool inherited) {
  // A name has to pass both sets. With allowed {A, B} and disallowed {B}, A passes, B is refused
  // by the second test and C by the first. An allowed set that exists but is empty refuses every
  // name, unlike a null one.
  if (s.allowed && !KRSetContainsValue(s.allowed, name)) {
    if (inherited)
      QB_LOG_INFO(log(), "LAUNCH: Removing %{public}@ from copied launch environment because it is not in allowedEnvVars",
                  name);
    else
      QB_LOG_INFO(log(),
                  "LAUNCH: Removing %{public}@ from requested launch environment because it is not in allowedEnvVars",
                  name);
    return false;
  }
  if (s.disallowed && KRSetContainsValue(s.disallowed, name)) {
    if (inherited)
      QB_LOG_INFO(log(), "LAUNCH: Removing %{public}@ from copied launch environment because it is in disallowedEnvVars",
                  name);
    else
      QB_LOG_INFO(log(),
                  "LAUNCH: Removing %{public}@ from requested launch environment because it is in disallowedEnvVars",
                  name);
    return false;
  }
  return true;
}

void inherit(const QBLaunchEnvironmentSources& s, KRMutableDictionaryRef env) {
  QB_LOG_DEBUG(log(), "Inheriting current environment variables from current process.");
  const char* const* strings = s.inherited ? s.inherited : kr::environment::entries();
  if (!strings) return;
  for (; *strings; ++strings) {
    const std::string_view entry(*strings);
    const size_t equals = entry.find('=');
    // An entry without "=" has no value and one that starts with "=" has no name; both are skipped
    // without a log line.
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view nameBytes = entry.substr(0, equals);
    if (!isASCII(nameBytes)) continue;
    const kr::Ref<KRStringRef> name = kr::makeString(nameBytes);
    if (!passesFilters(s, name.get(), true)) continue;
    // Dropped from inheritance even when the sets permit it. The Info dictionary or the request
    // can still set it, since neither goes through this function.
    if (nameBytes == "ORVANE_DISPLAY_SAFE_AREA_COMPATIBILITY_MODE") continue;
    // The split is at the first "=", so "A=b=c" gives the name A and the value "b=c".
    const std::string_view valueBytes = entry.substr(equals + 1);
    if (!isASCII(valueBytes)) continue;
    set(env, name.get(), kr::makeString(valueBytes).get());
  }
}

// A name the launched process reads back as that same variable: not empty,
// and without "=", which would make the string name another variable
// (one the entitlement sets never saw). Logs the refusal.
bool acceptableName(KRStringRef name) {
  const std::string_view bytes = kr::utf8(name);
  if (bytes.empty()) {
    QB_LOG_ERROR(log(), "LAUNCH: Skipping environment variable with 0 length");
    return false;
  }
  // A NUL matters for the same reason as "=": in a C string the name would end there, and "A",
  // NUL, "B" would be read back as A.
  if (bytes.find('=') != std::string_view::npos || bytes.find('\0') != std::string_view::npos) {
    QB_LOG_ERROR(log(), "LAUNCH: Skipping environment variable %{public}@", name);
    return false;
  }
  return true;
}

void addInfoEnvironment(KRTypeRef value, KRMutableDictionaryRef env) {
  // An absent value or one of another type adds nothing and logs nothing; only bad entries inside
  // a dictionary get a line. These variables do not go through passesFilters.
  if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) return;
  KRDictionaryApplyBlock(static_cast<KRDictionaryRef>(value), [&](const void* key, const void* entry) {
    if (!isString(static_cast<KRTypeRef>(key))) {
      QB_LOG_ERROR(log(), "LAUNCH: Key in Info.plist environment %{public}@ is not a string",
                   static_cast<KRTypeRef>(key));
    } else if (!isString(static_cast<KRTypeRef>(entry))) {
      QB_LOG_ERROR(log(), "LAUNCH: Value in Info.plist environment %{public}@ for key %{public}@ is not a string",
                   static_cast<KRTypeRef>(entry), static_cast<KRTypeRef>(key));
    } else if (acceptableName(static_cast<KRStringRef>(key))) {
      set(env, static_cast<KRStringRef>(key), static_cast<KRStringRef>(entry));
    }
    return true;
  });
}

void addRequested(const QBLaunchEnvironmentSources& s, KRMutableDictionaryRef env) {
  KRDictionaryApplyBlock(s.requested, [&](const void* keyValue, const void* entryValue) {
    const auto key = static_cast<KRTypeRef>(keyValue);
    const auto entry = static_cast<KRTypeRef>(entryValue);
    // The type test has to come before the cast to a string and before acceptableName, which reads
    // the key's text.
    if (!isString(key)) {
      QB_LOG_ERROR(log(), "LAUNCH: Key in requested environment %{public}@ is not a string", key);
      return true;
    }
    const auto name = static_cast<KRStringRef>(key);
    if (!acceptableName(name)) return true;
    if (isString(entry)) {
      if (passesFilters(s, name, false)) set(env, name, static_cast<KRStringRef>(entry));
    } else if (entry && KRGetTypeID(entry) == KRNullGetTypeID()) {
      // Removal does not consult the entitlement sets, and it takes out the variable whichever
      // earlier source set it.
      KRDictionaryRemoveValue(env, name);
    } else {
      QB_LOG_ERROR(log(), "LAUNCH: Value in requested environment %{public}@ for key %{public}@ is not a string", entry,
                   name);
    }
    return true;
  });
}

}  // namespace

KRSetRef setFromArray(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return nullptr;
  const auto array = static_cast<KRArrayRef>(value);
  // An empty array gives an empty set, not null, and passesFilters treats the two differently: as
  // the allowed set, empty refuses every name while null refuses none. Repeated elements collapse
  // into one.
  KRMutableSetRef set = KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks);
  const KRIndex count = KRArrayGetCount(array);
  for (KRIndex i = 0; i < count; ++i) KRSetAddValue(set, KRArrayGetValueAtIndex(array, i));
  return set;
}

KRDictionaryRef _QBLaunchEnvironmentFromSources(const QBLaunchEnvironmentSources& s) {
  const kr::Ref<KRMutableDictionaryRef> env =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  QB_LOG_INFO(log(), "constructEnvironmentDictionary, id=%{private}@ version=%{private}@ openOpts=%{public}@ env=%{private}@",
              s.bundleIdentifier, s.version, s.optionsForLog, s.requested);
  if (s.inherit) inherit(s, env.get());
  addInfoEnvironment(s.infoEnvironment, env.get());
  if (s.containerEnvironment)
    KRDictionaryApplyBlock(s.containerEnvironment, [&](const void* key, const void* value) {
      KRDictionarySetValue(env.get(), key, value);
      return true;
    });
  if (s.classicSuffix) set(env.get(), "CLASSIC_SUFFIX", "brannow");
  // The check identifies an application by identifier and version, so without both, or with an
  // empty identifier, no fix is considered.
  if (s.version && s.bundleIdentifier && !kr::utf8(s.bundleIdentifier).empty()) {
    const QBCompatibilityFixCheck check = s.checkFix ? s.checkFix : _QBLaunchCompatibilityFixCheck();
    // The check answers true when the application runs without the fix, so the variable is set on
    // false. A check that is false only for "47565340" adds MallocMaxMediumMagazines=1 and nothing
    // else.
    for (const CompatibilityFix& fix : kCompatibilityFixes)
      if (!check(fix.identifier, s.bundleIdentifier, s.version)) set(env.get(), fix.variable, fix.value);
  }
  // Runs after the fixes, so a caller can replace a variable such as MallocNanoZone or remove it
  // with a null value.
  if (s.requested) addRequested(s, env.get());
  // Written after the request so that neither an inherited nor a requested value can stand in for
  // the identifier of the application being launched.
  if (s.bundleIdentifier) set(env.get(), KRSTR("__KRBundleIdentifier"), s.bundleIdentifier);
  // A default only. A COMMAND_MODE from any source is kept, but if the request removed it with a
  // null value, it comes back here as "unix2003".
  if (!KRDictionaryContainsKey(env.get(), KRSTR("COMMAND_MODE"))) set(env.get(), "COMMAND_MODE", "unix2003");
  return KRDictionaryCreateCopy(nullptr, env.get());
}

KRDictionaryRef constructEnvironmentDictionary(QBContext* context, const QBBundleData* bundleData,
                                               KRStringRef bundleIdentifier, KRStringRef version,
                                               bool inheritCurrentEnvironment, KRTypeRef options,
                                               KRDictionaryRef requestedEnvironment) {
  QBLaunchEnvironmentSources s;
  // These references own what the sources struct merely points to, so they have to stay in scope
  // until the call at the end has returned.
  kr::Ref<KRSetRef> allowed, disallowed;
  kr::Ref<KRTypeRef> infoEnvironment;
  kr::Ref<KRDictionaryRef> container;
  // Without bundle data both sets stay null and nothing is filtered; the inherited and requested
  // variables, the fixes and the identifier still apply.
  if (bundleData && context && context->db) {
    _QBDatabase* db = context->db.get();
    // If the entitlements cannot be read as a dictionary, both sets stay null, the same as for an
    // application that has neither entitlement.
    if (const kr::Ref<KRDataRef> data = kr::adopt(_QBPlistGet(db, bundleData->base.entitlements))) {
      if (const kr::Ref<KRDictionaryRef> entitlements = kr::adopt(_QBPlistDataGetDictionary(data.get(), nullptr))) {
        allowed = kr::adopt(setFromArray(static_cast<KRTypeRef>(KRDictionaryGetValue(
            entitlements.get(), kr::constantString(Quaybell::entitlement::kLaunchAllowedEnvironmentVariables)))));
        disallowed = kr::adopt(setFromArray(static_cast<KRTypeRef>(KRDictionaryGetValue(
            entitlements.get(), kr::constantString(Quaybell::entitlement::kLaunchDisallowedEnvironmentVariables)))));
      }
    }
    // The content flag tells whether the key is present, so the Info dictionary is not searched
    // for applications without it.
    if (bundleData->_plistContentFlags & kQBPlistContentHasEnvironmentVariables)
      infoEnvironment = _QBPlistGetValueForKey(db, bundleData->base.infoDictionary, KRSTR("QBEnvironment"));
    if (bundleData->base.platform == kPhonePlatform) {
      container = kr::adopt(_QBCopyEnvironmentVariablesFromContainermanager(bundleIdentifier, kDataContainerClass,
                                                                            kPhonePlatform));
      // Assumed until the tablet family turns up. Families {1} keep the suffix, {1, 2} clear it,
      // and an empty list keeps it.
      s.classicSuffix = true;
      for (uint32_t family : Quaybell::arrayValues(db->store(), bundleData->deviceFamilies))
        if (family == kTabletFamily) {
          s.classicSuffix = false;
          break;
        }
    }
  }
  s.allowed = allowed.get();
  s.disallowed = disallowed.get();
  // The agent's own environment is never copied, even when the caller asks for inheritance.
  s.inherit = inheritCurrentEnvironment && !_QBIsAgent();
  s.infoEnvironment = infoEnvironment.get();
  s.containerEnvironment = container.get();
  s.bundleIdentifier = bundleIdentifier;
  s.version = version;
  s.optionsForLog = options;
  s.requested = requestedEnvironment;
  return _QBLaunchEnvironmentFromSources(s);
}

// Relaxed order is enough here, because the pointer stands alone and no other data is published
// through it.
QBCompatibilityFixCheck _QBLaunchCompatibilityFixCheck() { return gFixCheck.load(std::memory_order_relaxed); }

void _QBSetLaunchCompatibilityFixCheckForTesting(QBCompatibilityFixCheck check) {
  gFixCheck.store(check ? check : platformCheckFix, std::memory_order_relaxed);
}
