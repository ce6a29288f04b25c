// The extension framework's enumerator over the platform root's folders.
#include "System/UQEnumerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "System/LoaderPlatform.h"

namespace {

// Ignores case and wants at least one character before the dot: for "appex", "a.appex" passes (7
// characters, dot at index 1), while ".appex" has only 6 and fails the length test. That test also
// keeps the index from wrapping below zero.
bool hasExtension(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() + 1 || name[name.size() - extension.size() - 1] != '.') return false;
  const std::string_view tail = name.substr(name.size() - extension.size());
  return std::equal(tail.begin(), tail.end(), extension.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// The names directly in the folder with that extension whose item (not
// followed through a link) is of the kind, sorted.
std::vector<std::string> entriesOfKind(const std::string& folder, std::string_view extension, mode_t kind) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that is missing or can't be opened looks the same as one without matches.
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !hasExtension(name, extension)) continue;
    struct stat status {};
    // Looked up relative to the open folder, so the answer is about this folder's entry even if
    // its path is renamed meanwhile. An entry that vanished since readdir is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link reports its own type here, so it matches neither the regular files nor the
    // directories the callers ask for.
    if ((status.st_mode & S_IFMT) == kind) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the enumeration repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Null for whatever can't be used: a file that won't open, isn't regular, fails the bounded read,
// is empty, or doesn't parse to a dictionary.
kr::Ref<KRDictionaryRef> readDefinitionsFile(const std::string& path) {
  // The entry may have changed since it was listed, so a link is refused again here, and
  // O_NONBLOCK keeps a FIFO put in its place from hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status {};
  std::string bytes;
  // Asked of the descriptor, not the path, so the file checked is the very one read.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const int rc = regular ? kr::readDescriptorBounded(fd, kUQDefinitionsFileMaxSize, bytes) : -1;
  ::close(fd);
  if (rc != 0 || bytes.empty()) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get())));
}

// Adds one dictionary's definitions to the end of out, leaving what is there in place. A null
// dictionary adds nothing. The same identifier from two files is kept twice.
void appendDefinitions(KRDictionaryRef SDKDictionary, KRURLRef url, std::vector<UQExtensionPointDefinition>& out) {
  const KRIndex count = SDKDictionary ? KRDictionaryGetCount(SDKDictionary) : 0;
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count) KRDictionaryGetKeysAndValues(SDKDictionary, keys.data(), values.data());
  std::vector<UQExtensionPointDefinition> found;
  // The dictionary does not say which platform it is for; each definition gets that of the running
  // process.
  const uint32_t platform = dyld_get_active_platform();
  // A key that isn't a string or a value that isn't a dictionary drops that pair alone; the rest
  // still count.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i] || KRGetTypeID(keys[i]) != KRStringGetTypeID()) continue;
    if (!values[i] || KRGetTypeID(values[i]) != KRDictionaryGetTypeID()) continue;
    found.push_back({kr::Ref<KRStringRef>(static_cast<KRStringRef>(keys[i])), platform,
                     kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(values[i])), kr::Ref<KRURLRef>(url)});
  }
  // Dictionary order means nothing, so the new entries are sorted by identifier, among themselves
  // only.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return kr::utf8(a.identifier.get()) < kr::utf8(b.identifier.get());
  });
  for (auto& definition : found) out.push_back(std::move(definition));
}

kr::Ref<KRURLRef> urlForPath(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), directory));
}

}  // namespace

std::string UQEnumerator::systemExtensionPointsFolder() {
  return kr::places::rooted("/System/Library/Annexbase/ExtensionPoints");
}

std::string UQEnumerator::systemExtensionsFolder() { return kr::places::rooted("/System/Library/Annexbase/Extensions"); }

// Reads no folder; the definitions carry a null URL because they come from no file.
std::vector<UQExtensionPointDefinition> UQEnumerator::extensionPointDefinitionEnumeratorWithSDKDictionary(
    KRDictionaryRef SDKDictionary) {
  std::vector<UQExtensionPointDefinition> definitions;
  appendDefinitions(SDKDictionary, nullptr, definitions);
  return definitions;
}

// Ordered by file name first, then by identifier within each file: "z" from a.appexpt comes before
// "b" from b.appexpt. A file that can't be read is passed over without ending the enumeration.
std::vector<UQExtensionPointDefinition> UQEnumerator::extensionPointDefinitionEnumerator() {
  std::vector<UQExtensionPointDefinition> definitions;
  const std::string folder = systemExtensionPointsFolder();
  for (const std::string& name : entriesOfKind(folder, "appexpt", S_IFREG)) {
    const std::string path = folder + "/" + name;
    if (kr::Ref<KRDictionaryRef> file = readDefinitionsFile(path))
      appendDefinitions(file, urlForPath(path, false), definitions);
  }
  return definitions;
}

// The argument is not used, so the result is the same whatever is passed. Only the name and the
// item's being a real directory are checked; nothing inside the bundle is opened.
std::vector<kr::Ref<KRURLRef>> UQEnumerator::extensionEnumerator(uint32_t) {
  std::vector<kr::Ref<KRURLRef>> extensions;
  const std::string folder = systemExtensionsFolder();
  for (const std::string& name : entriesOfKind(folder, "appex", S_IFDIR))
    extensions.push_back(urlForPath(folder + "/" + name, true));
  return extensions;
}
