// Bundle objects over the folder layout of KRBundle.h.
#include "Kelvane/KRBundle.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "KRValueSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kr {
namespace {

// stat follows links, so a link to a folder counts as a folder. Any failure, a missing item
// included, reads as false.
bool isDirectoryAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFileAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Unlike the function of this name in kr::bookmarks, the result is already held by a Ref, so
// callers must not adopt it again.
Ref<KRURLRef> urlForPath(const std::string& path, bool directory) {
  return adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                       static_cast<KRIndex>(path.size()), directory));
}

// The absolute path of a file URL, empty for anything else.
std::string pathOfURL(KRURLRef url) {
  // Trailing slashes are removed, so "/Apps/Foo.app/" gives "/Apps/Foo.app" while "/" stays.
  // Bundle code appends "/Contents" to this path and takes the text after its last slash as the
  // bundle's name, which would otherwise be empty.
  if (!url) return {};
  char buffer[PATH_MAX];
  if (!KRURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(buffer), sizeof buffer)) return {};
  std::string path(buffer);
  if (path.empty() || path[0] != '/') return {};
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The dictionary in the Info.plist at path, resolved inside the bundle so that
// a link cannot make the bundle read a file elsewhere; null when unreadable.
Ref<KRDictionaryRef> readInfoDictionary(const std::string& bundlePath, const std::string& relative) {
  std::string resolved;
  if (paths::resolveInside(bundlePath, relative, resolved) != 0) return nullptr;
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a pipe without a writer,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::string bytes;
  // The size limit keeps a huge file from being read into memory. The result is kept until the
  // descriptor is closed, so failure does not leak it.
  const int rc = readDescriptorBounded(fd, kKRBundleMaxInfoPlistSize, bytes);
  ::close(fd);
  if (rc != 0 || bytes.empty()) return nullptr;
  Ref<KRDataRef> data =
      adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
  Ref<KRPropertyListRef> plist =
      adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  // A property list may have an array or a string at its root; only a dictionary is of use here.
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())));
}

// The names of "<name>.lproj" folders in the resources folder, sorted.
Ref<KRArrayRef> readLocalizations(const std::string& resources) {
  std::vector<std::string> names;
  // A bundle without a resources folder gets an empty array, not null.
  if (DIR* dir = ::opendir(resources.c_str())) {
    constexpr std::string_view kSuffix = ".lproj";
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      // "en.lproj" gives "en". A folder named just ".lproj" is passed over, as it would give an
      // empty name.
      if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
      if (!isDirectoryAt(resources + "/" + std::string(name))) continue;
      names.emplace_back(name.substr(0, name.size() - kSuffix.size()));
    }
    ::closedir(dir);
  }
  // readdir returns entries in no fixed order; sorting makes the list the same from run to run.
  std::sort(names.begin(), names.end());
  KRMutableArrayRef array = KRArrayCreateMutable(nullptr, static_cast<KRIndex>(names.size()), &kKRTypeArrayCallBacks);
  for (const std::string& name : names) KRArrayAppendValue(array, makeString(name).get());
  return adopt(static_cast<KRArrayRef>(array));
}

