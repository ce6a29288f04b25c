// QBInternetLocator.h — the URL an internet-location file stands for, as an
// object that reads and writes such files (FSNodeInternetLocator.h).
//
// A locator holds one URL, fixed when it is made, and is immutable: it may be
// shared between threads. It is made only with a URL or from a file; there
// is no empty one.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class _QBInternetLocator final : public RZObject {
  RZ_DECLARE_CLASS(_QBInternetLocator);

  static kr::Ref<const _QBInternetLocator> initWithTargetURL(KRURLRef url);
  // The URL of the file at the file URL; an item that is no regular file:
  // -1302; the node's and reader's errors otherwise.
  static kr::Ref<const _QBInternetLocator> initWithContentsOfURL(KRURLRef url, kr::Ref<const RZError>* error);
  // Writes the target URL into the file at the file URL, in the form of its
  // extension.
  QB_NODISCARD bool writeToURL(KRURLRef url, uint64_t dataWritingOptions, kr::Ref<const RZError>* error) const;
  // Whether the item at the file URL is an internet-location file.
  static bool isURLAnInternetLocator(KRURLRef url);

  KRURLRef targetURL() const noexcept { return targetURL_.get(); }

 private:
  explicit _QBInternetLocator(kr::Ref<KRURLRef> url) noexcept;
  ~_QBInternetLocator() override;

  kr::Ref<KRURLRef> targetURL_;
};
