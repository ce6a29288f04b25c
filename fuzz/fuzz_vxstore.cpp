// Store images from outside: the bytes are handed over as a sealed memfd,
// opened and validated; a store that opens is then read through every
// accessor, copied and changed through every mutator, collected and handed
// over again. Nothing may read outside the image, hang, or trap. A valid
// image stays valid through every change and collection; a damaged one
// refuses every change and stays damaged when handed on.
#include "VXStore/VXArray.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using StoreRef = kr::Ref<VXStoreRef>;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

StoreRef openBytes(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return {};
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  OSStatus st = 0;
  StoreRef s = StoreRef::adopt(_VXStoreCreateWithDWQRepresentation(fd, &st));
  close(fd);
  check(s ? st == 0 : st != 0);
  return s;
}

struct Tables {
  std::vector<VXStoreTableID> units, bindings;
  std::vector<VXMap> maps;
};

Tables tablesOf(VXStoreRef s) {
  Tables t;
  _VXStoreEnumerateTables(s, [&](VXStoreTableID table, const char* name, bool*) {
    VXMap map;
    VXStringBindingStore bindings;
    if (VXMapInit(&map, s, nullptr, nullptr, name) == 0)
      t.maps.push_back(map);
    else if (VXStringBindingStoreInit(s, name, 0, TRUE, &bindings) == 0)
      t.bindings.push_back(table);
    else
      t.units.push_back(table);
  });
  return t;
}

// Reads everything the accessors reach; returns a number that depends on it.
uint32_t readAll(VXStoreRef s) {
  uint32_t sum = VXStoreGetGeneration(s);
  Tables t = tablesOf(s);
  auto touch = [&](const void* bytes, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < length; i += 61) sum += p[i];
    if (length) sum += p[length - 1];
  };
  _VXStoreEnumerateUnits(s, _VXStoreGetCatalogTable(s), [&](VXStoreUnitID, const void* b, uint32_t n, bool*) {
    touch(b, n);
  });
  for (VXStoreTableID table : t.units) {
    uint32_t length = 0;
    if (const void* h = VXStoreGetHeader(s, table, &length)) touch(h, length);
    kr::Ref<KRStringRef> name = kr::adopt(_VXStoreCopyTableName(s, table));
    _VXStoreEnumerateUnits(s, table, [&](VXStoreUnitID unit, const void* b, uint32_t n, bool*) {
      touch(b, n);
      if (table == _VXStoreGetStringTable(s)) {
        kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(s, unit));
        sum += _VXStringIsValid(s, unit);
      } else if (table == _VXStoreGetArrayTable(s)) {
        uint32_t count = _VXArrayGetCount(s, unit);
        sum += _VXArrayGetValueAtIndex(s, unit, count / 2);
        _VXArrayEnumerateAllValues(s, unit, [&](uint32_t, uint32_t v, bool*) { sum += v; });
      }
    });
    for (VXStoreUnitID unit : {0u, 4u, 8u, 0xFFFFFFFCu, 6u}) {
      uint32_t n = 0;
      if (const void* b = VXStoreGetUnit(s, table, unit, &n)) touch(b, n);
    }
  }
  for (const VXMap& map : t.maps) {
    for (uint32_t key = 0; key < 8; ++key)
      if (const void* v = VXMapGetValue(s, &map, key)) touch(v, map.valueSize);
    uint32_t length = 0;
    if (const void* h = VXMapGetHeader(s, &map, &length)) touch(h, length);
    sum += VXMapGetCount(s, &map);
  }
  for (VXStoreTableID table : t.bindings)
    for (uint8_t folded : {0, 1}) {
      VXStringBindingStore b = {{table, 0, nullptr, nullptr}, 0, folded};
      _VXStringBindingEnumerateAllBindings(s, &b, [&](VXStringID string, VXArrayID array, bool*) {
        sum += string + array + _VXStringBindingGetBindings(s, &b, string);
        _VXStringBindingEnumerate(s, &b, string, [&](uint32_t v, bool*) { sum += v; });
      });
      VXStringID string = 0;
      VXArrayID array = 0;
      sum += VXStringBindingFindStringAndBindings(s, &b, "PDF", 3, &string, &array);
      kr::Ref<KRArrayRef> keys = kr::adopt(VXStringBindingCopyKRStrings(s, &b));
    }
  sum += _VXGetStringForCharacters(s, "public.data", 11);
  return sum;
}

