// QBBundleLibraries.h — the system's library folders registered as library
// bundles: a bundle unit of class kQBBundleClassSystemLibrary per folder,
// whose library items array lists the items of the folder's library
// subfolders by relative path.
//
// The five library identifiers and their folders (searched in this order):
// "com.orvane.system-library" "/System/Library", "com.orvane.local-library"
// "/Library", "com.orvane.network-library" "/Network/Library",
// "com.orvane.user-library" the library folder of the user's home, and
// "com.orvane.orvane-internal-library" "/OrvaneInternal/Library"; the
// platform folders lie under the platform root.
//
// _QBRegisterLibraryBundle(identifier, options) → OSStatus: registers the
//   library in a context opened on the default service domain; 0 also when
//   it needed no registration, -43 for an identifier that names no library.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT extern const KRStringRef kQBSystemLibraryBundleIdentifier;
QB_EXPORT extern const KRStringRef kQBLocalLibraryBundleIdentifier;
QB_EXPORT extern const KRStringRef kQBNetworkLibraryBundleIdentifier;
QB_EXPORT extern const KRStringRef kQBUserLibraryBundleIdentifier;
QB_EXPORT extern const KRStringRef kQBOrvaneInternalLibraryBundleIdentifier;

[[nodiscard]] QB_EXPORT OSStatus _QBRegisterLibraryBundle(KRStringRef libraryIdentifier, uint32_t options);

QB_EXTERN_C_END
