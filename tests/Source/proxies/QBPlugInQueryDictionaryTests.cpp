// The query-dictionary language: its string and dictionary helpers, and
// which registered plug-ins each dictionary yields, in which order, through
// the gates of platform, architecture, restriction and the caller's filter;
// unevaluated requirements; equality and archives of the query.
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Ostrabase/RZKeyedArchiver.h"
#include "PluginFixture.h"
#include "Support/LogCapture.h"
#include "base/QBSecureCoding.h"

namespace {

using proxiestest::array;
using proxiestest::dict;
using proxiestest::num;
using proxiestest::Plugin;
using proxiestest::str;
using proxiestest::text;
using proxiestest::value;

// The string made by str() lives only until the end of this statement, so the returned Ref has to
// hold a reference of its own.
kr::Ref<const kr::Object> s(const char* t) { return value(str(t).get()); }
kr::Ref<const kr::Object> b(bool v) { return value(v ? kKRBooleanTrue : kKRBooleanFalse); }

TEST(QueryLanguage, CleaningPatternsForCandidates) {
  // Cleaning turns a pattern into the identifier to look up. A plain name stays as it is and "="
  // is stripped, while "<>" and "?" patterns name no single candidate and give none. A lone "="
  // leaves an empty string, which is not the same as none; an empty pattern gives none.
  const std::pair<const char*, const char*> cases[] = {
      {"", "(none)"},         {"=com.example.a", "com.example.a"}, {"com.example.a", "com.example.a"},
      {"9lives", "9lives"},   {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, {"<>com.example.a", "(none)"},
      {"?JW-IS:x", "(none)"}, {"=", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text(qb_cleanForPluginQuery(str(in).get()).get()), out) << in;
}

TEST(QueryLanguage, PatternOperatorsCompareDigitRunsByValue) {
  struct Case {
    const char* value;
    const char* pattern;
    bool matches;
  };
  // Digit runs compare as numbers: in 10.2 against 10.10 the runs are 2 and 10, so 10.2 is the
  // lower, although the character 2 sorts after 1. "At least" is written "=>". Matching is
  // case-sensitive, and "=" wants the whole string, so "=ab" does not match "abc".
  const Case cases[] = {
      {"10.2", "=>10.10", false}, {"10.2", "<10.10", true}, {"10.10", ">10.2", true},
      {"a", "<>a", false},        {"a", "<>b", true},        {"5", "<=5", true},
      {"6", "<=5", false},        {"5", "=>5", true},        {"5", ">=5", false},  // ">" then "=5"
      {"abc", "abc", true},       {"abc", "=abc", true},     {"abc", "=ab", false},
      {"Abc", "abc", false},      {"x", "?weird", false},
  };
  // The sink has to exist before the loop, because the unknown operator in "?weird" is logged
  // while the pattern is being matched.
  Log::CaptureSink sink;
  for (const Case& c : cases)
    EXPECT_EQ(qb_matchesStringForPluginQuery(str(c.value).get(), str(c.pattern).get()), c.matches)
        << c.value << " against " << c.pattern;
  EXPECT_TRUE(qbtest::logged(sink, "Unrecognized match operator"));
  // An array matches when any string element does; other elements are
  // skipped, and other patterns never match.
  EXPECT_TRUE(qb_matchesForPluginQuery(str("x").get(), array({value(num(1).get()), s("=x")}).get()));
  EXPECT_FALSE(qb_matchesForPluginQuery(str("x").get(), array({value(num(1).get()), s("y")}).get()));
  // A number is not turned into text for the comparison, so the string "1" does not match the
  // number 1.
  EXPECT_FALSE(qb_matchesForPluginQuery(str("1").get(), value(num(1).get()).get()));
}

TEST(QueryLanguage, ParsingCandidatesAndHashingDictionaries) {
  // The three entries cover the shapes a value can take here: a string, an array with usable and
  // unusable elements, and a number. From "many" the number and the "<>c" pattern drop out, which
  // leaves b and d in their given order.
  kr::Ref<KRDictionaryRef> query = dict({{"one", s("=a")},
                                         {"many", array({s("b"), value(num(2).get()), s("<>c"), s("d")})},
                                         {"other", value(num(3).get())}});
  // The cast assumes that the array holds strings only, which the parser ensures by dropping the
  // other elements.
  auto texts = [](KRArrayRef a) {
    std::vector<std::string> out;
    for (KRIndex i = 0; i < KRArrayGetCount(a); ++i) out.push_back(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(a, i))));
    return out;
  };
  EXPECT_EQ(texts(qb_parseQueryForIdentifiers(query.get(), str("one").get()).get()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts(qb_parseQueryForIdentifiers(query.get(), str("many").get()).get()), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(texts(qb_parseQueryForIdentifiers(query.get(), str("other").get()).get()).empty());
  // An empty dictionary has the fixed hash 1, not 0.
  EXPECT_EQ(qb_hashQuery(dict({}).get()), 1u);
  // The same three entries are listed in another order. Equal dictionaries must hash alike however
  // they were built, or equal queries would land in different hash buckets.
  EXPECT_EQ(qb_hashQuery(query.get()), qb_hashQuery(dict({{"other", value(num(3).get())},
                                                          {"many", array({s("b"), value(num(2).get()), s("<>c"), s("d")})},
                                                          {"one", s("=a")}})
                                                         .get()));
}

// The mode source is a plain function pointer and cannot capture anything, so the mode it reports
// and the number of times it was asked are kept in globals.
kr::Ref<KRStringRef> gMode;
// Atomic because one test below runs a query on several threads, any of which may ask for the
// mode.
std::atomic<int> gModeAsked{0};
kr::Ref<KRStringRef> testSystemMode() {
  ++gModeAsked;
  return gMode;
}

// Registers six plug-ins that differ in the property a gate looks at, and puts a mode source of
// its own in place of the installed one for the length of each test.
class DictionaryQueries : public proxiestest::Registered {
 protected:
  void SetUp() override {
    // Versions 2 and 5 settle the order of the two ordinary plug-ins: the higher one ranks first,
    // so b comes before a in the expected lists although a is added first.
    a = add({.identifier = "com.example.share.a", .major = 2});
    add({.identifier = "com.example.share.b", .major = 5});
    // The next three each fail one gate: this one is for platform 2, the next has only a PowerPC
    // slice, and the last is not mounted.
    add({.identifier = "com.example.share.wen", .platform = 2});
    add({.identifier = "com.example.share.old", .slices = kQBSliceMaskPPC});
    add({.identifier = "com.example.share.gone", .mounted = false});
    // This plug-in has an extension point of its own and carries the info dictionary that the key
    // tests read. It is restricted in the "lockdown" mode, its Kind is nested among the extension
    // attributes, and Flavor and Version are at the top level.
    add({.identifier = "com.example.widget.w", .point = "com.example.widget",
         .info = "{ RZExtension = { RZExtensionAttributes = { Kind = photo; }; }; "
                 "QBExtensionRestrictedSystemModes = (lockdown); Flavor = (sweet, sour); Version = 10.2; }"});
    serve();
    // The setter returns the source that was installed before; TearDown needs it to put things
    // back.
    previousSource_ = Quaybell::Proxies::setSystemModeSource(&testSystemMode);
  }
  void TearDown() override {
    // The workspace's source goes back for the tests that follow.
    Quaybell::Proxies::setSystemModeSource(previousSource_);
    // The mode is cleared after the other source is back, so this fixture's function is no longer
    // the installed one by then.
    gMode = nullptr;
  }
  // Builds a fresh query each time, which matters for the system mode because a query remembers
  // the mode it first asked for. An empty filter lets everything through.
  static Outcome query(KRDictionaryRef dictionary, QBPluginFilter filter = {}) {
    return run(QBPlugInQuery::pluginQueryWithQueryDictionary(dictionary, std::move(filter)).get());
  }
  QBPluginID a = 0;
  Quaybell::Proxies::SystemModeSource previousSource_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(DictionaryQueries, WhatEachDictionaryYieldsInPriorityOrder) {
  const Names shareOnly{"com.example.share.b", "com.example.share.a"};
  struct Case {
    const char* what;
    kr::Ref<KRDictionaryRef> query;
    Names expected;
  };
  // The "<>" row has no candidate to look up, so the whole table is walked: a is excluded by the
  // pattern, and the plug-ins for another platform, another architecture or an unmounted volume
  // fall to the gates, which leaves b and w. The OR row takes either identifier and ignores the
  // Flavor that would have matched nothing. It lists w first, yet the result has a first, because
  // results follow priority and not the order of the query.
  const Case cases[] = {
      {"an extension point: valid, runnable, of this platform", dict({{"RZExtensionPointName", s("com.example.share")}}),
       shareOnly},
      {"an identifier after \"=\"", dict({{"RZExtensionIdentifier", s("=com.example.share.a")}}), {"com.example.share.a"}},
      {"\"<>\" walks the whole table", dict({{"RZExtensionIdentifier", s("<>com.example.share.a")}}),
       {"com.example.share.b", "com.example.widget.w"}},
      {"platform 6 admits 2", dict({{"RZExtensionPointName", s("com.example.share")}, {"QB:ExtensionPlatforms", array({value(num(6).get())})}}),
       {"com.example.share.wen"}},
      {"platform 1 does not", dict({{"RZExtensionPointName", s("com.example.share")}, {"QB:ExtensionPlatforms", array({value(num(1).get())})}}),
       shareOnly},
      {"unsupported architectures on request",
       dict({{"RZExtensionPointName", s("com.example.share")}, {"QB:IncludeUnsupportedArchitectures", b(true)}}),
       {"com.example.share.b", "com.example.share.a", "com.example.share.old"}},
      {"a string among an array value", dict({{"Flavor", s("sour")}}), {"com.example.widget.w"}},
      {"an extension attribute", dict({{"Kind", s("photo")}}), {"com.example.widget.w"}},
      {"digit runs by value: 10.2 is not at least 10.10", dict({{"Version", s("=>10.10")}}), {}},
      {"digit runs by value: 10.2 is below 10.10", dict({{"Version", s("<10.10")}}), {"com.example.widget.w"}},
      {"false matches a missing key", dict({{"Missing", b(false)}}),
       {"com.example.share.b", "com.example.share.a", "com.example.widget.w"}},
      {"true does not", dict({{"Missing", b(true)}}), {}},
      {"an empty dictionary matches nothing", dict({}), {}},
      {"an OR query, whatever its flag's value and other keys",
       dict({{"RZExtensionIdentifier", array({s("com.example.widget.w"), s("com.example.share.a")})},
             {"QBShouldORIdentifiers", b(false)},
             {"Flavor", s("none")}}),
       {"com.example.share.a", "com.example.widget.w"}},
  };
  for (const Case& c : cases) {
    Outcome out = query(c.query.get());
    EXPECT_EQ(out.identifiers, c.expected) << c.what;
    // This is checked for the rows that yield nothing as well: an empty result is not an error.
    EXPECT_EQ(out.error, 0) << c.what;
  }
}

// Plug-ins naming declared types, for the conformance operators.
class TypeOperators : public proxiestest::Registered {
 protected:
  void SetUp() override {
    using typestest::declaration;
    (void)db.declare(declaration("public.image").get(), typestest::kPellmarkFlags, 0);
    (void)db.declare(declaration("public.jpeg", {"public.image"}).get(), typestest::kPellmarkFlags, 0);
    // Results are compared as ordered lists, and the image plug-in, which is given version 2, is
    // expected ahead of the JPEG one.
    add({.identifier = "com.example.share.image", .major = 2, .info = "{ ContentType = public.image; }"});
    add({.identifier = "com.example.share.jpeg", .info = "{ ContentType = public.jpeg; }"});
    serve();
  }
};

TEST_F(TypeOperators, ConformanceOperatorsReadTheDeclaredTypes) {
  // Runs a query on the ContentType key alone, so the pattern is the one thing that decides which
  // of the two plug-ins is yielded.
  auto yielded = [](const char* pattern) {
    return run(QBPlugInQuery::pluginQueryWithQueryDictionary(dict({{"ContentType", s(pattern)}}).get(), {}).get())
        .identifiers;
  };
  EXPECT_EQ(yielded("?JW-IS:public.jpeg"), (Names{"com.example.share.image", "com.example.share.jpeg"}))
      << "the JPEG type conforms to the general image type and to itself";
  // "IS" asks whether the type in the pattern conforms to the plug-in's type. public.image does
  // not conform to public.jpeg, so the JPEG plug-in is left out.
  EXPECT_EQ(yielded("?JW-IS:public.image"), Names{"com.example.share.image"});
  // "CONFORMS" asks the other way round, whether the plug-in's type conforms to the one in the
  // pattern. Both do here: public.jpeg was declared as conforming to public.image, and a type
  // conforms to itself.
  EXPECT_EQ(yielded("?JW-CONFORMS:public.image"), (Names{"com.example.share.image", "com.example.share.jpeg"}));
  EXPECT_EQ(yielded("?JW-CONFORMS:public.jpeg"), Names{"com.example.share.jpeg"});
}

TEST_F(DictionaryQueries, RestrictedPluginsAndTheFilter) {
  kr::Ref<KRDictionaryRef> widget = dict({{"RZExtensionPointName", s("com.example.widget")}});
  kr::Ref<KRDictionaryRef> widgetEvenRestricted =
      dict({{"RZExtensionPointName", s("com.example.widget")}, {"QB:IncludeRestricted", b(true)}});
  // This is the mode that the widget plug-in lists under QBExtensionRestrictedSystemModes.
  gMode = str("lockdown");
  EXPECT_EQ(query(widget.get()).identifiers, Names{}) << "restricted in this mode";
  EXPECT_EQ(query(widgetEvenRestricted.get()).identifiers, Names{"com.example.widget.w"});
  // A query asks for the mode once and keeps its answer.
  kr::Ref<const QBPlugInQuery> kept = QBPlugInQuery::pluginQueryWithQueryDictionary(widget.get(), {});
  // The run matters as well as its result: it makes the query ask for the mode while it is still
  // "lockdown". The same query then yields nothing after the mode has changed, whereas a new query
  // finds the plug-in.
  EXPECT_EQ(run(kept.get()).identifiers, Names{});
  gMode = str("ordinary");
  EXPECT_EQ(run(kept.get()).identifiers, Names{});
  EXPECT_EQ(query(widget.get()).identifiers, Names{"com.example.widget.w"});

  std::vector<std::string> asked;
  Outcome filtered = query(dict({{"RZExtensionPointName", s("com.example.share")}}).get(),
                           [&](KRStringRef identifier, KRDictionaryRef) {
                             // The identifiers are recorded through a reference to the local
                             // vector, which outlives the query that calls the filter.
                             asked.push_back(text(identifier));
                             return !KREqual(identifier, KRSTR("com.example.share.a"));
                           });
  EXPECT_EQ(filtered.identifiers, Names{"com.example.share.b"});
  // The filter must have been asked about a, which shows that the filter took it out and not one
  // of the gates before it.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "com.example.share.a"), asked.end());
}

TEST_F(DictionaryQueries, OneQueryRunsOnSeveralThreadsAtOnceAndAsksForTheModeOnce) {
  gMode = str("ordinary");
  // The counter is a global that other tests in the process also raise, and SetUp does not reset
  // it.
  gModeAsked = 0;
  kr::Ref<const QBPlugInQuery> shared =
      QBPlugInQuery::pluginQueryWithQueryDictionary(dict({{"RZExtensionPointName", s("com.example.widget")}}).get(), {});
  std::vector<std::thread> threads;
  // The threads only count wrong results; the expectation is made on the test's own thread after
  // they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with ten runs each make 40 runs of one query object, and the mode may be
      // asked for once among them, even when the first runs overlap.
      for (int i = 0; i < 10; ++i)
        if (run(shared.get()).identifiers != Names{"com.example.widget.w"}) ++wrong;
    });
  // The threads use local variables by reference, so they must have ended before the counters are
  // read and before the function returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(gModeAsked.load(), 1);
}

TEST_F(DictionaryQueries, UnevaluatedRequirementsMatchAndAreReportedOncePerQuery) {
  struct Case {
    const char* what;
    kr::Ref<KRDictionaryRef> query;
    const char* named;
  };
  // Each row adds one requirement that is not evaluated to a query for the share extension point.
  // The requirement counts as met, so both ordinary plug-ins are still yielded, and the log has to
  // name the key concerned.
  const Case cases[] = {
      {"an entitlement key", dict({{"RZExtensionPointName", s("com.example.share")}, {"ENTITLEMENT:com.example.x", b(true)}}),
       "ENTITLEMENT:com.example.x"},
      {"a user election", dict({{"RZExtensionPointName", s("com.example.share")}, {"RZUserElectionState", s("on")}}),
       "RZUserElectionState"},
      {"a code requirement", dict({{"RZExtensionPointName", s("com.example.share")}, {"Signer", s("?CODEREQUIREMENT:anchor")}}),
       "Signer"},
      {"a dictionary value", dict({{"RZExtensionPointName", s("com.example.share")}, {"Nested", value(dict({}).get())}}),
       "Nested"},
  };
  for (const Case& c : cases) {
    // A new sink for each row keeps the messages of one query out of the count for the next.
    Log::CaptureSink sink;
    EXPECT_EQ(query(c.query.get()).identifiers, (Names{"com.example.share.b", "com.example.share.a"})) << c.what;
    // Both plug-ins are tested against the requirement, so reporting per plug-in would give 2
    // here; the report is made once per query.
    size_t faults = 0;
    for (const Log::CaptureSink::Entry& entry : sink.entries())
      if (entry.level == Log::Level::Fault && entry.text.find(c.named) != std::string::npos) ++faults;
    EXPECT_EQ(faults, 1u) << c.what << ": one fault for two plug-ins";
  }
  // The counterpart to the rows above: a query whose keys are all evaluated must log no fault.
  Log::CaptureSink sink;
  (void)query(dict({{"RZExtensionPointName", s("com.example.share")}}).get());
  for (const Log::CaptureSink::Entry& entry : sink.entries()) EXPECT_NE(entry.level, Log::Level::Fault) << entry.text;
}

TEST_F(DictionaryQueries, EqualDictionariesMakeEqualQueriesAndArchivesDropTheFilter) {
  // Two dictionaries with the same entries in opposite order, so equality cannot depend on how
  // they were built.
  kr::Ref<KRDictionaryRef> one = dict({{"RZExtensionPointName", s("com.example.share")}, {"Missing", b(false)}});
  kr::Ref<KRDictionaryRef> same = dict({{"Missing", b(false)}, {"RZExtensionPointName", s("com.example.share")}});
  // This filter refuses every plug-in, so its presence or absence shows at once in the results.
  kr::Ref<const QBPlugInQuery> rejecting = QBPlugInQuery::pluginQueryWithQueryDictionary(
      one.get(), [](KRStringRef, KRDictionaryRef) { return false; });
  kr::Ref<const QBPlugInQuery> plain = QBPlugInQuery::pluginQueryWithQueryDictionary(same.get(), {});
  // The queries are equal although one has a filter and the other none: the filter takes no part
  // in equality or in the hash.
  EXPECT_TRUE(KREqual(rejecting.get(), plain.get()));
  EXPECT_EQ(KRHash(rejecting.get()), KRHash(plain.get()));
  // Shows that the filter works before the query is archived; the two plug-ins found after
  // decoding can then be put down to its loss.
  EXPECT_EQ(run(rejecting.get()).identifiers, Names{});

  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(rejecting.get(), true, &error);
  ASSERT_TRUE(data);
  kr::Ref<const kr::Object> back = qb_unarchivedObjectOfClass(QBPlugInQuery::staticClass(), data.get(), &error);
  ASSERT_TRUE(rz::cast<QBPlugInQueryWithQueryDictionary>(back.get()));
  EXPECT_EQ(run(rz::cast<QBPlugInQuery>(back.get())).identifiers, (Names{"com.example.share.b", "com.example.share.a"}))
      << "a decoded query has no filter";
  // An OR query archives no dictionary and is equal to any other OR query.
  kr::Ref<const QBPlugInQuery> either = QBPlugInQuery::pluginQueryWithQueryDictionary(
      dict({{"QBShouldORIdentifiers", b(true)}, {"RZExtensionIdentifier", s("x")}}).get(), {});
  EXPECT_FALSE(rz::cast<QBPlugInQueryWithQueryDictionary>(either.get())->_queryDictionary());
}

}  // namespace
