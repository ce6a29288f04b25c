// Localized-string records over units of a scratch database: the choice of
// a value attached and detached, sanitizing, the default and all values, the
// descriptions, archiving, the factories the type records call, and the
// session-language cache on a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Source/tables/ScratchDatabase.h"
#include "records/QBRecordFactories.h"
#include "records/QBSessionLanguages.h"
#include "tables/QBLocalizedString.h"

namespace {

using Quaybell::LocalizedString;
using Quaybell::Records::LocalizationSources;
using Quaybell::Records::SessionLanguages;

// Makes an array from C++ strings. The vector strings owns the string objects while items holds
// only their bare pointers, so strings has to stay alive until the array is created. An empty
// input gives an empty array, not null, and the choice tests rely on that difference.
kr::Ref<KRArrayRef> list(const std::vector<std::string>& texts) {
  std::vector<kr::Ref<KRStringRef>> strings;
  std::vector<const void*> items;
  for (const std::string& text : texts) strings.push_back(kr::makeString(text));
  for (const auto& s : strings) items.push_back(s.get());
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

// Later pairs overwrite earlier ones with the same key, since each is set in turn. An empty input
// gives an empty dictionary, so addUnit passes null itself when it wants none.
kr::Ref<KRDictionaryRef> dictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The key and value temporaries live until the end of the set call, so the dictionary has to
  // take its own hold on them there.
  for (const auto& [key, value] : entries)
    KRDictionarySetValue(d.get(), kr::makeString(key).get(), kr::makeString(value).get());
  return kr::Ref<KRDictionaryRef>(d.get());
}

// Turns a null string into "<nil>", so a missing value can be compared like text and stays
// distinct from an empty string.
std::string text(KRStringRef string) { return string ? std::string(kr::utf8(string)) : std::string("<nil>"); }
std::string text(const kr::Ref<KRStringRef>& string) { return text(string.get()); }

// ---- The choice of a detached record ------------------------------------------------------

int gSessionAsks = 0;
// Stands in for the session's language lookup and counts its calls, so a test can tell whether the
// choice got as far as asking. It is passed by address, hence the count kept outside it.
kr::Ref<KRArrayRef> sessionFrench() {
  ++gSessionAsks;
  return list({"fr"});
}
// Counts like sessionFrench but answers null, which drives the choice past its last source of
// languages.
kr::Ref<KRArrayRef> sessionNone() {
  ++gSessionAsks;
  return nullptr;
}

TEST(LocalizedStringChoice, DetachedValuesFollowTheChoiceTable) {
  // All three entries have different texts, so the chosen text alone shows which key was used.
  const kr::Ref<KRDictionaryRef> values =
      dictionary({{"en", "Hello"}, {"fr", "Bonjour"}, {"QBDefaultLocalizedValue", "Default"}});
  const kr::Ref<KRArrayRef> missingDe = list({"de"});
  const kr::Ref<KRArrayRef> noneMissing = list({});
  const kr::Ref<KRArrayRef> deEn = list({"de", "en"});
  const kr::Ref<KRArrayRef> fr = list({"fr"});
  const kr::Ref<KRArrayRef> en = list({"en"});
  const kr::Ref<KRArrayRef> empty = list({});
  // Each row pairs the missing bundle languages with the sources to try. A null missing means they
  // were never resolved, while an empty array means they were and none is missing. The rows hold
  // bare pointers into the arrays declared above, which must outlive the table.
  struct Case {
    const char* what;
    KRArrayRef missing;
    LocalizationSources sources;
    const char* expected;
    int sessionAsks;
  };
  // The first three rows share the preferences de, en and differ only in missing. With de listed
  // as missing, the choice stops there and gives "Default" without trying en. With missing null or
  // empty, de has no value and is passed over, so en gives "Hello".
  const Case cases[] = {
      {"a bundle language without a value falls to the default", missingDe.get(), {deEn.get(), nullptr, false, nullptr},
       "Default", 0},
      {"missing localizations not resolved: the keys alone", nullptr, {deEn.get(), nullptr, false, nullptr}, "Hello",
       0},
      {"nothing missing: the next preference", noneMissing.get(), {deEn.get(), nullptr, false, nullptr}, "Hello", 0},
      {"the caller's list before the process's", noneMissing.get(), {fr.get(), en.get(), false, &sessionFrench},
       "Bonjour", 0},
      {"an empty list counts as none", noneMissing.get(), {empty.get(), fr.get(), false, &sessionNone}, "Bonjour", 0},
      {"the daemon itself without a list: the default", noneMissing.get(), {nullptr, nullptr, true, &sessionFrench},
       "Default", 0},
      {"no list: the session's languages", noneMissing.get(), {nullptr, nullptr, false, &sessionFrench}, "Bonjour",
       1},
      {"no session languages: the default", noneMissing.get(), {nullptr, nullptr, false, &sessionNone}, "Default", 1},
  };
  for (const Case& c : cases) {
    // The counter is shared by all rows, so it starts from zero for each one.
    gSessionAsks = 0;
    EXPECT_EQ(text(Quaybell::Records::chooseDetachedLocalizedValue(values.get(), c.missing, c.sources)), c.expected)
        << c.what;
    // The text alone can't show an unneeded request. The session is asked once in the last two
    // rows, where there is no list and the process isn't the daemon; a usable list or the daemon
    // flag keeps the count at 0.
    EXPECT_EQ(gSessionAsks, c.sessionAsks) << c.what;
  }
  // Without a dictionary there is no default to fall back on either, so the result is null even
  // though a preference is given.
  EXPECT_EQ(text(Quaybell::Records::chooseDetachedLocalizedValue(nullptr, noneMissing.get(), {fr.get()})), "<nil>");
}

TEST(LocalizedStringChoice, AValueOfAnotherTypeReadsAsNone) {
  // A forged archive may hold anything under a localization.
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const int64_t number = 7;
  kr::Ref<KRNumberRef> seven = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number));
  KRDictionarySetValue(values.get(), KRSTR("fr"), seven.get());
  KRDictionarySetValue(values.get(), kQBDefaultLocalizedValueKey, KRSTR("Default"));
  const kr::Ref<KRArrayRef> fr = list({"fr"});
  const kr::Ref<KRArrayRef> none = list({});
  // The preferred fr is found but holds the number 7, so it counts as no value and the choice ends
  // at the default entry.
  EXPECT_EQ(text(Quaybell::Records::chooseDetachedLocalizedValue(values.get(), none.get(), {fr.get()})), "Default");
}

