// Arrays and dictionaries.
#include "DWQ/DWQCollections.h"

#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQValues.h"
#include "Logging.h"
#include "Values.h"

#include <algorithm>

namespace dwq {

// ---- Array ------------------------------------------------------------------

bool Array::sameValue(const Value& o) const noexcept {
  // The cast is unchecked, so `o` must already be known to be an Array. Items are compared
  // position by position: [1, 2] and [2, 1] differ, and two empty arrays are equal.
  auto& other = static_cast<const Array&>(o).items_;
  if (other.size() != items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!dwq_equal(items_[i].get(), other[i].get())) return false;
  return true;
}

// Puts each item on a line of its own, one level deeper than the closing bracket. An empty array
// stays on one line, as "<array: 0 values> []".
void Array::describe(std::string& out, unsigned depth) const {
  out += "<array: ";
  out += std::to_string(items_.size());
  out += items_.size() == 1 ? " value> [" : " values> [";
  if (items_.empty()) {
    out += ']';
    return;
  }
  for (auto& item : items_) {
    appendNewline(out, depth + 1);
    describeChild(out, item.get(), depth + 1);
  }
  appendNewline(out, depth);
  out += ']';
}

// ---- Dictionary ---------------------------------------------------------------

size_t Dictionary::slotOf(std::string_view key) const noexcept {
  // Linear probing: the walk starts at the key's hash and ends at the slot that holds the key or
  // at the first free one, where the key would go. The mask works as a remainder only because the
  // index size is a power of two, and index_ must not be empty. The walk ends for an absent key
  // because at least half of the slots are kept free.
  size_t mask = index_.size() - 1;
  size_t slot = hashKey(key) & mask;
  // A slot holds the entry's position plus one, so that 0 can mean free: the entry at position 0
  // is stored as 1.
  while (uint32_t e = index_[slot]) {
    if (entries_[e - 1].key == key) return slot;
    slot = (slot + 1) & mask;
  }
  return slot;
}

// The entry must already be in entries_, since its key is read from there, and the index must have
// room for it.
void Dictionary::indexInsert(uint32_t entry) { index_[slotOf(entries_[entry].key)] = entry + 1; }

// Builds the index anew from entries_, which holds the real data. An empty index_ is the sign for
// find and set to scan the entries one by one, so a dictionary at or below the threshold ends up
// without an index.
void Dictionary::rebuildIndex() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) {
    index_.shrink_to_fit();
    return;
  }
  // The size doubles from 32 until it is at least twice the number of entries. With 40 entries it
  // must reach 80, so it goes 32, 64, 128.
  size_t size = 32;
  while (size < entries_.size() * 2) size <<= 1;
  // Zero marks every slot as free; old slot values would be wrong under the new mask.
  index_.assign(size, 0);
  for (uint32_t i = 0; i < entries_.size(); ++i) indexInsert(i);
}

// Returns the dictionary's own pointer without adding a reference, or null for an absent key.
Value* Dictionary::find(std::string_view key) const noexcept {
  if (index_.empty()) {
    for (auto& e : entries_)
      if (e.key == key) return e.value.get();
    return nullptr;
  }
  uint32_t e = index_[slotOf(key)];
  return e ? entries_[e - 1].value.get() : nullptr;
}

// Adds the key or replaces its value. With `unique` set, a key already present keeps its value and
// the result is false. A replaced entry keeps its place in entries_, so neither the order nor the
// index changes.
bool Dictionary::set(std::string_view key, ValueRef value, bool unique) {
  if (index_.empty()) {
    for (auto& e : entries_)
      if (e.key == key) {
        if (unique) return false;
        e.value = std::move(value);
        return true;
      }
  } else if (uint32_t e = index_[slotOf(key)]) {
    if (unique) return false;
    entries_[e - 1].value = std::move(value);
    return true;
  }
  // New entries go at the end, so entries_ stays in order of insertion and positions already in
  // the index remain right.
  entries_.push_back(Entry{std::string(key), std::move(value)});
  // Without an index, one is built once the threshold is passed. With one, it grows when more than
  // half full: 64 slots take 32 entries, and the 33rd makes 66 > 64 and leads to 128 slots. The
  // rebuild covers the new entry too, so it is indexed separately only when no rebuild happens.
  if (index_.empty() ? entries_.size() > kIndexThreshold : entries_.size() * 2 > index_.size())
    rebuildIndex();
  else if (!index_.empty())
    indexInsert(static_cast<uint32_t>(entries_.size() - 1));
  return true;
}

