// The operations on strings that need Unicode data: comparison and search with
// options, folding, case mapping, trimming and normalisation (through ICU).
//
// Folding is done character by character: each code point becomes a short
// UTF-16 sequence (canonical decomposition, nonspacing marks removed, the
// wide/narrow compatibility forms replaced, full case folding, as the options
// ask). Comparison reads both sides through such a fold lazily and stops at
// the first difference, so it allocates nothing; search folds the searched
// range once, keeping for every unit the index of the character it came from.
#include "KRStringPrivate.h"

#include "Kelvane/KRLazyICU.h"

#include <array>
#include <string>
#include <vector>

namespace kr {
namespace {

// The options that make foldCodePoint change anything. With none of them set, compare and find can
// work on the UTF-8 bytes; numeric and localized comparison are chosen separately.
constexpr KRStringCompareFlags kFoldOptions =
    kKRCompareCaseInsensitive | kKRCompareNonliteral | kKRCompareDiacriticInsensitive | kKRCompareWidthInsensitive;

inline bool isDigit(uint16_t u) { return u >= '0' && u <= '9'; }
inline char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The normaliser `get` returns, asked once: nullptr when ICU has none.
template <typename Get>
const UNormalizer2* normalizerFrom(Get get) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* r = get(&err);
  return U_SUCCESS(err) ? r : nullptr;
}

// The static is set once, even with several threads, and a failure is remembered as null.
// decompose takes a null normaliser to mean that the text stays as it is.
const UNormalizer2* nfd() {
  static const UNormalizer2* n = normalizerFrom([](UErrorCode* err) { return unorm2_getNFDInstance(err); });
  return n;
}
const UNormalizer2* nfkd() {
  static const UNormalizer2* n = normalizerFrom([](UErrorCode* err) { return unorm2_getNFKDInstance(err); });
  return n;
}

// UTF-16 units set aside for the fold of one code point. Each buffer passed to foldCodePoint must
// have this size, because decompose and the case folding write up to this limit.
constexpr int kFoldCapacity = 64;

// 0xD7C0 is 0xD800 less 0x10000 >> 10, so the offset of supplementary characters is taken off in
// the same step. U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200 = 0xDE00. A lone
// surrogate is below 0x10000 and goes out unchanged as one unit.
int putUnits(uint32_t cp, UChar* out) {
  if (cp < 0x10000) {
    out[0] = UChar(cp);
    return 1;
  }
  out[0] = UChar(0xD7C0 + (cp >> 10));
  out[1] = UChar(0xDC00 | (cp & 0x3FF));
  return 2;
}

// Replaces buf[0, len) by the decomposition of each code point that `want`
// selects, in the normaliser's mapping.
template <class Want>
int decompose(const UNormalizer2* norm, UChar* buf, int len, Want want) {
  if (!norm) return len;
  // A decomposition can be longer than its character, so writing into buf directly could overwrite
  // units not read yet.
  UChar out[kFoldCapacity];
  int n = 0;
  for (int i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(buf, i, len, c);
    UErrorCode err = U_ZERO_ERROR;
    // A negative result, from ICU or because `want` refused the character, means there is no
    // mapping, and the character is copied below. The mapping ICU gives is already the full one,
    // so it isn't decomposed again.
    int32_t d = want(c) ? unorm2_getDecomposition(norm, c, out + n, kFoldCapacity - n, &err) : -1;
    if (d >= 0 && U_SUCCESS(err)) {
      n += d;
    } else if (n + 2 <= kFoldCapacity) {
      n += putUnits(uint32_t(c), out + n);
    }
  }
  u_memcpy(buf, out, n);
  return n;
}

// The fold of one code point (or lone surrogate) into out (kFoldCapacity
// units); returns the number of units, possibly 0.
int foldCodePoint(uint32_t cp, KRStringCompareFlags options, UChar* out) {
  // For ASCII only case matters: it has no decomposition, no marks and no wide or narrow forms, so
  // the ICU steps are skipped.
  if (cp < 0x80) {
    out[0] = UChar((options & kKRCompareCaseInsensitive) ? lowerASCII(char(cp)) : char(cp));
    return 1;
  }
  int len = putUnits(cp, out);
  // A lone surrogate comes from a range that splits a pair. It is no character, has no properties
  // to fold by, and stands for itself.
  if (!(options & kFoldOptions) || (cp >= 0xD800 && cp <= 0xDFFF)) return len;
  // Removing diacritics needs the decomposition too: the accent of U+00E9 can only be dropped once
  // it has become 'e' followed by U+0301.
  if (options & (kKRCompareNonliteral | kKRCompareDiacriticInsensitive))
    len = decompose(nfd(), out, len, [](UChar32) { return true; });
  if (options & kKRCompareDiacriticInsensitive) {
    int n = 0;
    // Compacts in place. Each kept character takes as many units as were read for it, so n cannot
    // pass i. A code point that is itself a nonspacing mark leaves nothing, and the function then
    // answers 0.
    for (int i = 0; i < len;) {
      UChar32 c;
      U16_NEXT(out, i, len, c);
      if (u_charType(c) != U_NON_SPACING_MARK) n += putUnits(uint32_t(c), out + n);
    }
    len = n;
  }
  // Done before case folding so that the result is folded as well: the wide letter U+FF21 becomes
  // 'A' here and 'a' below. Other compatibility forms are refused by the test and stay.
  if (options & kKRCompareWidthInsensitive) {
    len = decompose(nfkd(), out, len, [](UChar32 c) {
      int t = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
      return t == U_DT_WIDE || t == U_DT_NARROW;
    });
  }
  // Full folding may lengthen the text, as U+00DF becomes "ss", hence the second buffer. If ICU
  // fails or needs more room, the unfolded units are kept.
  if (options & kKRCompareCaseInsensitive) {
    UChar folded[kFoldCapacity];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strFoldCase(folded, kFoldCapacity, out, len, U_FOLD_CASE_DEFAULT, &err);
    if (U_SUCCESS(err) && n <= kFoldCapacity) {
      u_memcpy(out, folded, n);
      len = n;
    }
  }
  return len;
}

// Reads the UTF-16 units of a located range, folded, one at a time.
class FoldedReader {
 public:
  // The units waiting to be read are units_[pos_, count_). When they run out, peek refills them
  // from the bytes at next_, and after end_ from tail_.
  FoldedReader(const String* s, const ByteRange& r, KRIndex length, KRStringCompareFlags options)
      : text_(s->cString()), next_(r.begin), end_(r.end), options_(options) {
    // An empty range must give no units at all, even if it lies inside a surrogate pair and has
    // its split flags set.
    if (length == 0) {
      next_ = end_;
      return;
    }
    // The range begins with the second half of this character, so only the low surrogate is queued
    // and next_ moves past all its bytes. For U+1F600 the first unit read is 0xDE00.
    if (r.startSplit) {
      size_t len;
      uint32_t cp = u8::decode(text_ + next_, len);
      next_ += len;
      pushLone(0xDC00 | (cp & 0x3FF));
    }
    if (r.endSplit) {
      size_t len;
      // Kept until the bytes before end_ are used up, since units_ may already hold the low half
      // from a split start. Zero can stand for "no tail" because a high surrogate is at least
      // 0xD800.
      tail_ = 0xD7C0 + (u8::decode(text_ + end_, len) >> 10);
    }
  }

