// The type core's lock-free lookup caches.
#include "types/JWTypeCaches.h"

#include <cstdlib>
#include <new>

#include "Quaybell/database/QBDatabase.h"

namespace Quaybell::Types {

// Keeps hash tables of single 64-bit words that threads read and fill without a lock, and ties one
// set of them to a database's schema. The bits of a word under the key mask are its key and the
// rest its value, so one atomic load yields a matching pair. Inserting publishes the first table
// on demand and doubles it past half full; a mutex covers only making, growing and clearing. A
// lost word costs a new lookup, since zero means not found.
struct WordTable::Slots {
  uint32_t capacity;  // a power of two
  std::atomic<uint64_t> words[1];
};

namespace {

constexpr uint32_t kInitialCapacity = 64;
constexpr uint32_t kMaximumCapacity = 1u << 20;

// Spreads the key's bits over the index (Fibonacci hashing of the folded key).
inline uint32_t slotIndex(uint64_t key, uint32_t capacity) noexcept {
  // The shift folds high key bits into the low ones; the index then comes from the product's upper
  // half, cut by a mask that needs a power-of-two capacity.
  const uint64_t mixed = (key ^ (key >> 29)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 32) & (capacity - 1);
}

}  // namespace

WordTable::Slots* WordTable::makeSlots(uint32_t capacity) {
  // Slots already holds one word, so 64 slots add 63.
  const size_t bytes = sizeof(Slots) + sizeof(std::atomic<uint64_t>) * (size_t(capacity) - 1);
  void* memory = std::calloc(1, bytes);
  if (!memory) return nullptr;
  Slots* slots = static_cast<Slots*>(memory);
  slots->capacity = capacity;
  for (uint32_t i = 0; i < capacity; ++i) ::new (&slots->words[i]) std::atomic<uint64_t>(0);
  return slots;
}

WordTable::WordTable(uint64_t keyMask) noexcept : keyMask_(keyMask), slots_(nullptr) {}

WordTable::~WordTable() {
  std::free(slots_.load(std::memory_order_relaxed));
  for (Slots* old : retired_) std::free(old);
}

// Probes linearly from the key's slot. An empty slot ends the search, because insert takes the
// first free one on the same path; the probe count ends it in a full table.
uint64_t WordTable::find(uint64_t key) const noexcept {
  const Slots* slots = slots_.load(std::memory_order_acquire);
  if (!slots) return 0;
  const uint32_t mask = slots->capacity - 1;
  for (uint32_t i = slotIndex(key, slots->capacity), probes = 0; probes <= mask; i = (i + 1) & mask, ++probes) {
    const uint64_t word = slots->words[i].load(std::memory_order_relaxed);
    if (!word) return 0;
    if ((word & keyMask_) == key) return word;
  }
  return 0;
}

// The first word stored for a key stays until a clear; a later one with the same key is dropped,
// as is a zero word, which would read as an empty slot.
void WordTable::insert(uint64_t word) {
  if (!word) return;
  const uint64_t key = word & keyMask_;
  Slots* slots = slots_.load(std::memory_order_acquire);
  if (!slots) {
    std::lock_guard<std::mutex> guard(growLock_);
    // Another thread may have made the table while this one waited for the lock.
    slots = slots_.load(std::memory_order_relaxed);
    if (!slots) {
      slots = makeSlots(kInitialCapacity);
      if (!slots) return;
      slots_.store(slots, std::memory_order_release);
    }
  }
  const uint32_t mask = slots->capacity - 1;
  for (uint32_t i = slotIndex(key, slots->capacity), probes = 0; probes <= mask; i = (i + 1) & mask, ++probes) {
    uint64_t existing = slots->words[i].load(std::memory_order_relaxed);
    if (!existing) {
      // On failure, existing receives the winner's word: the same key ends the insert, another key
      // moves it to the next slot.
      if (!slots->words[i].compare_exchange_strong(existing, word, std::memory_order_relaxed)) {
        if ((existing & keyMask_) == key) return;
        continue;
      }
      // More than half full: probes would grow long.
      if (count_.fetch_add(1, std::memory_order_relaxed) + 1 > slots->capacity / 2) grow(slots);
      return;
    }
    if ((existing & keyMask_) == key) return;
  }
}

void WordTable::grow(Slots* full) {
  std::lock_guard<std::mutex> guard(growLock_);
  // Several threads can cross the limit on one table, such as at the 33rd word of 64; only the
  // first doubles it.
  if (slots_.load(std::memory_order_relaxed) != full || full->capacity >= kMaximumCapacity) return;
  Slots* bigger = makeSlots(full->capacity * 2);
  if (!bigger) return;
  const uint32_t mask = bigger->capacity - 1;
  uint32_t count = 0;
  for (uint32_t from = 0; from < full->capacity; ++from) {
    const uint64_t word = full->words[from].load(std::memory_order_relaxed);
    if (!word) continue;
    uint32_t i = slotIndex(word & keyMask_, bigger->capacity);
    while (bigger->words[i].load(std::memory_order_relaxed)) i = (i + 1) & mask;
    bigger->words[i].store(word, std::memory_order_relaxed);
    ++count;
  }
  // Words stored into the full table from here on are lost: a cache may
  // forget.
  count_.store(count, std::memory_order_relaxed);
  // Release order makes the copied words visible to readers that acquire the new pointer.
  slots_.store(bigger, std::memory_order_release);
  // Readers without the lock may still be probing the old table, so it is freed only in the
  // destructor.
  retired_.push_back(full);
}

void WordTable::clear() noexcept {
  std::lock_guard<std::mutex> guard(growLock_);
  if (!count_.load(std::memory_order_relaxed)) return;
  if (Slots* slots = slots_.load(std::memory_order_relaxed))
    for (uint32_t i = 0; i < slots->capacity; ++i) slots->words[i].store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
}

TypeCaches::TypeCaches() noexcept {
  for (std::atomic<uint32_t>& slot : wellKnown_) slot.store(0, std::memory_order_relaxed);
  for (std::atomic<uint8_t>& slot : tagClassFolds_) slot.store(kFoldUnknown, std::memory_order_relaxed);
}

void TypeCaches::clear() noexcept {
  // Thread memos compare this count with the one they saw and forget their entries when it
  // differs.
  clears_.fetch_add(1, std::memory_order_acq_rel);
  activeTypes_.clear();
  conformance_.clear();
  for (std::atomic<uint32_t>& slot : wellKnown_) slot.store(0, std::memory_order_relaxed);
  for (std::atomic<uint8_t>& slot : tagClassFolds_) slot.store(kFoldUnknown, std::memory_order_relaxed);
}

TypeCaches* typeCaches(const _QBDatabase* db) {
  if (!db) return nullptr;
  return static_cast<TypeCaches*>(
      _QBSchemaCacheGetTypeCaches(db->schema(), []() -> _QBSchemaCacheExtension* { return new TypeCaches(); }));
}

void clearTypeCaches(const _QBDatabase* db) noexcept {
  if (!db) return;
  // Caches that were never made hold nothing.
  if (const _QBSchemaCache* cache = db->schema()->_cache)
    if (_QBSchemaCacheExtension* made = cache->typeCaches.load(std::memory_order_acquire)) made->clear();
}

}  // namespace Quaybell::Types
