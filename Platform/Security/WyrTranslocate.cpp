// Application translocation: the default facility, which never translocates,
// and the copying facility chosen by QB_TRANSLOCATION=copy.
#include "Security/WyrTranslocate.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "StatusError.h"

namespace {

namespace fs = std::filesystem;

constexpr OSStatus kParamErr = -50;
constexpr OSStatus kNotFoundErr = -43;
constexpr OSStatus kIOErr = -36;
constexpr const char* kRegistrySuffix = ".qbtranslocation-original";

// The environment is asked on each call, and any value other than exactly "copy" leaves
// translocation off.
bool copying() {
  const char* value = kr::environment::value("QB_TRANSLOCATION");
  return value && std::string_view(value) == "copy";
}

Boolean fail(OSStatus status, KRErrorRef* error) {
  (void)sec::reportStatus(status, error);
  return false;
}

KRURLRef failURL(OSStatus status, KRErrorRef* error) {
  (void)sec::reportStatus(status, error);
  return nullptr;
}

void succeed(KRErrorRef* error) {
  if (error) *error = nullptr;
}

// Accepts absolute paths only and tidies them without touching the disk: "/a/b/../c" becomes
// "/a/c", and symbolic links are not followed.
std::optional<std::string> pathOf(KRURLRef url) {
  if (!url) return std::nullopt;
  KRStringRef raw = KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle);
  if (!raw) return std::nullopt;
  std::string path(kr::utf8(raw));
  KRRelease(raw);
  if (path.empty() || path.front() != '/') return std::nullopt;
  return fs::path(path).lexically_normal().string();
}

KRURLRef urlOf(const fs::path& path, bool directory) {
  // Drops trailing slashes but keeps a lone "/", which would otherwise become empty.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return KRURLCreateWithFileSystemPath(nullptr, kr::makeString(text).get(), kKRURLPOSIXPathStyle, directory);
}

std::optional<fs::path> translocationFolder() {
  std::optional<std::string> runtime = kr::places::runtimeDirectory(::geteuid());
  if (!runtime) return std::nullopt;
  return fs::path(*runtime) / "AppTranslocation";
}

// Compares names only and means strictly inside. For the folder "/r", "/r/x" gives "x" and passes,
// "/r" gives "." and "/q" gives "../q", and both fail.
bool isInside(const fs::path& path, const fs::path& folder) {
  const fs::path rest = path.lexically_relative(folder);
  return !rest.empty() && rest != "." && *rest.begin() != "..";
}

// The entry lies beside the copy, not in it, so the copied folder keeps its exact contents:
// "/t/Foo.app" is recorded in "/t/Foo.app.qbtranslocation-original".
fs::path registryOf(const fs::path& root) { return fs::path(root.string() + kRegistrySuffix); }

