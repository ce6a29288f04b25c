// Strings: the object, its storage, UTF-16 index mapping, substrings and the
// mutating operations that do not need Unicode data.
#include "KRStringPrivate.h"

#include "Kelvane/KRArray.h"

#include <bit>
#include <clocale>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include <locale.h>

namespace kr {

// ---- The hash -----------------------------------------------------------------
// hashString(bytes) is fixed forever: stored hashes depend on it.
//   fold(a, b)   = low 64 bits of a*b (128-bit product) XOR its high 64 bits
//   load64/32    = little-endian reads, whatever the host order
//   h            = fold(n XOR K0, K1), n the byte count
//   while more than 16 bytes remain: h = fold(load64(p) XOR K2, load64(p+8) XOR h); p += 16
//   the last r bytes (0 to 16) give a and b:
//     r > 8:  a = load64(p), b = load64(p+r-8)      (overlapping words)
//     r >= 4: a = load32(p), b = load32(p+r-4)
//     r > 0:  a = p[0] << 16 | p[r/2] << 8 | p[r-1], b = 0
//     r = 0:  a = b = 0
//   h = fold(a XOR K2, b XOR h XOR K3); the hash is fold(h XOR K1, n XOR K0).
// The constants are the first 64 fractional bits of pi, e, sqrt(2) (made odd)
// and the golden ratio.
namespace {
constexpr uint64_t kK0 = 0x243F6A8885A308D3ull;
constexpr uint64_t kK1 = 0xB7E151628AED2A6Bull;
constexpr uint64_t kK2 = 0x6A09E667F3BCC909ull;
constexpr uint64_t kK3 = 0x9E3779B97F4A7C15ull;

// Returns the low half of the product XOR its high half; the widening cast on a keeps the high
// half, which a plain 64-bit multiplication would drop.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

template <class T>
inline uint64_t loadLE(const unsigned char* p) noexcept {
  T v;
  // The copy makes the read legal at an unaligned address, which the overlapping tail reads and
  // odd-sized strings produce.
  std::memcpy(&v, p, sizeof v);
  // For a 4-byte T on a big-endian host, bytes 01 02 03 04 load as 0x01020304, swap to
  // 0x0403020100000000 as a 64-bit value and shift down by 32 to 0x04030201.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(uint64_t(v)) >> (64 - 8 * sizeof(T));
  return v;
}
}  // namespace

KRHashCode hashString(std::string_view text) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const uint64_t n = text.size();
  size_t r = text.size();
  uint64_t h = fold(n ^ kK0, kK1);
  // The strict bound leaves 1 to 16 bytes for the tail of any non-empty text: 32 bytes take one
  // round here and the last 16 go through the tail words.
  for (; r > 16; p += 16, r -= 16) h = fold(loadLE<uint64_t>(p) ^ kK2, loadLE<uint64_t>(p + 8) ^ h);
  uint64_t a = 0, b = 0;
  if (r > 8) {
    a = loadLE<uint64_t>(p);
    b = loadLE<uint64_t>(p + r - 8);
  } else if (r >= 4) {
    a = loadLE<uint32_t>(p);
    b = loadLE<uint32_t>(p + r - 4);
  } else if (r > 0) {
    // Covers 1 to 3 bytes without a branch per length: "a" reads the same byte three times and
    // gives 0x616161, two bytes give p[0], p[1], p[1]. The count mixed into h keeps such lengths
    // apart.
    a = (uint64_t(p[0]) << 16) | (uint64_t(p[r / 2]) << 8) | p[r - 1];
  }
  h = fold(a ^ kK2, b ^ h ^ kK3);
  return fold(h ^ kK1, n ^ kK0);
}

// ---- UTF-8 ------------------------------------------------------------------

