// The base of identities: storage, coding, equality, description, and the
// dispatch of an identity string on its kind.
#include "Quaybell/records/QBBundleIdentity.h"

#include "Kelvane/KRNumber.h"
#include "QBIdentityString.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBSystemBundleIdentity.h"
#include "base/QBSecureCoding.h"

// Holds what all identities share, an identity string, a persona string and a persona type, with
// their coding, equality and hash. A factory parses an identity string and passes the parsed
// fields to the application or the system identity, depending on their kind. The base versions of
// bundleIdentifier and copy only log a fault and return null, so a concrete identity has to bring
// its own.
RZ_REGISTER_CLASS(QBBundleIdentity, RZObject);

namespace {

kr::Ref<KRStringRef> copied(KRStringRef s) { return s ? kr::adopt(KRStringCreateCopy(nullptr, s)) : nullptr; }

void reportSubclassMustImplement(const char* what) {
  QB_LOG_FAULT(_QBRecordLog(), "QBBundleIdentity: a subclass must implement %s", what);
}

}  // namespace

QBBundleIdentity::QBBundleIdentity(KRStringRef identityString, KRStringRef personaUniqueString,
                                   QBPersonaType personaType)
    : identityString_(copied(identityString)), personaUniqueString_(copied(personaUniqueString)),
      personaType_(personaType) {}

kr::Ref<const QBBundleIdentity> QBBundleIdentity::bundleIdentityForIdentityString(KRStringRef identityString) {
  if (!identityString) return nullptr;
  Quaybell::Identity::Fields fields;
  // The fields are used only when the string was read as an object; another shape, or a kind other
  // than 0 and 1, gives null with no error reported.
  if (Quaybell::Identity::read(identityString, &fields, nullptr) != Quaybell::Identity::Shape::Object) return nullptr;
  switch (fields.kind) {
    case 0:
      return QBApplicationIdentity::initWithIdentityStringFields(identityString, &fields, nullptr);
    case 1:
      return QBSystemBundleIdentity::initWithIdentityStringFields(identityString, fields, nullptr);
    default:
      return nullptr;
  }
}

KRStringRef QBBundleIdentity::bundleIdentifier() const {
  reportSubclassMustImplement("bundleIdentifier");
  return nullptr;
}

kr::Ref<const RZObject> QBBundleIdentity::copy() const {
  reportSubclassMustImplement("copying");
  return nullptr;
}

bool QBBundleIdentity::decodeBase(RZCoder& coder, Decoded& out) {
  out.identityString = copied(kr::as<kr::String>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("identityString")).get()));
  out.personaUniqueString =
      copied(kr::as<kr::String>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("personaUniqueString")).get()));
  out.personaType = static_cast<QBPersonaType>(coder.decodeInt64ForKey(KRSTR("personaType")));
  // The identity string is required while the persona string may be missing. The coder is asked
  // for its error last, so that the check covers all three reads.
  return out.identityString && !coder.error();
}

void QBBundleIdentity::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(identityString_.get()), KRSTR("identityString"));
  coder.encodeObject(rz::object(personaUniqueString_.get()), KRSTR("personaUniqueString"));
  coder.encodeInt64(static_cast<int64_t>(personaType_), KRSTR("personaType"));
}

// Persona strings that are both absent count as equal, so two identities without a persona can
// match.
bool QBBundleIdentity::isEqualToBundleIdentity(const QBBundleIdentity& other) const noexcept {
  using Quaybell::Identity::equalOrBothAbsent;
  return &other == this || (equalOrBothAbsent(identityString_.get(), other.identityString_.get()) &&
                            equalOrBothAbsent(personaUniqueString_.get(), other.personaUniqueString_.get()) &&
                            personaType_ == other.personaType_);
}

bool QBBundleIdentity::equals(const kr::Object& other) const noexcept {
  const auto* identity = rz::cast<QBBundleIdentity>(&other);
  return identity && isEqualToBundleIdentity(*identity);
}

// Uses the identity string alone, which agrees with equality: equal identities have equal strings,
// and those that differ only in persona merely share a hash.
KRHashCode QBBundleIdentity::hash() const noexcept { return Quaybell::Identity::hashOrZero(identityString_.get()); }

KRStringRef QBBundleIdentity::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@: %p %@>"), rzClass()->nameString(),
                                  static_cast<const void*>(this), identityString_.get());
}
