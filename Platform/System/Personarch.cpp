// The persona framework's shared manager: an installed one, else the persona
// file of the effective user, else absent.
#include "System/Personarch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPOSIXErrno.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Security/PrivateFiles.h"

namespace {

// Linux has no errno of this name to convert, so the value stands here already in the numbering
// that posixErrorFromLinuxErrno yields for the three below. The int statuses in this code use that
// numbering, with 0 for success.
constexpr int kEFTYPE = 79;
constexpr int kEFBIG = kr::posixErrorFromLinuxErrno(EFBIG);
constexpr int kEPERM = kr::posixErrorFromLinuxErrno(EPERM);
constexpr int kENOENT = kr::posixErrorFromLinuxErrno(ENOENT);

std::mutex& managerLock() {
  static std::mutex lock;  // guards installedManager(); nothing nests inside
  return lock;
}

// Returns a reference to the slot itself, so hold managerLock() while reading or assigning it. A
// null slot means that no manager is installed.
std::shared_ptr<PZUserManager>& installedManager() {
  static std::shared_ptr<PZUserManager> manager;
  return manager;
}

kr::Ref<const RZError> posixError(int status) {
  return RZError::errorWithDomain(RZPOSIXErrorDomain, status, "the persona file cannot be read");
}

// Nothing here takes ownership of the result, unlike the adopted results of the Create calls, so
// use it only while the dictionary is held.
KRTypeRef valueOf(KRDictionaryRef dictionary, const char* key) {
  kr::Ref<KRStringRef> name = kr::makeString(key);
  return KRDictionaryGetValue(dictionary, name.get());
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// A missing value, a value of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string textOf(KRTypeRef value) {
  return isString(value) ? std::string(kr::utf8(static_cast<KRStringRef>(value))) : std::string();
}

// Reads one entry leniently, without ever failing. A missing or wrongly typed field leaves its
// empty default, and a Kind other than the three exact, case-sensitive words leaves all three
// flags false.
PZUserPersonaAttributes personaOf(KRDictionaryRef entry) {
  PZUserPersonaAttributes persona;
  persona.userPersonaUniqueString = textOf(valueOf(entry, "UniqueString"));
  const std::string kind = textOf(valueOf(entry, "Kind"));
  persona.isSystemPersona = kind == "System";
  persona.isPersonalPersona = kind == "Personal";
  persona.isEnterprisePersona = kind == "Enterprise";
  KRTypeRef bundles = valueOf(entry, "BundleIDs");
  if (bundles && KRGetTypeID(bundles) == KRArrayGetTypeID()) {
    const auto array = static_cast<KRArrayRef>(bundles);
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
      KRTypeRef identifier = KRArrayGetValueAtIndex(array, i);
      // Elements that are not strings are skipped one by one, so a stray number does not cost the
      // rest of the list. Order and duplicates are kept.
      if (isString(identifier)) persona.userPersonaBundleIDList.push_back(textOf(identifier));
    }
  }
  return persona;
}

