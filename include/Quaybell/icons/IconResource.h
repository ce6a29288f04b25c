// IconResource.h — one concrete thing an icon can be drawn from (a file, a
// bundle with a named icon, a file with a custom icon, or icon data), the
// options of icon-resource enumeration and the block that receives each
// resource.
//
// Enumeration (Binding::enumerateIconResources) offers, in drawing order,
// the badges that the binding's badge word names and then the base image,
// each class with its first choice and fallbacks. The consumer answers
// whether it took a resource; a taken badge clears its byte in the options'
// badgeable mask.
#pragma once

#include <cstdint>
#include <utility>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"

struct QBContext;
struct QBBinding;

QB_EXTERN_C_BEGIN
// The keys of a resource-information dictionary and of the options
// dictionary of enumeration.
QB_EXPORT extern const KRStringRef _kQBBindingResourceInfoResourceKey;
QB_EXPORT extern const KRStringRef _kQBBindingResourceInfoNameKey;
QB_EXPORT extern const KRStringRef _kQBBindingResourceInfoVariantFlagsKey;
QB_EXPORT extern const KRStringRef _kQBBindingResourceInfoBadgeableKey;
QB_EXTERN_C_END

namespace Quaybell::Icons {

// "kQBBindingResourceInfoIsDocumentBadgeKey" (not exported).
KRStringRef documentBadgeKey();

struct IconResourceOptions {
  uint64_t variantFlags = 0;
  uint64_t badgeable = ~uint64_t(0);

  IconResourceOptions() = default;
  // From an options dictionary, or none: each key read as a signed 64-bit
  // number; an absent key or a value that is no number keeps the default.
  explicit IconResourceOptions(KRDictionaryRef options);
};

class QB_EXPORT IconResource {
 public:
  // Empty.
  IconResource() = default;
  // The type-code resource: the claim resource of the best binding of the
  // code alone (an icon required); empty when none.
  IconResource(uint32_t typeCode, uint64_t variantFlags);
  // The type resource: the icon file of the type (of the fallback when the
  // type is not declared), else the generic icon of what it conforms to.
  IconResource(KRStringRef type, KRStringRef fallbackType, uint64_t variantFlags);
  // The claim resource of a binding-evaluation result.
  IconResource(QBContext* context, const QBBinding& binding, uint64_t variantFlags);
  // The bundle resource, by URL and else by identifier and version.
  IconResource(KRURLRef bundleURL, KRStringRef bundleIdentifier, const QBVersionNumber& version,
               uint64_t variantFlags);
  // The plain resource: a URL or data object as it is.
  IconResource(KRTypeRef resource, uint64_t variantFlags);

  IconResource(const IconResource& other);
  IconResource& operator=(const IconResource& other);
  ~IconResource();

  void initialize(KRTypeRef resource, KRStringRef name, uint64_t variantFlags, int8_t isDocumentBadge);

  bool empty() const { return resource_ == nullptr; }
  KRTypeRef resource() const { return resource_; }
  KRStringRef name() const { return name_; }
  uint64_t variantFlags() const { return variantFlags_; }
  bool isDocumentBadge() const { return isDocumentBadge_ != 0; }

  // An owned resource-information dictionary, or none for an empty value.
  KRDictionaryRef copyResourceInfo() const;

 private:
  KRTypeRef resource_ = nullptr;
  KRStringRef name_ = nullptr;
  uint64_t variantFlags_ = 0;
  int8_t isDocumentBadge_ = 0;
};

// The consumer of enumeration: (resource, stop flag of the offering level)
// → whether it took the resource. A borrowed callable; nothing is copied or
// allocated.
class IconResourceBlock {
 public:
  template <class F>
  IconResourceBlock(F& callable)  // NOLINT(google-explicit-constructor)
      : call_([](void* target, const IconResource& resource, bool* stop) {
          return bool((*static_cast<F*>(target))(resource, stop));
        }),
        target_(&callable) {}
  bool operator()(const IconResource& resource, bool* stop) const { return call_(target_, resource, stop); }

 private:
  bool (*call_)(void*, const IconResource&, bool*);
  void* target_;
};

}  // namespace Quaybell::Icons
