// QBLazyPropertyList.h — the class cluster through which records hand out
// property lists (Info dictionaries, entitlements, SDK dictionaries), which
// decode as little as they can: _QBLazyPropertyList and its factories.
//
// What a lazy property list guarantees:
// - It is immutable in meaning and may be used from any thread; the lists
//   that decode on demand serialise their own state with a lock.
// - A list made over a property-list unit decodes nothing when it is made; a
//   single key is read by a filtered parse of that entry and remembered; the
//   whole dictionary is built only when asked for.
// - A list over a unit refers into the mapped store and is valid only while
//   that mapping is; detach(), a copy, or decoding gives a list of its own
//   bytes, which may outlive the mapping.
// - Data that does not decode acts as an empty list: lookups NULL,
//   propertyList() NULL, uncheckedObjectsForKeys() an empty dictionary.
// - Every class of the cluster supports secure coding, so that records
//   pass between processes; an archive is never trusted (its data is read
//   by the same checked readers as a unit).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPropertyList.h"

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"

struct QBContext;
class RZCoder;

class QB_EXPORT _QBLazyPropertyList : public QBPropertyList {
  RZ_DECLARE_CLASS(_QBLazyPropertyList);

  using ListRef = kr::Ref<const _QBLazyPropertyList>;

  // ---- Factories ----
  // Over a copy of the dictionary; the shared empty list for NULL or empty.
  static ListRef lazyPropertyListWithPropertyList(KRDictionaryRef dictionary);
  // Over that very data object (not copied), no hint yet.
  static ListRef lazyPropertyListWithPropertyListData(KRDataRef data);
  // Over the file's bytes; NULL and the reading error when it cannot be read.
  // No reading option changes anything here: the bytes are always read.
  static ListRef lazyPropertyListWithPropertyListURL(KRURLRef url, KROptionFlags options,
                                                     kr::Ref<const RZError>* error);
  // The same with no options, logging the outcome.
  static ListRef lazyPropertyListWithPropertyListURL(KRURLRef url);
  // Over the unit's bytes in the store (no copy); the shared empty list for
  // unit 0, no database or no data.
  static ListRef lazyPropertyListWithDatabase(_QBDatabase* db, QBPlistID unit);
  static ListRef lazyPropertyListWithContext(QBContext* context, QBPlistID unit);

  // ---- Reading ----
  // The whole dictionary, or NULL.
  kr::Ref<KRDictionaryRef> propertyList() const;
  kr::Ref<KRDictionaryRef> _expensiveDictionaryRepresentation() const override { return propertyList(); }
  kr::Ref<const kr::Object> objectForKey(KRStringRef key, const RZClass* cls) const override;
  kr::Ref<const kr::Object> objectForKey(KRStringRef key, const RZClass* cls,
                                         const RZClass* valuesOfClass) const override;
  // key must not be NULL (an assertion failure).
  kr::Ref<const kr::Object> objectForKeyCheckingKeyClassCheckingValueClass(KRStringRef key, const RZClass* valueClass,
                                                                           const RZClass* elementClass) const override;
  // For each key of the set, its value when there is one (an immutable
  // dictionary); keys must not be NULL (an assertion failure).
  virtual kr::Ref<KRDictionaryRef> uncheckedObjectsForKeys(KRSetRef keys) const;
  kr::Ref<const QBBundleInfoCachedValues> objectsForKeys(KRSetRef keys) const override;

  // Faults in the pages the list reads (lists over data).
  virtual void prewarm() const {}
  void detach() const override {}
  // Lists are immutable: a copy is the list itself unless a subclass says so.
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

  // ---- The two primitives every list answers ----
  virtual bool _getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const;
  virtual bool _getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const;

  // ---- Coding ----
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBLazyPropertyList> initWithCoder(RZCoder& coder);

 protected:
  _QBLazyPropertyList() noexcept = default;
  ~_QBLazyPropertyList() override;
};

QB_EXTERN_C_BEGIN

// The one empty list of the process (borrowed; it lives for the process).
QB_EXPORT const _QBLazyPropertyList* _QBLazyPropertyListGetSharedEmptyPropertyList(void);

QB_EXTERN_C_END
