// The visualizer: per-table functions with the store's fallback, the
// standard functions of the store's own tables, the reading of fields from a
// description by the writer's marks, and the attributed-text operations of
// dumps (writing to a stream, predicate ranges, substrings).
#include "VXStore/VXVisualizer.h"

#include <unistd.h>

#include <cinttypes>
#include <string>

#include "Kelvane/KRNumber.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXAttributedStringWriter.h"
#include "VXStore/VXStoreDebugDescription.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "VXTextIndexes.h"

RZ_REGISTER_CLASS(_VXVisualizer, RZObject);

namespace {

using Text = kr::Ref<RZMutableAttributedString>;

using vx::byteOfIndex;

// The range counts UTF-16 units, the cut is made in bytes. For "é=1" the range at 1 of length 1
// becomes bytes 2 to 3 and gives "=". A range past the end is cut short there.
kr::Ref<KRStringRef> substring(const RZMutableAttributedString* text, KRRange range) {
  const std::string_view all = text->utf8();
  const size_t from = byteOfIndex(all, range.location);
  const size_t to = byteOfIndex(all, range.location + range.length);
  return kr::makeString(all.substr(from, to - from));
}

Text fixedWidth(KRStringRef text) {
  Text out = RZMutableAttributedString::createWithString(text);
  out->addAttribute(_VXVisualizerFixedWidthFontAttributeName, kKRBooleanTrue, KRRangeMake(0, out->length()));
  return out;
}

// The standard functions of the store's own tables.
void addStandardFunctions(_VXVisualizer* visualizer, VXStoreRef store) {
  // In the catalog table a unit is itself a table, so the unit's ID is passed where a table ID is
  // expected. The functions capture nothing and take the store from the visualizer they are called
  // with.
  _VXVisualizerTableFunctions catalog;
  catalog.setGetDescription([](_VXVisualizer* v, VXStoreTableID, VXStoreUnitID table) -> Text {
    VXStoreRef s = v->store();
    kr::Ref<KRStringRef> name = kr::adopt(_VXStoreCopyTableName(s, table));
    if (!name) return nullptr;
    uint32_t count = 0;
    // The number is found by visiting every unit, so a description costs more the larger the table
    // is.
    _VXStoreEnumerateUnits(s, table, [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
    Text out = RZMutableAttributedString::create();
    VXStore2::AttributedStringWriter writer(s, out.get());
    writer.string(KRSTR("Table"), name.get());
    writer.format(KRSTR("ID"), KRSTR("0x%" PRIx32), table);
    writer.number(KRSTR("Units"), kr::adopt(_KRNumberCreateWithUInt64(nullptr, count)).get());
    return out;
  });
  visualizer->setFunctionsForTable(catalog, _VXStoreGetCatalogTable(store));

  _VXVisualizerTableFunctions strings;
  // Gives null for an ID that is not a live string.
  strings.setGetSummary([](_VXVisualizer* v, VXStoreTableID, VXStoreUnitID unit) {
    return kr::adopt(_VXStringCopyKRString(v->store(), unit));
  });
  strings.setGetDescription([](_VXVisualizer* v, VXStoreTableID, VXStoreUnitID unit) -> Text {
    kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(v->store(), unit));
    if (!text) return nullptr;
    Text out = RZMutableAttributedString::create();
    VXStore2::AttributedStringWriter(v->store(), out.get()).string(KRSTR("String"), text.get());
    return out;
  });
  visualizer->setFunctionsForTable(strings, _VXStoreGetStringTable(store));

  _VXVisualizerTableFunctions arrays;
  arrays.setGetDescription([](_VXVisualizer* v, VXStoreTableID, VXStoreUnitID unit) -> Text {
    VXStoreRef s = v->store();
    const uint32_t count = _VXArrayGetCount(s, unit);
    std::string values;
    for (uint32_t i = 0; i < count; ++i) {
      // The longest piece, ", 0xffffffff", has 12 characters and a NUL, so 16 bytes are enough.
      char one[16];
      std::snprintf(one, sizeof one, "%s0x%" PRIx32, i ? ", " : "", _VXArrayGetValueAtIndex(s, unit, i));
      values += one;
    }
    Text out = RZMutableAttributedString::create();
    VXStore2::AttributedStringWriter writer(s, out.get());
    writer.number(KRSTR("Count"), kr::adopt(_KRNumberCreateWithUInt64(nullptr, count)).get());
    writer.string(KRSTR("Values"), kr::makeString(values).get());
    return out;
  });
  visualizer->setFunctionsForTable(arrays, _VXStoreGetArrayTable(store));
}

}  // namespace

_VXVisualizer::_VXVisualizer(VXStoreRef store, bool standard)
    : store_(store),
      userInfo_(kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                    &kKRTypeDictionaryValueCallBacks))) {
  // Without the standard functions each table starts on the fallbacks of summaryOfUnit and
  // descriptionOfUnit.
  if (standard && store) addStandardFunctions(this, store);
}

