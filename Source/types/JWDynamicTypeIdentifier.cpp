// Dynamic type identifiers: the payload, its escapes and
// abbreviations, the Base32 text, making identifiers and reading them back.
#include "types/JWDynamicTypeIdentifier.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/ZKRBuf.h"
#include "types/JWCollections.h"
#include "types/JWTypeLookup.h"

namespace {

// The terms written as their index in upper-case hexadecimal.
constexpr std::array<std::string_view, 22> kTerms = {
    "JWTypeConformsTo",
    "public.filename-extension",
    "com.orvane.ostype",
    "public.mime-type",
    "com.orvane.rzpboard-type",
    "public.url-scheme",
    "public.data",
    "public.text",
    "public.plain-text",
    "public.utf16-plain-text",
    "com.orvane.traditional-halden-plain-text",
    "public.image",
    "public.video",
    "public.audio",
    "public.directory",
    "public.folder",
    "com.orvane.package",
    "public.url",
    "public.utf16-external-plain-text",
    "public.content",
    "com.orvane.device-model-code",
    "public.bluetooth-vendor-product-id",
};
// abbreviation writes these digits, in upper case, while termIndex also reads lower-case ones, so
// an index such as "a" or "A" names the same term on the way back.
constexpr char kHexDigits[] = "0123456789ABCDEF";
// The position of a character is its 5-bit value: a is 0, h is 7, 0 is 22 and 9 is 31. The letters
// i, j, l and o are left out. Reordering this string would change the text of each identifier made
// and the meaning of those already stored.
constexpr char kAlphabet[] = "abcdefghkmnpqrstuvwxyz0123456789";
// The closing "a" belongs to the prefix and not to the Base32 text, although it is also a letter
// of the alphabet; decoding starts at the sixth character.
constexpr std::string_view kPrefix = "dyn.a";

// The 5-bit value of a Base32 character (either letter case), or -1.
constexpr std::array<int8_t, 256> makeBase32Values() {
  std::array<int8_t, 256> values{};
  // Zero is the value of the letter a, so characters outside the alphabet need a distinct mark;
  // without this fill they would decode as a.
  for (auto& v : values) v = -1;
  for (int i = 0; i < 32; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    values[c] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') values[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  return values;
}
constexpr std::array<int8_t, 256> kBase32Values = makeBase32Values();

// Bytes of a final run of 0 to 7 characters; runs of 1, 3 and 6 are never made.
constexpr uint32_t kDecodedBytesOfRun[8] = {0, 0, 1, 1, 2, 3, 3, 4};
// Each count is the group's bits divided by five, rounded up: 1 byte is 8 bits and takes 2
// characters, 2 bytes take 4, 3 take 5, 4 take 7 and 5 take 8. It must stay the inverse of
// kDecodedBytesOfRun.
constexpr uint32_t kEncodedCharactersOfGroup[6] = {0, 2, 4, 5, 7, 8};

// These are the bytes that structure a payload, the escape itself, and NUL. The reader splits
// fields at unescaped "=", "," and ":" only, so a tag such as "a,b" stays a single value because
// it is written "a\,b".
bool needsEscape(char c) noexcept { return c == ',' || c == ':' || c == '=' || c == '\\' || c == '\0'; }

bool isString(KRTypeRef value) noexcept { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hexValue(char c) noexcept {
  return c <= '9' ? unsigned(c - '0') : (c >= 'a' ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10));
}

// The table index a term of 1 or 2 bytes names, read as the C library reads
// a base-16 number (leading blanks, a sign and "0x" accepted, stopping at the
// first other character); -1 when it names none. A reading without a digit is
// an error, never entry 0.
int termIndex(std::string_view term) noexcept {
  size_t i = 0;
  while (i < term.size() && (term[i] == ' ' || (term[i] >= '\t' && term[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < term.size() && (term[i] == '+' || term[i] == '-')) negative = term[i++] == '-';
  // The skip needs a hexadecimal digit after the "x", thus at least three bytes. A two-byte "0x"
  // is therefore read as the digit 0 followed by a stop, and names entry 0.
  if (i + 1 < term.size() && term[i] == '0' && (term[i + 1] | 0x20) == 'x' && i + 2 < term.size() &&
      isHexDigit(term[i + 2]))
    i += 2;
  unsigned long value = 0;
  bool digits = false;
  for (; i < term.size() && isHexDigit(term[i]); ++i) {
    value = value * 16 + hexValue(term[i]);
    digits = true;
  }
  if (!digits) return -1;
  // Unsigned negation wraps to a huge number, which the bound below then refuses: "-1" names
  // nothing, while "-0" is still 0. In the same way "15" is 21, the last entry, and "16" is 22 and
  // gives -1.
  if (negative) value = 0 - value;
  return value < kTerms.size() ? int(value) : -1;
}

}  // namespace

// ---- Terms and escapes ---------------------------------------------------------------

namespace {

// The abbreviation of a term written into written (one or two hex digits),
// or the term itself when it has none.
std::string_view abbreviation(std::string_view term, char (&written)[2]) noexcept {
  // No table entry is this short, so the scan can be skipped.
  if (term.size() < 3) return term;
  for (size_t index = 0; index < kTerms.size(); ++index) {
    if (kTerms[index] != term) continue;
    uint32_t length = 0;
    // The second digit appears only from entry 16 on: "public.data" at 6 becomes "6", and
    // "com.orvane.package" at 16 becomes "10".
    if (index >= 16) written[length++] = kHexDigits[index >> 4];
    written[length++] = kHexDigits[index & 0xF];
    return {written, length};
  }
  return term;
}

}  // namespace

void _JWAbbreviateTerm(ZKRBuf* term) {
  if (!term) return;
  char written[2];
  const std::string_view abbreviated = abbreviation(term->view(), written);
  // A result that points at written is how a table match is recognised; otherwise abbreviation has
  // handed back the term's own bytes and the buffer is left alone.
  if (abbreviated.data() == written) (void)ZKRBufInitWithBytes(term, written, uint32_t(abbreviated.size()), false);
}

// The result either points into the static table or is the input view itself, so in the second
// case it lives only as long as the caller's bytes. An empty term comes back with a null pointer,
// which matters to anyone comparing its bytes. Terms over two bytes cannot be abbreviations and
// pass through.
ZKRChars _JWDebreviateTerm(ZKRChars term) {
  if (!term.data || !term.length) return {nullptr, 0};
  if (term.length > 2) return term;
  const int index = termIndex({term.data, term.length});
  if (index < 0) return term;
  return {kTerms[size_t(index)].data(), static_cast<uint32_t>(kTerms[size_t(index)].size())};
}

void _JWAppendCharactersAddingEscapes(ZKRBuf* buffer, const char* bytes, uint32_t length) {
  if (!buffer) return;
  uint32_t run = 0;  // bytes copied in one go up to the next escape
  for (uint32_t i = 0; i < length; ++i) {
    if (!needsEscape(bytes[i])) continue;
    ZKRBufAppend(buffer, bytes + run, i - run);
    ZKRBufAppend(buffer, "\\", 1);
    // The special byte itself opens the next run, so it is copied after its backslash. For "a,b"
    // the appends are "a", then "\", then ",b" from the call after the loop.
    run = i;
  }
  ZKRBufAppend(buffer, bytes + run, length - run);
}

// ---- Base32 --------------------------------------------------------------------------

size_t _JWBase32EncodedLength(size_t byteCount) { return 8 * (byteCount / 5) + kEncodedCharactersOfGroup[byteCount % 5]; }

// The group is padded with zero bytes to 40 bits, and only the characters that carry data are
// written. The single byte 0x3F gives the 5-bit values 7 and 28, so "h6". The caller must have
// room for the group's character count; a count of 0 or above 5 writes nothing.
void _JWBase32EncodeDatum(const uint8_t* group, uint32_t count, char* out) {
  if (!count || count > 5) return;
  uint8_t bytes[5] = {};
  std::memcpy(bytes, group, count);
  uint64_t bits = 0;
  for (uint8_t b : bytes) bits = bits << 8 | b;
  for (uint32_t i = 0; i < kEncodedCharactersOfGroup[count]; ++i) out[i] = kAlphabet[(bits >> (35 - 5 * i)) & 31];
}

// The output buffer must hold _JWBase32EncodedLength(byteCount) characters. No terminator is
// written, so the caller has to carry the length.
void _JWBase32Encode(const uint8_t* bytes, size_t byteCount, char* out) {
  size_t at = 0;
  // Whole groups of five bytes to eight characters, with fixed shifts.
  for (; at + 5 <= byteCount; at += 5, out += 8) {
    const uint8_t* group = bytes + at;
    const uint64_t bits = uint64_t(group[0]) << 32 | uint64_t(group[1]) << 24 | uint64_t(group[2]) << 16 |
                          uint64_t(group[3]) << 8 | uint64_t(group[4]);
    for (int i = 0; i < 8; ++i) out[i] = kAlphabet[(bits >> (35 - 5 * i)) & 31];
  }
  if (at < byteCount) _JWBase32EncodeDatum(bytes + at, uint32_t(byteCount - at), out);
}

// This only sizes the buffer and does not judge the text: a run of 3 characters counts as 1 byte
// here, yet _JWBase32DecodeDatum refuses it later. Sixteen characters give 10 bytes.
size_t _JWBase32DecodedLength(size_t characterCount) {
  return 5 * (characterCount / 8) + kDecodedBytesOfRun[characterCount % 8];
}

Boolean _JWBase32DecodeDatum(const char* run, uint32_t count, uint8_t* out) {
  // A final run of 1, 3 or 6 characters holds no whole byte that a maker
  // would have written: the text is not one of ours.
  if (count == 0 || count > 8 || (count < 8 && (count == 1 || count == 3 || count == 6))) return false;
  uint64_t bits = 0;
  // All eight positions are shifted in, with zeros for the absent ones, so the first byte ends up
  // in bits 32 to 39 whatever the count. "h6" yields 0x3F, and the two bits left over are dropped
  // without being looked at.
  for (uint32_t i = 0; i < 8; ++i) {
    int value = 0;
    if (i < count) {
      value = kBase32Values[static_cast<unsigned char>(run[i])];
      // An unknown character is refused before anything is stored, so a failed run leaves its own
      // part of the output untouched.
      if (value < 0) return false;
    }
    bits = bits << 5 | uint64_t(value);
  }
  const uint32_t bytes = count == 8 ? 5 : kDecodedBytesOfRun[count];
  for (uint32_t i = 0; i < bytes; ++i) out[i] = uint8_t(bits >> (32 - 8 * i));
  return true;
}

// Empty text succeeds with no output. On failure the runs before the bad one have already been
// written, so the output is to be used only when this returns true.
Boolean _JWBase32Decode(const char* text, size_t characterCount, uint8_t* out) {
  for (size_t at = 0; at < characterCount; at += 8, out += 5) {
    const uint32_t count = characterCount - at < 8 ? uint32_t(characterCount - at) : 8;
    if (!_JWBase32DecodeDatum(text + at, count, out)) return false;
  }
  return true;
}

// ---- Making --------------------------------------------------------------------------

Boolean JWTypeIsDynamic(KRStringRef identifier) {
  return identifier && _JWTypeIdentifierIsValid(identifier) && _JWTypeIdentifierIsDynamic(identifier);
}

KRStringRef _JWTypeCreateDynamicIdentifierForFileInfo(const ZKRChars* tag, const ZKRChars* tagClass,
                                                      const ZKRChars* parents, uint32_t parentCount) {
  // The payload is a parents section followed by a tag section. Extension "foo" conforming to
  // "public.data" gives "?0=6:1=foo": "0" stands for JWTypeConformsTo, "6" for the parent and "1"
  // for public.filename-extension. Those 10 bytes become 16 characters after the prefix.
  ZKRBuf payload;
  auto appendTerm = [&](const ZKRChars& chars) {
    if (!chars.length) return;
    char written[2];
    const std::string_view term = abbreviation({chars.data, chars.length}, written);
    _JWAppendCharactersAddingEscapes(&payload, term.data(), uint32_t(term.size()));
  };
  if (parents && parentCount) {
    ZKRBufAppend(&payload, "?0=", 3);
    for (uint32_t i = 0; i < parentCount; ++i) {
      // This comma separates parents and must stay unescaped; commas inside a parent's name are
      // escaped by appendTerm.
      if (i) ZKRBufAppend(&payload, ",", 1);
      appendTerm(parents[i]);
    }
    ZKRBufAppend(&payload, ":", 1);
  }
  if (tagClass) appendTerm(*tagClass);
  // The sign is written even when class and tag are both absent, because dynamicValuesSearch gives
  // up on a section that has none.
  ZKRBufAppend(&payload, "=", 1);
  // The tag is escaped but not abbreviated, since the reader expands values only in attribute
  // sections. A tag spelled "public.data" is thus stored in full, and a tag "6" reads back as "6".
  if (tag) _JWAppendCharactersAddingEscapes(&payload, tag->data, tag->length);
  if (!payload.length()) return nullptr;

  // The text is made on the stack for the usual lengths: the string is the
  // one allocation.
  const size_t length = kPrefix.size() + _JWBase32EncodedLength(payload.length());
  // With the five-character prefix, payloads of up to 316 bytes fit (511 characters); 317 bytes
  // need 513 and move to the heap.
  char onStack[512];
  std::vector<char> onHeap(length > sizeof onStack ? length : 0);
  char* text = length > sizeof onStack ? onHeap.data() : onStack;
  std::memcpy(text, kPrefix.data(), kPrefix.size());
  _JWBase32Encode(reinterpret_cast<const uint8_t*>(payload.data()), payload.length(),
                  text + kPrefix.size());
  return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text), KRIndex(length),
                                 kKRStringEncodingUTF8, false);
}

KRStringRef _JWTypeCreateDynamicIdentifierForTagCommon(KRStringRef tagClass, KRStringRef tag,
                                                       KRStringRef conformingTo, Boolean foldCase) {
  if (!isString(tagClass) || !isString(tag) || (conformingTo && !isString(conformingTo))) return nullptr;
  // These buffers are declared outside load because the character views may point into them when
  // folding took place. They, and the three strings, have to stay alive until the payload has been
  // built.
  ZKRBuf classBytes;
  ZKRBuf tagBytes;
  ZKRBuf parentBytes;
  // The text's own bytes unless there is something to fold.
  auto load = [](ZKRBuf& buffer, KRStringRef text, bool fold, ZKRChars* out) {
    const std::string_view bytes = kr::utf8(text);
    // Lengths are carried as 32-bit numbers from here on, so a longer text is refused instead of
    // being cut short by the casts below.
    if (bytes.size() > UINT32_MAX - 1) return false;
    if (!fold || !Quaybell::Types::hasUpperASCII(bytes)) {
      *out = {bytes.empty() ? buffer.data() : bytes.data(), static_cast<uint32_t>(bytes.size())};
      return true;
    }
    if (!ZKRBufInitWithBytes(&buffer, bytes.data(), static_cast<uint32_t>(bytes.size()), true)) return false;
    *out = buffer.chars;
    return true;
  };
  ZKRChars tagChars{}, classChars{}, parent{};
  // The class, like the parent further down, is folded whatever foldCase says, which lets the
  // readers match keys byte for byte. Only the tag depends on the flag, as some classes tell "A"
  // from "a".
  if (!load(classBytes, tagClass, true, &classChars) || !load(tagBytes, tag, foldCase, &tagChars)) return nullptr;
  if (!conformingTo) return _JWTypeCreateDynamicIdentifierForFileInfo(&tagChars, &classChars, nullptr, 0);
  if (!load(parentBytes, conformingTo, true, &parent)) return nullptr;
  return _JWTypeCreateDynamicIdentifierForFileInfo(&tagChars, &classChars, &parent, 1);
}

KRStringRef _JWTypeCreateDynamicIdentifierForTag(QBContext* context, KRStringRef tagClass, KRStringRef tag,
                                                 KRStringRef conformingTo) {
  if (!tag || !tagClass) return nullptr;
  bool fold = false;
  // The class decides whether its tags ignore case. With a database the answer comes from there;
  // without a context or database it comes from the class's conformance. The same tag must get the
  // same answer each time, or it would yield two different identifiers.
  if (_QBDatabase* db = context ? context->db.get() : nullptr) {
    fold = Quaybell::Types::tagClassFolds(db, tagClass);
  } else {
    fold = JWTypeConformsTo(tagClass, KRSTR("public.case-insensitive-text"));
  }
  return _JWTypeCreateDynamicIdentifierForTagCommon(tagClass, tag, conformingTo, fold);
}

KRStringRef _JWTypeCreateDynamicIdentifierForTaggedPointerObject(KRStringRef extension, Boolean isPackage) {
  // The tag is folded without asking the class, so "TXT" and "txt" give one identifier. Its
  // payload is "?0=6:1=txt" for plain data and "?0=10:1=txt" for a package.
  return _JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.filename-extension"), extension,
                                                    isPackage ? KRSTR("com.orvane.package") : KRSTR("public.data"),
                                                    true);
}

// ---- Reading -------------------------------------------------------------------------

namespace Quaybell::Types {
namespace {

// The decoded payload in a buffer of its own: inline for the usual
// sizes, on the heap past them.
class Payload {
 public:
  bool decode(std::string_view identifier) {
    // Only the length and the fifth character are tested, not the letters before it; whether a
    // string counts as a dynamic identifier is the question JWTypeIsDynamic answers.
    if (identifier.size() < kPrefix.size() || identifier[kPrefix.size() - 1] != 'a') return false;
    const std::string_view text = identifier.substr(kPrefix.size());
    size_ = _JWBase32DecodedLength(text.size());
    // Up to 160 bytes, or 256 characters of text, stay inline. data_ then points into this very
    // object, so a Payload must not be copied or moved once it has decoded.
    char* bytes = size_ <= sizeof inline_ ? inline_ : (heap_.resize(size_), heap_.data());
    data_ = bytes;
    return _JWBase32Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(bytes));
  }
  char* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  char inline_[160];
  std::vector<char> heap_;
  char* data_ = inline_;
  size_t size_ = 0;
};

// Unescapes [begin, end) in place; the unescaped length. "\" stands for the
// byte after it, and for itself at the very end.
uint32_t unescapeInPlace(char* begin, const char* end) noexcept {
  // Writing cannot overtake reading, so no second buffer is needed. "a\,b" shrinks from four bytes
  // to three and leaves a stale byte behind, which is why callers must use the returned length and
  // not the old end.
  char* out = begin;
  for (const char* in = begin; in < end; ++in) {
    if (*in == '\\' && in + 1 < end) ++in;
    *out++ = *in;
  }
  return static_cast<uint32_t>(out - begin);
}

// The end of the field that begins at at: the first unescaped stop byte.
size_t fieldEnd(const char* bytes, size_t at, size_t size, std::string_view stops) noexcept {
  for (; at < size; ++at) {
    if (bytes[at] == '\\') {
      ++at;
      continue;
    }
    if (stops.find(bytes[at]) != std::string_view::npos) return at;
  }
  // A backslash as the last byte pushes the position one past the size, so the size is returned
  // here and not the position.
  return size;
}

}  // namespace

// True means only that the block asked to stop. A value that is not a string, text that does not
// decode, a malformed payload and a search that ran to its end all give false. Since sections are
// reported as they are read, the block may already have been called when a later section proves
// malformed.
bool dynamicValuesSearch(KRStringRef identifier, uint32_t kind, const char* key, uint32_t keyLength,
                         DynamicValuesBlock block) {
  if (!isString(identifier)) return false;
  Payload payload;
  if (!payload.decode(kr::utf8(identifier))) return false;
  char* bytes = payload.data();
  const size_t size = payload.size();
  bool stopped = false;
  for (size_t at = 0; at < size && !stopped;) {
    const size_t equals = fieldEnd(bytes, at, size, "=");
    if (equals >= size) return false;  // a section without "="
    // The "=" is located before the key is unescaped, and unescaping changes only bytes in front
    // of it. Doing it the other way round would turn escaped delimiters into real ones and shift
    // the positions still to be scanned.
    ZKRChars sectionKey{bytes + at, unescapeInPlace(bytes + at, bytes + equals)};
    uint32_t sectionKind = kJWDynamicSectionTagClass;
    if (sectionKey.length && sectionKey.data[0] == '?') {
      sectionKind = kJWDynamicSectionAttribute;
      ++sectionKey.data;
      --sectionKey.length;
    }
    const ZKRChars expandedKey = _JWDebreviateTerm(sectionKey);
    // A null key accepts each section of the wanted kind, while a key of length 0 accepts only
    // sections with an empty name. The length is tested ahead of memcmp because an empty name has
    // a null pointer here. The comparison is on the expanded name and is case-sensitive, so
    // callers pass full, lower-cased class names.
    const bool wanted = (kind == kJWDynamicSectionAny || kind == sectionKind) &&
                        (!key || (expandedKey.length == keyLength &&
                                  (keyLength == 0 || std::memcmp(expandedKey.data, key, keyLength) == 0)));
    at = equals + 1;
    // The index counts positions, not reported values: in "1=a,,b" the empty middle value is
    // skipped and "b" is reported with index 2.
    for (uint32_t index = 0;; ++index) {
      const size_t end = fieldEnd(bytes, at, size, ",:");
      if (wanted && !stopped) {
        ZKRChars value{bytes + at, unescapeInPlace(bytes + at, bytes + end)};
        if (sectionKind == kJWDynamicSectionAttribute) value = _JWDebreviateTerm(value);
        if (value.length) {
          bool stop = false;
          // The pointers lead into the local payload or the static table and have no terminator.
          // The block must use the lengths and make its own copy of whatever it keeps.
          block(sectionKind, expandedKey.data, expandedKey.length, index, value.data, value.length, &stop);
          stopped = stop;
        }
      }
      // When the field ran to the end of the payload this moves one past the size, which also ends
      // the outer loop.
      at = end + 1;
      if (end >= size || bytes[end] == ':') break;
    }
  }
  return stopped;
}

}  // namespace Quaybell::Types

