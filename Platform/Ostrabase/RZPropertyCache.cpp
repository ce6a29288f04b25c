// Interned selectors, per-class resolver tables and per-object property caches.
#include "Ostrabase/RZPropertyCache.h"

#include <string>
#include <unordered_set>

// Interns selector names, so that equal names share one text whose address stays fixed as the set
// grows, and keeps property values under those selectors in a map created on first need. Resolver
// tables are flattened when built, which lets resolveAll() run in one pass without visiting
// parents. Only the name table is locked here; the cache's own methods take no lock.
RZSelector RZSelector::named(std::string_view name) {
  // Interned texts are never freed: selectors are valid for the whole process.
  struct Table {
    std::mutex lock;  // guards names; nothing nests inside
    std::unordered_set<std::string> names;
  };
  static Table* table = new Table;
  std::lock_guard<std::mutex> guard(table->lock);
  return RZSelector(table->names.emplace(name).first->c_str());
}

RZPropertyTable::RZPropertyTable(const RZPropertyTable* parent, std::initializer_list<Entry> own) : entries_(own) {
  // The parent's list already includes its ancestors' entries, so one copy is enough; own entries
  // come first and are resolved first.
  if (parent) entries_.insert(entries_.end(), parent->entries_.begin(), parent->entries_.end());
  entries_.shrink_to_fit();
}

void RZPropertyTable::resolveAll(const RZObject& object) const {
  for (const Entry& e : entries_) e.resolve(object);
}

RZPropertyCache::RZPropertyCache() noexcept = default;

RZPropertyCache::~RZPropertyCache() = default;

// value is written only on a hit. The pointer is borrowed from the cache, which may release the
// object on remove() or discard().
bool RZPropertyCache::lookup(RZSelector getter, const kr::Object** value) const noexcept {
  if (!map_) return false;
  auto it = map_->find(getter);
  if (it == map_->end()) return false;
  *value = it->second.get();
  return true;
}

void RZPropertyCache::insertIfAbsent(RZSelector getter, const kr::Object* value) {
  // Creates the map if needed without sizing it; emplace then keeps the earlier value if the
  // selector is already present.
  reserve(0);
  map_->emplace(getter, kr::Ref<const kr::Object>(value));
}

void RZPropertyCache::remove(RZSelector getter) noexcept {
  if (map_) map_->erase(getter);
}

void RZPropertyCache::discard() noexcept { map_.reset(); }

void RZPropertyCache::reserve(size_t count) {
  if (!map_) {
    map_ = std::make_unique<Map>();
    map_->max_load_factor(1.0f);
  }
  if (count) map_->reserve(count);
}

void RZPropertyCache::forEach(const std::function<void(RZSelector getter, const kr::Object* value)>& body) const {
  if (!map_) return;
  for (const auto& [getter, value] : *map_) body(getter, value.get());
}