// Does nothing for an absent key. The search is linear even with an index, as the erase below has
// to move the later entries anyway.
void Dictionary::remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return;
  entries_.erase(it);
  // Erasing shifts every later entry down by one, so their positions in the index are stale;
  // clearing one slot could also cut a probe chain short. The rebuild drops the index when the
  // count is back at the threshold.
  if (!index_.empty()) rebuildIndex();
}

// As in Array, `o` must be known to be a Dictionary.
bool Dictionary::sameValue(const Value& o) const noexcept {
  auto& other = static_cast<const Dictionary&>(o);
  if (other.count() != count()) return false;
  // Keys are unique within a dictionary, so with equal counts it is enough that each key here is
  // found there with an equal value. The order of insertion plays no part.
  for (auto& e : entries_) {
    Value* v = other.find(e.key);
    if (!v || !dwq_equal(e.value.get(), v)) return false;
  }
  return true;
}

void Dictionary::describe(std::string& out, unsigned depth) const {
  out += "<dictionary: ";
  out += std::to_string(entries_.size());
  out += entries_.size() == 1 ? " entry> {" : " entries> {";
  if (entries_.empty()) {
    out += '}';
    return;
  }
  // Pointers are sorted instead of the entries, whose order the index depends on. Sorting by key
  // makes the text the same whatever the order of insertion.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (auto& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  for (const Entry* e : sorted) {
    appendNewline(out, depth + 1);
    appendQuoted(out, e->key);
    out += " => ";
    describeChild(out, e->value.get(), depth + 1);
  }
  appendNewline(out, depth);
  out += '}';
}

}  // namespace dwq

using namespace dwq;

namespace {

// Returns true when the value must be turned away, after logging a fault that names the calling
// function. `value` must not be null; the callers test that first.
bool refuseUnstorable(dwq_object_t value, const char* where) {
  if (storable(value->kind())) return false;
  QB_LOG_FAULT(dwq::log(), "%{public}s: a %{public}s cannot be stored in a container", where,
               typeOf(value->kind())->name);
  return true;
}

// Only plain dictionaries are changed; errors are dictionaries that cannot be.
Dictionary* mutableDictionary(dwq_object_t object) {
  return object && object->kind() == Kind::Dictionary ? static_cast<Dictionary*>(object) : nullptr;
}

template <class T>
T* entryAs(dwq_object_t dictionary, const char* key) {
  // Gives null alike for a missing key, a null key and a value that is not a T, so the typed
  // getters need a single test.
  auto* d = valueAs<Dictionary>(dictionary);
  return d && key ? valueAs<T>(d->find(key)) : nullptr;
}

template <class T>
T* itemAs(dwq_object_t array, size_t index) {
  // An index past the end gives null, like an item that is not a T.
  auto* a = valueAs<Array>(array);
  return a && index < a->items().size() ? valueAs<T>(a->items()[index].get()) : nullptr;
}

// Sets an owned (+1) value, or does nothing when it is NULL.
void setOwned(dwq_object_t dictionary, const char* key, dwq_object_t owned) {
  // Unlike dwq_dictionary_set_value, a null value here leaves an existing entry alone: a value
  // that could not be created does not remove the key.
  auto* d = mutableDictionary(dictionary);
  if (!owned) return;
  // Adopted before the dictionary and key are tested, so the reference is released even when there
  // is nowhere to put the value.
  ValueRef value = adoptValue(owned);
  if (d && key) d->set(key, std::move(value));
}

void appendOwned(dwq_object_t array, dwq_object_t owned) {
  // Adopted first for the same reason as in setOwned. The kind is not checked here, so callers
  // must pass only storable kinds.
  ValueRef value = adoptValue(owned);
  auto* a = valueAs<Array>(array);
  if (a && value) a->items().push_back(std::move(value));
}

// The result is a new descriptor that the caller must close, or -1 when there is no value or the
// duplication fails.
int dupDescriptorOf(DescriptorValue* v) { return v ? duplicateDescriptor(v->fd()) : -1; }

}  // namespace

// ---- Arrays -------------------------------------------------------------------

dwq_object_t dwq_array_create(const dwq_object_t* values, size_t count) {
  auto* a = new Array();
  if (values) {
    a->items().reserve(count);
    // Null and unstorable values are left out, not kept as gaps, so the array can be shorter than
    // `count` and later items move down: {a, NULL, b} gives two items, with b at index 1.
    for (size_t i = 0; i < count; ++i)
      if (values[i] && !refuseUnstorable(values[i], "dwq_array_create")) a->items().emplace_back(values[i]);
  }
  return a;
}

size_t dwq_array_get_count(dwq_object_t array) {
  auto* a = valueAs<Array>(array);
  return a ? a->items().size() : 0;
}

