// QBIconServices.h — what the tables' dump hooks ask of icons, whose
// subsystem sits above them and installs these bodies from its QBBodies.h
// (Quaybell::Hooks<IconServices>::install). Until then each entry is absent:
// no binding.
//
// Entries:
//   _QBBindingCreateWithBookmarkData (allocator, bookmark data) → a new icon
//     binding object (owned) for the item the bookmark designates, or none.
//   _QBBindingCreateVariant (allocator, binding, variant flags, options) → a
//     new binding wrapping another with variant flags and options (owned), or
//     none; the alias dump passes flags 0 and options 512.
//   IconResource_copyResourceURL (context, bundle unit, bundle data or none,
//     claim unit, claim data) → the URL of the icon resource that an
//     IconResource over that record (variant flags 0) resolves (owned), or
//     none.
//   _QBBindingCreateWithResourceURL (allocator, URL) → a new custom-icon
//     binding object (owned) from the URL of an icon resource file, or none.
//   _QBBindingCreateWithJWX (allocator, type identifier) → a new binding
//     object (owned) for the type's icon, or none.
//   GWIcns_copyICNSDataForURL (URL, out error) → the ICNS image data (owned)
//     of the icon of the item at the URL, rendered with the ICNS image
//     descriptors, or none.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct IconServices {
  KRTypeRef (*_QBBindingCreateWithBookmarkData)(KRAllocatorRef allocator, KRDataRef bookmarkData) =
      [](KRAllocatorRef, KRDataRef) -> KRTypeRef { return nullptr; };
  KRTypeRef (*_QBBindingCreateVariant)(KRAllocatorRef allocator, KRTypeRef binding, uint32_t variantFlags,
                                       uint32_t options) =
      [](KRAllocatorRef, KRTypeRef, uint32_t, uint32_t) -> KRTypeRef { return nullptr; };
  KRURLRef (*IconResource_copyResourceURL)(QBContext* context, QBBundleID bundle, const QBBundleData* bundleData,
                                           VXStoreUnitID claim, const QBClaimData* claimData) =
      [](QBContext*, QBBundleID, const QBBundleData*, VXStoreUnitID, const QBClaimData*) -> KRURLRef {
    return nullptr;
  };
  KRTypeRef (*_QBBindingCreateWithResourceURL)(KRAllocatorRef allocator, KRURLRef url) =
      [](KRAllocatorRef, KRURLRef) -> KRTypeRef { return nullptr; };
  KRTypeRef (*_QBBindingCreateWithJWX)(KRAllocatorRef allocator, KRStringRef typeIdentifier) =
      [](KRAllocatorRef, KRStringRef) -> KRTypeRef { return nullptr; };
  KRDataRef (*GWIcns_copyICNSDataForURL)(KRURLRef url, kr::Ref<const RZError>* outError) =
      [](KRURLRef, kr::Ref<const RZError>* outError) -> KRDataRef {
    setHookAbsentError(outError, "GWIcns icnsWithIcon:imageDescriptors:");
    return nullptr;
  };
};

inline const IconServices& iconServices() noexcept { return Hooks<IconServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::IconServices, _QBBindingCreateWithBookmarkData, _QBBindingCreateVariant,
    IconResource_copyResourceURL, _QBBindingCreateWithResourceURL, _QBBindingCreateWithJWX,
    GWIcns_copyICNSDataForURL);