// Changes everything the mutators reach.
void changeAll(VXStoreRef s) {
  Tables t = tablesOf(s);
  uint8_t bytes[64] = {1, 2, 3};
  std::vector<VXStringID> strings;
  for (VXStoreTableID table : t.units) {
    if (table == _VXStoreGetStringTable(s)) {
      _VXStoreEnumerateUnits(s, table, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
        strings.push_back(unit);
        *stop = strings.size() >= 8;
      });
      continue;
    }
    if (table == _VXStoreGetArrayTable(s)) {
      std::vector<VXArrayID> arrays;
      _VXStoreEnumerateUnits(s, table, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
        arrays.push_back(unit);
        *stop = arrays.size() >= 8;
      });
      for (VXArrayID a : arrays) {
        (void)_VXArrayAppendValue(s, a, 4);
        (void)_VXArrayInsertValueAtIndex(s, a, 0, 8);
        (void)_VXArrayRemoveValueAtIndex(s, a, 1);
      }
      if (!arrays.empty()) _VXArrayDispose(s, arrays.front());
      continue;
    }
    VXStoreUnitID fresh = VXStoreAllocUnitWithData(s, table, sizeof bytes, bytes);
    (void)_VXStoreWriteToUnit(s, table, fresh, 8, 8, bytes);
    (void)_VXStoreWriteToHeader(s, table, 4, 8, bytes);
    VXStoreUnitID firstUnit = 0;
    _VXStoreEnumerateUnits(s, table, [&](VXStoreUnitID unit, const void*, uint32_t length, bool* stop) {
      firstUnit = unit;
      (void)_VXStoreWriteToUnit(s, table, unit, 0, length < 4 ? length : 4, bytes);
      *stop = true;
    });
    VXStoreFreeUnit(s, table, firstUnit);
  }
  for (VXStringID string : strings) {
    _VXStringRetain(s, string);
    _VXStringRelease(s, string);
    _VXStringRelease(s, string);
  }
  VXStringID added = _VXCopyStringForCharacters(s, "pdf", 3);
  VXArrayID list = _VXArrayCreate(s, &added, 1, nullptr);
  for (const VXMap& map : t.maps) {
    std::vector<uint8_t> value(map.valueSize, 0x5A);
    for (uint32_t key = 0; key < 40; ++key) (void)VXMapSetValue(s, &map, key * 7, value.data());
    VXMapRemoveValue(s, &map, 7);
    VXBindableKeyMapNextKey(s, &map);
  }
  for (VXStoreTableID table : t.bindings) {
    VXStringBindingStore b = {{table, 0, nullptr, nullptr}, 0, 1};
    (void)VXStringBindingSetBindings(s, &b, added, list);
    for (VXStringID string : strings) (void)VXStringBindingSetBindings(s, &b, string, list);
    VXStringBindingRemoveBindings(s, &b, added);
  }
  OSStatus st;
  _VXStoreAddTable(s, "FuzzTable", 0, &st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StoreRef s = openBytes(data, size);
  if (!s) return 0;
  _VXStoreValidate(s, kVXStoreValidateStructure);
  bool valid = _VXStoreValidate(s, kVXStoreValidateEverything);
  readAll(s);

  OSStatus st = 0;
  StoreRef copy = StoreRef::adopt(VXStoreCreateMutableCopy(s, &st));
  check(copy && st == 0);
  uint32_t generation = VXStoreGetGeneration(copy);
  changeAll(copy);
  readAll(copy);
  check(_VXStoreValidate(copy, kVXStoreValidateEverything) == valid);
  check(valid || VXStoreGetGeneration(copy) == generation);
  if (_VXStoreGarbageCollect(copy, kVXStoreCollectNow)) {
    check(valid);
    readAll(copy);
    check(_VXStoreValidate(copy, kVXStoreValidateEverything));
  }

  int fd = _VXStoreCreateDWQRepresentation(copy, &st);
  check(fd >= 0);
  StoreRef again = StoreRef::adopt(_VXStoreCreateWithDWQRepresentation(fd, &st));
  close(fd);
  check(again != nullptr);
  readAll(again);
  check(_VXStoreValidate(again, kVXStoreValidateEverything) == valid);
  return 0;
}