namespace u8 {

namespace {
// The length of the valid sequence at p (avail bytes available), 0 when invalid.
size_t validSequence(const unsigned char* p, size_t avail) noexcept {
  // Reads p[0] before looking at avail, so callers must have at least one byte left.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Turns away stray continuation bytes (0x80 to 0xBF) and the leads 0xC0 and 0xC1, which could
  // only encode ASCII in two bytes.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // The second byte carries the range checks: after 0xE0 a value below 0xA0 would be an overlong
    // form, and after 0xED one above 0x9F would be a surrogate.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // After 0xF0 a second byte below 0x90 is overlong, and after 0xF4 one above 0x8F lies beyond
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
  }
  return 0;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;
}  // namespace

// Walks the text one sequence at a time, skipping eight bytes at once where all are ASCII. Either
// output may be null, and both are written only on success, so a caller must not read them after
// false.
bool validate(const char* s, size_t n, KRIndex* utf16Length, bool* ascii) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  KRIndex units = 0;
  bool allASCII = true;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!(w & kHighBits)) {
        i += 8;
        units += 8;
        continue;
      }
    }
    size_t len = validSequence(p + i, n - i);
    if (!len) return false;
    if (len > 1) allASCII = false;
    // A four-byte sequence is a surrogate pair in UTF-16; shorter ones are a single unit.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  if (utf16Length) *utf16Length = units;
  if (ascii) *ascii = allASCII;
  return true;
}

void appendLossy(std::string& out, const char* s, size_t n) {
  auto p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    size_t len = validSequence(p + i, n - i);
    if (len) {
      out.append(s + i, len);
      i += len;
    } else {
      // One U+FFFD stands for each bad byte, not for each bad run: E2 82 41 gives two of them and
      // then "A", because the scan resumes at the very next byte.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
}

// Counts lead bytes, plus one more for each four-byte lead, so the text must already be valid
// UTF-8. A one-byte, a three-byte and a four-byte character together make 8 bytes and 1 + 1 + 2 =
// 4 units.
KRIndex utf16Length(const char* s, size_t n) noexcept {
  KRIndex units = 0;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    units += !isContinuation(c) + (c >= 0xF0);
  }
  return units;
}

bool allASCII(const char* s, size_t n) noexcept {
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & kHighBits) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

}  // namespace u8

// ---- Index mapping ---------------------------------------------------------------

bool locate(const String* s, KRRange range, ByteRange* out) noexcept {
  if (!validRange(s, range)) return false;
  *out = ByteRange();
  // With one byte per unit the indexes are the byte offsets, and no split is possible.
  if (s->isASCII()) {
    out->begin = size_t(range.location);
    out->end = size_t(range.location + range.length);
    return true;
  }
  const char* d = s->cString();
  size_t b = 0;
  KRIndex u = 0;
  while (u < range.location) {
    size_t len = u8::sequenceLength(static_cast<unsigned char>(d[b]));
    KRIndex w = len == 4 ? 2 : 1;
    // The range starts inside a surrogate pair. The offset stays before the whole character, since
    // UTF-8 has no position between the halves. With characters of 1, 4 and 1 bytes, location 2
    // gives begin = 1 and startSplit.
    if (u + w > range.location) {
      out->startSplit = true;
      break;
    }
    b += len;
    u += w;
  }
  out->begin = b;
  const KRIndex endIndex = range.location + range.length;
  // Continues from the start position instead of rescanning. After a split start, u is still one
  // below range.location, so the split character is walked again as a whole and counts towards the
  // end.
  while (u < endIndex) {
    size_t len = u8::sequenceLength(static_cast<unsigned char>(d[b]));
    KRIndex w = len == 4 ? 2 : 1;
    if (u + w > endIndex) {
      out->endSplit = true;
      break;
    }
    b += len;
    u += w;
  }
  out->end = b;
  return true;
}

// The strict form of locate, for callers that cut or replace bytes: a range that would halve a
// surrogate pair is refused, and the outputs are then left unwritten.
bool locateWhole(const String* s, KRRange range, size_t* begin, size_t* end) noexcept {
  ByteRange r;
  if (!locate(s, range, &r) || r.startSplit || r.endSplit) return false;
  *begin = r.begin;
  *end = r.end;
  return true;
}

// The reverse mapping, linear in byteOffset unless the string is ASCII. The offset is not checked
// against the size.
KRIndex utf16Index(const String* s, size_t byteOffset) noexcept {
  return s->isASCII() ? KRIndex(byteOffset) : u8::utf16Length(s->cString(), byteOffset);
}

