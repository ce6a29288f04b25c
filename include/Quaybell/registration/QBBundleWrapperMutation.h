// QBBundleWrapperMutation.h — making and changing bundle wrappers: a folder
// holding "Wrapper" (the wrapped bundle somewhere inside it) and
// "WrappedBundle", a relative symbolic link to the wrapped bundle.
//
// What a mutation guarantees:
// - The caller writes the wrapper's contents through writeContainerContents:
//   into a private staging folder on the destination's volume; nothing is
//   visible at the destination until finalizeWithError: moves the complete
//   wrapper there with one atomic rename or swap, so other processes see the
//   old wrapper (or nothing) or the new one, never a part.
// - The content writer's receipt must name a bundle inside the container it
//   was given (else code 112 of QBApplicationWorkspaceErrorDomain); the link
//   made for it is relative and always begins with the component "Wrapper".
// - Finalisation runs once: a second call fails with POSIX 17. A failed
//   content write makes it fail with the same error. Whatever happens, the
//   staging folder is gone afterwards, and an abandoned mutation removes it
//   when it is destroyed: nothing is left behind.
// - After the move the wrapper is registered as QBRegisterURL(URL, update)
//   registers it (the public node registration, forced); a
//   failed registration leaves the wrapper in place and answers null with
//   the error.
// - One thread at a time; nothing is locked.
//
// QBBundleWrapperCreator:
// - initForTargetDirectoryURL(target folder, placeholder URL): the wrapper is
//   made inside the folder under the placeholder bundle's best name and its
//   extension, with " 2" … " 100" added when the name is taken (never
//   replacing anything).
// - initTargetingFinalURL(final URL): the wrapper is made exactly there,
//   swapped with what is there (an empty file stands in for nothing).
// QBBundleWrapperUpdater:
// - initForExistingWrapperAtURL(wrapper URL, error out): null with the read
//   error when its "WrappedBundle" link cannot be read, null with -50 when
//   the link breaks the wrapper rule (relative, first component "Wrapper",
//   no "." or ".."). Finalisation swaps the new contents into the wrapper;
//   a wrapper named after its bundle follows a renamed bundle to its new
//   name.
// - wrappedBundleURL(): the bundle the link of the finalized wrapper (else
//   of the existing one) names, links resolved, only when it lies inside the
//   wrapper; null otherwise.
#pragma once

#include <functional>
#include <memory>

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/registration/QBBundleWrapperStagingReceipt.h"

namespace Quaybell::BundleWrappers {
class BundleWrapperMutationOperation;
class BundleWrapperUpdateOperation;
}  // namespace Quaybell::BundleWrappers

// Writes the wrapper's contents into the container folder it is given and
// answers the receipt, or null with an error.
using QBBundleWrapperContentWriter =
    std::function<kr::Ref<const QBBundleWrapperStagingReceipt>(KRURLRef containerURL, kr::Ref<const RZError>* error)>;

class QB_EXPORT QBBundleWrapperMutation {
 public:
  virtual ~QBBundleWrapperMutation() = default;
  // The content writer's error, or null.
  virtual kr::Ref<const RZError> writeContainerContents(const QBBundleWrapperContentWriter& writer) = 0;
  // The wrapper's final URL, or null with *error.
  virtual kr::Ref<KRURLRef> finalizeWithError(kr::Ref<const RZError>* error) = 0;
};

class QB_EXPORT QBBundleWrapperCreator final : public RZObject, public QBBundleWrapperMutation {
  RZ_DECLARE_CLASS(QBBundleWrapperCreator);

  static kr::Ref<QBBundleWrapperCreator> initForTargetDirectoryURL(KRURLRef targetDirectoryURL,
                                                                   KRURLRef placeholderURL);
  static kr::Ref<QBBundleWrapperCreator> initTargetingFinalURL(KRURLRef finalURL);

  kr::Ref<const RZError> writeContainerContents(const QBBundleWrapperContentWriter& writer) override;
  kr::Ref<KRURLRef> finalizeWithError(kr::Ref<const RZError>* error) override;

 private:
  explicit QBBundleWrapperCreator(std::unique_ptr<Quaybell::BundleWrappers::BundleWrapperMutationOperation> operation);
  ~QBBundleWrapperCreator() override;

  std::unique_ptr<Quaybell::BundleWrappers::BundleWrapperMutationOperation> operation_;
};

class QB_EXPORT QBBundleWrapperUpdater final : public RZObject, public QBBundleWrapperMutation {
  RZ_DECLARE_CLASS(QBBundleWrapperUpdater);

  static kr::Ref<QBBundleWrapperUpdater> initForExistingWrapperAtURL(KRURLRef wrapperURL,
                                                                     kr::Ref<const RZError>* error);

  kr::Ref<KRURLRef> wrappedBundleURL() const;
  kr::Ref<const RZError> writeContainerContents(const QBBundleWrapperContentWriter& writer) override;
  kr::Ref<KRURLRef> finalizeWithError(kr::Ref<const RZError>* error) override;

 private:
  explicit QBBundleWrapperUpdater(std::unique_ptr<Quaybell::BundleWrappers::BundleWrapperUpdateOperation> operation);
  ~QBBundleWrapperUpdater() override;

  std::unique_ptr<Quaybell::BundleWrappers::BundleWrapperUpdateOperation> operation_;
};
