// QBAppTranslocationResult.h — one call that examines an application at a
// URL, translocates it when the facility says so (registering the
// translocated copy), and gives where it is to be run from; and the original
// wrapper of a translocated wrapped bundle.
#pragma once

#include <memory>

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;

class QB_EXPORT QBAppTranslocationResult {
 public:
  // The result for the application at the URL, or none with an error.
  static std::unique_ptr<QBAppTranslocationResult> examineAndTranslocateApplicationAtURL(KRURLRef url,
                                                                                          kr::Ref<const RZError>* error);
  QBAppTranslocationResult(KRURLRef original, KRURLRef effective, KRURLRef secureDirectory, KRURLRef relativeRoot);

  KRURLRef originalApplicationURL() const { return original_.get(); }
  KRURLRef effectiveApplicationURL() const { return effective_.get(); }
  KRURLRef secureDirectoryURL() const { return secure_.get(); }
  // Deletes the secure directory (a failure is logged).
  void abandonSecureDirectory() const;
  // The relative root with the bundle-relative path appended (+1).
  KRURLRef mapRelativePathToEffectiveURL(KRStringRef relativePath) const;

 private:
  kr::Ref<KRURLRef> original_, effective_, secure_, _relativePathRoot;
};

// The wrapper bundle (unit and node) of a wrapped bundle inside a
// translocation mount; -10814 unless the bundle is a handheld one on such a
// mount.
QB_NODISCARD QB_EXPORT Boolean _QBGetOriginalWrapperForTranslocatedWrappedBundle(QBContext* context, QBBundleID bundle,
                                                                   KRDictionaryRef registrationArgument,
                                                                   const FSNode* node, QBBundleID* outWrapper,
                                                                   kr::Ref<FSNode>* outWrapperNode,
                                                                   kr::Ref<const RZError>* error);
