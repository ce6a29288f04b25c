// Registration data of a bundle or directory node.
#include "bundlereading/QBRegistrationData.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSafePath.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBQuellSel.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/filesystem/QBDirectoryClass.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/settings/QBArchitecturePreference.h"
#include "Quaybell/tables/QBInit.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "System/ContainerManager.h"
#include "VXStore/VXAccessContext.h"
#include "Quaybell/records/QBPersona.h"
#include "base/QBManagedApplications.h"
#include "base/QBSliceInfo.h"
#include "base/ZKRFileHelpers.h"
#include "bundlereading/QBBundleLibraryItems.h"
#include "bundlereading/QBBundleObjects.h"
#include "bundlereading/QBBundleProvider.h"
#include "bundlereading/QBDictionaryCopies.h"
#include "bundlereading/QBExecutableFormat.h"
#include "bundlereading/QBInfoDictionaryUtilities.h"
#include "bundlereading/QBRegistrationDataServices.h"
#include "bundlereading/QBStoreMetadata.h"
#include "tables/QBURLPropertyServices.h"
#include "database/QBDatabase.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBPrefsStorage.h"
#include "registration/QBBundleLibraries.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBPluginsRegistration.h"
#include "bundlereading/QBBodies.h"

namespace {

using Quaybell::QBBundleProvider;

// The Mach-O CPU type of arm64: the 64-bit flag 0x1000000 combined with 0xC (12), the type of ARM.
constexpr uint32_t kArm64CPUType = 0x100000C;

bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }
bool isString(KRTypeRef value) { return isOfType(value, KRStringGetTypeID()); }
bool isDictionary(KRTypeRef value) { return isOfType(value, KRDictionaryGetTypeID()); }

void setTrue(KRMutableDictionaryRef dictionary, KRStringRef key) { KRDictionarySetValue(dictionary, key, kKRBooleanTrue); }

// An empty string means that there is no path, and callers test for that. The text is copied into
// a std::string because path is released when the function returns.
std::string filePath(KRURLRef url) {
  if (!url) return {};
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path));
}

kr::Ref<KRURLRef> urlForPath(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), directory));
}

// The item's path relative to the bundle folder when, resolved, it lies
// inside it; none otherwise.
kr::Ref<KRStringRef> copyPathInsideBundle(const std::string& bundlePath, const std::string& itemPath) {
  // Both paths are resolved before they are compared, so links and ".." parts cannot make an
  // outside item look like an inside one. With the bundle at /Apps/A.app, the item
  // /Apps/A.app/Contents/MacOS/A gives "Contents/MacOS/A", while /Apps/A.app/../B gives none.
  const std::string bundle = kr::paths::resolvePath(bundlePath);
  const std::string item = kr::paths::resolvePath(itemPath);
  if (bundle.empty() || item.empty() || !kr::paths::isInsideResolved(bundle, item, false)) return nullptr;
  return _QBCopyPathRelativeToBase(kr::makeString(item), kr::makeString(bundle));
}

bool isInsideBundle(const std::string& bundlePath, const std::string& itemPath) {
  return copyPathInsideBundle(bundlePath, itemPath) != nullptr;
}

// Sets "QBPrefersTessaly"-style defaults unless one of the four keys reads true.
bool anyExecutionEnvironmentKey(KRDictionaryRef dictionary) {
  // This just reads. The callers choose the default when the answer is false, and their defaults
  // differ for bundles and single files. A key that is present but reads false does not count, so
  // the default is still added beside it.
  for (const char* key : {"QBRequiresTessaly", "QBPrefersTessaly", "QBPrefersClassic", "QBRequiresClassic"})
    if (_QBGetBooleanFromDict(dictionary, kr::constantString(key))) return true;
  return false;
}

void setDirectoryClass(KRMutableDictionaryRef dictionary, const FSNode* node) {
  const int16_t directoryClass = _QBGetDirectoryClassForNode(node);
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt16Type, &directoryClass));
  KRDictionarySetValue(dictionary, KRSTR("_QBDirectoryClass"), number);
}

// ---- Container folders ------------------------------------------------------------

// Whether the item at the URL is a container folder itself (or cannot be
// told apart from one), which registration refuses.
bool isRestrictedContainerItem(KRURLRef url) {
  const std::string path = filePath(url);
  // Without a path nothing can be checked, so the item counts as restricted and registration
  // refuses it.
  if (path.empty()) return true;
  struct stat status {};
  // A missing item or a plain file is no container folder. The missing one is turned away later,
  // when _QBCreateRegistrationDataForBundle makes its node with the reachability check.
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  // The tests below look at the real location, so a link kept elsewhere that leads to a container
  // folder is judged by its target.
  const std::string resolved = kr::paths::realPath(path);
  if (resolved.empty()) return false;
  const std::string_view real(resolved);
  // These text tests keep the container lookup for the few paths that need it: one that passes
  // through none of the three container folders is let through without asking.
  if (real.find("/Library/") == std::string_view::npos) return false;
  if (real.find("/Library/Containers/") == std::string_view::npos &&
      real.find("/Library/Group Containers/") == std::string_view::npos &&
      real.find("/Library/Daemon Containers/") == std::string_view::npos)
    return false;
  char* relative = nullptr;
  const container_error_t error = container_lookup_for_path(resolved.c_str(), &relative);
  // The lookup hands back the rest of the path below the container. Nothing left means that the
  // item is the container itself and is refused; a rest such as "Data/A.app" means that it lies
  // inside one and is allowed. This must be worked out before relative is freed.
  const bool topLevel = error == CONTAINER_ERROR_NONE && (!relative || !*relative);
  std::free(relative);
  if (error == CONTAINER_ERROR_NONE && !topLevel) return false;
  // Being in no container is a definite answer and lets the item through. What remains after this
  // line is either a top-level container or a lookup that failed for another reason, and both are
  // refused.
  if (error == CONTAINER_ERROR_NOT_CONTAINERIZED) return false;
  if (topLevel) {
    QB_LOG_INFO(_QBRegistrationLog(),
                "Item is a top-level container, %{public}@, so applying additional restrictions to this item.", url);
  } else {
    QB_LOG_INFO(_QBRegistrationLog(),
                "Unable to determine if %{private}@ is in a container, containerError=%{public}llu/%{public}s, so "
                "applying additional restrictions to this item.",
                url, static_cast<unsigned long long>(error), container_get_error_description(error));
  }
  return true;
}

// ---- Icons ---------------------------------------------------------------------------

void warnForBundle(const _QBBundleProvider* provider, kr::Ref<KRStringRef> warning) {
  kr::Ref<KRStringRef> path = provider->bundlePath();
  _QBRegistrationWarningPath(path, warning);
}

// ---- Executables ---------------------------------------------------------------------

bool isTemplateApplicationWithoutExecutable(KRDictionaryRef info) {
  // The value is compared by identity with the Boolean true, so a number 1 or a string "YES" does
  // not make a template application.
  if (!info || KRDictionaryGetValue(info, KRSTR("QBTemplateApplication")) != kKRBooleanTrue) return false;
  KRTypeRef parameters = KRDictionaryGetValue(info, KRSTR("QBTemplateApplicationParameters"));
  if (!isDictionary(parameters)) return false;
  QB_LOG_INFO(_QBTemplateAppLog(), "Registering template-app %{private}@ with info %{public}@",
              KRDictionaryGetValue(info, KRSTR("KRBundleIdentifier")), parameters);
  auto params = static_cast<KRDictionaryRef>(parameters);
  // The parameters must name the bundle to use, by path or by identifier. With neither key the
  // answer is false, and the executable is looked up as for any bundle.
  return KRDictionaryGetValue(params, KRSTR("QBBundlePath")) || KRDictionaryGetValue(params, KRSTR("KRBundleIdentifier"));
}