// ---- Records over units --------------------------------------------------------------------

class LocalizedStringRecordTest : public ::testing::Test {
 protected:
  // Records reach the database through the context, so this has to run before any record is made.
  void SetUp() override { context_.db = kr::Ref<_QBDatabase>(db_.get()); }

  // Stores one unit and returns its ID. Empty entries become a null dictionary and a null
  // defaultValue a null string, so a test can leave out either part.
  _QBLocalizedStringID addUnit(const std::vector<std::pair<std::string, std::string>>& entries,
                               const char* defaultValue) {
    kr::Ref<KRStringRef> fallback = defaultValue ? kr::makeString(defaultValue) : nullptr;
    // The dictionary is a temporary that lasts until Add returns, which is why its bare pointer
    // can be passed here but not kept in a variable first.
    return LocalizedString::Add(db_.get(), entries.empty() ? nullptr : dictionary(entries).get(), fallback.get());
  }
  // Gives null when the unit doesn't exist, so callers assert the result before using it. The
  // record is handed the address of the fixture's own context.
  kr::Ref<_QBLocalizedStringRecord> record(_QBLocalizedStringID unit) {
    return _QBLocalizedStringRecord::_initWithContext(&context_, unit);
  }

  // Declared before context_, so it is destroyed after it, and the context lets go of its database
  // reference first.
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(LocalizedStringRecordTest, AttachedAndDetachedRecordsChooseTheSameValues) {
  // The default differs from both translations, so falling back by mistake would show up in the
  // text.
  const _QBLocalizedStringID unit = addUnit({{"en", "Hello"}, {"fr", "Bonjour"}}, "Default");
  kr::Ref<_QBLocalizedStringRecord> r = record(unit);
  ASSERT_TRUE(r);
  const kr::Ref<KRArrayRef> fr = list({"fr"});
  // The unit has no en-GB value, so "Hello" shows that a regional preference matches the plain en
  // entry.
  const kr::Ref<KRArrayRef> en = list({"en-GB"});
  EXPECT_EQ(text(r->stringValueWithPreferredLocalizations(fr.get())), "Bonjour");
  EXPECT_EQ(text(r->stringValueWithPreferredLocalizations(en.get())), "Hello");
  EXPECT_EQ(text(r->defaultStringValue()), "Default");

  // From here on the same questions are answered from values held by the record, and the answers
  // must not change.
  r->detach();
  ASSERT_FALSE(r->isAttached());
  // The missing languages have to be captured while detaching, because a detached choice treats an
  // unresolved list differently: it would try the next preference instead of stopping at the
  // default.
  EXPECT_TRUE(r->_hasResolvedPropertyValueForGetter(RZSelector::named("_missingBundleLocs")))
      << "detaching resolves both properties";
  EXPECT_EQ(text(r->stringValueWithPreferredLocalizations(fr.get())), "Bonjour");
  EXPECT_EQ(text(r->stringValueWithPreferredLocalizations(en.get())), "Hello");
  EXPECT_EQ(text(r->defaultStringValue()), "Default");
  kr::Ref<KRDictionaryRef> all = r->allStringValues();
  // Two translations plus the default, which is stored under its own key among them.
  EXPECT_EQ(KRDictionaryGetCount(all.get()), 3);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(all.get(), KRSTR("fr")))), "Bonjour");
}

