// QBIconResource.h — the object form of an icon resource that binding
// objects hand the icon renderer: a type identifier and where its icon
// comes from (a resource URL, icon data, a path relative to the resource
// URL, a file name among the bundle's resources, or an asset name).
//
// The class functions find the resource of a type, of a URL (file, bundle,
// application or volume) and of a kernel extension's icon; they always
// answer a resource, whose fields stay at their defaults where nothing was
// found. Properties are read and written atomically.
#pragma once

#include <mutex>
#include <utility>

#include "Kelvane/Kelvane.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

struct QBContext;
struct QBBinding;
struct QBBundleData;

namespace Quaybell::Icons {

class QB_EXPORT QBIconResource final : public RZObject {
 public:
  RZ_DECLARE_CLASS(QBIconResource);

  // Type "public.data", everything else none and false.
  static kr::Ref<QBIconResource> make();

  static kr::Ref<QBIconResource> resourceForType(KRStringRef type);
  static kr::Ref<QBIconResource> resourceForURL(KRURLRef url);
  static kr::Ref<QBIconResource> resourceForKextBundleIdentifier(KRStringRef bundleIdentifier, KRStringRef iconName);
  static kr::Ref<QBIconResource> _resourceWithContentsOfURL(KRURLRef url);
  static kr::Ref<QBIconResource> _resourceWithType(KRStringRef type, QBContext* context);
  static kr::Ref<QBIconResource> _resourceWithURL(KRURLRef url, QBContext* context);
  static kr::Ref<QBIconResource> _resourceWithVolumeURL(KRURLRef url, QBContext* context);
  // The volume keys read for a volume's code and the kernel-extension icon
  // keys (arrays made once).
  static KRArrayRef _volumeURLResourcePropertyKeys();
  static KRArrayRef _kextInfoURLResourcePropertyKeys();
  // Whether this machine was started over the network.
  static bool _isWirestart();
  // The volume type code chosen from a volume's properties.
  static uint32_t volumeTypeCodeForProperties(KRDictionaryRef properties);

  void updateFromBundle(uint32_t bundleUnit, const QBBundleData* data, QBContext* context);
  void updateFromType(KRStringRef type, const QBBinding& binding, QBContext* context);
  void updateFromUTType(KRStringRef type);

  bool isDocumentBadge() const;
  void setDocumentBadge(bool documentBadge);
  kr::Ref<KRStringRef> type() const;
  void setType(KRStringRef type);
  kr::Ref<KRURLRef> resourceURL() const;
  void setResourceURL(KRURLRef url);
  kr::Ref<KRDataRef> resourceData() const;
  void setResourceData(KRDataRef data);
  kr::Ref<KRStringRef> resourceRelativePath() const;
  void setResourceRelativePath(KRStringRef path);
  kr::Ref<KRStringRef> resourceFileName() const;
  void setResourceFileName(KRStringRef name);
  kr::Ref<KRStringRef> resourceName() const;
  void setResourceName(KRStringRef name);

 private:
  QBIconResource();

  template <class T>
  kr::Ref<T> get(const kr::Ref<T>& field) const {
    std::lock_guard<std::mutex> guard(lock_);
    return field;
  }
  template <class T>
  void set(kr::Ref<T>& field, T value) {
    kr::Ref<T> held(value);
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(field, held);
  }

  mutable std::mutex lock_;  // guards every field below; nothing nests inside
  bool documentBadge_ = false;
  kr::Ref<KRStringRef> type_;
  kr::Ref<KRURLRef> resourceURL_;
  kr::Ref<KRDataRef> resourceData_;
  kr::Ref<KRStringRef> resourceRelativePath_;
  kr::Ref<KRStringRef> resourceFileName_;
  kr::Ref<KRStringRef> resourceName_;
};

}  // namespace Quaybell::Icons
