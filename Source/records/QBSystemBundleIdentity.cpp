// System bundle identities: the identity string of a bundle identifier
// alone, kind 1.
#include "Quaybell/records/QBSystemBundleIdentity.h"

#include "QBIdentityString.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBSecureCoding.h"

// Makes and compares identities whose one own value is a bundle identifier. A new identity has its
// string built here, one made from an existing string keeps that string as given, and a decoded
// one takes both parts from the coder. All of these end in the same constructor, which copies the
// identifier and accepts a null one, so code that reads bundleIdentifier_ must expect null.
RZ_REGISTER_CLASS(QBSystemBundleIdentity, QBBundleIdentity);

QBSystemBundleIdentity::QBSystemBundleIdentity(KRStringRef identityString, KRStringRef bundleIdentifier)
    : QBBundleIdentity(identityString, nullptr, QBPersonaTypeNone),
      bundleIdentifier_(bundleIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, bundleIdentifier)) : nullptr) {}

kr::Ref<KRStringRef> QBSystemBundleIdentity::identityStringForBundleIdentifier(KRStringRef bundleIdentifier) {
  // The key ends at the colon because the helper adds the quotes with the value: com.example.a
  // gives {"v":2,"b":"com.example.a","it":1}.
  std::string text = "{\"v\":2,\"b\":";
  if (!Quaybell::Identity::appendJSONString(text, bundleIdentifier)) {
    QB_LOG_ERROR(_QBRecordLog(), "could not escape bookmark string: %@", KRSTR("no bundle identifier"));
    // The marker carries its own quotes, so the text stays well-formed JSON. The identity is still
    // made from it.
    text += "\"<ERROR>\"";
  }
  text += ",\"it\":1}";
  return kr::makeString(text);
}

kr::Ref<const QBSystemBundleIdentity> QBSystemBundleIdentity::initWithBundleIdentifier(KRStringRef bundleIdentifier) {
  kr::Ref<KRStringRef> identityString = identityStringForBundleIdentifier(bundleIdentifier);
  return kr::Ref<const QBSystemBundleIdentity>::adopt(new QBSystemBundleIdentity(identityString.get(), bundleIdentifier));
}

kr::Ref<const QBSystemBundleIdentity> QBSystemBundleIdentity::initWithIdentityString(KRStringRef identityString,
                                                                                     const kr::Object* parsed,
                                                                                     kr::Ref<const RZError>* error) {
  Quaybell::Identity::Fields fields;
  (void)Quaybell::Identity::fieldsOf(parsed, &fields);
  return initWithIdentityStringFields(identityString, fields, error);
}

kr::Ref<const QBSystemBundleIdentity> QBSystemBundleIdentity::initWithIdentityStringFields(
    KRStringRef identityString, const Quaybell::Identity::Fields& fields, kr::Ref<const RZError>* error) {
  // Nothing on this path fails, so the error is cleared and an identity comes back even when the
  // fields hold no identifier.
  if (error) *error = nullptr;
  return kr::Ref<const QBSystemBundleIdentity>::adopt(
      new QBSystemBundleIdentity(identityString, fields.bundleIdentifier.get()));
}

kr::Ref<const QBSystemBundleIdentity> QBSystemBundleIdentity::initWithCoder(RZCoder& coder) {
  Decoded base;
  if (!decodeBase(coder, base)) return nullptr;
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleIdentifier"));
  // Only an error recorded by the coder stops decoding; an absent identifier without one gives an
  // identity with a null identifier.
  if (coder.error()) return nullptr;
  return kr::Ref<const QBSystemBundleIdentity>::adopt(
      new QBSystemBundleIdentity(base.identityString.get(), kr::as<kr::String>(identifier.get())));
}

void QBSystemBundleIdentity::encodeWithCoder(RZCoder& coder) const {
  QBBundleIdentity::encodeWithCoder(coder);
  coder.encodeObject(rz::object(bundleIdentifier_.get()), KRSTR("bundleIdentifier"));
}

bool QBSystemBundleIdentity::equals(const kr::Object& other) const noexcept {
  // The exact class test makes the cast below valid.
  if (!rz::isMemberOf(&other, staticClass())) return false;
  const auto& identity = static_cast<const QBSystemBundleIdentity&>(other);
  // The identity strings are not compared. Two absent identifiers count as equal.
  return Quaybell::Identity::equalOrBothAbsent(bundleIdentifier_.get(), identity.bundleIdentifier_.get());
}

KRHashCode QBSystemBundleIdentity::hash() const noexcept {
  return Quaybell::Identity::rotatedHash(QBBundleIdentity::hash(), Quaybell::Identity::hashOrZero(bundleIdentifier_.get()));
}
