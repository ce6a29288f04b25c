// QBBundleLibraries.h — bundle libraries: the folder of a library identifier.
//
// _QBPathForBundleLibraryIdentifier(identifier) → the file-system path of the
//   folder that holds the library's items, or none for an unknown identifier.
#pragma once

#include "Kelvane/KRString.h"

kr::Ref<KRStringRef> _QBPathForBundleLibraryIdentifier(KRStringRef identifier);
