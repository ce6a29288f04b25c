// Localized and canonical strings: the two forms a dictionary is stored in,
// picking a value for preferred localizations (with and without markers),
// all localizations, damaged units, removal that gives back every string and
// array, canonical strings found by their text, and the dumps of both.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "DumpText.h"
#include "ScopedHooks.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "Support/LogCapture.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBLocalization.h"
#include "tables/QBLocalizedStringServices.h"
#include "tables/QBURLPropertyServices.h"

namespace {

using kr::Ref;
using Quaybell::CanonicalString;
using Quaybell::LocalizedString;
using qbtest::logged;

// The string localizer's stand-in for a missing localization.
KRStringRef placeholder() { return KRSTR("5C0E1A2B-MISSING-LOCALIZATION"); }

// While an object of this type lives, the string localizer's placeholder is the one defined above,
// so storing code can recognise it among a dictionary's values.
struct PlaceholderInstalled {
  PlaceholderInstalled() {
    Quaybell::URLPropertyServices fakes;
    fakes._QBStringLocalizer_missingLocalizationPlaceholder = &placeholder;
    hooks.emplace(fakes);
  }
  // Optional because the hooks are built from a filled-in set of fakes, which exists only once the
  // constructor body runs.
  std::optional<qbtest::ScopedHooks<Quaybell::URLPropertyServices>> hooks;
};

// A readable mark for the case tables; dictionary() swaps it for the real placeholder, and it is
// never stored itself.
constexpr const char* kMissing = "<placeholder>";
using Entries = std::vector<std::pair<std::string, std::string>>;

// A dictionary in the order given; kMissing stands for the placeholder.
Ref<KRDictionaryRef> dictionary(const Entries& entries) {
  // Insertion order matters to the callers: the storing test expects names in the order they were
  // added here, with the reserved key last when it was not given.
  Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) {
    Ref<KRStringRef> k = kr::makeString(key);
    // The placeholder goes in as the same string object the hook returns, so it is recognised
    // whether compared by identity or by text.
    Ref<KRStringRef> v = value == kMissing ? Ref<KRStringRef>(placeholder()) : kr::makeString(value);
    KRDictionarySetValue(d.get(), k.get(), v.get());
  }
  return d;
}

Ref<KRArrayRef> strings(std::initializer_list<const char*> texts) {
  // Owns the strings while items holds bare pointers to them; the finished array keeps its own
  // references, so these may be dropped on return.
  std::vector<Ref<KRStringRef>> held;
  std::vector<const void*> items;
  for (const char* t : texts) {
    held.push_back(kr::makeString(t));
    items.push_back(held.back().get());
  }
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

// A null string gets a text of its own, so that the tables can tell it from an empty one.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

std::vector<std::string> texts(KRArrayRef a) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = a ? KRArrayGetCount(a) : 0; i < n; ++i)
    out.push_back(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(a, i))));
  return out;
}

// Copies into a sorted map, so comparisons do not depend on the dictionary's order. A null
// dictionary gives an empty map.
std::map<std::string, std::string> entries(KRDictionaryRef d) {
  std::map<std::string, std::string> out;
  const KRIndex n = d ? KRDictionaryGetCount(d) : 0;
  std::vector<KRTypeRef> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  // Fills two parallel arrays, where keys[i] belongs to values[i]; skipped when there is nothing
  // to fetch.
  if (n) KRDictionaryGetKeysAndValues(d, keys.data(), values.data());
  for (size_t i = 0; i < keys.size(); ++i)
    out[text(static_cast<KRStringRef>(keys[i]))] = text(static_cast<KRStringRef>(values[i]));
  return out;
}

class LocalizedStrings : public ::testing::Test {
 protected:
  // Declared ahead of the database, so the placeholder is in place before the store is made and is
  // withdrawn only after the store is gone.
  PlaceholderInstalled placeholder_;
  tablestest::ScratchDatabase db_;
  VXStoreTableID table_ = db_.schema().localizedStringTable;

