// The wrapper updater: an update operation for an existing wrapper whose
// link meets the wrapper rule, behind the mutation protocol.
#include <string>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/registration/QBBundleWrapperMutation.h"
#include "filesystem/FSNodeSupport.h"
#include "registration/QBBundleWrapperMutationOperation.h"
#include "registration/QBBundleWrapperNames.h"

// Puts one update operation behind the updater object, which is created after the existing
// wrapper's link has been read and its target accepted. Writing contents and finalizing are passed
// straight to that operation, so it holds the state that carries over from one call to the next.
RZ_REGISTER_CLASS(QBBundleWrapperUpdater, RZObject);

using namespace Quaybell;
using namespace Quaybell::BundleWrappers;

QBBundleWrapperUpdater::QBBundleWrapperUpdater(std::unique_ptr<BundleWrapperUpdateOperation> operation)
    : operation_(std::move(operation)) {}

QBBundleWrapperUpdater::~QBBundleWrapperUpdater() = default;

kr::Ref<QBBundleWrapperUpdater> QBBundleWrapperUpdater::initForExistingWrapperAtURL(KRURLRef wrapperURL,
                                                                                    kr::Ref<const RZError>* error) {
  const Log::Handle& log = bundleWrappersLog();
  std::string target;
  const std::string wrapper = fsnode::filePath(wrapperURL);
  // An empty path becomes EINVAL without trying the link, so it leaves through the same POSIX
  // error branch as a failed read.
  const int failure = wrapper.empty() ? EINVAL : readWrappedBundleLink(wrapper, target);
  if (failure != 0) {
    if (error) *error = posixErrorFromLinuxErrno(failure, __PRETTY_FUNCTION__, __LINE__);
    return nullptr;
  }
  // The link could be read but its target breaks the wrapper rule, so the error is a parameter
  // error in the OSStatus domain, unlike the POSIX one above.
  if (!wrappedBundleLinkIsAcceptable(target)) {
    QB_LOG_ERROR(log, "wrapper symlink %@ for bundle at %@ had unexpected prefix", kr::makeString(target).get(),
                 wrapperURL);
    if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return nullptr;
  }
  return kr::Ref<QBBundleWrapperUpdater>::adopt(
      new QBBundleWrapperUpdater(std::make_unique<BundleWrapperUpdateOperation>(wrapperURL)));
}

kr::Ref<KRURLRef> QBBundleWrapperUpdater::wrappedBundleURL() const {
  // The finalized URL wins as soon as the operation has one. Before that the existing wrapper is
  // resolved, so the answer may differ before and after finalizeWithError().
  KRURLRef wrapper = operation_->finalizedURL() ? operation_->finalizedURL() : operation_->existingWrapperURL();
  return resolvedWrappedBundleURL(wrapper);
}

kr::Ref<const RZError> QBBundleWrapperUpdater::writeContainerContents(const QBBundleWrapperContentWriter& writer) {
  return operation_->writeContainerContents(writer);
}

kr::Ref<KRURLRef> QBBundleWrapperUpdater::finalizeWithError(kr::Ref<const RZError>* error) {
  return operation_->finalize(error);
}
