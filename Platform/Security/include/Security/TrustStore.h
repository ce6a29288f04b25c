// TrustStore.h — the public keys whose signatures make code trusted.
//
// The trust store is a folder of PEM public keys (files named "*.pem", one key
// each), by default "<root>/System/Library/Security/CodeSigningKeys" under the
// platform root (PlatformPaths.h). Only root may change what it trusts:
// - the folder must be a real folder (not a symbolic link) owned by root with
//   no write permission for the group or others, or the whole store is
//   refused and trusts nothing;
// - each key file must be a regular file (not a link) with the same owner
//   and no write permission for the group or others, or that key is skipped.
// Tests and demos may set QB_TRUST_STORE to a folder of their own; that folder
// and its keys must then be owned by the effective user (or root) instead,
// with the same permission rules, so only a process running as the folder's
// owner trusts it. A privileged program ignores the variable
// (Kelvane/KREnvironment.h).
//
// The store is read at every look-up, so a key added or removed takes effect
// at once. Thread-safe.
#pragma once

#include "Security/SigningKeys.h"

#include <optional>
#include <string>

namespace sec {

// The folder in force for this process.
KR_EXPORT std::string trustStorePath();

// The trusted key with that ID; none when the store or the key is refused or
// absent.
KR_EXPORT std::optional<PublicKey> trustedKeyWithID(const SHA256Digest& keyID);

// The facts, as bytes to compare, of everything a look-up reads to decide what is trusted: the
// folder in force, the effective user, and the device, inode, size, owner,
// mode and modification and change times of the folder and of each key file.
// It differs whenever a key is added, removed, replaced or changed (a change
// time cannot be set back), so an answer kept with it stays right while it
// is the same.
KR_EXPORT std::string trustStoreStamp();

}  // namespace sec
