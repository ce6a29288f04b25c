// What the layers below reach of icons: the tables' dump and the types'
// binding objects (tables/QBIconServices.h), the file properties' binding
// keys (URLPropertyIconServices) and the open-with menu's application icons
// (OpenWithMenuServices). Installed when the library loads.
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconRefs.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "binding/QBOpenWithMenuServices.h"
#include "filesystem/FSNodePropertyProviding.h"
#include "icons/IconReferenceFunctions.h"
#include "tables/QBHooks.h"
#include "tables/QBIconServices.h"
#include "urlproperties/QBURLPropertyProvider.h"
#include "icons/QBBodies.h"

namespace Quaybell::Icons {

IconReferenceFunctions& iconReferenceFunctions() {
  static IconReferenceFunctions functions;
  return functions;
}

OSStatus getIconRefFromURL(KRURLRef url, uint64_t usageFlags, uint64_t* outIconRef) {
  if (auto installed = iconReferenceFunctions().getIconRefFromURL) return installed(url, usageFlags, outIconRef);
  IconRef iconRef = 0;
  const OSStatus status = _GetIconRefFromURL(url, static_cast<uint32_t>(usageFlags), &iconRef);
  *outIconRef = status == 0 ? static_cast<uint64_t>(iconRef) : 0;
  return status;
}

uint64_t unflattenIconRef(KRDataRef data, uint64_t options) {
  if (auto installed = iconReferenceFunctions().unflattenIconRef) return installed(data, options);
  return static_cast<uint64_t>(_UnlattenIconRef(data));
}

KRDataRef flattenIconRef(uint64_t iconRef) {
  if (auto installed = iconReferenceFunctions().flattenIconRef) return installed(iconRef);
  return _FlattenIconRef(static_cast<IconRef>(iconRef));
}

void releaseIconRef(uint64_t iconRef) {
  if (auto installed = iconReferenceFunctions().releaseIconRef) return installed(iconRef);
  // A release has no one to report to: a stale reference only fails it.
  (void)ReleaseIconRef(static_cast<IconRef>(iconRef));
}

namespace {

// The binding key of a node: the flattened binding already in the file's
// cache, else the icon of its URL, as a binding object.
QB_NODISCARD bool copyBindingForNode(const FSNodePropertyProviding* node, KRTypeRef flattenedData, KRTypeRef* outBinding,
                        kr::Ref<const RZError>* error) {
  *outBinding = nullptr;
  uint64_t iconRef = 0;
  if (flattenedData && KRGetTypeID(flattenedData) == KRDataGetTypeID())
    iconRef = unflattenIconRef(static_cast<KRDataRef>(flattenedData), 0);
  if (!iconRef) {
    const OSStatus status = getIconRefFromURL(node ? node->URL() : nullptr, 0, &iconRef);
    if (status != 0) {
      if (error) *error = makeRZError(RZOSStatusErrorDomain, status, "copyBindingForNode", __LINE__);
      return false;
    }
  }
  if (iconRef) {
    *outBinding = _QBBindingCreateWithIconRef(nullptr, iconRef);
    releaseIconRef(iconRef);
  }
  return true;
}

KRTypeRef copyFlattenedDataForBinding(KRTypeRef binding) {
  const uint64_t iconRef = _QBBindingGetIconRef(binding);
  return iconRef ? flattenIconRef(iconRef) : nullptr;
}

KRTypeRef copyTypeBindingDataForBinding(KRTypeRef binding) {
  KRDataRef data = _QBBindingGetDataRepresentation(binding, 1);
  return data ? KRRetain(data) : nullptr;
}

KRURLRef copyIconResourceURL(QBContext* context, QBBundleID bundle, const QBBundleData* bundleData,
                             VXStoreUnitID claim, const QBClaimData* claimData) {
  QBBinding binding;
  binding.bundle = bundle;
  binding.bundleData = bundleData;
  binding.claim = claim;
  binding.claimData = claimData;
  IconResource resource(context, binding, 0);
  KRTypeRef value = resource.resource();
  return value && KRGetTypeID(value) == KRURLGetTypeID() ? static_cast<KRURLRef>(KRRetain(value)) : nullptr;
}

// The open-with menu's icon of an application: the binding object of the
// bundle, when it names an icon. This platform has no image layer, so the
// object stands for the 16 by 16 point image drawn from it.
KRTypeRef iconForBundle(QBContext* context, QBBundleID, const QBBundleData* data, KRURLRef url) {
  QBBindingRef binding = _QBBindingCreateWithURLAndBundleData(nullptr, url, context, data);
  if (binding && _QBBindingGetIconRef(binding) == 0) {
    KRRelease(binding);
    binding = nullptr;
  }
  return binding;
}

void installBodies() {
  IconServices tables = Hooks<IconServices>::get();
  tables._QBBindingCreateWithBookmarkData = &_QBBindingCreateWithBookmarkData;
  // The dump's options word is the badge of the variant (512: the alias badge).
  tables._QBBindingCreateVariant = [](KRAllocatorRef allocator, KRTypeRef binding, uint32_t variantFlags,
                                      uint32_t options) -> KRTypeRef {
    return _QBBindingCreateVariant(allocator, binding, variantFlags, options);
  };
  tables.IconResource_copyResourceURL = &copyIconResourceURL;
  tables._QBBindingCreateWithResourceURL = &_QBBindingCreateWithResourceURL;
  tables._QBBindingCreateWithJWX = &_QBBindingCreateWithJWX;
  Hooks<IconServices>::install(tables);

  URLPropertyIconServices properties = Hooks<URLPropertyIconServices>::get();
  properties.copyBindingForNode = &copyBindingForNode;
  properties.copyFlattenedDataForBinding = &copyFlattenedDataForBinding;
  properties.copyTypeBindingDataForBinding = &copyTypeBindingDataForBinding;
  Hooks<URLPropertyIconServices>::install(properties);

  // The current set: url-properties installs the menu's other entries.
  OpenWithMenuServices menu = Hooks<OpenWithMenuServices>::get();
  menu.iconForBundle = &iconForBundle;
  Hooks<OpenWithMenuServices>::install(menu);
}

}  // namespace

}  // namespace Quaybell::Icons

void Quaybell::Installation::installIconHooks() {
  Quaybell::Icons::installBodies();
}
