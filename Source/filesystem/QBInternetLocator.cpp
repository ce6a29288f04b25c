// QBInternetLocator.cpp — locators over the node's internet-location
// operations.
#include "filesystem/QBInternetLocator.h"

#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"

#include "Quaybell/base/QBErrors.h"

using namespace Quaybell::fsnode;

RZ_REGISTER_CLASS(_QBInternetLocator, RZObject);

_QBInternetLocator::_QBInternetLocator(Ref<KRURLRef> url) noexcept : targetURL_(std::move(url)) {}
_QBInternetLocator::~_QBInternetLocator() = default;

// A null URL gives null, which keeps the rule that a locator has a target. The new object's first
// reference passes to the returned Ref.
Ref<const _QBInternetLocator> _QBInternetLocator::initWithTargetURL(KRURLRef url) {
  if (!url) return nullptr;
  return Ref<const _QBInternetLocator>::adopt(new _QBInternetLocator(Ref<KRURLRef>(url)));
}

// Fails at the first step that does: making the node, the file check, or reading the target.
Ref<const _QBInternetLocator> _QBInternetLocator::initWithContentsOfURL(KRURLRef url, ErrorOut error) {
  Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error);
  if (!node) return nullptr;
  // Checked before reading, so a folder is reported as kQBNotAFileErr rather than with a reader's
  // error.
  if (!node->isRegularFile()) {
    FSNODE_FAIL(error, kQBNotAFileErr, nullptr);
    return nullptr;
  }
  Ref<KRURLRef> target = node->URLFromInternetLocatorFileWithError(error);
  return target ? initWithTargetURL(target.get()) : nullptr;
}

bool _QBInternetLocator::writeToURL(KRURLRef url, uint64_t dataWritingOptions, ErrorOut error) const {
  Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error);
  return node && node->writeInternetLocatorFileWithURL(targetURL_.get(), dataWritingOptions, error);
}

// Passes no error out: false also covers a URL for which no node could be made.
bool _QBInternetLocator::isURLAnInternetLocator(KRURLRef url) {
  Ref<FSNode> node = FSNode::nodeWithURL(url, 0, nullptr);
  return node && node->isInternetLocatorFile();
}
