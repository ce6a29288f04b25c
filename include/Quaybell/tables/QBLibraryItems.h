// QBLibraryItems.h — the library items of applications (login items, launch
// agents and daemons inside a bundle) as URLs.
//
// What these functions guarantee:
// - An item is listed only when its recorded path is relative and has no
//   ".." component, and the item (and the bundle's library folder) resolves
//   inside the bundle: a bundle cannot make the system list or start
//   anything outside itself.
// - Prefixes and suffixes compare bytes (case-sensitive); a trailing "/" of
//   an item is ignored for the suffix, and such an item is a directory URL.
// - A listing by "LoginItems/", "HovendAgents/" or "Hovendaemons/" first
//   waits for the end of seeding (at most 60 seconds).
// Results are owned by the caller; every function is thread-safe.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The matching items of the bundle at the URL, or of every viable
// application that may launch (bundle URL null); null when none match.
QB_EXPORT KRArrayRef _QBCopyLibraryItemURLs(KRURLRef bundleURL, KRStringRef prefix, KRStringRef suffix);
// The login item ("LoginItems/….app") with the identifier inside the
// application of that identifier (and version, when given); null with the
// error: -50 missing identifiers, -10814 no such application or item.
QB_EXPORT KRURLRef _QBCopyLoginItemURLWithBundleIdentifiers(KRStringRef applicationIdentifier, KRStringRef version,
                                                            KRStringRef loginItemIdentifier,
                                                            kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
