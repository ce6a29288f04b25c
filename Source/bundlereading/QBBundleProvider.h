// QBBundleProvider.h — what registration reads of one bundle: identifier,
// Info dictionary, executable, resources, localizations, support folders and
// the code-directory hashes of its signature.
//
// Guarantees:
// - The bundle on disk is opened at most once per provider, on the first
//   question that needs it (never when opening is not allowed); a provider
//   whose bundle cannot be opened answers none everywhere and never tries
//   again. This platform has no boot cache of pre-read applications, so every
//   answer comes from the bundle itself (usingCachedItem() is always false).
// - The static code and the code-directory hashes are made under the
//   provider's lock and kept; a failed static code is tried again by a later
//   call, an empty hash list is kept like any other.
// - Hashes come only from signatures that verify (Security/WyrStaticCode.h):
//   the executable and the Info.plist are checked whatever the flags say, so
//   a changed executable contributes no hash.
// - Folder names resolve inside the bundle's support folder; a name that
//   leaves it gives none.
// The bundle itself belongs to the thread that owns the provider; only the
// static code and the hashes may be asked for from several threads.
#pragma once

#include "Dispatch/Locks.h"
#include "Kelvane/KRBundle.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Security/WyrStaticCode.h"

#include <functional>
#include <memory>

namespace Quaybell {

class QBBundleProvider {
 public:
  // The bundle at the URL, opened when first needed. With the cache allowed a
  // boot cache would be consulted; this platform has none.
  QBBundleProvider(KRURLRef url, bool useCacheIfPossible);
  // A bundle already open.
  explicit QBBundleProvider(KRBundleRef bundle);
  QBBundleProvider(const QBBundleProvider&) = delete;
  QBBundleProvider& operator=(const QBBundleProvider&) = delete;

  KRURLRef bundleURL() const noexcept { return url_.get(); }
  bool usingCachedItem() const noexcept { return false; }

  // The bundle (borrowed): opened once when `open` is set (reason: why, for the
  // log of a forced opening); none when it is not open and `open` is clear.
  KRBundleRef bundleRef(bool open, const char* reason = nullptr);

  KRStringRef bundleIdentifier();                 // borrowed
  KRDictionaryRef infoDictionary();               // borrowed
  KRTypeRef getValueForInfoDictionaryKey(KRStringRef key);  // borrowed
  kr::Ref<KRURLRef> copyExecutableURL();
  kr::Ref<KRURLRef> copyResourceURL(KRStringRef name, KRStringRef type, KRStringRef subDir);
  kr::Ref<KRStringRef> copyDevelopmentRegion();
  kr::Ref<KRArrayRef> copyBundleLocalizations();
  // The unlocalized resource of that type; with no type and no such file,
  // the one of type "icns".
  kr::Ref<KRURLRef> copyIconResourceURL(KRStringRef name, KRStringRef type);
  // Intent schema files are not supported on this platform: none.
  kr::Ref<KRDictionaryRef> intentURLPaths() { return nullptr; }
  // ZKRBundleCopyFolderURL of the bundle.
  kr::Ref<KRURLRef> copyFolderURL(KRStringRef folderName);

  // The static code of the bundle (owned), made once; none on failure.
  kr::Ref<WyrStaticCodeRef> copyWyrStaticCodeRef();
  // The code-directory hashes, as lower-case hexadecimal strings, of the
  // signatures for "arm64", "arm64e" and "x86_64" that are valid; cached.
  kr::Ref<KRArrayRef> copyCDHashes();
  // Runs the block under the provider's lock.
  void lock(const std::function<void()>& block);

 private:
  kr::Ref<KRURLRef> url_;
  kr::Ref<KRBundleRef> bundle_;
  bool openingTried_ = false;
  dispatch::UnfairLock lock_;  // guards the two fields below; the static code is made under it
  kr::Ref<WyrStaticCodeRef> staticCode_ QB_GUARDED_BY(lock_);
  kr::Ref<KRArrayRef> cdHashes_ QB_GUARDED_BY(lock_);
};

// ZKRBundleCopyFolderURL: the folder name resolved inside the bundle's
// support-files folder; none without a bundle, a name or a folder inside.
kr::Ref<KRURLRef> ZKRBundleCopyFolderURL(KRBundleRef bundle, KRStringRef folderName);

}  // namespace Quaybell

// The object that registration code passes around: it owns one provider.
class _QBBundleProvider final : public RZObject {
  RZ_DECLARE_CLASS(_QBBundleProvider);

  static kr::Ref<const _QBBundleProvider> initWithURL(KRURLRef url, bool useCacheIfPossible);
  static kr::Ref<const _QBBundleProvider> initWithKRBundle(KRBundleRef bundle);

  Quaybell::QBBundleProvider* provider() const noexcept { return provider_.get(); }
  KRURLRef bundleURL() const noexcept { return provider_->bundleURL(); }
  kr::Ref<KRStringRef> bundlePath() const;
  KRStringRef bundleIdentifier() const { return provider_->bundleIdentifier(); }
  KRDictionaryRef infoDictionary() const { return provider_->infoDictionary(); }
  bool usingCachedItem() const noexcept { return provider_->usingCachedItem(); }
  KRBundleRef krBundleRef() const { return krBundleRef(true, KRSTR("krBundleRef property")); }
  KRBundleRef krBundleRef(bool open, KRStringRef reason) const;
  kr::Ref<WyrStaticCodeRef> copyWyrCodeRef() const { return provider_->copyWyrStaticCodeRef(); }
  kr::Ref<KRArrayRef> cdHashes() const { return provider_->copyCDHashes(); }

 private:
  explicit _QBBundleProvider(std::unique_ptr<Quaybell::QBBundleProvider> provider) noexcept;
  std::unique_ptr<Quaybell::QBBundleProvider> provider_;
};