std::optional<std::string> readRegistry(const fs::path& root) {
  std::ifstream in(registryOf(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::string original((std::istreambuf_iterator<char>(in)), {});
  // An empty or relative entry counts as none, so callers can rely on an absolute original.
  if (original.empty() || original.front() != '/') return std::nullopt;
  return original;
}

// The translocation root holding the path (the path or one of its parents
// with a registry entry), and the original folder it stands for.
std::optional<std::pair<fs::path, std::string>> rootOf(const fs::path& path) {
  // Walks upwards from the path itself, so the nearest recorded folder wins.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (std::optional<std::string> original = readRegistry(p)) return std::make_pair(p, *original);
    // The parent of "/" is "/" again; without this break the loop would not end.
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

bool writeRegistry(const fs::path& root, const std::string& original) {
  const fs::path file = registryOf(root);
  // Writing beside the entry and renaming over it means a reader finds the old text or the whole
  // new one, not half of it. The inner block closes the stream before the rename.
  const fs::path temporary = file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << original;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  return !ec;
}

// Copies the folder at source to root (made anew) and records where it came from.
bool copyInto(const fs::path& source, const fs::path& root, const std::string& original) {
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  // Links are copied as links, so the copy does not pull in what they point to.
  fs::copy(source, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(root, ec);
    return false;
  }
  // The entry is written last. Without it the copy would not be recognised as translocated and its
  // origin would be lost, so the copy is removed on failure.
  if (!writeRegistry(root, original)) {
    fs::remove_all(root, ec);
    return false;
  }
  return true;
}

}  // namespace

// Requires options to be non-null and starts no listener.
Boolean WyrTranslocateStartListeningWithOptions(KRDictionaryRef options, KRErrorRef* error) {
  if (!options) return fail(kParamErr, error);
  succeed(error);
  return true;
}

Boolean WyrTranslocateIsTranslocatedURL(KRURLRef url, bool* isTranslocated, KRErrorRef* error) {
  std::optional<std::string> path = pathOf(url);
  if (!path || !isTranslocated) return fail(kParamErr, error);
  *isTranslocated = copying() && rootOf(*path).has_value();
  succeed(error);
  return true;
}

KRURLRef WyrTranslocateCreateSecureDirectoryForURL(KRURLRef url, KRURLRef destination, KRErrorRef* error) {
  std::optional<std::string> path = pathOf(url);
  if (!path || destination) return failURL(kParamErr, error);
  std::error_code ec;
  if (!fs::exists(*path, ec)) return failURL(kNotFoundErr, error);
  succeed(error);
  // With copying off, or for a path already in a translocated folder, the caller gets its own URL
  // back, retained so that it is released like a new one.
  if (!copying() || rootOf(*path)) return static_cast<KRURLRef>(KRRetain(url));
  std::optional<fs::path> folder = translocationFolder();
  if (!folder) return failURL(kIOErr, error);
  KRUUIDRef uuid = KRUUIDCreate(nullptr);
  KRStringRef name = KRUUIDCreateString(nullptr, uuid);
  // The copy of "/Apps/Foo.app" ends up as "AppTranslocation/<UUID>/d/Foo.app" in the runtime
  // folder; the fresh UUID keeps repeated requests apart.
  const fs::path root = *folder / std::string(kr::utf8(name)) / "d";
  KRRelease(name);
  KRRelease(uuid);
  const fs::path original(*path);
  fs::create_directories(root, ec);
  if (ec || !copyInto(original, root / original.filename(), (original).string())) {
    // Removes the whole UUID folder, not just "d", so that no empty shell is left behind.
    fs::remove_all(root.parent_path(), ec);
    return failURL(kIOErr, error);
  }
  return urlOf(root / original.filename(), true);
}

KRURLRef WyrTranslocateCreateGeneric(KRURLRef url, KRURLRef destination, KRErrorRef* error) {
  std::optional<std::string> path = pathOf(url);
  std::optional<std::string> target = pathOf(destination);
  if (!path || !target) return failURL(kParamErr, error);
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) return failURL(kNotFoundErr, error);
  succeed(error);
  if (!copying()) return static_cast<KRURLRef>(KRRetain(url));
  // The same original at the same target is the mount made before.
  if (readRegistry(*target) == *path && fs::is_directory(*target, ec)) return urlOf(*target, true);
  // Old contents must go first: fs::copy without an overwrite option fails on files that already
  // exist, and stale files would mix with the new ones.
  fs::remove_all(*target, ec);
  if (!copyInto(*path, *target, *path)) return failURL(kIOErr, error);
  return urlOf(*target, true);
}

KRURLRef WyrTranslocateCreateOriginalPathForURL(KRURLRef url, KRErrorRef* error) {
  std::optional<std::string> path = pathOf(url);
  if (!path) return failURL(kParamErr, error);
  succeed(error);
  if (!copying()) return static_cast<KRURLRef>(KRRetain(url));
  std::optional<std::pair<fs::path, std::string>> root = rootOf(*path);
  if (!root) return static_cast<KRURLRef>(KRRetain(url));
  const fs::path rest = fs::path(*path).lexically_relative(root->first);
  // With "/t/Foo.app" standing for "/Apps/Foo.app", "/t/Foo.app/bin/x" maps to
  // "/Apps/Foo.app/bin/x". The root itself gives ".", which is handled apart to avoid a path
  // ending in "/.".
  const fs::path original = rest == "." ? fs::path(root->second) : fs::path(root->second) / rest;
  std::error_code ec;
  // The original may be gone by now; it is then described as a non-folder, and the URL is still
  // returned.
  return urlOf(original, fs::is_directory(original, ec));
}

Boolean WyrTranslocateDeleteSecureDirectory(KRURLRef url, KRErrorRef* error) {
  std::optional<std::string> path = pathOf(url);
  if (!path) return fail(kParamErr, error);
  succeed(error);
  if (!copying()) return true;
  // A URL anywhere inside a copy selects the whole copy for removal.
  std::optional<std::pair<fs::path, std::string>> root = rootOf(*path);
  std::optional<std::string> runtime = kr::places::runtimeDirectory(::geteuid());
  // Only copies inside the runtime folder are ever removed.
  if (!root || !runtime || !isInside(root->first, fs::path(*runtime).lexically_normal())) return fail(kParamErr, error);
  std::error_code ec;
  fs::remove_all(root->first, ec);
  fs::remove(registryOf(root->first), ec);
  // A standard translocation's "<UUID>/d/<name>" goes with its UUID folder.
  std::optional<fs::path> folder = translocationFolder();
  const fs::path d = root->first.parent_path();
  // Both the "d" name and the grandparent are checked, so a copy made by
  // WyrTranslocateCreateGeneric elsewhere in the runtime folder loses only itself and its entry,
  // not the folder around it.
  if (folder && d.filename() == "d" && d.parent_path().parent_path() == folder->lexically_normal())
    fs::remove_all(d.parent_path(), ec);
  return true;
}

void WyrTranslocateAppLaunchCheckin(pid_t) {}
