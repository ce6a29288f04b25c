// Binding lists from outside and from the build buffer. The first byte
// chooses what the rest is:
// - even: the bytes of a binding-list unit in a store (as a damaged or
//   foreign store holds it), read through every reader, validated, dumped,
//   bound and unbound for a claim and destroyed. Nothing may read outside the
//   unit, and a list that validates must pass the length check. Units of up
//   to 2 KB are dumped too: the dump's attributed text merges its runs at
//   every append, so dumping larger lists costs more executions than it
//   finds.
// - odd: a sequence of appends (class, tag) from a small pool of strings,
//   with resets, into the build buffer; the stored list must hold exactly the
//   tags appended (classes in identifier order, each tag once in its class),
//   validate, bind and unbind a claim without leaving it in any map, and give
//   every reference back when destroyed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "tables/QBBindingListData.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_binding_list: %s\n", what);
  std::abort();
}
void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

kr::Ref<_QBDatabase> scratchDatabase() {
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
  kr::Ref<_QBDatabase> db;
  if (store) db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), &error));
  if (!db) fail("no scratch database");
  return db;
}

VXStringID string(_QBDatabase* db, const char* text) {
  return _VXCopyStringForCharacters(db->store(), text, uint32_t(std::strlen(text)));
}

uint32_t newClaim(_QBDatabase* db) {
  QBClaimData record{};
  VXStoreUnitID unit = 0;
  check(_QBClaimAdd(db, &record, &unit) == 0, "a claim cannot be added");
  return unit | 2;
}

// Whether the bindable is in any map under any string.
bool boundAnywhere(_QBDatabase* db, uint32_t bindable) {
  bool found = false;
  for (QBBindingMapID map = 0; map < kQBBindingMapCount && !found; ++map)
    _VXStringBindingEnumerateAllBindings(db->store(), &db->schema()->bindingMaps[map],
                                         [&](VXStringID, VXArrayID array, bool* stop) {
                                           _VXArrayEnumerateAllValues(db->store(), array,
                                                                      [&](uint32_t, uint32_t value, bool* inner) {
                                                                        if (value == bindable) *inner = *stop = found = true;
                                                                      });
                                         });
  return found;
}

void readUnit(_QBDatabase* db, const uint8_t* data, size_t size) {
  size = std::min<size_t>(size, kQBBindingListMaximumSize + 8);
  const VXStoreTableID table = db->schema()->bindingListTable;
  const VXStoreUnitID list = VXStoreAllocUnitWithData(db->store(), table, uint32_t(size), data);
  if (!list) return;
  const char* reason = nullptr;
  const bool valid = _QBBindingListValidate(db, list, &reason);
  const bool wellFormed = Quaybell::bindingListDataHasValidLength(data, uint32_t(size));
  check(!valid || wellFormed, "a list validates that fails the length check");
  check(valid == (reason == nullptr), "a reason without a failure, or a failure without one");

  const uint32_t count = _QBBindingListGetEntryCount(db, list);
  check(wellFormed || count == 0, "a damaged list has entries");
  for (uint32_t i = 0; i <= std::min<uint32_t>(count, 64); ++i) {
    const QBBindingListEntry* entry = _QBBindingListGetEntryAtIndex(db, list, i);
    check((entry != nullptr) == (i < count), "an entry past the count, or none before it");
    if (!entry) continue;
    const auto* begin = static_cast<const uint8_t*>(VXStoreGetUnit(db->store(), table, list, nullptr));
    const auto* at = reinterpret_cast<const uint8_t*>(entry);
    check(at >= begin && at + entry->size() <= begin + size, "an entry outside its unit");
    const QBBindingListEntry* byClass = _QBBindingListGetEntryWithClass(db, list, entry->classString);
    check(byClass == nullptr || byClass->classString == entry->classString, "the entry of another class");
    uint32_t seen = 0;
    _QBBindingListEnumerateEntryWithClass(db, list, entry->classString, [&](VXStringID, VXStringID, bool*) { ++seen; });
  }
  uint32_t tags = 0;
  _QBBindingListEnumerate(db, list, [&](VXStringID, VXStringID, bool* stop) { *stop = ++tags == 4096; });

  if (size <= 2048) {
    QBContext context{kr::Ref<_QBDatabase>(db)};
    kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
    Quaybell::DumpWriter writer(db, text.get());
    check(_QBBindingListGetVisualizationFunctions().display(&context, table, list, writer), "the dump failed");
  }

  const uint32_t claim = newClaim(db);
  const OSStatus activated = _QBBindingListActivate(db, list, claim);
  check(wellFormed || activated == -9497, "a damaged list was bound");
  (void)_QBBindingListDeactivate(db, list, claim);
  _QBBindingListDestroy(db, list);
  check(!VXStoreGetUnit(db->store(), table, list, nullptr), "a destroyed list is still there");
}

