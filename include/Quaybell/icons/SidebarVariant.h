// SidebarVariant.h — the sidebar type code ('sb' and two more characters) of
// an item's template icon, from its legacy type code, filename extension,
// type identifier and binding flags.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Icons {

// The first rule that matches decides: the extension ("cannedSearch",
// "savedSearch", "fpbf"); the type code's table; a sidebar code that passes
// through; without a type identifier 'sbFd' for a directory (binding flag
// 0x2), else '????'; the type identifier against the device table (the
// first row and "com.orvane.network-neighborhood" by equality, the other
// rows and "public.generic-pc" by conformance); else 'sbFd' for a directory
// or '????'. Only type identifiers are compared through the type layer;
// nothing else is looked up.
QB_EXPORT uint32_t GetSidebarVariantType(uint32_t typeCode, KRStringRef extension, KRStringRef typeIdentifier,
                                         uint64_t bindingFlags);

// One row of the sidebar device table.
struct SidebarDeviceRow {
  const char* typeIdentifier;
  uint32_t sidebarCode;
  bool passesThrough;  // false for the phone, tablet and player rows
};
// The rows in the order they are tested; the first is the peer-to-peer
// file-sharing service.
QB_EXPORT const SidebarDeviceRow* SidebarDeviceTable(size_t* count);

// The legacy type code of a portable media player ('sbED').
inline constexpr uint32_t kPortablePlayerTypeCode = 0x706C7972;  // 'plyr'

}  // namespace Quaybell::Icons