// ---- The object --------------------------------------------------------------

KRTypeID String::staticTypeID() noexcept {
  static KRTypeID id = registerBuiltinClass("KRString");
  return id;
}

String::~String() = default;

// Compares bytes, without any Unicode normalisation, and ignores mutability, in line with hash(),
// which also depends on the bytes alone. The cast is unchecked, so other must be a String.
bool String::equals(const Object& other) const noexcept {
  auto& o = static_cast<const String&>(other);
  return size_ == o.size_ && std::memcmp(data_, o.data_, size_) == 0;
}

KRHashCode String::hash() const noexcept {
  // A mutable string's bytes can change, so its hash is computed anew on each call and not cached.
  if (isMutable()) return hashString(utf8());
  KRHashCode h = hash_.load(std::memory_order_relaxed);
  // Zero marks a hash not yet computed; a text that really hashes to zero is just hashed again
  // each time. Relaxed order is enough, because threads that race here store the same value from
  // unchanging bytes.
  if (h == 0) {
    h = hashString(utf8());
    hash_.store(h, std::memory_order_relaxed);
  }
  return h;
}

KRStringRef String::copyDescription() const {
  if (!isMutable()) {
    retain();
    return this;
  }
  return StringImpl::create(data_, size_, length_, isASCII());
}

void String::destroy() const noexcept {
  if (flags_ & kImmortal) return;
  auto* self = const_cast<String*>(this);
  // An immutable string's bytes lie in the same block as the object, so only a mutable one has a
  // second block to free. The pointer has to be fetched before the destructor runs.
  char* block = isMutable() ? data_ : nullptr;
  self->~String();
  std::free(block);
  std::free(self);
}

// ---- Construction ---------------------------------------------------------

namespace {
// Beyond this a string is refused rather than allocated.
constexpr size_t kMaxBytes = size_t(PTRDIFF_MAX) / 4;
}  // namespace

String* StringImpl::allocate(size_t size) {
  if (size > kMaxBytes) return nullptr;
  // One block holds the object, its bytes and the terminating NUL. The result has zero flags and
  // length and unfilled bytes: the caller copies the text in and calls finish before sharing it.
  void* mem = std::malloc(sizeof(String) + size + 1);
  if (!mem) return nullptr;
  char* data = static_cast<char*>(mem) + sizeof(String);
  data[size] = 0;
  return new (mem) String(data, size, 0, 0);
}

String* StringImpl::finish(String* s, KRIndex utf16Length, bool ascii) noexcept {
  s->length_ = utf16Length;
  if (ascii) s->flags_ |= String::kASCII;
  return s;
}

String* StringImpl::create(const char* bytes, size_t size, KRIndex utf16Length, bool ascii) {
  // Empty results share the one immortal empty string, hence the const_cast; callers must not
  // write to what create returns.
  if (size == 0) return const_cast<String*>(copyEmptyString());
  String* s = allocate(size);
  if (!s) return nullptr;
  std::memcpy(s->data_, bytes, size);
  return finish(s, utf16Length, ascii);
}

String* StringImpl::createChecked(const char* bytes, size_t size) {
  KRIndex units;
  bool ascii;
  if (!u8::validate(bytes, size, &units, &ascii)) return nullptr;
  return create(bytes, size, units, ascii);
}

// Object and bytes are separate blocks, so that replaceBytes can move the bytes while the object's
// address stays the same.
String* StringImpl::createMutable(const char* bytes, size_t size, KRIndex utf16Length, bool ascii) {
  if (size > kMaxBytes) return nullptr;
  // The capacity leaves out the NUL: the smallest buffer is 15 usable bytes in a 16-byte
  // allocation.
  size_t capacity = size < 15 ? 15 : size;
  char* data = static_cast<char*>(std::malloc(capacity + 1));
  void* mem = data ? std::malloc(sizeof(String)) : nullptr;
  if (!mem) {
    std::free(data);
    return nullptr;
  }
  if (size) std::memcpy(data, bytes, size);
  data[size] = 0;
  auto* s = new (mem) String(data, size, utf16Length, String::kMutable | (ascii ? uint32_t(String::kASCII) : 0u));
  s->capacity_ = capacity;
  return s;
}