void dwq_array_append_value(dwq_object_t array, dwq_object_t value) {
  auto* a = valueAs<Array>(array);
  if (!a || !value || refuseUnstorable(value, "dwq_array_append_value")) return;
  a->items().emplace_back(value);
}

// Replaces an existing item only. An index equal to the count is ignored, so this cannot be used
// to append.
void dwq_array_set_value(dwq_object_t array, size_t index, dwq_object_t value) {
  auto* a = valueAs<Array>(array);
  if (!a || !value || index >= a->items().size() || refuseUnstorable(value, "dwq_array_set_value")) return;
  a->items()[index] = ValueRef(value);
}

// The result is borrowed: no reference is added, so a caller that needs it after the array changes
// or goes away must retain it.
dwq_object_t dwq_array_get_value(dwq_object_t array, size_t index) {
  auto* a = valueAs<Array>(array);
  return a && index < a->items().size() ? a->items()[index].get() : nullptr;
}

void dwq_array_append_int64(dwq_object_t array, int64_t value) { appendOwned(array, dwq_int64_create(value)); }
void dwq_array_append_uint64(dwq_object_t array, uint64_t value) { appendOwned(array, dwq_uint64_create(value)); }
void dwq_array_append_string(dwq_object_t array, const char* string) {
  appendOwned(array, dwq_string_create(string));
}

bool dwq_array_get_bool(dwq_object_t array, size_t index) {
  auto* v = itemAs<Bool>(array, index);
  return v && v->value();
}
// A 0 can be a stored zero or mean that no such item exists; a caller that must tell them apart
// can use dwq_array_get_value.
int64_t dwq_array_get_int64(dwq_object_t array, size_t index) {
  auto* v = itemAs<Int64>(array, index);
  return v ? v->value() : 0;
}
uint64_t dwq_array_get_uint64(dwq_object_t array, size_t index) {
  auto* v = itemAs<UInt64>(array, index);
  return v ? v->value() : 0;
}
double dwq_array_get_double(dwq_object_t array, size_t index) {
  auto* v = itemAs<Double>(array, index);
  return v ? v->value() : 0;
}
// The pointer reaches into the stored string, so it lasts only as long as that value does.
const char* dwq_array_get_string(dwq_object_t array, size_t index) {
  auto* v = itemAs<String>(array, index);
  return v ? v->bytes().c_str() : nullptr;
}
int dwq_array_dup_fd(dwq_object_t array, size_t index) { return dupDescriptorOf(itemAs<FD>(array, index)); }

// Returns true when every item was visited, which includes an empty array. False means that the
// applier stopped the walk or that an argument was unusable.
bool dwq_array_apply_f(dwq_object_t array, void* context,
                       bool (*applier)(void* context, size_t index, dwq_object_t value)) {
  auto* a = valueAs<Array>(array);
  if (!a || !applier) return false;
  auto& items = a->items();
  // The size is read again on each pass, so items the applier appends are visited as well.
  for (size_t i = 0; i < items.size(); ++i)
    if (!applier(context, i, items[i].get())) return false;
  return true;
}

// ---- Dictionaries ---------------------------------------------------------------

dwq_object_t dwq_dictionary_create(const char* const* keys, const dwq_object_t* values, size_t count) {
  auto* d = new Dictionary();
  if (keys && values) {
    // A pair with a null key, a null value or an unstorable value is skipped, so the dictionary
    // can hold fewer than `count` entries.
    for (size_t i = 0; i < count; ++i)
      if (keys[i] && values[i] && !refuseUnstorable(values[i], "dwq_dictionary_create"))
        d->set(keys[i], ValueRef(values[i]));
  }
  return d;
}

size_t dwq_dictionary_get_count(dwq_object_t dictionary) {
  auto* d = valueAs<Dictionary>(dictionary);
  return d ? d->count() : 0;
}

// A null value removes the key. An unstorable one is refused and leaves any earlier value in
// place.
void dwq_dictionary_set_value(dwq_object_t dictionary, const char* key, dwq_object_t value) {
  auto* d = mutableDictionary(dictionary);
  if (!d || !key) return;
  if (!value) {
    d->remove(key);
  } else if (!refuseUnstorable(value, "dwq_dictionary_set_value")) {
    d->set(key, ValueRef(value));
  }
}

dwq_object_t dwq_dictionary_get_value(dwq_object_t dictionary, const char* key) {
  auto* d = valueAs<Dictionary>(dictionary);
  return d && key ? d->find(key) : nullptr;
}

