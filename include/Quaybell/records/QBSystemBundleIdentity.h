// QBSystemBundleIdentity.h — the identity of a system bundle, named by its
// bundle identifier alone: no path, no persona.
//
// What it guarantees:
// - Its identity string is {"v":2,"b":<identifier as a JSON string>,"it":1};
//   it never carries a persona (type none).
// - A copy is the object itself; secure-codable under the base keys and
//   "bundleIdentifier".
// - Equal only to an object of exactly this class with an equal bundle
//   identifier (two absent ones are equal); the identity string is not
//   compared. The hash is the base hash rotated left by 8 bits exclusive-or
//   the identifier's hash.
#pragma once

#include "Quaybell/records/QBBundleIdentity.h"

namespace Quaybell::Identity {
struct Fields;
}

class QB_EXPORT QBSystemBundleIdentity final : public QBBundleIdentity {
  RZ_DECLARE_CLASS(QBSystemBundleIdentity);

  static kr::Ref<const QBSystemBundleIdentity> initWithBundleIdentifier(KRStringRef bundleIdentifier);
  // Takes "b" when it is a string; never fails.
  static kr::Ref<const QBSystemBundleIdentity> initWithIdentityString(KRStringRef identityString,
                                                                      const kr::Object* parsed,
                                                                      kr::Ref<const RZError>* error);
  // The same over the values of an identity string's keys.
  static kr::Ref<const QBSystemBundleIdentity> initWithIdentityStringFields(KRStringRef identityString,
                                                                            const Quaybell::Identity::Fields& fields,
                                                                            kr::Ref<const RZError>* error);
  static kr::Ref<const QBSystemBundleIdentity> initWithCoder(RZCoder& coder);
  // The identity string of a system bundle with that identifier.
  static kr::Ref<KRStringRef> identityStringForBundleIdentifier(KRStringRef bundleIdentifier);

  KRStringRef bundleIdentifier() const override { return bundleIdentifier_.get(); }
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  QBSystemBundleIdentity(KRStringRef identityString, KRStringRef bundleIdentifier);
  kr::Ref<KRStringRef> bundleIdentifier_;
};