using Quaybell::Types::dynamicValuesSearch;

Boolean _JWDynamicValuesSearch(_QBDatabase* db, KRStringRef identifier, uint32_t kind, const ZKRChars* key,
                               JWDynamicValuesSearchProc callback, void* context) {
  if (!callback) return false;
  // With no key, values from each section of the wanted kind reach the callback. Its return value
  // becomes the stop flag, so this function returns true exactly when the callback did for some
  // value.
  return dynamicValuesSearch(identifier, kind, key ? key->data : nullptr, key ? key->length : 0,
                             [&](uint32_t sectionKind, const char* k, uint32_t kLength, uint32_t index,
                                 const char* value, uint32_t valueLength, bool* stop) {
                               const _JWDynamicValuesSearchProcInfo info{db,    sectionKind, k,           kLength,
                                                                         index, value,       valueLength, context};
                               *stop = callback(&info);
                             });
}

namespace {

kr::Ref<KRStringRef> textOf(const char* bytes, uint32_t length) { return kr::makeString({bytes, length}); }

// The class as the key of its sections: lower-cased.
bool classKey(KRStringRef tagClass, ZKRBuf& key) {
  const std::string_view bytes = kr::utf8(tagClass);
  // An empty class is refused here, so it cannot match a section with an empty name.
  return !bytes.empty() && ZKRBufInitWithBytes(&key, bytes.data(), static_cast<uint32_t>(bytes.size()), true);
}

}  // namespace