  bool peek(uint16_t& u) {
    // A loop and not a single test, because a character may fold to no units; reading goes on
    // until one gives something or the range ends. Without advance(), a second peek answers the
    // same unit.
    while (pos_ == count_) {
      if (next_ < end_) {
        size_t len;
        uint32_t cp = u8::decode(text_ + next_, len);
        next_ += len;
        pos_ = 0;
        count_ = foldCodePoint(cp, options_, units_);
      } else if (tail_) {
        pushLone(tail_);
        tail_ = 0;
      } else {
        return false;
      }
    }
    u = units_[pos_];
    return true;
  }
  // Call only after peek has answered true; otherwise pos_ could pass count_ and the test for a
  // refill would miss.
  void advance() { ++pos_; }

 private:
  void pushLone(uint32_t unit) {
    units_[0] = UChar(unit);
    pos_ = 0;
    count_ = 1;
  }
  // Points into the string's own bytes, so the string must outlive the reader and stay unchanged
  // while it is read.
  const char* text_;
  size_t next_, end_;
  KRStringCompareFlags options_;
  uint32_t tail_ = 0;
  UChar units_[kFoldCapacity];
  int pos_ = 0, count_ = 0;
};

// Reads ASCII bytes, lower-cased when asked.
class ASCIIReader {
 public:
  // Has the same peek and advance as FoldedReader, so that compareStreams and compareNumbers can
  // take either.
  ASCIIReader(const char* p, size_t n, bool caseless) : next_(p), end_(p + n), caseless_(caseless) {}
  bool peek(uint16_t& u) {
    if (next_ == end_) return false;
    u = uint16_t(uint8_t(caseless_ ? lowerASCII(*next_) : *next_));
    return true;
  }
  void advance() { ++next_; }

