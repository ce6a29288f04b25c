// TessalyCore.h — the few operations of the older file manager that icon
// references are made from: memory handles, file references (Kelvane's
// FSRef), volume reference numbers, catalog information and node look-ups.
//
// What these stand-ins guarantee:
// - A handle is a resizable byte buffer: *h is its bytes (null when empty),
//   GetHandleSize its length. NewHandle refuses sizes above
//   kTessalyMaximumHandleSize.
// - KRURLCreateFromFSRef answers the file URL of the item a reference names,
//   only when that item is still the same one (device, inode and creation
//   time; see Kelvane/KRFSRef.h).
// - Volume reference numbers are given per mounted file system (device
//   number), -100 for the first seen and one lower for each next, for the
//   life of the process; 0 never names a volume. A local volume's device type
//   is 'hdsk', a remote one's 'ntwk'; no volume has a backing store.
// - Catalog information holds only the item's first 16 Pathwick bytes (type,
//   creator, flags: the label is bits 1-3 of the flags word at bytes 8-9).
// - FSResolveNodeID knows only items whose number this process has asked
//   for (_FSGetFileIDAndVRefNum) and that are still the same items; any
//   other node fails (-43).
// - Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kelvane/KRBase.h"
#include "Kelvane/KRFSRef.h"

KR_EXTERN_C_BEGIN

typedef char** Handle;
enum : size_t { kTessalyMaximumHandleSize = size_t(1) << 30 };

KR_EXPORT Handle NewHandle(size_t size);
KR_EXPORT size_t GetHandleSize(Handle handle);
KR_EXPORT void DisposeHandle(Handle handle);
// A new handle holding a copy of the bytes, or NULL.
KR_EXPORT Handle _TCNewHandleWithBytes(const void* bytes, size_t size);

KR_EXPORT KRURLRef KRURLCreateFromFSRef(KRAllocatorRef allocator, const FSRef* fsRef);

// The volume reference number and the 32-bit node number of the item; 0, or
// -50 for no reference and -43 for an item that is gone.
KR_EXPORT OSStatus _FSGetFileIDAndVRefNum(const FSRef* fsRef, int16_t* vRefNum, uint32_t* fileID);
// The device type of a volume and the volume that backs it (0: none); -35 for
// an unknown volume reference.
KR_EXPORT OSStatus _FSGetVolumeDeviceTypeAndBackingStoreVolume(int16_t vRefNum, OSType* deviceType,
                                                               int16_t* backingVRefNum);

typedef uint32_t FSCatalogInfoBitmap;
typedef struct FSCatalogInfo {
  uint8_t finderInfo[16];
} FSCatalogInfo;
// The catalog information of the item; -50 without a reference, -43 for an
// item that is gone.
KR_EXPORT OSStatus FSGetCatalogInfo(const FSRef* fsRef, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo);
// The reference of a node seen before on that volume; -43 otherwise.
KR_EXPORT OSStatus FSResolveNodeID(int16_t vRefNum, uint32_t nodeID, FSRef* fsRef);

KR_EXTERN_C_END
