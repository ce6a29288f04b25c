// The machinery shared by the collections: value callbacks, nesting bounds,
// descriptions, destruction without recursion and the hash table.
#include "KRCollection.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"

#include <cstdio>
#include <cstring>

namespace kr {

namespace {

// Per-thread state; trivially destructible, so usable until the thread ends.
__attribute__((tls_model("initial-exec"))) thread_local int tNesting = 0;
__attribute__((tls_model("initial-exec"))) thread_local Collection* tPending = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool tDraining = false;

// A string is shown bare when it is a plain word, otherwise in double quotes
// with backslash escapes, so that the structure of a description stays clear.
void appendStringLiteral(std::string& out, const char* s) {
  bool plain = *s != 0;
  for (const char* p = s; *p && plain; ++p) {
    auto c = static_cast<unsigned char>(*p);
    plain = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            std::strchr("_.-/:$+", c) != nullptr;
  }
  if (plain) {
    out += s;
    return;
  }
  out += '"';
  for (const char* p = s; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

const void* standardRetain(KRAllocatorRef, const void* value) {
  if (!value) programmingError("KRRetain", "NULL value in a collection of core objects");
  return KRRetain(value);
}
void standardRelease(KRAllocatorRef, const void* value) { KRRelease(value); }
KRStringRef standardCopyDescription(const void* value) { return KRCopyDescription(value); }
::Boolean standardEqual(const void* a, const void* b) { return KREqual(a, b); }
KRHashCode standardHash(const void* value) { return KRHash(value); }

NestingGuard::NestingGuard() noexcept : ok_(++tNesting <= kMaxNesting) {}
NestingGuard::~NestingGuard() { --tNesting; }

bool Collection::isCollectionType(KRTypeID type) noexcept {
  return type == KRArrayGetTypeID() || type == KRDictionaryGetTypeID() || type == KRSetGetTypeID() ||
         type == KROrderedSetGetTypeID();
}

void Collection::describeNested(std::string& out, int indent) const {
  NestingGuard guard;
  if (guard.ok())
    describe(out, indent);
  else
    out += "…";
}

KRStringRef Collection::copyDescription() const {
  std::string out;
  describeNested(out, 0);
  return stringWithText(out);
}

void Collection::destroy() const noexcept {
  auto* self = const_cast<Collection*>(this);
  self->nextPending_ = tPending;
  tPending = self;
  if (tDraining) return;  // an outer destroy() on this thread drains the queue
  tDraining = true;
  while (Collection* c = tPending) {
    tPending = c->nextPending_;
    c->releaseContents();  // may queue more collections
    delete c;
  }
  tDraining = false;
}

void appendValueDescription(std::string& out, const void* value, const ValueCallbacks& cb, int indent) {
  if (!cb.copyDescription) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%p>", value);
    out += buf;
    return;
  }
  if (cb.copyDescription == standardCopyDescription && value) {
    KRTypeID type = KRGetTypeID(value);
    if (Collection::isCollectionType(type)) {
      static_cast<const Collection*>(static_cast<const Object*>(value))->describeNested(out, indent);
      return;
    }
    if (type == KRStringGetTypeID()) {
      appendStringLiteral(out, stringText(static_cast<KRStringRef>(value)));
      return;
    }
  }
  KRStringRef s = cb.copyDescription(value);
  const char* text = s ? stringText(s) : "(null)";
  // A description of several lines keeps the indentation of its place.
  for (const char* p = text; *p; ++p) {
    out += *p;
    if (*p == '\n') out.append(size_t(indent), ' ');
  }
  if (s) KRRelease(s);
}

// ---- HashTable -------------------------------------------------------------

const char HashTable::holeMarker = 0;

void HashTable::placeSlot(uint32_t entryIndex) {
  size_t mask = slots_.size() - 1;
  size_t i = home(entries_[entryIndex].hash);
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = entryIndex + 1;
}

void HashTable::rebuildSlots(size_t slotCount) {
  unsigned bits = 0;
  while ((size_t(1) << bits) < slotCount) ++bits;
  slots_.assign(size_t(1) << bits, 0);
  shift_ = 64 - (bits ? bits : 1);
  if (bits == 0) slots_.resize(2, 0);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (!isHole(entries_[i])) placeSlot(uint32_t(i));
}

// Keeps the slots at most half full for liveCount entries, and drops the
// holes once they outnumber the live entries.
void HashTable::growFor(KRIndex liveCount) {
  KR_REQUIRE(entries_.size() < 0x7fffffffu, "too many values");
  size_t holes = entries_.size() - size_t(live_);
  bool compact = holes > 8 && holes > size_t(live_);
  if (compact) {
    size_t w = 0;
    for (size_t r = 0; r < entries_.size(); ++r)
      if (!isHole(entries_[r])) entries_[w++] = entries_[r];
    entries_.resize(w);
  }
  size_t want = slots_.size() < 8 ? 8 : slots_.size();
  while (want < size_t(liveCount) * 2) want *= 2;
  if (compact || want != slots_.size()) rebuildSlots(want);
}

void HashTable::add(const void* key, const void* value, KRHashCode h) {
  growFor(live_ + 1);
  entries_.push_back(Entry{key, value, h});
  ++live_;
  placeSlot(uint32_t(entries_.size() - 1));
}

void HashTable::insertAt(KRIndex pos, const void* key, const void* value, KRHashCode h) {
  growFor(live_ + 1);
  entries_.insert(entries_.begin() + pos, Entry{key, value, h});
  ++live_;
  rebuildSlots(slots_.size());
}

void HashTable::remove(KRIndex idx) {
  size_t mask = slots_.size() - 1;
  size_t i = home(entries_[size_t(idx)].hash);
  while (slots_[i] != uint32_t(idx) + 1) i = (i + 1) & mask;
  // Backward-shift deletion: move later entries of the probe run up so that
  // no look-up stops early at the emptied slot.
  for (;;) {
    slots_[i] = 0;
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (!slots_[j]) goto done;
      size_t k = home(entries_[slots_[j] - 1].hash);
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    slots_[i] = slots_[j];
    i = j;
  }
done:
  entries_[size_t(idx)] = Entry{&holeMarker, nullptr, 0};
  if (--live_ == 0) entries_.clear();
}

void HashTable::removeClosing(KRIndex idx) {
  entries_.erase(entries_.begin() + idx);
  --live_;
  rebuildSlots(slots_.size());
}

void HashTable::clear() noexcept {
  entries_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
  live_ = 0;
}

void HashTable::reserve(KRIndex n) {
  if (n <= 0) return;
  entries_.reserve(size_t(n));
  if (slots_.size() < size_t(n) * 2) growFor(n);
}

}  // namespace kr
