// Placeholder body: no library identifier is known yet.
#include "registration/QBBundleLibraries.h"

kr::Ref<KRStringRef> _QBPathForBundleLibraryIdentifier(KRStringRef) { return nullptr; }
