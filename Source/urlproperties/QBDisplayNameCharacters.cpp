// QBDisplayNameCharacters.cpp — character sets of display names, bidi marks
// and visual order through ICU, and look-alike extensions by spoof skeleton.
#include "urlproperties/QBDisplayNameCharacters.h"

#include "Kelvane/KRLazyICU.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <memory>

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSchema.h"
#include "VXStore/VXStringBinding.h"
#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"

using kr::Ref;

namespace Quaybell::displaynames {

// A test function takes precedence over a set. With neither, as when a null set was passed in, the
// set is empty and the answer is false.
bool CharacterSet::contains(uint32_t codePoint) const noexcept {
  if (test_) return test_(codePoint);
  return set_ && uset_contains(static_cast<const USet*>(set_), UChar32(codePoint));
}

}  // namespace Quaybell::displaynames

namespace {

constexpr uint32_t kExactConfusables[] = {0x0660, 0x06F0, 0x0701, 0x0702, 0x0740,
                                          0x2024, 0xA4F8, 0xA60E, 0x10A50, 0x1D16D};
constexpr uint32_t kCompoundConfusables[] = {0x2025, 0x2026, 0xA4FA, 0xA4FB, 0xA4FE, 0x1F100};
// Both ends belong to the range: 0x249B - 0x2488 + 1 gives 20 code points, which with the 6 listed
// above make 26.
constexpr uint32_t kCompoundConfusableRangeStart = 0x2488, kCompoundConfusableRangeEnd = 0x249B;

// Each mark is a single UTF-16 unit, which the reserve sizes of the two insert functions below
// count on.
constexpr UniChar kFirstStrongIsolate = 0x2068, kPopDirectionalIsolate = 0x2069, kLeftToRightMark = 0x200E;
constexpr OSStatus kNoMemoryErr = kQBOutOfMemoryErr;

bool isLead(UniChar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrail(UniChar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A frozen ICU set, made by fill; never freed (it serves the process).
const USet* frozenSet(void (*fill)(USet* set)) {
  // Filling must come before freezing, since a frozen set ignores additions. Once frozen, it can
  // be read from several threads without a lock.
  USet* set = uset_openEmpty();
  fill(set);
  uset_freeze(set);
  return set;
}

// CharacterSet holds a plain function pointer that cannot carry flags, so each flag value has its
// own wrapper.
bool isForbiddenWithNewlines(uint32_t c) { return _QBIsForbiddenCharacter(c, 0); }
bool isForbiddenKeepingNewlines(uint32_t c) { return _QBIsForbiddenCharacter(c, kQBForbiddenCharactersKeepNewlines); }

// Adds the default-ignorable code points item by item; any ICU error drops
// them all.
void addDefaultIgnorables(USet* into) {
  UErrorCode status = U_ZERO_ERROR;
  USet* ignorable = uset_openPattern(u"[[:Default_Ignorable_Code_Point:]]", -1, &status);
  if (U_FAILURE(status) || !ignorable) {
    if (ignorable) uset_close(ignorable);
    return;
  }
  // Items gather here first, so an error halfway through leaves the caller's set as it was.
  USet* collected = uset_openEmpty();
  bool failed = false;
  const int32_t count = uset_getItemCount(ignorable);
  std::vector<UChar> text(2048);
  for (int32_t item = 0; item < count && !failed; ++item) {
    UChar32 start = 0, end = 0;
    status = U_ZERO_ERROR;
    int32_t length = uset_getItem(ignorable, item, &start, &end, text.data(), int32_t(text.size()), &status);
    // On overflow ICU returns the length it needs, so the item is read once more with a buffer of
    // that size plus one.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      text.assign(size_t(length) + 1, 0);
      status = U_ZERO_ERROR;
      length = uset_getItem(ignorable, item, &start, &end, text.data(), int32_t(text.size()), &status);
    }
    if (U_FAILURE(status)) {
      failed = true;
    } else if (length == 0) {
      // A length of 0 marks a range of code points, with start and end both included. Any other
      // length marks a string item.
      uset_addRange(collected, start, end);
    } else {
      // A string item adds its code points singly. U16_NEXT moves i by one unit, or by two for a
      // surrogate pair, so the loop has no step of its own.
      for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(text.data(), i, length, c);
        uset_add(collected, c);
      }
    }
  }
  if (!failed) uset_addAll(into, collected);
  uset_close(collected);
  uset_close(ignorable);
}

}  // namespace