// Tests for the plain dictionary kind itself, so an error object stored under the key is not
// returned.
dwq_object_t dwq_dictionary_get_dictionary(dwq_object_t dictionary, const char* key) {
  dwq_object_t v = dwq_dictionary_get_value(dictionary, key);
  return v && v->kind() == Kind::Dictionary ? v : nullptr;
}

dwq_object_t dwq_dictionary_get_array(dwq_object_t dictionary, const char* key) {
  return entryAs<Array>(dictionary, key);
}

// Needs no check of its own: setOwned takes over the new value and releases it if it cannot be
// stored. The setters below check first, which spares creating a value in vain.
void dwq_dictionary_set_bool(dwq_object_t dictionary, const char* key, bool value) {
  setOwned(dictionary, key, dwq_bool_create(value));
}
void dwq_dictionary_set_int64(dwq_object_t dictionary, const char* key, int64_t value) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_int64_create(value));
}
void dwq_dictionary_set_uint64(dwq_object_t dictionary, const char* key, uint64_t value) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_uint64_create(value));
}
void dwq_dictionary_set_double(dwq_object_t dictionary, const char* key, double value) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_double_create(value));
}
void dwq_dictionary_set_date(dwq_object_t dictionary, const char* key, int64_t nanoseconds) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_date_create(nanoseconds));
}
// A null string removes the key, as a null value does in dwq_dictionary_set_value.
void dwq_dictionary_set_string(dwq_object_t dictionary, const char* key, const char* string) {
  if (!string) {
    dwq_dictionary_set_value(dictionary, key, nullptr);
  } else if (mutableDictionary(dictionary) && key) {
    setOwned(dictionary, key, dwq_string_create(string));
  }
}
void dwq_dictionary_set_data(dwq_object_t dictionary, const char* key, const void* bytes, size_t length) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_data_create(bytes, length));
}
void dwq_dictionary_set_uuid(dwq_object_t dictionary, const char* key, const uint8_t* bytes) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_uuid_create(bytes));
}
// The value holds a duplicate, so the caller still owns `fd` and must close it. If duplication
// fails, the entry stays as it was.
void dwq_dictionary_set_fd(dwq_object_t dictionary, const char* key, int fd) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_fd_create(fd));
}
void dwq_dictionary_set_port(dwq_object_t dictionary, const char* key, int fd) {
  if (mutableDictionary(dictionary) && key) setOwned(dictionary, key, dwq_port_create(fd));
}

bool dwq_dictionary_get_bool(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<Bool>(dictionary, key);
  return v && v->value();
}
int64_t dwq_dictionary_get_int64(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<Int64>(dictionary, key);
  return v ? v->value() : 0;
}
uint64_t dwq_dictionary_get_uint64(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<UInt64>(dictionary, key);
  return v ? v->value() : 0;
}
double dwq_dictionary_get_double(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<Double>(dictionary, key);
  return v ? v->value() : 0;
}
int64_t dwq_dictionary_get_date(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<Date>(dictionary, key);
  return v ? v->value() : 0;
}
const char* dwq_dictionary_get_string(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<String>(dictionary, key);
  return v ? v->bytes().c_str() : nullptr;
}
// The bytes belong to the stored value and last only as long as it does.
const void* dwq_dictionary_get_data(dwq_object_t dictionary, const char* key, size_t* length) {
  auto* v = entryAs<Data>(dictionary, key);
  // The length is written even when nothing is found, so the caller never reads an old one.
  if (length) *length = v ? v->bytes().size() : 0;
  return v ? v->bytes().data() : nullptr;
}
const uint8_t* dwq_dictionary_get_uuid(dwq_object_t dictionary, const char* key) {
  auto* v = entryAs<UUID>(dictionary, key);
  return v ? v->bytes() : nullptr;
}
int dwq_dictionary_dup_fd(dwq_object_t dictionary, const char* key) {
  return dupDescriptorOf(entryAs<FD>(dictionary, key));
}
int dwq_dictionary_dup_port(dwq_object_t dictionary, const char* key) {
  return dupDescriptorOf(entryAs<Port>(dictionary, key));
}

bool dwq_dictionary_apply_f(dwq_object_t dictionary, void* context,
                            bool (*applier)(void* context, const char* key, dwq_object_t value)) {
  auto* d = valueAs<Dictionary>(dictionary);
  if (!d || !applier) return false;
  // Entries come in order of insertion, not sorted as in describe. The applier must not add or
  // remove keys, since that would invalidate the iteration over entries_.
  for (auto& e : d->entries())
    if (!applier(context, e.key.c_str(), e.value.get())) return false;
  return true;
}
