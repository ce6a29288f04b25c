// VXVisualizer.h — the store library's visualizer: for any unit of a store a
// one-line summary, a description (attributed text, as the attributed-text
// writer lays it out) and an icon, through functions registered per table.
//
// What a visualizer guarantees:
// - A table's functions answer for its units; a table without functions, or
//   whose functions lack one of the three, falls back on the store: the
//   summary of a catalog unit is the name of the table it stands for (other
//   units have none), the description is the store's detailed description of
//   the unit's bytes (_VXStoreCopyDebugDescriptionOfUnit) in a fixed-width
//   font, and there is no icon. A description function that answers null
//   makes the description null: the unit is not described.
// - The standard table functions (initWithStore, or useStandardTableFunctions
//   true) describe the store's own tables: a catalog unit as its table's name,
//   unit size and unit count, a string as its text, an array as its values.
//   Without them every table has only the fallback until functions are set.
// - userInfo is a mutable dictionary for the visualizer's owner; the library
//   never reads it.
// - Threads: one thread at a time. The functions run on the thread that asks.
#pragma once

#include <functional>
#include <unordered_map>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZPredicate.h"
#include "VXStore/VXStoreBase.h"

#include <cstdio>
#include <vector>

class _VXVisualizer;

// The functions of one table; each may be empty.
class KR_EXPORT _VXVisualizerTableFunctions {
 public:
  using SummaryBlock = std::function<kr::Ref<KRStringRef>(_VXVisualizer*, VXStoreTableID, VXStoreUnitID)>;
  using DescriptionBlock =
      std::function<kr::Ref<RZMutableAttributedString>(_VXVisualizer*, VXStoreTableID, VXStoreUnitID)>;
  using IconBlock = std::function<kr::Ref<const kr::Object>(_VXVisualizer*, VXStoreTableID, VXStoreUnitID)>;

  void setGetSummary(SummaryBlock block) { summary_ = std::move(block); }
  void setGetDescription(DescriptionBlock block) { description_ = std::move(block); }
  void setGetIcon(IconBlock block) { icon_ = std::move(block); }
  const SummaryBlock& getSummary() const noexcept { return summary_; }
  const DescriptionBlock& getDescription() const noexcept { return description_; }
  const IconBlock& getIcon() const noexcept { return icon_; }

 private:
  SummaryBlock summary_;
  DescriptionBlock description_;
  IconBlock icon_;
};

class KR_EXPORT _VXVisualizer final : public RZObject {
  RZ_DECLARE_CLASS(_VXVisualizer);

  // With the standard table functions.
  static kr::Ref<_VXVisualizer> initWithStore(VXStoreRef store);
  static kr::Ref<_VXVisualizer> initWithStore(VXStoreRef store, bool useStandardTableFunctions);

  VXStoreRef store() const noexcept { return store_.get(); }
  KRMutableDictionaryRef userInfo() const noexcept { return userInfo_.get(); }

  // Replaces the table's functions.
  void setFunctionsForTable(const _VXVisualizerTableFunctions& functions, VXStoreTableID table);
  bool hasFunctionsForTable(VXStoreTableID table) const { return functions_.count(table) != 0; }

  kr::Ref<KRStringRef> summaryOfUnit(VXStoreUnitID unit, VXStoreTableID table);
  kr::Ref<RZMutableAttributedString> descriptionOfUnit(VXStoreUnitID unit, VXStoreTableID table);
  kr::Ref<const kr::Object> iconOfUnit(VXStoreUnitID unit, VXStoreTableID table);

  // Calls block for each titled field of a description, in order: its title,
  // the title's range, the value's text and the value's range (a field whose
  // value is empty has an empty range just after the title), until block
  // sets stop. The fields are found by the writer's title and value marks
  // alone, so any attributed text is read safely.
  static void enumerateValuesForTitlesInDescription(
      const RZMutableAttributedString* description,
      const std::function<void(KRStringRef title, KRRange titleRange, KRStringRef value, KRRange valueRange,
                               bool* stop)>& block);

 private:
  _VXVisualizer(VXStoreRef store, bool standard);
  ~_VXVisualizer() override;

  kr::Ref<VXStoreRef> store_;
  kr::Ref<KRMutableDictionaryRef> userInfo_;
  std::unordered_map<VXStoreTableID, _VXVisualizerTableFunctions> functions_;
};

// The attributed-text operations of dumps.
//
// vx_writeToFileHandle writes the text to a standard I/O stream. Control
// characters other than newline and tab are written escaped (\xNN, and
// \u{NNNN} for U+0080 to U+009F), so no text from a store can send a
// terminal an escape sequence. Only when the stream is a terminal do the
// foreground and background colour attributes become ANSI colour sequences
// (24-bit), each run reset at its end. false when the stream fails.
KR_EXPORT bool vx_writeToFileHandle(const RZMutableAttributedString* text, FILE* out);
// The ranges of the text that the predicate matches (RZPredicate's
// rangesMatchingString over the plain text).
KR_EXPORT std::vector<KRRange> vx_rangesMatchingPredicate(const RZMutableAttributedString* text,
                                                         const RZPredicate* predicate);
// A new attributed string holding range of text with its attributes; empty
// for a range outside the text.
KR_EXPORT kr::Ref<RZMutableAttributedString> vx_attributedSubstring(const RZMutableAttributedString* text,
                                                                   KRRange range);
