// QBBundleInfoCachedValues.h — an immutable snapshot of some values of a
// property list: the set of keys that was asked for and the values found.
//
// What a snapshot guarantees:
// - It holds its own copies of the key set and of the dictionary, so it
//   never changes and may be shared between threads.
// - A key that was asked for but has no value answers NULL, as does a key
//   that was not asked for; keys() tells the two apart.
#pragma once

#include "Quaybell/base/QBBase.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZClass.h"

class QB_EXPORT QBBundleInfoCachedValues final : public RZObject {
  RZ_DECLARE_CLASS(QBBundleInfoCachedValues);

  // keys must not be NULL (an assertion failure); a NULL dictionary is an
  // empty one.
  static kr::Ref<const QBBundleInfoCachedValues> _initWithKeys(KRSetRef keys, KRDictionaryRef dictionary);

  KRSetRef keys() const noexcept { return keys_.get(); }
  KRDictionaryRef values() const noexcept { return values_.get(); }
  // The value for key when it is a kind of cls (any value for a NULL cls);
  // borrowed.
  const kr::Object* objectForKey(KRStringRef key, const RZClass* cls = nullptr) const noexcept;

  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  KRStringRef copyDebugDescription() const override;

 private:
  QBBundleInfoCachedValues(kr::Ref<KRSetRef> keys, kr::Ref<KRDictionaryRef> values) noexcept;
  ~QBBundleInfoCachedValues() override;

  const kr::Ref<KRSetRef> keys_;
  const kr::Ref<KRDictionaryRef> values_;
};