KRStringRef _JWDynamicGetFirstTag(KRStringRef identifier, KRStringRef tagClass) {
  if (!isString(tagClass)) return nullptr;
  ZKRBuf key;
  if (!classKey(tagClass, key)) return nullptr;
  kr::Ref<KRStringRef> first;
  (void)dynamicValuesSearch(identifier, kJWDynamicSectionTagClass, key.data(), key.length(),
                            [&](uint32_t, const char*, uint32_t, uint32_t, const char* value, uint32_t length,
                                bool* stop) {
                              // The search goes on past a value that makes no string, and the
                              // first one that does ends it. The caller owns the string returned;
                              // null means that no tag was found.
                              first = textOf(value, length);
                              *stop = first != nullptr;
                            });
  return first.leak();
}

KRDictionaryRef _JWDynamicGetTagSpecification(KRStringRef identifier) {
  kr::Ref<KRMutableDictionaryRef> tags =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  (void)dynamicValuesSearch(identifier, kJWDynamicSectionTagClass, nullptr, 0,
                            [&](uint32_t, const char* key, uint32_t keyLength, uint32_t, const char* value,
                                uint32_t length, bool*) {
                              kr::Ref<KRStringRef> tagClass = textOf(key, keyLength);
                              kr::Ref<KRStringRef> tag = textOf(value, length);
                              if (!tagClass || !tag) return;
                              // Several sections may carry the same class, so the array is looked
                              // up first and their tags are gathered in payload order.
                              auto list = static_cast<KRMutableArrayRef>(
                                  const_cast<void*>(KRDictionaryGetValue(tags.get(), tagClass.get())));
                              if (!list) {
                                kr::Ref<KRMutableArrayRef> made =
                                    kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
                                KRDictionarySetValue(tags.get(), tagClass.get(), made.get());
                                // list is used after made has gone out of scope, so it relies on
                                // the dictionary holding the array; the store above has to come
                                // first.
                                list = made.get();
                              }
                              KRArrayAppendValue(list, tag.get());
                            });
  // A payload without tags gives null, not an empty dictionary, and callers test for that.
  if (!KRDictionaryGetCount(tags.get())) return nullptr;
  // An immutable copy of the dictionary and of each of its arrays.
  kr::Ref<KRMutableDictionaryRef> copy =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The array copies go into a second dictionary, so tags is not changed while it is being walked.
  Quaybell::Types::forEachEntry(tags.get(), [&](const void* key, const void* value) {
    kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreateCopy(nullptr, static_cast<KRArrayRef>(value)));
    KRDictionarySetValue(copy.get(), key, array.get());
  });
  return KRDictionaryCreateCopy(nullptr, copy.get());
}

