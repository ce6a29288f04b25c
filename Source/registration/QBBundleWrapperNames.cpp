// Names of bundle wrappers: best names of bundles, the wrapper link rule,
// the suggested wrapper name and the move into a folder with ordinals.
#include "registration/QBBundleWrapperNames.h"

#include <cerrno>
#include <string>

#include "Kelvane/KRBundle.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBErrors.h"
#include "Quaybell/registration/QBBundleWrapperNames.h"
#include "System/FileRename.h"
#include "filesystem/FSNodeSupport.h"

namespace Quaybell::BundleWrappers {

namespace {

// Leading "/" and "." dropped, "/" and NUL made blanks.
std::string cleaned(std::string_view text) {
  // Only the leading run of slashes and dots goes; later dots stay and later slashes turn into
  // blanks. "../a/b.c" skips three characters, leaving "a/b.c", and comes out as "a b.c". Text
  // made only of slashes and dots comes out empty, which the caller has to handle.
  size_t start = 0;
  while (start < text.size() && (text[start] == '/' || text[start] == '.')) ++start;
  std::string name(text.substr(start));
  for (char& c : name)
    if (c == '/' || c == '\0') c = ' ';
  return name;
}

std::string_view textOf(KRStringRef string) { return kr::utf8(string); }

// Returns null for a missing or non-string value, else the address of the caller's storage. That
// view owns no characters, so the bundle has to stay alive while the result is in use.
const std::string_view* stringValue(KRBundleRef bundle, KRStringRef key, std::string_view& storage) {
  KRTypeRef value = KRBundleGetValueForInfoDictionaryKey(bundle, key);
  // The type check has to come before the cast, since an info dictionary can hold a number or an
  // array under this key.
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return nullptr;
  storage = textOf(static_cast<KRStringRef>(value));
  return &storage;
}

}  // namespace

const Log::Handle& bundleWrappersLog() {
  // The function-local static looks the handle up once, on first use, and its initialisation is
  // thread-safe.
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "bundlewrappers");
  return handle;
}

kr::Ref<const RZError> posixErrorFromLinuxErrno(int linuxErrno, const char* function, int line) {
  return makeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(linuxErrno), function, line);
}

std::string bestFilesystemName(const std::string_view* displayName, const std::string_view* name,
                               std::string_view fallback) {
  // The choice is made on null, not on emptiness. A display name of "..." still wins over a name
  // of "Foo", cleans to nothing, and the result then comes from the fallback rather than from
  // "Foo".
  const std::string_view* chosen = displayName ? displayName : name;
  std::string best = chosen ? cleaned(*chosen) : std::string();
  if (best.empty()) best = cleaned(fallback);
  if (best.empty()) best = "Untitled";
  return best;
}

kr::Ref<KRStringRef> bestFilesystemNameForBundleAtURL(KRURLRef bundleURL) {
  kr::Ref<KRURLRef> withoutExtension =
      bundleURL ? kr::adopt(KRURLCreateCopyDeletingPathExtension(nullptr, bundleURL)) : kr::Ref<KRURLRef>();
  kr::Ref<KRStringRef> last =
      withoutExtension ? kr::adopt(KRURLCopyLastPathComponent(withoutExtension.get())) : kr::Ref<KRStringRef>();
  kr::Ref<KRBundleRef> bundle =
      bundleURL ? kr::adopt(_KRBundleCreateUnique(nullptr, bundleURL)) : kr::Ref<KRBundleRef>();
  // Each lookup needs its own storage: the two pointers refer to these views, and both are in use
  // at once in the final call.
  std::string_view displayStorage, nameStorage;
  const std::string_view* displayName =
      bundle ? stringValue(bundle.get(), KRSTR("KRBundleDisplayName"), displayStorage) : nullptr;
  const std::string_view* name = bundle ? stringValue(bundle.get(), KRSTR("KRBundleName"), nameStorage) : nullptr;
  return kr::makeString(bestFilesystemName(displayName, name, textOf(last.get())));
}

