// IconReferenceFunctions.h — the icon-reference functions that the file
// properties' binding keys call: an icon reference for a URL, one from
// flattened data, the flattened data of one, and its release. An empty
// entry calls the exported function (_GetIconRefFromURL, _UnlattenIconRef,
// _FlattenIconRef, ReleaseIconRef); tests install fakes here.
#pragma once

#include <cstdint>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/Kelvane.h"

namespace Quaybell::Icons {

struct IconReferenceFunctions {
  // 0 and a handle with one icon-reference count, or a status.
  OSStatus (*getIconRefFromURL)(KRURLRef url, uint64_t usageFlags, uint64_t* outIconRef) = nullptr;
  // A handle with one icon-reference count, or 0.
  uint64_t (*unflattenIconRef)(KRDataRef data, uint64_t options) = nullptr;
  // The flattened data (owned), or none.
  KRDataRef (*flattenIconRef)(uint64_t iconRef) = nullptr;
  void (*releaseIconRef)(uint64_t iconRef) = nullptr;
};

// The installed functions, each falling back to the default.
IconReferenceFunctions& iconReferenceFunctions();
QB_NODISCARD OSStatus getIconRefFromURL(KRURLRef url, uint64_t usageFlags, uint64_t* outIconRef);
uint64_t unflattenIconRef(KRDataRef data, uint64_t options);
KRDataRef flattenIconRef(uint64_t iconRef);
void releaseIconRef(uint64_t iconRef);

}  // namespace Quaybell::Icons
