// The dump writer of the store library: fields, references, flag groups and
// scoped attributes appended to one attributed string. The rendering is
// described in VXStore/VXAttributedStringWriter.h.
#include "VXStore/VXAttributedStringWriter.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "VXTextIndexes.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Builds a readable dump as one attributed string, with attributes that let a viewer style fields,
// jump to units and read raw numbers. Most writing calls turn their value into a small attributed
// string and pass it to field, which adds the title, the padding and the line end. Plain text from
// outside is escaped on the way, so control characters cannot disturb the layout. Flag groups
// collect their names aside and reach the output when the group ends. Scopes remember where the
// text stood, run the caller's block and then attribute what it added, filling only the places
// where that attribute is still unset.
const KRStringRef _VXVisualizerNumericValueAttributeName = KRSTR("_VXVisualizerNumericValue");
const KRStringRef _VXVisualizerForegroundColorAttributeName = KRSTR("_VXVisualizerForegroundColor");
const KRStringRef _VXVisualizerBackgroundColorAttributeName = KRSTR("_VXVisualizerBackgroundColor");
const KRStringRef _VXVisualizerTitleAttributeName = KRSTR("_VXVisualizerTitle");
// Lies over a field's value but holds the field's title, so a reader of the text can tell which
// field a run of value text belongs to. An untitled value does not get it.
const KRStringRef _VXVisualizerValueAttributeName = KRSTR("_VXVisualizerValue");
const KRStringRef _VXVisualizerUnitReferenceAttributeName = KRSTR("_VXVisualizerUnitReference");
const KRStringRef _VXVisualizerLinkAttributeName = KRSTR("_VXVisualizerLink");
const KRStringRef _VXVisualizerFixedWidthFontAttributeName = KRSTR("_VXVisualizerFixedWidthFont");

namespace {

// Bytes from 0x80 up are not controls here, so the parts of multi-byte UTF-8 characters pass
// through. The kept mode spares only line feed and tab; a carriage return is still escaped.
bool isControl(unsigned char c, VXLineBreaks breaks) {
  if (breaks == VXLineBreaks::kept && (c == '\n' || c == '\t')) return false;
  return c < 0x20 || c == 0x7F;
}

// Whether the UTF-8 bytes at i begin a C1 control (U+0080 to U+009F).
bool isC1Control(std::string_view text, size_t i) {
  // These characters are encoded as 0xC2 followed by 0x80 to 0x9F. The second byte must be checked
  // because 0xC2 also leads printable characters such as U+00A9 (C2 A9), and the size test covers
  // a text that ends right after 0xC2.
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool needsEscaping(std::string_view text, VXLineBreaks breaks) {
  for (size_t i = 0; i < text.size(); ++i)
    if (isControl(static_cast<unsigned char>(text[i]), breaks) || isC1Control(text, i)) return true;
  return false;
}

}  // namespace

// Replaces each control byte by a visible form and copies everything else byte for byte: a tab
// becomes \x09 in the escaped mode and stays a tab in the kept mode.
void vx_appendEscapedText(std::string& out, std::string_view text, VXLineBreaks breaks) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isControl(c, breaks)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
      out += escaped;
    } else if (isC1Control(text, i)) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", unsigned(static_cast<unsigned char>(text[i + 1])));
      out += escaped;
      ++i;
    } else {
      out += char(c);
    }
  }
}

std::string vx_escapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  vx_appendEscapedText(out, text, VXLineBreaks::escaped);
  return out;
}

// Null gives null. A text without control characters comes back as the same object, not a copy;
// format compares the pointers to learn whether anything was escaped, so this identity must be
// kept.
kr::Ref<KRStringRef> vx_copyEscapedString(KRStringRef text) {
  if (!text) return nullptr;
  const std::string_view utf8 = kr::utf8(text);
  if (!needsEscaping(utf8, VXLineBreaks::escaped)) return kr::Ref<KRStringRef>(text);
  return kr::makeString(vx_escapedText(utf8));
}

