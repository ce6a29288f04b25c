// Matching a bundle's localizations to preferred languages: preferences
// parsed with ICU into tables of folded tag texts, bundle localizations
// ranked by probing those tables.
#include "Kelvane/KRBundleLocalizations.h"

#include "Kelvane/KRLazyICU.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"

namespace kr {

namespace {

// Makes case and the choice of "_" or "-" irrelevant: "zh_Hant" and "ZH-hant" both become
// "zh-hant". Table texts and the localizations looked up must both go through it.
constexpr char fold(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return char(c - 'A' + 'a');
  return c == '_' ? '-' : c;
}

constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;
// Works byte by byte, so the running value after any prefix is that prefix's own hash; rank()
// depends on this. The cast keeps bytes above 0x7f from being sign-extended.
constexpr uint64_t hashStep(uint64_t h, char c) noexcept { return (h ^ uint8_t(c)) * 0x100000001b3ULL; }

uint64_t hashOf(std::string_view folded) noexcept {
  uint64_t h = kHashSeed;
  for (char c : folded) h = hashStep(h, c);
  return h;
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// The parts of a preference that ICU can parse as a language tag.
struct ParsedTag {
  std::string language, script, region;  // as written (after canonicalization)
  std::string likelyScript;               // the script, or the likely one
  std::string canonicalTag;               // the canonical BCP 47 form
};

// Lets ICU fill in the missing subtags and reads the script from the result: "zh-TW" gives "Hant",
// "en" gives "Latn". An ICU failure gives an empty string.
std::string likelyScriptOf(const char* localeID) {
  std::array<char, ULOC_FULLNAME_CAPACITY> maximized{};
  std::array<char, ULOC_SCRIPT_CAPACITY> script{};
  UErrorCode error = U_ZERO_ERROR;
  uloc_addLikelySubtags(localeID, maximized.data(), int32_t(maximized.size()), &error);
  if (U_FAILURE(error)) return {};
  uloc_getScript(maximized.data(), script.data(), int32_t(script.size()), &error);
  return U_SUCCESS(error) ? std::string(script.data()) : std::string();
}

std::optional<ParsedTag> parse(const std::string& tag) {
  if (tag.empty() || tag.size() > LocalizationPreferences::kMaxTagLength) return std::nullopt;
  std::array<char, ULOC_FULLNAME_CAPACITY> id{}, canonical{};
  int32_t parsed = 0;
  UErrorCode error = U_ZERO_ERROR;
  uloc_forLanguageTag(tag.c_str(), id.data(), int32_t(id.size()), &parsed, &error);
  // ICU stops at the first ill-formed subtag and reports how far it got. Requiring the full length
  // rejects such a tag instead of accepting its leading part.
  if (U_FAILURE(error) || parsed != int32_t(tag.size())) return std::nullopt;
  uloc_canonicalize(id.data(), canonical.data(), int32_t(canonical.size()), &error);
  if (U_FAILURE(error)) return std::nullopt;

  ParsedTag out;
  std::array<char, ULOC_FULLNAME_CAPACITY> part{};
  uloc_getLanguage(canonical.data(), part.data(), int32_t(part.size()), &error);
  out.language = part.data();
  part.fill(0);
  uloc_getScript(canonical.data(), part.data(), int32_t(part.size()), &error);
  out.script = part.data();
  part.fill(0);
  uloc_getCountry(canonical.data(), part.data(), int32_t(part.size()), &error);
  out.region = part.data();
  part.fill(0);
  uloc_toLanguageTag(canonical.data(), part.data(), int32_t(part.size()), false, &error);
  out.canonicalTag = part.data();
  // ICU calls do nothing once the error passed in is a failure, so this one check covers the calls
  // since the last one.
  if (U_FAILURE(error) || out.language.empty() || out.language == "und") return std::nullopt;
  out.likelyScript = out.script.empty() ? likelyScriptOf(canonical.data()) : out.script;
  return out;
}

// Skipping empty subtags keeps the hyphens single: "zh", "" and "TW" give "zh-tw".
std::string join(std::initializer_list<std::string_view> subtags) {
  std::string out;
  for (std::string_view s : subtags) {
    if (s.empty()) continue;
    if (!out.empty()) out += '-';
    out += s;
  }
  return folded(out);
}

}  // namespace

// Files each preference under the spellings that may match it, closer ones with lower ranks.
// "en-GB" at index 0 puts "en-gb" and "en-latn-gb" at 0, "en-latn" at 1 and "en" at 2 into the
// tags, then "en-latn" and "en" at 3 into the siblings, where rank() finds relatives such as
// "en-US".
LocalizationPreferences::LocalizationPreferences(std::span<const std::string_view> preferences) {
  std::vector<std::pair<std::string, uint32_t>> tags, siblings;
  for (size_t index = 0; index < preferences.size(); ++index) {
    const std::string_view preference = preferences[index];
    preferences_.emplace_back(preference);
    // The offsets below reach 3, so kRanksPerPreference has to stay above 3 for a weak match of
    // one preference to come before an exact match of the next.
    const uint32_t base = uint32_t(index) * kRanksPerPreference;
    const std::string text = folded(preference);
    // Added before parsing, so a preference that ICU rejects can still match a localization of the
    // same name.
    tags.emplace_back(text, base);
    const std::optional<ParsedTag> tag = parse(text);
    if (!tag) continue;
    const std::string& l = tag->language;
    const std::string& s = tag->likelyScript;
    const std::string& r = tag->region;
    tags.emplace_back(folded(tag->canonicalTag), base);
    if (!r.empty()) {
      tags.emplace_back(join({l, s, r}), base);
      // "zh-Hant-TW" is also written "zh-TW" when that is what it means.
      if (!tag->script.empty() && likelyScriptOf(join({l, r}).c_str()) == s) tags.emplace_back(join({l, r}), base);
      tags.emplace_back(join({l, s}), base + 1);
    }
    // The bare language stands for the preference only when it is normally written in the same
    // script: "zh" implies Hans, so "zh-Hant-TW" does not add it. If neither side has a script,
    // the empty texts are equal and the language is added.
    const bool languageWritesScript = likelyScriptOf(l.c_str()) == s;
    if (languageWritesScript) tags.emplace_back(folded(l), base + 2);
    siblings.emplace_back(join({l, s}), base + 3);
    if (languageWritesScript) siblings.emplace_back(folded(l), base + 3);
  }
  auto build = [this](std::vector<Slot>& table, const std::vector<std::pair<std::string, uint32_t>>& entries) {
    // A power of two suits the probe mask, and doubling leaves at least half the slots empty, so
    // probes end. Five entries give 16 slots; none gives 8.
    size_t capacity = 8;
    while (capacity < entries.size() * 2) capacity *= 2;
    table.assign(capacity, Slot{0, kNoMatch, 0});
    for (const auto& [text, rank] : entries) add(table, text, rank);
  };
  build(tags_, tags);
  build(siblings_, siblings);
}

void LocalizationPreferences::add(std::vector<Slot>& table, std::string_view folded, uint32_t rank) {
  if (folded.empty() || folded.size() > kMaxTagLength) return;
  const unsigned bit = prefixBit(folded[0], folded.size() > 1 ? folded[1] : '\0');
  prefixes_[bit / 64] |= uint64_t(1) << (bit % 64);
  const uint64_t hash = hashOf(folded);
  const size_t mask = table.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    Slot& slot = table[i];
    if (slot.text == 0) {
      texts_.emplace_back(folded);
      // The slot holds the index in texts_ plus one, hence the size after the append; 0 stays free
      // to mean an empty slot.
      slot = Slot{hash, rank, uint32_t(texts_.size())};
      return;
    }
    if (slot.hash == hash && texts_[slot.text - 1] == folded) {
      // Spellings can coincide, and the best rank wins: the preference "en" adds its text at base
      // and again at base + 2, and it stays at base.
      slot.rank = std::min(slot.rank, rank);
      return;
    }
  }
}

// The hash must be that of the folded text. Without a match only an empty slot ends the loop,
// which the sizing in the constructor provides.
uint32_t LocalizationPreferences::find(const std::vector<Slot>& table, std::string_view folded,
                                       uint64_t hash) const noexcept {
  const size_t mask = table.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = table[i];
    if (slot.text == 0) return kNoMatch;
    if (slot.hash == hash && texts_[slot.text - 1] == folded) return slot.rank;
  }
}