bool hasArm64Slice(KRArrayRef slices) {
  // A null list counts as empty and so has no arm64 slice. The CPU type alone is compared, not the
  // subtype, and elements that are not QBSliceInfo objects are passed over.
  const KRIndex count = slices ? KRArrayGetCount(slices) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const QBSliceInfo* slice = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(slices, i)));
    if (slice && static_cast<uint32_t>(slice->type()) == kArm64CPUType) return true;
  }
  return false;
}

// The x86_64 architecture preference of the application at bundleURL, kept
// under the identifier its provider read from its Info.plist, so that the
// preference layer does not make the bundle again to learn it (without one,
// the preference layer finds it as for any node), and written into the
// preferences file with the next scheduled store, as the database that
// records the registration is saved after it.
void preferX86_64(KRURLRef bundleURL, KRStringRef bundleIdentifier) {
  if (!isString(bundleIdentifier) || KRStringGetLength(bundleIdentifier) == 0) {
    (void)_QBSetArchitecturePreferenceForApplicationURL(bundleURL, KRSTR("x86_64"), nullptr);
    return;
  }
  kr::Ref<FSNode> node = FSNode::nodeWithURL(bundleURL, 0, nullptr);
  // Without a node there is nothing to attach the preference to; the registration goes on without
  // it.
  if (!node) return;
  const std::string identifier(kr::utf8(bundleIdentifier));
  (void)Quaybell::PrefsStorage::GetShared().setValueForNode(Quaybell::PrefsStorage::_GetCurrentArchitectureKey(),
                                                          node.get(), KRSTR("x86_64"), nullptr, identifier,
                                                          Quaybell::PrefsStorage::Write::soon);
}

// A script application without an architecture priority: its slices are
// those of every executable file beside the script.
void addScriptSiblingSlices(KRURLRef bundleURL, KRStringRef bundleIdentifier, const std::string& executablesFolder,
                            KRMutableDictionaryRef info) {
  // The three conditions must all fail for the work to go on: the format has to be a string, it
  // has to be the script format, and the dictionary may not have its own "QBArchitecturePriority".
  // The class is tested first because the value is then cast to a string.
  if (!isString(KRDictionaryGetValue(info, Quaybell::kQBExecutableFormatKey())) ||
      !KREqual(static_cast<KRStringRef>(KRDictionaryGetValue(info, Quaybell::kQBExecutableFormatKey())),
                     KRSTR("QBExecutable#!Format")) ||
      KRDictionaryGetValue(info, KRSTR("QBArchitecturePriority")))
    return;
  kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(executablesFolder, ec)) {
    std::string resolved;
    const std::string name = entry.path().filename().string();
    // Anything but 0 means that the name does not resolve to a place inside the folder, as with a
    // link that leads out of it; such an entry adds no slices.
    if (kr::paths::resolveInside(executablesFolder, name, resolved) != 0) continue;
    struct stat status {};
    // The mask 0111 covers the execute bits of owner, group and others, and one of them is enough:
    // mode 0744 passes, 0644 does not. Folders fail the regular-file test even though they usually
    // carry execute bits.
    if (::stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !(status.st_mode & 0111)) continue;
    // Each file gets a scratch dictionary of its own, so that its format and slices do not
    // overwrite what info says about the script.
    kr::Ref<KRMutableDictionaryRef> scratch = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    _QBAddExecutableFormatInfoForPath(resolved.c_str(), nullptr, scratch);
    KRTypeRef found = KRDictionaryGetValue(scratch, Quaybell::kQBSliceInfosKey());
    if (!isOfType(found, KRArrayGetTypeID())) continue;
    auto list = static_cast<KRArrayRef>(found);
    for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
      KRTypeRef slice = KRArrayGetValueAtIndex(list, i);
      // Equal slices are kept once: two files that both hold the same x86_64 and arm64 slices add
      // two entries in all, not four.
      if (!KRArrayContainsValue(slices, KRRangeMake(0, KRArrayGetCount(slices)), slice)) KRArrayAppendValue(slices, slice);
    }
  }
  kr::Ref<KRArrayRef> copy = kr::adopt(KRArrayCreateCopy(nullptr, slices));
  KRDictionarySetValue(info, Quaybell::kQBSliceInfosKey(), copy);
  // No arm64 slice beside the script means that the application is set to prefer x86_64. An empty
  // list has none either, so a folder without executable files leads here too.
  if (!hasArm64Slice(slices)) preferX86_64(bundleURL, bundleIdentifier);
}

// Finds the bundle's executable and records it in two places: its relative path and format go into
// info, its inode and modification date into request. Each early return leaves the remaining
// values unset, and the caller carries on with the rest of the dictionary.
void addExecutableInfo(const _QBBundleProvider* provider, QBRegistrationInfo* request,
                       KRDictionaryRef installationDictionary, KRMutableDictionaryRef info) {
  KRURLRef bundleURL = provider->bundleURL();
  if (isTemplateApplicationWithoutExecutable(provider->infoDictionary())) return;
  // The install dictionary marks an item whose contents have not arrived, so a missing executable
  // is no error here.
  if (installationDictionary &&
      KRDictionaryGetValue(installationDictionary, KRSTR("IsPlaceholder")) == kKRBooleanTrue) {
    QB_LOG_DEBUG(_QBRegistrationLog(), "bundle at %{private}@ is a placeholder; skipping executable lookup", bundleURL);
    return;
  }
  kr::Ref<KRURLRef> executableURL = provider->provider()->copyExecutableURL();
  if (!executableURL) {
    // A bundle that names no executable (a bundle of declared types, such as
    // the built-in one) lacks nothing; one whose named executable is missing
    // is at fault.
    const bool named = isString(KRDictionaryGetValue(provider->infoDictionary(), KRSTR("KRBundleExecutable")));
    QB_LOG_WITH_LEVEL(_QBRegistrationLog(), named ? Log::Level::Error : Log::Level::Info,
                      "Failed to register bundle %{private}@ because no satisfactory executable could be found.",
                      bundleURL);
    return;
  }
  // info may name another executable than the one the provider found. When the last path component
  // differs from the name, the executable of that name is looked up in the bundle, and the
  // provider's choice stands if there is none.
  KRTypeRef named = KRDictionaryGetValue(info, KRSTR("KRBundleExecutable"));
  if (isString(named)) {
    kr::Ref<KRStringRef> last = kr::adopt(KRURLCopyLastPathComponent(executableURL));
    if (!last || !KREqual(last, static_cast<KRStringRef>(named)))
      if (kr::Ref<KRURLRef> found =
              kr::adopt(_KRBundleCopyExecutableURLInDirectory(bundleURL, static_cast<KRStringRef>(named))))
        executableURL = found;
  }
  const std::string bundlePath = filePath(bundleURL);
  const std::string executablePath = filePath(executableURL);
  // The test for being inside the bundle needs two absolute paths, so an empty or relative one
  // ends the work here.
  if (bundlePath.empty() || executablePath.empty() || bundlePath[0] != '/' || executablePath[0] != '/') return;
  kr::Ref<KRStringRef> relative = copyPathInsideBundle(bundlePath, executablePath);
  if (!relative) {
    QB_LOG_ERROR(_QBRegistrationLog(), "The executable %{private}@ lies outside its bundle; not examined",
                 executableURL.get());
    return;
  }
  // The path is kept relative to the bundle folder, and registrationDataForWrapper relies on that
  // when it puts the wrapped bundle's path in front. It is stored before the node is made, so it
  // stays even if the node cannot be had.
  KRDictionarySetValue(info, KRSTR("_QBExecutablePath"), relative);

  kr::Ref<FSNode> node = FSNode::nodeWithURL(executableURL, kFSNodeFlagCheckReachable, nullptr);
  if (!node) return;
  if (node->isResolvable())
    if (kr::Ref<FSNode> resolved = node->resolvedNodeWithFlags(kFSNodeFlagCheckReachable, nullptr)) node = resolved;
  _QBAddExecutableFormatInfo(node.get(), provider->provider(), 0, 0, info);
  // inode and modified are filled through pointers, and request changes only when the call
  // succeeds; after a failure it keeps the value it came with.
  uint64_t inode = 0;
  if (node->getInodeNumber(&inode, nullptr))
    request->inoExec = inode;
  else
    QB_LOG_ERROR(_QBRegistrationLog(), "Unable to get iNode for executable %{sensitive}@", executableURL.get());
  double modified = 0;
  if (node->getContentModificationDate(&modified, nullptr))
    request->executableModDate = modified;
  else
    QB_LOG_ERROR(_QBRegistrationLog(), "Unable to get modification date for bundle executable, %{sensitive}@",
                 executableURL.get());
  // This acts on the executable format found in info, so it has to come after the format
  // information has been added. The folder searched is the one that holds the executable.
  addScriptSiblingSlices(bundleURL, provider->bundleIdentifier(), std::filesystem::path(executablePath).parent_path().string(),
                         info);
}

