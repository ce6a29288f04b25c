// Bundle layout, executable facts and the resources hash.
#include "Security/CodeResources.h"

#include "PlistAccess.h"
#include "Security/PrivateFiles.h"

#include "Kelvane/KRFileDescriptor.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sec {

namespace {

// Describes a bundle folder and reduces its contents to one hash. bundleLayout finds where the
// parts lie, and mainExecutableOfBundle takes that layout, reads the executable's name from
// Info.plist and checks that the file is there. Apart from these, elfArchitecture and
// hashDescriptor read facts from an open file without moving its offset. hashBundleResources walks
// the folder with collect, sorts what it found and feeds names, kinds and contents into a single
// SHA-256. The one state kept between calls is the remembered executable name, guarded by its own
// lock.
constexpr int kMaxDepth = 64;
// Counts files and links, not folders. Once this many are collected, meeting one more entry of
// whatever type fails the walk.
constexpr size_t kMaxEntries = 100000;

bool isKindAt(int folder, const char* path, mode_t kind) {
  // O_PATH only locates the file, so the test needs no read permission on it and opening a device
  // or FIFO has no side effect.
  int fd = openBeneath(folder, path, O_PATH);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
  ::close(fd);
  return ok;
}

bool isFolderAt(int folder, const char* path) { return isKindAt(folder, path, S_IFDIR); }
bool isFileAt(int folder, const char* path) { return isKindAt(folder, path, S_IFREG); }

struct Entry {
  std::string path;
  char kind;  // 'f', 'x' or 'l'
};

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// Collects the entries below folder (opened by the caller, owned here).
bool collect(int folder, const std::string& prefix, std::string_view skip, int depth, std::vector<Entry>& out,
             OSStatus* status) {
  // From here the DIR owns the descriptor and closes it on each return. When fdopendir fails it
  // has taken nothing, hence the explicit close in that branch.
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(folder));
  if (!dir) {
    ::close(folder);
    *status = errWyrCSBadResource;
    return false;
  }
  while (dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = prefix.empty() ? std::string(e->d_name) : prefix + "/" + e->d_name;
    // Paths are relative to the top folder, so this leaves out just the signature folder named by
    // the caller (say "Contents/_CodeSignature") with all below it; a folder of the same name
    // elsewhere is still collected.
    if (path == skip) continue;
    struct stat st;
    // Without AT_SYMLINK_NOFOLLOW a link would be recorded as the thing it points to, and the link
    // case below would never be reached.
    if (::fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *status = errWyrCSBadResource;
      return false;
    }
    if (out.size() >= kMaxEntries) {
      *status = errWyrCSBadBundleFormat;
      return false;
    }
    // Folders are walked but not recorded, so an empty folder leaves no trace in the hash. The top
    // folder has depth 0: 64 nested levels pass and a folder in the 64th level fails. Each level
    // keeps its descriptor open while its children are read.
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) {
        *status = errWyrCSBadBundleFormat;
        return false;
      }
      int sub = ::openat(dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The recursive call owns sub even when it fails, and has already set *status then; only a
      // failed openat needs a status here.
      if (sub < 0 || !collect(sub, path, skip, depth + 1, out, status)) {
        if (sub < 0) *status = errWyrCSBadResource;
        return false;
      }
    } else if (S_ISREG(st.st_mode)) {
      // One execute bit for user, group or other is enough for 'x'. Since the kind is hashed,
      // setting or clearing the last such bit changes the result, while other permission changes
      // do not.
      out.push_back({std::move(path), (st.st_mode & 0111) ? 'x' : 'f'});
    } else if (S_ISLNK(st.st_mode)) {
      out.push_back({std::move(path), 'l'});
    } else {
      *status = errWyrCSBadBundleFormat;
      return false;
    }
  }
  return true;
}

}  // namespace

