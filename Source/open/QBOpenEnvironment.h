// QBOpenEnvironment.h — what an open passes to the applications it launches
// and the documents it hands to other processes: the launcher's environment
// filter, the variables a target gets back, the requested slices, and the
// sandbox extension of a document's bookmark.
#pragma once

#include <cstdint>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/AuditToken.h"

struct QBOpenState;

namespace Quaybell::Open {

struct RoutingCalls;

// This process's value of an environment variable (owned), decoded as UTF-8,
// else as the 8-bit Western encoding, else as ASCII; none for no name or no
// value.
KRStringRef copyEnvString(KRStringRef name);

// The string's NUL-terminated UTF-8 bytes: its own when it keeps them, else
// converted into buffer (which then holds them); none when it cannot be
// converted.
const char* getKRStringBytes(KRStringRef string, std::string& buffer);

// The variables a sandboxed launcher's request takes from this process
// instead: "HOME" and "TMPDIR".
bool takenFromThisProcessForSandboxedLauncher(KRStringRef name);

// The environment filter of a launch for an entry whose name is no
// never-permitted one: drops an entry without a string value, a sandboxed
// launcher's "__DWQ_", "DYLD_" and "Malloc" names, and a name outside the
// launcher's permissible list (permissible null: no restriction), logging
// that only when this process's own value differs.
bool environmentEntryPermitted(KRTypeRef name, KRTypeRef value, const _QBLauncherOptions* launcherOptions,
                               KRSetRef permissible);

// The environment to launch the application `unit` with for the state: the
// sanitized environment, with the target-specific variables restored from
// the requested environment for the one application that gets them back
// (borrowed from the state, or owned by *holder).
KRDictionaryRef launchEnvironmentForOpenState(const QBOpenState& state, QBBundleID unit,
                                              kr::Ref<KRDictionaryRef>* holder);
// The same rule on its inputs: the sanitized and requested environments and
// the target's bundle identifier.
KRDictionaryRef launchEnvironmentForTarget(KRDictionaryRef environment, KRDictionaryRef requestedEnvironment,
                                           KRStringRef bundleIdentifier, kr::Ref<KRDictionaryRef>* holder);

// The slices a launch is asked for (owned): the options' requested
// architectures when set (even empty), else the known names among the
// parameters' architectures (possibly none of them), else none.
KRArrayRef requestedSlicesForAppParamsAndOpen2Options(const QBApplicationParameters_V1* appParams,
                                                      const _QBOpen2Options* options);

// The bookmark-creation options of a document for the process of token:
// 0 with a read-write extension set on the URL, 0x40000000 with a read-only
// one, 0x20000000 with none (the process may not read it, it is "/", or no
// extension could be made).
uint64_t URLSetSandboxExtensionForRealPathAndAuditToken(KRURLRef url, const audit_token_t& token);

// The resource keys under which the extension token (data, with its NUL)
// is set on the URL.
KRStringRef readWriteSandboxExtensionKey();  // "com.orvane.private.CustomSandboxExtension.read-write"
KRStringRef readOnlySandboxExtensionKey();   // "com.orvane.private.CustomSandboxExtension.read-only"

// Fills the request path's environment filter and diagnostics members.
void installParametersCalls(RoutingCalls& calls);

}  // namespace Quaybell::Open
