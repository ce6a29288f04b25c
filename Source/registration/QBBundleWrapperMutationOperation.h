// QBBundleWrapperMutationOperation.h — the operations behind the wrapper
// creator and updater (Quaybell/registration/QBBundleWrapperMutation.h):
// the staging area, the content write, and finalisation by kind.
//
// - The staging folder is an item-replacement folder for the mutation parent
//   (so on its volume), mode 0755, made on first need; the container is its
//   "Wrapper" folder (0755). The destructor removes the staging folder.
// - finalize links "WrappedBundle" (a relative link meeting
//   wrappedBundleLinkIsAcceptable, own mode 0644 where the system has link
//   modes), gives the staged items the wrapped bundle's owner, group, mode
//   and access list when running as root, copies the wrapped bundle's
//   quarantine to the staging folder, runs the kind's filesystemFinalization
//   and registers the result; it always ends finalized with the staging
//   folder removed.
// - Creation moves the staging folder into the target folder with ordinals;
//   precise creation swaps it with the final path; an update swaps it with
//   the existing wrapper (and renames a wrapper that follows its bundle's
//   name). Every move is one atomic rename or swap (System/FileRename.h),
//   never a copy.
#pragma once

#include <string>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/registration/QBBundleWrapperMutation.h"
#include "Quaybell/registration/QBBundleWrapperStagingReceipt.h"

namespace Quaybell::BundleWrappers {

class BundleWrapperMutationOperation {
 public:
  virtual ~BundleWrapperMutationOperation();
  BundleWrapperMutationOperation(const BundleWrapperMutationOperation&) = delete;
  BundleWrapperMutationOperation& operator=(const BundleWrapperMutationOperation&) = delete;

  kr::Ref<const RZError> writeContainerContents(const QBBundleWrapperContentWriter& writer);
  kr::Ref<KRURLRef> finalize(kr::Ref<const RZError>* error);

  KRURLRef mutationParentDirectory() const noexcept { return mutationParentDirectory_.get(); }
  // The staging folder made so far, or null.
  KRURLRef stagingDirectory() const noexcept { return stagingDirectory_.get(); }
  bool isFinalized() const noexcept { return finalized_; }

 protected:
  explicit BundleWrapperMutationOperation(kr::Ref<KRURLRef> mutationParentDirectory);
  // Moves the staged wrapper into place: its final URL, or null with *error.
  virtual kr::Ref<KRURLRef> filesystemFinalization(KRURLRef stagingDirectory, kr::Ref<const RZError>* error) = 0;

 private:
  KRURLRef stagingDirectoryMadeIfNeeded(kr::Ref<const RZError>* error);
  KRURLRef containerMadeIfNeeded(kr::Ref<const RZError>* error);
  QB_NODISCARD bool linkMainWrappedBundle(KRURLRef staging, kr::Ref<const RZError>* error);
  QB_NODISCARD bool ensureOwnership(KRURLRef staging, kr::Ref<const RZError>* error);
  QB_NODISCARD bool propagateQuarantine(KRURLRef staging, kr::Ref<const RZError>* error);
  void removeStagingDirectory() noexcept;

  kr::Ref<KRURLRef> mutationParentDirectory_;
  kr::Ref<KRURLRef> stagingDirectory_;
  kr::Ref<KRURLRef> createdContainerURL_;
  kr::Ref<const QBBundleWrapperStagingReceipt> receipt_;
  kr::Ref<const RZError> contentError_;
  bool finalized_ = false;
};

class BundleWrapperCreationOperation final : public BundleWrapperMutationOperation {
 public:
  BundleWrapperCreationOperation(KRURLRef targetDirectory, KRURLRef placeholderURL);

 protected:
  kr::Ref<KRURLRef> filesystemFinalization(KRURLRef stagingDirectory, kr::Ref<const RZError>* error) override;

 private:
  kr::Ref<KRStringRef> baseName_;
  kr::Ref<KRStringRef> extension_;
  kr::Ref<KRURLRef> targetDirectory_;
};

class BundleWrapperPreciseLocationCreationOperation final : public BundleWrapperMutationOperation {
 public:
  explicit BundleWrapperPreciseLocationCreationOperation(KRURLRef finalURL);

 protected:
  kr::Ref<KRURLRef> filesystemFinalization(KRURLRef stagingDirectory, kr::Ref<const RZError>* error) override;

 private:
  kr::Ref<KRURLRef> finalURL_;
};

class BundleWrapperUpdateOperation final : public BundleWrapperMutationOperation {
 public:
  explicit BundleWrapperUpdateOperation(KRURLRef existingWrapperURL);

  KRURLRef existingWrapperURL() const noexcept { return existingWrapperURL_.get(); }
  // Null until finalisation succeeds.
  KRURLRef finalizedURL() const noexcept { return finalizedURL_.get(); }

 protected:
  kr::Ref<KRURLRef> filesystemFinalization(KRURLRef stagingDirectory, kr::Ref<const RZError>* error) override;

 private:
  kr::Ref<KRURLRef> existingWrapperURL_;
  kr::Ref<KRURLRef> finalizedURL_;
};

// The wrapper's "WrappedBundle" link read without following it: 0 with the
// target, or the Linux errno of the read.
int readWrappedBundleLink(const std::string& wrapperPath, std::string& target);
// The bundle the wrapper's link names, links resolved: a directory URL of a
// path inside the wrapper, or null when the link is missing, breaks the
// wrapper rule or leads outside.
kr::Ref<KRURLRef> resolvedWrappedBundleURL(KRURLRef wrapperURL);

}  // namespace Quaybell::BundleWrappers