void buildList(_QBDatabase* db, const uint8_t* data, size_t size) {
  // Classes: the tag classes of four maps and two that name none.
  const char* classTexts[] = {"public.filename-extension", "public.url-scheme", "public.mime-type",
                              "com.orvane.uniform-type-identifier", "com.example.a", "com.example.b"};
  std::vector<VXStringID> classes, tags;
  for (const char* text : classTexts) classes.push_back(string(db, text));
  for (int i = 0; i < 24; ++i) tags.push_back(string(db, ("tag" + std::to_string(i)).c_str()));

  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(db, &buffer);
  std::map<VXStringID, std::vector<VXStringID>> model;
  uint32_t used = 4;
  for (size_t i = 0; i + 1 < size; i += 2) {
    if (data[i] == 0xFF) {
      _QBBindingListBufferReset(db, &buffer);
      model.clear();
      used = 4;
      continue;
    }
    const VXStringID cls = classes[data[i] % classes.size()];
    const VXStringID tag = tags[data[i + 1] % tags.size()];
    std::vector<VXStringID>& entry = model[cls];
    const bool present = std::find(entry.begin(), entry.end(), tag) != entry.end();
    const uint32_t needed = present ? 0 : entry.empty() ? 12 : 4;
    const bool appended = _QBBindingListBufferAppend(db, &buffer, cls, tag);
    check(appended == (used + needed <= kQBBindingListMaximumSize), "room misjudged");
    if (appended && !present) {
      entry.push_back(tag);
      used += needed;
    }
    if (entry.empty()) model.erase(cls);
  }
  check(buffer.freeBytes == kQBBindingListMaximumSize - used, "free bytes misjudged");

  VXStoreUnitID list = 0;
  check(_QBBindingListCreate(db, &buffer, &list) == 0, "a list cannot be stored");
  check((list == 0) == model.empty(), "an empty list stored, or a list lost");
  std::vector<std::pair<VXStringID, VXStringID>> expected, stored;
  for (const auto& [cls, strings] : model)
    for (VXStringID tag : strings) expected.emplace_back(cls, tag);
  _QBBindingListEnumerate(db, list, [&](VXStringID c, VXStringID s, bool*) { stored.emplace_back(c, s); });
  check(stored == expected, "the stored list is not the tags appended");
  if (list) {
    const char* reason = nullptr;
    check(_QBBindingListValidate(db, list, &reason), "a built list does not validate");
    const uint32_t claim = newClaim(db);
    check(_QBBindingListActivate(db, list, claim) == 0, "a built list cannot be bound");
    check(_QBBindingListActivate(db, list, claim) == 0, "a built list cannot be bound again");
    check(_QBBindingListDeactivate(db, list, claim) == 0, "unbinding failed");
    check(!boundAnywhere(db, claim), "the claim is left in a map");
    _QBBindingListDestroy(db, list);
  }
  // With the pool's own references gone, no string of the pool may live on.
  for (VXStringID s : tags) _VXStringRelease(db->store(), s);
  for (VXStringID s : tags) check(!_VXStringIsValid(db->store(), s), "a reference was kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kr::Ref<_QBDatabase> db = scratchDatabase();
  if (data[0] % 2 == 0)
    readUnit(db.get(), data + 1, size - 1);
  else
    buildList(db.get(), data + 1, size - 1);
  return 0;
}