bool wrappedBundleLinkIsAcceptable(std::string_view target) noexcept {
  constexpr std::string_view kFirst = "Wrapper";
  if (target.find('\0') != std::string_view::npos) return false;
  // The size test comes before the index, so a bare "Wrapper" is rejected without reading past its
  // end. "WrapperX/a" fails because the character after the prefix is not a slash.
  if (target.substr(0, kFirst.size()) != kFirst || target.size() == kFirst.size() || target[kFirst.size()] != '/')
    return false;
  bool below = false;
  size_t start = kFirst.size() + 1;
  // The bound includes the end of the text, so a trailing slash yields one last empty component.
  // Empty components are allowed but don't count as being below: "Wrapper//A.app" passes, while
  // "Wrapper/" starts at 8, equal to its size, sees only an empty component and fails.
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view component = target.substr(start, end - start);
    if (component == "." || component == "..") return false;
    if (!component.empty()) below = true;
    start = end + 1;
  }
  return below;
}

kr::Ref<KRURLRef> attemptRenameIntoPlaceWithOrdinals(KRURLRef source, KRURLRef directory, KRStringRef baseName,
                                                     KRStringRef extension, kr::Ref<const RZError>* error) {
  const std::string sourcePath = fsnode::filePath(source);
  if (sourcePath.empty() || !directory || !baseName) {
    if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return nullptr;
  }
  const std::string base(textOf(baseName));
  const std::string suffix = extension && KRStringGetLength(extension) > 0 ? "." + std::string(textOf(extension)) : "";
  for (unsigned n = 1; n <= kMaximumOrdinal; ++n) {
    // The ordinal goes before the extension: base "Foo" with suffix ".app" gives "Foo.app", then
    // "Foo 2.app".
    const std::string name = (n == 1 ? base : base + " " + std::to_string(n)) + suffix;
    kr::Ref<KRURLRef> destination =
        kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, directory, kr::makeString(name).get(), true));
    const std::string destinationPath = fsnode::filePath(destination.get());
    if (destinationPath.empty()) {
      if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
      return nullptr;
    }
    // The exclusive rename both tests the name and claims it in one step. A separate existence
    // check beforehand would leave a gap in which something else could take the name.
    if (renamex_np(sourcePath.c_str(), destinationPath.c_str(), RENAME_EXCL) == 0) return destination;
    // Only a taken name is worth another ordinal; other failures end the loop at once with their
    // own error.
    if (errno != EEXIST) {
      if (error) *error = posixErrorFromLinuxErrno(errno, __PRETTY_FUNCTION__, __LINE__);
      return nullptr;
    }
  }
  if (error) *error = posixErrorFromLinuxErrno(EEXIST, __PRETTY_FUNCTION__, __LINE__);
  return nullptr;
}

}  // namespace Quaybell::BundleWrappers

kr::Ref<KRStringRef> _QBSuggestedFilesystemNameForWrapperWrappingBundleAtURL(KRURLRef bundleURL,
                                                                             kr::Ref<const RZError>* error) {
  using namespace Quaybell;
  kr::Ref<KRStringRef> last =
      bundleURL && fsnode::isFileURL(bundleURL) ? kr::adopt(KRURLCopyLastPathComponent(bundleURL)) : nullptr;
  const std::string_view lastText = kr::utf8(last.get());
  // These last components give no usable bundle name, so they are refused before the bundle is
  // opened.
  if (!last || lastText == "/" || lastText == "." || lastText == ".." || lastText.empty()) {
    if (error)
      *error = makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__, __LINE__,
                                               "bad input URL");
    return nullptr;
  }
  kr::Ref<KRStringRef> best = BundleWrappers::bestFilesystemNameForBundleAtURL(bundleURL);
  kr::Ref<KRStringRef> extension = kr::adopt(KRURLCopyPathExtension(bundleURL));
  std::string name(kr::utf8(best.get()));
  // The fallback name had its extension removed, so it is put back here: a bundle "Foo.app"
  // without name keys gives "Foo" and then "Foo.app".
  if (extension && KRStringGetLength(extension.get()) > 0) name += "." + std::string(kr::utf8(extension.get()));
  return kr::makeString(name);
}