// The core of the mutating calls: replaces bytes [begin, end) and keeps size, unit count, ASCII
// flag and NUL in step. It does not check that the offsets are character boundaries or that text
// is valid UTF-8; callers must ensure both. False leaves the string unchanged.
bool StringImpl::replaceBytes(String* s, size_t begin, size_t end, std::string_view text) {
  if (!s || !s->isMutable() || begin > end || end > s->size_) return false;
  // The text may be part of this very string: keep a copy across the move.
  std::string keep;
  if (text.data() >= s->data_ && text.data() <= s->data_ + s->size_) {
    keep.assign(text);
    text = keep;
  }
  const size_t removed = end - begin;
  // Subtracting from the limit, rather than adding the sizes, keeps the test itself from
  // overflowing.
  if (text.size() > kMaxBytes - (s->size_ - removed)) return false;
  const size_t newSize = s->size_ - removed + text.size();
  if (newSize > s->capacity_) {
    // Doubling keeps repeated short appends from reallocating each time; a larger request gets
    // exactly its size. From capacity 15, a new size of 16 gives 30 and one of 40 gives 40.
    size_t capacity = s->capacity_ * 2 > newSize ? s->capacity_ * 2 : newSize;
    char* grown = static_cast<char*>(std::realloc(s->data_, capacity + 1));
    if (!grown) return false;
    s->data_ = grown;
    s->capacity_ = capacity;
  }
  const bool wasASCII = s->isASCII();
  const bool textASCII = u8::allASCII(text.data(), text.size());
  // The removed units must be counted before the move below overwrites those bytes.
  const KRIndex removedUnits = wasASCII ? KRIndex(removed) : u8::utf16Length(s->data_ + begin, removed);
  const KRIndex addedUnits = textASCII ? KRIndex(text.size()) : u8::utf16Length(text.data(), text.size());
  // Shifts the tail to its new place; old and new positions may overlap, so memcpy would not do.
  std::memmove(s->data_ + begin + text.size(), s->data_ + end, s->size_ - end);
  if (!text.empty()) std::memcpy(s->data_ + begin, text.data(), text.size());
  s->size_ = newSize;
  s->data_[newSize] = 0;
  s->length_ = s->length_ - removedUnits + addedUnits;
  // Removing the last non-ASCII character can make the string ASCII again.
  bool ascii = wasASCII ? textASCII : textASCII && u8::allASCII(s->data_, newSize);
  s->flags_ = (s->flags_ & ~uint32_t(String::kASCII)) | (ascii ? uint32_t(String::kASCII) : 0u);
  return true;
}

namespace {

// The constant strings by their text: an open-addressed table of the
// strings and their hashes, a power of two of slots at most half full. The
// programs' static initialisers ask for some thousand constants before main,
// so a look-up costs one hash and, mostly, one comparison.
class ConstantStrings {
 public:
  // Returns null when the text is absent. Probing ends because the table is at most half full, so
  // an empty slot is always reached; comparing hashes first spares most text comparisons.
  const String* find(std::string_view text, KRHashCode hash) const noexcept {
    if (!slots_) return nullptr;
    for (size_t i = size_t(hash) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.string) return nullptr;
      if (slot.hash == hash && slot.string->utf8() == text) return slot.string;
    }
  }
  void insert(const String* string, KRHashCode hash) {
    // Grows before the table would pass half full: with 2048 slots the 1025th string triggers it.
    // Duplicates are not looked for, so the caller must have called find first.
    if (!slots_ || (count_ + 1) * 2 > mask_ + 1) grow();
    place(slots_, mask_, {hash, string});
    ++count_;
  }