// A folder named "Contents" selects the deep layout, giving "Contents/_CodeSignature",
// "Contents/HaldenOS" and "Contents/Info.plist". infoPlist is set only if that file exists as a
// regular file, so callers test it for emptiness.
BundleLayout bundleLayout(int bundleFolder) {
  BundleLayout layout;
  bool deep = isFolderAt(bundleFolder, "Contents");
  std::string base = deep ? "Contents/" : "";
  layout.signatureFolder = base + "_CodeSignature";
  layout.executablesFolder = deep ? "Contents/HaldenOS" : "";
  std::string info = base + "Info.plist";
  if (isFileAt(bundleFolder, info.c_str())) layout.infoPlist = info;
  return layout;
}

namespace {

// The executable name of the Info.plist last read, by the file's identity. A
// bundle's code is made once per architecture asked for, each time reading
// the same Info.plist; a file that is not the same one (another inode, size,
// modification or change time) is read again.
struct ExecutableNameMemo {
  std::mutex lock;  // guards the fields below; nothing nests inside (the name is read outside it)
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  std::optional<std::string> name;

  static bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
  // Nothing matches until the first remember. Comparing the change time as well catches a rewrite
  // that keeps the size and sets the old modification time back.
  bool matches(const struct stat& st) const {
    return known && st.st_dev == device && st.st_ino == inode && st.st_size == size && same(st.st_mtim, modified) &&
           same(st.st_ctim, changed);
  }
  void remember(const struct stat& st, std::optional<std::string> found) {
    known = true;
    device = st.st_dev, inode = st.st_ino, size = st.st_size, modified = st.st_mtim, changed = st.st_ctim;
    name = std::move(found);
  }
};

// The KRBundleExecutable string of the Info.plist (none when it has none or
// does not parse as a binary or XML dictionary).
std::optional<std::string> executableNameIn(int bundleFolder, const std::string& infoPlist) {
  // One slot for the whole process: asking about two bundles in turn replaces the name each time
  // and reads both files again.
  static ExecutableNameMemo memo;
  kr::FileDescriptor fd(bundleFolder == AT_FDCWD
                            ? ::openat(bundleFolder, infoPlist.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                            : openBeneath(bundleFolder, infoPlist.c_str(), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  {
    std::lock_guard<std::mutex> guard(memo.lock);
    // The name is copied while the lock is held. It may be an empty optional, since a file without
    // a usable name is remembered too.
    if (memo.matches(st)) return memo.name;
  }
  struct stat read;
  auto bytes = readDescriptorBounded(fd.get(), kMaxInfoPlistSize, &read);
  // A failed read returns before remember, so it is tried again at the next call.
  if (!bytes) return std::nullopt;
  auto info = plist::parseDictionary(*bytes);
  auto name = plist::string(info.get(), "KRBundleExecutable");
  std::optional<std::string> found = name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
  std::lock_guard<std::mutex> guard(memo.lock);
  // Stores the status that came with the bytes, not the earlier st, so that the name is tied to
  // the file state reported by the read.
  memo.remember(read, found);
  return found;
}

}  // namespace

// Returns a path relative to the bundle, such as "Contents/HaldenOS/Editor" for the name "Editor".
// An empty result has two meanings: with *missing false the bundle names no executable, with
// *missing true it names one that is unusable or absent.
std::string mainExecutableOfBundle(int bundleFolder, const BundleLayout& layout, bool* missing) {
  *missing = false;
  if (layout.infoPlist.empty()) return {};
  const std::optional<std::string> name = executableNameIn(bundleFolder, layout.infoPlist);
  if (!name || name->empty()) return {};
  std::string path = layout.executablesFolder.empty() ? std::string(*name) : layout.executablesFolder + "/" + std::string(*name);
  // The name must be a single path component, so that it cannot lead out of the executables
  // folder.
  if (name->find('/') != std::string_view::npos || *name == "." || *name == ".." ||
      !isFileAt(bundleFolder, path.c_str())) {
    *missing = true;
    return {};
  }
  return path;
}

// Empty for a file that is shorter than 20 bytes or lacks the ELF magic. Twenty bytes reach just
// past e_machine, which lies at offsets 18 and 19 in both the 32-bit and 64-bit headers.
std::string elfArchitecture(int fd) noexcept {
  unsigned char header[20];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, ELFMAG, SELFMAG) != 0)
    return {};
  bool little = header[EI_DATA] == ELFDATA2LSB;
  bool is64 = header[EI_CLASS] == ELFCLASS64;
  // The field is in the file's own byte order: bytes 3E 00 in a little-endian file give 62, which
  // is EM_X86_64.
  unsigned machine = little ? header[18] | header[19] << 8 : header[18] << 8 | header[19];
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "i386";
    case EM_ARM: return "arm";
    case EM_RISCV: return is64 ? "riscv64" : "riscv32";
    case EM_PPC64: return little ? "ppc64le" : "ppc64";
    case EM_S390: return "s390x";
    default: {
      // The field has 16 bits, so the longest text is "elf-65535", well within the buffer.
      char name[16];
      std::snprintf(name, sizeof name, "elf-%u", machine);
      return name;
    }
  }
}

