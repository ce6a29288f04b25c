// QBOpenState.h — the one record a local open works on, from the argument
// checks through handler search, the per-handler open and quarantine
// resolution; and the checks of what a requesting process may pass on to
// the applications it launches (flags, environment, arguments).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBAppLink.h"
#include "Quaybell/open/QBOpen.h"
#include "filesystem/FSNode.h"

// An item entry of `handlers` at or above this value is an application
// recorded as such (the index is in the low 31 bits).
inline constexpr uintptr_t kQBOpenStateApplicationEntry = ~uintptr_t(0) << 31;

struct QBOpenState {
  kr::Ref<KRMutableArrayRef> nodes;  // FSNode or the null object per item, or none
  kr::Ref<KRMutableArrayRef> urls;   // one URL per item, or none
  QBRolesMask roleMask = 0;
  const OVKeyDesc* aeParam = nullptr;          // borrowed
  QBApplicationParameters_V1 appParams{};      // version 1; environment and args owned (below)
  const OVDesc* annotations = nullptr;         // borrowed
  kr::Ref<_QBOpen2Options> options;            // owned copy, or none
  QBLaunchPSN* outPSNs = nullptr;
  int64_t psnCount = 0;
  KRURLRef* outAppURL = nullptr;               // owned by the caller
  uint8_t* outAppWasLaunched = nullptr;
  OSStatus status = 0;
  kr::Ref<const RZError> error;
  QBContext context{};
  bool contextOpen = false;
  uint8_t appURLReturned = 0;
  kr::Ref<FSNode> appNode;
  QBBundleID appBundleID = 0;
  QBLaunchPSN lastPSN{};
  // bundle unit (pointer-sized) → mutable array of item entries (pointer-sized).
  kr::Ref<KRMutableDictionaryRef> handlers;
  // bundle unit → FSNode, for handlers recorded as applications.
  kr::Ref<KRMutableDictionaryRef> handlerAppNodes;
  std::unordered_map<const FSNode*, QBBinding> itemBindings;
  kr::Ref<QBAppLink> appLink;
  kr::Ref<_QBAppLinkOpenState> appLinkState;
  kr::Ref<FSNode> appLinkNode;
  QBBundleID appLinkBundleID = 0;
  uint8_t appLinkPreservesReferrerURL = 0;
  kr::Ref<KRMutableArrayRef> quarantineItems;
  kr::Ref<KRTypeRef> authorization;  // made on first need for quarantine items
  kr::Ref<KRMutableDictionaryRef> errorDict;
  uint8_t consentLaunchPending = 0;
  uint8_t launcherInSandbox = 0;
  uint8_t allowOpenWithAnyHandler = 0;
  kr::Ref<_QBLauncherOptions> launcherOptions;
  kr::Ref<KRDictionaryRef> callerEnvironment;
  // Owners of the copy's environment, arguments, architectures and URL.
  kr::Ref<KRDictionaryRef> sanitizedEnvironment;
  kr::Ref<KRArrayRef> filteredArguments;
  kr::Ref<KRArrayRef> retainedArchitectures;
  kr::Ref<KRURLRef> retainedApplicationURL;
  // The slices and environment of the launch being made (owned).
  kr::Ref<KRArrayRef> requestedSlices;
  kr::Ref<KRDictionaryRef> launchEnvironment;
};

namespace Quaybell::Open {

// The flags a request is carried out with: 0x1 becomes asynchronous,
// conflict resolution implies synchronous, and synchronous clears
// asynchronous.
QBLaunchFlags normalizedOpenFlags(QBLaunchFlags flags) noexcept;

// The names never passed to a launched application (made once per process):
// for a sandboxed launcher "APP_SANDBOX_CONTAINER_ID", "DWQ_FLAGS",
// "DWQ_SERVICE_NAME", "KRFIXED_USER_HOME" and "GLIBC_TUNABLES"; otherwise
// "APP_SANDBOX_CONTAINER_ID" alone.
KRSetRef getNeverPermittedEnvironmentVariablesSet(bool launcherInSandbox);
// Whether the name is never passed on: in the set above, or, for a sandboxed
// launcher, any name that starts with "LD_" (the dynamic loader's variables).
bool isNeverPermittedEnvironmentVariable(KRStringRef name, bool launcherInSandbox);

// The environment a launcher may pass (immutable, owned), or none without an
// environment: entries whose name and value are strings, whose name is never
// refused, and that the request path's environment filter lets through for
// the launcher.
KRDictionaryRef copySanitizedEnvironment(KRDictionaryRef environment, const _QBLauncherOptions* launcherOptions);

// The arguments a launcher may pass (owned), or none. `allowedToLaunchWithArguments`:
// the whole array (when it has an element); else `knownArgumentsEntitled`: only
// the "-OrvanePersistence" "YES"/"NO" pairs; else none.
KRArrayRef copyFilteredArguments(KRArrayRef arguments, bool allowedToLaunchWithArguments,
                                 bool knownArgumentsEntitled, pid_t launcherPID);
// The same with the launcher's own rights.
KRArrayRef copyFilteredArguments(KRArrayRef arguments, const _QBLauncherOptions* launcherOptions);

}  // namespace Quaybell::Open

// The entitlement that lets a sandboxed launcher pass the persistence
// argument pair.
extern const KRStringRef kQBAllowedToLaunchWithKnownArgumentsEntitlement;