// The result is borrowed from info. A value that is not a string counts as missing, since an
// Info.plist can hold any type under any key.
KRStringRef stringValue(KRDictionaryRef info, const char* key) {
  KRTypeRef value = KRDictionaryGetValue(info, makeString(key).get());
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

// A file name of one component: no "/", not "." or "..", not empty.
bool isPlainName(std::string_view name) noexcept {
  // Names come from an Info.plist or from the caller, and must not reach out of the folder they
  // are appended to. A NUL is refused because system calls would end the path there, at a
  // different file from the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The regular file of that name in the executables folder of a bundle whose
// support and executables paths are given.
Ref<KRURLRef> executableIn(const std::string& bundlePath, const std::string& executablesPath, std::string_view name) {
  if (!isPlainName(name)) return nullptr;
  // For "/Foo.app" with executables in "/Foo.app/Contents/HaldenOS" this gives
  // "Contents/HaldenOS/". In the flat layout both paths are equal and the prefix is empty.
  std::string relative = executablesPath.size() > bundlePath.size() ? executablesPath.substr(bundlePath.size() + 1) + "/" : "";
  relative += name;
  std::string resolved;
  if (paths::resolveInside(bundlePath, relative, resolved) != 0 || !isRegularFileAt(resolved)) return nullptr;
  // The checks are made on the resolved path, but the URL keeps the path as spelled through the
  // bundle, so it still begins with the bundle's own path.
  return urlForPath(executablesPath + "/" + std::string(name), false);
}

// The default argument is evaluated at the call, so the error names the public function that was
// given the bad object and not this helper.
const Bundle* bundle(KRBundleRef b, const char* caller = __builtin_FUNCTION()) {
  const Bundle* p = as<Bundle>(b);
  if (!p) programmingError(caller, "not a bundle");
  return p;
}

}  // namespace

KRTypeID Bundle::staticTypeID() noexcept {
  // A function-local static is initialized once, even when threads race to it, so the class is
  // registered a single time.
  static KRTypeID id = registerBuiltinClass("KRBundle");
  return id;
}

Bundle::Bundle() noexcept : Object(staticTypeID()) {}
Bundle::~Bundle() = default;

// Null unless path is an absolute path to an existing folder. Nothing more is demanded: a folder
// without an Info.plist still makes a bundle, with an empty dictionary.
Ref<const Bundle> Bundle::create(const std::string& path) {
  if (path.empty() || path[0] != '/' || !isDirectoryAt(path)) return nullptr;
  Ref<const Bundle> made = Ref<const Bundle>::adopt(new Bundle());
  // The object is filled in here before anyone else can see it, which is why casting away const
  // does no harm; afterwards it is handed out as const.
  Bundle* b = const_cast<Bundle*>(made.get());
  b->path_ = path;
  // The presence of a Contents folder decides the layout. With it, "/Foo.app" has its resources in
  // "/Foo.app/Contents/Resources"; without it, in "/Foo.app/Resources".
  const bool deep = isDirectoryAt(path + "/Contents");
  b->supportPath_ = deep ? path + "/Contents" : path;
  b->executablesPath_ = deep ? b->supportPath_ + "/HaldenOS" : path;
  b->resourcesPath_ = b->supportPath_ + "/Resources";
  // Resolved once here, so that resource lookups need not resolve the folder again each time.
  b->resolvedResourcesPath_ = paths::resolvePath(b->resourcesPath_);
  const std::string infoRelative = deep ? "Contents/Info.plist" : "Info.plist";
  // Set when the file exists, even if it then cannot be read or parsed, so a bundle can report an
  // Info.plist URL and still have an empty dictionary.
  if (isRegularFileAt(path + "/" + infoRelative)) b->infoPlistPath_ = path + "/" + infoRelative;
  if (!b->infoPlistPath_.empty()) b->info_ = readInfoDictionary(path, infoRelative);
  // Keeps info_ from being null, since the accessors look up keys in it without a test.
  if (!b->info_)
    b->info_ = adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                        &kKRTypeDictionaryValueCallBacks));
  b->url_ = urlForPath(path, true);
  b->localizations_ = readLocalizations(b->resourcesPath_);
  return made;
}

KRStringRef Bundle::copyDescription() const { return stringWithText("KRBundle <" + path_ + ">"); }

}  // namespace kr

using kr::Ref;

KRTypeID KRBundleGetTypeID(void) { return kr::Bundle::staticTypeID(); }

KRBundleRef KRBundleCreate(KRAllocatorRef, KRURLRef bundleURL) {
  return kr::Bundle::create(kr::pathOfURL(bundleURL)).leak();
}

KRBundleRef _KRBundleCreateUnique(KRAllocatorRef allocator, KRURLRef bundleURL) {
  return KRBundleCreate(allocator, bundleURL);
}

// "/Apps/Foo.app/Contents/HaldenOS/Foo" leads to the bundle "/Apps/Foo.app". The flat layout is
// not recognized, because any folder would then look like a bundle.
KRBundleRef _KRBundleCreateWithExecutableURLIfLooksLikeBundle(KRAllocatorRef, KRURLRef executableURL) {
  const std::string executable = kr::pathOfURL(executableURL);
  constexpr std::string_view kTail = "/Contents/HaldenOS/";
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos || slash + 1 < kTail.size()) return nullptr;
  const std::string_view folder = std::string_view(executable).substr(0, slash + 1);
  // A folder equal to the tail would leave an empty bundle path.
  if (!folder.ends_with(kTail) || folder.size() == kTail.size()) return nullptr;
  Ref<const kr::Bundle> made = kr::Bundle::create(std::string(folder.substr(0, folder.size() - kTail.size())));
  if (!made) return nullptr;
  Ref<KRURLRef> mainExecutable = kr::adopt(KRBundleCopyExecutableURL(made.get()));
  // The bundle must name this very file as its executable, so a helper tool in the same folder
  // does not pass for the application.
  if (!mainExecutable || kr::pathOfURL(mainExecutable.get()) != executable) return nullptr;
  return made.leak();
}

