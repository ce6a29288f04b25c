// The wrapper creator: a creation operation into a folder or at a precise
// place, behind the mutation protocol.
#include "Quaybell/registration/QBBundleWrapperMutation.h"
#include "registration/QBBundleWrapperMutationOperation.h"

RZ_REGISTER_CLASS(QBBundleWrapperCreator, RZObject);

using namespace Quaybell::BundleWrappers;

// Takes sole ownership of the operation; the two initialisers differ only in which operation they
// pass, and the methods below forward to it.
QBBundleWrapperCreator::QBBundleWrapperCreator(std::unique_ptr<BundleWrapperMutationOperation> operation)
    : operation_(std::move(operation)) {}

QBBundleWrapperCreator::~QBBundleWrapperCreator() = default;

// The placeholder's URL supplies the name and extension of the wrapper, which is then placed in
// the target folder.
kr::Ref<QBBundleWrapperCreator> QBBundleWrapperCreator::initForTargetDirectoryURL(KRURLRef targetDirectoryURL,
                                                                                  KRURLRef placeholderURL) {
  return kr::Ref<QBBundleWrapperCreator>::adopt(new QBBundleWrapperCreator(
      std::make_unique<BundleWrapperCreationOperation>(targetDirectoryURL, placeholderURL)));
}

kr::Ref<QBBundleWrapperCreator> QBBundleWrapperCreator::initTargetingFinalURL(KRURLRef finalURL) {
  return kr::Ref<QBBundleWrapperCreator>::adopt(
      new QBBundleWrapperCreator(std::make_unique<BundleWrapperPreciseLocationCreationOperation>(finalURL)));
}

kr::Ref<const RZError> QBBundleWrapperCreator::writeContainerContents(const QBBundleWrapperContentWriter& writer) {
  return operation_->writeContainerContents(writer);
}

// Call this once, after writeContainerContents has succeeded: the operation refuses a second call
// with EEXIST, and after a failed write it returns that write's error.
kr::Ref<KRURLRef> QBBundleWrapperCreator::finalizeWithError(kr::Ref<const RZError>* error) {
  return operation_->finalize(error);
}