 private:
  const char* next_;
  const char* end_;
  bool caseless_;
};

// Two runs of digits (the readers at their first digits) by value: leading
// zeros are skipped, a longer run is larger, else the first differing digit
// decides; equal values answer 0 with both readers past their runs.
template <class A, class B>
int compareNumbers(A& a, B& b) {
  uint16_t x, y;
  while (a.peek(x) && x == '0') a.advance();
  while (b.peek(y) && y == '0') b.advance();
  // The first differing digit is only remembered, because a longer run outweighs it. For "007" and
  // "12" the zeros go, 7 against 1 sets diff to 1, then the second run still has its 2 and the
  // answer is -1.
  int diff = 0;
  for (;;) {
    bool dx = a.peek(x) && isDigit(x), dy = b.peek(y) && isDigit(y);
    if (!dx || !dy) return dx ? 1 : dy ? -1 : diff;
    if (!diff && x != y) diff = x < y ? -1 : 1;
    a.advance();
    b.advance();
  }
}

// Takes the readers by value and moves them forward together. Units decide the order, and a text
// that ends first is the smaller.
template <class A, class B>
int compareStreams(A a, B b, bool numeric) {
  for (;;) {
    uint16_t x, y;
    bool hx = a.peek(x), hy = b.peek(y);
    if (!hx || !hy) return hx ? 1 : hy ? -1 : 0;
    // Numbers count only where both sides have a digit at the same point: "file10" is above
    // "file9" because its run is longer, while a digit against a letter is compared as a unit.
    // After equal numbers both readers are already past their runs, so the loop goes on without
    // advancing.
    if (numeric && isDigit(x) && isDigit(y)) {
      if (int r = compareNumbers(a, b)) return r;
      continue;
    }
    if (x != y) return x < y ? -1 : 1;
    a.advance();
    b.advance();
  }
}

// The first UTF-16 unit of a code point, then the second (0 for BMP).
inline uint32_t utf16Key(uint32_t cp) {
  // UTF-8 bytes sort by code point, which differs from UTF-16 order above the surrogates. U+FF21
  // has the key 0xFF210000 and U+1F600 the key 0xD83DDE00, so the supplementary character comes
  // first although its code point is larger.
  return cp < 0x10000 ? cp << 16 : ((0xD7C0 + (cp >> 10)) << 16) | (0xDC00 | (cp & 0x3FF));
}

// Literal order of whole characters: the UTF-16 code unit order.
int compareLiteral(const char* a, size_t na, const char* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  if (std::memcmp(a, b, n) == 0) return na == nb ? 0 : na < nb ? -1 : 1;
  // The memcmp above found a difference within the first n bytes, so the scan needs no bound. All
  // bytes before i are equal, so stepping back in a finds the start of the character in both
  // texts.
  size_t i = 0;
  while (a[i] == b[i]) ++i;
  while (i > 0 && u8::isContinuation(static_cast<unsigned char>(a[i]))) --i;  // back to the character
  size_t la, lb;
  uint32_t ka = utf16Key(u8::decode(a + i, la)), kb = utf16Key(u8::decode(b + i, lb));
  return ka < kb ? -1 : 1;
}

// ---- Localized comparison ----------------------------------------------------------

// Collators for the default locale, one per combination of the options that
// change one, opened on first use by each thread (a collator is not shared
// between threads).
class Collators {
 public:
  // The object is thread_local in compareLocalized, so the collators are closed when their thread
  // ends.
  ~Collators() {
    for (UCollator* c : slots_)
      if (c) ucol_close(c);
  }
  UCollator* get(KRStringCompareFlags options) {
    const bool caseless = options & kKRCompareCaseInsensitive;
    const bool accentless = options & kKRCompareDiacriticInsensitive;
    const bool numeric = options & kKRCompareNumerically;
    // One bit per option: caseless and numeric without accentless give 1 | 4 = slot 5, so the
    // eight slots cover each combination. The default locale is read only when a slot is filled;
    // later calls on the thread keep that collator.
    size_t slot = size_t(caseless) | size_t(accentless) << 1 | size_t(numeric) << 2;
    if (slots_[slot]) return slots_[slot];
    UErrorCode err = U_ZERO_ERROR;
    UCollator* c = ucol_open(uloc_getDefault(), &err);
    // A failure is not stored, so the next call tries to open the collator again.
    if (U_FAILURE(err)) return nullptr;
    ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &err);
    // Primary strength looks at base letters only, secondary adds accents, tertiary adds case.
    // Ignoring accents but not case therefore needs the separate case level below, since primary
    // strength drops both.
    ucol_setStrength(c, accentless ? UCOL_PRIMARY : caseless ? UCOL_SECONDARY : UCOL_TERTIARY);
    if (accentless && !caseless) ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &err);
    if (numeric) ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &err);
    // One test covers all the attribute calls, as ICU functions do nothing once err holds a
    // failure. The collator is not in a slot yet, so it has to be closed here.
    if (U_FAILURE(err)) {
      ucol_close(c);
      return nullptr;
    }
    return slots_[slot] = c;
  }

 private:
  std::array<UCollator*, 8> slots_{};
};

