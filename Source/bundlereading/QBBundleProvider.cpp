// The bundle provider: one bundle's answers for registration, and the
// code-directory hashes of its signature.
#include "bundlereading/QBBundleProvider.h"

#include <unistd.h>


#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRSafePath.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/KRHexCoding.h"
#include "Quaybell/base/QBLogging.h"

RZ_REGISTER_CLASS(_QBBundleProvider, RZObject);

namespace Quaybell {
namespace {

std::string filePath(KRURLRef url) {
  if (!url) return {};
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path));
}

kr::Ref<KRURLRef> directoryURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), true));
}

}  // namespace

// The second argument is accepted and ignored. Nothing is opened here: the URL is kept, and
// bundleRef() opens the bundle when a caller first allows it.
QBBundleProvider::QBBundleProvider(KRURLRef url, bool) : url_(url) {}

// openingTried_ starts true because the bundle was handed in, so bundleRef() never replaces it
// with a second bundle made from the URL. With a null bundle the URL stays null too, and
// bundleRef() gives null from then on.
QBBundleProvider::QBBundleProvider(KRBundleRef bundle) : bundle_(bundle), openingTried_(true) {
  if (bundle) url_ = kr::adopt(KRBundleCopyBundleURL(bundle));
}

KRBundleRef QBBundleProvider::bundleRef(bool open, const char*) {
  // An open bundle is returned whatever `open` says. A call with `open` clear leaves openingTried_
  // alone, so a later call with it set can still open the bundle.
  if (bundle_ || !open) return bundle_.get();
  if (url_ && !openingTried_) {
    // Set before the attempt so that a failure is remembered as well: the first failing call logs,
    // and later ones return null without touching the disk or the log.
    openingTried_ = true;
    bundle_ = kr::adopt(_KRBundleCreateUnique(nullptr, url_));
    // Nothing at the URL (an optional bundle this root lacks) is the
    // caller's to judge; something that is no bundle is a fault.
    if (!bundle_) {
      uint8_t path[4096];
      // A path that does not fit the buffer fails the conversion and counts as not existing, so it
      // is logged at the info level, not as an error.
      const bool exists =
          KRURLGetFileSystemRepresentation(url_, true, path, sizeof path) && ::access(reinterpret_cast<char*>(path), F_OK) == 0;
      QB_LOG_WITH_LEVEL(_QBRegistrationLog(), exists ? Log::Level::Error : Log::Level::Info,
                        "Unable to create bundleRef from %{private}@", url_.get());
    }
  }
  return bundle_.get();
}

KRStringRef QBBundleProvider::bundleIdentifier() {
  KRBundleRef bundle = bundleRef(true);
  // The identifier is borrowed from the bundle held in bundle_, so it must not be used after the
  // provider is gone unless the caller takes its own reference.
  return bundle ? KRBundleGetIdentifier(bundle) : nullptr;
}

KRDictionaryRef QBBundleProvider::infoDictionary() {
  KRBundleRef bundle = bundleRef(true);
  return bundle ? KRBundleGetInfoDictionary(bundle) : nullptr;
}

KRTypeRef QBBundleProvider::getValueForInfoDictionaryKey(KRStringRef key) {
  KRBundleRef bundle = bundleRef(true);
  return bundle ? KRBundleGetValueForInfoDictionaryKey(bundle, key) : nullptr;
}

kr::Ref<KRURLRef> QBBundleProvider::copyExecutableURL() {
  KRBundleRef bundle = bundleRef(true);
  return bundle ? kr::adopt(KRBundleCopyExecutableURL(bundle)) : nullptr;
}

kr::Ref<KRURLRef> QBBundleProvider::copyResourceURL(KRStringRef name, KRStringRef type, KRStringRef subDir) {
  KRBundleRef bundle = bundleRef(true);
  return bundle ? kr::adopt(KRBundleCopyResourceURL(bundle, name, type, subDir)) : nullptr;
}

