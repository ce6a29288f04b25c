// KRBundleLocalizations.h — which of a bundle's localizations serve a list of
// preferred languages, best first.
//
// The matching rules, for each preferred language in order:
//   1. the same tag: equal after case folding with "_" and "-" taken alike,
//      or equal to the preference's canonical form or to the form with its
//      likely script filled in (ICU's likely subtags: "zh-TW" is
//      "zh-Hant-TW", "en-US" is "en-Latn-US");
//   2. the preference with its region dropped ("zh-Hant" for "zh-TW"), then
//      with its script dropped too ("de" for "de-CH"), an ancestor counting
//      only when it writes the preference's script: "zh" (Simplified) never
//      serves "zh-TW", "sr" (Cyrillic) never serves "sr-Latn";
//   3. a sibling: another region of the same language and script ("en-US"
//      for "en-GB").
// A localization matched by an earlier preference comes before every match of
// a later one; within one preference the rules rank in that order, and ties
// keep the bundle's order. Localizations that match nothing are left out.
// When nothing matches at all, the answer is the development localization:
// "Base" when the bundle lists it (in any case), else the first one listed,
// so a bundle with localizations always answers one.
//
// Preferences are parsed with ICU once per distinct list (a small cache);
// bundle localizations are read as text only, so ranking one is a hash probe
// or two over its bytes: no allocation, no ICU call. A preference that is not
// a language tag matches only by the same text.
//
// Every function is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

// The localizations of locArray (strings; other elements are skipped) that
// serve prefArray (strings; NULL or empty: no preference), best first; a new
// array (owned). NULL for a NULL locArray.
KR_EXPORT KRArrayRef KRBundleCopyLocalizationsForPreferences(KRArrayRef locArray, KRArrayRef prefArray);

KR_EXTERN_C_END

namespace kr {

// A parsed list of preferred languages: the texts that serve each one, by
// rank. Immutable once made; shared between threads.
class KR_EXPORT LocalizationPreferences {
 public:
  // Ranks: lower is better. A rank is the preference's position times
  // kRanksPerPreference plus the rule's tier (0 same tag, 1 region dropped,
  // 2 script dropped, 3 sibling).
  static constexpr uint32_t kRanksPerPreference = 4;
  static constexpr uint32_t kNoMatch = UINT32_MAX;
  // Tags longer than this never match (no language tag is this long).
  static constexpr size_t kMaxTagLength = 64;

  explicit LocalizationPreferences(std::span<const std::string_view> preferences);

  // The preferences of the array (its strings, in order), made once per
  // distinct list and kept for later calls; null preferences are the empty
  // list.
  static std::shared_ptr<const LocalizationPreferences> forPreferences(KRArrayRef preferences);

  // The best rank of a bundle localization, or kNoMatch. No allocation.
  uint32_t rank(std::string_view localization) const noexcept;

  // Orders count localizations (tagAt(i) gives the i-th one's text) into
  // order: each entry's low 32 bits are an index, best first; the number of
  // entries written is returned (at least 1 when count is not 0: the
  // development localization when nothing matched). order must hold count
  // entries.
  template <class TagAt>
  uint32_t order(uint32_t count, TagAt&& tagAt, std::span<uint64_t> order) const noexcept {
    uint32_t matched = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t r = rank(tagAt(i));
      if (r != kNoMatch) order[matched++] = uint64_t(r) << 32 | i;
    }
    if (matched == 0) {
      if (count == 0) return 0;
      uint32_t development = 0;
      for (uint32_t i = 0; i < count; ++i)
        if (isBase(tagAt(i))) {
          development = i;
          break;
        }
      order[0] = development;
      return 1;
    }
    sortRanked(order.first(matched));
    return matched;
  }

  size_t preferenceCount() const noexcept { return preferences_.size(); }
  const std::string& preference(size_t i) const noexcept { return preferences_[i]; }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t rank;
    uint32_t text;  // index into texts_ + 1; 0: empty slot
  };

  // The bit of the prefix filter for a text's first two folded characters.
  static unsigned prefixBit(char first, char second) noexcept {
    return (unsigned(uint8_t(first)) * 31u + unsigned(uint8_t(second))) & 255u;
  }
  static bool isBase(std::string_view tag) noexcept;
  static void sortRanked(std::span<uint64_t> entries) noexcept;
  void add(std::vector<Slot>& table, std::string_view folded, uint32_t rank);
  uint32_t find(const std::vector<Slot>& table, std::string_view folded, uint64_t hash) const noexcept;

  std::vector<std::string> preferences_;
  std::vector<std::string> texts_;  // folded texts of both tables
  std::vector<Slot> tags_;          // same tag and ancestors
  std::vector<Slot> siblings_;      // language and script of a sibling
  std::array<uint64_t, 4> prefixes_{};  // the first two characters of every text in the tables
};

}  // namespace kr
