// QBManagedApplications.h — the platform's managed-applications library,
// looked up at run time ("/System/Library/PrivateFrameworks/Policyleaf.
// framework/Policyleaf" of the platform root, opened once with the loader's
// immediate binding, QBTrustedLibrary.h): whether an application is managed
// and the personas it runs in. Without the library (the usual case on this
// platform) no application is managed.
//
// The library's functions, with C linkage:
//   Boolean ZV_ManagedAppsIsAppManagedAtURL(KRURLRef url, KRStringRef bundleIdentifier)
//   KRArrayRef ZV_ManagedAppsGetPersonasForURL(KRURLRef url)  (borrowed; strings)
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

namespace Quaybell::ManagedApplications {

// Whether the library says the application at the absolute file URL, of
// the identifier, is managed; false without the library or the function.
bool isManaged(KRURLRef url, KRStringRef bundleIdentifier);
// The persona strings the library lists for the application at the URL,
// in its order (strings only); none without the library or the function.
kr::Ref<KRArrayRef> personaStrings(KRURLRef url);

}  // namespace Quaybell::ManagedApplications