// The folded units of a located range, each with the UTF-16 index of the
// character it came from.
struct Folded {
  std::vector<UChar> units;
  // Runs parallel to units and does not decrease. Units folded from the same character share an
  // index, which is how find recognises character boundaries.
  std::vector<KRIndex> source;
};

// `r` must be the located form of `range`, since the indexes are counted from range.location.
// Folding "ßa" without case from index 0 gives the units s, s, a with the sources 0, 0, 1.
void foldRange(const String* s, const ByteRange& r, KRRange range, KRStringCompareFlags options, Folded& out) {
  KRIndex index = range.location;
  UChar buf[kFoldCapacity];
  out.units.reserve(size_t(range.length));
  out.source.reserve(size_t(range.length));
  forEachCodePoint(s, r, range.length, [&](uint32_t cp, int units) {
    int n = foldCodePoint(cp, options, buf);
    out.units.insert(out.units.end(), buf, buf + n);
    out.source.insert(out.source.end(), size_t(n), index);
    // Advances by the character's original length and not by n, so indexes stay right when a fold
    // grows, shrinks or vanishes.
    index += units;
    return true;
  });
}

int compareLocalized(const String* a, const ByteRange& ra, KRRange range, const String* b,
                     KRStringCompareFlags options) {
  static thread_local Collators collators;
  UCollator* coll = collators.get(options);
  // Without a collator the answer falls back to literal order, and the other options are not
  // applied.
  if (!coll) return compareLiteral(a->cString() + ra.begin, ra.end - ra.begin, b->cString(), b->size());
  UCollationResult r;
  UErrorCode err = U_ZERO_ERROR;
  // Plain text goes to the collator as UTF-8. Width folding has no slot among the collators and
  // half a surrogate pair has no UTF-8 form, so these cases go through UTF-16.
  if (options & kKRCompareWidthInsensitive || ra.startSplit || ra.endSplit) {
    Folded fa, fb;
    ByteRange rb{0, b->size()};
    // Only the width option is passed on; case and accents are left to the collator's strength.
    foldRange(a, ra, range, options & kKRCompareWidthInsensitive, fa);
    foldRange(b, rb, KRRangeMake(0, b->length()), options & kKRCompareWidthInsensitive, fb);
    r = ucol_strcoll(coll, fa.units.data(), int32_t(fa.units.size()), fb.units.data(), int32_t(fb.units.size()));
  } else {
    r = ucol_strcollUTF8(coll, a->cString() + ra.begin, int32_t(ra.end - ra.begin), b->cString(),
                         int32_t(b->size()), &err);
  }
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// Lower-cases eight ASCII bytes at once: a byte from 'A' to 'Z' gets 0x20.
inline uint64_t lowerASCII8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  // Both sums put their answer in the top bit of each byte. 'C' (0x43) gives 0x82 and 0x68, so
  // only the first is set, and 0x80 >> 2 is the 0x20 to add; '[' (0x5B) sets both and stays. Bytes
  // must be ASCII: 0x7F + 0x3F still fits in a byte, so nothing carries into the next one.
  uint64_t atLeastA = w + kOnes * (0x80 - 'A');
  uint64_t aboveZ = w + kOnes * (0x80 - 'Z' - 1);
  uint64_t upper = atLeastA & ~aboveZ & (kOnes * 0x80);
  return w | (upper >> 2);
}

