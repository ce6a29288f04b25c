// QBBundleInfoCachedValues.cpp — snapshots of some values of a property list.
#include "Quaybell/tables/QBBundleInfoCachedValues.h"

#include "base/QBInvalidParameter.h"

// Pairs a set of keys with a dictionary of values, both copied by the factory so that later
// changes to the caller's collections don't show here; lookups consult only the dictionary, and
// the keys serve the debug description.
RZ_REGISTER_CLASS(QBBundleInfoCachedValues, RZObject);

QBBundleInfoCachedValues::QBBundleInfoCachedValues(kr::Ref<KRSetRef> keys, kr::Ref<KRDictionaryRef> values) noexcept
    : keys_(std::move(keys)), values_(std::move(values)) {}

QBBundleInfoCachedValues::~QBBundleInfoCachedValues() = default;

kr::Ref<const QBBundleInfoCachedValues> QBBundleInfoCachedValues::_initWithKeys(KRSetRef keys,
                                                                              KRDictionaryRef dictionary) {
  QB_REQUIRE_PARAMETER(keys != nullptr, "keys != nil", "QBBundleInfoCachedValues");
  // A null dictionary becomes an empty one, so lookups need no null check on values_.
  kr::Ref<KRDictionaryRef> values =
      dictionary ? kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary))
                 : kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                &kKRTypeDictionaryValueCallBacks));
  return kr::Ref<const QBBundleInfoCachedValues>::adopt(
      new QBBundleInfoCachedValues(kr::adopt(KRSetCreateCopy(nullptr, keys)), std::move(values)));
}

// The result is borrowed from values_: a caller that outlives this object must retain it. A null
// key, an absent key and a value of another class all give null.
const kr::Object* QBBundleInfoCachedValues::objectForKey(KRStringRef key, const RZClass* cls) const noexcept {
  const auto* value = static_cast<const kr::Object*>(key ? KRDictionaryGetValue(values_.get(), key) : nullptr);
  // The conditional binds looser than ||, so a missing value returns itself, null, before isKindOf
  // runs; a null cls accepts any class.
  return !value || !cls || rz::isKindOf(value, cls) ? value : nullptr;
}

KRStringRef QBBundleInfoCachedValues::copyDebugDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> keys %@ values %@"), rzClass()->nameString(),
                                  static_cast<const void*>(this), keys_.get(), values_.get());
}
