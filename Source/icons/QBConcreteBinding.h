// QBConcreteBinding.h — the class of binding objects (QBBindingRef.h): the
// operations of the C API, database freshness, what the icon renderer asks
// (resources and decorations) and the binding's components.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "base/KRObject.h"

namespace Quaybell::Icons {

// What the icon renderer reads of a binding: its base image and badges.
class QB_EXPORT QBIconResourceProvider {
 public:
  // Owned arrays: at most one QBIconResource; type identifiers of badges.
  virtual KRArrayRef resources() = 0;
  virtual KRArrayRef decorations() = 0;
  virtual bool templateVariant() = 0;
  virtual bool selectedVariant() = 0;
  virtual bool providesTemplateResources() = 0;

 protected:
  ~QBIconResourceProvider() = default;
};

// The parts of a binding the renderer reads. Strings and URLs are borrowed
// from the binding unless the name says Copy.
class QB_EXPORT QBBindingComponents {
 public:
  virtual kr::Ref<KRStringRef> type() const = 0;
  virtual uint32_t typeCode() const = 0;
  virtual KRStringRef fileExtension() const = 0;
  virtual kr::Ref<KRDateRef> contentModificationDate() const = 0;
  virtual KRURLRef url() const = 0;
  virtual KRDataRef iconData() const = 0;
  virtual KRURLRef iconURL() const = 0;
  virtual KRStringRef kextBundleIdentifier() const = 0;
  virtual KRStringRef kextIconName() const = 0;
  virtual bool isExecutable() const = 0;
  virtual bool isDirectory() const = 0;
  virtual bool isSymbolicLinkFile() const = 0;
  virtual bool isAliasFile() const = 0;
  virtual bool hasCustomIcon() const = 0;
  virtual bool isApplication() const = 0;
  virtual bool isPackage() const = 0;
  virtual bool isVolume() const = 0;
  virtual bool applicationHasSupportedFormat() const = 0;
  virtual bool isApplicationPlaceholder() const = 0;
  virtual bool isTemplateVariant() const = 0;
  virtual bool isSelectedVariant() const = 0;
  virtual bool isBadgeOnlyVariant() const = 0;
  virtual bool isNoBadgeVariant() const = 0;
  // Owned type identifiers of the badges, or none.
  virtual kr::Ref<KRStringRef> topRightDecoration() const = 0;
  virtual kr::Ref<KRStringRef> centerDecoration() const = 0;
  virtual kr::Ref<KRStringRef> bottomLeftDecoration() const = 0;
  virtual kr::Ref<KRStringRef> bottotRightDecoration() const = 0;

 protected:
  ~QBBindingComponents() = default;
};

class QB_EXPORT _QBConcreteBinding final : public KRObject, public QBBindingComponents, public QBIconResourceProvider {
  KROBJECT_DECLARE_CLASS("QBBinding");

  // Takes over one binding count on the binding (never null).
  explicit _QBConcreteBinding(Binding* binding);
  ~_QBConcreteBinding() override;

  // The object behind a binding object, or null for anything else.
  static _QBConcreteBinding* from(QBBindingRef object);
  // A new binding object (owned) for a binding held with one binding count;
  // the binding of "public.item" when it is null.
  static QBBindingRef allocate(Binding* binding);

  Binding* binding() const { return binding_; }
  Binding* targetBinding() const { return binding_; }

  // The cached handle, made on the first request (one icon-reference count
  // held until the object's end); the setter takes no reference.
  uint64_t iconRef();
  void setIconRef(uint64_t iconRef);
  uint64_t copyIconRef();

