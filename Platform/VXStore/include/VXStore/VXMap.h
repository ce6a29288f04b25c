// VXMap.h — maps from an unsigned 32-bit key to a value of fixed size, kept
// in a table of the store, each with a header of bytes (16 zero bytes when
// the map is made).
//
// A VXMap is a handle that a caller fills with VXMapInit and keeps; its first
// field is the identifier of the table that holds the map. Any 32-bit key is
// allowed, 0 included. Keys are placed by a fixed, seedless hash, so every
// process finds the same entries. Lookups allocate nothing and take constant
// expected time; a value pointer stays valid until the store changes.
//
// The bindable key map is a map of 4-byte values whose header holds the next
// key to hand out; keys 0xFFFFFFFC to 0xFFFFFFFF are never handed out.
#pragma once

#include "VXStore/VXStoreBase.h"

KR_EXTERN_C_BEGIN

// Called when a value enters the map (retain) or leaves it, replaced or
// removed (release), with the value in place. Either may be NULL. They must
// not change the store.
typedef struct VXMapCallbacks {
  KRIndex version;  // 0
  void (*retain)(VXStoreRef store, void* context, const void* value);
  void (*release)(VXStoreRef store, void* context, const void* value);
} VXMapCallbacks;

typedef struct VXMap {
  VXStoreTableID table;
  uint32_t valueSize;
  const VXMapCallbacks* callbacks;
  void* context;
} VXMap;

enum { kVXMapMaxValueSize = 4096 };

// Adds a map table whose values are valueSize bytes (1 to kVXMapMaxValueSize).
[[nodiscard]] KR_EXPORT OSStatus VXMapAddMapTable(VXStoreRef store, const char* name, uint32_t valueSize);
// Fills map for the map table of that name; kVXStoreErrMissing when the store has no
// such map table. callbacks may be NULL; they must outlive the handle.
[[nodiscard]] KR_EXPORT OSStatus VXMapInit(VXMap* map, VXStoreRef store, const VXMapCallbacks* callbacks,
                                           void* context, const char* tableName);

// The value stored under key in place, or NULL.
KR_EXPORT const void* VXMapGetValue(VXStoreRef store, const VXMap* map, uint32_t key);
// Stores valueSize bytes from value under key, replacing any earlier value.
[[nodiscard]] KR_EXPORT OSStatus VXMapSetValue(VXStoreRef store, const VXMap* map, uint32_t key, const void* value);
// Removes the value under key; kVXStoreErrMissing when there is none.
KR_EXPORT OSStatus VXMapRemoveValue(VXStoreRef store, const VXMap* map, uint32_t key);
// The number of keys.
KR_EXPORT uint32_t VXMapGetCount(VXStoreRef store, const VXMap* map);

KR_EXPORT const void* VXMapGetHeader(VXStoreRef store, const VXMap* map, uint32_t* outLength);
[[nodiscard]] KR_EXPORT OSStatus VXMapWriteToHeader(VXStoreRef store, const VXMap* map, uint32_t offset,
                                                    uint32_t length, const void* bytes);

// The bindable key map: VXMapInit with callbacks that keep no references.
[[nodiscard]] KR_EXPORT OSStatus VXBindableKeyMapInit(VXStoreRef store, const char* tableName, VXMap* map);
// VXMapAddMapTable with 4-byte values.
[[nodiscard]] KR_EXPORT OSStatus VXBindableKeyMapAddTable(VXStoreRef store, const char* name);
// Reads the next key from the map header, writes back its successor and
// returns it; 0 when the header cannot be read or written. A reserved key
// found in the header counts as 0. The successor of k is k + 1 when that is
// below 0xFFFFFFFC, else k + 5 (wrapping past the four reserved keys to 0).
KR_EXPORT uint32_t VXBindableKeyMapNextKey(VXStoreRef store, const VXMap* map);
// A bindable key's hash: the key itself.
KR_EXPORT uint32_t _VXBindableKeyMapGetHashForUnit(uint32_t key);

KR_EXTERN_C_END