// Takes the better of two look-ups, the lower rank being better. With "en-GB" as first preference,
// "en_US" misses the tags, but its language "en" is among the siblings, so the result is 3.
uint32_t LocalizationPreferences::rank(std::string_view localization) const noexcept {
  if (localization.empty() || localization.size() > kMaxTagLength) return kNoMatch;
  // Every text of either table begins with its preference's first two
  // characters: most localizations are turned away here.
  const unsigned bit = prefixBit(fold(localization[0]), localization.size() > 1 ? fold(localization[1]) : '\0');
  if (!(prefixes_[bit / 64] >> (bit % 64) & 1)) return kNoMatch;
  // One pass folds the text and hashes it, keeping the hashes of its first
  // one and two subtags (the hash is built byte by byte).
  std::array<char, kMaxTagLength> buffer;
  uint64_t hash = kHashSeed, hashOfLanguage = 0, hashOfTwo = 0;
  size_t first = 0, second = 0;
  for (size_t i = 0; i < localization.size(); ++i) {
    const char c = fold(localization[i]);
    buffer[i] = c;
    if (c == '-' && !first) {
      first = i;
      // Saved before the hyphen is mixed in, so it equals hashOf() of the language alone.
      hashOfLanguage = hash;
    } else if (c == '-' && !second) {
      second = i;
      hashOfTwo = hash;
    }
    hash = hashStep(hash, c);
  }
  const std::string_view text(buffer.data(), localization.size());
  const uint32_t same = find(tags_, text, hash);
  // Siblings are found by language and, when the tag writes one, script.
  if (!first) return std::min(same, find(siblings_, text, hash));
  const size_t end = second ? second : text.size();
  const std::string_view subtag = text.substr(first + 1, end - first - 1);
  // Four letters mean a script, while a variant such as "1996" has digits: "zh-hant-hk" is looked
  // up as "zh-hant", but "de-1996" as "de".
  const bool isScript =
      subtag.size() == 4 && std::all_of(subtag.begin(), subtag.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const uint32_t sibling = isScript ? find(siblings_, text.substr(0, end), second ? hashOfTwo : hash)
                                    : find(siblings_, text.substr(0, first), hashOfLanguage);
  return std::min(same, sibling);
}

bool LocalizationPreferences::isBase(std::string_view tag) noexcept {
  return tag.size() == 4 && fold(tag[0]) == 'b' && fold(tag[1]) == 'a' && fold(tag[2]) == 's' && fold(tag[3]) == 'e';
}

// Insertion sort: few entries match, and ties keep the bundle's order.
void LocalizationPreferences::sortRanked(std::span<uint64_t> entries) noexcept {
  for (size_t i = 1; i < entries.size(); ++i) {
    const uint64_t entry = entries[i];
    size_t j = i;
    for (; j > 0 && entries[j - 1] > entry; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

std::shared_ptr<const LocalizationPreferences> LocalizationPreferences::forPreferences(KRArrayRef preferences) {
  const KRIndex count = preferences ? KRArrayGetCount(preferences) : 0;
  auto textAt = [&](KRIndex i) -> std::optional<std::string_view> {
    KRTypeRef value = KRArrayGetValueAtIndex(preferences, i);
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return std::nullopt;
    return utf8(static_cast<KRStringRef>(value));
  };
  // Whether the list was parsed into p: compared in place, so that asking
  // again with the same list allocates nothing.
  auto same = [&](const LocalizationPreferences& p) {
    size_t matched = 0;
    for (KRIndex i = 0; i < count; ++i) {
      const std::optional<std::string_view> text = textAt(i);
      if (!text) continue;
      if (matched == p.preferenceCount() || p.preference(matched) != *text) return false;
      ++matched;
    }
    return matched == p.preferenceCount();
  };
  // The last few lists asked for: most processes ask with one list only.
  // Never destroyed: a thread may still ask while the process exits.
  static std::mutex& lock = *new std::mutex;
  static auto& cache = *new std::array<std::shared_ptr<const LocalizationPreferences>, 4>();
  static size_t next = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& entry : cache)
      if (entry && same(*entry)) return entry;
  }
  std::vector<std::string_view> texts;
  for (KRIndex i = 0; i < count; ++i)
    if (const std::optional<std::string_view> text = textAt(i)) texts.push_back(*text);
  auto made = std::make_shared<const LocalizationPreferences>(texts);
  std::lock_guard<std::mutex> hold(lock);
  cache[next] = made;
  next = (next + 1) % cache.size();
  return made;
}

}  // namespace kr

KRArrayRef KRBundleCopyLocalizationsForPreferences(KRArrayRef locArray, KRArrayRef prefArray) {
  if (!locArray) return nullptr;
  std::vector<KRStringRef> localizations;
  for (KRIndex i = 0, n = KRArrayGetCount(locArray); i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(locArray, i);
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) localizations.push_back(static_cast<KRStringRef>(value));
  }
  std::vector<uint64_t> order(localizations.size());
  const uint32_t count = kr::LocalizationPreferences::forPreferences(prefArray)->order(
      uint32_t(localizations.size()), [&](uint32_t i) { return kr::utf8(localizations[i]); }, order);
  std::vector<const void*> result;
  for (uint32_t i = 0; i < count; ++i) {
    // The low 32 bits are the index into localizations, which holds only the strings of locArray;
    // the cast drops the upper half.
    KRStringRef name = localizations[uint32_t(order[i])];
    // A name the bundle lists twice is answered once.
    if (std::none_of(result.begin(), result.end(), [&](const void* seen) {
          return KREqual(seen, name);
        }))
      result.push_back(name);
  }
  return KRArrayCreate(nullptr, result.data(), KRIndex(result.size()), &kKRTypeArrayCallBacks);
}