const QBDNCCharacterSet& _QBDNCGetBiDiControlCharacters() {
  // The static is built on the first call, and the language makes threads that arrive meanwhile
  // wait for it. The same holds for the other getters below.
  static const QBDNCCharacterSet set(frozenSet([](USet* s) {
    for (char16_t unit : Quaybell::kQBBiDiControlCharacters) uset_add(s, unit);
  }));
  return set;
}

// Only the keep-newlines bit is looked at; other flags do not change the choice.
const QBDNCCharacterSet& _QBDNCGetForbiddenCharacters(uint32_t flags) {
  static const QBDNCCharacterSet withNewlines(&isForbiddenWithNewlines);
  static const QBDNCCharacterSet keepingNewlines(&isForbiddenKeepingNewlines);
  return (flags & kQBForbiddenCharactersKeepNewlines) ? keepingNewlines : withNewlines;
}

const QBDNCCharacterSet& _QBDNCGetExactConfusableCharacters() {
  static const QBDNCCharacterSet set(frozenSet([](USet* s) {
    for (uint32_t c : kExactConfusables) uset_add(s, UChar32(c));
  }));
  return set;
}

const QBDNCCharacterSet& _QBDNCGetCompoundConfusableCharacters() {
  static const QBDNCCharacterSet set(frozenSet([](USet* s) {
    for (uint32_t c : kCompoundConfusables) uset_add(s, UChar32(c));
    uset_addRange(s, kCompoundConfusableRangeStart, kCompoundConfusableRangeEnd);
  }));
  return set;
}

const QBDNCCharacterSet& _QBDNCGetNonExtensionCharacters() {
  static const QBDNCCharacterSet set(frozenSet([](USet* s) {
    // U+0000, controls (Cc), whitespace, the newlines and the illegal
    // characters (Cn: unassigned and non-characters, as the forbidden test
    // of base/QBForbiddenCharacters.h), then the default-ignorable ones.
    UErrorCode status = U_ZERO_ERROR;
    // The doubled backslashes leave the escapes for ICU to read. A real U+0000 here would end the
    // pattern early, because its length is given as -1.
    USet* basic = uset_openPattern(u"[\\u0000[:Cc:][:White_Space:][:Cn:]\\u000A-\\u000D\\u0085\\u2028\\u2029]", -1,
                                   &status);
    // If the pattern does not open, the set still receives the default-ignorable code points
    // below.
    if (U_SUCCESS(status) && basic) uset_addAll(s, basic);
    if (basic) uset_close(basic);
    addDefaultIgnorables(s);
  }));
  return set;
}

bool _QBDNCCharacterSetContainsCharacterFromInlineBuffer(const QBDNCCharacterSet& set, UniChar unit,
                                                         KRStringInlineBuffer* buffer, KRIndex index) {
  if (set.contains(unit)) return true;
  if (!isLead(unit)) return false;
  const UniChar next = KRStringGetCharacterFromInlineBuffer(buffer, index + 1);
  if (!isTrail(next)) return false;
  // Each surrogate carries ten bits of the code point. For 0xD802 0xDE50 that is (2 << 10) + 0x250
  // + 0x10000 = 0x10A50, one of the exact confusables.
  return set.contains((uint32_t(unit - 0xD800) << 10) + uint32_t(next - 0xDC00) + 0x10000);
}

// The block runs even for a null or empty string, then with length 0. The units are a temporary
// copy, so the block must not keep the pointer after it returns.
void _QBDNCWithCharacters(KRStringRef string, const std::function<void(const UniChar* units, KRIndex length)>& block) {
  const KRIndex length = string ? KRStringGetLength(string) : 0;
  if (length <= 255) {
    UniChar local[255];
    if (length) KRStringGetCharacters(string, KRRangeMake(0, length), local);
    block(local, length);
    return;
  }
  std::unique_ptr<UniChar[]> heap(new UniChar[size_t(length)]);
  KRStringGetCharacters(string, KRRangeMake(0, length), heap.get());
  block(heap.get(), length);
}

bool _QBDNCIsStringNaturallyRTL(KRStringRef string) {
  if (!string) return false;
  // An ASCII string holds no strong right-to-left character.
  if (KRStringGetCStringPtr(string, kKRStringEncodingASCII)) return false;
  bool rtl = false;
  _QBDNCWithCharacters(string, [&](const UniChar* units, KRIndex length) {
    // ICU reports a text without strong characters as neutral, so only an explicit right-to-left
    // answer counts.
    rtl = ubidi_getBaseDirection(reinterpret_cast<const UChar*>(units), int32_t(length)) == UBIDI_RTL;
  });
  return rtl;
}

namespace {

Ref<KRStringRef> stringOfUnits(const std::u16string& units) {
  return kr::adopt(KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(units.data()),
                                                KRIndex(units.size())));
}

