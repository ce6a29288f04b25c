// RZPropertyCache.h — properties that are resolved lazily and cached.
//
// The pattern for classes whose property values are read on first use (the
// records read theirs from the database): each property is named by an
// RZSelector (its getter's name, interned, compared by identity); a class keeps
// an RZPropertyTable listing a resolver per property that can be read ahead;
// each object keeps an RZPropertyCache from selector to the value read (null
// allowed: "read, and empty").
//
//   const RZSelector kName = RZSelector::named("name");
//   kr::Ref<const kr::Object> Thing::name() const {
//     return cache_.value(thingLock(), kName, [&] { return readName(); });
//   }
//   const RZPropertyTable& Thing::table() {
//     static const RZPropertyTable t(&Base::table(), {{kName, [](const RZObject& o) { ... }}});
//     return t;
//   }
//
// Threads: a cache is guarded by a lock that its owner chooses (records use
// one process-wide recursive lock that also guards their other fields);
// value() takes that lock, the other members must be called with it held. A
// reader runs with the lock held, so with a recursive lock it may call other
// getters of the same object. Selectors and tables are immutable once made
// and may be used from any thread.
#pragma once

#include "Ostrabase/RZObject.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

// An interned property name: two selectors of the same text are the same
// pointer. Interning takes a lock; comparing and hashing are pointer operations.
class KR_EXPORT RZSelector {
 public:
  static RZSelector named(std::string_view name);

  const char* name() const noexcept { return name_; }
  bool operator==(const RZSelector& other) const noexcept { return name_ == other.name_; }

  struct Hash {
    size_t operator()(const RZSelector& s) const noexcept { return std::hash<const void*>()(s.name_); }
  };

 private:
  explicit RZSelector(const char* name) noexcept : name_(name) {}
  const char* name_;
};

// A class's resolvers: its own in the order given, then those of the table
// it extends. A resolver reads the property (through its getter, which caches
// the value) and discards the value.
class KR_EXPORT RZPropertyTable {
 public:
  using Resolver = void (*)(const RZObject& object);
  struct Entry {
    RZSelector getter;
    Resolver resolve;
  };

  RZPropertyTable(const RZPropertyTable* parent, std::initializer_list<Entry> own);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  void resolveAll(const RZObject& object) const;

 private:
  std::vector<Entry> entries_;
};

class KR_EXPORT RZPropertyCache {
 public:
  RZPropertyCache() noexcept;
  ~RZPropertyCache();
  RZPropertyCache(const RZPropertyCache&) = delete;
  RZPropertyCache& operator=(const RZPropertyCache&) = delete;

  // The cached value of getter, or the value reader() answers, which is then
  // cached. Takes lock for the whole call; reader runs with it held.
  template <class Mutex, class Reader>
  kr::Ref<const kr::Object> value(Mutex& lock, RZSelector getter, Reader&& reader) {
    std::lock_guard<Mutex> guard(lock);
    const kr::Object* cached = nullptr;
    if (lookup(getter, &cached)) return kr::Ref<const kr::Object>(cached);
    kr::Ref<const kr::Object> read = reader();
    insertIfAbsent(getter, read.get());
    lookup(getter, &cached);
    return kr::Ref<const kr::Object>(cached);
  }

  // ---- The rest: the caller holds the owner's lock ---------------------------
  // Whether the map exists (it is made by the first insertion or reserve()).
  bool hasCache() const noexcept { return map_ != nullptr; }
  // True when getter is cached; *value receives the value (borrowed, may be
  // null).
  bool lookup(RZSelector getter, const kr::Object** value) const noexcept;
  // Caches value (may be null) unless getter is cached already: an existing
  // entry is kept and the new value dropped.
  void insertIfAbsent(RZSelector getter, const kr::Object* value);
  void remove(RZSelector getter) noexcept;
  // Drops the map and every value in it.
  void discard() noexcept;
  // Makes the map if needed, with room for count entries.
  void reserve(size_t count);
  size_t count() const noexcept { return map_ ? map_->size() : 0; }
  // Calls body(getter, value) for every entry, in no particular order.
  void forEach(const std::function<void(RZSelector getter, const kr::Object* value)>& body) const;

 private:
  using Map = std::unordered_map<RZSelector, kr::Ref<const kr::Object>, RZSelector::Hash>;
  std::unique_ptr<Map> map_;
};
