// VXAttributedStringWriter.h — the writer through which a dump describes
// store units: titled fields, references to units and files, flag groups and
// colours, appended to one attributed string (Ostrabase's
// RZMutableAttributedString) in call order.
//
// What a writer guarantees:
// - Everything lands in the text given at construction, in call order. A
//   copy writes into the same text (the text is shared, never copied) with
//   its own settings; a writer only appends, so writers over one text may
//   take turns.
// - Store references (string IDs, arrays of string IDs, unit links) are
//   resolved through the store given at construction, which the writer keeps
//   alive. Without a store, or for an identifier the store does not hold,
//   the value is written as "<missing string N>" in the warning colours:
//   damage shows in a dump, it never stops one.
// - Every field is recoverable from the text alone: a title's characters
//   carry _VXVisualizerTitleAttributeName and its value's characters carry
//   _VXVisualizerValueAttributeName, both with the title as value; numbers,
//   dates, codes and flag groups carry _VXVisualizerNumericValueAttributeName
//   with the raw number; references carry _VXVisualizerUnitReferenceAttributeName
//   or _VXVisualizerLinkAttributeName. Scoped attributes (colours,
//   withAppliedAttribute, withReferenceToUnit) cover what their block wrote,
//   without its final newline; an inner scope's value wins over an outer
//   one's.
// - Threads: a writer and its text are used by one thread at a time.
//
// Rendering (this store library's own):
// - A titled field is "title:" padded with spaces to column 28 (at least one
//   space), then the value, then "\n". An untitled value is the value and
//   "\n". With insertsNewlines off, a titled field is "title: value" and
//   nothing is added after any write, so successive writes run on together.
// - With elidesEmptyValues on, a field whose value is empty writes nothing
//   at all (an empty text, string 0, an empty array, unit 0, a time of 0, a
//   bit-field group without a member).
// - Numbers: their description. Times (seconds since 1 January 2001 UTC):
//   "YYYY-MM-DD HH:MM:SS ±hhmm" in local time (the TZ variable); 0 is no
//   time. Four-character codes: 'ABCD' when all four bytes are printable
//   ASCII, else 0x%08X.
// - Lists (arrays, string arrays): one item a line, the items after the
//   first indented to the value column; with insertsNewlines off, joined by
//   ", ". A null entry of a string array is "(null)".
// - Unit links without text: "<table name> 0x<unit>" ("unit 0x<unit>"
//   without a store); file links without text: the URL's path.
// - Flag groups: "0x<value>" and, when members were written, " (a, b)";
//   a bit-field group lists its members alone.
// - Warning colours: white (0xFFFFFF) on red (0xC00000).
// - Separators: 80 characters; with a title, four, a space, the title, a
//   space, then the character up to 80 (at least four).
//
// Text from a store or the file system (store strings, the text of a field
// given as a string, links, list items, separator titles, formatted values)
// is written with its control characters escaped (vx_appendEscapedText,
// breaks escaped too): a name holding a newline cannot start a line of its
// own, nor can one holding an escape sequence reach a terminal. Only the
// writer's own layout puts newlines and spaces in the text, and an untitled
// string (a description block, whose own descriptions quote and escape the
// strings they show) keeps its line breaks.
#pragma once

#include "VXStore/VXStoreBase.h"

#include "Kelvane/KRString.h"
#include "Ostrabase/RZMutableAttributedString.h"

#include <optional>
#include <string>
#include <string_view>

// What escaping does with line breaks and tabs: a text's own layout keeps
// them (the rendering of a whole dump), text that stands inside one line
// escapes them (a value, a name, a path).
enum class VXLineBreaks : uint8_t { escaped, kept };

// Appends text with every control character escaped as \xNN (C0 and DEL)
// or \u{NNNN} (U+0080 to U+009F, the C1 controls); with kept, newline and
// tab are appended as they are. The one escaping of dumps and of the
// command-line tool's text output.
KR_EXPORT void vx_appendEscapedText(std::string& out, std::string_view text, VXLineBreaks breaks);
// The text with its control characters, line breaks too, escaped.
KR_EXPORT std::string vx_escapedText(std::string_view text);
// The same for a string: itself when nothing needs escaping (retained), else
// a new string. Null for null.
KR_EXPORT kr::Ref<KRStringRef> vx_copyEscapedString(KRStringRef text);

class _VXVisualizer;  // the dump's visualizer; a writer only keeps it for the dump code

KR_EXTERN_C_BEGIN

// The attribute names of a dump's text.
KR_EXPORT extern const KRStringRef _VXVisualizerNumericValueAttributeName;     // a number: the raw value
KR_EXPORT extern const KRStringRef _VXVisualizerForegroundColorAttributeName;  // a number: 0xRRGGBB
KR_EXPORT extern const KRStringRef _VXVisualizerBackgroundColorAttributeName;  // a number: 0xRRGGBB
KR_EXPORT extern const KRStringRef _VXVisualizerTitleAttributeName;            // a string: the field's title
KR_EXPORT extern const KRStringRef _VXVisualizerValueAttributeName;            // a string: the field's title
// A number: the table identifier in the high 32 bits, the unit in the low.
KR_EXPORT extern const KRStringRef _VXVisualizerUnitReferenceAttributeName;
KR_EXPORT extern const KRStringRef _VXVisualizerLinkAttributeName;             // a URL
KR_EXPORT extern const KRStringRef _VXVisualizerFixedWidthFontAttributeName;   // true

KR_EXTERN_C_END