std::optional<SHA256Digest> hashDescriptor(int fd) noexcept {
  Hasher hasher(kYJDigestSHA256);
  uint8_t buffer[64 * 1024];
  off_t offset = 0;
  for (;;) {
    // Reading by explicit offset starts at byte 0 wherever the caller's offset stands; after EINTR
    // the same offset is read again.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    hasher.update({buffer, static_cast<size_t>(n)});
    offset += n;
  }
  SHA256Digest out;
  if (hasher.finish(out) != kYJSuccess) return std::nullopt;
  return out;
}

std::optional<SHA256Digest> hashBundleResources(int bundleFolder, std::string_view signatureFolder,
                                                OSStatus* status) {
  *status = 0;
  // Opening "." yields a separate descriptor that collect may consume, leaving the caller's
  // bundleFolder open for the reads below.
  int top = ::openat(bundleFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    *status = errWyrCSBadResource;
    return std::nullopt;
  }
  std::vector<Entry> entries;
  if (!collect(top, "", signatureFolder, 0, entries, status)) return std::nullopt;
  // readdir gives no fixed order, so without sorting equal bundles could hash differently. The
  // comparison is by bytes: "a.b" comes before "a/b".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  Hasher seal(kYJDigestSHA256);
  for (const Entry& e : entries) {
    const char kind[2] = {e.kind, '\0'};
    // The terminating NUL is hashed too and marks where the path ends. A regular file "a/b" adds 4
    // bytes of path, 2 of kind and 32 of digest, 38 in all; changing this format changes every
    // hash.
    seal.update({reinterpret_cast<const uint8_t*>(e.path.c_str()), e.path.size() + 1});
    seal.update({reinterpret_cast<const uint8_t*>(kind), 2});
    if (e.kind == 'l') {
      char target[4096];
      ssize_t n = ::readlinkat(bundleFolder, e.path.c_str(), target, sizeof target);
      // readlinkat cuts a long target silently, so a full buffer counts as failure; 4095 bytes is
      // the longest target accepted.
      if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        *status = errWyrCSBadResource;
        return std::nullopt;
      }
      seal.update({reinterpret_cast<const uint8_t*>(target), static_cast<size_t>(n)});
      seal.update({reinterpret_cast<const uint8_t*>(""), 1});
      continue;
    }
    int fd = openBeneath(bundleFolder, e.path.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat st;
    std::optional<SHA256Digest> digest;
    // The type is checked again on the opened descriptor because the entry may have been replaced
    // since the walk; O_NONBLOCK keeps the open from waiting on a FIFO put in its place.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) digest = hashDescriptor(fd);
    if (fd >= 0) ::close(fd);
    if (!digest) {
      *status = errWyrCSBadResource;
      return std::nullopt;
    }
    seal.update(*digest);
  }
  SHA256Digest out;
  if (seal.finish(out) != kYJSuccess) {
    *status = errWyrCSInternalError;
    return std::nullopt;
  }
  return out;
}

}  // namespace sec
