// QBBundleIdentity.h — the base of identity values: an identity string (a
// short JSON text naming a bundle) with the persona it is seen through.
//
// What it guarantees:
// - Immutable once made; usable from any thread. The strings are copies.
// - Secure-codable under "identityString", "personaUniqueString" and
//   "personaType"; an archive without an identity string decodes to null.
// - Equal to any identity (subclasses included) with an equal identity
//   string, equal persona unique strings (two absent ones are equal) and the
//   same persona type; the hash is the identity string's.
// - bundleIdentityForIdentityString turns an identity string of either kind
//   back into its class: "it" absent or 0 an application identity, 1 a
//   system bundle identity, anything else (or text that is no JSON object)
//   null.
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBPersona.h"

class QB_EXPORT QBBundleIdentity : public RZObject {
  RZ_DECLARE_CLASS(QBBundleIdentity);

  static bool supportsSecureCoding() noexcept { return true; }
  static kr::Ref<const QBBundleIdentity> bundleIdentityForIdentityString(KRStringRef identityString);

  KRStringRef identityString() const noexcept { return identityString_.get(); }
  KRStringRef personaUniqueString() const noexcept { return personaUniqueString_.get(); }
  QBPersonaType personaType() const noexcept { return personaType_; }
  // A subclass answers; the base reports the programming error and answers null.
  virtual KRStringRef bundleIdentifier() const;

  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;
  // A subclass answers itself; the base reports the programming error and answers null.
  kr::Ref<const RZObject> copy() const override;
  // "<%@: %p %@>" with the class name, the address and the identity string.
  KRStringRef copyDescription() const override;

 protected:
  // initWithIdentityString:personaUniqueString:personaType: (copies both strings).
  QBBundleIdentity(KRStringRef identityString, KRStringRef personaUniqueString, QBPersonaType personaType);

  struct Decoded {
    kr::Ref<KRStringRef> identityString;
    kr::Ref<KRStringRef> personaUniqueString;
    QBPersonaType personaType = QBPersonaTypeNone;
  };
  // The base keys of an archive; false without an identity string.
  static bool decodeBase(RZCoder& coder, Decoded& out);
  // The base equality alone (for subclasses that add to it).
  bool isEqualToBundleIdentity(const QBBundleIdentity& other) const noexcept;

 private:
  kr::Ref<KRStringRef> identityString_;
  kr::Ref<KRStringRef> personaUniqueString_;
  QBPersonaType personaType_;
};