_VXVisualizer::~_VXVisualizer() = default;

kr::Ref<_VXVisualizer> _VXVisualizer::initWithStore(VXStoreRef store) { return initWithStore(store, true); }

kr::Ref<_VXVisualizer> _VXVisualizer::initWithStore(VXStoreRef store, bool useStandardTableFunctions) {
  if (!store) return nullptr;
  return kr::Ref<_VXVisualizer>::adopt(new _VXVisualizer(store, useStandardTableFunctions));
}

// Replaces the table's whole set, standard functions included. A function left unset in the new
// set goes to the fallback, not to the one set before.
void _VXVisualizer::setFunctionsForTable(const _VXVisualizerTableFunctions& functions, VXStoreTableID table) {
  functions_[table] = functions;
}

kr::Ref<KRStringRef> _VXVisualizer::summaryOfUnit(VXStoreUnitID unit, VXStoreTableID table) {
  auto found = functions_.find(table);
  // A function that is set has the last word: a null from it is returned as it is, without trying
  // the fallback. Of the tables without a summary function, only the catalog has a fallback, the
  // table's name.
  if (found != functions_.end() && found->second.getSummary()) return found->second.getSummary()(this, table, unit);
  if (table == _VXStoreGetCatalogTable(store_.get())) return kr::adopt(_VXStoreCopyTableName(store_.get(), unit));
  return nullptr;
}

kr::Ref<RZMutableAttributedString> _VXVisualizer::descriptionOfUnit(VXStoreUnitID unit, VXStoreTableID table) {
  auto found = functions_.find(table);
  if (found != functions_.end() && found->second.getDescription())
    return found->second.getDescription()(this, table, unit);
  // Without a function of its own, a table gets the store's debug description in the fixed-width
  // font, closed by a line break.
  kr::Ref<KRStringRef> text = kr::adopt(_VXStoreCopyDebugDescriptionOfUnit(store_.get(), table, unit, true));
  if (!text) return nullptr;
  Text out = fixedWidth(text.get());
  out->appendString(KRSTR("\n"));
  return out;
}

kr::Ref<const kr::Object> _VXVisualizer::iconOfUnit(VXStoreUnitID unit, VXStoreTableID table) {
  auto found = functions_.find(table);
  if (found != functions_.end() && found->second.getIcon()) return found->second.getIcon()(this, table, unit);
  return nullptr;
}

// Reads the fields back by their attributes and not by parsing the text. All titles are collected
// first, because the search for a value must stop where the next title begins.
void _VXVisualizer::enumerateValuesForTitlesInDescription(
    const RZMutableAttributedString* description,
    const std::function<void(KRStringRef, KRRange, KRStringRef, KRRange, bool*)>& block) {
  if (!description || !block) return;
  const KRRange all = KRRangeMake(0, description->length());
  // The title runs, in order; each field's value follows its title.
  std::vector<std::pair<kr::Ref<KRStringRef>, KRRange>> titles;
  description->enumerateAttribute(_VXVisualizerTitleAttributeName, all, [&](KRTypeRef value, KRRange range, bool*) {
    // Title marks that are not strings are skipped. Each title is held by a reference for as long
    // as the list lives.
    if (value && KRGetTypeID(value) == KRStringGetTypeID())
      titles.emplace_back(kr::Ref<KRStringRef>(static_cast<KRStringRef>(value)), range);
  });
  for (size_t i = 0; i < titles.size(); ++i) {
    const KRRange titleRange = titles[i].second;
    // The last field may reach to the end of the description.
    const KRIndex limit = i + 1 < titles.size() ? titles[i + 1].second.location : description->length();
    KRRange valueRange = KRRangeMake(titleRange.location + titleRange.length, 0);
    bool foundValue = false;
    const KRRange rest = KRRangeMake(valueRange.location, limit - valueRange.location);
    if (rest.length > 0) {
      description->enumerateAttribute(_VXVisualizerValueAttributeName, rest,
                                      [&](KRTypeRef value, KRRange range, bool* stop) {
                                        // A value's mark carries the text of its title, which ties
                                        // the two together. Runs marked for another title are
                                        // passed over, and the first match ends the search.
                                        if (value && KREqual(value, titles[i].first.get())) {
                                          valueRange = range;
                                          foundValue = true;
                                          *stop = true;
                                        }
                                      });
    }
    if (!foundValue) {
      // An empty value: just after the title's padding, where the line ends.
      const std::string_view text = description->utf8();
      // For "Name: " with the title at 0 to 4, the walk starts at 4, passes the colon and the
      // space and reports an empty range at 6. Both counters can step together since these
      // characters are one byte and one UTF-16 unit each.
      KRIndex at = valueRange.location;
      size_t byte = byteOfIndex(text, at);
      while (byte < text.size() && (text[byte] == ':' || text[byte] == ' ')) ++byte, ++at;
      valueRange = KRRangeMake(at, 0);
    }
    bool stop = false;
    // The block runs for every title, with an empty text and a range of length 0 when no value was
    // found.
    block(titles[i].first.get(), titleRange, substring(description, valueRange).get(), valueRange, &stop);
    if (stop) return;
  }
}

