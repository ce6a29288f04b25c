// JWTypeCaches.h — the type core's lookup caches of one database: the active
// declaration of each identifier, the answers of conformance questions
// between two units, the sixteen well-known type slots, and whether the tags
// of each binding map's tag class are folded in dynamic identifiers.
//
// What the caches guarantee:
// - Reading takes no lock and allocates nothing: a probe is a few relaxed
//   loads of 64-bit words after one acquire load of the table. Readers of any
//   number of threads never wait for each other, nor for a writer.
// - An entry, once stored, keeps its value until the caches are cleared; a
//   second store for the same key keeps the first. Every answer cached is a
//   function of the store's type units, so two threads that compute one entry
//   store the same value.
// - The caches are emptied (clear()) whenever type declarations change: by
//   every add, removal and election of a type unit (in the writer, which holds
//   write access, so no reader of the same database runs meanwhile), and by
//   _QBSchemaClearAllCaches. They belong to one store and are never carried to
//   a remapped one: no answer names a freed or reused unit.
// - A table that fills grows (under its own lock, taken only by inserts that
//   grow); the old table stays readable until the caches are destroyed with
//   their database, so a reader in the middle of a probe never reads freed
//   memory. A table stops growing at 1 << 20 entries and then simply stores
//   no more.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Quaybell/database/QBSchema.h"

class _QBDatabase;

namespace Quaybell::Types {

// An open-addressing table of nonzero 64-bit words, each holding its key in
// the bits of keyMask and its value in the others.
class WordTable {
 public:
  explicit WordTable(uint64_t keyMask) noexcept;
  ~WordTable();
  WordTable(const WordTable&) = delete;
  WordTable& operator=(const WordTable&) = delete;

  // The word with that key (the key's bits outside keyMask are 0), or 0.
  uint64_t find(uint64_t key) const noexcept;
  // Stores word unless a word with its key is there.
  void insert(uint64_t word);
  void clear() noexcept;

 private:
  struct Slots;
  static Slots* makeSlots(uint32_t capacity);
  void grow(Slots* full);

  const uint64_t keyMask_;
  std::atomic<Slots*> slots_;
  std::atomic<uint32_t> count_{0};
  std::mutex growLock_;          // taken by growing and clearing; never by readers
  std::vector<Slots*> retired_;  // tables replaced by bigger ones, freed with the caches
};

class TypeCaches final : public _QBSchemaCacheExtension {
 public:
  static constexpr uint32_t kWellKnownSlotCount = 16;

  TypeCaches() noexcept;
  void clear() noexcept override;

  // identifier string → its active type unit, 0 when not cached.
  uint32_t activeType(uint32_t identifier) const noexcept {
    return static_cast<uint32_t>(activeTypes_.find(uint64_t(identifier) << 32));
  }
  void setActiveType(uint32_t identifier, uint32_t unit) { activeTypes_.insert(uint64_t(identifier) << 32 | unit); }

  // Whether unit a conforms to unit b: 1, 0, or -1 when not cached.
  int conformance(uint32_t a, uint32_t b) const noexcept {
    const uint64_t word = conformance_.find(conformanceKey(a, b));
    return word ? int(word & 1) : -1;
  }
  void setConformance(uint32_t a, uint32_t b, bool conforms) {
    conformance_.insert(conformanceKey(a, b) | kPresent | (conforms ? 1 : 0));
  }

  std::atomic<uint32_t>& wellKnownSlot(uint32_t index) noexcept { return wellKnown_[index]; }

  // How many times the caches were emptied: an answer drawn from them stays
  // true while this stays the same.
  uint64_t clears() const noexcept { return clears_.load(std::memory_order_acquire); }

  // Whether the tag class of the map (whose identifier is the map's class
  // name) conforms to "public.case-insensitive-text": kFoldUnknown until
  // stored.
  enum : uint8_t { kFoldUnknown = 0, kFoldNo = 1, kFoldYes = 2 };
  std::atomic<uint8_t>& tagClassFoldSlot(QBBindingMapID map) noexcept { return tagClassFolds_[map]; }

 private:
  // Unit identifiers have their two low bits clear: b's two low bits carry
  // the answer (bit 0) and a presence mark (bit 1), so no word is 0.
  static constexpr uint64_t kPresent = 2;
  static constexpr uint64_t conformanceKey(uint32_t a, uint32_t b) noexcept {
    return uint64_t(a) << 32 | (b & ~uint32_t(3));
  }

  WordTable activeTypes_{0xFFFFFFFF00000000ull};
  WordTable conformance_{~uint64_t(3)};
  std::atomic<uint32_t> wellKnown_[kWellKnownSlotCount];
  std::atomic<uint64_t> clears_{0};
  std::atomic<uint8_t> tagClassFolds_[kQBBindingMapCount];
};

// The caches of the database, made on first use; null without a database.
TypeCaches* typeCaches(const _QBDatabase* db);
// Empties them (when made): type declarations changed.
void clearTypeCaches(const _QBDatabase* db) noexcept;

}  // namespace Quaybell::Types
