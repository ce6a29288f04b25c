// QBPropertyList.h — the abstract base of every property list that records
// hand out (Info dictionaries, entitlements, environment variables), and of
// the lazy lists of QBLazyPropertyList.h.
//
// What a property list guarantees:
// - It is immutable in meaning: a lookup answers the same value every time,
//   so a copy may be the list itself, and any thread may use it.
// - A list made by a subclass only: the base cannot be made on its own (its
//   constructor is protected), and its own answers are those of a list that
//   holds nothing: every lookup NULL, objectsForKeys cached values over an
//   empty dictionary, the empty dictionary as its representation.
// - detach() makes a list that may refer into a mapped database independent
//   of it (nothing to do here).
// - Its description is "<Class 0x…>", its debug description that followed by
//   the dictionary it represents.
// - The factories make lazy lists (QBLazyPropertyList.h): nothing is parsed
//   until a value is asked for, and bytes that do not parse read as a list
//   that holds nothing.
#pragma once

#include "Quaybell/base/QBBase.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"

class QBBundleInfoCachedValues;

class QB_EXPORT QBPropertyList : public RZObject {
  RZ_DECLARE_CLASS(QBPropertyList);

  // ---- Factories ----
  // A lazy list over an immutable copy of the data.
  static kr::Ref<const QBPropertyList> propertyListWithData(KRDataRef data);
  // A lazy list over the dictionary; the shared empty list for an empty one.
  static kr::Ref<const QBPropertyList> propertyListWithDictionary(KRDictionaryRef dictionary);
  // A lazy list over the file's bytes, read whole; null with the reading
  // error when the file cannot be read.
  static kr::Ref<const QBPropertyList> propertyListWithContentsOfURL(KRURLRef url, KROptionFlags options,
                                                                      kr::Ref<const RZError>* error);

  // The value for key when it is a kind of cls (any value for a NULL cls).
  virtual kr::Ref<const kr::Object> objectForKey(KRStringRef key, const RZClass* cls) const;
  // The same; a collection value keeps only the elements (dictionary values)
  // of valuesOfClass.
  virtual kr::Ref<const kr::Object> objectForKey(KRStringRef key, const RZClass* cls,
                                                 const RZClass* valuesOfClass) const;
  // The same lookup with both classes named: the value's and its elements'.
  virtual kr::Ref<const kr::Object> objectForKeyCheckingKeyClassCheckingValueClass(
      KRStringRef key, const RZClass* valueClass, const RZClass* elementClass) const;
  // A snapshot of the values of the keys.
  virtual kr::Ref<const QBBundleInfoCachedValues> objectsForKeys(KRSetRef keys) const;
  // The whole dictionary, decoded as needed (owned).
  virtual kr::Ref<KRDictionaryRef> _expensiveDictionaryRepresentation() const;
  virtual void detach() const;
  // The string under "com.orvane.application-identifier", else under
  // "application-identifier"; null when neither holds a string.
  kr::Ref<KRStringRef> _applicationIdentifier() const;

  kr::Ref<const RZObject> copy() const override;
  KRStringRef copyDescription() const override;
  KRStringRef copyDebugDescription() const override;

 protected:
  // The root object's initialiser (plain construction is not offered).
  QBPropertyList() noexcept = default;
  ~QBPropertyList() override;
};
