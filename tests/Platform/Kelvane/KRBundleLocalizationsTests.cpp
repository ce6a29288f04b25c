// Matching a bundle's localizations to preferred languages: the rules in
// order, script-aware ancestors, siblings, the development fallback, and the
// in-place ranking that the database's localized strings use.
#include "Kelvane/KRBundleLocalizations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"

namespace {

using Strings = std::vector<std::string>;

// Checks how a bundle's localizations are chosen for a list of preferred languages. Test data is
// written as plain string lists: array() turns them into array objects, matched() runs the
// matching on two of them, and texts() turns the answer back into strings that can be compared.
// The table covers the order of the rules, and the later tests cover lists with foreign entries or
// no list, and the numeric ranks behind the ordering.
kr::Ref<KRArrayRef> array(const Strings& texts) {
  // Keeps the string objects alive while items holds only their raw pointers; without it each
  // string would be released before the array is created.
  std::vector<kr::Ref<KRStringRef>> held;
  std::vector<const void*> items;
  for (const std::string& t : texts) {
    held.push_back(kr::makeString(t));
    items.push_back(held.back().get());
  }
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

Strings texts(KRArrayRef a) {
  Strings out;
  // A null array counts as empty, so a null answer and an empty one look the same here. Tests that
  // care about null compare the raw result instead.
  for (KRIndex i = 0, n = a ? KRArrayGetCount(a) : 0; i < n; ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(a, i))));
  return out;
}

Strings matched(const Strings& bundle, const Strings& preferences) {
  kr::Ref<KRArrayRef> result =
      kr::adopt(KRBundleCopyLocalizationsForPreferences(array(bundle).get(), array(preferences).get()));
  return texts(result.get());
}

// One row of the table. Order counts in all three lists: the bundle's order breaks ties, the
// preferences run from most to least wanted, and expected is compared element by element.
struct Case {
  const char* what;
  Strings bundle;
  Strings preferences;
  Strings expected;
};