// ---- Folders of the bundle -----------------------------------------------------------

// The bundle's folder of that name when it exists as a directory.
kr::Ref<KRURLRef> existingFolder(const _QBBundleProvider* provider, const char* name) {
  kr::Ref<KRURLRef> url = provider->provider()->copyFolderURL(kr::makeString(name));
  if (!url) return nullptr;
  struct stat status {};
  // stat follows links, so a link to a directory counts as an existing folder. A plain file of
  // that name does not.
  if (::stat(filePath(url).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return nullptr;
  return url;
}

bool hasExtensionPointExtension(const std::string& name) {
  // The last dot decides and case is ignored: "Share.AppExPt" passes, "Share.appexpt.bak" does
  // not, and a name without a dot has no extension at all.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "appexpt" || extension == "appextensionpoint" || extension == "appextensionpoints";
}

void addExtensionPointFiles(const _QBBundleProvider* provider, KRMutableDictionaryRef info) {
  kr::Ref<KRURLRef> folder = existingFolder(provider, "Extensions");
  // Two conditions, the folder and the default that allows such declarations; unless both hold,
  // info gets no "_QBBundleExtensionPoints".
  if (!folder || !_QBDefaults::sharedInstance()->allowsUnentitledExtensionPointDeclaration()) return;
  const std::string folderPath = filePath(folder);
  kr::Ref<KRMutableArrayRef> files = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folderPath, ec)) {
    const std::string name = entry.path().filename().string();
    if (!hasExtensionPointExtension(name)) continue;
    std::string resolved;
    if (kr::paths::resolveInside(folderPath, name, resolved) != 0) {
      QB_LOG_INFO(_QBRegistrationLog(), "Extension point file %{private}s lies outside its bundle; skipped",
                  entry.path().c_str());
      continue;
    }
    struct stat status {};
    if (::stat(resolved.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) continue;
    // The resolved path is stored, so readers of the list get the place that was checked and not
    // the link that led to it.
    KRArrayAppendValue(files, urlForPath(resolved, false));
  }
  // The key is left out when no file qualified, so its presence means at least one entry.
  if (KRArrayGetCount(files) > 0) KRDictionarySetValue(info, KRSTR("_QBBundleExtensionPoints"), files);
}

// The bundles of a plug-in folder that lie inside the bundle.
kr::Ref<KRMutableArrayRef> pluginBundlesInFolder(KRURLRef folder, const std::string& bundlePath) {
  kr::Ref<KRMutableArrayRef> found = kr::adopt(ZKRBundleCreateBundlesFromDirectory(nullptr, folder, nullptr));
  kr::Ref<KRMutableArrayRef> inside = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // No list from the folder counts as an empty one, so the function answers an array in either
  // case and callers need no null test.
  const KRIndex count = found ? KRArrayGetCount(found) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    auto bundle = static_cast<KRBundleRef>(KRArrayGetValueAtIndex(found, i));
    kr::Ref<KRURLRef> url = kr::adopt(KRBundleCopyBundleURL(bundle));
    if (isInsideBundle(bundlePath, filePath(url)))
      KRArrayAppendValue(inside, bundle);
    else
      QB_LOG_INFO(_QBRegistrationLog(), "Plug-in %{private}@ lies outside its bundle; skipped", url.get());
  }
  return inside;
}

// A null folder is allowed, so the result of existingFolder can be passed straight in. For a
// folder that exists the sink is called once, even with an empty list, and its second argument 0
// asks for the usual checks of the plug-ins.
void collectPluginsOfFolder(KRURLRef folder, const std::string& bundlePath, const QBPluginBundlesSink& sink) {
  if (!folder) return;
  struct stat status {};
  if (::stat(filePath(folder).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  kr::Ref<KRMutableArrayRef> bundles = pluginBundlesInFolder(folder, bundlePath);
  sink(bundles, 0);
}

}  // namespace

// There are two sources. For an installation the plug-ins come from "_QBBundlePlugins" of the
// install dictionary and reach the sink in one call with 1. Otherwise the bundle's folders are
// searched, and the sink is called with 0 for each plug-in folder found, so it may run several
// times or not at all. Either way a plug-in must lie inside the bundle.
void QBCollectPluginBundles(const _QBBundleProvider* provider, const QBRegistrationInfo* request,
                            KRDictionaryRef installationDictionary, const QBPluginBundlesSink& sink) {
  if (!provider || !request || !sink) return;
  const std::string bundlePath = filePath(provider->bundleURL());
  if (request->options & kQBRegisterInstallation) {
    KRTypeRef listed =
        installationDictionary ? KRDictionaryGetValue(installationDictionary, KRSTR("_QBBundlePlugins")) : nullptr;
    // An installation without listed plug-ins ends here: its folders are not searched instead, so
    // the install dictionary alone decides.
    if (!isDictionary(listed) || KRDictionaryGetCount(static_cast<KRDictionaryRef>(listed)) == 0) return;
    auto plugins = static_cast<KRDictionaryRef>(listed);
    const KRIndex count = KRDictionaryGetCount(plugins);
    std::vector<const void*> values(static_cast<size_t>(count));
    // The keys are not needed, so null is passed for them; values must already have room for count
    // pointers, which are borrowed from plugins.
    KRDictionaryGetKeysAndValues(plugins, nullptr, values.data());
    kr::Ref<KRMutableArrayRef> bundles = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const void* value : values) {
      if (!isDictionary(value)) continue;
      KRTypeRef path = KRDictionaryGetValue(static_cast<KRDictionaryRef>(value), KRSTR("Path"));
      if (!isString(path)) continue;
      const std::string pluginPath(kr::utf8(static_cast<KRStringRef>(path)));
      if (!isInsideBundle(bundlePath, pluginPath)) {
        QB_LOG_INFO(_QBRegistrationLog(), "Plug-in %{private}@ lies outside its bundle; skipped", path);
        continue;
      }
      kr::Ref<const _QBBundleProvider> plugin = _QBBundleProvider::initWithURL(urlForPath(pluginPath, true), true);
      // The provider is asked for a bundle that may come from the cache, and a cached one is left
      // out of the list.
      if (!plugin || plugin->usingCachedItem()) continue;
      if (KRBundleRef bundle = plugin->krBundleRef(true, KRSTR("checking for validity")))
        KRArrayAppendValue(bundles, bundle);
    }
    sink(bundles, 1);
    return;
  }
  // The temporary reference that existingFolder answers lives until the end of the full
  // expression, so the borrowed URL stays valid during the whole call.
  collectPluginsOfFolder(existingFolder(provider, "PlugIns"), bundlePath, sink);
  collectPluginsOfFolder(existingFolder(provider, "Extensions"), bundlePath, sink);
  kr::Ref<KRURLRef> frameworks = existingFolder(provider, "Frameworks");
  if (!frameworks) return;
  const std::string frameworksPath = filePath(frameworks);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(frameworksPath, ec)) {
    // The error code is new for each entry, so one that cannot be examined is logged and skipped
    // without affecting the next.
    std::error_code kindError;
    const bool directory = entry.is_directory(kindError);
    kr::Ref<KRURLRef> url = urlForPath(entry.path().string(), true);
    if (kindError) {
      kr::Ref<KRStringRef> reason = kr::makeString(kindError.message());
      QB_LOG_ERROR(_QBRegistrationLog(), "Error determining whether %@ is a directory: %@", url.get(), reason.get());
      continue;
    }
    // Direct children of "Frameworks" are considered if they are directories with the exact
    // extension ".framework". Only their "Extensions" folder is searched, not "PlugIns".
    if (!directory || entry.path().extension() != ".framework") continue;
    if (!isInsideBundle(bundlePath, entry.path().string())) continue;
    kr::Ref<const _QBBundleProvider> framework = _QBBundleProvider::initWithURL(url, true);
    // bundlePath is still that of the outer bundle, so a framework's plug-ins are measured against
    // the application and not against the framework.
    if (framework) collectPluginsOfFolder(existingFolder(framework.get(), "Extensions"), bundlePath, sink);
  }
}