// ASCII text with ASCII case folding: the common case of identifiers.
int compareASCIICaseless(const char* a, size_t na, const char* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // Only says that the words differ. The byte loop then finds the first differing character, so
    // the result does not depend on the machine's byte order.
    if (lowerASCII8(x) != lowerASCII8(y)) break;
  }
  for (; i < n; ++i) {
    char x = lowerASCII(a[i]), y = lowerASCII(b[i]);
    if (x != y) return uint8_t(x) < uint8_t(y) ? -1 : 1;
  }
  return na == nb ? 0 : na < nb ? -1 : 1;
}

// Everything that reads through the Unicode folds; kept out of line so that
// the fast paths need no room for the readers.
[[gnu::noinline]] int compareFolded(const String* a, const ByteRange& ra, KRRange range, const String* b,
                                    KRStringCompareFlags options) {
  if (options & kKRCompareLocalized) return compareLocalized(a, ra, range, b, options);
  const bool numeric = options & kKRCompareNumerically;
  // ASCII has no folding apart from case, so the byte readers give the same units as FoldedReader
  // without decoding. Its range cannot split a surrogate pair either.
  if (a->isASCII() && b->isASCII())
    return compareStreams(ASCIIReader(a->cString() + ra.begin, ra.end - ra.begin, options & kKRCompareCaseInsensitive),
                          ASCIIReader(b->cString(), b->size(), options & kKRCompareCaseInsensitive), numeric);
  return compareStreams(FoldedReader(a, ra, range.length, options),
                        FoldedReader(b, ByteRange{0, b->size()}, b->length(), options), numeric);
}

int compare(const String* a, const String* b, KRRange range, KRStringCompareFlags options) {
  ByteRange ra{0, a->size()};
  // The full range needs no lookup. A range outside the string is compared as empty text: equal to
  // an empty b and below any other.
  if ((range.location != 0 || range.length != a->length()) && !locate(a, range, &ra)) {
    ra = ByteRange();
    range = KRRangeMake(0, 0);
  }
  // With a split boundary the bytes from begin to end are not exactly the range, so each shortcut
  // on bytes below is ruled out.
  const bool split = ra.startSplit || ra.endSplit;
  const KRStringCompareFlags relevant = options & (kFoldOptions | kKRCompareNumerically | kKRCompareLocalized);
  if (!split && relevant == 0) return compareLiteral(a->cString() + ra.begin, ra.end - ra.begin, b->cString(), b->size());
  // Identical text is equal under every option (the common case of lookups).
  if (!split && ra.end - ra.begin == b->size() && std::memcmp(a->cString() + ra.begin, b->cString(), b->size()) == 0)
    return 0;
  // Tests for case folding as the only relevant option; together with numeric or localized
  // comparison it must take the general path.
  if (!split && relevant == kKRCompareCaseInsensitive && a->isASCII() && b->isASCII())
    return compareASCIICaseless(a->cString() + ra.begin, ra.end - ra.begin, b->cString(), b->size());
  return compareFolded(a, ra, range, b, options);
}

// ---- Searching -------------------------------------------------------------------------