TEST(KRBundleLocalizations, OrdersByPreferenceThenRule) {
  // Two rows traced: for zh-TW the likely script is Hant, so zh-Hant serves while zh-Hans and
  // plain zh do not. For en-GB with en-US, fr and en in the bundle, the ancestor en comes first
  // and the sibling en-US second, though the bundle lists them the other way round. The fallback
  // to Base or the first entry is used only when no preference matches at all.
  const Case cases[] = {
      {"same tag", {"en", "fr", "de"}, {"fr"}, {"fr"}},
      {"case and separator do not matter", {"EN_us", "fr"}, {"en-US"}, {"EN_us"}},
      {"earlier preferences win", {"en", "fr", "de"}, {"de", "fr"}, {"de", "fr"}},
      {"region dropped", {"en", "de", "fr"}, {"de-CH"}, {"de"}},
      {"same tag before its ancestor", {"de", "de-CH", "fr"}, {"de-CH"}, {"de-CH", "de"}},
      {"an ancestor of an earlier preference beats a later one's tag", {"fr", "de"}, {"de-AT", "fr"}, {"de", "fr"}},
      {"script dropped", {"zh-Hant", "zh-Hans", "zh"}, {"zh-TW"}, {"zh-Hant"}},
      {"the likely script makes the same tag", {"zh-Hant-TW", "zh"}, {"zh-TW"}, {"zh-Hant-TW"}},
      {"explicit script also written without it", {"zh-TW", "zh-Hans"}, {"zh-Hant-TW"}, {"zh-TW"}},
      {"an ancestor in another script never serves", {"sr", "en"}, {"sr-Latn-RS", "en"}, {"en"}},
      {"the simplified default does not serve traditional", {"zh", "en"}, {"zh-Hant", "en"}, {"en"}},
      {"a sibling region serves after the ancestors", {"en-US", "fr", "en"}, {"en-GB"}, {"en", "en-US"}},
      {"a sibling of the first preference beats a later one's tag", {"pt-BR", "es"}, {"pt-PT", "es"}, {"pt-BR", "es"}},
      {"canonical form of a preference", {"he", "en"}, {"iw"}, {"he"}},
      {"ties keep the bundle's order", {"en-AU", "en-CA"}, {"en-GB"}, {"en-AU", "en-CA"}},
      {"nothing matches: Base", {"fr", "base", "de"}, {"ja"}, {"base"}},
      {"nothing matches: the first listed", {"fr", "de"}, {"ja"}, {"fr"}},
      {"no preferences", {"fr", "de"}, {}, {"fr"}},
      {"a preference that is no tag matches its own text", {"QBDefaultLocalizedValue", "en"},
       {"qbdefaultlocalizedvalue"}, {"QBDefaultLocalizedValue"}},
      {"a name listed twice is answered once", {"fr", "fr", "de"}, {"fr"}, {"fr"}},
      {"no localizations", {}, {"en"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matched(c.bundle, c.preferences), c.expected);
  }
}

TEST(KRBundleLocalizations, SkipsWhatIsNotTextAndAnswersNullForNoList) {
  // Without a bundle list the answer is null, not an empty array.
  EXPECT_EQ(KRBundleCopyLocalizationsForPreferences(nullptr, array({"en"}).get()), nullptr);
  int64_t seven = 7;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seven));
  kr::Ref<KRStringRef> fr = kr::makeString("fr"), en = kr::makeString("en");
  // The number stands first in both lists, so code that took the first element without checking
  // its type would fail in the matching and in the fallback below.
  const void* mixed[] = {number.get(), fr.get(), en.get()};
  kr::Ref<KRArrayRef> bundle = kr::adopt(KRArrayCreate(nullptr, mixed, 3, &kKRTypeArrayCallBacks));
  kr::Ref<KRArrayRef> preferences = kr::adopt(KRArrayCreate(nullptr, mixed, 3, &kKRTypeArrayCallBacks));
  kr::Ref<KRArrayRef> result = kr::adopt(KRBundleCopyLocalizationsForPreferences(bundle.get(), preferences.get()));
  EXPECT_EQ(texts(result.get()), (Strings{"fr", "en"}));
  // With no preference list at all, the development localization.
  result = kr::adopt(KRBundleCopyLocalizationsForPreferences(bundle.get(), nullptr));
  EXPECT_EQ(texts(result.get()), (Strings{"fr"}));
}

// A lower rank is a better match, and each preference has its own block of kRanksPerPreference
// ranks. For de-CH the same tag gets 0, the ancestor de gets 2 and the sibling de-AT gets 3. The
// second preference, en, starts at one full block, so even the weakest match for de-CH comes
// before it.
TEST(KRBundleLocalizations, RanksInPlaceAndSharesParsedLists) {
  auto preferences = kr::LocalizationPreferences::forPreferences(array({"de-CH", "en"}).get());
  using P = kr::LocalizationPreferences;
  EXPECT_EQ(preferences->rank("de_ch"), 0u);
  EXPECT_EQ(preferences->rank("de"), 2u);
  EXPECT_EQ(preferences->rank("de-AT"), 3u);
  EXPECT_EQ(preferences->rank("EN"), P::kRanksPerPreference);
  EXPECT_EQ(preferences->rank("fr"), P::kNoMatch);
  EXPECT_EQ(preferences->rank(""), P::kNoMatch);
  // One character over the longest accepted tag, so the name is answered with no match.
  EXPECT_EQ(preferences->rank(std::string(P::kMaxTagLength + 1, 'd')), P::kNoMatch);
  // An equal list (another array) is parsed once.
  EXPECT_EQ(kr::LocalizationPreferences::forPreferences(array({"de-CH", "en"}).get()), preferences);
  // The shorter list is a prefix of the first one, yet it must get an object of its own.
  EXPECT_NE(kr::LocalizationPreferences::forPreferences(array({"de-CH"}).get()), preferences);
}

}  // namespace
