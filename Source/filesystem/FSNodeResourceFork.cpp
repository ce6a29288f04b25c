// FSNodeResourceFork.cpp — the node's resource fork: opening it as a mapped
// resource file whose bytes the open-files map keeps alive, and reading the
// resources that legacy executables carry.
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeProbes.h"
#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBImmortal.h"

#include <mutex>
#include <string>
#include <vector>

using namespace Quaybell::fsnode;

namespace {

// Forks larger than this are not read (a resource map addresses 16 MiB of data).
constexpr size_t kMaxForkSize = 16u << 20;

// Packs four characters with the first in the highest byte, so "tsly" gives 0x74736C79. The array
// length of 5 counts the literal's NUL, so a literal of another length does not compile. The
// uint8_t casts keep a negative char from spreading its sign into the higher bytes.
constexpr uint32_t fourCC(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}

// Guards gOpenResourceFiles. openResourceFilesMap() hands out the map without locking, so its
// callers have to hold openResourceFilesLock() themselves.
constinit dispatch::UnfairLock gOpenResourceFilesLock;
constinit Quaybell::Immortal<FSNode::OpenResourceFilesMap> gOpenResourceFiles{[] {
  FSNode::OpenResourceFilesMap map;
  map.max_load_factor(1.0f);
  return map;
}};

}  // namespace

void FSNode::warnAboutResourceForkUsageWithReason(uint8_t reason) { Quaybell::FSNodeProbes::useResourceFork(reason); }

FSNode::OpenResourceFilesMap& FSNode::openResourceFilesMap() { return *gOpenResourceFiles; }
dispatch::UnfairLock& FSNode::openResourceFilesLock() { return gOpenResourceFilesLock; }

RMMappedFileRef FSNode::openResourceFileForReadingWithReason(uint8_t reason, ErrorOut error) const {
  warnAboutResourceForkUsageWithReason(reason);
  Ref<const kr::Object> size;
  uint64_t forkSize = 0;
  // Only a size that is known to be zero ends here. When the size cannot be read or is no number,
  // the open below goes on and reports its own error.
  if (getResourceValue(&size, _kKRURLFileSizeOfResourceForkKey, kFSNodeResourceValueAllowIO, nullptr) &&
      uint64Value(size.get(), &forkSize) && forkSize == 0) {
    FSNODE_FAIL(error, kQBEndOfFileErr, nullptr);
    return nullptr;
  }
  Ref<FSNode> fork = childNodeWithRelativePath(KRSTR("/..namedfork/rsrc"), 0, error);
  if (!fork) return nullptr;
  std::vector<uint8_t> bytes;
  if (int rc = kr::readPathBounded(filePath(fork->URL()), kMaxForkSize, bytes)) {
    FSNODE_FAIL_ERRNO(error, rc);
    return nullptr;
  }
  // The vector dies when this function returns, but the mapped file goes on reading the bytes, so
  // they move into a data object that can outlive the call.
  Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  if (!data) {
    FSNODE_FAIL(error, kQBOutOfMemoryErr, nullptr);
    return nullptr;
  }
  RMMappedFileRef file = nullptr;
  if (OSStatus status = RMNewMappedRefFromMappedFork(KRDataGetBytePtr(data.get()), size_t(KRDataGetLength(data.get())),
                                                     &file)) {
    FSNODE_FAIL(error, status, nullptr);
    return nullptr;
  }
  // The map entry becomes the owner of the bytes under the file's handle; without it they would be
  // freed at return, under an open file. Each file returned here needs a closeResourceFile to drop
  // its entry.
  std::lock_guard<dispatch::UnfairLock> guard(gOpenResourceFilesLock);
  (*gOpenResourceFiles)[file] = std::move(data);
  return file;
}

void FSNode::closeResourceFile(RMMappedFileRef file, uint8_t reason) {
  warnAboutResourceForkUsageWithReason(reason);
  if (!file) return;
  // Declared before the guard because locals are destroyed in reverse order: the lock is let go
  // first, then the bytes.
  Ref<KRDataRef> bytes;  // released after the lock
  std::lock_guard<dispatch::UnfairLock> guard(gOpenResourceFilesLock);
  // The file goes before the bytes it reads. Disposing and erasing under one lock also means that
  // a concurrent open which is given the same handle value can only register after the old entry
  // is gone.
  RMDisposeMappedFileRef(file);
  if (auto it = gOpenResourceFiles->find(file); it != gOpenResourceFiles->end()) {
    bytes = std::move(it->second);
    gOpenResourceFiles->erase(it);
  }
}

// Each output may be null and is then skipped. False means that the fork could not be opened; a
// resource that is absent still returns true, with false or null in its output.
bool FSNode::getHasTessaly(bool* hasTessaly, bool* hasPQZResources, Ref<KRDictionaryRef>* propertyList,
                           RMMappedFileRef file, uint8_t reason, ErrorOut error) const {
  warnAboutResourceForkUsageWithReason(reason);
  RMMappedFileRef opened = nullptr;
  if (!file) {
    // A file opened here is remembered in opened and closed at the end, while one passed in stays
    // open for its caller.
    opened = file = openResourceFileForReadingWithReason(reason, error);
    if (!file) return false;
  }
  if (hasTessaly) *hasTessaly = RMGetResourceCount(file, fourCC("tsly")) > 0;
  if (hasPQZResources) {
    bool found = false;
    for (uint32_t type : {fourCC("cfrg"), fourCC("CODE"), fourCC("DRVR"), fourCC("cdev")})
      if (!found && RMGetResourceCount(file, type) > 0) found = true;
    *hasPQZResources = found;
  }
  if (propertyList) {
    *propertyList = nullptr;
    const void* bytes = nullptr;
    size_t length = 0;
    // ID 1 is tried only when ID 0 cannot be fetched.
    if ((RMGetResource(file, fourCC("plst"), 0, &bytes, &length) == 0 ||
         RMGetResource(file, fourCC("plst"), 1, &bytes, &length) == 0) &&
        length > 0) {
      // Borrows the bytes inside the open file, and kKRAllocatorNull keeps them from being freed
      // with the data object. It leaves scope before the file is closed below.
      Ref<KRDataRef> data = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, static_cast<const uint8_t*>(bytes),
                                                                  KRIndex(length), kKRAllocatorNull));
      Ref<KRPropertyListRef> plist =
          kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
      // The root of a property list can be another type, such as an array; then the output stays
      // null.
      if (plist && KRGetTypeID(plist.get()) == KRDictionaryGetTypeID())
        *propertyList = Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())));
    }
  }
  if (opened) closeResourceFile(opened, reason);
  return true;
}