namespace VXStore2 {
namespace {

using Text = kr::Ref<RZMutableAttributedString>;

// A value from outside the writer's layout, escaped.
Text escapedText(KRStringRef text) {
  return RZMutableAttributedString::createWithString(vx_copyEscapedString(text).get());
}

kr::Ref<KRNumberRef> unsignedNumber(uint64_t value) { return kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)); }
kr::Ref<KRNumberRef> doubleNumber(double value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberDoubleType, &value)); }

Text textOf(std::string_view utf8) { return RZMutableAttributedString::createWithString(kr::makeString(utf8).get()); }

using vx::utf16Index;

// Copies every attribute of from onto to, from index at on.
void copyAttributes(const RZMutableAttributedString* from, RZMutableAttributedString* to, KRIndex at) {
  // The ranges found in the source count from its own start, so each is moved by the insertion
  // index. Both sides count in UTF-16 units; a byte offset must be converted before it is passed
  // here.
  from->enumerateAttributes(KRRangeMake(0, from->length()), [&](KRStringRef name, KRTypeRef value, KRRange range, bool*) {
    to->addAttribute(name, value, KRRangeMake(at + range.location, range.length));
  });
}

// The text of a store string, null when it is missing.
kr::Ref<KRStringRef> storeString(VXStoreRef store, VXStringID string) {
  return store ? kr::adopt(_VXStringCopyKRString(store, string)) : nullptr;
}