kr::Ref<KRStringRef> QBBundleProvider::copyDevelopmentRegion() {
  KRBundleRef bundle = bundleRef(true);
  // A Get function lends its result, so the Ref takes its own reference here; the Copy functions
  // used by the neighbouring methods hand over ownership and are adopted instead.
  return bundle ? kr::Ref<KRStringRef>(KRBundleGetDevelopmentRegion(bundle)) : nullptr;
}

kr::Ref<KRArrayRef> QBBundleProvider::copyBundleLocalizations() {
  KRBundleRef bundle = bundleRef(true);
  return bundle ? kr::adopt(KRBundleCopyBundleLocalizations(bundle)) : nullptr;
}

kr::Ref<KRURLRef> QBBundleProvider::copyIconResourceURL(KRStringRef name, KRStringRef type) {
  KRBundleRef bundle = bundleRef(true);
  if (!bundle) return nullptr;
  kr::Ref<KRURLRef> url = kr::adopt(KRBundleCopyResourceURLForLocalization(bundle, name, type, nullptr, nullptr));
  // The second lookup runs only when the caller named no type. "App" with no type tries "App" and
  // then "App" as "icns"; "App" with type "png" gives null when that resource is missing.
  if (!url && !type) url = kr::adopt(KRBundleCopyResourceURLForLocalization(bundle, name, KRSTR("icns"), nullptr, nullptr));
  return url;
}

kr::Ref<KRURLRef> QBBundleProvider::copyFolderURL(KRStringRef folderName) {
  return ZKRBundleCopyFolderURL(bundleRef(true), folderName);
}

kr::Ref<WyrStaticCodeRef> QBBundleProvider::copyWyrStaticCodeRef() {
  dispatch::UnfairLock::Guard guard(lock_);
  // The test and the creation share one hold of the lock, so two threads cannot both make the code
  // object. After a failure staticCode_ stays empty, which is what lets the next call try again.
  if (!staticCode_ && url_) {
    WyrStaticCodeRef code = nullptr;
    const OSStatus status = WyrStaticCodeCreateWithPath(url_, 0, &code);
    if (status == 0 && code)
      staticCode_ = kr::adopt(code);
    else
      QB_LOG_ERROR(_QBRegistrationLog(), "WyrStaticCodeCreateWithPath(%{private}@) failed with error %{public}d",
                   url_.get(), static_cast<int>(status));
  }
  return staticCode_;
}

kr::Ref<KRArrayRef> QBBundleProvider::copyCDHashes() {
  {
    // The lock covers just the look at the cache and, at the end, the store. The signature checks
    // between them run unlocked, so two threads that both find no list each compute one, and the
    // later result replaces the earlier.
    dispatch::UnfairLock::Guard guard(lock_);
    if (cdHashes_) return cdHashes_;
  }
  kr::Ref<KRMutableArrayRef> hashes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  const Log::Handle* log = _QBRegistrationLog();
  // This order decides the order of the hashes, but an architecture without a valid signature adds
  // nothing. Positions therefore do not name architectures: when x86_64 alone verifies, its hash
  // is at index 0.
  for (KRStringRef architecture : {KRSTR("arm64"), KRSTR("arm64e"), KRSTR("x86_64")}) {
    if (!url_) break;
    const void* keys[] = {kWyrCodeAttributeArchitecture};
    const void* values[] = {architecture};
    kr::Ref<KRDictionaryRef> attributes = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    WyrStaticCodeRef made = nullptr;
    const OSStatus status = WyrStaticCodeCreateWithPathAndAttributes(url_, 0, attributes, &made);
    // Adopted before the status is looked at, so the object is released on the early exits too.
    kr::Ref<WyrStaticCodeRef> code = kr::adopt(made);
    if (status != 0 || !code) {
      // Most bundles have no signed code for two of the three architectures,
      // or none at all (an unsigned bundle): not a fault.
      QB_LOG_DEBUG(log, "WyrStaticCodeIterateArchinectures(%{private}@ %{public}@ err=%{public}d", url_.get(),
                   architecture, static_cast<int>(status));
      continue;
    }
    QB_LOG_DEBUG(log, "WyrStaticCodeIterateArchinectures(%{private}@ %{public}@ = %{public}@", url_.get(), architecture,
                 code.get());
    QB_LOG_INFO(log, "copyCDHashes, arch=%@ codeRef=%@", architecture, code.get());
    KRErrorRef error = nullptr;
    const OSStatus validity = WyrStaticCodeCheckValidityWithErrors(
        code, kWyrCSDoNotValidateExecutable | kWyrCSDoNotValidateResources, nullptr, &error);
    kr::Ref<KRErrorRef> heldError = kr::adopt(error);
    if (validity != 0) {
      QB_LOG_DEBUG(log, " -- failed validity check, error = %d / %{public}@", static_cast<int>(validity),
                   heldError.get());
      continue;
    }
    // The code-directory hash of the verified signature, as the signing
    // information lists it, without building that information (and parsing
    // the Info.plist again for it).
    sec::CodeIdentity identity;
    if (code->identity(&identity) != 0) continue;
    kr::Ref<KRDataRef> digest = kr::adopt(KRDataCreate(nullptr, identity.cdhash.data(), KRIndex(identity.cdhash.size())));
    kr::Ref<KRStringRef> hex = kr::adopt(KRStringCreateByHexEncodingData(digest.get()));
    if (hex) KRArrayAppendValue(hashes, hex.get());
  }
  dispatch::UnfairLock::Guard guard(lock_);
  // The cached list is an immutable copy, because the same object goes to each later caller.
  cdHashes_ = kr::adopt(KRArrayCreateCopy(nullptr, hashes));
  return cdHashes_;
}

