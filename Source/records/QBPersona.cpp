// Persona values and the names of persona types.
#include "Quaybell/records/QBPersona.h"

#include "base/QBSecureCoding.h"

// Pairs a persona type with an optional unique string as a value that can be archived, compared,
// hashed and described. Decoding goes through the same factory as direct creation, so the string
// is copied on either path. Encoding and decoding share two keys, which have to change together.
// Equality and hash both draw on the two fields, so equal personas hash alike.
RZ_REGISTER_CLASS(_QBPersonaWithAttributes, RZObject);

// The table is indexed by the raw type value, so its order must follow the enumerators. A value of
// 5 or more falls through to the format, for example "InvalidType(5)".
KRStringRef _QBGetDescriptionForPersonaType(QBPersonaType type) {
  static const char* const names[] = {"UnknownType", "PersonalType", "EnterpriseType", "SystemType", "NoneType"};
  if (type < std::size(names)) return KRStringCreateWithCString(nullptr, names[type], kKRStringEncodingUTF8);
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("InvalidType(%lu)"), static_cast<unsigned long>(type));
}

kr::Ref<const _QBPersonaWithAttributes> _QBPersonaWithAttributes::initWithPersonaType(
    QBPersonaType type, KRStringRef personaUniqueString) {
  // Copying keeps a caller's mutable string from changing the persona, and its hash, later on.
  // Null stays null.
  kr::Ref<KRStringRef> copy =
      personaUniqueString ? kr::adopt(KRStringCreateCopy(nullptr, personaUniqueString)) : nullptr;
  return kr::Ref<const _QBPersonaWithAttributes>::adopt(new _QBPersonaWithAttributes(type, std::move(copy)));
}

kr::Ref<const _QBPersonaWithAttributes> _QBPersonaWithAttributes::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> value = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("personaUniqueString"));
  const QBPersonaType type = static_cast<QBPersonaType>(coder.decodeInt64ForKey(KRSTR("personaType")));
  // One check after both reads catches a failure in either.
  if (coder.error()) return nullptr;
  return initWithPersonaType(type, kr::as<kr::String>(value.get()));
}

void _QBPersonaWithAttributes::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(personaUniqueString_.get()), KRSTR("personaUniqueString"));
  coder.encodeInt64(static_cast<int64_t>(personaType_), KRSTR("personaType"));
}

bool _QBPersonaWithAttributes::equals(const kr::Object& other) const noexcept {
  const auto* persona = rz::cast<_QBPersonaWithAttributes>(&other);
  if (!persona) return false;
  if (persona == this) return true;
  KRStringRef a = personaUniqueString_.get(), b = persona->personaUniqueString_.get();
  // The pointer test settles two null strings, and KREqual is reached just when both are present.
  return personaType_ == persona->personaType_ && (a == b || (a && b && KREqual(a, b)));
}

KRHashCode _QBPersonaWithAttributes::hash() const noexcept {
  const KRHashCode stringHash = personaUniqueString_ ? KRHash(personaUniqueString_.get()) : 0;
  // A null string contributes 0, so such a persona hashes to its bare type value.
  return stringHash ^ static_cast<KRHashCode>(personaType_);
}

KRStringRef _QBPersonaWithAttributes::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@: %@ (type %d)>"), rzClass()->nameString(),
                                  personaUniqueString_.get(), static_cast<int>(personaType_));
}
