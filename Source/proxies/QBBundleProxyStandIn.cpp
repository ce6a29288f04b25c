// The least bundle proxy: its fields, equality and coding.
#include "Quaybell/proxies/QBBundleProxyStandIn.h"

#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "base/QBSecureCoding.h"

// Gives a bundle proxy value semantics and an archive form. Equality and hashing both go through
// _valueForEqualityTesting, here the bundle URL, so the two stay consistent as long as they share
// it. Encoding and decoding are a mirrored pair: the superclass part goes first, then each field
// under the same key on both sides.
RZ_REGISTER_CLASS(QBBundleProxy, _QBQueryResult);

namespace {

// Nothing is checked here: the cast through void pointers relies on the decoder having been asked
// for the matching class.
template <class T>
kr::Ref<T> as(const kr::Object* object) {
  return kr::Ref<T>(static_cast<T>(static_cast<const void*>(object)));
}

kr::Ref<const QBPropertyList> decodeList(RZCoder& coder, KRStringRef key) {
  kr::Ref<const kr::Object> value = qb_decodeObjectOfClass(coder, _QBLazyPropertyList::staticClass(), key);
  return kr::Ref<const QBPropertyList>(rz::cast<QBPropertyList>(value.get()));
}

}  // namespace

kr::Ref<const kr::Object> QBBundleProxy::_valueForEqualityTesting() const {
  return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(bundleURL()));
}

// A proxy with no bundle type or no comparison value equals only itself. Two proxies with the same
// URL but different types are unequal.
bool QBBundleProxy::equals(const kr::Object& other) const noexcept {
  if (this == &other) return true;
  const auto* proxy = rz::cast<QBBundleProxy>(&other);
  if (!proxy) return false;
  KRStringRef type = bundleType(), otherType = proxy->bundleType();
  if (!type || !otherType || !KREqual(type, otherType)) return false;
  kr::Ref<const kr::Object> value = _valueForEqualityTesting(), otherValue = proxy->_valueForEqualityTesting();
  return value && otherValue && KREqual(value.get(), otherValue.get());
}

// The type is left out, which is allowed: equal proxies have equal values and so equal hashes,
// while proxies differing only in type merely collide.
KRHashCode QBBundleProxy::hash() const noexcept {
  kr::Ref<const kr::Object> value = _valueForEqualityTesting();
  return value ? KRHash(value.get()) : 0;
}

void QBBundleProxy::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  coder.encodeObject(fields_.bundleIdentifier.get(), KRSTR("bundleIdentifier"));
  coder.encodeObject(fields_.bundleURL.get(), KRSTR("bundleURL"));
  coder.encodeObject(fields_.bundleVersion.get(), KRSTR("bundleVersion"));
  coder.encodeObject(fields_.dataContainerURL.get(), KRSTR("dataContainerURL"));
  coder.encodeObject(fields_.sdkVersion.get(), KRSTR("sdkVersion"));
  coder.encodeObject(rz::object(fields_.hxoUUIDs.get()), KRSTR("hxoUUIDs"));
  // Only a _QBLazyPropertyList passes this cast, the class decodeList asks for when reading.
  coder.encodeObject(rz::cast<_QBLazyPropertyList>(fields_.infoDictionary.get()), KRSTR("infoDictionary"));
  coder.encodeObject(rz::cast<_QBLazyPropertyList>(fields_.entitlements.get()), KRSTR("entitlements"));
}

bool QBBundleProxy::decodeBundleProxyBase(RZCoder& coder, Fields& fields) {
  if (!decodeQueryResultBase(coder)) return false;
  fields.bundleIdentifier = as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleIdentifier")).get());
  fields.bundleURL = as<KRURLRef>(qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("bundleURL")).get());
  fields.bundleVersion = as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleVersion")).get());
  fields.dataContainerURL = as<KRURLRef>(qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("dataContainerURL")).get());
  fields.sdkVersion = as<KRStringRef>(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("sdkVersion")).get());
  fields.hxoUUIDs = as<KRArrayRef>(qb_decodeArrayWithValuesOfClass(coder, RZClass::uuid(), KRSTR("hxoUUIDs")).get());
  fields.infoDictionary = decodeList(coder, KRSTR("infoDictionary"));
  fields.entitlements = decodeList(coder, KRSTR("entitlements"));
  // Single decodes are not checked, so one failure anywhere shows up here. On false, fields may be
  // partly filled.
  return !coder.error();
}

KRStringRef QBBundleProxy::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> %@"), rzClass()->nameString(),
                                  static_cast<const void*>(this), bundleIdentifier());
}
