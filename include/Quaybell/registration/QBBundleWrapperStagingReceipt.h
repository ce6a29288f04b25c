// QBBundleWrapperStagingReceipt.h — what a wrapper's content writer answers:
// where in the staging area it put the wrapped bundle, and that bundle's
// Info dictionary.
//
// Immutable once made: the dictionary is copied, the URL kept; a receipt may
// be shared between threads.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT QBBundleWrapperStagingReceipt final : public RZObject {
  RZ_DECLARE_CLASS(QBBundleWrapperStagingReceipt);

  static kr::Ref<const QBBundleWrapperStagingReceipt> initWithWrappedBundleURL(KRURLRef wrappedBundleURL,
                                                                               KRDictionaryRef wrappedBundleInfo);

  KRURLRef wrappedBundleURL() const noexcept { return wrappedBundleURL_.get(); }
  KRDictionaryRef wrappedBundleInfo() const noexcept { return wrappedBundleInfo_.get(); }

 private:
  QBBundleWrapperStagingReceipt(kr::Ref<KRURLRef> url, kr::Ref<KRDictionaryRef> info) noexcept;
  ~QBBundleWrapperStagingReceipt() override = default;

  kr::Ref<KRURLRef> wrappedBundleURL_;
  kr::Ref<KRDictionaryRef> wrappedBundleInfo_;
};
