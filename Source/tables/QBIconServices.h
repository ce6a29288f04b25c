// QBIconServices.h — what the tables' dump hooks ask of icons, whose
// subsystem sits above them and installs these bodies when it loads
// (Quaybell::Hooks<IconServices>::install). Until then each entry is absent:
// no binding.
//
// Entries:
//   _QBBindingCreateWithBookmarkData (allocator, bookmark data) → a new icon
//     binding object (owned) for the item the bookmark designates, or none.
//   _QBBindingCreateVariant (allocator, binding, variant flags, options) → a
//     new binding wrapping another with variant flags and options (owned), or
//     none; the alias dump passes flags 0 and options 512.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct IconServices {
  KRTypeRef (*_QBBindingCreateWithBookmarkData)(KRAllocatorRef allocator, KRDataRef bookmarkData) =
      [](KRAllocatorRef, KRDataRef) -> KRTypeRef { return nullptr; };
  KRTypeRef (*_QBBindingCreateVariant)(KRAllocatorRef allocator, KRTypeRef binding, uint32_t variantFlags,
                                       uint32_t options) =
      [](KRAllocatorRef, KRTypeRef, uint32_t, uint32_t) -> KRTypeRef { return nullptr; };
};

inline const IconServices& iconServices() noexcept { return Hooks<IconServices>::get(); }

}  // namespace Quaybell