  // Everything a unit may own: strings and arrays.
  std::pair<uint32_t, uint32_t> owned() const {
    // Tests take this pair before and after an operation; equal pairs mean that no string or array
    // was left behind or released by mistake.
    return {db_.unitCount(_VXStoreGetStringTable(db_.store())), db_.unitCount(_VXStoreGetArrayTable(db_.store()))};
  }
  _QBLocalizedStringID add(const Entries& e, const char* defaultValue) {
    Ref<KRStringRef> d = defaultValue ? kr::makeString(defaultValue) : nullptr;
    // An empty list is passed as no dictionary at all. The temporary dictionary lives until the
    // full call has returned, so the bare pointer stays valid.
    return LocalizedString::Add(db_, e.empty() ? nullptr : dictionary(e).get(), d.get());
  }
  // A copy: adding units may move the store.
  LocalizedString unit(_QBLocalizedStringID id) {
    const LocalizedString* data = LocalizedString::Get(db_, id);
    EXPECT_NE(data, nullptr);
    // A fatal assertion cannot be used in a function that returns a value, so a missing unit is
    // recorded as a failure and the test goes on with a zeroed one.
    return data ? *data : LocalizedString{0, 0, 0};
  }
  std::vector<std::string> storedTexts(VXArrayID array) const {
    std::vector<Ref<KRStringRef>> values;
    Boolean hadNull = false;
    // Keeps null entries in their places, so values still line up with names; text() shows them as
    // "(null)". The hadNull answer is needed for the call but not looked at.
    _QBDatabaseGetStringArrayWithNullValues(db_, array, &values, &hadNull);
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(text(v.get()));
    return out;
  }
};