namespace VXStore2 {

class KR_EXPORT AttributedStringWriter {
 public:
  // Colours are 0xRRGGBB.
  using Colour = uint32_t;
  static constexpr Colour kWarningTextColour = 0xFFFFFF;
  static constexpr Colour kWarningBackgroundColour = 0xC00000;
  static constexpr int kTitleColumn = 28;
  static constexpr int kSeparatorWidth = 80;

  // Appends to text; store may be null (values that need it are then
  // missing). A null text gets a new empty one.
  AttributedStringWriter(VXStoreRef store, RZMutableAttributedString* text);
  AttributedStringWriter(const AttributedStringWriter&) = default;
  AttributedStringWriter& operator=(const AttributedStringWriter&) = default;
  virtual ~AttributedStringWriter();

  VXStoreRef store() const noexcept { return store_.get(); }
  RZMutableAttributedString* text() const noexcept { return text_.get(); }

  void setVisualizer(_VXVisualizer* visualizer) noexcept { visualizer_ = visualizer; }
  _VXVisualizer* getVisualizer() const noexcept { return visualizer_; }
  void setElidesEmptyValues(bool elides) noexcept { elidesEmptyValues_ = elides; }
  bool elidesEmptyValues() const noexcept { return elidesEmptyValues_; }
  void setInsertsNewlines(bool inserts) noexcept { insertsNewlines_ = inserts; }
  bool insertsNewlines() const noexcept { return insertsNewlines_; }

  // ---- Fields. A null title writes the value alone. ----
  void string(KRStringRef text);
  void string(KRStringRef title, KRStringRef value);
  // A value made by link() or any other attributed text.
  void string(KRStringRef title, const RZMutableAttributedString* value);
  void string(KRStringRef title, VXStringID value);
  // The printf grammar with %@ (Kelvane's); an attributed %@ argument keeps
  // its attributes unless a width or precision changed its text.
  void format(KRStringRef title, KRStringRef format, ...);
  void number(KRStringRef title, KRNumberRef number);
  void timestamp(KRStringRef title, double secondsSinceReferenceDate);
  void fourCharCode(KRStringRef title, uint32_t code);
  void stringArray(KRStringRef title, VXArrayID array);
  void stringArray(KRStringRef title, const VXStringID* strings, size_t count);
  // Strings, attributed strings and other objects (by their descriptions).
  void array(KRStringRef title, KRArrayRef values);
  // Appended unchanged.
  void attributedString(const RZMutableAttributedString* text);

  // ---- References, as values for string(), format() and array(). Unit 0
  // and a null URL give an empty value. ----
  kr::Ref<RZMutableAttributedString> link(VXStoreTableID table, VXStoreUnitID unit, KRStringRef text) const;
  kr::Ref<RZMutableAttributedString> link(KRURLRef url, KRStringRef text) const;
  void childUnit(KRStringRef title, VXStoreTableID table, VXStoreUnitID unit);

  // ---- Flag groups: begin, members, end; the group is written by
  // endFlags (a begin closes an open group first). Members outside a group
  // are ignored. ----
  void beginFlags(KRStringRef title, uint64_t value);
  void beginBitfieldFlags(KRStringRef title);
  // In a value group: name when value & mask is not 0. In a bit-field
  // group: name when mask (the member's bit) is 1.
  void flag(uint64_t mask, KRStringRef name, std::optional<Colour> colour = std::nullopt);
  // name when value & mask is 0 (in a bit-field group: when mask is 0).
  void missingFlag(uint64_t mask, KRStringRef name, std::optional<Colour> colour = std::nullopt);
  void endFlags();

  // ---- Scopes: what block writes (through this writer or any other over
  // the same text) carries the attribute. ----
  void withWarningColors(VXBlock<void()> block);
  void withTextColor(Colour colour, VXBlock<void()> block);
  void withTextAndBackgroundColor(Colour text, Colour background, VXBlock<void()> block);
  void withAppliedAttribute(KRStringRef name, KRTypeRef value, VXBlock<void()> block);
  void withReferenceToUnit(VXStoreTableID table, VXStoreUnitID unit, VXBlock<void()> block);

  void separator(UniChar character, KRStringRef title);
  static kr::Ref<RZMutableAttributedString> Separator(UniChar character, KRStringRef title);

 private:
  struct FlagGroup {
    kr::Ref<KRStringRef> title;
    uint64_t value;
    bool bitfield;
    kr::Ref<RZMutableAttributedString> members;
  };

  // Writes one field: the title, the padding and the value, with the marks.
  void field(KRStringRef title, const RZMutableAttributedString* value);
  void plainField(KRStringRef title, KRStringRef value);
  void member(KRStringRef name, std::optional<Colour> colour);
  void list(KRStringRef title, const std::vector<kr::Ref<RZMutableAttributedString>>& items);
  kr::Ref<RZMutableAttributedString> missingString(VXStringID string) const;
  kr::Ref<RZMutableAttributedString> stringValue(VXStringID string) const;
  // Sets name to value over [start, end of text) without its final
  // newlines, wherever the name is not set yet.
  void applyFrom(KRIndex start, KRStringRef name, KRTypeRef value);
  void newline();

  kr::Ref<VXStoreRef> store_;
  kr::Ref<RZMutableAttributedString> text_;
  _VXVisualizer* visualizer_ = nullptr;
  bool elidesEmptyValues_ = false;
  bool insertsNewlines_ = true;
  std::optional<FlagGroup> group_;
};

}  // namespace VXStore2
