// The per-thread memo of the public type calls (JWThreadTypeMemo.h).
#include "types/JWThreadTypeMemo.h"

#include "Quaybell/database/QBDatabase.h"
#include "types/JWTypeData.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "types/JWTypeCaches.h"

namespace Quaybell::Types {

namespace {

class ThreadMemo {
 public:
  ~ThreadMemo() { forget(); }

  IdentifierFacts facts(_QBDatabase* db, KRStringRef identifier) {
    TypeCaches* caches = use(db);
    for (const FactsEntry& entry : facts_)
      if (entry.string == identifier) return entry.facts;
    IdentifierFacts facts;
    facts.declarable = _JWTypeIdentifierIsDeclarable(identifier);
    if (facts.declarable) (void)_JWGetActiveTypeForKRStringIdentifier(db, identifier, &facts.unit);
    if (!caches || identifier->isMutable()) return facts;
    FactsEntry& slot = facts_[nextFacts_++ % kFactsEntries];
    if (slot.string) KRRelease(slot.string);
    slot.string = static_cast<KRStringRef>(KRRetain(identifier));
    slot.facts = facts;
    return facts;
  }

  KRStringRef identifierString(_QBDatabase* db, JWTypeID unit) {
    TypeCaches* caches = use(db);
    StringEntry& slot = strings_[(unit >> 2) % kStringEntries];
    if (slot.string && slot.unit == unit) return static_cast<KRStringRef>(KRRetain(slot.string));
    const _JWTypeData* data = typeData(db, unit);
    kr::Ref<KRStringRef> text = data ? stringText(db, data->identifier) : nullptr;
    if (!text || !caches) return text.leak();
    if (slot.string) KRRelease(slot.string);
    slot.unit = unit;
    slot.string = static_cast<KRStringRef>(KRRetain(text.get()));
    return text.leak();
  }

 private:
  static constexpr size_t kFactsEntries = 8;
  static constexpr size_t kStringEntries = 256;
  struct FactsEntry {
    KRStringRef string = nullptr;
    IdentifierFacts facts;
  };
  struct StringEntry {
    JWTypeID unit = 0;
    KRStringRef string = nullptr;
  };

  // The database's caches, everything remembered of another database or
  // state of the caches forgotten first; null without caches (nothing is
  // remembered then).
  TypeCaches* use(_QBDatabase* db) {
    TypeCaches* caches = typeCaches(db);
    const uint64_t clears = caches ? caches->clears() : 0;
    if (db != db_.get() || clears != clears_) {
      forget();
      if (caches) db_ = kr::Ref<_QBDatabase>(db);
      clears_ = clears;
    }
    return caches;
  }

  void forget() noexcept {
    for (FactsEntry& entry : facts_) {
      if (entry.string) KRRelease(entry.string);
      entry = FactsEntry();
    }
    for (StringEntry& entry : strings_) {
      if (entry.string) KRRelease(entry.string);
      entry = StringEntry();
    }
    db_ = nullptr;
  }

  kr::Ref<_QBDatabase> db_;
  uint64_t clears_ = 0;
  FactsEntry facts_[kFactsEntries];
  uint32_t nextFacts_ = 0;
  StringEntry strings_[kStringEntries];
};

thread_local ThreadMemo tMemo;

}  // namespace

IdentifierFacts threadIdentifierFacts(_QBDatabase* db, KRStringRef identifier) {
  return tMemo.facts(db, identifier);
}

KRStringRef threadCopyIdentifierString(_QBDatabase* db, JWTypeID unit) { return tMemo.identifierString(db, unit); }

}  // namespace Quaybell::Types