// The string must not be null; the callers here check that first.
std::u16string unitsOf(KRStringRef string) {
  std::u16string units(size_t(KRStringGetLength(string)), u'\0');
  KRStringGetCharacters(string, KRRangeMake(0, KRIndex(units.size())), reinterpret_cast<UniChar*>(units.data()));
  return units;
}

}  // namespace

// The isolate keeps a right-to-left part from reordering what stands next to it, such as the dot
// and the other part of a joined name. Three Hebrew letters come back as five units.
Ref<KRStringRef> _QBDNCInsertNameComponentBiDiControlCharacters(KRStringRef part) {
  if (!part) return nullptr;
  if (!_QBDNCIsStringNaturallyRTL(part)) return Ref<KRStringRef>(part);
  std::u16string units;
  units.reserve(size_t(KRStringGetLength(part)) + 2);
  units.push_back(kFirstStrongIsolate);
  units += unitsOf(part);
  units.push_back(kPopDirectionalIsolate);
  Ref<KRStringRef> wrapped = stringOfUnits(units);
  // If the marked string cannot be made, the plain part is returned, so a part that is given never
  // turns into none.
  return wrapped ? wrapped : Ref<KRStringRef>(part);
}

// The mark is a strong left-to-right character in first place, so the whole name is laid out left
// to right even if its first part is right-to-left. It is added unconditionally: a second call
// puts a second mark in front.
Ref<KRStringRef> _QBDNCInsertCompleteNameBiDiControlCharacters(KRStringRef name) {
  if (!name) return nullptr;
  std::u16string units;
  units.reserve(size_t(KRStringGetLength(name)) + 1);
  units.push_back(kLeftToRightMark);
  units += unitsOf(name);
  Ref<KRStringRef> marked = stringOfUnits(units);
  return marked ? marked : Ref<KRStringRef>(name);
}

Ref<KRStringRef> qb_visuallyOrderCharactersReturningError(KRStringRef string, Ref<const RZError>* outError) {
  Ref<const RZError> error;
  Ref<KRStringRef> result;
  // A null string takes the same path as a failed open and reports the out-of-memory status.
  UBiDi* bidi = string ? ubidi_open() : nullptr;
  if (!bidi) {
    error = _QBMakeRZError(RZOSStatusErrorDomain, kNoMemoryErr, nullptr);
  } else {
    // The option has to be set before ubidi_setPara, which applies it while it analyses the text.
    ubidi_setReorderingOptions(bidi, UBIDI_OPTION_REMOVE_CONTROLS);
    _QBDNCWithCharacters(string, [&](const UniChar* units, KRIndex length) {
      UErrorCode status = U_ZERO_ERROR;
      // The bidi object keeps a pointer to these units instead of a copy, so every query on it has
      // to happen inside this block. The default level takes the direction of the first strong
      // character, or left-to-right if there is none.
      ubidi_setPara(bidi, reinterpret_cast<const UChar*>(units), int32_t(length), UBIDI_DEFAULT_LTR, nullptr, &status);
      // One entry per input unit is enough, because removing controls can only shorten the result.
      std::vector<int32_t> map(static_cast<size_t>(length));
      // An empty vector may have a null data pointer, which ICU rejects as an argument. An empty
      // string therefore skips the call and yields no units.
      if (U_SUCCESS(status) && length) ubidi_getVisualMap(bidi, map.data(), &status);
      if (U_FAILURE(status)) {
        error = _QBMakeRZError(KRSTR("Unicode"), int64_t(status), nullptr);
        return;
      }
      const int32_t resultLength = std::min<int32_t>(ubidi_getResultLength(bidi), int32_t(length));
      std::u16string ordered;
      ordered.reserve(size_t(std::max(resultLength, 0)));
      for (int32_t i = 0; i < resultLength; ++i) {
        // The map leads from visual to logical positions. For two Latin letters followed by two
        // Hebrew ones it reads 0, 1, 3, 2, so the last letter is written third.
        const int32_t logical = map[size_t(i)];
        if (logical >= 0 && logical < length) ordered.push_back(char16_t(units[logical]));
      }
      result = stringOfUnits(ordered);
      // A cut through a surrogate pair cannot be a string.
      if (!result) error = _QBMakeRZError(RZOSStatusErrorDomain, kNoMemoryErr, nullptr);
    });
    ubidi_close(bidi);
  }
  // The caller's error is written only on failure; on success it keeps whatever it held.
  if (!result && outError) *outError = error;
  return result;
}

// ---- Look-alike extensions ---------------------------------------------------

