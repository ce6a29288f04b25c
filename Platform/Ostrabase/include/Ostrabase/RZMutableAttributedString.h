// RZMutableAttributedString.h — text with attributes over ranges of it: the
// form in which dumps and descriptions carry titles, references, numbers
// and colours along with their text.
//
// What an attributed string guarantees:
// - Its text is valid UTF-8. Lengths, indices and ranges count UTF-16 code
//   units, as Kelvane's strings do; a range whose end falls inside a
//   surrogate pair, or that reaches outside the text, is refused (the call
//   does nothing, a reader answers nothing).
// - Every character carries a set of attributes: pairs of a name (a string)
//   and a value (any core object, retained), each name at most once.
//   Setting a name over a range replaces its value there and leaves every
//   other name alone; appending never changes what is already there.
// - Runs: the text falls into maximal ranges over which the set is the same
//   (names and values compared with KREqual). The readers answer such ranges;
//   enumerating one name merges neighbouring runs whose values for it agree,
//   so a reader sees one range per value, including the ranges without it.
// - Threads: like a mutable string, one thread at a time; copies share
//   nothing but the (immutable or retained) attribute values.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KR_EXPORT RZMutableAttributedString final : public RZObject {
  RZ_DECLARE_CLASS(RZMutableAttributedString);

  static kr::Ref<RZMutableAttributedString> create();
  // The text with the attributes of the dictionary (string keys; others are
  // ignored) over the whole of it; empty for a null text.
  static kr::Ref<RZMutableAttributedString> createWithString(KRStringRef text, KRDictionaryRef attributes = nullptr);

  KRIndex length() const noexcept { return length_; }
  // The text as a new immutable string.
  kr::Ref<KRStringRef> string() const;
  // The text in place, valid until the next change.
  std::string_view utf8() const noexcept { return text_; }

  // Appends text carrying the dictionary's attributes (none when null).
  void appendString(KRStringRef text, KRDictionaryRef attributes = nullptr);
  // Appends another attributed string's text with its attributes.
  void appendAttributedString(const RZMutableAttributedString* other);
  // Sets name to value over range; a null value removes the name there.
  void addAttribute(KRStringRef name, KRTypeRef value, KRRange range);
  void removeAttribute(KRStringRef name, KRRange range) { addAttribute(name, nullptr, range); }

  // The value of name at index (borrowed), or null; effectiveRange, when
  // given, receives the longest range around index with that same value
  // (or without the name), {kKRNotFound, 0} for an index outside the text.
  KRTypeRef attribute(KRStringRef name, KRIndex index, KRRange* effectiveRange) const;
  // The attributes at index as a new dictionary, and the run around it.
  kr::Ref<KRDictionaryRef> attributes(KRIndex index, KRRange* effectiveRange) const;
  // Calls block with each value of name (null where the name is absent) and
  // the range it covers, in order over range, until block sets stop.
  void enumerateAttribute(KRStringRef name, KRRange range,
                          const std::function<void(KRTypeRef value, KRRange range, bool* stop)>& block) const;

  // Calls block with each attribute of each run over range (the run's part
  // of range), in order, until block sets stop.
  void enumerateAttributes(KRRange range,
                           const std::function<void(KRStringRef name, KRTypeRef value, KRRange range, bool* stop)>&
                               block) const;

  // Equal: the same text and the same attributes everywhere.
  bool equals(const kr::Object& other) const noexcept override;
  // The text.
  KRStringRef copyDescription() const override;
  // One line per run: "{location, length} "text" name = value; …" with the
  // run's text escaped (\n, \t, \\, \", other control characters as \xNN).
  KRStringRef copyDebugDescription() const override;
  // There is no immutable variant: both give a new mutable string.
  kr::Ref<const RZObject> copy() const override;
  kr::Ref<RZObject> mutableCopy() const override;

 private:
  using Attributes = std::vector<std::pair<kr::Ref<KRStringRef>, kr::Ref<KRTypeRef>>>;  // sorted by name
  struct Run {
    KRIndex start;  // UTF-16 index
    size_t byte;    // its offset in text_
    Attributes attributes;
  };

  RZMutableAttributedString() noexcept = default;
  ~RZMutableAttributedString() override = default;

  void append(std::string_view text, KRIndex length, Attributes attributes);
  // The index of the run holding index (0 <= index < length_).
  size_t runAt(KRIndex index) const noexcept;
  // The byte offset of a UTF-16 index, or npos inside a surrogate pair.
  size_t byteOffset(KRIndex index) const noexcept;
  // Makes a run begin at index (a boundary byteOffset accepts).
  void splitAt(KRIndex index, size_t byte);
  // Joins neighbours with equal attributes among runs first - 1 … last + 1.
  void mergeRuns(size_t first, size_t last);
  KRIndex runEnd(size_t run) const noexcept { return run + 1 < runs_.size() ? runs_[run + 1].start : length_; }
  bool validRange(KRRange range) const noexcept;

  std::string text_;
  KRIndex length_ = 0;
  std::vector<Run> runs_;  // empty exactly when the text is; runs_[0].start == 0
};
