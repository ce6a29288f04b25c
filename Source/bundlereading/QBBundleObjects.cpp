// The platform's bundle operations, installed when the subsystem is loaded.
#include "bundlereading/QBBundleObjects.h"

#include "Kelvane/KRBundle.h"
#include "bundlereading/QBBodies.h"

namespace Quaybell::BundleReading {
namespace {

KRTypeRef createUnique(KRAllocatorRef allocator, KRURLRef url) { return _KRBundleCreateUnique(allocator, url); }

KRStringRef identifier(KRTypeRef bundle) {
  // The parameter may be an object of another type, so the type is checked before the unchecked
  // cast; such an object gives a null identifier.
  return KRGetTypeID(bundle) == KRBundleGetTypeID() ? KRBundleGetIdentifier(static_cast<KRBundleRef>(bundle))
                                                    : nullptr;
}

void installBundleObjects() { setBundleObjects(platformBundleObjects()); }

}  // namespace

const BundleObjects& platformBundleObjects() noexcept {
  static const BundleObjects objects{createUnique, identifier};
  return objects;
}

}  // namespace Quaybell::BundleReading

void Quaybell::Installation::installBundleObjects() {
  // The qualified name selects the file-local function above; an unqualified call would find this
  // function again and recurse.
  Quaybell::BundleReading::installBundleObjects();
}
