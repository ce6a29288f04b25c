// The storage and operations shared by sets and ordered sets: distinct values
// in a hash table that keeps them in order. Not exported.
#pragma once

#include "KRCollection.h"

namespace kr {

class HashedSet : public Collection {
 public:
  HashedSet(KRTypeID type, const ValueCallbacks& cb, bool isMutable, bool ordered)
      : Collection(type, isMutable), cb_(cb), ordered_(ordered) {}

  const ValueCallbacks& callbacks() const noexcept { return cb_; }
  KRIndex count() const noexcept { return table_.count(); }
  void reserve(KRIndex n) { table_.reserve(n); }
  // The position of the member equal to v, or -1 (for ordered sets, its index).
  KRIndex find(const void* v) const noexcept { return table_.find(v, cb_.hashOf(v), cb_); }
  const void* member(KRIndex i) const noexcept { return table_.at(i).key; }

  // Adds v when no equal member is present (at pos for ordered sets; -1: at
  // the end); replaces an equal member when replace is true.
  void put(const void* v, bool add, bool replace, KRIndex pos = -1) {
    KRHashCode h = cb_.hashOf(v);
    KRIndex i = table_.find(v, h, cb_);
    if (i >= 0) {
      if (!replace) return;
      Entry& e = table_.at(i);
      const void* old = e.key;
      e.key = cb_.retained(v);
      cb_.dispose(old);
    } else if (add) {
      if (pos < 0 || pos == count())
        table_.add(cb_.retained(v), nullptr, h);
      else
        table_.insertAt(pos, cb_.retained(v), nullptr, h);
    }
  }
  void addAll(const HashedSet& src) {
    table_.reserve(src.count());
    src.table_.forEach([&](const Entry& e) { table_.add(cb_.retained(e.key), nullptr, e.hash); });
  }
  void removeAt(KRIndex i) {
    const void* old = table_.at(i).key;
    if (ordered_)
      table_.removeClosing(i);
    else
      table_.remove(i);
    cb_.dispose(old);
  }
  void removeAll() noexcept {
    HashTable old;
    std::swap(old, table_);
    disposeAll(old);
  }
  template <class F>
  void forEach(F&& f) const {
    table_.forEach(f);
  }

  bool equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const HashedSet&>(other);
    if (count() != o.count()) return false;
    NestingGuard guard;
    if (!guard.ok()) return false;
    if (ordered_) {
      for (KRIndex i = 0; i < count(); ++i)
        if (!cb_.same(member(i), o.member(i))) return false;
      return true;
    }
    bool all = true;
    forEach([&](const Entry& e) { all = all && o.find(e.key) >= 0; });
    return all;
  }
  KRHashCode hash() const noexcept override { return KRHashCode(count()); }
  void describe(std::string& out, int indent) const override {
    KRIndex pos = 0;
    describeList(out, indent, "{(", ")}", count(), cb_, [&](KRIndex) {
      while (HashTable::isHole(table_.at(pos))) ++pos;
      return table_.at(pos++).key;
    });
  }

 protected:
  void releaseContents() noexcept override { disposeAll(table_); }

 private:
  void disposeAll(const HashTable& t) const noexcept {
    t.forEach([&](const Entry& e) { cb_.dispose(e.key); });
  }

  HashTable table_;
  ValueCallbacks cb_;
  bool ordered_;
};

// A new set or ordered set of the values, each kept once (the first given).
template <class T>
T* newHashedSet(const ValueCallbacks& cb, const void* const* values, KRIndex n, bool isMutable) {
  auto* s = new T(cb, isMutable);
  s->reserve(n);
  for (KRIndex i = 0; i < n; ++i) s->put(values[i], true, false);
  return s;
}

template <class T>
T* copyHashedSet(const T* src, bool isMutable) {
  auto* s = new T(src->callbacks(), isMutable);
  s->addAll(*src);
  return s;
}

}  // namespace kr
