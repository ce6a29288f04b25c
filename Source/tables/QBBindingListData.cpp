// Binding lists: building one in the fixed buffer, storing, destroying and
// checking units, entering a claim into the binding maps of every tag, and
// reading lists in place; and the dump of a list.
#include "tables/QBBindingListData.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "tables/QBTypeServices.h"

namespace {

// A list is a run of 32-bit words: the entry count, then for each entry its class, its number of
// strings and the strings. After the head, a class with two strings takes 8 + 2 * 4 = 16 bytes.
constexpr uint32_t kHeadSize = sizeof(QBBindingListData);
constexpr uint32_t kEntryHeadSize = sizeof(QBBindingListEntry);
// The free space of an empty buffer and the largest value freeBytes may have. The functions below
// take a larger one as the sign of a buffer that was not initialised.
constexpr uint32_t kEmptyFreeBytes = kQBBindingListMaximumSize - kHeadSize;

uint32_t word(const uint8_t* p) noexcept {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
void setWord(uint8_t* p, uint32_t value) noexcept { std::memcpy(p, &value, sizeof value); }

// Points into the list instead of copying, so an entry is good only as long as the bytes under it.
const QBBindingListEntry* entryAt(const uint8_t* list, uint32_t offset) noexcept {
  return reinterpret_cast<const QBBindingListEntry*>(list + offset);
}

// Walks the entries of a list whose length has been checked, calling
// visit(entry) until it answers false.
template <class Visit>
void forEachEntry(const uint8_t* list, Visit visit) {
  const uint32_t count = word(list);
  uint32_t offset = kHeadSize;
  for (uint32_t i = 0; i < count; ++i) {
    const QBBindingListEntry* entry = entryAt(list, offset);
    if (!visit(entry)) return;
    // size() reads the entry again after visit has run. A visitor that may change the store
    // therefore has to walk a copy, or this step could read bytes that have moved.
    offset += entry->size();
  }
}

// The unit's bytes and length, or NULL for a missing list.
const uint8_t* listBytes(const _QBDatabase* db, VXStoreUnitID list, uint32_t* outLength) {
  // For zero or no database outLength is left alone, so callers set their length to 0 first.
  if (!db || !list) return nullptr;
  return static_cast<const uint8_t*>(VXStoreGetUnit(db->store(), db->schema()->bindingListTable, list, outLength));
}

// The unit's bytes when the list exists and its length is its entries';
// otherwise NULL (a damaged or foreign unit reads as no list).
const uint8_t* checkedList(const _QBDatabase* db, VXStoreUnitID list, uint32_t* outLength = nullptr) {
  uint32_t length = 0;
  const uint8_t* bytes = listBytes(db, list, &length);
  // This also refuses null, so a missing unit needs no test of its own. Once it passes,
  // forEachEntry can trust the counts without bounds checks.
  if (!Quaybell::bindingListDataHasValidLength(bytes, length)) return nullptr;
  if (outLength) *outLength = length;
  return bytes;
}

// A copy of a checked unit, for walks that change the store.
struct WorkingList {
  // Aligned because entries are read through a struct pointer. It holds the largest valid list, so
  // the length must be checked before the copy is made.
  alignas(4) uint8_t bytes[kQBBindingListMaximumSize];
};

// Needs freeBytes to be at most kEmptyFreeBytes; a larger value would give less than the head or
// wrap around.
uint32_t usedBytes(const QBBindingListBuffer* buffer) noexcept { return kQBBindingListMaximumSize - buffer->freeBytes; }

}  // namespace

namespace Quaybell {

// True when the entries, walked by their own counts, end exactly at length. Stored units and
// buffers both pass through this check before their entries are walked or released.
bool bindingListDataHasValidLength(const void* data, uint32_t length) noexcept {
  if (!data || length < kHeadSize || length > kQBBindingListMaximumSize) return false;
  const uint8_t* list = static_cast<const uint8_t*>(data);
  const uint32_t count = word(list);
  if (count == 0) return length == kHeadSize;
  // Every entry takes at least 8 bytes, so a count past what the length can
  // hold ends the walk at the length check.
  uint64_t offset = kHeadSize;
  for (uint32_t i = 0; i < count; ++i) {
    // The entry's head must fit before its string count is read.
    if (offset + kEntryHeadSize > length) return false;
    // The 64-bit product keeps a huge count from wrapping: 0x40000000 strings times 4 would be 0
    // in 32 bits and pass, but is 4294967296 here and fails the next check.
    offset += kEntryHeadSize + 4 * uint64_t(word(list + offset + 4));
    if (offset > length) return false;
  }
  // Bytes left over after the last entry make the list invalid too.
  return offset == length;
}

}  // namespace Quaybell

// ---- Building --------------------------------------------------------------------------

void _QBBindingListBufferInit(_QBDatabase*, QBBindingListBuffer* buffer) {
  // Forgets the contents without releasing their strings. It suits a new buffer or one whose
  // references have passed to a unit; a buffer that still holds references goes through
  // _QBBindingListBufferReset.
  if (!buffer) return;
  buffer->freeBytes = kEmptyFreeBytes;
  setWord(buffer->list, 0);
}

// Keeps the entries in ascending order of class and each binding string once per class, in the
// order of appending. True also means that the pair was already there; false means no database, an
// unusable buffer or no room, and leaves the buffer as it was.
Boolean _QBBindingListBufferAppend(_QBDatabase* db, QBBindingListBuffer* buffer, VXStringID classString,
                                   VXStringID bindingString) {
  if (!db || !buffer || buffer->freeBytes > kEmptyFreeBytes) return false;
  VXStoreRef store = db->store();
  uint8_t* list = buffer->list;
  const uint32_t used = usedBytes(buffer);
  const uint32_t count = word(list);
  uint32_t offset = kHeadSize;
  for (uint32_t i = 0; i < count && offset + kEntryHeadSize <= used; ++i) {
    const VXStringID entryClass = word(list + offset);
    const uint32_t strings = word(list + offset + 4);
    // In ascending order the first larger class marks the place of a missing one.
    // _QBBindingListGetEntryWithClass stops its search by the same order.
    if (entryClass > classString) break;
    const uint32_t end = offset + kEntryHeadSize + 4 * strings;
    if (entryClass == classString) {
      // A string already present is not retained again, which keeps one reference per stored
      // string.
      for (uint32_t at = offset + kEntryHeadSize; at < end; at += 4)
        if (word(list + at) == bindingString) return true;
      // Room is checked before anything moves, so a refusal leaves no half-written entry.
      if (buffer->freeBytes < 4) return false;
      // Opens four bytes at the end of this entry. Appending string 12 to class 5 with [9] moves
      // the later entries up by 4, writes 12 and raises the count to 2. The ranges overlap, hence
      // memmove.
      std::memmove(list + end + 4, list + end, used - end);
      setWord(list + end, bindingString);
      setWord(list + offset + 4, strings + 1);
      buffer->freeBytes -= 4;
      (void)_VXStringRetain(store, bindingString);
      return true;
    }
    offset = end;
  }
  // A new class, before the first larger one or at the end.
  if (buffer->freeBytes < kEntryHeadSize + 4) return false;
  // Opens 12 bytes for a head and one string. With classes 3 and 8 present, class 5 stops at the
  // entry of 8 and pushes it back; for a class larger than the others nothing moves.
  std::memmove(list + offset + kEntryHeadSize + 4, list + offset, used - offset);
  setWord(list + offset, classString);
  setWord(list + offset + 4, 1);
  setWord(list + offset + kEntryHeadSize, bindingString);
  setWord(list, count + 1);
  // The entry now takes one reference to its class and one to its string, the same ones
  // _QBBindingListDataReleaseContents gives back.
  buffer->freeBytes -= kEntryHeadSize + 4;
  (void)_VXStringRetain(store, classString);
  (void)_VXStringRetain(store, bindingString);
  return true;
}

Boolean _QBBindingListBufferAppendRZString(_QBDatabase* db, QBBindingListBuffer* buffer, VXStringID classString,
                                           KRStringRef string, Boolean lowerCase) {
  const VXStringID interned = _QBDatabaseCreateStringForKRString(db, string, lowerCase);
  // No string to append counts as success, so false can come only from the append itself.
  if (!interned) return true;
  // The append takes a reference of its own if it stores the string, so the one from creating it
  // is released afterwards in either case.
  const Boolean appended = _QBBindingListBufferAppend(db, buffer, classString, interned);
  (void)_VXStringRelease(db->store(), interned);
  return appended;
}

void _QBBindingListBufferReset(_QBDatabase* db, QBBindingListBuffer* buffer) {
  if (!buffer) return;
  // Strings are released only if the contents measure up; otherwise the words could not be told to
  // be strings. Emptying the buffer afterwards keeps a second reset from releasing them again.
  if (db && buffer->freeBytes <= kEmptyFreeBytes &&
      Quaybell::bindingListDataHasValidLength(buffer->list, usedBytes(buffer)))
    _QBBindingListDataReleaseContents(db, reinterpret_cast<const QBBindingListData*>(buffer->list));
  _QBBindingListBufferInit(db, buffer);
}

// ---- Storing and destroying ---------------------------------------------------------------

OSStatus _QBBindingListCreate(_QBDatabase* db, QBBindingListBuffer* buffer, VXStoreUnitID* outList) {
  if (!db || !buffer || !outList) return kVXStoreErrParam;
  *outList = 0;
  // An empty buffer makes no unit: the answer is 0 with a list of 0, which the readers below treat
  // as no list.
  if (word(buffer->list) == 0) return 0;
  // A freeBytes out of range becomes length 0, which the check below refuses, so usedBytes is not
  // called on it.
  const uint32_t length = buffer->freeBytes <= kEmptyFreeBytes ? usedBytes(buffer) : 0;
  if (!Quaybell::bindingListDataHasValidLength(buffer->list, length)) return kVXStoreErrBadLength;
  const VXStoreUnitID list = VXStoreAllocUnitWithData(db->store(), db->schema()->bindingListTable, length, buffer->list);
  if (!list) {
    // After a failed allocation no unit took over the references, so they are given back here.
    // After kVXStoreErrBadLength, by contrast, the buffer is left untouched.
    _QBBindingListBufferReset(db, buffer);
    return kVXStoreErrCannotAllocate;
  }
  *outList = list;
  _QBBindingListBufferInit(db, buffer);  // the unit holds the buffer's references now
  return 0;
}

void _QBBindingListDestroy(_QBDatabase* db, VXStoreUnitID list) {
  if (!db) return;
  uint32_t length = 0;
  const uint8_t* bytes = listBytes(db, list, &length);
  if (!bytes) {
    std::fputs("_QBBindingListDestroy: binding list not found\n", stdout);
    return;
  }
  // A damaged unit's strings cannot be told apart from its other bytes: it
  // is freed without releasing any.
  if (Quaybell::bindingListDataHasValidLength(bytes, length)) {
    // Releasing strings changes the store and may move the unit, so its contents are released from
    // a copy, before the unit itself is freed.
    WorkingList copy;
    std::memcpy(copy.bytes, bytes, length);
    _QBBindingListDataReleaseContents(db, reinterpret_cast<const QBBindingListData*>(copy.bytes));
  }
  (void)VXStoreFreeUnit(db->store(), db->schema()->bindingListTable, list);
}

// Gives back one reference per entry for its class and one per binding string. No length is
// passed, so the walk is bounded by kQBBindingListMaximumSize, and data must be readable up to
// there as far as its counts lead.
void _QBBindingListDataReleaseContents(_QBDatabase* db, const QBBindingListData* data) {
  if (!db || !data) return;
  VXStoreRef store = db->store();
  const uint8_t* list = reinterpret_cast<const uint8_t*>(data);
  const uint32_t count = word(list);
  uint64_t offset = kHeadSize;
  for (uint32_t i = 0; i < count && offset + kEntryHeadSize <= kQBBindingListMaximumSize; ++i) {
    const QBBindingListEntry* entry = entryAt(list, uint32_t(offset));
    const uint64_t end = offset + kEntryHeadSize + 4 * uint64_t(entry->stringCount);
    // Checked before the class is released, so an entry that runs past the limit loses none of its
    // references.
    if (end > kQBBindingListMaximumSize) return;
    (void)_VXStringRelease(store, entry->classString);
    for (uint32_t s = 0; s < entry->stringCount; ++s) (void)_VXStringRelease(store, entry->bindingString(s));
    offset = end;
  }
}

// ---- Checking ---------------------------------------------------------------------------

Boolean _QBBindingListValidate(_QBDatabase* db, VXStoreUnitID list, const char** outReason) {
  // Writes the reason on every path, so a caller's variable does not keep an old value: it is null
  // for a valid list and for a list of 0.
  auto answer = [&](bool valid, const char* reason) -> Boolean {
    if (outReason) *outReason = reason;
    return valid;
  };
  if (!list) return answer(false, nullptr);
  // A missing unit and one of the wrong length both come back as null and share one reason.
  const uint8_t* bytes = checkedList(db, list);
  if (!bytes) return answer(false, "Invalid length");
  VXStoreRef store = db->store();
  const char* reason = nullptr;
  forEachEntry(bytes, [&](const QBBindingListEntry* entry) {
    if (!_VXStringIsValid(store, entry->classString)) {
      reason = "Bad class string";
      return false;
    }
    for (uint32_t s = 0; s < entry->stringCount; ++s) {
      if (!_VXStringIsValid(store, entry->bindingString(s))) {
        reason = "Bad binding string";
        return false;
      }
    }
    return true;
  });
  // The first bad string sets reason and ends the walk, so a null reason means that every string
  // passed.
  return answer(reason == nullptr, reason);
}

// ---- Binding ----------------------------------------------------------------------------

namespace {

// Calls bind(map, string) for every binding string of every entry whose
// class names a map, over a copy of the unit (binding changes the store).
template <class Bind>
QB_NODISCARD OSStatus bindEveryTag(_QBDatabase* db, VXStoreUnitID list, Bind bind) {
  if (!db) return kVXStoreErrParam;
  uint32_t length = 0;
  const uint8_t* bytes = listBytes(db, list, &length);
  if (!bytes) return kVXStoreErrMissing;
  if (!Quaybell::bindingListDataHasValidLength(bytes, length)) return kVXStoreErrBadLength;
  WorkingList copy;
  // bind changes the store, so the unit's own bytes could go stale in the middle of the walk.
  std::memcpy(copy.bytes, bytes, length);
  OSStatus status = 0;
  forEachEntry(copy.bytes, [&](const QBBindingListEntry* entry) {
    // An entry has one class, so one look-up serves all of its strings.
    const QBBindingMapID map = _QBDatabaseFindBindingMapIndex(db, entry->classString);
    // A class without a binding map is passed over and the walk goes on; its strings stay in the
    // list unbound.
    if (map == kQBBindingMapNotFound) return true;
    for (uint32_t s = 0; s < entry->stringCount; ++s) status = bind(map, entry->bindingString(s));
    return true;
  });
  return status;
}

}  // namespace

OSStatus _QBBindingListActivate(_QBDatabase* db, VXStoreUnitID list, uint32_t bindable) {
  return bindEveryTag(db, list, [&](QBBindingMapID map, VXStringID string) {
    // Each string's bindings take the bindable at its priority position. The flag also stamps the
    // values already bound there with the store's generation plus one.
    return _QBBindableActivate(db, bindable, map, string, _QBBindableComparePriority, kQBBindableStampGeneration);
  });
}

// The counterpart of _QBBindingListActivate, over the same strings and maps. Values bound to a
// string are stamped before the bindable is taken out.
OSStatus _QBBindingListDeactivate(_QBDatabase* db, VXStoreUnitID list, uint32_t bindable) {
  return bindEveryTag(db, list, [&](QBBindingMapID map, VXStringID string) {
    return _QBBindableDeactivate(db, bindable, map, string, kQBBindableStampGeneration);
  });
}

// ---- Reading ----------------------------------------------------------------------------

void _QBBindingListEnumerate(_QBDatabase* db, VXStoreUnitID list,
                             VXBlock<void(VXStringID classString, VXStringID bindingString, bool* stop)> block) {
  // Read in place, without a copy: the block must not change the store while the walk is running.
  const uint8_t* bytes = checkedList(db, list);
  if (!bytes) return;
  bool stop = false;
  forEachEntry(bytes, [&](const QBBindingListEntry* entry) {
    const VXStringID entryClass = entry->classString;
    // stop is tested before each string and then ends the outer walk too, so no further entry is
    // visited.
    for (uint32_t s = 0; s < entry->stringCount && !stop; ++s) block(entryClass, entry->bindingString(s), &stop);
    return !stop;
  });
}

// The entry lies in the store's own memory and is good until the store changes. Null stands for a
// missing or damaged list as well as for a class it does not have.
const QBBindingListEntry* _QBBindingListGetEntryWithClass(_QBDatabase* db, VXStoreUnitID list,
                                                          VXStringID classString) {
  const uint8_t* bytes = checkedList(db, list);
  if (!bytes) return nullptr;
  const QBBindingListEntry* found = nullptr;
  forEachEntry(bytes, [&](const QBBindingListEntry* entry) {
    const VXStringID entryClass = entry->classString;
    if (entryClass == classString) found = entry;
    // Goes on only while the classes are smaller. With classes 3, 5 and 8, looking for 5 ends at 5
    // with a result, and looking for 4 also ends at 5, with none.
    return entryClass < classString;
  });
  return found;
}

void _QBBindingListEnumerateEntryWithClass(
    _QBDatabase* db, VXStoreUnitID list, VXStringID classString,
    VXBlock<void(VXStringID classString, VXStringID bindingString, bool* stop)> block) {
  const QBBindingListEntry* entry = _QBBindingListGetEntryWithClass(db, list, classString);
  if (!entry) return;
  bool stop = false;
  for (uint32_t s = 0; s < entry->stringCount && !stop; ++s) block(classString, entry->bindingString(s), &stop);
}

// Counts classes, not binding strings; 0 may also mean a missing or damaged list.
uint32_t _QBBindingListGetEntryCount(_QBDatabase* db, VXStoreUnitID list) {
  const uint8_t* bytes = checkedList(db, list);
  return bytes ? word(bytes) : 0;
}

// Entries have no fixed size, so the one at index is reached by walking from the start. The result
// points into the store, as with _QBBindingListGetEntryWithClass.
const QBBindingListEntry* _QBBindingListGetEntryAtIndex(_QBDatabase* db, VXStoreUnitID list, uint32_t index) {
  const uint8_t* bytes = checkedList(db, list);
  if (!bytes || index >= word(bytes)) return nullptr;
  const QBBindingListEntry* found = nullptr;
  uint32_t at = 0;
  forEachEntry(bytes, [&](const QBBindingListEntry* entry) {
    if (at++ == index) found = entry;
    return found == nullptr;
  });
  return found;
}

// ---- Dump hooks ---------------------------------------------------------------------------

namespace Quaybell::BindingLists {
namespace {

// Writes one tag as the map of its class shows it: a type identifier as a
// link to its active declaration, extensions, codes, pasteboard types and
// schemes in their usual notation, anything else as it is.
void writeTag(DumpWriter& writer, _QBDatabase* db, QBBindingMapID map, VXStringID string, KRStringRef text) {
  const char* pattern = nullptr;
  switch (map) {
    case kQBBindingMapJWX: {
      // Stays 0 when no type is active for the identifier; the tag is then written as plain text,
      // like that of a map without a pattern.
      VXStoreUnitID type = 0;
      (void)typeServices()._JWGetActiveTypeForIdentifier(db, string, &type);
      if (type) return writer.string(nullptr, writer.link(db->schema()->utypeTable, type, text).get());
      break;
    }
    // The extension txt is shown as .txt, and the scheme http below as http: with its colon.
    case kQBBindingMapExtension: pattern = ".%@"; break;
    case kQBBindingMapOSType: pattern = "'%@'"; break;
    case kQBBindingMapRZPasteboard: pattern = "\"%@\""; break;
    case kQBBindingMapURLScheme: pattern = "%@:"; break;
    default: break;
  }
  if (pattern)
    writer.format(nullptr, kr::constantString(pattern), text);
  else
    writer.string(text);
}

}  // namespace

bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer) {
  // No list is nothing to show, not a failure, and so gets no warning.
  if (!unit) return true;
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const char* reason = nullptr;
  // The dump goes on after the warning. A list of invalid length then shows no tags, since the
  // enumeration refuses it, while one with a bad string still shows its readable tags.
  if (!_QBBindingListValidate(db, unit, &reason))
    writer.withWarningColors([&] { writer.format(nullptr, KRSTR("*** Invalid binding list (%s) ***"), reason); });

  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  // Tags are gathered in a text of their own with newlines off, so that they come out as one
  // comma-separated run, written to writer in a single step at the end.
  DumpWriter nested(text.get());
  nested.setVisualizer(writer.getVisualizer());
  nested.setInsertsNewlines(false);
  VXStoreRef store = _QBDatabaseGetStore(db);
  nested.withReferenceToUnit(table, unit, [&] {
    bool first = true;
    VXStringID previousClass = 0;
    QBBindingMapID map = kQBBindingMapNotFound;
    _QBBindingListEnumerate(db, unit, [&](VXStringID classString, VXStringID bindingString, bool*) {
      nested.withReferenceToUnit(_VXStoreGetStringTable(store), bindingString, [&] {
        // Cleared before the string is read, so the next tag gets its comma even if this one
        // cannot be read.
        const bool isFirst = first;
        first = false;
        if (!isFirst) nested.string(KRSTR(", "));
        kr::Ref<KRStringRef> tag = kr::adopt(_VXStringCopyKRString(store, bindingString));
        if (!tag) {
          // The warning colours of the text the identifier lands in.
          nested.withWarningColors(
              [&] { nested.format(nullptr, KRSTR("0x%llx"), static_cast<unsigned long long>(bindingString)); });
          return;
        }
        // Tags of one class follow each other, so the map is looked up only when the class
        // changes: three extensions in a row cost one look-up.
        if (isFirst || classString != previousClass) {
          map = _QBDatabaseFindBindingMapIndex(db, classString);
          previousClass = classString;
        }
        writeTag(nested, db, map, bindingString, tag.get());
      });
    });
  });
  writer.attributedString(text.get());
  return true;
}

}  // namespace Quaybell::BindingLists

_QBDatabaseTableVisualizationFunctions _QBBindingListGetVisualizationFunctions(void) {
  return {nullptr, Quaybell::BindingLists::display, nullptr};
}