bool bytesEqual(const char* p, const char* q, size_t n, bool caseless) {
  if (!caseless) return std::memcmp(p, q, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (lowerASCII(p[i]) != lowerASCII(q[i])) return false;
  return true;
}

// The byte offset of the needle within [begin, end) of the text, or -1.
ptrdiff_t searchBytes(const char* text, size_t begin, size_t end, std::string_view needle, bool caseless,
                      bool backwards, bool anchored) {
  const size_t n = needle.size();
  // Comes before `last` is computed, which would wrap below zero for a needle longer than the
  // range.
  if (n > end - begin) return -1;
  const size_t last = end - n;
  if (anchored) {
    size_t at = backwards ? last : begin;
    return bytesEqual(text + at, needle.data(), n, caseless) ? ptrdiff_t(at) : -1;
  }
  if (backwards) {
    // Tests before it decrements, so the unsigned offset can reach a begin of 0 without wrapping:
    // with last = 2 it tries 2, 1 and 0.
    for (size_t at = last + 1; at-- > begin;)
      if (bytesEqual(text + at, needle.data(), n, caseless)) return ptrdiff_t(at);
    return -1;
  }
  if (!caseless) {
    const void* hit = memmem(text + begin, end - begin, needle.data(), n);
    return hit ? static_cast<const char*>(hit) - text : -1;
  }
  for (size_t at = begin; at <= last; ++at)
    if (bytesEqual(text + at, needle.data(), n, caseless)) return ptrdiff_t(at);
  return -1;
}

bool find(const String* s, const String* needle, KRRange range, KRStringCompareFlags options, KRRange* result) {
  ByteRange r;
  // An empty needle is not found anywhere, and neither is anything in a range outside the string.
  if (needle->size() == 0 || !locate(s, range, &r)) return false;
  const bool backwards = options & kKRCompareBackwards, anchored = options & kKRCompareAnchored;
  const bool caseless = options & kKRCompareCaseInsensitive;
  // Literal search, and ASCII case folding of ASCII text, work on the bytes.
  const KRStringCompareFlags folds = options & kFoldOptions;
  // A byte match cannot start inside a character, because lead and continuation bytes of UTF-8
  // differ. The match has the needle's own UTF-16 length, as ASCII case folding changes no
  // lengths.
  const bool bytewise = folds == 0 || (folds == kKRCompareCaseInsensitive && s->isASCII() && needle->isASCII());
  if (bytewise && !r.startSplit && !r.endSplit) {
    ptrdiff_t at = searchBytes(s->cString(), r.begin, r.end, needle->utf8(), caseless, backwards, anchored);
    if (at < 0) return false;
    if (result) *result = KRRangeMake(utf16Index(s, size_t(at)), needle->length());
    return true;
  }
  Folded hay, pin;
  foldRange(s, r, range, options, hay);
  foldRange(needle, ByteRange{0, needle->size()}, KRRangeMake(0, needle->length()), options, pin);
  const size_t h = hay.units.size(), n = pin.units.size();
  // A needle made only of marks can fold to nothing; like an empty one it is not found. This also
  // keeps h - n below from wrapping.
  if (n == 0 || n > h) return false;
  // Canonical matching never ends a match in front of a combining mark: the
  // mark belongs to the character before it.
  const bool composed = options & (kKRCompareNonliteral | kKRCompareDiacriticInsensitive);
  // Needs k + n <= h. A match must cover whole characters: without case, "ß" folds to "ss", so
  // "ss" finds it but "s" does not, since both units have the same source.
  auto matchesAt = [&](size_t k) {
    if (std::memcmp(&hay.units[k], pin.units.data(), n * sizeof(UChar)) != 0) return false;
    bool startsCharacter = k == 0 || hay.source[k - 1] != hay.source[k];
    bool endsCharacter = k + n == h || hay.source[k + n] != hay.source[k + n - 1];
    // The boundary test above handles an accent that was part of the character. This one handles a
    // separate mark: a nonliteral search for "e" refuses 'e' followed by U+0301.
    if (composed && k + n < h && u_getCombiningClass(hay.units[k + n]) != 0) return false;
    return startsCharacter && endsCharacter;
  };
  ptrdiff_t found = -1;
  if (anchored) {
    size_t k = backwards ? h - n : 0;
    if (matchesAt(k)) found = ptrdiff_t(k);
  } else if (backwards) {
    for (size_t k = h - n + 1; k-- > 0;)
      if (matchesAt(k)) {
        found = ptrdiff_t(k);
        break;
      }
  } else {
    for (size_t k = 0; k + n <= h; ++k)
      if (matchesAt(k)) {
        found = ptrdiff_t(k);
        break;
      }
  }
  if (found < 0) return false;
  size_t k = size_t(found);
  KRIndex begin = hay.source[k];
  // The end is where the next character with folded units begins, so dropped marks belong to the
  // match. Searching "e" without diacritics in 'e', U+0301, 'x' has the sources 0 and 2 and
  // answers location 0, length 2, although the needle has length 1.
  KRIndex end = k + n == h ? range.location + range.length : hay.source[k + n];
  if (result) *result = KRRangeMake(begin, end - begin);
  return true;
}

// ---- Rewriting mutable strings ----------------------------------------------------------

void appendUTF16(std::string& out, const UChar* u, size_t n) {
  for (size_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(u, i, n, c);
    // A surrogate without its partner cannot be written in UTF-8 and becomes U+FFFD.
    u8::append(out, u8::isScalar(uint32_t(c)) ? uint32_t(c) : 0xFFFD);
  }
}

const UCaseMap* rootCaseMap() {
  // Opened once and kept for the process. If that fails, null is remembered and mapCase leaves
  // non-ASCII strings unchanged.
  static UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_SUCCESS(err) ? m : nullptr;
  }();
  return map;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Builds the whole result apart from the string and replaces the text at the end, so a failure on
// the way leaves it as it was.
void mapCase(KRMutableStringRef str, CaseFunction fn, bool upper) {
  String* s = StringImpl::mutableTarget(str);
  if (!s) return;
  if (s->isASCII()) {
    std::string text(s->utf8());
    for (char& c : text)
      if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = char(c ^ 0x20);
    StringImpl::replaceAll(s, text);
    return;
  }
  const UCaseMap* map = rootCaseMap();
  // Keeps the lengths passed to ICU within int32_t, with room for a result longer than the source.
  if (!map || s->size() > size_t(INT32_MAX / 3)) return;
  std::string out(s->size() + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(map, out.data(), int32_t(out.size()), s->cString(), int32_t(s->size()), &err);
  // On overflow ICU answers the length it needs, so the second call fits. err must be cleared
  // first, or that call would return without doing anything.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(size_t(n));
    err = U_ZERO_ERROR;
    n = fn(map, out.data(), int32_t(out.size()), s->cString(), int32_t(s->size()), &err);
  }
  if (U_FAILURE(err)) return;
  out.resize(size_t(n));
  StringImpl::replaceAll(s, out);
}

}  // namespace
}  // namespace kr