namespace {

// ---- Wrappers ------------------------------------------------------------------------

kr::Ref<KRArrayRef> keyList(std::initializer_list<const char*> keys) {
  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* key : keys) KRArrayAppendValue(list, kr::constantString(key));
  return kr::Ref<KRArrayRef>(list.get());
}

// Makes the dictionary of the wrapped bundle through _QBCreateRegistrationDataForBundle, with a
// request of its own, and derives two versions of it. The result describes the wrapper, with paths
// that start at the wrapper. The copy under "QBWrappedBundleInfo" describes the wrapped bundle,
// with paths that start there. A failure at a step that is needed is logged and gives nil, never a
// partial dictionary.
kr::Ref<KRDictionaryRef> registrationDataForWrapper(QBContext* context, QBRegistrationInfo* request,
                                                    const FSNode* wrapperNode, KRURLRef wrappedURL,
                                                    KRDictionaryRef installationDictionary) {
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> wrappedNode = FSNode::nodeWithURL(wrappedURL, kFSNodeFlagResolve, &error);
  if (!wrappedNode)
    QB_LOG_ERROR(_QBRegistrationLog(), "error resolving wrapped bundle url for wrapper %@: %@",
                 wrapperNode->pathWithError(nullptr).get(), error.get());
  kr::Ref<QBRegistrationInfo> wrappedRequest;
  if (wrappedNode) {
    // The wrapped bundle gets a copy of the request, so that the inode, date and options set for
    // it do not overwrite those of the wrapper.
    wrappedRequest = kr::Ref<QBRegistrationInfo>(
        static_cast<QBRegistrationInfo*>(const_cast<RZObject*>(request->mutableCopy().get())));
    // A trust decision made for the wrapper does not carry over to the bundle inside, and unit 0
    // keeps the wrapped bundle from being taken for the wrapper's existing unit.
    wrappedRequest->options &= ~(kQBRegisterTrusted | kQBRegisterTrustDecided);
    wrappedRequest->bundleUnit = 0;
    uint64_t inode = 0;
    double modified = 0;
    if (!wrappedNode->getInodeNumber(&inode, &error))
      wrappedRequest = nullptr;
    else {
      wrappedRequest->inoBundle = inode;
      if (wrappedNode->getContentModificationDate(&modified, &error))
        wrappedRequest->contentModDate = modified;
      else
        wrappedRequest = nullptr;
    }
  }
  kr::Ref<KRDictionaryRef> wrapped =
      wrappedRequest ? _QBCreateRegistrationDataForBundle(context, wrappedRequest.get(), wrappedURL,
                                                          installationDictionary, nullptr)
                     : nullptr;
  if (!wrapped) {
    QB_LOG_ERROR(_QBRegistrationLog(), "error creating registration dictionary for wrapper bundle: %@", error.get());
    return nullptr;
  }
  // result starts as a copy because wrapped must keep its paths unchanged for the second version
  // made further down.
  kr::Ref<KRMutableDictionaryRef> result = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, wrapped));
  kr::Ref<KRStringRef> wrappedPath = wrappedNode->pathWithError(&error);
  kr::Ref<KRStringRef> wrapperPath = wrappedPath ? wrapperNode->pathWithError(&error) : nullptr;
  if (!wrappedPath || !wrapperPath) {
    QB_LOG_ERROR(_QBRegistrationLog(), "couldn't get paths for wrapper/wrapped nodes: %@", error.get());
    return nullptr;
  }
  // The prefix for the path fix-ups: a wrapped bundle at /Apps/W.app/Wrapper/A.app in the wrapper
  // /Apps/W.app gives "Wrapper/A.app".
  kr::Ref<KRStringRef> relative = _QBCopyPathRelativeToBase(wrappedPath, wrapperPath);
  if (!relative) {
    QB_LOG_ERROR(_QBRegistrationLog(), "couldn't get paths for wrapper/wrapped nodes: %@", wrappedPath.get());
    return nullptr;
  }
  // The executable path was relative to the wrapped bundle. With the prefix "Wrapper/A.app", the
  // value "A" becomes "Wrapper/A.app/A", which can be followed from the wrapper. An absent key is
  // left absent.
  fixupPathKeyInDict(result, relative, keyList({"_QBExecutablePath"}));
  fixupPathKeyInDict(result, relative, keyList({"_QBIconPath"}));
  // Document types, URL types and type declarations carry icon paths in their entries, so those
  // need the same prefix as the top level.
  for (const char* list : {"KRBundleDocumentTypes", "KRBundleURLTypes", "JWExportedTypeDeclarations",
                           "JWImportedTypeDeclarations"})
    fixupPathKeyInSubdicts(result, relative, keyList({list, "_QBIconPath"}));
  KRDictionarySetValue(result, KRSTR("QBWrappedBundleRelativePathKey"), relative);

  // The bookmark is made relative to the volume that holds the wrapped bundle, so the volume's
  // node is needed first; without either one the wrapper is not registered.
  kr::Ref<FSNode> volume = wrappedNode->volumeNodeWithFlags(0, &error);
  kr::Ref<KRDataRef> alias = volume ? FSNodeBookmarks::bookmarkDataRelativeToNode(*wrappedNode, volume.get(), &error)
                                    : nullptr;
  if (!alias) {
    QB_LOG_ERROR(_QBRegistrationLog(), "couldn't get alias data for wrapped bundle: %@", error.get());
    return nullptr;
  }
  // This copies wrapped and not result, so the paths in it stay relative to the wrapped bundle. It
  // also carries the bookmark and the wrapped bundle's own request, from which that bundle can be
  // registered by itself.
  kr::Ref<KRMutableDictionaryRef> wrappedInfo = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, wrapped));
  setTrue(wrappedInfo, KRSTR("QBIsWrappedBundle"));
  KRDictionarySetValue(wrappedInfo, KRSTR("QBWrappedBundleAlias"), alias);
  KRDictionarySetValue(wrappedInfo, KRSTR("QBWrappedRegInfo"), static_cast<const kr::Object*>(wrappedRequest.get()));
  KRDictionarySetValue(result, KRSTR("QBWrappedBundleInfo"), wrappedInfo);
  // The wrapper has no executable of its own in this dictionary, so its request takes over the
  // inode found for the wrapped one. This has to wait until the wrapped dictionary has been made,
  // which is what fills it in.
  request->inoExec = wrappedRequest->inoExec;
  return kr::Ref<KRDictionaryRef>(result.get());
}