KRURLRef KRBundleCopyBundleURL(KRBundleRef b) { return static_cast<KRURLRef>(KRRetain(kr::bundle(b)->url())); }

// The dictionary is borrowed and lasts as long as the bundle; the Copy functions, in contrast,
// return references the caller must release.
KRDictionaryRef KRBundleGetInfoDictionary(KRBundleRef b) { return kr::bundle(b)->infoDictionary(); }

KRTypeRef KRBundleGetValueForInfoDictionaryKey(KRBundleRef b, KRStringRef key) {
  return key ? KRDictionaryGetValue(kr::bundle(b)->infoDictionary(), key) : nullptr;
}

KRStringRef KRBundleGetIdentifier(KRBundleRef b) {
  return kr::stringValue(kr::bundle(b)->infoDictionary(), "KRBundleIdentifier");
}

KRStringRef KRBundleGetDevelopmentRegion(KRBundleRef b) {
  return kr::stringValue(kr::bundle(b)->infoDictionary(), "KRBundleDevelopmentRegion");
}

KRURLRef _KRBundleCopyInfoPlistURL(KRBundleRef b) {
  const kr::Bundle* p = kr::bundle(b);
  return p->infoPlistPath().empty() ? nullptr : kr::urlForPath(p->infoPlistPath(), false).leak();
}

KRURLRef KRBundleCopySupportFilesDirectoryURL(KRBundleRef b) {
  return kr::urlForPath(kr::bundle(b)->supportPath(), true).leak();
}

KRURLRef KRBundleCopyResourcesDirectoryURL(KRBundleRef b) {
  const kr::Bundle* p = kr::bundle(b);
  // The folder is tested at the time of the call, not when the bundle was made.
  return kr::isDirectoryAt(p->resourcesPath()) ? kr::urlForPath(p->resourcesPath(), true).leak() : nullptr;
}

KRURLRef KRBundleCopyExecutableURL(KRBundleRef b) {
  const kr::Bundle* p = kr::bundle(b);
  // An executable named in the Info.plist is final: if that file is missing the result is null,
  // and the bundle's own name is not tried.
  if (KRStringRef name = kr::stringValue(p->infoDictionary(), "KRBundleExecutable"))
    return kr::executableIn(p->path(), p->executablesPath(), kr::utf8(name)).leak();
  std::string_view name = std::string_view(p->path()).substr(p->path().rfind('/') + 1);
  // The last extension is cut off: "Foo.app" gives "Foo" and "A.b.app" gives "A.b". A name whose
  // only dot comes first is kept whole.
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return kr::executableIn(p->path(), p->executablesPath(), name).leak();
}

// The bundle is made just to learn its layout; the name given by the caller is used, not the one
// in the Info.plist.
KRURLRef _KRBundleCopyExecutableURLInDirectory(KRURLRef bundleURL, KRStringRef executableName) {
  if (!executableName) return nullptr;
  Ref<const kr::Bundle> made = kr::Bundle::create(kr::pathOfURL(bundleURL));
  if (!made) return nullptr;
  return kr::executableIn(made->path(), made->executablesPath(), kr::utf8(executableName)).leak();
}

// The list dates from when the bundle was made, so folders added since do not appear.
KRArrayRef KRBundleCopyBundleLocalizations(KRBundleRef b) {
  return static_cast<KRArrayRef>(KRRetain(kr::bundle(b)->localizations()));
}

