// The older file manager's handles, references, volume numbers, catalog
// information and node look-ups, over Kelvane's URLs and resource values.
#include "System/TessalyCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRURLResources.h"

namespace {

// The bytes pointer comes first, so a Handle (its address) reads as char**.
struct HandleBlock {
  char* bytes;
  // Kept here because the allocation can't be asked for its length; GetHandleSize reads it back
  // through the same cast.
  size_t size;
};

// Gives 0 both for a real zero and for a property that is missing, unreadable or not a number, so
// callers must test *ok before they use the result.
int64_t numberValue(KRURLRef url, KRStringRef key, bool* ok) {
  KRTypeRef value = nullptr;
  *ok = false;
  if (!KRURLCopyResourcePropertyForKey(url, key, &value, nullptr) || !value) return 0;
  int64_t n = 0;
  if (KRGetTypeID(value) == KRNumberGetTypeID()) *ok = KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
  KRRelease(value);
  return n;
}

struct Volumes {
  std::mutex lock;  // guards the three maps; nothing nests inside
  std::map<int64_t, int16_t> numberOfDevice;
  std::map<int16_t, std::pair<int64_t, std::string>> deviceAndURLOfNumber;  // device, item path on it
  std::map<std::pair<int16_t, uint32_t>, std::string> seenNodes;         // path of each node asked for
};

Volumes& volumes() {
  static Volumes* shared = new Volumes;  // lives for the process
  return *shared;
}

// The path as bytes, or an empty string if it can't be had or does not fit the 4096-byte buffer;
// callers treat empty as failure.
std::string pathOf(KRURLRef url) {
  std::vector<uint8_t> buffer(4096);
  if (!KRURLGetFileSystemRepresentation(url, true, buffer.data(), static_cast<KRIndex>(buffer.size()))) return {};
  return reinterpret_cast<const char*>(buffer.data());
}

}  // namespace

// Size 0 still gives a valid handle, but its bytes pointer is null. Null itself means the size is
// over the limit or memory ran out. The bytes start zeroed, and DisposeHandle frees both
// allocations.
Handle NewHandle(size_t size) {
  if (size > kTessalyMaximumHandleSize) return nullptr;
  auto* block = static_cast<HandleBlock*>(std::calloc(1, sizeof(HandleBlock)));
  if (!block) return nullptr;
  if (size) {
    block->bytes = static_cast<char*>(std::calloc(1, size));
    if (!block->bytes) {
      std::free(block);
      return nullptr;
    }
  }
  block->size = size;
  return &block->bytes;
}

size_t GetHandleSize(Handle handle) {
  return handle ? reinterpret_cast<HandleBlock*>(handle)->size : 0;
}

void DisposeHandle(Handle handle) {
  if (!handle) return;
  auto* block = reinterpret_cast<HandleBlock*>(handle);
  std::free(block->bytes);
  std::free(block);
}

Handle _TCNewHandleWithBytes(const void* bytes, size_t size) {
  if (!bytes && size) return nullptr;
  Handle handle = NewHandle(size);
  // With size 0 there is nothing to copy to, as *handle is null then.
  if (handle && size) std::memcpy(*handle, bytes, size);
  return handle;
}

KRURLRef KRURLCreateFromFSRef(KRAllocatorRef allocator, const FSRef* fsRef) {
  return fsRef ? _KRURLCreateFileReferenceURLFromFSRef(allocator, fsRef) : nullptr;
}

// Besides answering, this records the item's path under its volume number and node, even when both
// out pointers are null; FSResolveNodeID depends on that record. The properties are read before
// the lock is taken.
OSStatus _FSGetFileIDAndVRefNum(const FSRef* fsRef, int16_t* vRefNum, uint32_t* fileID) {
  if (!fsRef) return -50;
  KRURLRef url = KRURLCreateFromFSRef(kKRAllocatorDefault, fsRef);
  if (!url) return -43;
  bool deviceOK = false, inodeOK = false;
  const int64_t device = numberValue(url, _kKRURLVolumeDeviceIDKey, &deviceOK);
  const int64_t inode = numberValue(url, _kKRURLInodeNumberKey, &inodeOK);
  const std::string path = pathOf(url);
  KRRelease(url);
  if (!deviceOK || !inodeOK || path.empty()) return -43;
  Volumes& v = volumes();
  std::lock_guard<std::mutex> guard(v.lock);
  auto found = v.numberOfDevice.find(device);
  int16_t number;
  if (found != v.numberOfDevice.end()) {
    number = found->second;
  } else {
    // Counts down from -100 by the devices already known: the first gets -100, the second -101.
    // The size must be read before the insertion below.
    number = static_cast<int16_t>(-100 - static_cast<int>(v.numberOfDevice.size()));
    v.numberOfDevice[device] = number;
    // The first item seen on a device stands for the whole volume; its path is what later volume
    // questions are asked of.
    v.deviceAndURLOfNumber[number] = {device, path};
  }
  const uint32_t node = static_cast<uint32_t>(inode);
  // A later call for the same node replaces the path, so the latest one counts.
  v.seenNodes[{number, node}] = path;
  if (vRefNum) *vRefNum = number;
  if (fileID) *fileID = node;
  return 0;
}