void _JWDynamicEnumerateTagsFoundInDatabase(_QBDatabase* db, KRStringRef identifier,
                                            VXBlock<void(VXStringID tagClass, VXStringID tag, bool* stop)> block) {
  if (!db) return;
  kr::Ref<KRDictionaryRef> payload = kr::adopt(_JWDynamicGetTagSpecification(identifier));
  if (!payload) return;
  bool stop = false;
  Quaybell::Types::forEachEntry(payload.get(), [&](const void* key, const void* value) {
    // The walk over the entries has no early exit of its own, so after a stop the remaining
    // entries return here at once.
    if (stop) return;
    const auto tagClass = static_cast<KRStringRef>(key);
    const VXStringID classString = Quaybell::Types::existingString(db, kr::utf8(tagClass), true);
    // Only strings the database already has can be reported. An unknown class drops all its tags,
    // and an unknown tag is passed over alone.
    if (!classString) return;
    const bool fold = JWTypeConformsTo(tagClass, KRSTR("public.case-insensitive-text"));
    const auto tags = static_cast<KRArrayRef>(value);
    for (KRIndex t = 0, n = KRArrayGetCount(tags); t < n && !stop; ++t) {
      const auto tag = static_cast<KRStringRef>(KRArrayGetValueAtIndex(tags, t));
      if (const VXStringID tagString = Quaybell::Types::existingString(db, kr::utf8(tag), fold))
        block(classString, tagString, &stop);
    }
  });
}