// Builds "<localization>.lproj/<subDir>/<name>.<type>", leaving out the parts that are null or
// empty, and returns null unless that item exists within the resources folder.
KRURLRef KRBundleCopyResourceURLForLocalization(KRBundleRef b, KRStringRef name, KRStringRef type, KRStringRef subDir,
                                                KRStringRef localization) {
  const kr::Bundle* p = kr::bundle(b);
  if (!name || KRStringGetLength(name) == 0) return nullptr;
  std::string relative;
  if (localization) {
    // Such a name has neither "/" nor ".", so it stays a single folder name once ".lproj" is
    // added.
    if (!KRIsLocalizationName(localization)) return nullptr;
    relative += std::string(kr::utf8(localization)) + ".lproj/";
  }
  if (subDir && KRStringGetLength(subDir) > 0) relative += std::string(kr::utf8(subDir)) + "/";
  relative += kr::utf8(name);
  if (type && KRStringGetLength(type) > 0) relative += "." + std::string(kr::utf8(type));
  // A name that reaches nothing is answered before any path is resolved:
  // most lookups (a resource tried in several places) find nothing.
  struct stat st;
  if (::stat((p->resourcesPath() + "/" + relative).c_str(), &st) != 0) return nullptr;
  std::string resolved;
  // The first stat followed links wherever they led; this step refuses an item that lies outside
  // the resources folder.
  if (kr::paths::resolveInsideResolvedFolder(p->resolvedResourcesPath(), relative, resolved) != 0) return nullptr;
  // Refills st from the resolved item, so that the directory flag of the URL describes what was
  // checked.
  if (::stat(resolved.c_str(), &st) != 0) return nullptr;
  return kr::urlForPath(p->resourcesPath() + "/" + relative, S_ISDIR(st.st_mode)).leak();
}

// Takes 1 to 64 ASCII letters, digits, "_", "@" or "-", as in "zh-Hans" or "en_GB". Null is not a
// name.
Boolean KRIsLocalizationName(KRStringRef localization) {
  const KRIndex length = localization ? KRStringGetLength(localization) : 0;
  if (length == 0 || length > 64) return false;
  for (KRIndex i = 0; i < length; ++i) {
    const UniChar c = KRStringGetCharacterAtIndex(localization, i);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

KRArrayRef _KRBundleCopyBundleLocalizationsAddingDevelopmentLocalization(KRBundleRef b, Boolean addDevelopment) {
  KRArrayRef listed = kr::bundle(b)->localizations();
  // Works on a copy, because the list inside the bundle is shared by its callers. An added region
  // goes to the end, outside the sorted order.
  KRMutableArrayRef out = KRArrayCreateMutableCopy(nullptr, 0, listed);
  if (addDevelopment) {
    KRStringRef region = KRBundleGetDevelopmentRegion(b);
    if (!region) region = KRSTR("en");
    if (!KRArrayContainsValue(out, KRRangeMake(0, KRArrayGetCount(out)), region)) KRArrayAppendValue(out, region);
  }
  return out;
}

// Tries the item outside any localization, then the development region, then "Base", and returns
// the first found. A region that is no valid localization name yields null and so falls through to
// "Base".
KRURLRef KRBundleCopyResourceURL(KRBundleRef b, KRStringRef name, KRStringRef type, KRStringRef subDir) {
  if (KRURLRef url = KRBundleCopyResourceURLForLocalization(b, name, type, subDir, nullptr)) return url;
  if (KRStringRef region = KRBundleGetDevelopmentRegion(b))
    if (KRURLRef url = KRBundleCopyResourceURLForLocalization(b, name, type, subDir, region)) return url;
  return KRBundleCopyResourceURLForLocalization(b, name, type, subDir, KRSTR("Base"));
}

KRURLRef _KRBundleCopyWrappedBundleURL(KRBundleRef b) {
  const kr::Bundle* p = kr::bundle(b);
  char target[PATH_MAX];
  // readlink does not terminate what it writes, so the length it returns delimits the text. It
  // fails for a missing item or one that is not a link, which gives null.
  const ssize_t n = ::readlink((p->path() + "/WrappedBundle").c_str(), target, sizeof target - 1);
  if (n <= 0) return nullptr;
  const std::string_view link(target, static_cast<size_t>(n));
  // The first component must be exactly "Wrapper"; resolveInside refuses ".."
  // and links that leave the wrapper.
  if (!link.starts_with("Wrapper/") || link.size() == 8) return nullptr;
  std::string resolved;
  // Beyond staying in the bundle, the target must resolve to a folder within "Wrapper", so a link
  // inside the wrapper cannot point back at the rest of the bundle.
  if (kr::paths::resolveInside(p->path(), link, resolved) != 0 ||
      !kr::paths::isInside(p->path() + "/Wrapper", resolved, false) || !kr::isDirectoryAt(resolved))
    return nullptr;
  // A target of "Wrapper/Foo.app/" is returned as "Wrapper/Foo.app", spelled through the bundle
  // and not by its resolved path.
  std::string clean(link);
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return kr::urlForPath(p->path() + "/" + clean, true).leak();
}
