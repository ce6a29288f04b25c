// Two ways in, chosen by the first byte.
//
// Even: store images from outside. The bytes are handed over as a sealed
// memfd, opened and validated; a store that opens is then read through every
// accessor, copied and changed through every mutator, collected and handed
// over again. Nothing may read outside the image, hang, or trap. A valid
// image stays valid through every change and collection; a damaged one
// refuses every change and stays damaged when handed on.
//
// Odd: a program of changes to a new store, each step checked against a
// model of what the store should hold, with whole validation after each step
// and hand-overs and collections in between.
#include "StoreFuzzing.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FuzzCheck.h"

namespace {

using StoreRef = kr::Ref<VXStoreRef>;

// Gives null both when no memfd could be made and when the image is refused, and the caller then
// ends the run. Outside the first case, a store and a zero status must come together, and a
// refusal must carry a nonzero status.
StoreRef openBytes(const uint8_t* data, size_t size) {
  OSStatus st = 0;
  StoreRef s = openStoreBytes(data, size, &st);
  if (st == -1 && !s) return {};  // no memfd
  check(s ? st == 0 : st != 0);
  return s;
}

struct Tables {
  std::vector<VXStoreTableID> units, bindings;
  std::vector<VXMap> maps;
};

// Each table goes to the first kind whose init accepts it: map, then string binding, then plain
// units. That last list is where readAll and changeAll look for the string and array tables, which
// they pick out by table ID.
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
  // Reads every 61st byte and then the last one, so a length that runs too far is noticed even
  // where the stride stops short. For 100 bytes it reads offsets 0, 61 and 99.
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
        // For an empty array count / 2 is 0, so this also asks for an index past the end.
        sum += _VXArrayGetValueAtIndex(s, unit, count / 2);
        _VXArrayEnumerateAllValues(s, unit, [&](uint32_t, uint32_t v, bool*) { sum += v; });
      }
    });
    // Fixed identifiers that the table may not hold: zero, two small multiples of four, the
    // largest 32-bit multiple of four, and 6, which is not a multiple of four. Only a lookup that
    // returns a pointer is read.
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
      // The handle is built by hand from the table ID instead of through init, so the same table
      // is read with folded set to 0 and to 1.
      VXStringBindingStore b = {{table, 0, nullptr, nullptr}, 0, folded};
      _VXStringBindingEnumerateAllBindings(s, &b, [&](VXStringID string, VXArrayID array, bool*) {
        // The string and array IDs come straight from the image, so in a damaged one they may name
        // nothing; the lookups must cope with that.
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
  // The lists are taken once, before the first change, so the IDs and map handles used below date
  // from the unchanged store. Most results are dropped because a damaged store refuses the
  // changes; the caller judges the outcome by validation and generation.
  Tables t = tablesOf(s);
  uint8_t bytes[64] = {1, 2, 3};
  std::vector<VXStringID> strings;
  for (VXStoreTableID table : t.units) {
    if (table == _VXStoreGetStringTable(s)) {
      // At most eight IDs are collected here and used only after the walk has ended, so no string
      // is released while the table is being enumerated.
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
      // When all three calls succeed, [x] becomes [x, 4], then [8, x, 4], then [8, 4]. Even an
      // empty array has an index 1 to remove by then, because two values were added first.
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
    // Visits the first unit only and overwrites at most its first four bytes in place. The free
    // waits until the walk is over; if the table has no unit, firstUnit is still 0 and the free is
    // asked for unit 0.
    _VXStoreEnumerateUnits(s, table, [&](VXStoreUnitID unit, const void*, uint32_t length, bool* stop) {
      firstUnit = unit;
      (void)_VXStoreWriteToUnit(s, table, unit, 0, length < 4 ? length : 4, bytes);
      *stop = true;
    });
    VXStoreFreeUnit(s, table, firstUnit);
  }
  // Two releases against one retain take away one reference more than was added. A string may lose
  // its last reference here, yet its ID is still offered to the binding tables below.
  for (VXStringID string : strings) {
    _VXStringRetain(s, string);
    _VXStringRelease(s, string);
    _VXStringRelease(s, string);
  }
  VXStringID added = _VXCopyStringForCharacters(s, "pdf", 3);
  VXArrayID list = _VXArrayCreate(s, &added, 1, nullptr);
  for (const VXMap& map : t.maps) {
    // The buffer takes its size from the map itself, since the value length is set by the image.
    // The loop sets keys 0, 7, 14 up to 273, so the removal of key 7 meets a key that was just
    // set.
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

// The input as a source of small numbers and byte strings.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  // Gives 0 once the input is used up, so a step that begins near the end still completes.
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint32_t word() { return uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24; }
  // Returns fewer than n bytes when the input runs short; callers must pad the result or go by its
  // size.
  std::string bytes(size_t n) {
    size_t take = std::min<size_t>(n, size_t(end_ - p_));
    std::string out(reinterpret_cast<const char*>(p_), take);
    p_ += take;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Returns end() only for an empty container, which callers must test before using the result.
// Otherwise the choice wraps: with 3 entries, 7 picks index 1. A step adds at most one entry to a
// container and a run has at most 200 steps, so one byte can reach every entry.
template <class M>
typename M::iterator pick(M& m, uint8_t choice) {
  auto it = m.begin();
  if (!m.empty()) std::advance(it, choice % m.size());
  return it;
}

// The program mode: the store and a model of what it holds.
class Program {
 public:
  // The second unit table is declared with size 24 and the map with 4-byte values; the steps below
  // must keep to both sizes.
  Program() : s_(StoreRef::adopt(VXStoreCreateMutable(nullptr))) {
    tables_[0] = _VXStoreAddTable(s_, "Bundle", 0, nullptr);
    tables_[1] = _VXStoreAddTable(s_, "Container", 24, nullptr);
    check(VXMapAddMapTable(s_, "Map", 4) == 0 && VXMapInit(&map_, s_, nullptr, nullptr, "Map") == 0);
    check(VXStringBindingStoreAddTable(s_, "Binding") == 0);
    check(VXStringBindingStoreInit(s_, "Binding", 0, FALSE, &bindings_) == 0);
  }

  // The operation byte wraps modulo 14, so 14 means allocate again and 13 falls to the default
  // case. An operation that finds nothing to work on changes neither the store nor the model.
  void step(Cursor& in) {
    uint8_t op = in.byte() % 14;
    switch (op) {
      case 0: {  // allocate
        int t = in.byte() & 1;
        uint32_t size = t ? 24 : in.byte();
        std::string bytes = in.bytes(size);
        // The input may run out early, so the unit is filled up with zeros; the store is told to
        // read size bytes.
        bytes.resize(size, '\0');
        VXStoreUnitID u = VXStoreAllocUnitWithData(s_, tables_[t], size, bytes.data());
        // A new identifier must be nonzero, a multiple of four and different from those the model
        // still holds for this table.
        check(u && !(u & 3) && !units_[t].count(u));
        units_[t][u] = bytes;
        break;
      }
      case 1: {  // free
        int t = in.byte() & 1;
        auto it = pick(units_[t], in.byte());
        if (it == units_[t].end()) break;
        check(VXStoreFreeUnit(s_, tables_[t], it->first) == 0);
        units_[t].erase(it);
        break;
      }
      case 2: {  // write
        int t = in.byte() & 1;
        auto it = pick(units_[t], in.byte());
        if (it == units_[t].end() || it->second.empty()) break;
        uint32_t offset = in.byte() % it->second.size();
        // The length is cut to what is left of the unit. With 10 bytes, offset 7 and a length byte
        // of 200, at most 3 bytes are written.
        std::string bytes = in.bytes(std::min<size_t>(in.byte(), it->second.size() - offset));
        check(_VXStoreWriteToUnit(s_, tables_[t], it->first, offset, uint32_t(bytes.size()), bytes.data()) == 0);
        it->second.replace(offset, bytes.size(), bytes);
        break;
      }
      case 3: {  // intern
        std::string text = in.bytes(in.byte() % 24);
        VXStringID id = _VXCopyStringForCharacters(s_, text.data(), uint32_t(text.size()));
        if (!id) break;  // not UTF-8
        auto it = strings_.find(text);
        // A text that is still live must come back under its old ID, even if only a binding holds
        // it. A dead entry is replaced, since its string may return under a new ID.
        if (it != strings_.end() && live(it->second)) {
          check(it->second.first == id);
          ++it->second.second;
        } else {
          strings_[text] = {id, 1};
        }
        break;
      }
      case 4: {  // release
        auto it = pick(strings_, in.byte());
        // With a count of 0 the program holds no reference, and a release would take the one a
        // binding relies on. The entry stays in the model after its last release so that verify
        // can check that the string is gone.
        if (it == strings_.end() || it->second.second == 0) break;
        check(_VXStringRelease(s_, it->second.first) == 0);
        --it->second.second;
        break;
      }
      case 5: {  // new array
        std::vector<uint32_t> v(in.byte() % 9);
        for (uint32_t& x : v) x = in.word();
        VXArrayID a = _VXArrayCreate(s_, v.data(), uint32_t(v.size()), nullptr);
        check(a != 0);
        arrays_[a] = v;
        break;
      }
      case 6: {  // change an array
        auto it = pick(arrays_, in.byte());
        if (it == arrays_.end()) break;
        std::vector<uint32_t>& v = it->second;
        uint8_t what = in.byte() % 3;
        // An insertion may also go to the end, so its range is one larger: with 3 values it takes
        // 0 to 3, a removal 0 to 2. An empty array uses index 0 without reading a byte.
        uint32_t index = v.empty() ? 0 : in.byte() % (v.size() + (what == 1));
        uint32_t value = in.word();
        if (what == 0) {
          check(_VXArrayAppendValue(s_, it->first, value) == 0);
          v.push_back(value);
        } else if (what == 1) {
          check(_VXArrayInsertValueAtIndex(s_, it->first, index, value) == 0);
          v.insert(v.begin() + index, value);
        } else if (!v.empty()) {
          check(_VXArrayRemoveValueAtIndex(s_, it->first, index) == 0);
          v.erase(v.begin() + index);
        }
        break;
      }
      case 7: {  // dispose of an array nothing binds
        auto it = pick(arrays_, in.byte());
        if (it == arrays_.end()) break;
        // bound_ would go on naming a disposed array, and verify expects the binding to stand.
        // Nothing has changed at this point, so returning without the validation below is enough.
        for (auto& [string, array] : bound_)
          if (array == it->first) return;
        check(_VXArrayDispose(s_, it->first) == 0);
        arrays_.erase(it);
        break;
      }
      case 8: {  // map
        uint32_t key = in.byte(), value = in.word();
        if (in.byte() & 1) {
          check(VXMapSetValue(s_, &map_, key, &value) == 0);
          mapped_[key] = value;
        } else {
          // erase returns the number of keys removed, so a key the model held must give 0 and an
          // absent one kVXStoreErrMissing.
          check(VXMapRemoveValue(s_, &map_, key) == (mapped_.erase(key) ? 0 : kVXStoreErrMissing));
        }
        break;
      }
      case 9: {  // bind
        auto string = pick(strings_, in.byte());
        auto array = pick(arrays_, in.byte());
        if (string == strings_.end() || array == arrays_.end() || !live(string->second)) break;
        check(VXStringBindingSetBindings(s_, &bindings_, string->second.first, array->first) == 0);
        // Binding a string again replaces its earlier array; the model keeps one array for each
        // string.
        bound_[string->second.first] = array->first;
        break;
      }
      case 10: {  // unbind
        auto it = pick(bound_, in.byte());
        if (it == bound_.end()) break;
        // If the program holds no reference to the string, this also ends its life, because live
        // then finds it neither counted nor bound.
        check(VXStringBindingRemoveBindings(s_, &bindings_, it->first) == 0);
        bound_.erase(it);
        break;
      }
      case 11:
        // The mask allows the flag values 0, 1, 4 and 5. The model is not updated, so every
        // identifier it holds must survive a collection.
        _VXStoreGarbageCollect(s_, in.byte() & 5);
        break;
      case 12: {  // hand over and go on with a copy of what was received
        int fd = _VXStoreCreateDWQRepresentation(s_, nullptr);
        check(fd >= 0);
        StoreRef received = StoreRef::adopt(_VXStoreCreateWithDWQRepresentation(fd, nullptr));
        close(fd);
        check(received != nullptr);
        // The table IDs, map_ and bindings_ are not set up again, so they must stay usable with
        // the copy that replaces the store.
        s_ = StoreRef::adopt(VXStoreCreateMutableCopy(received, nullptr));
        check(s_ != nullptr);
        break;
      }
      default: {  // table header
        uint32_t offset = in.byte();
        std::string bytes = in.bytes(in.byte() % 32);
        // The model does not record header bytes; only the success of the write and the validation
        // after it are checked.
        check(_VXStoreWriteToHeader(s_, tables_[0], offset, uint32_t(bytes.size()), bytes.data()) == 0);
        break;
      }
    }
    check(_VXStoreValidate(s_, kVXStoreValidateEverything));
  }

  // Everything the model holds, read back.
  void verify() {
    for (int t = 0; t < 2; ++t)
      for (auto& [unit, bytes] : units_[t]) {
        uint32_t length = 0;
        const void* p = VXStoreGetUnit(s_, tables_[t], unit, &length);
        // A unit of length 0 must still give a non-null pointer.
        check(p && length == bytes.size() && std::memcmp(p, bytes.data(), length) == 0);
      }
    for (auto& [text, entry] : strings_) {
      bool alive = live(entry);
      // The question is asked by ID, so this holds only if the ID of a dead string is not given to
      // another text.
      check(_VXStringIsValid(s_, entry.first) == alive);
      check(_VXGetStringForCharacters(s_, text.data(), uint32_t(text.size())) == (alive ? entry.first : 0));
    }
    for (auto& [array, v] : arrays_) {
      check(_VXArrayGetCount(s_, array) == v.size());
      for (uint32_t i = 0; i < v.size(); ++i) check(_VXArrayGetValueAtIndex(s_, array, i) == v[i]);
    }
    check(VXMapGetCount(s_, &map_) == mapped_.size());
    for (auto& [key, value] : mapped_) {
      const void* p = VXMapGetValue(s_, &map_, key);
      check(p && std::memcmp(p, &value, 4) == 0);
    }
    for (auto& [string, array] : bound_) check(_VXStringBindingGetBindings(s_, &bindings_, string) == array);
  }

 private:
  // A string lives while the program or a binding holds it.
  bool live(const std::pair<VXStringID, int>& entry) const {
    return entry.second > 0 || bound_.count(entry.first);
  }

  StoreRef s_;
  VXStoreTableID tables_[2];
  VXMap map_;
  VXStringBindingStore bindings_;
  std::map<VXStoreUnitID, std::string> units_[2];
  std::map<std::string, std::pair<VXStringID, int>> strings_;  // text: identifier, references held
  std::map<VXArrayID, std::vector<uint32_t>> arrays_;
  std::map<uint32_t, uint32_t> mapped_;
  std::map<VXStringID, VXArrayID> bound_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Program mode skips the choosing byte, while an image keeps it as its own first byte. Empty
  // input takes the image path.
  if (size && (data[0] & 1)) {
    Program program;
    Cursor in(data + 1, size - 1);
    for (int steps = 0; !in.done() && steps < 200; ++steps) program.step(in);
    program.verify();
    return 0;
  }
  StoreRef s = openBytes(data, size);
  if (!s) return 0;
  _VXStoreValidate(s, kVXStoreValidateStructure);
  // The reference for the rest of the run: the changed copy and the store handed over must
  // validate exactly as this image did. The structure check above only has to return.
  bool valid = _VXStoreValidate(s, kVXStoreValidateEverything);
  readAll(s);

  OSStatus st = 0;
  StoreRef copy = StoreRef::adopt(VXStoreCreateMutableCopy(s, &st));
  // A damaged image must be copyable too, as long as it opened.
  check(copy && st == 0);
  uint32_t generation = VXStoreGetGeneration(copy);
  changeAll(copy);
  readAll(copy);
  check(_VXStoreValidate(copy, kVXStoreValidateEverything) == valid);
  // An unchanged generation shows that a damaged store took none of the changes.
  check(valid || VXStoreGetGeneration(copy) == generation);
  // Only a valid store may report a collection, and it must still be valid afterwards.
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
