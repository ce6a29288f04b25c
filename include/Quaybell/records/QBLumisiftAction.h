// QBLumisiftAction.h — one action an application offers to the desktop
// search: an identifier, a title not yet localized and the name of a symbol
// image.
//
// What it guarantees:
// - Immutable once made; usable from any thread; a copy is the object itself.
// - Secure-codable under "identifier", "unlocalizedTitle" and
//   "symbolImageName", each decoded as a string only: a missing key, or a
//   value of another class, leaves the field null.
// - Equal to itself, and to another action whose identifier and title are
//   equal and present and whose symbol image names are both null or equal;
//   the hash combines the three (null contributes 0).
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT QBLumisiftAction final : public RZObject {
  RZ_DECLARE_CLASS(QBLumisiftAction);

  // _initWithIdentifier:unlocalizedTitle:symbolImageName: (keeps the strings).
  static kr::Ref<const QBLumisiftAction> _initWithIdentifier(KRStringRef identifier, KRStringRef unlocalizedTitle,
                                                             KRStringRef symbolImageName);
  static kr::Ref<const QBLumisiftAction> initWithCoder(RZCoder& coder);

  KRStringRef identifier() const noexcept { return identifier_.get(); }
  KRStringRef unlocalizedTitle() const noexcept { return unlocalizedTitle_.get(); }
  KRStringRef symbolImageName() const noexcept { return symbolImageName_.get(); }

  bool isEqualToLumisiftAction(const QBLumisiftAction* other) const noexcept;
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  // "<%@ %p> { identifier = %@, unlocalizedTitle = %@, symbolImageName = %@ }".
  KRStringRef copyDescription() const override;

 private:
  QBLumisiftAction(KRStringRef identifier, KRStringRef unlocalizedTitle, KRStringRef symbolImageName)
      : identifier_(identifier), unlocalizedTitle_(unlocalizedTitle), symbolImageName_(symbolImageName) {}
  kr::Ref<KRStringRef> identifier_;
  kr::Ref<KRStringRef> unlocalizedTitle_;
  kr::Ref<KRStringRef> symbolImageName_;
};