// Encodes one UTF-16 unit as one to three UTF-8 bytes, for example U+2500 as E2 94 80. A surrogate
// is only half a character and has no valid UTF-8 form alone, so it becomes a question mark.
std::string utf8OfCharacter(UniChar c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = '?';
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

// A given text is shared, not copied: output goes behind what it already holds, and the caller
// sees it grow. Without one, the writer starts its own empty text.
AttributedStringWriter::AttributedStringWriter(VXStoreRef store, RZMutableAttributedString* text)
    : store_(store), text_(text ? kr::Ref<RZMutableAttributedString>(text) : RZMutableAttributedString::create()) {}

AttributedStringWriter::~AttributedStringWriter() = default;

// ---- Fields ---------------------------------------------------------------------------

void AttributedStringWriter::newline() {
  if (insertsNewlines_) text_->appendString(KRSTR("\n"));
}

// The central step of the titled calls. A null value and one of length 0 count as the same: the
// field is dropped whole when empty values are elided, otherwise only the title and its colon
// appear. Since a dropped field adds no text, not even a line end, callers that attribute the
// field afterwards find an empty range.
void AttributedStringWriter::field(KRStringRef title, const RZMutableAttributedString* value) {
  const bool empty = !value || value->length() == 0;
  if (empty && elidesEmptyValues_) return;
  RZMutableAttributedString* out = text_.get();
  if (title) {
    const KRIndex start = out->length();
    out->appendString(title);
    out->addAttribute(_VXVisualizerTitleAttributeName, title, KRRangeMake(start, title->length()));
    // The value starts at the title column, at least one space after the ":".
    std::string separator = ":";
    const KRIndex used = title->length() + 1;
    // The padding counts the title and its colon: a title of 5 characters uses 6, leaving
    // kTitleColumn - 6 spaces. A title that reaches the column still gets one space. On a single
    // line there is no column to keep, so one space is enough.
    if (!empty) separator.append(insertsNewlines_ ? size_t(std::max<KRIndex>(1, kTitleColumn - used)) : 1, ' ');
    out->appendString(kr::makeString(separator).get());
  }
  if (!empty) {
    const KRIndex start = out->length();
    out->appendAttributedString(value);
    if (title) out->addAttribute(_VXVisualizerValueAttributeName, title, KRRangeMake(start, value->length()));
  }
  newline();
}

void AttributedStringWriter::plainField(KRStringRef title, KRStringRef value) {
  field(title, escapedText(value).get());
}

void AttributedStringWriter::string(KRStringRef text) {
  // An untitled value is a block of its own lines (a description): its
  // line breaks stay, every other control character is escaped.
  kr::Ref<KRStringRef> shown;
  if (text) {
    std::string escaped;
    vx_appendEscapedText(escaped, kr::utf8(text), VXLineBreaks::kept);
    shown = kr::makeString(escaped);
  }
  field(nullptr, RZMutableAttributedString::createWithString(shown.get()).get());
}

void AttributedStringWriter::string(KRStringRef title, KRStringRef value) { plainField(title, value); }

void AttributedStringWriter::string(KRStringRef title, const RZMutableAttributedString* value) { field(title, value); }

void AttributedStringWriter::string(KRStringRef title, VXStringID value) { field(title, stringValue(value).get()); }

// Makes a dangling identifier visible instead of dropping it: string 7 shows as "<missing string
// 7>" in the warning colours.
kr::Ref<RZMutableAttributedString> AttributedStringWriter::missingString(VXStringID string) const {
  char text[48];
  std::snprintf(text, sizeof text, "<missing string %" PRIu32 ">", string);
  Text value = textOf(text);
  const KRRange all = KRRangeMake(0, value->length());
  value->addAttribute(_VXVisualizerForegroundColorAttributeName, unsignedNumber(kWarningTextColour).get(), all);
  value->addAttribute(_VXVisualizerBackgroundColorAttributeName, unsignedNumber(kWarningBackgroundColour).get(), all);
  return value;
}

// Separates two cases: the null identifier means no string and gives an empty value, which may be
// elided, while an identifier that yields no text gives the warning. Without a store, every
// identifier but the null one ends in the warning.
kr::Ref<RZMutableAttributedString> AttributedStringWriter::stringValue(VXStringID string) const {
  if (string == kVXStoreNullID) return RZMutableAttributedString::create();
  kr::Ref<KRStringRef> text = storeString(store_.get(), string);
  return text ? escapedText(text.get()) : missingString(string);
}

void AttributedStringWriter::format(KRStringRef title, KRStringRef format, ...) {
  std::vector<kr::FormattedObject> objects;
  va_list ap;
  va_start(ap, format);
  kr::Ref<KRStringRef> formatted = kr::createStringWithFormat(format, ap, &objects);
  va_end(ap);
  // An argument from outside may bring control characters: the value is
  // then escaped whole, and the arguments' attributes, whose places moved,
  // are not copied.
  kr::Ref<KRStringRef> shown = vx_copyEscapedString(formatted.get());
  Text value = RZMutableAttributedString::createWithString(shown.get());
  // A changed pointer means that escaping made a new string, so the recorded places no longer fit
  // it.
  if (shown.get() != formatted.get()) objects.clear();
  for (const kr::FormattedObject& object : objects) {
    const auto* attributed =
        rz::cast<RZMutableAttributedString>(static_cast<const kr::Object*>(object.object));
    // Attributes are copied only when the argument's stretch of the result is as long as its whole
    // text; otherwise its ranges would not line up. The stretch is measured in UTF-8 bytes, while
    // attributes count UTF-16 units, so its start is converted first.
    if (attributed && object.end - object.begin == attributed->utf8().size())
      copyAttributes(attributed, value.get(), utf16Index(kr::utf8(formatted.get()), object.begin));
  }
  field(title, value.get());
}

// The description is shown, and the number itself is attached to the whole field, title included,
// so a reader need not parse the text. The start is taken before the field is written to make that
// range known.
void AttributedStringWriter::number(KRStringRef title, KRNumberRef number) {
  const KRIndex start = text_->length();
  kr::Ref<KRStringRef> text = number ? kr::adopt(KRCopyDescription(number)) : nullptr;
  plainField(title, text.get());
  if (number) applyFrom(start, _VXVisualizerNumericValueAttributeName, number);
}

void AttributedStringWriter::timestamp(KRStringRef title, double secondsSinceReferenceDate) {
  // Zero stands for an unset time and is written as an absent value, not as the reference date
  // itself.
  if (secondsSinceReferenceDate == 0) return plainField(title, nullptr);
  const time_t t = time_t(secondsSinceReferenceDate + kKRAbsoluteTimeIntervalSince1970);
  struct tm local {};
  char text[64] = "";
  // The text is in the local time zone with its offset and has whole seconds; the attached number
  // keeps the exact value. If the conversion fails, the text stays empty and the field is treated
  // as empty.
  if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  const KRIndex start = text_->length();
  plainField(title, kr::makeString(text).get());
  applyFrom(start, _VXVisualizerNumericValueAttributeName, doubleNumber(secondsSinceReferenceDate).get());
}

// The highest byte comes first: 0x61626364 shows as 'abcd'. A single byte outside 0x20 to 0x7E
// switches the whole code to hexadecimal, so 0x00000001 shows as 0x00000001. The number is
// attached in either case.
void AttributedStringWriter::fourCharCode(KRStringRef title, uint32_t code) {
  const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  const bool printable = std::all_of(bytes, bytes + 4, [](char c) { return c >= 0x20 && c <= 0x7E; });
  char text[16];
  if (printable)
    std::snprintf(text, sizeof text, "'%c%c%c%c'", bytes[0], bytes[1], bytes[2], bytes[3]);
  else
    std::snprintf(text, sizeof text, "0x%08" PRIX32, code);
  const KRIndex start = text_->length();
  plainField(title, kr::makeString(text).get());
  applyFrom(start, _VXVisualizerNumericValueAttributeName, unsignedNumber(code).get());
}

void AttributedStringWriter::list(KRStringRef title, const std::vector<kr::Ref<RZMutableAttributedString>>& items) {
  Text value = RZMutableAttributedString::create();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) {
      // Every item after the first starts on a new line, indented to the title column so that it
      // stands below the first one; without a title there is no indent. When lines are not broken,
      // commas separate the items.
      if (insertsNewlines_)
        value->appendString(kr::makeString("\n" + std::string(title ? size_t(kTitleColumn) : 0, ' ')).get());
      else
        value->appendString(KRSTR(", "));
    }
    value->appendAttributedString(items[i].get());
  }
  field(title, value.get());
}

