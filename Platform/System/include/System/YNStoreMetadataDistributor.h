// YNStoreMetadataDistributor.h — the install machinery's description of the
// distributor an application came from: a value made from the distributor
// dictionary that registration stores with the application.
//
// What it guarantees:
// - Immutable: it keeps its own copy of the dictionary's property-list
//   values (string keys only) and may be used from any thread; a copy is the
//   object itself.
// - distributorID is the dictionary's "distributorID" string, or none.
// - Secure-codable: the archive holds the dictionary under "dictionary";
//   decoding admits only property-list classes, and a value that is not a
//   dictionary with string keys fails the coder (4864) and makes nothing.
// - Two distributors are equal when their dictionaries are.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT YNStoreMetadataDistributor final : public RZObject {
  RZ_DECLARE_CLASS(YNStoreMetadataDistributor);

  // initWithDictionary: — null for a null dictionary or one with a key that
  // is not a string.
  static kr::Ref<const YNStoreMetadataDistributor> initWithDictionary(KRDictionaryRef dictionary);
  static kr::Ref<const YNStoreMetadataDistributor> initWithCoder(RZCoder& coder);

  kr::Ref<KRStringRef> distributorID() const;
  KRDictionaryRef dictionary() const noexcept { return dictionary_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  // "<YNStoreMetadataDistributor %p> { distributorID: %@ }".
  KRStringRef copyDebugDescription() const override;

 private:
  explicit YNStoreMetadataDistributor(kr::Ref<KRDictionaryRef> dictionary) : dictionary_(std::move(dictionary)) {}
  kr::Ref<KRDictionaryRef> dictionary_;
};
