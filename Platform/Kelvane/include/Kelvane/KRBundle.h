// KRBundle.h — bundle objects: a folder on disk read as an application,
// extension, plug-in or framework bundle.
//
// Layout. A bundle with a "Contents" folder keeps everything there:
// "Contents/Info.plist", "Contents/PkgInfo", its executables in
// "Contents/HaldenOS/", its resources in "Contents/Resources/" (localized ones
// in "<localization>.lproj" folders), and "PlugIns/", "Extensions/",
// "Library/" and "Frameworks/" beside them. A bundle without one keeps the
// same items at its top. A wrapper bundle holds the bundle it wraps inside its
// "Wrapper" folder and names it by the relative symbolic link
// "WrappedBundle".
//
// Guarantees:
// - A bundle is made for an existing folder only; what it answers is read
//   when it is made (the Info dictionary, its layout, its localizations) and
//   never changes afterwards, so a bundle may be shared between threads.
// - The Info.plist is read only when it is a regular file of at most
//   kKRBundleMaxInfoPlistSize bytes whose top level is a dictionary;
//   otherwise the Info dictionary is empty. The file is never followed
//   through a symbolic link out of the bundle.
// - Names that come from the Info dictionary or from callers (the executable,
//   resources, the wrapped bundle's link) are resolved inside the folder they
//   belong to (kr::paths::resolveInside): a name with a ".." component, an
//   absolute name or a link that leads outside gives no URL.
// - Nothing is cached between bundle objects: every Create makes a new one,
//   so a caller that made a bundle of its own (_KRBundleCreateUnique) sees no
//   other caller's.
// Copy and Create functions return owned references, Get functions borrowed
// ones that live as long as the bundle.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

#include <string>

namespace kr {
class Bundle;
}

KR_EXTERN_C_BEGIN

typedef const kr::Bundle* KRBundleRef;

// The largest Info.plist that is read.
enum { kKRBundleMaxInfoPlistSize = 1 << 20 };

KR_EXPORT KRTypeID KRBundleGetTypeID(void);

// A bundle for the folder at a file URL; NULL when nothing or no folder is
// there. Both forms make a new object.
KR_EXPORT KRBundleRef KRBundleCreate(KRAllocatorRef allocator, KRURLRef bundleURL);
KR_EXPORT KRBundleRef _KRBundleCreateUnique(KRAllocatorRef allocator, KRURLRef bundleURL);
// The bundle whose main executable is the file at the URL (the file sits in
// "<bundle>/Contents/HaldenOS/" and the bundle's executable URL names it);
// NULL otherwise.
KR_EXPORT KRBundleRef _KRBundleCreateWithExecutableURLIfLooksLikeBundle(KRAllocatorRef allocator,
                                                                        KRURLRef executableURL);

// The folder's URL, as a directory URL of its absolute path.
KR_EXPORT KRURLRef KRBundleCopyBundleURL(KRBundleRef bundle);
// The Info dictionary (never NULL; empty when there is none).
KR_EXPORT KRDictionaryRef KRBundleGetInfoDictionary(KRBundleRef bundle);
// Its value for a key (NULL when absent).
KR_EXPORT KRTypeRef KRBundleGetValueForInfoDictionaryKey(KRBundleRef bundle, KRStringRef key);
// "KRBundleIdentifier" when it is a string, else NULL.
KR_EXPORT KRStringRef KRBundleGetIdentifier(KRBundleRef bundle);
// "KRBundleDevelopmentRegion" when it is a string, else NULL.
KR_EXPORT KRStringRef KRBundleGetDevelopmentRegion(KRBundleRef bundle);
// The Info.plist file, when there is one.
KR_EXPORT KRURLRef _KRBundleCopyInfoPlistURL(KRBundleRef bundle);
// "Contents/" of a bundle that has it, else the bundle's folder.
KR_EXPORT KRURLRef KRBundleCopySupportFilesDirectoryURL(KRBundleRef bundle);
// The resources folder, when it exists.
KR_EXPORT KRURLRef KRBundleCopyResourcesDirectoryURL(KRBundleRef bundle);