void AttributedStringWriter::stringArray(KRStringRef title, VXArrayID array) {
  std::vector<VXStringID> strings;
  if (store_ && array != kVXStoreNullID)
    _VXArrayEnumerateAllValues(store_.get(), array, [&](uint32_t, uint32_t value, bool*) { strings.push_back(value); });
  stringArray(title, strings.data(), strings.size());
}

void AttributedStringWriter::stringArray(KRStringRef title, const VXStringID* strings, size_t count) {
  std::vector<Text> items;
  // A null identifier inside an array is shown as "(null)" rather than as an empty value, so the
  // entry stays visible and the items keep their places.
  for (size_t i = 0; i < count; ++i)
    items.push_back(strings[i] == kVXStoreNullID ? textOf("(null)") : stringValue(strings[i]));
  list(title, items);
}

void AttributedStringWriter::array(KRStringRef title, KRArrayRef values) {
  std::vector<Text> items;
  const KRIndex count = values ? KRArrayGetCount(values) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const auto* object = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(values, i));
    // Attributed elements go in as they are and keep their attributes; any other element is shown
    // by its description, escaped.
    if (const auto* attributed = rz::cast<RZMutableAttributedString>(object))
      items.emplace_back(const_cast<RZMutableAttributedString*>(attributed));
    else
      items.push_back(escapedText(rz::description(object).get()));
  }
  list(title, items);
}

void AttributedStringWriter::attributedString(const RZMutableAttributedString* text) { text_->appendAttributedString(text); }

// ---- References -----------------------------------------------------------------------

