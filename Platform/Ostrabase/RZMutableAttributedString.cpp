// Attributed strings: UTF-8 text and a list of runs, each the UTF-16 index
// and byte offset where it begins and its sorted attributes.
#include "Ostrabase/RZMutableAttributedString.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

#include <algorithm>
#include <cstdio>

// Holds text as UTF-8 with a running UTF-16 length, plus a run list that maps UTF-16 indexes to
// byte offsets and attributes. Appends add text and extend or add runs; addAttribute splits runs
// at the edges of its range, edits the runs between and merges equal neighbours again. Lookups and
// enumerations find their first run by binary search and walk on from there. The code relies on
// the first run starting at 0, on starts rising strictly, and on neighbouring runs having
// different attributes. A non-empty text has at least one run, and an empty text has none.
RZ_REGISTER_CLASS(RZMutableAttributedString, RZObject);

namespace {

using Attributes = std::vector<std::pair<kr::Ref<KRStringRef>, kr::Ref<KRTypeRef>>>;

// The bytes and UTF-16 units of the UTF-8 sequence that begins with lead.
size_t sequenceBytes(unsigned char lead) noexcept { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The pointer test comes first so that two nulls, meaning the attribute is absent on both sides,
// count as equal and KREqual never sees a null.
bool sameValue(KRTypeRef a, KRTypeRef b) noexcept { return a == b || (a && b && KREqual(a, b)); }

// Comparing pair by pair works only because both lists are sorted by name. Lists of different
// sizes compare unequal.
bool sameAttributes(const Attributes& a, const Attributes& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first->utf8() == y.first->utf8() && sameValue(x.second.get(), y.second.get());
  });
}

// Returns a borrowed pointer that the attribute list keeps alive, or null when the name is absent.
KRTypeRef valueOf(const Attributes& attributes, std::string_view name) noexcept {
  auto it = std::lower_bound(attributes.begin(), attributes.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first->utf8() < n; });
  return it != attributes.end() && it->first->utf8() == name ? it->second.get() : nullptr;
}

// A null value removes the name. Otherwise the value replaces the old one or goes in at the lower
// bound, which keeps the list sorted for valueOf and sameAttributes.
void setValue(Attributes& attributes, KRStringRef name, KRTypeRef value) {
  auto it = std::lower_bound(attributes.begin(), attributes.end(), name->utf8(),
                             [](const auto& entry, std::string_view n) { return entry.first->utf8() < n; });
  const bool present = it != attributes.end() && it->first->utf8() == name->utf8();
  if (!value) {
    if (present) attributes.erase(it);
  } else if (present) {
    it->second = kr::Ref<KRTypeRef>(value);
  } else {
    attributes.insert(it, {kr::Ref<KRStringRef>(name), kr::Ref<KRTypeRef>(value)});
  }
}

// Converts a dictionary to a sorted list. A null dictionary gives an empty list, and keys that are
// null or not strings are skipped.
Attributes attributesOf(KRDictionaryRef dictionary) {
  Attributes attributes;
  const KRIndex count = dictionary ? KRDictionaryGetCount(dictionary) : 0;
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i)
    if (keys[size_t(i)] && KRGetTypeID(keys[size_t(i)]) == KRStringGetTypeID())
      setValue(attributes, static_cast<KRStringRef>(keys[size_t(i)]), values[size_t(i)]);
  return attributes;
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // The cast matters where char is signed: the bytes of a multi-byte UTF-8 sequence would be
        // negative, pass this test and be escaped. With it they are copied unchanged, while byte
        // 0x01 becomes \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex;
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

kr::Ref<RZMutableAttributedString> RZMutableAttributedString::create() {
  return kr::Ref<RZMutableAttributedString>::adopt(new RZMutableAttributedString());
}

kr::Ref<RZMutableAttributedString> RZMutableAttributedString::createWithString(KRStringRef text,
                                                                               KRDictionaryRef attributes) {
  kr::Ref<RZMutableAttributedString> result = create();
  result->appendString(text, attributes);
  return result;
}