 private:
  struct Slot {
    KRHashCode hash;
    const String* string;
  };
  static void place(Slot* slots, size_t mask, Slot slot) noexcept {
    size_t i = size_t(slot.hash) & mask;
    while (slots[i].string) i = (i + 1) & mask;
    slots[i] = slot;
  }
  void grow() {
    const size_t size = slots_ ? 2 * (mask_ + 1) : 2048;
    // Zeroed memory makes each slot empty, as a null string marks a free one. The stored hashes
    // let entries be placed again without hashing their text.
    auto* fresh = static_cast<Slot*>(std::calloc(size, sizeof(Slot)));
    if (!fresh) std::abort();  // no memory for a constant: nothing sensible to return
    for (size_t i = 0; slots_ && i <= mask_; ++i)
      if (slots_[i].string) place(fresh, size - 1, slots_[i]);
    std::free(slots_);
    slots_ = fresh;
    mask_ = size - 1;
  }

  Slot* slots_ = nullptr;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace

KRStringRef constantString(const char* literal) {
  static std::mutex lock;  // guards table; nothing nests inside
  // Allocated and not deleted, so the constants remain usable by code that runs during static
  // destruction.
  static auto* table = new ConstantStrings;
  std::string_view text(literal);
  KRHashCode hash = hashString(text);
  std::lock_guard<std::mutex> guard(lock);
  if (const String* found = table->find(text, hash)) return found;
  // A literal that is not UTF-8 is a programming error; keep it readable:
  // its constant is that of its lossy form.
  std::string valid;
  KRIndex units = 0;
  bool ascii = false;
  if (!u8::validate(text.data(), text.size(), &units, &ascii)) {
    u8::appendLossy(valid, text.data(), text.size());
    // From here on text views valid, which therefore has to live until the bytes are copied below.
    text = valid;
    hash = hashString(text);
    // The lossy form may already be present, from a valid literal or from another bad one with the
    // same replacement; without this second look-up it would be inserted twice.
    if (const String* found = table->find(text, hash)) return found;
    units = u8::utf16Length(text.data(), text.size());
    ascii = u8::allASCII(text.data(), text.size());
  }
  // Uses allocate and not create: for "" create would call copyEmptyString, whose static is
  // initialised by this very function.
  String* s = StringImpl::allocate(text.size());
  if (!s) std::abort();  // no memory for a constant: nothing sensible to return
  std::memcpy(StringImpl::bytes(s), text.data(), text.size());
  StringImpl::finish(s, units, ascii);
  StringImpl::makeImmortal(s);
  table->insert(s, hash);
  return s;
}

void StringImpl::makeImmortal(String* s) noexcept {
  s->flags_ |= String::kImmortal;
  // Stores the hash up front, so later hash() calls on the constant need not compute it.
  s->hash_.store(hashString(s->utf8()), std::memory_order_relaxed);
}

KRStringRef copyEmptyString() noexcept {
  static KRStringRef empty = constantString("");
  empty->retain();
  return empty;
}

// The result is null when the bytes are not valid UTF-8 or memory runs out.
Ref<KRStringRef> makeString(std::string_view utf8) {
  return Ref<KRStringRef>::adopt(StringImpl::createChecked(utf8.data(), utf8.size()));
}

size_t utf8SequenceLength(const unsigned char* s, size_t available) noexcept {
  unsigned char c = s[0];
  size_t n;
  uint32_t min;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (available < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Decoding first lets one test reject every ill-formed value: C0 80 decodes to 0, below the
  // two-byte minimum 0x80, and ED A0 80 decodes to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace kr

using kr::String;
using kr::StringImpl;

KRTypeID KRStringGetTypeID(void) { return String::staticTypeID(); }

KRStringRef KRStringCreateCopy(KRAllocatorRef, KRStringRef str) {
  if (!str) return nullptr;
  // An immutable string can be shared, so its copy is just another reference; only a mutable one
  // has its bytes duplicated.
  if (!str->isMutable()) {
    str->retain();
    return str;
  }
  return StringImpl::create(str->cString(), str->size(), str->length(), str->isASCII());
}

KRStringRef KRStringCreateWithSubstring(KRAllocatorRef alloc, KRStringRef str, KRRange range) {
  size_t b, e;
  // A range out of bounds or cutting through a surrogate pair gives null. As both ends are whole
  // characters, range.length is exactly the unit count of the piece.
  if (!str || !kr::locateWhole(str, range, &b, &e)) return nullptr;
  if (b == 0 && e == str->size()) return KRStringCreateCopy(alloc, str);
  const char* p = str->cString() + b;
  return StringImpl::create(p, e - b, range.length, str->isASCII() || kr::u8::allASCII(p, e - b));
}

KRMutableStringRef KRStringCreateMutable(KRAllocatorRef, KRIndex) { return StringImpl::createMutable("", 0, 0, true); }

KRMutableStringRef KRStringCreateMutableCopy(KRAllocatorRef, KRIndex, KRStringRef str) {
  if (!str) return nullptr;
  return StringImpl::createMutable(str->cString(), str->size(), str->length(), str->isASCII());
}

KRIndex KRStringGetLength(KRStringRef str) { return str ? str->length() : 0; }

// Constant time for ASCII; otherwise the string is walked from its start, so a loop over all
// indexes is quadratic. An index outside the string gives 0.
UniChar KRStringGetCharacterAtIndex(KRStringRef str, KRIndex idx) {
  if (!str || idx < 0 || idx >= str->length()) return 0;
  if (str->isASCII()) return static_cast<unsigned char>(str->cString()[idx]);
  UniChar c = 0;
  KRStringGetCharacters(str, KRRangeMake(idx, 1), &c);
  return c;
}

// The buffer needs room for range.length units; no NUL is added. A bad range leaves it untouched.
void KRStringGetCharacters(KRStringRef str, KRRange range, UniChar* buffer) {
  kr::ByteRange r;
  if (!str || !buffer || !kr::locate(str, range, &r)) return;
  if (str->isASCII()) {
    const char* p = str->cString() + r.begin;
    for (KRIndex i = 0; i < range.length; ++i) buffer[i] = static_cast<unsigned char>(p[i]);
    return;
  }
  kr::forEachCodePoint(str, r, range.length, [&](uint32_t cp, int units) {
    // The constant 0xD7C0 is 0xD800 - 0x40, which takes care of the 0x10000 offset: U+1F600 gives
    // 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
    if (units == 2) {
      *buffer++ = UniChar(0xD7C0 + (cp >> 10));
      *buffer++ = UniChar(0xDC00 | (cp & 0x3FF));
    } else {
      *buffer++ = UniChar(cp);
    }
    return true;
  });
}

const char* KRStringGetCStringPtr(KRStringRef str, KRStringEncoding encoding) {
  if (!str) return nullptr;
  switch (encoding) {
    case kKRStringEncodingUTF8:
      // The pointer leads into the string's own storage, so a later change to a mutable string can
      // move or rewrite what it points to.
      return str->cString();
    case kKRStringEncodingASCII:
    case kKRStringEncodingMacRoman:
    case kKRStringEncodingISOLatin1:
    case kKRStringEncodingWindowsLatin1:
      // These encodings agree with UTF-8 on ASCII bytes only, so any other text has no direct
      // pointer.
      return str->isASCII() ? str->cString() : nullptr;
    default:
      return nullptr;
  }
}

Boolean KRStringHasPrefix(KRStringRef str, KRStringRef prefix) {
  if (!str || !prefix) return FALSE;
  // Comparing bytes is enough: in valid UTF-8 a match cannot end in the middle of a character. An
  // empty prefix matches.
  return str->utf8().starts_with(prefix->utf8());
}

Boolean KRStringHasSuffix(KRStringRef str, KRStringRef suffix) {
  if (!str || !suffix) return FALSE;
  return str->utf8().ends_with(suffix->utf8());
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}
}  // namespace

int32_t KRStringGetIntValue(KRStringRef str) {
  std::string_view s = skipSpace(kr::utf8(str));
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t value = 0;
  // Reading stops at the first non-digit: "12abc" gives 12, and text without leading digits gives
  // 0.
  for (char c : s) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Stopping one past INT32_MAX keeps value far from overflowing and still lets "-2147483648"
    // through exactly; "-2147483649" stops at 2147483649 and is clamped to INT32_MIN below.
    if (value > int64_t(INT32_MAX) + 1) break;  // saturated either way
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

double KRStringGetDoubleValue(KRStringRef str) {
  if (!str) return 0.0;
  // The C locale: "." is the decimal separator whatever the process's locale.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (!cLocale) return 0.0;
  return strtod_l(str->cString(), nullptr, cLocale);
}

void KRStringAppend(KRMutableStringRef str, KRStringRef appended) {
  if (!appended || !StringImpl::mutableTarget(str)) return;
  // Appending a string to itself works, because replaceBytes copies text that lies in its own
  // buffer.
  StringImpl::replaceBytes(str, str->size(), str->size(), appended->utf8());
}

void KRStringAppendCString(KRMutableStringRef str, const char* cStr, KRStringEncoding encoding) {
  if (!cStr || !StringImpl::mutableTarget(str)) return;
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithCString(nullptr, cStr, encoding));
  // Text that cannot be converted from the encoding leaves str unchanged.
  if (text) StringImpl::replaceBytes(str, str->size(), str->size(), text->utf8());
}

void KRStringInsert(KRMutableStringRef str, KRIndex idx, KRStringRef inserted) {
  // An insertion replaces an empty range, so an index between the halves of a surrogate pair is
  // refused and nothing changes.
  KRStringReplace(str, KRRangeMake(idx, 0), inserted);
}

void KRStringDelete(KRMutableStringRef str, KRRange range) {
  size_t b, e;
  if (!StringImpl::mutableTarget(str) || !kr::locateWhole(str, range, &b, &e)) return;
  StringImpl::replaceBytes(str, b, e, {});
}

void KRStringReplace(KRMutableStringRef str, KRRange range, KRStringRef replacement) {
  size_t b, e;
  if (!replacement || !StringImpl::mutableTarget(str) || !kr::locateWhole(str, range, &b, &e)) return;
  StringImpl::replaceBytes(str, b, e, replacement->utf8());
}

KRArrayRef KRStringCreateArrayBySeparatingStrings(KRAllocatorRef alloc, KRStringRef str, KRStringRef separator) {
  if (!str || !separator) return nullptr;
  kr::Ref<KRMutableArrayRef> parts = kr::adopt(KRArrayCreateMutable(alloc, 0, &kKRTypeArrayCallBacks));
  std::string_view text = str->utf8(), sep = separator->utf8();
  for (size_t begin = 0;;) {
    // An empty separator is not searched for, so the whole string becomes the single part; find
    // would match it at every position and the loop would not advance.
    size_t end = sep.empty() ? std::string_view::npos : text.find(sep, begin);
    std::string_view piece = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // Both ends are character boundaries: the separator is whole UTF-8.
    kr::Ref<KRStringRef> part = kr::adopt<KRStringRef>(StringImpl::create(
        piece.data(), piece.size(), kr::u8::utf16Length(piece.data(), piece.size()),
        str->isASCII() || kr::u8::allASCII(piece.data(), piece.size())));
    if (!part) return nullptr;
    KRArrayAppendValue(parts, part);
    if (end == std::string_view::npos) break;
    // Adjacent and trailing separators yield empty parts: "a,,b," split at "," gives "a", "", "b"
    // and "". When begin equals the text's size, substr still returns an empty piece.
    begin = end + sep.size();
  }
  return KRArrayCreateCopy(alloc, parts);
}

KRStringRef KRStringCreateByCombiningStrings(KRAllocatorRef, KRArrayRef array, KRStringRef separator) {
  if (!array || !separator) return nullptr;
  std::string out;
  const KRIndex count = KRArrayGetCount(array);
  for (KRIndex i = 0; i < count; ++i) {
    const String* s = kr::as<String>(KRArrayGetValueAtIndex(array, i));
    if (!s) return nullptr;  // only strings can be combined
    // The separator goes before each element but the first, so one element gives its own text and
    // an empty array gives the empty string.
    if (i) out.append(separator->utf8());
    out.append(s->utf8());
  }
  return StringImpl::createChecked(out.data(), out.size());
}
