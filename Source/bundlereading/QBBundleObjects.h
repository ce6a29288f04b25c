// QBBundleObjects.h — the platform's bundle objects (Kelvane/KRBundle.h) as
// base's bundle operations. Loading this subsystem installs them
// (Quaybell::setBundleObjects), so every helper below that asks for a bundle
// gets a KRBundle; a unique bundle is a new object per call.
#pragma once

#include "base/QBBundleObjects.h"

namespace Quaybell::BundleReading {

// The operations installed: _KRBundleCreateUnique and KRBundleGetIdentifier.
const BundleObjects& platformBundleObjects() noexcept;

}  // namespace Quaybell::BundleReading
