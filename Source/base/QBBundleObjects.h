// QBBundleObjects.h — how the base utilities make the platform's bundle
// objects: a bundle for a URL that is not shared with other callers, and its
// identifier.
//
// The platform layers have no bundle objects yet. Until the layer that brings
// them installs its two operations here, no bundle can be made: the helpers
// that need one answer as they do for a folder that is no bundle.
// Installing is not synchronised with use; it happens once, before bundles
// are asked for.
#pragma once

#include "Kelvane/KRBase.h"

namespace Quaybell {

struct BundleObjects {
  // A new bundle object for the folder (owned), or null when it is no bundle.
  KRTypeRef (*createUnique)(KRAllocatorRef allocator, KRURLRef url);
  // The bundle's identifier (borrowed), or null when it has none.
  KRStringRef (*identifier)(KRTypeRef bundle);
};

const BundleObjects& bundleObjects() noexcept;
// Installs the operations; null members mean none again.
void setBundleObjects(const BundleObjects& objects) noexcept;

}  // namespace Quaybell
