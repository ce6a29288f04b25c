// QBPlaces.h — the library's folders as file URLs: the data vault, which
// holds the database store and the files beside it, and the preferences
// folders.
//
// - Places come from the platform's folders under the platform root
//   (Kelvane/KRPlaces.h): the data vault is the per-user data folder's
//   "com.orvane.Quaybell.dv" (base/QBNames.h), made on demand (mode 0700;
//   0744 for root); missing folders above it are made for the calling user
//   only, never for another user.
// - Every function reads the platform afresh, answers null where a place
//   cannot be made (the failure is logged) and may be called on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Kelvane/KRBase.h"

namespace Quaybell::places {

// The mode of a store file written by the effective user: 0600, or 0644 for
// root.
uint16_t storeFileMode(uint32_t effectiveUID) noexcept;

// The data vault of a user, made when missing (a directory URL).
kr::Ref<KRURLRef> dataVaultURL(uint32_t uid, uint32_t effectiveUID);
// Why the effective user's data vault cannot hold a database ("<folder>:
// <reason>"): it cannot be found or made, or the user cannot write and enter
// it; empty when it can. Makes what is missing, as dataVaultURL does, and
// logs nothing.
std::string dataVaultProblem();

// The effective user's preferences folder (~/Library/Preferences), and
// Quaybell's folder in it, made when `create` (with its missing parents;
// a failure is logged and the URL answered all the same).
kr::Ref<KRURLRef> userPreferencesURL();
kr::Ref<KRURLRef> quaybellPreferencesFolderURL(bool create);

// A directory URL of a path.
kr::Ref<KRURLRef> directoryURL(const std::string& path);
// The URL of `name` in a folder; null without a folder.
kr::Ref<KRURLRef> appending(KRURLRef folder, const std::string& name, bool isDirectory);

}  // namespace Quaybell::places