using kr::String;
using kr::StringImpl;

KRComparisonResult KRStringCompare(KRStringRef a, KRStringRef b, KRStringCompareFlags options) {
  return KRStringCompareWithOptions(a, b, KRRangeMake(0, a ? a->length() : 0), options);
}

KRComparisonResult KRStringCompareWithOptions(KRStringRef a, KRStringRef b, KRRange range,
                                              KRStringCompareFlags options) {
  // Null sorts before any string, and two nulls are equal.
  if (!a || !b) return a ? kKRCompareGreaterThan : b ? kKRCompareLessThan : kKRCompareEqualTo;
  int r = kr::compare(a, b, range, options);
  return r < 0 ? kKRCompareLessThan : r > 0 ? kKRCompareGreaterThan : kKRCompareEqualTo;
}

KRRange KRStringFind(KRStringRef str, KRStringRef find, KRStringCompareFlags options) {
  KRRange r = KRRangeMake(kKRNotFound, 0);
  if (!KRStringFindWithOptions(str, find, KRRangeMake(0, KRStringGetLength(str)), options, &r))
    r = KRRangeMake(kKRNotFound, 0);
  return r;
}

// `result` is written only when something is found; otherwise the caller's value stays.
Boolean KRStringFindWithOptions(KRStringRef str, KRStringRef find, KRRange range, KRStringCompareFlags options,
                                KRRange* result) {
  if (!str || !find) return FALSE;
  return kr::find(str, find, range, options, result) ? TRUE : FALSE;
}