// ---- Single files --------------------------------------------------------------------

constexpr uint8_t kResourceForkReason = 4;

// The dictionary of a single file comes from its resource file: a plist found there is used, code
// resources without a plist give an empty dictionary, and a file without a resource file gets one
// marked "_QBInfoPlistIsMissing". The fork stays open until the end, so each way out after opening
// it has to close it.
kr::Ref<KRDictionaryRef> registrationDataForFile(QBRegistrationInfo* request, FSNode* node) {
  kr::Ref<KRMutableDictionaryRef> info;
  bool hasTessaly = false, hasCodeResources = false;
  RMMappedFileRef fork = node->openResourceFileForReadingWithReason(kResourceForkReason, nullptr);
  if (!fork) {
    info = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    setTrue(info, KRSTR("_QBInfoPlistIsMissing"));
  } else {
    kr::Ref<KRDictionaryRef> plist;
    const bool read =
        node->getHasTessaly(&hasTessaly, &hasCodeResources, &plist, fork, kResourceForkReason, nullptr);
    if (read && plist) {
      info = copyDeepMutableDictionary(plist);
      // The plist is outside input, so the reserved keys go before this function adds its own
      // entries; stripped later, those would be lost as well.
      QBStripReservedInfoKeys(info);
    } else if (read && hasCodeResources) {
      info = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    }
    // Reached without a dictionary when the read failed, or when it found neither a plist nor code
    // resources. The file then gets no registration data.
    if (!info) {
      FSNode::closeResourceFile(fork, kResourceForkReason);
      return nullptr;
    }
  }
  KRDictionarySetValue(info, KRSTR("QBIsSecuredSystemContent"),
                       node->isSecuredSystemContent() ? kKRBooleanTrue : kKRBooleanFalse);
  if (KRURLRef url = node->URL())
    if (kr::Ref<KRBundleRef> parent = kr::adopt(_KRBundleCreateWithExecutableURLIfLooksLikeBundle(nullptr, url)))
      setTrue(info, KRSTR("_QBIsExecutableForParentBundle"));
  setDirectoryClass(info, node);
  // A plist that states an environment is left as it is. Otherwise the contents decide, and the
  // Tessaly mark is tested first, so a file with both gets "QBPrefersTessaly". A file with neither
  // gets no key.
  if (!anyExecutionEnvironmentKey(info)) {
    if (hasTessaly)
      setTrue(info, KRSTR("QBPrefersTessaly"));
    else if (hasCodeResources)
      setTrue(info, KRSTR("QBRequiresClassic"));
  }
  _QBFixTypeCreator(node, info);
  _QBApplyInfoDictionaryExceptions(info);
  uint32_t type = 0x3F3F3F3F, creator = 0;  // "????"
  // The format is examined only when the type and creator can be read. The file is its own
  // executable, so both inodes in the request are the same.
  if (node->getHFSType(&type, &creator, nullptr)) {
    request->inoExec = request->inoBundle;
    _QBAddExecutableFormatInfo(node, nullptr, type, 0, info);
  }
  if (fork) FSNode::closeResourceFile(fork, kResourceForkReason);
  return kr::Ref<KRDictionaryRef>(info.get());
}

// The dictionary from the boot cache checked against one read from the
// bundle itself: each difference is logged, the cached one is used.
void validateCachedRegistrationData(KRDictionaryRef cached, KRDictionaryRef correct, KRURLRef url) {
  QB_LOG_DEBUG(_QBRegistrationLog(), "Validating item %{private}@, which used the cache for registration", url);
  // The check runs over the keys of correct and stops at the first one that is missing from cached
  // or has a different value there. The success line at the end is reached when all of them agree.
  const KRIndex count = KRDictionaryGetCount(correct);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(correct, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef mine = KRDictionaryGetValue(cached, keys[static_cast<size_t>(i)]);
    if (!mine) {
      QB_LOG_ERROR(_QBRegistrationLog(), "REGISTRATION CACHE ERROR: Missing, %{public}@   %{public}@",
                   keys[static_cast<size_t>(i)], values[static_cast<size_t>(i)]);
      return;
    }
    if (!KREqual(mine, values[static_cast<size_t>(i)])) {
      QB_LOG_ERROR(_QBRegistrationLog(), "REGISTRATION CACHE ERROR: Difference, %{public}@   %{public}@ vs (wrong) %{public}@",
                   keys[static_cast<size_t>(i)], values[static_cast<size_t>(i)], mine);
      return;
    }
  }
  QB_LOG_INFO(_QBRegistrationLog(), "REGISTRATION: Successfully registered %{sensitive}@ using the boot cache", url);
}

}  // namespace

// ---- Icons ---------------------------------------------------------------------------

void _QBPathifyIconKey(const _QBBundleProvider* provider, KRMutableDictionaryRef dictionary, KRStringRef key) {
  if (!provider || !dictionary || !key) return;
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  if (!value) return;
  // The flag is read once, so both warnings below follow the same setting. Relaxed order is
  // enough, as no other data depends on it.
  const bool warn = gLogRegistrationErrors.load(std::memory_order_relaxed);
  // A value of the wrong class is reported but left in the dictionary, and no icon path is added.
  if (!isString(value)) {
    if (warn) {
      kr::Ref<KRStringRef> className = kr::adopt(KRCopyTypeIDDescription(KRGetTypeID(value)));
      const std::string name = className ? std::string(kr::utf8(className)) : std::string("<unknown>");
      warnForBundle(provider, kr::adopt(KRStringCreateWithFormat(
                                  nullptr, nullptr, KRSTR("For plist key %@, value has class %s (should be KRString)."),
                                  key, name.c_str())));
    }
    return;
  }
  // The bundle answers only resources that resolve inside it, under its own
  // folder's path; a path spelled otherwise is compared resolved.
  kr::Ref<KRURLRef> icon = provider->provider()->copyIconResourceURL(static_cast<KRStringRef>(value), nullptr);
  kr::Ref<KRStringRef> relative;
  if (icon) {
    const std::string bundlePath = filePath(provider->bundleURL()), iconPath = filePath(icon);
    // The plain comparison comes first and keeps the path as it is spelled; the resolved one is
    // tried when that gives nothing, for example when one of the two paths goes through a link.
    relative = _QBCopyPathRelativeToBase(kr::makeString(iconPath), kr::makeString(bundlePath));
    if (!relative) relative = copyPathInsideBundle(bundlePath, iconPath);
  }
  if (relative) {
    // The path goes under "_QBIconPath" whatever the key was, beside the original entry, so a
    // dictionary can hold one icon path and a second call on it would replace the first.
    KRDictionarySetValue(dictionary, KRSTR("_QBIconPath"), relative);
  } else if (warn) {
    warnForBundle(provider, kr::adopt(KRStringCreateWithFormat(
                                nullptr, nullptr, KRSTR("Can't find referenced icon resource \"%@\"."), value)));
  }
}

