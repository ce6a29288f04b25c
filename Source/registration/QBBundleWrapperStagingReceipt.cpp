// The receipt a wrapper's content writer returns.
#include "Quaybell/registration/QBBundleWrapperStagingReceipt.h"

// Pairs a wrapped bundle's URL with an optional info dictionary in a const receipt whose two
// values are set at construction.
RZ_REGISTER_CLASS(QBBundleWrapperStagingReceipt, RZObject);

QBBundleWrapperStagingReceipt::QBBundleWrapperStagingReceipt(kr::Ref<KRURLRef> url,
                                                             kr::Ref<KRDictionaryRef> info) noexcept
    : wrappedBundleURL_(std::move(url)), wrappedBundleInfo_(std::move(info)) {}

kr::Ref<const QBBundleWrapperStagingReceipt> QBBundleWrapperStagingReceipt::initWithWrappedBundleURL(
    KRURLRef wrappedBundleURL, KRDictionaryRef wrappedBundleInfo) {
  // The copy keeps later changes to a mutable dictionary of the caller's out of the receipt. A
  // null dictionary skips the copy and stays null, so it can be told from an empty one.
  kr::Ref<KRDictionaryRef> info =
      wrappedBundleInfo ? kr::adopt(KRDictionaryCreateCopy(nullptr, wrappedBundleInfo)) : kr::Ref<KRDictionaryRef>();
  return kr::Ref<const QBBundleWrapperStagingReceipt>::adopt(
      new QBBundleWrapperStagingReceipt(kr::Ref<KRURLRef>(wrappedBundleURL), std::move(info)));
}