Boolean _JWDynamicEnumerateParentIdentifiers(KRStringRef identifier,
                                             VXBlock<void(KRStringRef parent, bool* stop)> block) {
  // The full name is needed although payloads store "0", because keys are expanded before they are
  // compared.
  const std::string_view key = "JWTypeConformsTo";
  return dynamicValuesSearch(identifier, kJWDynamicSectionAttribute, key.data(), static_cast<uint32_t>(key.size()),
                             [&](uint32_t, const char*, uint32_t, uint32_t, const char* value, uint32_t length,
                                 bool* stop) {
                               if (kr::Ref<KRStringRef> parent = textOf(value, length)) block(parent.get(), stop);
                             });
}

KRArrayRef _JWDynamicGetParentIdentifiers(KRStringRef identifier) {
  kr::Ref<KRMutableArrayRef> parents = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  (void)_JWDynamicEnumerateParentIdentifiers(identifier,
                                             [&](KRStringRef parent, bool*) { KRArrayAppendValue(parents.get(), parent); });
  // No parents gives null. Otherwise the caller owns the array, which keeps payload order and any
  // duplicates.
  if (!KRArrayGetCount(parents.get())) return nullptr;
  return parents.leak();
}

// The result is the identifier itself together with the pedigree of each parent, merged in a set
// so that shared ancestors appear once. The caller owns it.
KRSetRef _JWDynamicGetPedigree(QBContext* context, KRStringRef identifier) {
  if (!context || !isString(identifier)) return nullptr;
  _QBDatabase* db = context->db.get();
  kr::Ref<KRMutableSetRef> pedigree = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  kr::Ref<KRStringRef> copy = kr::adopt(KRStringCreateCopy(nullptr, identifier));
  KRSetAddValue(pedigree.get(), copy.get());
  (void)_JWDynamicEnumerateParentIdentifiers(identifier, [&](KRStringRef parent, bool*) {
    kr::Ref<KRSetRef> inherited;
    JWTypeID unit = 0;
    // A dynamic parent is resolved from its own payload. The recursion ends because a nested
    // identifier is stored inside the text of the one that holds it and is therefore shorter.
    if (JWTypeIsDynamic(parent)) {
      inherited = kr::adopt(_JWDynamicGetPedigree(context, parent));
    } else if (const _JWTypeData* data = _JWGetActiveTypeForKRStringIdentifier(db, parent, &unit)) {
      inherited = kr::adopt(_JWTypeGetPedigreeInternal(context, unit, data));
    } else if (_JWTypeIdentifierIsValid(parent)) {
      // A well-formed parent without an active type in the database still counts, but adds only
      // itself as its ancestors cannot be found. A malformed one is left out.
      KRSetAddValue(pedigree.get(), parent);
    }
    Quaybell::Types::forEachMember(inherited.get(), [&](const void* member) { KRSetAddValue(pedigree.get(), member); });
  });
  return KRSetCreateCopy(nullptr, pedigree.get());
}