// The sanitizer must act on each way out of the record: the chosen value, the default and the
// whole dictionary. The embedding literal is written in two pieces because a, b and c are hex
// digits and would otherwise be read as part of the \xAB escape.
TEST_F(LocalizedStringRecordTest, ValuesComeOutSanitized) {
  // An unbalanced right-to-left embedding and a line break, in a value and
  // in the default.
  const std::string embedding = "\xE2\x80\xAB" "abc";  // U+202B
  const _QBLocalizedStringID unit = addUnit({{"en", embedding}}, "two\nlines");
  kr::Ref<_QBLocalizedStringRecord> r = record(unit);
  ASSERT_TRUE(r);
  const kr::Ref<KRArrayRef> en = list({"en"});
  const std::string closed = embedding + "\xE2\x80\xAC";  // U+202C ends it
  // The detach at the end of pass 0 sets up pass 1, so both states run through identical checks.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "detached" : "attached");
    EXPECT_EQ(text(r->stringValueWithPreferredLocalizations(en.get())), closed);
    // The line break is replaced by one question mark, not dropped, so the two words don't run
    // together.
    EXPECT_EQ(text(r->defaultStringValue()), "two?lines");
    kr::Ref<KRDictionaryRef> all = r->allStringValues();
    EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(all.get(), KRSTR("en")))), closed);
    EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(all.get(), kQBDefaultLocalizedValueKey))),
              "two?lines");
    r->detach();
  }
  EXPECT_EQ(text(_QBLocalizedStringRecord::sanitizeString(nullptr)), "<nil>");
}

TEST_F(LocalizedStringRecordTest, ADefaultOnlyUnitHasOneValue) {
  // No entries means a null dictionary in the store, so the single value counted below comes from
  // the default alone.
  const _QBLocalizedStringID unit = addUnit({}, "Only");
  kr::Ref<_QBLocalizedStringRecord> r = record(unit);
  ASSERT_TRUE(r);
  kr::Ref<KRDictionaryRef> all = r->allStringValues();
  ASSERT_EQ(KRDictionaryGetCount(all.get()), 1);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(all.get(), kQBDefaultLocalizedValueKey))), "Only");
}

TEST_F(LocalizedStringRecordTest, MissingUnitsGiveNoRecordAndGoneUnitsNoValue) {
  // Neither ID can name a unit, as nothing has been added yet in this test. Zero must give no
  // record through the factory as well.
  EXPECT_FALSE(record(0));
  EXPECT_FALSE(record(0x4000));
  // The type records create and read localized strings through this table of hooks, which deals in
  // the base QBRecord. Going through it here checks that route as well as the class itself.
  const Quaybell::RecordFactories& factories = Quaybell::Hooks<Quaybell::RecordFactories>::get();
  EXPECT_FALSE(factories.localizedStringRecord(&context_, 0));

  const _QBLocalizedStringID unit = addUnit({{"en", "Hello"}}, "Default");
  kr::Ref<QBRecord> made = factories.localizedStringRecord(&context_, unit);
  ASSERT_TRUE(made);
  EXPECT_EQ(text(factories.localizedStringDefaultValue(made.get())), "Default");
  EXPECT_EQ(KRDictionaryGetCount(factories.localizedStringAllValues(made.get()).get()), 2);
  const kr::Ref<KRArrayRef> en = list({"en"});
  // The downcast holds because the record came from localizedStringRecord; the preferred-language
  // getter belongs to the derived class.
  EXPECT_EQ(text(static_cast<const _QBLocalizedStringRecord*>(made.get())->stringValueWithPreferredLocalizations(
                en.get())),
            "Hello");

  // The unit goes while the record is attached: no value, no crash.
  LocalizedString::Remove(db_.get(), unit);
  EXPECT_EQ(text(static_cast<const _QBLocalizedStringRecord*>(made.get())->stringValueWithPreferredLocalizations(
                en.get())),
            "<nil>");
  EXPECT_EQ(text(factories.localizedStringDefaultValue(made.get())), "<nil>");
}