// ---- Attributed-text operations ------------------------------------------------------

namespace {

// present tells a missing colour from black, as both give 0. Only numbers count, and bits above
// the low 24 are dropped.
uint32_t colourAt(KRDictionaryRef attributes, KRStringRef name, bool* present) {
  const void* value = attributes ? KRDictionaryGetValue(attributes, name) : nullptr;
  uint64_t colour = 0;
  *present = value && KRGetTypeID(value) == KRNumberGetTypeID() &&
             _KRNumberGetUInt64Value(static_cast<KRNumberRef>(value), &colour);
  return uint32_t(colour & 0xFFFFFF);
}

}  // namespace

bool vx_writeToFileHandle(const RZMutableAttributedString* text, FILE* out) {
  if (!out) return false;
  // Having nothing to write counts as success; only a null stream or a short write gives false.
  if (!text || text->length() == 0) return true;
  // Colours are looked up for a terminal only, so a file or a pipe receives no colour sequences.
  const bool terminal = isatty(fileno(out)) == 1;
  const std::string_view all = text->utf8();
  std::string buffer;
  buffer.reserve(all.size() + 16);
  KRIndex index = 0;
  size_t byte = 0;
  // Each pass takes one run of equal attributes. index and byte move on together, so the slices
  // join without gap or overlap.
  while (index < text->length()) {
    KRRange run{};
    kr::Ref<KRDictionaryRef> attributes = text->attributes(index, &run);
    // An empty run would leave index where it is and the loop would not end.
    if (run.length <= 0) break;
    const KRIndex end = run.location + run.length;
    // The offset is counted from the start of the text each time, so the work grows with runs
    // times length.
    const size_t endByte = byteOfIndex(all, end);
    bool hasForeground = false, hasBackground = false;
    uint32_t foreground = 0, background = 0;
    if (terminal) {
      foreground = colourAt(attributes.get(), _VXVisualizerForegroundColorAttributeName, &hasForeground);
      background = colourAt(attributes.get(), _VXVisualizerBackgroundColorAttributeName, &hasBackground);
    }
    char sequence[32];
    if (hasForeground) {
      // Red, green and blue are taken from the high byte down: 0xFF8000 gives 255;128;0. The
      // longest sequence has 19 characters and a NUL, well within the 32 bytes.
      std::snprintf(sequence, sizeof sequence, "\x1b[38;2;%u;%u;%um", foreground >> 16, (foreground >> 8) & 0xFF,
                    foreground & 0xFF);
      buffer += sequence;
    }
    if (hasBackground) {
      std::snprintf(sequence, sizeof sequence, "\x1b[48;2;%u;%u;%um", background >> 16, (background >> 8) & 0xFF,
                    background & 0xFF);
      buffer += sequence;
    }
    // Only the text goes through the escaping. The colour sequences are added to the buffer
    // directly, as escaping would spoil them.
    vx_appendEscapedText(buffer, all.substr(byte, endByte - byte), VXLineBreaks::kept);
    // Colours are reset after each coloured run, so that a following plain run does not inherit
    // them.
    if (hasForeground || hasBackground) buffer += "\x1b[0m";
    index = end;
    byte = endByte;
  }
  // Everything goes out in one write. The stream is not flushed here, so success means that the
  // stream took the bytes.
  return std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
}

// The predicate sees the plain text without attributes.
std::vector<KRRange> vx_rangesMatchingPredicate(const RZMutableAttributedString* text, const RZPredicate* predicate) {
  if (!text || !predicate) return {};
  kr::Ref<KRStringRef> plain = text->string();
  return predicate->rangesMatchingString(plain.get());
}

// A null text or a range outside it gives an empty text, not null. Negative values are tested
// before the sum is compared with the length.
kr::Ref<RZMutableAttributedString> vx_attributedSubstring(const RZMutableAttributedString* text, KRRange range) {
  if (!text || range.location < 0 || range.length < 0 || range.location + range.length > text->length())
    return RZMutableAttributedString::create();
  Text out = RZMutableAttributedString::createWithString(substring(text, range).get());
  if (range.length == 0) return out;
  text->enumerateAttributes(range, [&](KRStringRef name, KRTypeRef value, KRRange run, bool*) {
    // Runs are counted from the start of the whole text and must be moved to the cut: with a range
    // at 10, a run at 12 lands at 2.
    out->addAttribute(name, value, KRRangeMake(run.location - range.location, run.length));
  });
  return out;
}
