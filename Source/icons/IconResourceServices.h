// IconResourceServices.h — what icon-resource enumeration reads from the
// blueprint of a URL and from the volume layer: the extension, type code and
// binding flags of the item at a URL, and the icon URL of a kernel
// extension's icon. The defaults read the URL itself (its path extension, no
// type code, the directory and application flags from the file system) and
// know no kernel-extension icons; the blueprint and volume code install the
// full answers.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"

namespace Quaybell::Icons {

struct ItemFacts {
  kr::Ref<KRStringRef> extension;
  uint32_t typeCode = 0;
  uint64_t flags = 0;
};

struct IconResourceServices {
  // The facts of the item at the URL; false when it has none.
  bool (*readItemFacts)(KRURLRef url, ItemFacts* facts) = nullptr;
  // The icon file URL of a kernel extension's named icon (owned), or none.
  KRURLRef (*copyResourceURLForKextIcon)(KRStringRef bundleIdentifier, KRStringRef iconName) = nullptr;
};

// The installed services (a process-wide table).
IconResourceServices& iconResourceServices();

}  // namespace Quaybell::Icons