void _QBPathifyIconKeysInPlistKey(const _QBBundleProvider* provider, KRMutableDictionaryRef dictionary,
                                  KRStringRef arrayKey, KRStringRef iconKey) {
  if (!dictionary) return;
  KRTypeRef list = KRDictionaryGetValue(dictionary, arrayKey);
  if (!isOfType(list, KRArrayGetTypeID())) return;
  // Entries are made mutable copies so that the icon path can be added to
  // them whatever made the list.
  kr::Ref<KRMutableArrayRef> entries =
      kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, static_cast<KRArrayRef>(list)));
  for (KRIndex i = 0, n = KRArrayGetCount(entries); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(entries, i);
    // Entries that are not dictionaries stay in the list at their old place, so positions do not
    // shift.
    if (!isDictionary(entry)) continue;
    kr::Ref<KRMutableDictionaryRef> copy =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(entry)));
    _QBPathifyIconKey(provider, copy, iconKey);
    KRArraySetValueAtIndex(entries, i, copy);
  }
  // The dictionary still holds the old list up to here; without this line the icon paths would go
  // with the copies.
  KRDictionarySetValue(dictionary, arrayKey, entries);
}

// ---- Wrapper fix-ups -----------------------------------------------------------------

void fixupPathKeyInDict(KRMutableDictionaryRef dictionary, KRStringRef relativePath, KRArrayRef keys) {
  // The array must hold exactly one key, the one whose value is a path; with any other count
  // nothing is changed.
  if (!dictionary || !relativePath || !keys || KRArrayGetCount(keys) != 1) return;
  KRTypeRef key = KRArrayGetValueAtIndex(keys, 0);
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  if (!isString(value)) return;
  // Joining paths adds the separator: "Wrapper/A.app" and "Icon.icns" give
  // "Wrapper/A.app/Icon.icns".
  const std::string joined =
      (std::filesystem::path(std::string(kr::utf8(relativePath))) / std::string(kr::utf8(static_cast<KRStringRef>(value))))
          .string();
  KRDictionarySetValue(dictionary, key, kr::makeString(joined));
}

void fixupPathKeyInSubdicts(KRMutableDictionaryRef dictionary, KRStringRef relativePath, KRArrayRef keys) {
  // Two keys are expected here: first that of the list, then that of the path inside each entry.
  // The second is handed on to fixupPathKeyInDict as an array of one.
  if (!dictionary || !relativePath || !keys || KRArrayGetCount(keys) != 2) return;
  KRTypeRef arrayKey = KRArrayGetValueAtIndex(keys, 0);
  KRTypeRef list = KRDictionaryGetValue(dictionary, arrayKey);
  if (!isOfType(list, KRArrayGetTypeID())) return;
  const void* pathKey = KRArrayGetValueAtIndex(keys, 1);
  kr::Ref<KRArrayRef> innerKeys = kr::adopt(KRArrayCreate(nullptr, &pathKey, 1, &kKRTypeArrayCallBacks));
  kr::Ref<KRMutableArrayRef> fixed = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // A new list is built instead of changing the old one, because result and wrapped are shallow
  // copies that share it, and the wrapped bundle's entries must keep their own paths.
  for (KRIndex i = 0, n = KRArrayGetCount(static_cast<KRArrayRef>(list)); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(static_cast<KRArrayRef>(list), i);
    if (isDictionary(entry)) {
      kr::Ref<KRMutableDictionaryRef> copy =
          kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(entry)));
      fixupPathKeyInDict(copy, relativePath, innerKeys);
      KRArrayAppendValue(fixed, copy);
    } else {
      KRArrayAppendValue(fixed, entry);
    }
  }
  KRDictionarySetValue(dictionary, arrayKey, fixed);
}

// ---- Localization --------------------------------------------------------------------

bool QBUseLegacyLocalizationList(KRDictionaryRef dictionary) {
  KRTypeRef sdk = dictionary ? KRDictionaryGetValue(dictionary, Quaybell::kQBExecutableSDKVersionKey()) : nullptr;
  // No SDK version, or one that parses to the null version, means the current list. The question
  // goes to the localizer just for executables that state a version.
  if (!isString(sdk)) return false;
  const QBVersionNumber version = _QBGetVersionFromString(static_cast<KRStringRef>(sdk));
  if (_QBVersionNumberCompare(version, _kQBVersionNumberNull) == kKRCompareEqualTo) return false;
  // The platform stays 0 when the dictionary has no number for it, and the question is still asked
  // with that value.
  uint32_t platform = 0;
  if (KRNumberRef number = KRDictionaryGetValueAsNumber(dictionary, Quaybell::kQBExecutablePlatformKey()))
    (void)KRNumberGetValue(number, kKRNumberSInt32Type, &platform);
  return Quaybell::urlPropertyServices()._QBStringLocalizer_useLegacyLocalizationListForPlatform(
      platform, _QBMakeDYLDVersionFromVersionNumber(version));
}

// ---- The forms -----------------------------------------------------------------------

