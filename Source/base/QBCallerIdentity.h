// QBCallerIdentity.h — the engine's side of caller identity: the rules that
// turn entitlement values into answers, the database-mapping policy, and the
// root-session question.
//
// The rules are pure functions of their arguments (no I/O, no allocation) and
// safe on any thread; runningInRootBootstrapSession is decided once per
// process.
#pragma once

#include <sys/types.h>

#include <optional>

#include "Quaybell/base/QBCallerIdentity.h"

namespace Quaybell {

// The Boolean meaning of an entitlement or preference value (see
// QBCallerIdentity.h); none for a missing value or a kind without one
// (strings, arrays, dictionaries…).
std::optional<bool> booleanMeaning(KRTypeRef value) noexcept;

// The remote-object connection's reading of a value: "YES" in any case or a
// string whose leading integer is not 0, or a number whose integer value is
// not 0. Everything else is false.
bool connectionEntitlementIsTrue(KRTypeRef value) noexcept;

// The mapping policy for a peer of effective user peerUID, asked by a
// process of effective user ownUID: root, or the same proxy user.
bool mayMapDatabaseForUsers(uid_t peerUID, uid_t ownUID) noexcept;

// This process runs in the root security session (decided once).
bool runningInRootBootstrapSession();

}  // namespace Quaybell
