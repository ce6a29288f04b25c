// What a requesting process may pass on to the applications an open
// launches: its flags normalised, its environment without the names never
// passed on, its arguments as its rights allow.
#include "open/QBOpenState.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"
#include "open/QBOpenEnvironment.h"
#include "open/QBOpenRoutingCalls.h"

// Decides what a requesting process may hand on to the applications it launches. The open call
// normalises the flags and passes the caller's environment and arguments through the two copy
// functions, which return new or retained objects that the caller owns, or null when nothing may
// pass. The launcher's options supply the rights behind each decision; null options count as a
// sandboxed launcher for the environment and as no rights at all for arguments. The fixed name
// sets are built once and shared by all later calls.
const KRStringRef kQBAllowedToLaunchWithKnownArgumentsEntitlement =
    KRSTR("com.orvane.private.quaybell.allowedtolaunchwithknownarguments");

namespace Quaybell::Open {
namespace {

const Log::Handle& log() { return *_QBOpenLog(); }

// The result is owned by whoever calls; here it goes into function statics that last for the life
// of the process, so it is not released.
KRSetRef makeSet(std::initializer_list<KRStringRef> names) {
  std::vector<const void*> values(names.begin(), names.end());
  return KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks);
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

bool stringEquals(KRTypeRef value, KRStringRef text) { return isString(value) && KREqual(value, text); }

}  // namespace

// The order of the three tests matters, because each one reads what the previous one set. Default
// behaviour together with conflict resolution first gains asynchronous, then synchronous, and the
// last test takes asynchronous away again, so a result cannot hold both.
QBLaunchFlags normalizedOpenFlags(QBLaunchFlags flags) noexcept {
  if (flags & kQBLaunchFlagDefaultBehavior) flags = (flags & ~kQBLaunchFlagDefaultBehavior) | kQBLaunchAsync;
  if (flags & kQBLaunchAllowConflictResolutionUI) flags |= kQBLaunchSynchronous;
  if (flags & kQBLaunchSynchronous) flags &= ~kQBLaunchAsync;
  return flags;
}

// The set is borrowed from a static: callers must not release it.
KRSetRef getNeverPermittedEnvironmentVariablesSet(bool launcherInSandbox) {
  // GLIBC_TUNABLES changes how the C library of the launched process
  // behaves before its code runs, so a sandboxed launcher may not set it.
  static const KRSetRef sandboxed =
      makeSet({KRSTR("APP_SANDBOX_CONTAINER_ID"), KRSTR("DWQ_FLAGS"), KRSTR("DWQ_SERVICE_NAME"),
               KRSTR("KRFIXED_USER_HOME"), KRSTR("GLIBC_TUNABLES")});
  static const KRSetRef unsandboxed = makeSet({KRSTR("APP_SANDBOX_CONTAINER_ID")});
  return launcherInSandbox ? sandboxed : unsandboxed;
}

bool isNeverPermittedEnvironmentVariable(KRStringRef name, bool launcherInSandbox) {
  if (KRSetContainsValue(getNeverPermittedEnvironmentVariablesSet(launcherInSandbox), name)) return true;
  // The dynamic loader's variables (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT…)
  // would let a sandboxed launcher load its own code into the application.
  return launcherInSandbox && KRStringHasPrefix(name, KRSTR("LD_"));
}

// Null options are treated as a sandboxed launcher, so the stricter name list applies when nothing
// is known about the caller. An environment whose entries are all dropped gives an empty
// dictionary, not null.
KRDictionaryRef copySanitizedEnvironment(KRDictionaryRef environment, const _QBLauncherOptions* launcherOptions) {
  if (!environment) return nullptr;
  const bool sandboxed = !launcherOptions || launcherOptions->launcherInSandbox();
  const kr::Ref<KRSetRef> permissible =
      launcherOptions ? kr::adopt(launcherOptions->permissibleEnvironmentVariables()) : kr::Ref<KRSetRef>();
  const kr::Ref<KRMutableDictionaryRef> result = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const RoutingCalls& calls = routingCalls();
  KRDictionaryApplyBlock(environment, [&](const void* key, const void* value) {
    const auto name = static_cast<KRTypeRef>(key);
    // A value that is not a string becomes null here and drops out at the last test, unless this
    // process's own value replaces it below.
    KRTypeRef text = isString(static_cast<KRTypeRef>(value)) ? static_cast<KRTypeRef>(value) : nullptr;
    if (!isString(name)) return true;
    // A sandboxed launcher's home and temporary folder are this process's.
    kr::Ref<KRStringRef> own;
    // This test comes before the refused names, so the launcher's value is replaced and the entry
    // goes on to the filter. When this process has no such variable, text is null and the entry is
    // dropped.
    if (sandboxed && takenFromThisProcessForSandboxedLauncher(static_cast<KRStringRef>(name))) {
      own = kr::adopt(copyEnvString(static_cast<KRStringRef>(name)));
      text = own.get();
    } else if (isNeverPermittedEnvironmentVariable(static_cast<KRStringRef>(name), sandboxed)) {
      QB_LOG_DEBUG(log(), "LAUNCH: Ignoring never permitted environment variable %{public}@ in launch from %{public}@client.",
                   name, sandboxed ? KRSTR("sandboxed ") : KRSTR(""));
      return true;
    }
    if (text && calls.environmentEntryPermitted(name, text, launcherOptions, permissible.get()))
      KRDictionarySetValue(result.get(), name, text);
    return true;
  });
  return KRDictionaryCreateCopy(nullptr, result.get());
}

// Both successful paths return a reference the caller must release. With the entitlement alone,
// "-OrvanePersistence" "YES" "-x" gives just the first two elements; a lone "-OrvanePersistence"
// at the end has no value after it and is dropped.
KRArrayRef copyFilteredArguments(KRArrayRef arguments, bool allowedToLaunchWithArguments, bool knownArgumentsEntitled,
                                 pid_t launcherPID) {
  const KRIndex count = arguments ? KRArrayGetCount(arguments) : 0;
  if (count < 1) return nullptr;
  if (allowedToLaunchWithArguments) {
    QB_LOG_DEBUG(log(), "LAUNCH: Allowing client %{public}d to set launch arguments to %{private}@", launcherPID,
                 arguments);
    return static_cast<KRArrayRef>(KRRetain(arguments));
  }
  if (!knownArgumentsEntitled) return nullptr;
  kr::Ref<KRMutableArrayRef> pairs;
  for (KRIndex i = 0; i + 1 < count;) {
    const auto name = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(arguments, i));
    const auto value = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(arguments, i + 1));
    if (stringEquals(name, KRSTR("-OrvanePersistence")) &&
        (stringEquals(value, KRSTR("YES")) || stringEquals(value, KRSTR("NO")))) {
      QB_LOG_DEBUG(log(), "LAUNCH: Allowing entitled sandboxed client %{public}d to set OrvanePersistence launch argument",
                   launcherPID);
      if (!pairs) pairs = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      KRArrayAppendValue(pairs.get(), name);
      KRArrayAppendValue(pairs.get(), value);
      i += 2;
    } else {
      // Moving on by one, not two, still finds a pair that follows a single unrelated argument.
      i += 1;
    }
  }
  return pairs ? KRArrayCreateCopy(nullptr, pairs.get()) : nullptr;
}

KRArrayRef copyFilteredArguments(KRArrayRef arguments, const _QBLauncherOptions* launcherOptions) {
  if (!launcherOptions) return nullptr;
  const std::optional<audit_token_t> token = launcherOptions->launcherAuditToken();
  const bool allowed = launcherOptions->allowedToLaunchWithArguments();
  // The entitlement is looked up only when the general right is missing, since that right already
  // lets the whole array through.
  const bool entitled =
      !allowed && token && _QBCheckEntitlementForAuditToken(&*token, kQBAllowedToLaunchWithKnownArgumentsEntitlement);
  return copyFilteredArguments(arguments, allowed, entitled, launcherOptions->launcherPID());
}

}  // namespace Quaybell::Open
