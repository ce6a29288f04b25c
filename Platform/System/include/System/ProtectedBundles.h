// ProtectedBundles.h — application bundles that the sandbox protects from
// change, with the signing identities excepted from that protection.
//
// This platform has no kernel protection of bundles, so these are answers,
// not enforcement: a per-user registry (a text file of mode 0600 at
// "<user library>/Sandbox/ProtectedBundles", one bundle folder per line with
// its excepted identities after tabs) records the bundles; registering clears
// the write bits of every item of the bundle and unregistering restores them
// for the owner (u+w, directories also get u+x kept); and the sandbox answers
// every "file-write-*" check inside a registered bundle as denied
// (Sandbox.h). The registry is replaced atomically under an flock of a lock
// file beside it, so concurrent registrations of one user lose nothing.
//
// Results are 0 or a Linux errno value, as the calls of a kernel sandbox give.
#pragma once

#include "Kelvane/KRBase.h"

#include <optional>
#include <string>
#include <string_view>

KR_EXTERN_C_BEGIN

// The team identifier of the platform's own signing identities.
KR_EXPORT extern const char* const kSandboxAppBundlePlatformTeamId;  // "PLATFORM"

// Registers the bundle folder open at fd; EEXIST when it is registered
// already (its items' modes are cleared again all the same).
KR_EXPORT int sandbox_register_app_bundle_0(int fd);
// Adds the signing identity (team, identifier) as an exception of the
// registered bundle open at fd; ENOENT when the bundle is not registered,
// EEXIST when the exception is there already, EINVAL for an empty or
// tab- or newline-holding team or identifier.
KR_EXPORT int sandbox_register_app_bundle_exception(int fd, const char* teamIdentifier, const char* signingIdentifier);
// Removes the registration of the bundle open at fd and restores its items'
// owner write bits; ENOENT when it was not registered.
KR_EXPORT int sandbox_unregister_app_bundle(int fd);

KR_EXTERN_C_END

namespace sys {
// The registered bundle folder that holds the absolute path (or is it), if any.
KR_EXPORT std::optional<std::string> protectedBundleContaining(std::string_view path);
// Whether the bundle folder is registered with the exception (team, identifier).
KR_EXPORT bool protectedBundleHasException(std::string_view bundlePath, std::string_view teamIdentifier,
                                           std::string_view signingIdentifier);
}  // namespace sys