TEST_F(LocalizedStringRecordTest, DescriptionsAndArchives) {
  const _QBLocalizedStringID unit = addUnit({{"en", "Hello"}}, "Hello");
  kr::Ref<_QBLocalizedStringRecord> r = record(unit);
  ASSERT_TRUE(r);
  char address[32];
  // The debug description contains the object's address, so the expected text has to be built at
  // run time from the same pointer. A 64-bit address with its prefix and terminator takes 19
  // characters, well within 32.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(r.get()));
  EXPECT_EQ(text(kr::adopt(r->copyDebugDescription())),
            std::string("<_QBLocalizedStringRecord ") + address + "> \"Hello\"");
  EXPECT_EQ(text(kr::adopt(r->copyDescription())), "Hello");

  kr::Ref<const RZError> error;
  // The record is archived while still attached, so its values have to be gathered from the
  // database during encoding.
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(r.get(), true, &error);
  ASSERT_TRUE(data);
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBLocalizedStringRecord::staticClass(), data.get(), &error);
  // The assertion prints the unarchiver's error, since a null pointer alone wouldn't say why
  // decoding failed.
  const auto* back = rz::cast<_QBLocalizedStringRecord>(decoded.get());
  ASSERT_TRUE(back) << text(rz::description(error.get()));
  // A decoded record has no database behind it, so the values below can only come from the
  // archive.
  EXPECT_FALSE(back->isAttached());
  const kr::Ref<KRArrayRef> en = list({"en"});
  EXPECT_EQ(text(back->stringValueWithPreferredLocalizations(en.get())), "Hello");
  EXPECT_EQ(text(back->defaultStringValue()), "Hello");
}

// ---- The session-language cache ------------------------------------------------------------

struct FakeDaemon {
  uint64_t now = 1000;
  int asks = 0;
  std::vector<std::pair<kr::Ref<KRArrayRef>, int64_t>> replies;  // list, or error code when null

  // Both callbacks capture this, so the FakeDaemon must outlive the cache and stay at the same
  // address. The tests declare it first for that reason.
  SessionLanguages cache() {
    return SessionLanguages([this] { return now; },
                            [this](kr::Ref<const RZError>* error) -> kr::Ref<KRArrayRef> {
                              // Once the replies run out the last one repeats, so a single entry
                              // can answer ten requests. At least one reply must be set before the
                              // first lookup, or size() - 1 wraps around.
                              const auto& reply = replies[std::min(size_t(asks), replies.size() - 1)];
                              // Advanced after the index is taken, so the first request reads
                              // reply 0.
                              ++asks;
                              if (!reply.first)
                                *error = Quaybell::makeRZError(RZMochrelErrorDomain, reply.second, "fake", 1);
                              return reply.first;
                            });
  }
};

TEST(SessionLanguageCache, AnAnswerIsKeptForTenSeconds) {
  FakeDaemon daemon;
  daemon.replies = {{list({"fr"}), 0}, {list({"de"}), 0}};
  SessionLanguages cache = daemon.cache();
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(cache.languages().get(), 0))), "fr");
  // Lands exactly on the end of the lifetime, which still counts as fresh; one nanosecond more,
  // below, brings the second request and "de".
  daemon.now += SessionLanguages::lifetime();
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(cache.languages().get(), 0))), "fr");
  EXPECT_EQ(daemon.asks, 1) << "two lookups within ten seconds make one request";
  daemon.now += 1;
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(cache.languages().get(), 0))), "de");
  EXPECT_EQ(daemon.asks, 2);
  EXPECT_EQ(SessionLanguages::lifetime(), 10'000'000'000ull) << "machine time is in nanoseconds here";
}

// Only code 4097 leads to another attempt, up to ten in one lookup. Any success or the other code
// tried here, 4099, ends the lookup.
TEST(SessionLanguageCache, InterruptionsAreRetriedAndFailuresKept) {
  struct Case {
    const char* what;
    std::vector<std::pair<kr::Ref<KRArrayRef>, int64_t>> replies;
    bool answered;
    int asks;
  };
  const Case cases[] = {
      {"two interruptions, then an answer", {{nullptr, 4097}, {nullptr, 4097}, {list({"fr"}), 0}}, true, 3},
      {"interrupted every time: ten attempts", {{nullptr, 4097}}, false, 10},
      {"another error ends at once", {{nullptr, 4099}}, false, 1},
  };
  for (const Case& c : cases) {
    // A new daemon and cache for each row, so no stored answer or count carries over.
    FakeDaemon daemon;
    daemon.replies = c.replies;
    SessionLanguages cache = daemon.cache();
    EXPECT_EQ(bool(cache.languages()), c.answered) << c.what;
    EXPECT_EQ(daemon.asks, c.asks) << c.what;
    // No answer is stored too: asked again only after the lifetime.
    (void)cache.languages();
    // The clock hasn't moved since the first lookup, so the count must stay the same even where
    // that lookup ended in null.
    EXPECT_EQ(daemon.asks, c.asks) << c.what;
  }
}

}  // namespace