// The main executable: the regular file named by "KRBundleExecutable" (when
// it is a string; else by the folder's name without its extension) in the
// executables folder. NULL when there is none.
KR_EXPORT KRURLRef KRBundleCopyExecutableURL(KRBundleRef bundle);
// The executable of that name in the executables folder of the bundle at the
// URL, when it is a regular file.
KR_EXPORT KRURLRef _KRBundleCopyExecutableURLInDirectory(KRURLRef bundleURL, KRStringRef executableName);

// The names of the bundle's localizations ("<name>.lproj" folders of its
// resources), sorted; a new array, empty when there are none.
KR_EXPORT KRArrayRef KRBundleCopyBundleLocalizations(KRBundleRef bundle);
// The bundle's localizations with its development localization (the
// development region, "en" when it names none) added at the end when
// addDevelopment is set and the list lacks it; a new array.
KR_EXPORT KRArrayRef _KRBundleCopyBundleLocalizationsAddingDevelopmentLocalization(KRBundleRef bundle,
                                                                                   Boolean addDevelopment);
// Whether the text may name a localization folder: one or more of
// [A-Za-z0-9_@-]. Names from outside (a peer's list, the environment) enter
// a path only when this holds.
KR_EXPORT Boolean KRIsLocalizationName(KRStringRef localization);
// A resource file "<name>.<type>" (just "<name>" when type is NULL or empty)
// in the resources folder or its subfolder subDir: first unlocalized, then in
// the development localization, then in "Base". NULL when there is none.
KR_EXPORT KRURLRef KRBundleCopyResourceURL(KRBundleRef bundle, KRStringRef name, KRStringRef type, KRStringRef subDir);
// The same in one place only: unlocalized when localization is NULL, else in
// "<localization>.lproj". A localization enters the path only when it is a
// localization name (KRIsLocalizationName); any other gives NULL.
KR_EXPORT KRURLRef KRBundleCopyResourceURLForLocalization(KRBundleRef bundle, KRStringRef name, KRStringRef type,
                                                          KRStringRef subDir, KRStringRef localization);

// The bundle a wrapper wraps: the folder its "WrappedBundle" link names, when
// the link's first component is exactly "Wrapper" and the folder lies inside
// the wrapper. NULL for any other bundle.
KR_EXPORT KRURLRef _KRBundleCopyWrappedBundleURL(KRBundleRef bundle);

KR_EXTERN_C_END

namespace kr {

class KR_EXPORT Bundle final : public Object {
 public:
  static KRTypeID staticTypeID() noexcept;

  // The folder's absolute path, without a closing "/".
  const std::string& path() const noexcept { return path_; }
  // "<path>/Contents" or the path itself.
  const std::string& supportPath() const noexcept { return supportPath_; }
  // The executables folder: "<support>/HaldenOS" when the bundle has
  // "Contents", else the folder itself.
  const std::string& executablesPath() const noexcept { return executablesPath_; }
  // "<support>/Resources".
  const std::string& resourcesPath() const noexcept { return resourcesPath_; }
  // That folder resolved when the bundle was made (kr::paths::resolvePath);
  // resources are looked up inside it.
  const std::string& resolvedResourcesPath() const noexcept { return resolvedResourcesPath_; }
  // The Info.plist's path, empty when there is none.
  const std::string& infoPlistPath() const noexcept { return infoPlistPath_; }

  KRURLRef url() const noexcept { return url_.get(); }
  KRDictionaryRef infoDictionary() const noexcept { return info_.get(); }
  KRArrayRef localizations() const noexcept { return localizations_.get(); }

  // A bundle for the folder at an absolute path, or null.
  static Ref<const Bundle> create(const std::string& path);

  KRStringRef copyDescription() const override;

 private:
  Bundle() noexcept;
  ~Bundle() override;

  std::string path_, supportPath_, executablesPath_, resourcesPath_, resolvedResourcesPath_, infoPlistPath_;
  Ref<KRURLRef> url_;
  Ref<KRDictionaryRef> info_;
  Ref<KRArrayRef> localizations_;
};

}  // namespace kr
