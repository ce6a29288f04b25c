// QBLazyPropertyList.h — the classes of the lazy property-list cluster
// (Quaybell/tables/QBLazyPropertyList.h): the empty list, lists over a
// dictionary, over stored data, over several lists, and a plug-in's merged
// list.
//
// What each class guarantees besides the cluster's promises:
// - _QBEmptyPropertyList: one instance per process, made once; decoding one
//   gives that instance.
// - _QBDictionaryBackedPropertyList: holds an immutable copy; no lock.
// - _QBDataBackedPropertyList: its data and its hint are guarded by one
//   unfair lock, held around every lookup, decode, prewarm, detach, copy and
//   encoding; nothing else is taken while it is held. The hint is made on
//   the first lookup, survives detach and is copied with the list.
// - _QBAggregatePropertyList: lists in priority order; the first list that
//   holds a key answers it, in lookups and in the whole dictionary alike.
// - _QBPlugInPropertyList: the Info dictionary with the SDK dictionary
//   merged in (QBHookwellInfoPlist.h), merged once under its own lock.
#pragma once

#include "Quaybell/tables/QBLazyPropertyList.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Quaybell/base/QBDispatchUtils.h"

class _QBPlistHint;

class _QBEmptyPropertyList final : public _QBLazyPropertyList {
  RZ_DECLARE_CLASS(_QBEmptyPropertyList);

  static const _QBEmptyPropertyList* sharedInstance();

  bool _getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const override;
  bool _getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const override;
  kr::Ref<KRDictionaryRef> uncheckedObjectsForKeys(KRSetRef keys) const override;
  static kr::Ref<const _QBEmptyPropertyList> initWithCoder(RZCoder& coder);

 private:
  _QBEmptyPropertyList() noexcept = default;
};

class _QBDictionaryBackedPropertyList final : public _QBLazyPropertyList {
  RZ_DECLARE_CLASS(_QBDictionaryBackedPropertyList);

  // Over an immutable copy of the dictionary (NULL: a list that holds none).
  static kr::Ref<const _QBDictionaryBackedPropertyList> initWithPropertyList(KRDictionaryRef dictionary);
  KRDictionaryRef plist() const noexcept { return plist_.get(); }

  bool _getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const override;
  bool _getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const override;
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBDictionaryBackedPropertyList> initWithCoder(RZCoder& coder);

 private:
  explicit _QBDictionaryBackedPropertyList(kr::Ref<KRDictionaryRef> plist) noexcept : plist_(std::move(plist)) {}
  const kr::Ref<KRDictionaryRef> plist_;
};

class _QBDataBackedPropertyList final : public _QBLazyPropertyList {
  RZ_DECLARE_CLASS(_QBDataBackedPropertyList);

  // Over that very data object (NULL: a list that holds nothing), no hint.
  static kr::Ref<const _QBDataBackedPropertyList> initWithPropertyListData(KRDataRef data);
  // The data the list reads now (owned): after detach a private copy.
  kr::Ref<KRDataRef> rawPlistData() const;

  bool _getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const override;
  bool _getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const override;
  kr::Ref<KRDictionaryRef> uncheckedObjectsForKeys(KRSetRef keys) const override;
  // Advises the kernel that the data's pages are needed soon, then reads one
  // byte of every page so that they are resident.
  void prewarm() const override;
  // Replaces the data by a private copy of its bytes; the hint stays.
  void detach() const override;
  // A new list over a copy of the bytes, with a copy of the hint.
  kr::Ref<const RZObject> copy() const override;
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBDataBackedPropertyList> initWithCoder(RZCoder& coder);

 private:
  _QBDataBackedPropertyList(kr::Ref<KRDataRef> data, kr::Ref<_QBPlistHint> hint) noexcept;
  ~_QBDataBackedPropertyList() override;
  // The hint, made on first use; call with lock_ held.
  _QBPlistHint* _plistHint() const;

  mutable kr::Ref<KRDataRef> rawPlistData_;
  mutable kr::Ref<_QBPlistHint> plistHint_;
  mutable Quaybell::unfair_lock_mutex lock_;  // guards both; nothing nests inside
};

class _QBAggregatePropertyList final : public _QBLazyPropertyList {
  RZ_DECLARE_CLASS(_QBAggregatePropertyList);

  // Over a copy of an array of lazy lists, in priority order; elements of
  // other classes are passed over.
  static kr::Ref<const _QBAggregatePropertyList> initWithLazyPropertyLists(KRArrayRef lists);
  KRArrayRef plists() const noexcept { return plists_.get(); }

  bool _getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const override;
  bool _getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const override;
  void prewarm() const override;
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBAggregatePropertyList> initWithCoder(RZCoder& coder);

 private:
  explicit _QBAggregatePropertyList(kr::Ref<KRArrayRef> lists) noexcept : plists_(std::move(lists)) {}
  template <class Visit>
  void forEachList(Visit&& visit) const;
  const kr::Ref<KRArrayRef> plists_;
};

class _QBPlugInPropertyList final : public _QBLazyPropertyList {
  RZ_DECLARE_CLASS(_QBPlugInPropertyList);

  static kr::Ref<const _QBPlugInPropertyList> initWithInfoPlistSDKPlist(const _QBLazyPropertyList* infoPlist,
                                                                       const _QBLazyPropertyList* sdkPlist);
  const _QBLazyPropertyList* infoPlist() const noexcept { return infoPlist_.get(); }
  const _QBLazyPropertyList* sdkPlist() const noexcept { return sdkPlist_.get(); }

  bool _getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const override;
  bool _getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const override;
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBPlugInPropertyList> initWithCoder(RZCoder& coder);

 private:
  _QBPlugInPropertyList(ListRef info, ListRef sdk) noexcept : infoPlist_(std::move(info)), sdkPlist_(std::move(sdk)) {}
  const ListRef infoPlist_;
  const ListRef sdkPlist_;
  mutable kr::Ref<KRDictionaryRef> mergedPlist_;
  mutable Quaybell::unfair_lock_mutex mergeLock_;  // guards mergedPlist_; the lists' own locks nest inside
};

namespace Quaybell::PropertyLists {

// value with only the elements of elementClass: an array keeps those
// elements in order, a dictionary the entries whose value is one (keys are
// not tested); anything else is answered unchanged.
kr::Ref<const kr::Object> filterValueFromPropertyList(const kr::Object* value, const RZClass* elementClass);

}  // namespace Quaybell::PropertyLists