kr::Ref<KRMutableDictionaryRef> _QBCreateRegistrationDataForDirectoryNode(
    QBContext* context, QBRegistrationInfo* request, KRURLRef url, const _QBBundleProvider* provider,
    const FSNode* node, KRDictionaryRef installationDictionary, kr::Ref<KRArrayRef>* childItemsOut) {
  (void)url;
  // The provider's dictionary is copied in depth, since much is added and changed below and the
  // provider is asked for its own dictionary again, for instance by addExecutableInfo.
  kr::Ref<KRMutableDictionaryRef> info = copyDeepMutableDictionary(provider->infoDictionary());
  if (!info)
    info = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // What the bundle says is outside input: the keys only the system writes
  // go before anything is added.
  QBStripReservedInfoKeys(info);
  // Counted after the stripping, so a plist that held nothing but reserved keys is marked missing
  // too. It must also come before the first key is added, or the count would no longer be 0.
  if (KRDictionaryGetCount(info) == 0) setTrue(info, KRSTR("_QBInfoPlistIsMissing"));

  // Whether the item is secured system content is decided by the node alone. A claim in the plist
  // is removed first, and the key is present just when the answer is yes.
  KRDictionaryRemoveValue(info, KRSTR("QBIsSecuredSystemContent"));
  if (node->isSecuredSystemContent()) setTrue(info, KRSTR("QBIsSecuredSystemContent"));

  KRTypeRef container =
      installationDictionary ? KRDictionaryGetValue(installationDictionary, KRSTR("BundleContainer")) : nullptr;
  // An installed application keeps its metadata in its container, so a container path in the
  // install dictionary comes first. Otherwise the metadata is read from an extended attribute of
  // the bundle's node.
  kr::Ref<KRDictionaryRef> metadata =
      isString(container)
          ? _QBCopyMelodeckMetadataDictionaryForAppContainerURL(
                urlForPath(std::string(kr::utf8(static_cast<KRStringRef>(container))), true))
          : _QBCopyMelodeckMetadataDictionaryFromBundleNodeXattr(node);
  if (metadata) _QBPromoteMelodeckMetadataKeys(metadata, info);

  setDirectoryClass(info, node);
  // For a bundle the default is "QBRequiresTessaly", whatever it contains, unless the dictionary
  // already has one of the four environment keys reading true.
  if (!anyExecutionEnvironmentKey(info)) setTrue(info, KRSTR("QBRequiresTessaly"));

  KRURLRef bundleURL = provider->bundleURL();
  // Icon paths are measured from the bundle folder, so a provider without a usable path leaves the
  // icon keys alone.
  if (bundleURL && !filePath(bundleURL).empty()) {
    _QBPathifyIconKey(provider, info, KRSTR("KRBundleIconFile"));
    _QBPathifyIconKeysInPlistKey(provider, info, KRSTR("KRBundleDocumentTypes"), KRSTR("KRBundleTypeIconFile"));
    _QBPathifyIconKeysInPlistKey(provider, info, KRSTR("KRBundleURLTypes"), KRSTR("KRBundleURLIconFile"));
    _QBPathifyIconKeysInPlistKey(provider, info, KRSTR("JWExportedTypeDeclarations"), KRSTR("JWTypeIconFile"));
    _QBPathifyIconKeysInPlistKey(provider, info, KRSTR("JWImportedTypeDeclarations"), KRSTR("JWTypeIconFile"));
  }

  _QBFixTypeCreator(node, info);
  if (bundleURL) addExecutableInfo(provider, request, installationDictionary, info);

  Boolean isScript = false;
  (void)_QBGetApplicationFlagsFromPlist(info, node, true, false, false, &isScript);
  if (isScript) setTrue(info, KRSTR("_QBBundleIsApplet"));
  if (node->isOnEbbvaultVolume()) setTrue(info, KRSTR("_QBBundleIsInBackupSnapshot"));
  // Generational storage does not exist here: no bundle is a document revision.
  if (node->isInMailbox()) setTrue(info, KRSTR("_QBBundleIsInMailbox"));
  if (node->isInTemporaryDirectory()) setTrue(info, KRSTR("_QBBundleIsInTemporaryDirectory"));
  if (kr::Ref<KRDictionaryRef> intents = provider->provider()->intentURLPaths();
      intents && KRDictionaryGetCount(intents) > 0)
    KRDictionarySetValue(info, KRSTR("_QBIntentDefinitionURLs"), intents);
  // Taken from the provider and not from info, which has been stripped and changed since it was
  // copied. It may be null, and the checks that need it are then passed over.
  KRStringRef identifier = provider->bundleIdentifier();
  if (identifier && _QBBundleIdentifierIsDeveloperTool(identifier)) setTrue(info, KRSTR("_QBIsDeveloperTool"));

  if (kr::Ref<KRURLRef> library = existingFolder(provider, "Library"))
    _QBAddBundleLibraryInfo(context, library, provider, request, info, false, childItemsOut);

  if (identifier) {
    KRTypeRef version = KRDictionaryGetValue(info, KRSTR("KRBundleVersion"));
    // "KRBundleVersion" is preferred, and the short version string stands in when it is absent or
    // no string. If neither is a string, the null version is passed to the requirement check.
    if (!isString(version)) version = KRDictionaryGetValue(info, KRSTR("KRBundleShortVersionString"));
    const QBVersionNumber parsed =
        isString(version) ? _QBGetVersionFromString(static_cast<KRStringRef>(version)) : _kQBVersionNumberNull;
    if (!Quaybell::registrationDataServices().appInfoMeetsMinimumVersionRequirement(identifier, parsed))
      setTrue(info, KRSTR("_QBBundleVersionTooLow"));
  }

  _QBApplyInfoDictionaryExceptions(info);

  if (KRBundleRef bundle = provider->krBundleRef(true, KRSTR("making string localizer")))
    (void)Quaybell::urlPropertyServices()._QBStringLocalizer_gatherLocalizedStringsForKRBundle(
        bundle, info, 0xFFFFFFFFu, !(request->options & kQBRegisterAnyClass), QBUseLegacyLocalizationList(info));

  addExtensionPointFiles(provider, info);

  // A plug-in does not collect plug-ins of its own, so the nesting ends after one level; it
  // records its path under "Path" instead. For other actions the list goes on to
  // _QBProcessDiscoveredBundlePlugins, together with the mark that tells installed plug-ins (1)
  // from those found in folders (0).
  if (request->action != kQBRegistrationActionRegisterPlugin)
    QBCollectPluginBundles(provider, request, installationDictionary, [&](KRArrayRef bundles, signed char skipChecks) {
      _QBProcessDiscoveredBundlePlugins(info, installationDictionary, skipChecks, bundles);
    });
  else if (bundleURL)
    KRDictionarySetValue(info, KRSTR("Path"), kr::makeString(filePath(bundleURL)));

  // Code directory hashes are looked up for bundle registrations that do not have them yet. An
  // empty result adds no key, so a present key that was added here has at least one hash.
  if (request->action == kQBRegistrationActionRegisterBundle && !KRDictionaryGetValue(info, KRSTR("cdhashes"))) {
    QB_LOG_INFO(_QBRegistrationLog(), "Bundle: %{private}@, checking for cdHashes array.", bundleURL);
    kr::Ref<KRArrayRef> hashes = provider->cdHashes();
    if (hashes && KRArrayGetCount(hashes) > 0) {
      QB_LOG_INFO(_QBRegistrationLog(),
                  "Bundle: Unexpectedly didn't have this for bundle, so looking it up %{private}@, cdHashes=%{public}@",
                  bundleURL, hashes.get());
      KRDictionarySetValue(info, KRSTR("cdhashes"), hashes);
    }
  }
  return info;
}

namespace {

// A managed application runs in the personas the managed-applications
// library lists for it, taken as enterprise personas.
void addManagedApplicationPersonas(KRMutableDictionaryRef info, const QBRegistrationInfo* request, KRURLRef url) {
  KRTypeRef identifier = KRDictionaryGetValue(info, KRSTR("KRBundleIdentifier"));
  // Personas are added for bundle registrations, not for plug-ins. The identifier's class has to
  // be checked before the cast below, as info holds whatever the plist had under that key.
  if (!isString(identifier) || request->action != kQBRegistrationActionRegisterBundle) return;
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
  if (!Quaybell::ManagedApplications::isManaged(absolute.get(), static_cast<KRStringRef>(identifier))) return;
  QB_LOG_DEBUG(*_QBDefaultLog(), "Getting personas of managed application at %{public}@/%{public}@, assuming enterprise",
               absolute.get(), identifier);
  kr::Ref<KRArrayRef> strings = Quaybell::ManagedApplications::personaStrings(absolute.get());
  kr::Ref<KRMutableArrayRef> personas = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  bool usesSystemPersona = false;
  // A missing list counts as empty, so a managed application without personas leaves the loop at
  // once and returns below with neither key set.
  for (KRIndex i = 0, n = strings ? KRArrayGetCount(strings.get()) : 0; i < n; ++i) {
    kr::Ref<const _QBPersonaWithAttributes> persona = _QBPersonaWithAttributes::initWithPersonaType(
        QBPersonaTypeEnterprise, static_cast<KRStringRef>(KRArrayGetValueAtIndex(strings.get(), i)));
    // The type is read back from the persona made, not assumed to be the one requested, and a
    // single system persona is enough to set the flag.
    usesSystemPersona |= persona->personaType() == QBPersonaTypeSystem;
    KRArrayAppendValue(personas.get(), static_cast<const kr::Object*>(static_cast<const RZObject*>(persona.get())));
  }
  if (KRArrayGetCount(personas.get()) == 0) return;
  QB_LOG_INFO(*_QBDefaultLog(), "- Got personas %{public}@ for application at %{public}@/%{public}@", personas.get(),
              absolute.get(), identifier);
  KRDictionarySetValue(info, KRSTR("bundlePersonas"), personas.get());
  KRDictionarySetValue(info, KRSTR("_QBUsesSystemPersona"), usesSystemPersona ? kKRBooleanTrue : kKRBooleanFalse);
}

}  // namespace

