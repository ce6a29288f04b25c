// Plain descriptors: making, copying, disposing, reading their data.
#include "OVFormat.h"

#include <mutex>
#include <unordered_map>

namespace {

// Descriptors made over a caller's bytes, by their data handle: the callback
// that gives the bytes back when the descriptor is disposed. Such a handle is
// never shared (a duplicate copies the bytes), so its descriptor's dispose is
// its last use.
struct External {
  OVDisposeExternalProcPtr callback;
  void* refcon;
  const void* bytes;
  OVSize length;
};

std::mutex& externalsLock() {
  static std::mutex lock;  // guards externals(); nothing nests inside
  return lock;
}
std::unordered_map<KRDataRef, External>& externals() {
  // Allocated once and never deleted, so descriptors disposed while static objects are being
  // destroyed at exit still find the table.
  static auto* table = new std::unordered_map<KRDataRef, External>();
  return *table;
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
bool isExternal(KRDataRef data) {
  std::lock_guard guard(externalsLock());
  return externals().count(data) != 0;
}

}  // namespace

extern "C" {

void OVInitializeDesc(OVDesc* desc) {
  if (!desc) return;
  desc->descriptorType = kOVTypeNull;
  desc->dataHandle = nullptr;
}

OSErr OVCreateDesc(DescType typeCode, const void* dataPtr, OVSize dataSize, OVDesc* result) {
  if (!result || dataSize < 0 || (dataSize > 0 && !dataPtr)) return kOVParamErr;
  OVInitializeDesc(result);
  // A null descriptor carries no bytes: size 0 succeeds with the result just initialised, size 5
  // is refused.
  if (typeCode == kOVTypeNull) return dataSize == 0 ? kOVNoErr : kOVParamErr;
  if (size_t(dataSize) > kOVMaxDataLength) return kOVParamErr;
  uint32_t budget = kOVMaxItemCount;
  if (OSErr err = ov::validate(typeCode, static_cast<const uint8_t*>(dataPtr), size_t(dataSize), 0, budget))
    return err;
  return ov::makeDesc(typeCode, dataPtr, size_t(dataSize), result);
}

// Wraps the caller's bytes without copying them, so they must stay valid and unchanged until the
// callback runs. On an error return the callback is neither recorded nor called, and the bytes
// remain the caller's to release.
OSErr OVCreateDescFromExternalPtr(OSType descriptorType, const void* dataPtr, OVSize dataLength,
                                  OVDisposeExternalUPP disposeCallback, void* disposeRefcon, OVDesc* result) {
  if (!result || dataLength < 0 || (dataLength > 0 && !dataPtr) || size_t(dataLength) > kOVMaxDataLength)
    return kOVParamErr;
  OVInitializeDesc(result);
  uint32_t budget = kOVMaxItemCount;
  if (OSErr err = ov::validate(descriptorType, static_cast<const uint8_t*>(dataPtr), size_t(dataLength), 0, budget))
    return err;
  KRDataRef data = KRDataCreateWithBytesNoCopy(nullptr, static_cast<const uint8_t*>(dataPtr), KRIndex(dataLength),
                                               kKRAllocatorNull);
  if (!data) return kOVMemFullErr;
  // Without a callback no entry is made, so OVDuplicateDesc shares the handle instead of copying;
  // the bytes must then outlive every duplicate too.
  if (disposeCallback) {
    std::lock_guard guard(externalsLock());
    externals()[data] = External{disposeCallback, disposeRefcon, dataPtr, dataLength};
  }
  result->descriptorType = descriptorType;
  result->dataHandle = data;
  return kOVNoErr;
}

OSErr OVDuplicateDesc(const OVDesc* theDesc, OVDesc* result) {
  if (!theDesc || !result) return kOVParamErr;
  if (!theDesc->dataHandle) {
    // Read before result is reset, so the type survives even when both pointers name the same
    // descriptor.
    const DescType type = theDesc->descriptorType;
    OVInitializeDesc(result);
    result->descriptorType = type;
    return kOVNoErr;
  }
  // Sharing the handle here would leave the duplicate reading bytes that the original's dispose
  // has already given back.
  if (isExternal(theDesc->dataHandle)) {
    const std::string_view bytes = ov::bytesOf(theDesc);
    return ov::makeDesc(theDesc->descriptorType, bytes.data(), bytes.size(), result);
  }
  // Data handles never change once made, so the copy shares it.
  result->descriptorType = theDesc->descriptorType;
  result->dataHandle = static_cast<KRDataRef>(KRRetain(theDesc->dataHandle));
  return kOVNoErr;
}

OSErr OVDisposeDesc(OVDesc* theDesc) {
  if (!theDesc) return kOVNoErr;
  KRDataRef data = theDesc->dataHandle;
  // Cleared first, so a second dispose of the same descriptor finds no handle and does nothing.
  OVInitializeDesc(theDesc);
  if (!data) return kOVNoErr;
  External external{};
  {
    // The entry is erased before the handle is released; otherwise a new handle at the same
    // address could match the stale entry. The callback runs after the lock is dropped, so it may
    // dispose other descriptors without deadlock.
    std::lock_guard guard(externalsLock());
    auto found = externals().find(data);
    if (found != externals().end()) {
      external = found->second;
      externals().erase(found);
    }
  }
  KRRelease(data);
  if (external.callback) external.callback(external.bytes, external.length, external.refcon);
  return kOVNoErr;
}

OVSize OVGetDescDataSize(const OVDesc* theDesc) {
  return theDesc ? OVSize(ov::bytesOf(theDesc).size()) : 0;
}

OSErr OVGetDescData(const OVDesc* theDesc, void* dataPtr, OVSize maximumSize) {
  if (!theDesc || maximumSize < 0 || (maximumSize > 0 && !dataPtr)) return kOVParamErr;
  const std::string_view bytes = ov::bytesOf(theDesc);
  // Longer data is cut without an error: 10 bytes into a maximum of 4 copies 4 and returns
  // kOVNoErr. OVGetDescDataSize gives the full size.
  const size_t count = std::min(bytes.size(), size_t(maximumSize));
  if (count) std::memcpy(dataPtr, bytes.data(), count);
  return kOVNoErr;
}

}  // extern "C"