kr::Ref<KRStringRef> RZMutableAttributedString::string() const { return kr::makeString(text_); }

// The length must be the UTF-16 length of text, since run starts and length_ are counted from it.
// Text whose attributes equal those of the last run just lengthens that run, because a run's end
// is implied by the next start or by the end of the text.
void RZMutableAttributedString::append(std::string_view text, KRIndex length, Attributes attributes) {
  if (text.empty()) return;
  if (runs_.empty() || !sameAttributes(runs_.back().attributes, attributes))
    runs_.push_back(Run{length_, text_.size(), std::move(attributes)});
  text_.append(text);
  length_ += length;
}

void RZMutableAttributedString::appendString(KRStringRef text, KRDictionaryRef attributes) {
  if (text) append(text->utf8(), text->length(), attributesOf(attributes));
}

void RZMutableAttributedString::appendAttributedString(const RZMutableAttributedString* other) {
  if (!other || other->runs_.empty()) return;
  // Appending to itself reads a copy of what was there before.
  const std::string text = other->text_;
  // The runs are copied too, because append can grow runs_ and move its elements while this loop
  // is still reading them.
  const std::vector<Run> runs = other->runs_;
  const KRIndex length = other->length_;
  for (size_t i = 0; i < runs.size(); ++i) {
    const size_t endByte = i + 1 < runs.size() ? runs[i + 1].byte : text.size();
    const KRIndex end = i + 1 < runs.size() ? runs[i + 1].start : length;
    // Going through append lets the first piece join this string's last run when their attributes
    // match.
    append(std::string_view(text).substr(runs[i].byte, endByte - runs[i].byte), end - runs[i].start,
           runs[i].attributes);
  }
}

// Finds the first run that starts after index and steps back one. With starts 0, 5 and 9, index 5
// gives run 1. There must be at least one run and index must not be negative, or the subtraction
// would wrap.
size_t RZMutableAttributedString::runAt(KRIndex index) const noexcept {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index, [](KRIndex i, const Run& r) { return i < r.start; });
  return size_t(it - runs_.begin()) - 1;
}

// Walks whole UTF-8 sequences from the start of the run, so the cost depends on the run's length
// and not on the text's. A four-byte sequence counts as two UTF-16 units. For one ASCII letter
// followed by a four-byte character and another letter, index 3 gives byte 5, while index 2 falls
// inside the pair: the walk jumps from 1 to 3 and npos is returned.
size_t RZMutableAttributedString::byteOffset(KRIndex index) const noexcept {
  if (index == length_) return text_.size();
  const Run& run = runs_[runAt(index)];
  KRIndex at = run.start;
  size_t byte = run.byte;
  while (at < index) {
    const size_t n = sequenceBytes(static_cast<unsigned char>(text_[byte]));
    at += n == 4 ? 2 : 1;
    byte += n;
  }
  return at == index ? byte : std::string::npos;
}

// Makes a run begin at index by inserting a copy of the covering run behind it. The two then have
// equal attributes, which breaks the rule for neighbours until mergeRuns is called. The ends of
// the text need no split.
void RZMutableAttributedString::splitAt(KRIndex index, size_t byte) {
  if (index <= 0 || index >= length_) return;
  const size_t run = runAt(index);
  if (runs_[run].start == index) return;
  Run copy{index, byte, runs_[run].attributes};
  runs_.insert(runs_.begin() + std::ptrdiff_t(run + 1), std::move(copy));
}

void RZMutableAttributedString::mergeRuns(size_t first, size_t last) {
  // Only the changed runs and their two neighbours can have become equal to
  // the run before them: the rest of the list stays as it is, so that
  // attributes added near the end of a long text cost what they cover.
  if (runs_.empty()) return;
  // Widens the span by one run on each side. If runs start at 0, 5 and 8 and the middle one loses
  // its only attribute while the others have none, first and last are both 1, runs 0 to 2 are
  // compared, and one run starting at 0 remains.
  const size_t from = first > 0 ? first - 1 : 0;
  const size_t to = std::min(last + 1, runs_.size() - 1);
  size_t kept = from;
  for (size_t i = from + 1; i <= to; ++i) {
    if (sameAttributes(runs_[kept].attributes, runs_[i].attributes)) continue;
    // Kept runs are moved down over dropped ones. The index test avoids moving a run onto itself.
    if (++kept != i) runs_[kept] = std::move(runs_[i]);
  }
  runs_.erase(runs_.begin() + std::ptrdiff_t(kept + 1), runs_.begin() + std::ptrdiff_t(to + 1));
}

