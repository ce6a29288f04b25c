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
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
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

// Building. Init empties the buffer without releasing anything. Append
// adds one tag under its class, retaining each string it adds: true when the
// tag is in the buffer afterwards (added or already there), false when there
// is no room, and then the buffer is unchanged. AppendRZString interns the
// text first (nothing added, true, when it gives no string). Reset releases
// every string the buffer holds and empties it. None allocates.
QB_EXPORT void _QBBindingListBufferInit(_QBDatabase* db, QBBindingListBuffer* buffer);
QB_EXPORT Boolean _QBBindingListBufferAppend(_QBDatabase* db, QBBindingListBuffer* buffer, VXStringID classString,
                                             VXStringID bindingString);
QB_EXPORT Boolean _QBBindingListBufferAppendRZString(_QBDatabase* db, QBBindingListBuffer* buffer,
                                                     VXStringID classString, KRStringRef string, Boolean lowerCase);
QB_EXPORT void _QBBindingListBufferReset(_QBDatabase* db, QBBindingListBuffer* buffer);

// Storing and destroying. Create stores the buffer's list, which takes over
// its references, and empties the buffer: list 0 and 0 for an empty buffer;
// -9493 when the unit cannot be allocated (the strings are released); -50
// without database or buffer; -9497 for a buffer whose list is not well
// formed (nothing changes). Destroy releases every string the unit names
// and frees it; a missing unit prints "_QBBindingListDestroy: binding list
// not found" and changes nothing.
[[nodiscard]] QB_EXPORT OSStatus _QBBindingListCreate(_QBDatabase* db, QBBindingListBuffer* buffer,
                                                      VXStoreUnitID* outList);
QB_EXPORT void _QBBindingListDestroy(_QBDatabase* db, VXStoreUnitID list);
// Releases every class and binding string the list data names, once per
// occurrence, walking no further than the largest list (8,188 bytes).
QB_EXPORT void _QBBindingListDataReleaseContents(_QBDatabase* db, const QBBindingListData* data);

// Checking: outReason receives a constant text ("Invalid length", "Bad class
// string", "Bad binding string") or NULL.
QB_EXPORT Boolean _QBBindingListValidate(_QBDatabase* db, VXStoreUnitID list, const char** outReason);

// Binding: bindable (a claim's unit | 2) under every string, in the map of
// each entry's class, with _QBBindableComparePriority and the generation
// stamp; entries of a class that names no map are skipped. -9499 for a
// missing list, -9497 for one whose length is not its entries'; otherwise the
// status of the last call made, 0 when none was.
[[nodiscard]] QB_EXPORT OSStatus _QBBindingListActivate(_QBDatabase* db, VXStoreUnitID list, uint32_t bindable);
[[nodiscard]] QB_EXPORT OSStatus _QBBindingListDeactivate(_QBDatabase* db, VXStoreUnitID list, uint32_t bindable);

// Reading, in place and without allocating. A missing list, and a unit whose
// length is not its entries' (a damaged store), read as a list without
// entries. An entry handed out lies wholly inside the unit. Blocks must not
// change the store.
QB_EXPORT void _QBBindingListEnumerate(
    _QBDatabase* db, VXStoreUnitID list,
    VXBlock<void(VXStringID classString, VXStringID bindingString, bool* stop)> block);
// The entry of that class, or NULL; the walk stops at the first larger class.
QB_EXPORT const QBBindingListEntry* _QBBindingListGetEntryWithClass(_QBDatabase* db, VXStoreUnitID list,
                                                                    VXStringID classString);
QB_EXPORT void _QBBindingListEnumerateEntryWithClass(
    _QBDatabase* db, VXStoreUnitID list, VXStringID classString,
    VXBlock<void(VXStringID classString, VXStringID bindingString, bool* stop)> block);
QB_EXPORT uint32_t _QBBindingListGetEntryCount(_QBDatabase* db, VXStoreUnitID list);
// The entry at index, or NULL when index is not below the entry count.
QB_EXPORT const QBBindingListEntry* _QBBindingListGetEntryAtIndex(_QBDatabase* db, VXStoreUnitID list,
                                                                  uint32_t index);

// The "BindingList" table's dump hooks: the tags of a list on one line.
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBBindingListGetVisualizationFunctions(void);

QB_EXTERN_C_END
