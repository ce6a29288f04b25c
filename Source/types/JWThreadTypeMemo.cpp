// The per-thread memo of the public type calls (JWThreadTypeMemo.h).
#include "types/JWThreadTypeMemo.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "types/JWTypeData.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "types/JWTypeCaches.h"

namespace Quaybell::Types {

namespace {

#define QB_JW_TAG_CLASS_ADDRESS(name, value) &name,
const KRStringRef* const kTagClasses[] = {QB_JW_TAG_CLASSES(QB_JW_TAG_CLASS_ADDRESS)};
#undef QB_JW_TAG_CLASS_ADDRESS

class ThreadMemo {
 public:
  ~ThreadMemo() { forget(); }

  // The facts of a, and those of b when a may name a declared type; the
  // database's state looked at once for both.
  TypeCaches* factsOfPair(_QBDatabase* db, KRStringRef a, KRStringRef b, IdentifierFacts* outA,
                          IdentifierFacts* outB) {
    TypeCaches* caches = use(db);
    *outA = factsIn(caches, db, a);
    *outB = outA->declarable ? factsIn(caches, db, b) : IdentifierFacts();
    return caches;
  }

 private:
  IdentifierFacts factsIn(TypeCaches* caches, _QBDatabase* db, KRStringRef identifier) {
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

 public:
  bool activeUnitForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, JWTypeID* outUnit) {
    TypeCaches* caches = use(db);
    const int cls = tagClassIndex(tagClass);
    const std::string_view text = cls >= 0 && tag && KRGetTypeID(tag) == KRStringGetTypeID() ? kr::utf8(tag)
                                                                                              : std::string_view();
    const bool keyed = !text.empty() && text.size() <= kTagTextMax;
    TagEntry* slot = keyed ? &tags_[tagSlot(tag)] : nullptr;
    if (slot && slot->length == text.size() && slot->tagClass == cls &&
        std::memcmp(slot->text, text.data(), text.size()) == 0) {
      *outUnit = slot->unit;
      return slot->unit != 0;
    }
    JWTypeID unit = 0;
    const bool found = _JWTypeGetActiveIdentifierForTag(db, tagClass, tag, 0, &unit) != nullptr;
    if (!found) unit = 0;
    *outUnit = unit;
    if (!slot || !caches) return found;
    slot->tagClass = int8_t(cls);
    slot->length = uint8_t(text.size());
    std::memcpy(slot->text, text.data(), text.size());
    slot->unit = unit;
    return found;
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
  static constexpr size_t kTagEntries = 256;
  static constexpr size_t kTagTextMax = 26;
  struct FactsEntry {
    KRStringRef string = nullptr;
    IdentifierFacts facts;
  };
  // A tag by its bytes (nothing retained: no reference count of a caller's
  // string is touched, and a string freed and another made at its address
  // answers by its own bytes), its class by its index in kTagClasses.
  struct TagEntry {
    int8_t tagClass = -1;
    uint8_t length = 0;
    char text[kTagTextMax];
    JWTypeID unit = 0;
  };
  struct StringEntry {
    JWTypeID unit = 0;
    KRStringRef string = nullptr;
  };

  // The index of an exported tag class constant (whose address never names
  // another string), or -1: other class strings are not remembered.
  static int tagClassIndex(KRStringRef tagClass) noexcept {
    for (size_t i = 0; i < std::size(kTagClasses); ++i)
      if (tagClass == *kTagClasses[i]) return int(i);
    return -1;
  }
  // The slot of a tag string: the bits of its address above the allocation
  // granule, mixed so that strings made one after another spread out.
  static size_t tagSlot(KRStringRef tag) noexcept {
    const uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(tag)) >> 4;
    return size_t((bits * 0x9E3779B97F4A7C15ull) >> 56) % kTagEntries;
  }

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
    for (TagEntry& entry : tags_) entry = TagEntry();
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
  TagEntry tags_[kTagEntries];
  StringEntry strings_[kStringEntries];
};

thread_local ThreadMemo tMemo;

}  // namespace

bool threadActiveUnitForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, JWTypeID* outUnit) {
  return tMemo.activeUnitForTag(db, tagClass, tag, outUnit);
}

TypeCaches* threadIdentifierFactsOfPair(_QBDatabase* db, KRStringRef a, KRStringRef b, IdentifierFacts* outA,
                                        IdentifierFacts* outB) {
  return tMemo.factsOfPair(db, a, b, outA, outB);
}

KRStringRef threadCopyIdentifierString(_QBDatabase* db, JWTypeID unit) { return tMemo.identifierString(db, unit); }

}  // namespace Quaybell::Types
