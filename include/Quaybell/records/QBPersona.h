// QBPersona.h — persona types and the persona value identities and
// application records carry: a persona's unique string and its type.
//
// What it guarantees:
// - _QBPersonaWithAttributes is immutable once made, usable from any thread;
//   a copy is the object itself.
// - Secure-codable under "personaUniqueString" (a string only) and
//   "personaType" (an integer).
// - Equal to another persona value of the same type whose unique string is
//   equal (two absent strings count as equal); the hash is the string's hash
//   exclusive-or the type.
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

typedef uint64_t QBPersonaType;
enum : QBPersonaType {
  QBPersonaTypeUnknown = 0,
  QBPersonaTypePersonal = 1,
  QBPersonaTypeEnterprise = 2,
  QBPersonaTypeSystem = 3,
  QBPersonaTypeNone = 4,
};

// "UnknownType", "PersonalType", "EnterpriseType", "SystemType", "NoneType";
// "InvalidType(<n>)" for any other value. The caller releases the string.
QB_EXPORT KRStringRef _QBGetDescriptionForPersonaType(QBPersonaType type);

class QB_EXPORT _QBPersonaWithAttributes final : public RZObject {
  RZ_DECLARE_CLASS(_QBPersonaWithAttributes);

  // initWithPersonaType:personaUniqueString: (the string may be null).
  static kr::Ref<const _QBPersonaWithAttributes> initWithPersonaType(QBPersonaType type,
                                                                     KRStringRef personaUniqueString);
  static kr::Ref<const _QBPersonaWithAttributes> initWithCoder(RZCoder& coder);

  KRStringRef personaUniqueString() const noexcept { return personaUniqueString_.get(); }
  QBPersonaType personaType() const noexcept { return personaType_; }

  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  // "<%@: %@ (type %d)>".
  KRStringRef copyDescription() const override;

 private:
  _QBPersonaWithAttributes(QBPersonaType type, kr::Ref<KRStringRef> uniqueString)
      : personaUniqueString_(std::move(uniqueString)), personaType_(type) {}
  kr::Ref<KRStringRef> personaUniqueString_;
  QBPersonaType personaType_;
};
