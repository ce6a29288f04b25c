// QBBindingListData.h — binding-list units: the tags a claim or service
// names, grouped by tag class, and the fixed-size buffer in which
// registration builds one without allocating.
//
// A binding-list unit of the "BindingList" table is a store format of
// 32-bit words (QBUnitLayout.h): an entry count, then each entry (its class
// string, its string count, its binding strings in the order appended).
// Entries are sorted by the numeric value of the class string, each class at
// most once, each string at most once in its entry; the length is exactly
// 4 + the sum of 8 + 4 × count, at most 8,188 bytes; an empty list is never
// stored (0 is no list). The unit holds one reference of every string it
// names and is owned by its claim or service. Units from a store are checked
// for length before each walk (bindingListDataHasValidLength); pointers into
// a unit stay valid until the store changes.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreBase.h"

#include <cstring>

class _QBDatabase;

inline constexpr uint32_t kQBBindingListMaximumSize = 8188;

struct QB_UNIT_PACKED QBBindingListData {
  uint32_t entryCount;  // the entries follow
};
QB_ASSERT_UNIT_FIELD(QBBindingListData, entryCount, 0, 4);
QB_ASSERT_UNIT_SIZE(QBBindingListData, 4);

struct QB_UNIT_PACKED QBBindingListEntry {
  VXStringID classString;
  uint32_t stringCount;  // the binding strings follow

  // The entry's whole size, its strings included.
  uint32_t size() const noexcept { return uint32_t(sizeof(QBBindingListEntry)) + 4 * stringCount; }
  // Binding string i (i < stringCount; the caller has checked the unit's
  // length), read from the bytes after the entry's head.
  VXStringID bindingString(uint32_t i) const noexcept {
    VXStringID string;
    std::memcpy(&string, reinterpret_cast<const uint8_t*>(this) + sizeof(QBBindingListEntry) + 4 * size_t(i),
                sizeof string);
    return string;
  }
};
QB_ASSERT_UNIT_FIELD(QBBindingListEntry, classString, 0, 4);
QB_ASSERT_UNIT_FIELD(QBBindingListEntry, stringCount, 4, 4);
QB_ASSERT_UNIT_SIZE(QBBindingListEntry, 8);

// The build buffer (in memory, never stored): the free bytes of the list
// area, then the list being built. An empty buffer has 8,184 free bytes and
// an entry count of 0.
struct QBBindingListBuffer {
  uint32_t freeBytes;
  alignas(4) uint8_t list[kQBBindingListMaximumSize];
};
static_assert(sizeof(QBBindingListBuffer) == 4 + kQBBindingListMaximumSize);

QB_EXTERN_C_BEGIN

// Building.
QB_EXPORT void _QBBindingListBufferInit(_QBDatabase* db, QBBindingListBuffer* buffer);
QB_EXPORT Boolean _QBBindingListBufferAppend(_QBDatabase* db, QBBindingListBuffer* buffer, VXStringID classString,
                                             VXStringID bindingString);
QB_EXPORT Boolean _QBBindingListBufferAppendRZString(_QBDatabase* db, QBBindingListBuffer* buffer,
                                                     VXStringID classString, KRStringRef string, Boolean lowerCase);
QB_EXPORT void _QBBindingListBufferReset(_QBDatabase* db, QBBindingListBuffer* buffer);

// Storing and destroying.
[[nodiscard]] QB_EXPORT OSStatus _QBBindingListCreate(_QBDatabase* db, QBBindingListBuffer* buffer,
                                                      VXStoreUnitID* outList);
QB_EXPORT void _QBBindingListDestroy(_QBDatabase* db, VXStoreUnitID list);
// Releases every class and binding string the list data names, once per
// occurrence.
QB_EXPORT void _QBBindingListDataReleaseContents(_QBDatabase* db, const QBBindingListData* data);

// Checking: outReason receives a constant text ("Invalid length", "Bad class
// string", "Bad binding string") or NULL.
QB_EXPORT Boolean _QBBindingListValidate(_QBDatabase* db, VXStoreUnitID list, const char** outReason);

// Binding: bindable (a claim's unit | 2) under every string, in the map of
// each entry's class.
[[nodiscard]] QB_EXPORT OSStatus _QBBindingListActivate(_QBDatabase* db, VXStoreUnitID list, uint32_t bindable);
[[nodiscard]] QB_EXPORT OSStatus _QBBindingListDeactivate(_QBDatabase* db, VXStoreUnitID list, uint32_t bindable);

// Reading.
QB_EXPORT void _QBBindingListEnumerate(
    _QBDatabase* db, VXStoreUnitID list,
    VXBlock<void(VXStringID classString, VXStringID bindingString, bool* stop)> block);
QB_EXPORT const QBBindingListEntry* _QBBindingListGetEntryWithClass(_QBDatabase* db, VXStoreUnitID list,
                                                                    VXStringID classString);
QB_EXPORT void _QBBindingListEnumerateEntryWithClass(
    _QBDatabase* db, VXStoreUnitID list, VXStringID classString,
    VXBlock<void(VXStringID classString, VXStringID bindingString, bool* stop)> block);
QB_EXPORT uint32_t _QBBindingListGetEntryCount(_QBDatabase* db, VXStoreUnitID list);
QB_EXPORT const QBBindingListEntry* _QBBindingListGetEntryAtIndex(_QBDatabase* db, VXStoreUnitID list,
                                                                  uint32_t index);

QB_EXTERN_C_END
