// QBBundleObjects.cpp — the installed bundle operations.
#include "base/QBBundleObjects.h"

namespace Quaybell {
namespace {

// Keeps one process-wide pair of bundle operations that starts with functions returning null, so
// users can call both members without testing the pointers.
KRTypeRef noBundle(KRAllocatorRef, KRURLRef) { return nullptr; }
KRStringRef noIdentifier(KRTypeRef) { return nullptr; }

BundleObjects gObjects{noBundle, noIdentifier};

}  // namespace

const BundleObjects& bundleObjects() noexcept { return gObjects; }

void setBundleObjects(const BundleObjects& objects) noexcept {
  // Both members are replaced; nothing of the earlier pair remains.
  gObjects.createUnique = objects.createUnique ? objects.createUnique : noBundle;
  gObjects.identifier = objects.identifier ? objects.identifier : noIdentifier;
}

}  // namespace Quaybell