// The length is compared with what is left after location, so the sum cannot overflow. Both ends
// must also fall between characters: a range that cuts a surrogate pair is rejected.
bool RZMutableAttributedString::validRange(KRRange range) const noexcept {
  return range.location >= 0 && range.length >= 0 && range.location <= length_ &&
         range.length <= length_ - range.location && byteOffset(range.location) != std::string::npos &&
         byteOffset(range.location + range.length) != std::string::npos;
}

void RZMutableAttributedString::addAttribute(KRStringRef name, KRTypeRef value, KRRange range) {
  if (!name || range.length == 0 || !validRange(range)) return;
  const KRIndex end = range.location + range.length;
  // The second split looks up its run afresh, since the first may have shifted the indexes. Byte
  // offsets are unaffected, because splitting does not change the text.
  splitAt(range.location, byteOffset(range.location));
  splitAt(end, byteOffset(end));
  const size_t first = runAt(range.location);
  size_t last = first;
  for (size_t run = first; run < runs_.size() && runs_[run].start < end; ++run) {
    setValue(runs_[run].attributes, name, value);
    last = run;
  }
  mergeRuns(first, last);
}

// Returns a borrowed value, or null when the attribute is absent or the index is out of range.
// Only the range tells these apart: an index outside the text leaves it at kKRNotFound.
KRTypeRef RZMutableAttributedString::attribute(KRStringRef name, KRIndex index, KRRange* effectiveRange) const {
  if (effectiveRange) *effectiveRange = KRRangeMake(kKRNotFound, 0);
  if (!name || index < 0 || index >= length_) return nullptr;
  const size_t run = runAt(index);
  KRTypeRef value = valueOf(runs_[run].attributes, name->utf8());
  if (effectiveRange) {
    // Neighbouring runs may share this value and differ in another attribute, so the range grows
    // both ways. If 0 to 3 has a font and 3 to 6 has the same font and a colour, asking for the
    // font at 1 gives location 0, length 6.
    size_t first = run, last = run;
    while (first > 0 && sameValue(valueOf(runs_[first - 1].attributes, name->utf8()), value)) --first;
    while (last + 1 < runs_.size() && sameValue(valueOf(runs_[last + 1].attributes, name->utf8()), value)) ++last;
    *effectiveRange = KRRangeMake(runs_[first].start, runEnd(last) - runs_[first].start);
  }
  return value;
}

