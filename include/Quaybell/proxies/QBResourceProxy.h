// QBResourceProxy.h — the base of every proxy of the older object interface
// (bundle, application, plug-in, document): a query result with a localized
// name and an icon description.
//
// What it guarantees:
// - Immutable apart from the name a subclass caches (under the process-wide
//   name lock, which is never held while a name is computed); a copy is the
//   object itself. Any thread.
// - Secure-codable under "localizedName" (a string) and "iconsDictionary" (a
//   lazy property list); anything else under those keys fails the archive.
// - uniqueIdentifier is the subclasses' to answer: the base's is a
//   programming error ("Unimplemented exception").
#pragma once

#include <mutex>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZCoder.h"
#include "Quaybell/records/QBQueryResult.h"
#include "Quaybell/tables/QBLazyPropertyList.h"

class QB_EXPORT QBResourceProxy : public _QBQueryResult {
  RZ_DECLARE_CLASS(QBResourceProxy);

  static kr::Ref<const QBResourceProxy> initWithCoder(RZCoder& coder);

  // The stored name (subclasses compute and cache one when none is stored).
  virtual kr::Ref<KRStringRef> localizedName() const;
  void _setLocalizedName(KRStringRef name) const;
  kr::Ref<const _QBLazyPropertyList> _iconsDictionary() const;
  void _setIconsDictionary(const _QBLazyPropertyList* icons) const;
  // The whole icon description, or null.
  kr::Ref<KRDictionaryRef> iconsDictionary() const;
  // "KRBundlePrimaryIcon" of the icon description: a dictionary's
  // "KRBundleIconName", or a string itself; null otherwise (an icon name that
  // is not a string is logged).
  kr::Ref<KRStringRef> primaryIconName() const;
  virtual kr::Ref<KRStringRef> uniqueIdentifier() const;

  // ---- Answers fixed on this platform ----
  bool boundIconIsBadge() const noexcept { return false; }
  KRTypeRef iconResourceLocator() const noexcept { return nullptr; }
  KRDataRef iconDataForStyle(int64_t, int64_t, int64_t, uint64_t) const noexcept { return nullptr; }
  KRDataRef iconDataForVariant(int64_t) const noexcept { return nullptr; }
  KRDataRef iconDataForVariant(int64_t, uint64_t) const noexcept { return nullptr; }
  uint64_t propertyListCachingStrategy() const noexcept { return 0; }
  void setPropertyListCachingStrategy(uint64_t) const noexcept {}

  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  void encodeWithCoder(RZCoder& coder) const override;

  // The lock of every proxy's cached names.
  static std::mutex& nameLock();

 protected:
  QBResourceProxy() = default;  // _init
  explicit QBResourceProxy(KRStringRef localizedName);  // _initWithLocalizedName:
  // The base's part of initWithCoder: into proxy; false when refused.
  [[nodiscard]] static bool decodeResourceProxyBase(RZCoder& coder, const QBResourceProxy& proxy);
  // The stored name under the name lock.
  kr::Ref<KRStringRef> storedLocalizedName() const;

 private:
  mutable kr::Ref<KRStringRef> localizedName_;
  mutable kr::Ref<const _QBLazyPropertyList> iconsDictionary_;
};
