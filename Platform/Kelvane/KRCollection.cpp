// The machinery shared by the collections: value callbacks, nesting bounds,
// descriptions, destruction without recursion and the hash table.
#include "KRCollection.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>

namespace kr {

namespace {

// Per-thread state; trivially destructible, so usable until the thread ends.
__attribute__((tls_model("initial-exec"))) thread_local int tNesting = 0;
// Head of a list threaded through nextPending_ of the collections waiting on this thread. Queueing
// therefore allocates nothing, which lets destroy() be noexcept.
__attribute__((tls_model("initial-exec"))) thread_local Collection* tPending = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool tDraining = false;

}  // namespace

// An empty string starts out as not plain, so it shows as "" instead of vanishing from the
// description.
void appendStringLiteral(std::string& out, const char* s, bool alwaysQuoted) {
  bool plain = *s != 0 && !alwaysQuoted;
  for (const char* p = s; *p && plain; ++p) {
    auto c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up count as plain, so UTF-8 text passes unescaped. The loop ends at the
    // terminator, so strchr never gets 0, which it would find in any string.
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

const void* standardRetain(KRAllocatorRef, const void* value) {
  if (!value) programmingError("KRRetain", "NULL value in a collection of core objects");
  return KRRetain(value);
}
void standardRelease(KRAllocatorRef, const void* value) { KRRelease(value); }
KRStringRef standardCopyDescription(const void* value) { return KRCopyDescription(value); }
::Boolean standardEqual(const void* a, const void* b) { return KREqual(a, b); }
KRHashCode standardHash(const void* value) { return KRHash(value); }

// The count goes up even when the bound is exceeded, so the destructor can lower it
// unconditionally. The 512th nested guard is still ok, the 513th is not.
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

// If A holds the last reference to B, and B to C, destroy(A) starts the loop. Releasing A's values
// calls destroy(B), which only queues B and returns. A is deleted, then B is taken and queues C,
// so stack depth does not grow with nesting.
void Collection::destroy() const noexcept {
  auto* self = const_cast<Collection*>(this);
  self->nextPending_ = tPending;
  tPending = self;
  if (tDraining) return;  // an outer destroy() on this thread drains the queue
  tDraining = true;
  while (Collection* c = tPending) {
    // Unlinked before releaseContents(), which may push new collections onto the same head. The
    // link also has to be read before c is deleted.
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
  // The standard callback shows that the value is a core object. A nested collection is then
  // described straight into out, which carries the indentation along; a string gets its quoting
  // here.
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
  // The callback returned an owned string, and text points into it, so the release waits until the
  // copying is done.
  if (s) KRRelease(s);
}

// ---- HashTable -------------------------------------------------------------

const char HashTable::holeMarker = 0;

// Frees the one block that holds entries and slots. No callback runs here: releasing keys and
// values is up to the table's owner.
HashTable::~HashTable() { std::free(entries_); }

void HashTable::swap(HashTable& o) noexcept {
  std::swap(entries_, o.entries_);
  std::swap(slots_, o.slots_);
  std::swap(span_, o.span_);
  std::swap(capacity_, o.capacity_);
  std::swap(slotCount_, o.slotCount_);
  std::swap(shift_, o.shift_);
  std::swap(live_, o.live_);
}

// Needs capacity >= span_, since all used entries are copied, holes included. After a change of
// slotCount the slots are empty and look-ups fail until rebuildSlots() has run.
void HashTable::relayout(size_t capacity, size_t slotCount) {
  KR_REQUIRE(capacity < 0x7fffffffu && slotCount <= (size_t(1) << 40), "too many values");
  // Entries first: their alignment suits the slots after them.
  void* block = std::malloc(capacity * sizeof(Entry) + slotCount * sizeof(uint32_t));
  // malloc(0) may return null, which is no failure for a block of no size.
  if (!block && capacity + slotCount) throw std::bad_alloc();
  auto* entries = static_cast<Entry*>(block);
  auto* slots = reinterpret_cast<uint32_t*>(entries + capacity);
  if (span_) std::memcpy(entries, entries_, span_ * sizeof(Entry));
  if (slotCount == slotCount_) {
    if (slotCount) std::memcpy(slots, slots_, slotCount * sizeof(uint32_t));
  } else if (slotCount) {
    std::memset(slots, 0, slotCount * sizeof(uint32_t));
  }
  std::free(entries_);
  entries_ = entries;
  slots_ = slots;
  capacity_ = capacity;
  slotCount_ = slotCount;
}

void HashTable::roomForOneMore() {
  if (span_ < capacity_) return;
  relayout(capacity_ < 4 ? 4 : 2 * capacity_, slotCount_);
}

// Compares no keys, so the caller must know that the key is absent. The probe ends because the
// slots are kept at most half full.
void HashTable::placeSlot(uint32_t entryIndex) {
  size_t mask = slotCount_ - 1;
  size_t i = home(entries_[entryIndex].hash);
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = entryIndex + 1;
}

void HashTable::rebuildSlots(size_t slotCount) {
  unsigned bits = 0;
  while ((size_t(1) << bits) < slotCount) ++bits;
  size_t n = bits ? size_t(1) << bits : 2;
  // home() keeps the top bits of the product: 8 slots give bits = 3 and a shift of 61, so homes
  // run from 0 to 7. The minimum of 2 slots avoids a shift by 64, which is undefined.
  shift_ = 64 - (bits ? bits : 1);
  if (n != slotCount_) relayout(capacity_, n);
  else std::memset(slots_, 0, n * sizeof(uint32_t));
  for (size_t i = 0; i < span_; ++i)
    if (!isHole(entries_[i])) placeSlot(uint32_t(i));
}

size_t HashTable::slotsFor(KRIndex liveCount) const noexcept {
  // Never shrinks. With 8 slots, 4 entries still fit, while 5 need 10 and so get 16.
  size_t want = slotCount_ < 8 ? 8 : slotCount_;
  while (want < size_t(liveCount) * 2) want *= 2;
  return want;
}

// Keeps the slots at most half full for liveCount entries, and drops the
// holes once they outnumber the live entries.
void HashTable::growFor(KRIndex liveCount) {
  KR_REQUIRE(span_ < 0x7fffffffu, "too many values");
  size_t holes = span_ - size_t(live_);
  // 9 holes beside 8 live entries trigger a compaction, 9 beside 9 do not. Compacting keeps the
  // order but changes entry indexes, so the slots are rebuilt even if their number stays.
  bool compact = holes > 8 && holes > size_t(live_);
  if (compact) {
    size_t w = 0;
    for (size_t r = 0; r < span_; ++r)
      if (!isHole(entries_[r])) entries_[w++] = entries_[r];
    span_ = w;
  }
  size_t want = slotsFor(liveCount);
  if (compact || want != slotCount_) rebuildSlots(want);
}

void HashTable::add(const void* key, const void* value, KRHashCode h) {
  // Room left and no holes (a table being filled): nothing to grow or compact.
  if (span_ != size_t(live_) || slotCount_ < 8 || slotCount_ < size_t(live_ + 1) * 2) growFor(live_ + 1);
  roomForOneMore();
  entries_[span_++] = Entry{key, value, h};
  ++live_;
  placeSlot(uint32_t(span_ - 1));
}

// Every entry from pos on moves up by one index, so all slots are rebuilt; unlike add(), the cost
// grows with the table.
void HashTable::insertAt(KRIndex pos, const void* key, const void* value, KRHashCode h) {
  growFor(live_ + 1);
  roomForOneMore();
  std::memmove(entries_ + pos + 1, entries_ + pos, (span_ - size_t(pos)) * sizeof(Entry));
  entries_[pos] = Entry{key, value, h};
  ++span_;
  ++live_;
  rebuildSlots(slotCount_);
}

// idx must name a live entry: its slot is found by the stored index, without comparing keys, and
// the search stops only there.
void HashTable::remove(KRIndex idx) {
  size_t mask = slotCount_ - 1;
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
      // An entry stays if its home k lies cyclically after i and up to j. With 8 slots, i = 6 and
      // j = 1, homes 7, 0 and 1 stay, while an entry with home 5 moves to slot 6.
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    slots_[i] = slots_[j];
    i = j;
  }
done:
  // The hole keeps later indexes valid, so the other slots need no change. Once the last live
  // entry goes, span_ = 0 drops all holes at once.
  entries_[size_t(idx)] = Entry{&holeMarker, nullptr, 0};
  if (--live_ == 0) span_ = 0;
}

void HashTable::removeClosing(KRIndex idx) {
  std::memmove(entries_ + idx, entries_ + idx + 1, (span_ - size_t(idx) - 1) * sizeof(Entry));
  --span_;
  --live_;
  rebuildSlots(slotCount_);
}

// Keeps the block and its capacity for refilling.
void HashTable::clear() noexcept {
  span_ = 0;
  if (slotCount_) std::memset(slots_, 0, slotCount_ * sizeof(uint32_t));
  live_ = 0;
}

// n is the total number of entries, not an addition. An empty table reserving 100 gets room for
// 100 entries and 256 slots in one allocation.
void HashTable::reserve(KRIndex n) {
  if (n <= 0) return;
  size_t capacity = capacity_ < size_t(n) ? size_t(n) : capacity_;
  size_t holes = span_ - size_t(live_);
  if (slotCount_ < size_t(n) * 2 && !(holes > 8 && holes > size_t(live_))) {
    // New slots and room for the entries in one new block.
    size_t want = slotsFor(n);
    relayout(capacity, want);
    rebuildSlots(want);
    return;
  }
  // Reached with too few slots only when a compaction is due, which growFor() does along with the
  // growth.
  if (slotCount_ < size_t(n) * 2) growFor(n);
  if (capacity != capacity_) relayout(capacity, slotCount_);
}

}  // namespace kr