// The persona file of the effective user, opened without following a link;
// -1 with errno when it cannot be.
int openPersonaFile() {
  // O_NONBLOCK keeps the open from hanging when a FIFO without a writer sits at the path;
  // trusted() then turns it down as not regular. O_NOFOLLOW covers only the last path component.
  return ::open(PZPersonaFilePath(::geteuid()).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// 0 when the open file may be trusted: a regular file of root (or of the
// user it describes) that nobody else may write.
int trusted(const struct stat& status) {
  // The type is tested first, so a directory yields kEFTYPE whatever its owner or mode. For a
  // regular file of root, mode 0644 passes while 0664 yields kEPERM because of the group write
  // bit.
  if (!S_ISREG(status.st_mode)) return kEFTYPE;
  const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
  if (!owner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kEPERM;
  return 0;
}

uint64_t mixed(uint64_t hash, uint64_t value) {
  // FNV-1a over the value's bytes: cheap, and every field moves the result.
  for (int i = 0; i < 8; ++i) hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
  return hash;
}

// Answers from the persona file of the effective user.
class PersonaFileManager final : public PZUserManager {
 public:
  // Derives the identifier from the file's metadata without reading its contents. Replacing the
  // file normally changes the inode, and writing in place changes size or times, so either moves
  // the hash. The same checks as in read() apply, and 0 is returned only on failure.
  uint64_t personaGenerationIdentifierWithError(kr::Ref<const RZError>* error) override {
    const int fd = openPersonaFile();
    struct stat status {};
    // errno is converted here, before the close below has a chance to change it.
    const int failed = fd < 0 ? kr::posixErrorFromLinuxErrno(errno)
                              : (::fstat(fd, &status) != 0 ? kr::posixErrorFromLinuxErrno(errno) : trusted(status));
    if (fd >= 0) ::close(fd);
    if (failed) {
      if (error) *error = posixError(failed);
      return 0;
    }
    // The FNV-1a 64-bit offset basis, the usual start value for the prime used in mixed().
    uint64_t hash = 0xCBF29CE484222325ULL;
    for (uint64_t field : {uint64_t(status.st_dev), uint64_t(status.st_ino), uint64_t(status.st_size),
                           uint64_t(status.st_mtim.tv_sec), uint64_t(status.st_mtim.tv_nsec),
                           uint64_t(status.st_ctim.tv_sec), uint64_t(status.st_ctim.tv_nsec)})
      hash = mixed(hash, field);
    // 0 already means failure to the caller, so a hash that happens to be 0 is reported as 1.
    return hash ? hash : 1;
  }

  // Null means failure, while a readable file without personas gives a non-null, empty list. The
  // error is written only on failure and only when the caller passed a place for it.
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> listAllPersonaAttributesWithError(
      kr::Ref<const RZError>* error) override {
    auto personas = std::make_shared<std::vector<PZUserPersonaAttributes>>();
    if (int failed = read(*personas)) {
      if (error) *error = posixError(failed);
      return nullptr;
    }
    return personas;
  }

  std::shared_ptr<const PZUserPersonaAttributes> personaAttributesForPersonaUniqueString(
      const std::string& uniqueString, kr::Ref<const RZError>* error) override {
    // The file is read afresh for each lookup, so nothing is cached between calls. When two
    // entries share a string, the first in file order wins.
    std::vector<PZUserPersonaAttributes> personas;
    int failed = read(personas);
    if (!failed) {
      for (PZUserPersonaAttributes& persona : personas)
        if (!uniqueString.empty() && persona.userPersonaUniqueString == uniqueString)
          return std::make_shared<const PZUserPersonaAttributes>(std::move(persona));
      // An unknown persona reports the same code as a file that does not exist.
      failed = kENOENT;
    }
    if (error) *error = posixError(failed);
    return nullptr;
  }

 private:
  // Checks and reads through one descriptor, so the file that passed trusted() is the file that is
  // read, even if the path is replaced meanwhile. Parsing waits until the descriptor is closed,
  // since the bytes are in memory by then.
  static int read(std::vector<PZUserPersonaAttributes>& out) {
    const int fd = openPersonaFile();
    if (fd < 0) return kr::posixErrorFromLinuxErrno(errno);
    struct stat status {};
    std::optional<std::vector<uint8_t>> bytes;
    int failed = ::fstat(fd, &status) != 0 ? kr::posixErrorFromLinuxErrno(errno) : trusted(status);
    if (!failed) {
      bytes = sec::readDescriptorBounded(fd, kPZPersonaFileMaxSize);
      if (!bytes) failed = kr::posixErrorFromLinuxErrno(errno);
    }
    ::close(fd);
    return failed ? failed : PZParsePersonaFile(*bytes, out);
  }
};

}  // namespace

// The uid is written in decimal: 501 gives /private/var/db/Personarch/501.plist, which is then
// passed through rooted().
std::string PZPersonaFilePath(uid_t uid) {
  return kr::places::rooted("/private/var/db/Personarch/" + std::to_string(uid) + ".plist");
}

// Fills out only on success and replaces what it held; on an error out is untouched. A dictionary
// without a Personas array is a success with no personas, but data that does not parse, or whose
// root is not a dictionary, yields kEFTYPE.
int PZParsePersonaFile(std::span<const uint8_t> bytes, std::vector<PZUserPersonaAttributes>& out) {
  if (bytes.size() > kPZPersonaFileMaxSize) return kEFBIG;
  // The data object is created over the caller's bytes without a copy, so the span must stay valid
  // for the whole call.
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreateWithBytesNoCopy(nullptr, bytes.data(), KRIndex(bytes.size()), kKRAllocatorNull));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return kEFTYPE;
  const auto root = static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get()));
  std::vector<PZUserPersonaAttributes> personas;
  KRTypeRef list = valueOf(root, "Personas");
  if (list && KRGetTypeID(list) == KRArrayGetTypeID()) {
    const auto array = static_cast<KRArrayRef>(list);
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
      KRTypeRef entry = KRArrayGetValueAtIndex(array, i);
      // Entries of other types are passed over, so one bad element does not reject the file.
      if (entry && KRGetTypeID(entry) == KRDictionaryGetTypeID())
        personas.push_back(personaOf(static_cast<KRDictionaryRef>(entry)));
    }
  }
  out = std::move(personas);
  return 0;
}

// An installed manager wins over the file. The file is looked for on every call, so the answer can
// change between null and the file's manager as the file appears or goes; callers must handle
// null.
std::shared_ptr<PZUserManager> PZUserManager::sharedManager() {
  {
    // The scope ends the lock before the file system is touched, so a slow lstat does not hold up
    // installSharedManager().
    std::lock_guard<std::mutex> guard(managerLock());
    if (installedManager()) return installedManager();
  }
  // The file's manager stands in only while there is a file to answer from.
  static const std::shared_ptr<PZUserManager> fromFile = std::make_shared<PersonaFileManager>();
  struct stat status {};
  // lstat does not follow a link, so a symbolic link at the path counts as present. The manager is
  // then returned, and its calls report the error from openPersonaFile().
  if (::lstat(PZPersonaFilePath(::geteuid()).c_str(), &status) != 0) return nullptr;
  return fromFile;
}

// Passing null removes the installed manager and brings back the file lookup. Callers that already
// hold the former manager keep it alive through their own shared_ptr.
void PZUserManager::installSharedManager(std::shared_ptr<PZUserManager> manager) {
  std::lock_guard<std::mutex> guard(managerLock());
  installedManager() = std::move(manager);
}