// Sorts the item by kind: a restricted container gives nil, a single file goes to
// registrationDataForFile, a wrapper application to registrationDataForWrapper, and any other
// directory to _QBCreateRegistrationDataForDirectoryNode. The last two share the finishing steps
// at the end. A wrapped bundle comes back through here with its own request, so its dictionary has
// been finished in the same way.
kr::Ref<KRDictionaryRef> _QBCreateRegistrationDataForBundle(QBContext* context, QBRegistrationInfo* request,
                                                            KRURLRef url, KRDictionaryRef installationDictionary,
                                                            kr::Ref<KRArrayRef>* childItemsOut) {
  if (!url) {
    QB_LOG_ERROR(_QBRegistrationLog(), "Unexpected nil bundle URL when registering.");
    return nullptr;
  }
  if (!request) return nullptr;
  if (isRestrictedContainerItem(url)) {
    QB_LOG_INFO(_QBRegistrationLog(), "Returning empty dictionary for container-bundle, %{private}@ .", url);
    // The item is refused, so a trust mark set earlier is taken back in the caller's request as
    // well.
    request->options &= ~kQBRegisterTrusted;
    return nullptr;
  }
  // The item must exist: a node made without that check would give a
  // phantom item a registration dictionary.
  kr::Ref<FSNode> node = FSNode::nodeWithURL(
      url, kFSNodeFlagNoCacheExpiry | kFSNodeFlagCanonicalPath | kFSNodeFlagCheckReachable, nullptr);
  if (!node) return nullptr;
  // A file's dictionary is answered as it is: the steps at the end, for the link key and the
  // personas, apply to directories.
  if (!node->isDirectory()) return registrationDataForFile(request, node.get());

  kr::Ref<KRTypeRef> bundleObject = node->copyKRBundleWithError(nullptr);
  if (!bundleObject) return nullptr;
  auto bundle = static_cast<KRBundleRef>(bundleObject.get());

  kr::Ref<KRDictionaryRef> result;
  // A wrapped bundle is looked for only when an application is being registered; with another
  // class the wrapper is read as an ordinary directory.
  kr::Ref<KRURLRef> wrappedURL =
      request->bundleClass == kQBBundleClassApplication ? kr::adopt(_KRBundleCopyWrappedBundleURL(bundle)) : nullptr;
  if (wrappedURL) {
    // Child items are not passed on here, so for a wrapper the caller's list stays nil.
    result = registrationDataForWrapper(context, request, node.get(), wrappedURL, installationDictionary);
    if (!result) return nullptr;
  } else {
    // This platform has no boot cache, so the provider reads the bundle the
    // node has just opened rather than reading its Info.plist again.
    kr::Ref<const _QBBundleProvider> provider = _QBBundleProvider::initWithKRBundle(bundle);
    kr::Ref<KRMutableDictionaryRef> made = _QBCreateRegistrationDataForDirectoryNode(
        context, request, url, provider.get(), node.get(), installationDictionary, childItemsOut);
    // When the bundle came from a cache, the dictionary is made a second time from the bundle
    // itself and the two are compared for the log. The second run gets a copy of the request and
    // no child list, so it cannot change what the caller receives; made is used whatever the
    // comparison says.
    if (provider->usingCachedItem()) {
      kr::Ref<const _QBBundleProvider> uncached = _QBBundleProvider::initWithURL(url, false);
      kr::Ref<QBRegistrationInfo> scratch = kr::Ref<QBRegistrationInfo>(
          static_cast<QBRegistrationInfo*>(const_cast<RZObject*>(request->mutableCopy().get())));
      kr::Ref<KRMutableDictionaryRef> correct = _QBCreateRegistrationDataForDirectoryNode(
          context, scratch.get(), url, uncached.get(), node.get(), installationDictionary, nullptr);
      validateCachedRegistrationData(made, correct, url);
    }
    result = kr::Ref<KRDictionaryRef>(made.get());
  }

  // result may be immutable, so the last entries go into a mutable copy.
  kr::Ref<KRMutableDictionaryRef> finished = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, result));
  // The link framework does not exist here: no bundle is link-enabled.
  KRDictionarySetValue(finished, KRSTR("_QBIsLinkEnabled"), kKRBooleanFalse);
  // Both keys are removed first because they may come from the bundle's own dictionary; after this
  // they are present only if addManagedApplicationPersonas sets them.
  KRDictionaryRemoveValue(finished, KRSTR("bundlePersonas"));
  KRDictionaryRemoveValue(finished, KRSTR("_QBUsesSystemPersona"));
  // For a wrapper the identifier in the dictionary is that of the wrapped bundle, while url is
  // still the wrapper's, so a managed application is looked up by that pair.
  addManagedApplicationPersonas(finished.get(), request, url);
  return kr::Ref<KRDictionaryRef>(finished.get());
}

kr::Ref<KRDictionaryRef> _QBCreateRegistrationData(QBContext* context, const QBRegistrationInfo* request, KRURLRef url,
                                                   KRDictionaryRef installationDictionary,
                                                   kr::Ref<KRArrayRef>* childItemsOut) {
  // Cleared before the first return, so a caller that reuses its variable does not keep the list
  // of an earlier item.
  if (childItemsOut) *childItemsOut = nullptr;
  if (!request) return nullptr;
  // The check needs a context, a database and its access context, and is passed over when one of
  // them is missing.
  if (context && context->db && context->db->accessContext())
    _VXStoreAccessContextAssertReading(context->db->accessContext());
  // The request is the caller's own copy, updated in place (see the header).
  auto* mutableRequest = const_cast<QBRegistrationInfo*>(request);
  switch (request->action) {
    case kQBRegistrationActionRegisterBundle:
    case kQBRegistrationActionRegisterPlugin:
      return _QBCreateRegistrationDataForBundle(context, mutableRequest, url, installationDictionary, childItemsOut);
    case kQBRegistrationActionRegisterSystemLibrary: {
      KRTypeRef identifier =
          installationDictionary ? KRDictionaryGetValue(installationDictionary, KRSTR("KRBundleIdentifier")) : nullptr;
      // A system library is named by the install dictionary's identifier and not by url. Without a
      // string there is no library to look for.
      if (!isString(identifier)) return nullptr;
      kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      KRDictionarySetValue(info, KRSTR("KRBundleIdentifier"), identifier);
      kr::Ref<KRStringRef> path = _QBPathForBundleLibraryIdentifier(static_cast<KRStringRef>(identifier));
      kr::Ref<KRURLRef> library = path ? urlForPath(std::string(kr::utf8(path)), true) : nullptr;
      // There is no bundle here, hence no provider, and the library's folder comes from its
      // identifier. The flag is true, where a bundle's own "Library" folder is added with false.
      _QBAddBundleLibraryInfo(context, library, nullptr, mutableRequest, info, true, nullptr);
      return kr::Ref<KRDictionaryRef>(info.get());
    }
    default:
      // Other actions have no registration data, and the caller gets nil.
      return nullptr;
  }
}

namespace {

void installRegistrationData() {
  // Nodes open their bundles through base's bundle operations; naming them
  // here links their installer wherever registration data is linked.
  (void)Quaybell::BundleReading::platformBundleObjects();
  // The installed table is copied first and one entry is set in it, so the normalisation that
  // installPluginNormalisation puts into the same table survives, whichever of the two runs first.
  Quaybell::BundleReadingServices bodies = Quaybell::Hooks<Quaybell::BundleReadingServices>::get();
  bodies._QBCreateRegistrationData = &_QBCreateRegistrationData;
  Quaybell::Hooks<Quaybell::BundleReadingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installRegistrationData() {
  ::installRegistrationData();
}