namespace {

// NFD splits a letter from its accents, the diacritic marks are removed, remaining Latin letters
// become ASCII and NFC joins what is left, so "é" becomes "e". These five results and the
// extension itself give the limit of six variants.
constexpr const char16_t* kVariantTransforms[] = {
    u"Lower",
    u"Upper",
    u"NFD; [[:Mn:]&[:Diacritic:]] Remove; [:Latin:] Latin-ASCII; NFC",
    u"NFD; [[:Mn:]&[:Diacritic:]] Remove; [:Latin:] Latin-ASCII; NFC; Lower",
    u"NFD; [[:Mn:]&[:Diacritic:]] Remove; [:Latin:] Latin-ASCII; NFC; Upper",
};
constexpr size_t kTransformCount = sizeof kVariantTransforms / sizeof kVariantTransforms[0];
constexpr int32_t kSkeletonCapacity = 1024;

// The transliterators, opened once per thread (ICU's transliterators keep
// state while they run, so a thread never shares its own); null where one
// does not open.
struct Transforms {
  // All slots start as null, so the destructor and the users of a slot can tell by null that a
  // transform did not open.
  UTransliterator* transforms[kTransformCount] = {};
  Transforms() {
    for (size_t i = 0; i < kTransformCount; ++i) {
      UErrorCode status = U_ZERO_ERROR;
      transforms[i] = utrans_openU(reinterpret_cast<const UChar*>(kVariantTransforms[i]), -1, UTRANS_FORWARD,
                                   nullptr, 0, nullptr, &status);
      if (U_FAILURE(status)) {
        if (transforms[i]) utrans_close(transforms[i]);
        transforms[i] = nullptr;
      }
    }
  }
  ~Transforms() {
    for (UTransliterator* transform : transforms)
      if (transform) utrans_close(transform);
  }
  // A copy would close the same transliterators a second time.
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;
};

// The first call on a thread opens all the transforms, later calls reuse them, and they are closed
// when the thread ends.
Transforms& threadTransforms() {
  thread_local Transforms transforms;
  return transforms;
}

Ref<KRStringRef> transformed(UTransliterator* transform, const std::u16string& text) {
  if (!transform) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::u16string buffer = text;
  // ICU rewrites the text in place, so the buffer needs room to grow: "ß", for instance, becomes
  // "ss". Three units get the minimum of 64, twenty get 20 * 4 + 16 = 96.
  buffer.resize(std::max<size_t>(text.size() * 4 + 16, 64));
  int32_t length = int32_t(text.size()), limit = length;
  utrans_transUChars(transform, reinterpret_cast<UChar*>(buffer.data()), &length, int32_t(buffer.size()), 0, &limit,
                     &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // The first attempt may have changed the buffer, so it is filled from the text again. The new
    // size has to be taken from length before length is set back to the input's size.
    buffer = text;
    buffer.resize(size_t(length) + 1);
    length = int32_t(text.size());
    limit = length;
    status = U_ZERO_ERROR;
    utrans_transUChars(transform, reinterpret_cast<UChar*>(buffer.data()), &length, int32_t(buffer.size()), 0, &limit,
                       &status);
  }
  if (U_FAILURE(status)) return nullptr;
  // Cuts off the spare room, so that only the transformed text goes into the string.
  buffer.resize(size_t(length));
  return stringOfUnits(buffer);
}

// The per-schema cache slot's object.
Ref<KRSetRef> cachedSkeletons(const QBSchema* schema) {
  // The slot can hold an object of any type, so its type is checked before the cast. The reference
  // is taken inside the callback, which keeps the set alive even if the slot is replaced later.
  Ref<KRSetRef> cached;
  _QBSchemaCacheRead(schema, [&](const _QBSchemaCache& cache) {
    if (cache.object && KRGetTypeID(cache.object.get()) == KRSetGetTypeID())
      cached = Ref<KRSetRef>(static_cast<KRSetRef>(cache.object.get()));
  });
  return cached;
}

}  // namespace

std::vector<Ref<KRStringRef>> _QBDNCGetVariantsOfExtension(KRStringRef extension) {
  std::vector<Ref<KRStringRef>> variants;
  if (!extension) return variants;
  // The extension goes in first and unchanged, so later variants equal to it are dropped. "jpg"
  // gives "jpg" and "JPG", while "Jpg" gives three entries.
  variants.emplace_back(extension);
  auto add = [&](Ref<KRStringRef> variant) {
    if (!variant) return;
    const bool known = std::any_of(variants.begin(), variants.end(),
                                   [&](const Ref<KRStringRef>& v) { return KREqual(v.get(), variant.get()); });
    if (!known) variants.push_back(std::move(variant));
  };
  if (const char* ascii = KRStringGetCStringPtr(extension, kKRStringEncodingASCII)) {
    // ASCII text has no marks to remove and nothing to transliterate: the
    // accent transforms give the text, its lower and its upper case.
    std::string lower(ascii, size_t(KRStringGetLength(extension))), upper = lower;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    add(kr::makeString(lower));
    add(kr::makeString(upper));
    return variants;
  }
  const std::u16string text = unitsOf(extension);
  // Each transform starts from the original text, not from the previous result. One that is
  // missing or fails gives null, which add skips.
  for (UTransliterator* transform : threadTransforms().transforms) add(transformed(transform, text));
  return variants;
}

