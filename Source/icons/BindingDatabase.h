// BindingDatabase.h — what bindings ask of the database: the claim-level
// binding of a file (by type code, extension and binding flags) and the best
// binding of a type code or identifier with an icon.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"

struct QBContext;
struct QBBinding;

namespace Quaybell::Icons {

// Conforming to "public.item", "public.directory" (flag 0x2) or
// "com.orvane.package" (flag 0x40, which wins); applications first, then
// the built-in types bundle, then any bundle; a directory or package
// without extension is asked once more as a plain item.
bool findClaimLevelBinding(QBContext* context, uint32_t fileType, KRStringRef extension, uint64_t flags,
                           QBBinding* outBinding);
// The best binding with an icon of a type code (with no type identifier) or
// of a type identifier (code '????'), all roles, any bundle class.
bool findIconBinding(QBContext* context, uint32_t typeCode, KRStringRef conformingTo, QBBinding* outBinding);

}  // namespace Quaybell::Icons
