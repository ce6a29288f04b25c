// BindingServices.h — what bindings ask of the layers beside and above them:
// the blueprint maker (a binding for a URL or for bookmark data), reading an
// alias file's bookmark, resolving a link, the bundle facts of a URL and the
// database answers of validation. Each is a plain function pointer, so tests
// install fakes and later layers install the real ones. An empty entry
// answers none, except: bookmarks and links are then read through Kelvane,
// the bundle facts through the bundle table, and the validation context is
// a QBContext.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/icons/Binding.h"

namespace Quaybell::Icons {

struct BindingServices {
  // One count of the given kind on the answer, or null.
  Binding* (*createWithURL)(KRURLRef url, bool legacy) = nullptr;
  Binding* (*createWithBookmarkData)(KRDataRef data, bool legacy) = nullptr;
  // Owned bookmark data of an alias file, or null.
  KRDataRef (*copyBookmarkDataFromFile)(KRURLRef url) = nullptr;
  // Owned fully resolved URL of a link, or null (error, when given, owned).
  KRURLRef (*copyResolvedLinkURL)(KRURLRef url, KRStringRef* error) = nullptr;
  // Fills the facts of the bundle at url; false when it has none.
  bool (*loadBundleInfo)(KRURLRef url, BundleInfo* info) = nullptr;
  // The store's generation for a context.
  uint32_t (*storeGeneration)(QBContext* context) = nullptr;
  // Bindable key and generation of the claim-level binding of a file, or of
  // the active type of an identifier; false when there is none.
  bool (*findClaimBindable)(QBContext* context, OSType fileType, KRStringRef extension, uint64_t flags,
                            uint32_t* key, uint32_t* generation) = nullptr;
  bool (*findTypeBindable)(QBContext* context, KRStringRef identifier, uint32_t* key,
                           uint32_t* generation) = nullptr;
  // The current generation of the bindable of a key; false when none.
  bool (*bindableGeneration)(QBContext* context, uint32_t key, uint32_t* generation) = nullptr;
  // Opens and closes the context of validation; false when none can be made.
  bool (*openContext)(QBContext* context) = nullptr;
  void (*closeContext)(QBContext* context) = nullptr;
};

// The installed services (a process-wide table).
BindingServices& bindingServices();

}  // namespace Quaybell::Icons