void KRStringLowercase(KRMutableStringRef str, KRTypeRef) { kr::mapCase(str, ucasemap_utf8ToLower, false); }

void KRStringUppercase(KRMutableStringRef str, KRTypeRef) { kr::mapCase(str, ucasemap_utf8ToUpper, true); }

void KRStringTrimWhitespace(KRMutableStringRef str) {
  String* s = StringImpl::mutableTarget(str);
  if (!s) return;
  const char* d = s->cString();
  size_t begin = 0, end = s->size(), len;
  while (begin < end && u_isUWhiteSpace(UChar32(kr::u8::decode(d + begin, len)))) begin += len;
  // Works from the end by stepping back over continuation bytes to the start of the last
  // character. If the text is all white space, begin has already reached end, this loop does not
  // run and the string becomes empty.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && kr::u8::isContinuation(static_cast<unsigned char>(d[start]))) --start;
    if (!u_isUWhiteSpace(UChar32(kr::u8::decode(d + start, len)))) break;
    end = start;
  }
  if (begin == 0 && end == s->size()) return;
  // A copy, since d points into the string that is about to be replaced.
  std::string kept(d + begin, end - begin);
  StringImpl::replaceAll(s, kept);
}

void KRStringFold(KRMutableStringRef str, KRStringCompareFlags options, KRTypeRef) {
  String* s = StringImpl::mutableTarget(str);
  // Nonliteral is dropped with the other options, so folding case alone does not decompose the
  // text. If nothing is left, the string is not touched.
  options &= kKRCompareCaseInsensitive | kKRCompareDiacriticInsensitive | kKRCompareWidthInsensitive;
  if (!s || !options) return;
  std::string out;
  out.reserve(s->size());
  UChar buf[kr::kFoldCapacity];
  const char* d = s->cString();
  for (size_t i = 0, len; i < s->size(); i += len) {
    uint32_t cp = kr::u8::decode(d + i, len);
    kr::appendUTF16(out, buf, size_t(kr::foldCodePoint(cp, options, buf)));
  }
  StringImpl::replaceAll(s, out);
}

void KRStringNormalize(KRMutableStringRef str, KRStringNormalizationForm form) {
  String* s = StringImpl::mutableTarget(str);
  // ASCII text is the same in all four forms. Values outside the enumeration's range are ignored,
  // which relies on form D being its lowest value and KC its highest.
  if (!s || s->isASCII() || form < kKRStringNormalizationFormD || form > kKRStringNormalizationFormKC) return;
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* norm = form == kKRStringNormalizationFormD    ? unorm2_getNFDInstance(&err)
                             : form == kKRStringNormalizationFormKD ? unorm2_getNFKDInstance(&err)
                             : form == kKRStringNormalizationFormC  ? unorm2_getNFCInstance(&err)
                                                                    : unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err) || s->size() > size_t(INT32_MAX)) return;
  // Through UTF-16, ICU's C interface: the string's UTF-16 form, its
  // normalisation (sized first, then made), and that again in UTF-8.
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, s->cString(), int32_t(s->size()), &err);
  // With no buffer, the overflow error is the expected answer and `units` holds the size. It is
  // cleared before the real call, as ICU returns at once on an old failure; the two sizing steps
  // below do the same.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  err = U_ZERO_ERROR;
  std::u16string source(size_t(units), u'\0');
  u_strFromUTF8(source.data(), units, nullptr, s->cString(), int32_t(s->size()), &err);
  if (U_FAILURE(err)) return;
  const int32_t length = unorm2_normalize(norm, source.data(), units, nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  err = U_ZERO_ERROR;
  std::u16string normalized(size_t(length), u'\0');
  unorm2_normalize(norm, source.data(), units, normalized.data(), length, &err);
  if (U_FAILURE(err)) return;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, normalized.data(), length, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  err = U_ZERO_ERROR;
  std::string out(size_t(bytes), '\0');
  u_strToUTF8(out.data(), bytes, nullptr, normalized.data(), length, &err);
  // The only place that changes the string: any earlier failure returns with the text as it was.
  if (U_SUCCESS(err)) StringImpl::replaceAll(s, out);
}