// An index outside the text gives null, while a run without attributes gives an empty dictionary.
// One run is already the longest effective range, since neighbours differ.
kr::Ref<KRDictionaryRef> RZMutableAttributedString::attributes(KRIndex index, KRRange* effectiveRange) const {
  if (effectiveRange) *effectiveRange = KRRangeMake(kKRNotFound, 0);
  if (index < 0 || index >= length_) return nullptr;
  const size_t run = runAt(index);
  std::vector<const void*> keys, values;
  for (const auto& [name, value] : runs_[run].attributes) {
    keys.push_back(name.get());
    values.push_back(value.get());
  }
  if (effectiveRange) *effectiveRange = KRRangeMake(runs_[run].start, runEnd(run) - runs_[run].start);
  return kr::adopt(KRDictionaryCreate(nullptr, keys.data(), values.data(), KRIndex(keys.size()),
                                      &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

void RZMutableAttributedString::enumerateAttribute(
    KRStringRef name, KRRange range, const std::function<void(KRTypeRef value, KRRange range, bool* stop)>& block) const {
  if (!name || !block || range.length == 0 || !validRange(range)) return;
  const KRIndex end = range.location + range.length;
  KRIndex from = range.location;
  bool stop = false;
  // Consecutive runs with the same value are reported as one call, and stretches without the
  // attribute are reported with a null value. The first and last ranges are clipped to the
  // requested one.
  for (size_t run = runAt(from); run < runs_.size() && runs_[run].start < end && !stop;) {
    KRTypeRef value = valueOf(runs_[run].attributes, name->utf8());
    size_t last = run;
    while (last + 1 < runs_.size() && runs_[last + 1].start < end &&
           sameValue(valueOf(runs_[last + 1].attributes, name->utf8()), value))
      ++last;
    const KRIndex to = std::min(runEnd(last), end);
    block(value, KRRangeMake(from, to - from), &stop);
    from = to;
    run = last + 1;
  }
}

void RZMutableAttributedString::enumerateAttributes(
    KRRange range,
    const std::function<void(KRStringRef name, KRTypeRef value, KRRange range, bool* stop)>& block) const {
  if (!block || range.length == 0 || !validRange(range)) return;
  const KRIndex end = range.location + range.length;
  bool stop = false;
  for (size_t run = runAt(range.location); run < runs_.size() && runs_[run].start < end && !stop; ++run) {
    const KRIndex from = std::max(runs_[run].start, range.location);
    const KRIndex to = std::min(runEnd(run), end);
    // The block is called once per attribute, so a run without attributes produces no call. It
    // must not edit this string, because the loop is iterating over the run's own list.
    for (const auto& [name, value] : runs_[run].attributes) {
      block(name.get(), value.get(), KRRangeMake(from, to - from), &stop);
      if (stop) break;
    }
  }
}

bool RZMutableAttributedString::equals(const kr::Object& other) const noexcept {
  const auto* o = rz::cast<RZMutableAttributedString>(&other);
  if (!o) return false;
  if (o == this) return true;
  // Comparing run by run is enough because equal neighbours are always merged, so equal content
  // has equal starts. Byte offsets follow from the text and the starts.
  return text_ == o->text_ && std::equal(runs_.begin(), runs_.end(), o->runs_.begin(), o->runs_.end(),
                                         [](const Run& a, const Run& b) {
                                           return a.start == b.start && sameAttributes(a.attributes, b.attributes);
                                         });
}

// The reference is handed to the caller, who must release or adopt it.
KRStringRef RZMutableAttributedString::copyDescription() const { return string().leak(); }

KRStringRef RZMutableAttributedString::copyDebugDescription() const {
  std::string out;
  for (size_t run = 0; run < runs_.size(); ++run) {
    const size_t endByte = run + 1 < runs_.size() ? runs_[run + 1].byte : text_.size();
    char range[64];
    // Each run is printed on its own line as its start and length in UTF-16 units, the escaped
    // text, then its name and value pairs.
    std::snprintf(range, sizeof range, "{%ld, %ld} \"", static_cast<long>(runs_[run].start),
                  static_cast<long>(runEnd(run) - runs_[run].start));
    out += range;
    appendEscaped(out, std::string_view(text_).substr(runs_[run].byte, endByte - runs_[run].byte));
    out += '"';
    for (const auto& [name, value] : runs_[run].attributes) {
      kr::Ref<KRStringRef> description = rz::description(static_cast<const kr::Object*>(value.get()));
      out += ' ';
      out += name->utf8();
      out += " = ";
      appendEscaped(out, kr::utf8(description.get()));
      out += ';';
    }
    out += '\n';
  }
  return kr::makeString(out).leak();
}

// The result is a separate object of this same class, so later edits to the original do not reach
// it.
kr::Ref<const RZObject> RZMutableAttributedString::copy() const { return mutableCopy(); }

kr::Ref<RZObject> RZMutableAttributedString::mutableCopy() const {
  kr::Ref<RZMutableAttributedString> copy = create();
  copy->text_ = text_;
  copy->length_ = length_;
  copy->runs_ = runs_;
  return copy;
}