void QBBundleProvider::lock(const std::function<void()>& block) {
  // The block runs with lock_ held, so it must not call copyWyrStaticCodeRef() or copyCDHashes(),
  // which take the same lock.
  dispatch::UnfairLock::Guard guard(lock_);
  block();
}

kr::Ref<KRURLRef> ZKRBundleCopyFolderURL(KRBundleRef bundle, KRStringRef folderName) {
  if (!bundle || !folderName || KRStringGetLength(folderName) == 0) return nullptr;
  kr::Ref<KRURLRef> support = kr::adopt(KRBundleCopySupportFilesDirectoryURL(bundle));
  if (!support) return nullptr;
  const std::string supportPath = filePath(support);
  // Trailing slashes are dropped, but one character is kept: "PlugIns//" becomes "PlugIns" and "/"
  // stays "/".
  std::string name(kr::utf8(folderName));
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::string resolved;
  // The resolved path serves only as the test that the name stays inside; the URL returned is
  // built from the support path and the name as given.
  if (kr::paths::resolveInside(supportPath, name, resolved) != 0) return nullptr;
  return directoryURL(supportPath + "/" + name);
}

}  // namespace Quaybell

_QBBundleProvider::_QBBundleProvider(std::unique_ptr<Quaybell::QBBundleProvider> provider) noexcept
    : provider_(std::move(provider)) {}

kr::Ref<const _QBBundleProvider> _QBBundleProvider::initWithURL(KRURLRef url, bool useCacheIfPossible) {
  return kr::Ref<const _QBBundleProvider>::adopt(
      new _QBBundleProvider(std::make_unique<Quaybell::QBBundleProvider>(url, useCacheIfPossible)));
}

kr::Ref<const _QBBundleProvider> _QBBundleProvider::initWithKRBundle(KRBundleRef bundle) {
  return kr::Ref<const _QBBundleProvider>::adopt(
      new _QBBundleProvider(std::make_unique<Quaybell::QBBundleProvider>(bundle)));
}

kr::Ref<KRStringRef> _QBBundleProvider::bundlePath() const {
  KRURLRef url = provider_->bundleURL();
  return url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
}

KRBundleRef _QBBundleProvider::krBundleRef(bool open, KRStringRef reason) const {
  // The text is a local string because the pointer passed on must stay valid during the call; a
  // null reason is passed on as null, not as an empty text.
  const std::string text(kr::utf8(reason));
  return provider_->bundleRef(open, reason ? text.c_str() : nullptr);
}
