// QBApplicationIdentityBookmark.h — where an application identity points: the
// application bundle's file URL and its bundle identifier, at least one of
// them.
//
// What it guarantees:
// - Immutable once made; a copy is the object itself. The identifier is a
//   copy.
// - Secure-codable under "bundleIdentifier" (a string) and "URL" (a URL); an
//   archive with neither decodes to null.
// - Equal to another bookmark with equal URLs and equal identifiers (two
//   absent values are equal); the hash is the URL's hash rotated left by 8
//   bits exclusive-or the identifier's hash.
#pragma once

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT QBHaldenApplicationIdentityBookmark final : public RZObject {
  RZ_DECLARE_CLASS(QBHaldenApplicationIdentityBookmark);

  // Both null: a fault is logged and the answer is null.
  static kr::Ref<const QBHaldenApplicationIdentityBookmark> initWithURL(KRURLRef url, KRStringRef bundleIdentifier);
  static kr::Ref<const QBHaldenApplicationIdentityBookmark> initWithCoder(RZCoder& coder);

  KRURLRef URL() const noexcept { return URL_.get(); }
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }

  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  QBHaldenApplicationIdentityBookmark(KRURLRef url, kr::Ref<KRStringRef> bundleIdentifier)
      : URL_(url), bundleIdentifier_(std::move(bundleIdentifier)) {}
  kr::Ref<KRURLRef> URL_;
  kr::Ref<KRStringRef> bundleIdentifier_;
};