kr::Ref<RZMutableAttributedString> AttributedStringWriter::link(VXStoreTableID table, VXStoreUnitID unit,
                                                                KRStringRef text) const {
  if (unit == kVXStoreNullID) return RZMutableAttributedString::create();
  Text value;
  if (text) {
    value = escapedText(text);
  } else {
    kr::Ref<KRStringRef> name = store_ ? kr::adopt(_VXStoreCopyTableName(store_.get(), table)) : nullptr;
    char number[16];
    std::snprintf(number, sizeof number, "0x%" PRIx32, unit);
    value = textOf(name ? std::string(kr::utf8(name.get())) + " " + number : std::string("unit ") + number);
  }
  // The reference packs the table into the upper 32 bits and the unit into the lower 32: table 3
  // and unit 0x14 give 0x300000014. The widening to 64 bits must come before the shift, or the
  // table would be lost. withReferenceToUnit uses the same packing.
  value->addAttribute(_VXVisualizerUnitReferenceAttributeName, unsignedNumber(uint64_t(table) << 32 | unit).get(),
                      KRRangeMake(0, value->length()));
  return value;
}

kr::Ref<RZMutableAttributedString> AttributedStringWriter::link(KRURLRef url, KRStringRef text) const {
  if (!url) return RZMutableAttributedString::create();
  // The given text is preferred, then the file system path, then the URL's own string when there
  // is no path. The attribute holds the URL itself, so escaping the shown text does not change the
  // link's target.
  kr::Ref<KRStringRef> shown =
      text ? kr::Ref<KRStringRef>(text) : kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  if (!shown) shown = kr::Ref<KRStringRef>(KRURLGetString(url));
  Text value = escapedText(shown.get());
  value->addAttribute(_VXVisualizerLinkAttributeName, url, KRRangeMake(0, value->length()));
  return value;
}

void AttributedStringWriter::childUnit(KRStringRef title, VXStoreTableID table, VXStoreUnitID unit) {
  field(title, link(table, unit, nullptr).get());
}

// ---- Flag groups ----------------------------------------------------------------------

void AttributedStringWriter::beginFlags(KRStringRef title, uint64_t value) {
  // Groups do not nest: an open group is written out before the new one starts. Fields written
  // while a group is open come before it in the output, because its text is added only when it
  // ends.
  endFlags();
  group_ = FlagGroup{kr::Ref<KRStringRef>(title), value, false, RZMutableAttributedString::create()};
}

void AttributedStringWriter::beginBitfieldFlags(KRStringRef title) {
  endFlags();
  group_ = FlagGroup{kr::Ref<KRStringRef>(title), 0, true, RZMutableAttributedString::create()};
}

// Expects an open group and reads it unchecked; flag and missingFlag test for one first.
void AttributedStringWriter::member(KRStringRef name, std::optional<Colour> colour) {
  RZMutableAttributedString* members = group_->members.get();
  if (members->length()) members->appendString(KRSTR(", "));
  const KRIndex start = members->length();
  members->appendString(name);
  if (colour)
    members->addAttribute(_VXVisualizerForegroundColorAttributeName, unsignedNumber(*colour).get(),
                          KRRangeMake(start, members->length() - start));
}

// In a plain group the mask is tested against the group's value, and one common bit is enough:
// with value 0x5, mask 0x4 is named and mask 0x2 is not. In a bitfield group there is no value to
// test, so the mask argument is itself the field's content, and any nonzero content names the
// flag. Without an open group nothing happens.
void AttributedStringWriter::flag(uint64_t mask, KRStringRef name, std::optional<Colour> colour) {
  if (group_ && (group_->bitfield ? mask != 0 : (group_->value & mask) != 0)) member(name, colour);
}

void AttributedStringWriter::missingFlag(uint64_t mask, KRStringRef name, std::optional<Colour> colour) {
  if (group_ && (group_->bitfield ? mask == 0 : (group_->value & mask) == 0)) member(name, colour);
}

// Writes the open group, if there is one, for example as "0x5 (A, B)". A plain group always has
// its hexadecimal text, even for 0, so it is never elided; a bitfield group without names is an
// empty value and can be. Destroying the writer does not call this, so the last group must be
// ended explicitly.
void AttributedStringWriter::endFlags() {
  if (!group_) return;
  FlagGroup group = std::move(*group_);
  group_.reset();
  if (group.bitfield) return field(group.title.get(), group.members.get());
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%" PRIx64, group.value);
  Text value = textOf(hex);
  if (group.members->length()) {
    value->appendString(KRSTR(" ("));
    value->appendAttributedString(group.members.get());
    value->appendString(KRSTR(")"));
  }
  const KRIndex start = text_->length();
  field(group.title.get(), value.get());
  applyFrom(start, _VXVisualizerNumericValueAttributeName, unsignedNumber(group.value).get());
}