OSStatus _FSGetVolumeDeviceTypeAndBackingStoreVolume(int16_t vRefNum, OSType* deviceType, int16_t* backingVRefNum) {
  std::string path;
  {
    // Copies the path out under the lock, so that the URL work below runs without holding it.
    Volumes& v = volumes();
    std::lock_guard<std::mutex> guard(v.lock);
    auto found = v.deviceAndURLOfNumber.find(vRefNum);
    if (found == v.deviceAndURLOfNumber.end()) return -35;
    path = found->second.second;
  }
  KRURLRef url = KRURLCreateFromFileSystemRepresentation(kKRAllocatorDefault, reinterpret_cast<const uint8_t*>(path.data()),
                                                         static_cast<KRIndex>(path.size()), false);
  KRTypeRef local = nullptr;
  // Counts as local unless the property is there and is a boolean false; a path that no longer
  // gives an answer therefore reports 'hdsk'.
  bool isLocal = true;
  if (url && KRURLCopyResourcePropertyForKey(url, kKRURLVolumeIsLocalKey, &local, nullptr) && local) {
    isLocal = KRGetTypeID(local) != KRBooleanGetTypeID() || KRBooleanGetValue(static_cast<KRBooleanRef>(local));
  }
  if (local) KRRelease(local);
  if (url) KRRelease(url);
  if (deviceType) *deviceType = isLocal ? 0x6864736B : 0x6E74776B;  // 'hdsk', 'ntwk'
  if (backingVRefNum) *backingVRefNum = 0;
  return 0;
}

// The bitmap is ignored: only finderInfo is filled in. With a null catalogInfo the call just tells
// whether the item's property could be read.
OSStatus FSGetCatalogInfo(const FSRef* fsRef, FSCatalogInfoBitmap, FSCatalogInfo* catalogInfo) {
  if (!fsRef) return -50;
  KRURLRef url = KRURLCreateFromFSRef(kKRAllocatorDefault, fsRef);
  if (!url) return -43;
  KRTypeRef info = nullptr;
  const bool ok = KRURLCopyResourcePropertyForKey(url, _kKRURLPathwickInfoKey, &info, nullptr);
  KRRelease(url);
  if (!ok) return -43;
  if (catalogInfo) {
    // Zeroed first, so that absent, short or wrongly typed data leaves zeros rather than the
    // caller's old bytes; longer data is cut to the field.
    std::memset(catalogInfo->finderInfo, 0, sizeof catalogInfo->finderInfo);
    if (info && KRGetTypeID(info) == KRDataGetTypeID()) {
      auto data = static_cast<KRDataRef>(info);
      const size_t n = std::min<size_t>(sizeof catalogInfo->finderInfo, static_cast<size_t>(KRDataGetLength(data)));
      std::memcpy(catalogInfo->finderInfo, KRDataGetBytePtr(data), n);
    }
  }
  if (info) KRRelease(info);
  return 0;
}

OSStatus FSResolveNodeID(int16_t vRefNum, uint32_t nodeID, FSRef* fsRef) {
  std::string path;
  {
    Volumes& v = volumes();
    std::lock_guard<std::mutex> guard(v.lock);
    auto found = v.seenNodes.find({vRefNum, nodeID});
    if (found == v.seenNodes.end()) return -43;
    path = found->second;
  }
  KRURLRef url = KRURLCreateFromFileSystemRepresentation(kKRAllocatorDefault, reinterpret_cast<const uint8_t*>(path.data()),
                                                         static_cast<KRIndex>(path.size()), false);
  if (!url) return -43;
  bool inodeOK = false;
  const int64_t inode = numberValue(url, _kKRURLInodeNumberKey, &inodeOK);
  // The path may name another file by now, so its inode is read again. Node IDs hold the low 32
  // bits, so both sides are compared that way: inode 0x100000005 matches node 5. The FSRef is
  // asked for last, only once the inode has matched.
  const bool same = inodeOK && static_cast<uint32_t>(inode) == nodeID && KRURLGetFSRef(url, fsRef);
  KRRelease(url);
  return same ? 0 : -43;
}