// The caller owns the checker and must close it when it is not null. Passing the same variable to
// several calls opens it once; after a failed open it is null again and the next call retries.
Ref<KRStringRef> _QBDNCGetSkeleton(KRStringRef string, USpoofChecker** checker) {
  if (!string || !checker) return nullptr;
  if (!*checker) {
    UErrorCode status = U_ZERO_ERROR;
    *checker = uspoof_open(&status);
    if (U_FAILURE(status)) {
      if (*checker) uspoof_close(*checker);
      *checker = nullptr;
    }
    if (!*checker) return nullptr;
  }
  Ref<KRStringRef> skeleton;
  _QBDNCWithCharacters(string, [&](const UniChar* units, KRIndex length) {
    UChar out[kSkeletonCapacity];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = uspoof_getSkeleton(*checker, 0, reinterpret_cast<const UChar*>(units), int32_t(length),
                                               out, kSkeletonCapacity, &status);
    // A skeleton of exactly 1,024 units passes: ICU then only warns that the terminator did not
    // fit, and the string is made from the count.
    if (U_FAILURE(status) || written > kSkeletonCapacity) return;
    skeleton = kr::adopt(KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(out), written));
  });
  return skeleton;
}

// When the set comes from the cache, the checker is not touched and may still be null afterwards.
Ref<KRSetRef> _QBDNCGetExtensionSkeletons(QBContext* context, USpoofChecker** checker) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  if (!db) return nullptr;
  const QBSchema* schema = db->schema();
  if (Ref<KRSetRef> cached = cachedSkeletons(schema)) return cached;
  Ref<KRMutableSetRef> skeletons = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  Ref<KRArrayRef> extensions =
      kr::adopt(VXStringBindingCopyKRStrings(db->store(), &schema->bindingMaps[kQBBindingMapExtension]));
  const KRIndex count = extensions ? KRArrayGetCount(extensions) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    auto extension = static_cast<KRStringRef>(KRArrayGetValueAtIndex(extensions, i));
    for (const Ref<KRStringRef>& variant : _QBDNCGetVariantsOfExtension(extension))
      if (Ref<KRStringRef> skeleton = _QBDNCGetSkeleton(variant.get(), checker))
        KRSetAddValue(skeletons, skeleton.get());
  }
  // Other threads may read the set once it is in the cache, so an immutable copy is stored there,
  // not the set being filled.
  Ref<KRSetRef> frozen = kr::adopt(KRSetCreateCopy(nullptr, skeletons));
  if (!frozen) return nullptr;
  // Two threads that both found the slot empty store equal sets.
  _QBSchemaCacheWrite(schema, [&](_QBSchemaCache& cache) { cache.object = Ref<KRTypeRef>(frozen.get()); });
  return frozen;
}

// If "jpg" is bound, "jрg" written with a Cyrillic "р" answers true, because both have the same
// skeleton.
bool _QBDNCLooksLikeKnownExtension(QBContext* context, KRStringRef extension) {
  USpoofChecker* checker = nullptr;
  bool looksKnown = true;
  const std::vector<Ref<KRStringRef>> variants = _QBDNCGetVariantsOfExtension(extension);
  // The same checker serves to build the set and to test the variants, so all the skeletons
  // compared come from equal settings.
  if (Ref<KRSetRef> skeletons = _QBDNCGetExtensionSkeletons(context, &checker)) {
    // From here a match is needed for true. A null extension has no variants and so gives false.
    looksKnown = false;
    for (const Ref<KRStringRef>& variant : variants) {
      Ref<KRStringRef> skeleton = _QBDNCGetSkeleton(variant.get(), &checker);
      // One variant without a skeleton settles the answer as true, even if the others match
      // nothing.
      if (!skeleton || KRSetContainsValue(skeletons, skeleton.get())) {
        looksKnown = true;
        break;
      }
    }
  }
  // The checker is null here if no skeleton was needed or none could be opened.
  if (checker) uspoof_close(checker);
  return looksKnown;
}