// ---- Scopes ---------------------------------------------------------------------------

void AttributedStringWriter::applyFrom(KRIndex start, KRStringRef name, KRTypeRef value) {
  std::string_view all = text_->utf8();
  KRIndex end = text_->length();
  // Line ends at the tail stay without the attribute, so a colour does not run past the last line.
  // A newline is one byte and one UTF-16 unit, so the view and the index shrink in step.
  while (end > start && !all.empty() && all.back() == '\n') {
    all.remove_suffix(1);
    --end;
  }
  if (end <= start) return;
  // The gaps are collected first and filled afterwards, so the text does not change while it is
  // being enumerated. Ranges that already have the attribute keep their value, which is why the
  // innermost of nested scopes wins.
  std::vector<KRRange> unset;
  text_->enumerateAttribute(name, KRRangeMake(start, end - start), [&](KRTypeRef existing, KRRange range, bool*) {
    if (!existing) unset.push_back(range);
  });
  for (KRRange range : unset) text_->addAttribute(name, value, range);
}

void AttributedStringWriter::withWarningColors(VXBlock<void()> block) {
  withTextAndBackgroundColor(kWarningTextColour, kWarningBackgroundColour, block);
}

void AttributedStringWriter::withTextColor(Colour colour, VXBlock<void()> block) {
  withAppliedAttribute(_VXVisualizerForegroundColorAttributeName, unsignedNumber(colour).get(), block);
}

// The two colours are filled in separately: text that the block gave only a foreground keeps it
// and still takes this background.
void AttributedStringWriter::withTextAndBackgroundColor(Colour text, Colour background, VXBlock<void()> block) {
  const KRIndex start = text_->length();
  block();
  applyFrom(start, _VXVisualizerForegroundColorAttributeName, unsignedNumber(text).get());
  applyFrom(start, _VXVisualizerBackgroundColorAttributeName, unsignedNumber(background).get());
}

// The block runs in any case; a null name only means that nothing is attached to its text.
void AttributedStringWriter::withAppliedAttribute(KRStringRef name, KRTypeRef value, VXBlock<void()> block) {
  const KRIndex start = text_->length();
  block();
  if (name) applyFrom(start, name, value);
}

void AttributedStringWriter::withReferenceToUnit(VXStoreTableID table, VXStoreUnitID unit, VXBlock<void()> block) {
  withAppliedAttribute(_VXVisualizerUnitReferenceAttributeName, unsignedNumber(uint64_t(table) << 32 | unit).get(),
                       block);
}

void AttributedStringWriter::separator(UniChar character, KRStringRef title) {
  text_->appendAttributedString(Separator(character, title).get());
  newline();
}

kr::Ref<RZMutableAttributedString> AttributedStringWriter::Separator(UniChar character, KRStringRef title) {
  const std::string c = utf8OfCharacter(character);
  std::string line;
  int width = 0;
  if (title) {
    for (; width < 4; ++width) line += c;
    line += ' ';
    kr::Ref<KRStringRef> shown = vx_copyEscapedString(title);
    line += kr::utf8(shown.get());
    line += ' ';
    width += 2 + int(shown->length());
    // The title's part is counted in UTF-16 units: a title of 5 makes the width 4 + 2 + 5 = 11
    // before the tail. The tail fills up to kSeparatorWidth but has at least 4 characters, so a
    // long title makes the line wider instead of losing its right end.
    for (int i = 0; i < 4 || width < kSeparatorWidth; ++i, ++width) line += c;
  } else {
    for (; width < kSeparatorWidth; ++width) line += c;
  }
  return textOf(line);
}

}  // namespace VXStore2
