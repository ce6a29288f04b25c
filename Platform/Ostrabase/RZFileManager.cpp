// The file manager: standard folders, making and removing items, folder
// contents and relationships.
#include "Ostrabase/RZFileManager.h"

#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/KRRandom.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZClass.h"
#include "RZFileErrors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

const KRStringRef RZFilePosixPermissions = KRSTR("RZFilePosixPermissions");

RZ_REGISTER_CLASS(RZFileManager, RZObject);

namespace {

using rz::files::setPOSIXError;

bool pathOf(KRURLRef url, std::string& out) {
  char buf[PATH_MAX + 1];
  if (!url || !KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(buf), sizeof buf)) return false;
  out = buf;
  return true;
}

kr::Ref<KRURLRef> directoryURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), TRUE));
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Makes one folder with the mode (exactly, when given). 0 or a Linux errno.
int makeFolder(const std::string& path, const mode_t* mode) {
  if (::mkdir(path.c_str(), mode ? (*mode & 07777) : 0777) != 0) return errno;
  if (mode && ::chmod(path.c_str(), *mode & 07777) != 0) return errno;
  return 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and the missing ones above it (those with the default
// mode). 0 or a Linux errno.
int makeFolders(const std::string& path, const mode_t* mode) {
  std::vector<std::string> missing;
  std::string p = path;
  struct stat st;
  while (p != "/" && !isFolder(p)) {
    if (::stat(p.c_str(), &st) == 0) return ENOTDIR;  // something that is no folder is in the way
    missing.push_back(p);
    p = parentOf(p);
  }
  for (size_t i = missing.size(); i-- > 0;) {
    int rc = makeFolder(missing[i], i == 0 ? mode : nullptr);
    if (rc == EEXIST && isFolder(missing[i])) continue;  // made by someone else meanwhile
    if (rc != 0) return rc;
  }
  return 0;
}

// Makes a new folder (mode 0700) with a name of its own inside the folder
// open at `at`; 0 and the name, or a Linux errno.
int makeUniqueFolder(int at, std::string& name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[8];
    if (int rc = kr::randomBytes(random)) return rc;
    name = ".RZItemReplacement.";
    for (uint8_t r : random) name += kLetters[r % (sizeof kLetters - 1)];
    if (::mkdirat(at, name.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The user's own folder inside the volume's shared ".TemporaryItems". The
// volume's root may be writable by anyone, so the shared folder is used only
// when it is root's, sticky (nobody can rename or remove what others keep in
// it) and on the volume, and then only through the user's own private folder
// "uid-<euid>" in it; both are checked on descriptors opened without
// following links. Only root makes the shared folder: one made by another
// user would be refused.
kr::FileDescriptor openVolumeItemsFolder(const std::string& mount, dev_t device, std::string& path) {
  kr::FileDescriptor volume(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (volume.get() < 0) return volume;
  struct stat seen {};
  kr::FileDescriptor shared =
      kr::openOwnedFolder(volume.get(), ".TemporaryItems", 0, 01777, ::geteuid() == 0, &seen);
  if (shared.get() < 0 || !(seen.st_mode & S_ISVTX) || seen.st_dev != device) return kr::FileDescriptor();
  const std::string own = "uid-" + std::to_string(::geteuid());
  kr::FileDescriptor mine = kr::openOwnedFolder(shared.get(), own, ::geteuid(), 0700, true, &seen);
  if (mine.get() < 0 || seen.st_dev != device) return kr::FileDescriptor();
  path = (mount == "/" ? std::string() : mount) + "/.TemporaryItems/" + own;
  return mine;
}

// A private folder for replacing the item at `path`, on the item's volume so
// that a rename can move the result into place: in the temporary folder when
// it is on that volume, else in the user's own folder in the volume's
// ".TemporaryItems", else beside the item. 0 or a Linux errno.
int makeReplacementFolder(const std::string& path, std::string& out) {
  std::string folder = isFolder(path) ? path : parentOf(path);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return errno;
  std::vector<std::pair<kr::FileDescriptor, std::string>> bases;
  std::string tmp = kr::places::temporaryDirectory();
  kr::FileDescriptor tmpFD(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat ts;
  if (tmpFD.get() >= 0 && ::fstat(tmpFD.get(), &ts) == 0 && ts.st_dev == st.st_dev)
    bases.emplace_back(std::move(tmpFD), tmp);
  kr::Ref<KRURLRef> folderURL = directoryURL(folder);
  KRTypeRef mount = nullptr;
  if (KRURLCopyResourcePropertyForKey(folderURL, _kKRURLVolumeMountPointStringKey, &mount, nullptr) && mount) {
    std::string m(kr::utf8(static_cast<KRStringRef>(mount)));
    KRRelease(mount);
    std::string items;
    if (kr::FileDescriptor fd = openVolumeItemsFolder(m, st.st_dev, items); fd.get() >= 0)
      bases.emplace_back(std::move(fd), items);
  }
  int rc = 0;
  kr::FileDescriptor beside(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (beside.get() >= 0)
    bases.emplace_back(std::move(beside), folder);
  else
    rc = errno;
  for (const auto& [fd, base] : bases) {
    std::string name;
    rc = makeUniqueFolder(fd.get(), name);
    if (rc == 0) {
      out = base + "/" + name;
      return 0;
    }
  }
  return rc;
}

}  // namespace

kr::Ref<RZFileManager> RZFileManager::make() { return kr::Ref<RZFileManager>::adopt(new RZFileManager); }

RZFileManager* RZFileManager::defaultManager() {
  static RZFileManager* shared = make().leak();  // lives for the process
  return shared;
}

kr::Ref<KRArrayRef> RZFileManager::URLsForDirectory(KRSearchPathDirectory directory,
                                                    KRSearchPathDomainMask domains) const {
  kr::Ref<KRMutableArrayRef> urls = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& p : kr::places::searchPaths(directory, domains, true))
    if (kr::Ref<KRURLRef> u = directoryURL(p)) KRArrayAppendValue(urls, u.get());
  return urls;
}

kr::Ref<KRURLRef> RZFileManager::URLForDirectory(KRSearchPathDirectory directory, KRSearchPathDomainMask domain,
                                                 KRURLRef appropriateForURL, bool create,
                                                 kr::Ref<const RZError>* error) const {
  if (error) error->reset();
  if (directory == kKRItemReplacementDirectory) {
    std::string path, made;
    if (!pathOf(appropriateForURL, path)) {
      setPOSIXError(error, EINVAL, appropriateForURL, "An item-replacement folder needs the URL of a local item");
      return nullptr;
    }
    if (int rc = makeReplacementFolder(path, made)) {
      setPOSIXError(error, rc, appropriateForURL);
      return nullptr;
    }
    return directoryURL(made);
  }
  std::vector<std::string> paths = kr::places::searchPaths(directory, domain, true);
  if (paths.empty()) {
    setPOSIXError(error, ENOENT, nullptr, "No such standard folder in this domain");
    return nullptr;
  }
  kr::Ref<KRURLRef> url = directoryURL(paths[0]);
  if (create) {
    if (int rc = makeFolders(paths[0], nullptr)) {
      setPOSIXError(error, rc, url);
      return nullptr;
    }
  }
  return url;
}

bool RZFileManager::createDirectoryAtURL(KRURLRef url, bool withIntermediateDirectories, KRDictionaryRef attributes,
                                         kr::Ref<const RZError>* error) const {
  if (error) error->reset();
  std::string path;
  if (!pathOf(url, path)) {
    setPOSIXError(error, EINVAL, url);
    return false;
  }
  mode_t mode = 0;
  const mode_t* modePtr = nullptr;
  if (attributes) {
    auto n = static_cast<KRNumberRef>(KRDictionaryGetValue(attributes, RZFilePosixPermissions));
    int64_t v = 0;
    if (n && KRGetTypeID(n) == KRNumberGetTypeID() && KRNumberGetValue(n, kKRNumberSInt64Type, &v) && v >= 0 &&
        v <= 07777) {
      mode = mode_t(v);
      modePtr = &mode;
    }
  }
  int rc = withIntermediateDirectories ? makeFolders(path, modePtr) : makeFolder(path, modePtr);
  if (rc != 0) {
    setPOSIXError(error, rc, url);
    return false;
  }
  return true;
}

kr::Ref<KRArrayRef> RZFileManager::contentsOfDirectoryAtURL(KRURLRef url, KRArrayRef keys,
                                                            RZDirectoryEnumerationOptions options,
                                                            kr::Ref<const RZError>* error) const {
  if (error) error->reset();
  KRURLEnumeratorOptions walk = kKRURLEnumeratorDefaultBehavior;
  if (options & RZDirectoryEnumerationSkipsHiddenFiles) walk |= kKRURLEnumeratorSkipInvisibles;
  kr::Ref<KRURLEnumeratorRef> e = kr::adopt(KRURLEnumeratorCreateForDirectoryURL(nullptr, url, walk, keys));
  if (!e) {
    setPOSIXError(error, EINVAL, url);
    return nullptr;
  }
  kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (;;) {
    KRURLRef item = nullptr;
    KRErrorRef failure = nullptr;
    KRURLEnumeratorResult r = KRURLEnumeratorGetNextURL(e, &item, &failure);
    if (r == kKRURLEnumeratorEnd) return items;
    if (r == kKRURLEnumeratorError) {
      if (error) *error = kr::Ref<const RZError>(failure);
      return nullptr;
    }
    KRArrayAppendValue(items, item);
  }
}

bool RZFileManager::getRelationship(RZURLRelationship* outRelationship, KRURLRef directoryURL, KRURLRef otherURL,
                                    kr::Ref<const RZError>* error) const {
  if (error) error->reset();
  std::string dir, other;
  if (!pathOf(directoryURL, dir) || !pathOf(otherURL, other)) {
    setPOSIXError(error, EINVAL, pathOf(directoryURL, dir) ? otherURL : directoryURL);
    return false;
  }
  struct stat ds, os;
  if (::stat(dir.c_str(), &ds) != 0) {
    setPOSIXError(error, errno, directoryURL);
    return false;
  }
  if (::lstat(other.c_str(), &os) != 0) {
    setPOSIXError(error, errno, otherURL);
    return false;
  }
  RZURLRelationship r = RZURLRelationship::other;
  if (ds.st_dev == os.st_dev && ds.st_ino == os.st_ino)
    r = RZURLRelationship::same;
  else if (kr::paths::isInsideResolved(kr::paths::resolvePath(dir), kr::paths::resolvePath(other), false))
    r = RZURLRelationship::contains;
  if (outRelationship) *outRelationship = r;
  return true;
}

bool RZFileManager::removeItemAtURL(KRURLRef url, kr::Ref<const RZError>* error) const {
  if (error) error->reset();
  std::string path;
  if (!pathOf(url, path)) {
    setPOSIXError(error, EINVAL, url);
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    setPOSIXError(error, errno, url);
    return false;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links, never follows them
  if (ec) {
    setPOSIXError(error, ec.value(), url);
    return false;
  }
  return true;
}

kr::Ref<KRURLRef> RZFileManager::temporaryDirectory() const { return directoryURL(kr::places::temporaryDirectory()); }

kr::Ref<KRStringRef> RZFileManager::stringWithFileSystemRepresentation(const char* path, size_t length) const {
  if (!path || std::string_view(path, length).find('\0') != std::string_view::npos) return nullptr;
  return kr::makeString(std::string_view(path, length));
}

kr::Ref<RZDirectoryEnumerator> RZFileManager::enumeratorAtURL(KRURLRef url, KRArrayRef keys,
                                                              RZDirectoryEnumerationOptions options,
                                                              RZDirectoryEnumerator::ErrorHandler errorHandler) const {
  return RZDirectoryEnumerator::make(url, keys, options, std::move(errorHandler));
}