  bool isEqualToConcreteBinding(const _QBConcreteBinding& other) const { return binding_ == other.binding_; }
  uint64_t variantFlags() const;
  uint64_t badge() const { return binding_->getBadge(); }
  uint32_t cacheingProfile() const { return binding_->getCacheingProfile(); }
  // A new binding object (owned): the variant type's bits added to the flags.
  QBBindingRef copyVariant(uint32_t variantType) const;
  void overrideWithBinding(const _QBConcreteBinding& other) { binding_->overrideWithBinding(other.binding_); }
  QBBindingValidationToken validationToken() const { return binding_->getValidationToken(); }
  QBBindingValidationState validationStateWithToken(QBBindingValidationToken token) const {
    return binding_->getValidationState(token);
  }
  KRDataRef dataRepresentationWithOptions(uint64_t options) const { return binding_->getDataRepresentation(options); }
  void enumerateIconResourceInfoWithOptions(KRDictionaryRef options, QBBindingResourceInfoFunction function,
                                            void* context) const;
  // In/out identifier and sequence number of the mapped database; false
  // only without both pointers or without a context. A stale mapping is
  // remapped from the daemon.
  bool getUpdatedDatabaseUUID(kr::Ref<KRUUIDRef>* uuid, uint64_t* sequenceNumber) const;

  // KRObject
  bool equal(const KRObject& other) const noexcept override;
  KRHashCode hash() const noexcept override { return binding_->hash(); }
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;

  // QBIconResourceProvider
  KRArrayRef resources() override;
  KRArrayRef decorations() override;
  bool templateVariant() override { return isTemplateVariant(); }
  bool selectedVariant() override { return isSelectedVariant(); }
  bool providesTemplateResources() override { return isTemplateVariant(); }

  // QBBindingComponents
  kr::Ref<KRStringRef> type() const override { return binding_->copyJWX(); }
  uint32_t typeCode() const override { return binding_->getType(); }
  KRStringRef fileExtension() const override { return binding_->getExtension(); }
  kr::Ref<KRDateRef> contentModificationDate() const override { return binding_->getContentModificationDate(); }
  KRURLRef url() const override { return binding_->getURL(); }
  KRDataRef iconData() const override;
  KRURLRef iconURL() const override;
  KRStringRef kextBundleIdentifier() const override { return binding_->getKEXTBundleIdentifier(); }
  KRStringRef kextIconName() const override { return binding_->getKEXTIconName(); }
  bool isExecutable() const override { return hasFlag(kBindingFlagExecutable); }
  bool isDirectory() const override { return hasFlag(kBindingFlagDirectory); }
  bool isSymbolicLinkFile() const override { return hasFlag(kBindingFlagSymbolicLink); }
  bool isAliasFile() const override { return hasFlag(kBindingFlagAliasFile); }
  bool hasCustomIcon() const override { return hasFlag(kBindingFlagCustomIcon); }
  bool isApplication() const override { return hasFlag(kBindingFlagApplication); }
  bool isPackage() const override { return hasFlag(kBindingFlagPackage); }
  bool isVolume() const override { return hasFlag(kBindingFlagVolume); }
  bool applicationHasSupportedFormat() const override { return !hasFlag(kBindingFlagUnsupportedFormat); }
  bool isApplicationPlaceholder() const override { return hasFlag(kBindingFlagAppPlaceholder); }
  bool isTemplateVariant() const override { return (variantFlags() & kVariantFlagTemplate) != 0; }
  bool isSelectedVariant() const override { return (variantFlags() & kVariantFlagSelected) != 0; }
  bool isBadgeOnlyVariant() const override { return (variantFlags() & kVariantFlagBadgeOnly) != 0; }
  bool isNoBadgeVariant() const override { return (variantFlags() & kVariantFlagNoBadge) != 0; }
  kr::Ref<KRStringRef> topRightDecoration() const override;
  kr::Ref<KRStringRef> centerDecoration() const override;
  kr::Ref<KRStringRef> bottomLeftDecoration() const override;
  kr::Ref<KRStringRef> bottotRightDecoration() const override;

 private:
  bool hasFlag(uint64_t flag) const { return (binding_->getBindingFlags() & flag) != 0; }

  uint64_t iconRef_ = 0;  // guarded by the process-wide iconRefMutex
  Binding* binding_;
};

}  // namespace Quaybell::Icons