TEST_F(LocalizedStrings, StoresTheSingleFormWhenEveryValueIsTheSame) {
  // With {en, fr, de} all "Mail" and the default "Mail", one name and one value are kept, the name
  // being the first, "en". Once a text differs, two parallel lists are stored, and the reserved
  // key is appended unless the dictionary already has it: en and fr with a default make three
  // entries.
  struct Case {
    const char* what;
    Entries dictionary;
    const char* defaultValue;
    bool stored;
    uint32_t flags;
    std::vector<std::string> names;   // list form: the stored names; single form: the one name
    std::vector<std::string> values;  // list form: the stored values ("(null)" for a null entry)
  } cases[] = {
      {"one text in every language", {{"en", "Mail"}, {"fr", "Mail"}, {"de", "Mail"}}, "Mail", true,
       LocalizedString::kFlagAllValuesEqual, {"en"}, {"Mail"}},
      {"only a default value", {}, "Mail", true,
       LocalizedString::kFlagAllValuesEqual | LocalizedString::kFlagDefaultOnly, {"QBDefaultLocalizedValue"}, {"Mail"}},
      {"the reserved key alone", {{"QBDefaultLocalizedValue", "Mail"}}, nullptr, true,
       LocalizedString::kFlagAllValuesEqual | LocalizedString::kFlagDefaultOnly, {"QBDefaultLocalizedValue"}, {"Mail"}},
      {"texts that differ", {{"en", "Mail"}, {"fr", "Courrier"}}, "Mail", true, 0,
       {"en", "fr", "QBDefaultLocalizedValue"}, {"Mail", "Courrier", "Mail"}},
      {"no default: the reserved key's entry is null", {{"en", "Mail"}, {"fr", "Courrier"}}, nullptr, true, 0,
       {"en", "fr", "QBDefaultLocalizedValue"}, {"Mail", "Courrier", "(null)"}},
      {"a placeholder is a null entry", {{"en", kMissing}, {"fr", "Courrier"}}, "Mail", true, 0,
       {"en", "fr", "QBDefaultLocalizedValue"}, {"(null)", "Courrier", "Mail"}},
      {"the dictionary's own default wins", {{"QBDefaultLocalizedValue", "Own"}, {"en", "Mail"}}, "Given", true, 0,
       {"QBDefaultLocalizedValue", "en"}, {"Own", "Mail"}},
      {"nothing at all", {}, nullptr, false, 0, {}, {}},
      {"only placeholders and no default", {{"en", kMissing}, {"fr", kMissing}}, nullptr, false, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before adding, so it serves both outcomes: a refused input must leave the counts
    // alone, and a stored one must return to them after removal.
    const auto before = owned();
    const _QBLocalizedStringID id = add(c.dictionary, c.defaultValue);
    ASSERT_EQ(id != 0, c.stored);
    if (!c.stored) {
      EXPECT_EQ(owned(), before) << "nothing is left behind";
      continue;
    }
    const LocalizedString u = unit(id);
    EXPECT_EQ(u.flags, c.flags);
    // The form has to be known before the references are read: in the single form both fields
    // refer to strings, in the list form to arrays.
    if (u.isSingleForm()) {
      EXPECT_EQ(db_.text(u.localizations), c.names.front());
      EXPECT_EQ(db_.text(u.values), c.values.front());
    } else {
      EXPECT_EQ(storedTexts(u.localizations), c.names);
      EXPECT_EQ(storedTexts(u.values), c.values);
    }
    // The names come back as an array in either form; the single form gives an array of one.
    Ref<KRArrayRef> locs = u.getBundleLocs(db_);
    EXPECT_EQ(texts(locs.get()), c.names);
    LocalizedString::Remove(db_, id);
    EXPECT_EQ(LocalizedString::Get(db_, id), nullptr);
    EXPECT_EQ(owned(), before) << "removal gives back every string and array";
  }
  // Neither id names a unit here, and the call must simply return.
  LocalizedString::Remove(db_, 0);
  LocalizedString::Remove(db_, 0x7FFC);  // missing units change nothing
}

TEST_F(LocalizedStrings, PicksTheValueOfTheBestMatchingLocalization) {
  // Each entry sets up a different answer: "fr" is present but empty, "de" is a stored null,
  // "de-CH" has its own text beside that null, and "Base" serves languages that match nothing.
  const _QBLocalizedStringID id = add({{"en", "Hello"},
                                       {"fr", ""},
                                       {"de", kMissing},
                                       {"de-CH", "Gruezi"},
                                       {"ja", "Konnichiwa"},
                                       {"Base", "Base hello"}},
                                      "Default");
  const LocalizedString u = unit(id);
  // The marked text is the plain one plus a suffix showing where it came from: one suffix for a
  // matched localization, another for the default. For {fr, ja} the empty "fr" is skipped and "ja"
  // answers; for {de, ja} the null "de" stops the search, so the default is used and "ja" is not
  // reached. "de-AT" has no entry and falls to "de", with the same result.
  struct Case {
    const char* what;
    Ref<KRArrayRef> preferred;
    const char* plain;
    const char* marked;
  } cases[] = {
      {"a language of its own", strings({"ja"}), "Konnichiwa", "Konnichiwa\u2747\uFE0F"},
      {"an empty value lets the next language answer", strings({"fr", "ja"}), "Konnichiwa", "Konnichiwa\u2747\uFE0F"},
      {"a null value ends the search", strings({"de", "ja"}), "Default", "Default\U0001F534"},
      {"the region's own value first", strings({"de-CH"}), "Gruezi", "Gruezi\u2747\uFE0F"},
      {"the language's null value for another region", strings({"de-AT", "ja"}), "Default", "Default\U0001F534"},
      {"nothing matches: the base localization", strings({"ko"}), "Base hello", "Base hello\u2747\uFE0F"},
      {"the reserved key is passed over", strings({"QBDefaultLocalizedValue"}), "Default", "Default\U0001F534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asked twice, without and with markers, since the marker must add to the text and never
    // change which value is picked.
    EXPECT_EQ(text(u.localizeUnsafely(db_, c.preferred.get(), false).get()), c.plain);
    EXPECT_EQ(text(u.localizeUnsafely(db_, c.preferred.get(), true).get()), c.marked);
  }
  EXPECT_EQ(text(u.getDefaultValueUnsafely(db_, false).get()), "Default");
  EXPECT_EQ(text(u.getDefaultValueUnsafely(db_, true).get()), "Default\U0001F534");
  {
    // Captures the log for this one call only; the table above already checked what value the
    // reserved key leads to.
    Log::CaptureSink sink;
    Ref<KRArrayRef> reserved = strings({"QBDefaultLocalizedValue"});
    (void)u.localizeUnsafely(db_, reserved.get(), false);
    EXPECT_TRUE(logged(sink, "kQBDefaultLocalizedValueKey encountered in matching localizations set."));
  }

  // Japanese is in neither unit, yet both answer "Mail", because a single form has one value for
  // every language. The suffixes tell the two apart: texts that happen to be equal, or nothing but
  // a default.
  const LocalizedString single = unit(add({{"en", "Mail"}, {"fr", "Mail"}}, "Mail"));
  const LocalizedString defaultOnly = unit(add({}, "Mail"));
  Ref<KRArrayRef> ja = strings({"ja"});
  EXPECT_EQ(text(single.localizeUnsafely(db_, ja.get(), false).get()), "Mail");
  EXPECT_EQ(text(single.localizeUnsafely(db_, ja.get(), true).get()), "Mail\U0001F502");
  EXPECT_EQ(text(defaultOnly.localizeUnsafely(db_, ja.get(), true).get()), "Mail\u2734\uFE0F");
  EXPECT_EQ(text(defaultOnly.getDefaultValueUnsafely(db_, true).get()), "Mail\u2734\uFE0F");
}

TEST_F(LocalizedStrings, AllLocalizationsFillNullEntries) {
  const LocalizedString u = unit(add({{"en", "Hello"}, {"de", kMissing}}, "Default"));
  // Both start as true, so reading false afterwards proves that the call wrote them.
  bool defaultOnly = true, allEqual = true;
  Ref<KRDictionaryRef> all = u.getAllUnsafeLocalizations(db_, nullptr, &defaultOnly, &allEqual, false);
  EXPECT_FALSE(defaultOnly);
  EXPECT_FALSE(allEqual);
  using M = std::map<std::string, std::string>;
  // The null "de" entry takes the default's text when no substitute is passed. With "?" passed
  // below, only "de" changes, and the reserved key keeps "Default".
  EXPECT_EQ(entries(all.get()), (M{{"en", "Hello"}, {"de", "Default"}, {"QBDefaultLocalizedValue", "Default"}}));
  all = u.getAllUnsafeLocalizations(db_, KRSTR("?"), nullptr, nullptr, false);
  EXPECT_EQ(entries(all.get()), (M{{"en", "Hello"}, {"de", "?"}, {"QBDefaultLocalizedValue", "Default"}}));
  all = u.getAllUnsafeLocalizations(db_, nullptr, nullptr, nullptr, true);
  // Three markers appear: one for a value of its own, one for a null filled from the default, and
  // a third for the reserved key's entry.
  EXPECT_EQ(entries(all.get()), (M{{"en", "Hello\u2747\uFE0F"},
                                   {"de", "Default\U0001F534"},
                                   {"QBDefaultLocalizedValue", "Default*\uFE0F\u20E3"}}));

  // Without a default, a null entry has nothing to stand in for it.
  const LocalizedString noDefault = unit(add({{"en", "Hello"}, {"de", kMissing}}, nullptr));
  // Both "de" and the reserved key are null here and no substitute is given, so both are left out
  // and only "en" remains.
  EXPECT_EQ(entries(noDefault.getAllUnsafeLocalizations(db_, nullptr, nullptr, nullptr, false).get()),
            (M{{"en", "Hello"}}));

  const LocalizedString single = unit(add({}, "Mail"));
  // The flags still hold false from the first call, so reading true here again proves a write.
  all = single.getAllUnsafeLocalizations(db_, nullptr, &defaultOnly, &allEqual, false);
  EXPECT_TRUE(defaultOnly);
  EXPECT_TRUE(allEqual);
  EXPECT_EQ(entries(all.get()), (M{{"QBDefaultLocalizedValue", "Mail"}}));
}

// Units from a store that another process wrote: whatever their references
// hold, reading answers nil or skips what it cannot read.
TEST_F(LocalizedStrings, DamagedUnitsReadAsLittleAsTheyHold) {
  // Three names against one value: index 0, "en", can be read, while index 1, "fr", and index 2,
  // the reserved key, have nothing behind them.
  Ref<KRArrayRef> names = strings({"en", "fr", "QBDefaultLocalizedValue"});
  Ref<KRArrayRef> shortValues = strings({"Hello"});
  Boolean problem = false;
  const VXArrayID nameArray = _QBDatabaseCreateStringArray(db_, names.get(), false, &problem);
  const VXArrayID valueArray = _QBDatabaseCreateStringArray(db_, shortValues.get(), false, &problem);
  // Put together by hand from two sound arrays, since Add pairs each name with a value and would
  // not make such a unit.
  const LocalizedString mismatched{nameArray, valueArray, 0};
  Ref<KRArrayRef> fr = strings({"fr", "en"});
  // "fr" has no value to read and is passed over; "en" answers.
  Log::CaptureSink sink;
  EXPECT_EQ(text(mismatched.localizeUnsafely(db_, fr.get(), false).get()), "Hello");
  // The message gives the index, the key and the id of the value array, which is why the expected
  // text is built from valueArray.
  EXPECT_TRUE(logged(sink, "Unexpected: could not get value #1 (key fr) from localized name array " +
                               std::to_string(valueArray) + "("));
  // Picking one value still worked above, but the full dictionary is refused as a whole and not
  // returned in part; the default, at index 2, has no value to give.
  EXPECT_EQ(mismatched.getAllUnsafeLocalizations(db_, nullptr, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(mismatched.getDefaultValueUnsafely(db_, false), nullptr);

  const LocalizedString empty{0, 0, 0};
  EXPECT_EQ(empty.localizeUnsafely(db_, fr.get(), false), nullptr);
  EXPECT_EQ(empty.getAllUnsafeLocalizations(db_, nullptr, nullptr, nullptr, false), nullptr);
  // Marked as single form, with a value reference to a string that this store does not hold. The
  // flag sends the reader straight to that reference, which must come back as null.
  const LocalizedString missingSingle{0, 0x7FF0, LocalizedString::kFlagAllValuesEqual};
  EXPECT_EQ(missingSingle.localizeUnsafely(db_, fr.get(), false), nullptr);

  // A unit of another size reads as missing.
  const uint8_t eight[8] = {};
  // Raw bytes are added to the table without going through Add, so Get has to compare the unit's
  // size with the struct before handing out a pointer to it.
  const VXStoreUnitID small = db_.addUnit(table_, eight, sizeof eight);
  ASSERT_NE(small, 0u);
  EXPECT_EQ(LocalizedString::Get(db_, small), nullptr);
  // The canonical string table must make the same check for its own struct.
  const VXStoreUnitID smallCanonical = db_.addUnit(db_.schema().canonicalStringTable, eight, sizeof eight);
  EXPECT_EQ(CanonicalString::Get(db_, smallCanonical), nullptr);
}

TEST_F(LocalizedStrings, CanonicalStringsAreFoundByTheirText) {
  // This count is the baseline for the whole test: for the lookup, for the two refused additions,
  // and for disposal at the end.
  const auto before = owned();
  // Searching must not store the text it looks for, or every miss would leave a string in the
  // database.
  EXPECT_EQ(CanonicalString::Find(db_, KRSTR("Never Stored")), nullptr);
  EXPECT_EQ(owned(), before) << "finding adds no string";
  // Without translations there is nothing worth storing, so the result is id 0, whether the
  // dictionary is null or, as below, empty. The canonical text must not stay behind either.
  EXPECT_EQ(CanonicalString::Add(db_, KRSTR("Library"), nullptr), 0u);
  Ref<KRDictionaryRef> empty = dictionary({});
  EXPECT_EQ(CanonicalString::Add(db_, KRSTR("Library"), empty.get()), 0u);
  EXPECT_EQ(owned(), before);

  const _QBCanonicalStringID library =
      CanonicalString::Add(db_, KRSTR("Library"), dictionary({{"fr", "Bibliothèque"}, {"de", "Library"}}).get());
  const _QBCanonicalStringID music =
      CanonicalString::Add(db_, KRSTR("Music"), dictionary({{"fr", "Musique"}}).get());
  ASSERT_NE(library, 0u);
  ASSERT_NE(music, 0u);
  const CanonicalString* found = CanonicalString::Find(db_, KRSTR("Music"));
  // Compares addresses: the search must lead to the very unit that Add made, not just to one with
  // equal content. Nothing is added while this pointer is in use, as that could move the store.
  ASSERT_EQ(found, CanonicalString::Get(db_, music));
  // The translations are read as an ordinary localized string, so the same picking rules apply,
  // with the canonical text in the place of the default value.
  const LocalizedString translations = found->getLocalizedString();
  Ref<KRArrayRef> fr = strings({"fr"}), ja = strings({"ja"});
  EXPECT_EQ(text(translations.localizeUnsafely(db_, fr.get(), false).get()), "Musique");
  EXPECT_EQ(text(translations.getDefaultValueUnsafely(db_, false).get()), "Music") << "the canonical text is the default";
  EXPECT_EQ(CanonicalString::Find(db_, KRSTR("music")), nullptr) << "texts are compared exactly";
  EXPECT_EQ(CanonicalString::Find(db_, KRSTR("Bibliothèque")), nullptr) << "a translation is no canonical text";

  // Covers the strings and arrays the two units refer to, which is all that owned() counts; it
  // says nothing about the units themselves.
  CanonicalString::Get(db_, library)->dispose(db_);
  CanonicalString::Get(db_, music)->dispose(db_);
  EXPECT_EQ(owned(), before) << "disposing gives back the text and the translations";
}

TEST_F(LocalizedStrings, DumpsShowEveryLocalizationAndTheOddValue) {
  tablestest::Dump dump(db_.get());
  QBContext* context = &dump.context;
  Quaybell::DumpWriter& writer = dump.writer;
  // Three of the four texts are "Preview" and one is "Aperçu", so the dump has an odd value to
  // show; "De" has a capital to take in letter case as well. The unit below is in the single form,
  // and the canonical one has a null translation.
  const _QBLocalizedStringID odd =
      add({{"fr", "Aperçu"}, {"en", "Preview"}, {"De", "Preview"}}, "Preview");
  const _QBLocalizedStringID single = add({{"en", "Mail"}, {"fr", "Mail"}}, "Mail");
  const _QBCanonicalStringID canonical =
      CanonicalString::Add(db_, KRSTR("Library"), dictionary({{"fr", "Bibliothèque"}, {"de", kMissing}}).get());

  // Tables are dumped through these sets of functions, so the test calls them as a dump would
  // instead of calling the classes directly. Neither table supplies a binding.
  const _QBDatabaseTableVisualizationFunctions localized = LocalizedString::GetVisualizationFunctions();
  const _QBDatabaseTableVisualizationFunctions canonicals = CanonicalString::GetVisualizationFunctions();
  EXPECT_EQ(localized.copyBindingForVisualization, nullptr);
  EXPECT_EQ(canonicals.copyBindingForVisualization, nullptr);

  for (VXStoreUnitID unit : {odd, single}) {
    // Separates the units in the golden text, so a mismatch can be traced to one of them.
    writer.separator('-', KRSTR("localized string"));
    EXPECT_TRUE(localized.display(context, table_, unit, writer));
  }
  writer.separator('-', KRSTR("canonical string"));
  EXPECT_TRUE(canonicals.display(context, db_.schema().canonicalStringTable, canonical, writer));
  // A missing unit answers false. These calls come before the written text is compared, so
  // anything they printed would show up as a difference from the golden file.
  EXPECT_FALSE(localized.display(context, table_, 0x7FFC, writer));
  EXPECT_FALSE(canonicals.display(context, db_.schema().canonicalStringTable, 0x7FFC, writer));
  qbtest::expectMatchesGolden(dump.written(), "LocalizedString-display.txt");

  // The summary is handed over to the caller, hence the adopt. A canonical string sums up as its
  // canonical text, and a single-form unit as its one value; a missing unit gives null.
  Ref<KRStringRef> summary = kr::adopt(canonicals.getSummary(context, db_.schema().canonicalStringTable, canonical));
  EXPECT_EQ(text(summary.get()), "Library");
  summary = kr::adopt(localized.getSummary(context, table_, single));
  EXPECT_EQ(text(summary.get()), "Mail");
  EXPECT_EQ(localized.getSummary(context, table_, 0x7FFC), nullptr);
}

// The claim table and the others reach localized strings through their
// contract, which this table installs.
TEST_F(LocalizedStrings, OtherTablesReachThemThroughTheirContract) {
  const _QBLocalizedStringID id = add({{"en", "Mail"}, {"fr", "Mail"}}, "Mail");
  const Quaybell::LocalizedStringServices& services = Quaybell::localizedStringServices();
  // Takes only the database and an id, with no list of preferred languages, and returns a string
  // the caller must release.
  EXPECT_EQ(text(Ref<KRStringRef>::adopt(services.localizeUnsafely(db_, id)).get()), "Mail");
  EXPECT_EQ(services.localizeUnsafely(db_, 0x7FFC), nullptr);
  // Counted after adding, unlike in the tests above, so removal has to bring the number of strings
  // down.
  const auto before = owned();
  services.Remove(db_, id);
  EXPECT_EQ(LocalizedString::Get(db_, id), nullptr);
  EXPECT_LT(owned().first, before.first) << "its strings were released";
}

// Each statement runs in a child process that is expected to end with the given message, so the
// failed requirement does not stop the other tests.
TEST(LocalizedStringsDeathTest, RequireADatabase) {
  EXPECT_DEATH(LocalizedString::Add(nullptr, nullptr, KRSTR("x")), "Invalid parameter not satisfying: db != nil");
  EXPECT_DEATH(CanonicalString::Add(nullptr, KRSTR("x"), nullptr), "db != nil");
  // A real database is needed for the last check: with a null one the call would stop at the
  // database requirement and never show that the canonical text is required too.
  tablestest::ScratchDatabase db;
  EXPECT_DEATH(CanonicalString::Add(db, nullptr, nullptr), "canonical != nil");
}

}  // namespace
