// The query machinery on queries of the test's own: resolution of sets,
// enumeration with stops and failures, value equality and hashing, the
// property-list result's filters and coding, the shared context.
#include "Quaybell/proxies/QBQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "PluginFixture.h"
#include "Quaybell/base/QBErrors.h"

namespace {

using proxiestest::array;
using proxiestest::dict;
using proxiestest::num;
using proxiestest::str;
using proxiestest::value;

// Yields the numbers 1 to count as property-list results, then, when
// failAfter is at least 0, an error of code -36 after that many results.
class CountingQuery final : public _QBQuery {
  RZ_DECLARE_CLASS(CountingQuery);

  static kr::Ref<CountingQuery> make(int count, int failAfter = -1) {
    // The constructor is private, so instances come from here, and adopt takes over the new
    // object's initial reference instead of adding a second one.
    auto query = kr::Ref<CountingQuery>::adopt(new CountingQuery);
    query->count_ = count;
    query->failAfter_ = failAfter;
    return query;
  }
  // Returns null when the base part cannot be decoded. The failure point is not in the archive, so
  // a decoded query has failAfter at -1 and runs through without an error.
  static kr::Ref<const CountingQuery> initWithCoder(RZCoder& coder) {
    if (!decodeQueryBase(coder)) return nullptr;
    return make(coder.decodeInt32ForKey(KRSTR("count")));
  }
  void encodeWithCoder(RZCoder& coder) const override { coder.encodeInt32(count_, KRSTR("count")); }
  // Each call of the block carries either a result or an error, with null for the other. With
  // count 5 and failAfter 2, the block gets 1 and 2, then at i = 3 the error -36, and the loop
  // ends. A false return from the block ends it early. The connection is not used.
  void _enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const override {
    for (int i = 1; i <= count_; ++i) {
      // Tested before a result is made, inside the loop, so a failure point at or beyond count is
      // never reached: count 2 with failAfter 2 ends normally.
      if (failAfter_ >= 0 && i > failAfter_) {
        block(nullptr, _QBMakeRZError(RZOSStatusErrorDomain, -36, nullptr).get());
        return;
      }
      // Counted before the block runs, so the result on which a caller stops is included.
      ++yielded;
      if (!block(_QBQueryResultWithPropertyList::initWithPropertyList(proxiestest::obj(num(i).get())).get(), nullptr))
        return;
    }
  }
  // Mutable because enumeration is a const method. It is never reset, so a query enumerated twice
  // holds the sum of both runs.
  mutable int yielded = 0;

 protected:
  // The unchecked cast is valid only when both queries have the same class, which must be settled
  // before this is called. The failure point and the yield counter take no part, so two queries
  // with equal counts are equal even if one of them fails.
  bool fieldsEqual(const _QBQuery& other) const noexcept override {
    return static_cast<const CountingQuery&>(other).count_ == count_;
  }
  // Built from the same single field as fieldsEqual, which keeps equal queries on equal hashes; a
  // field added to one belongs in the other.
  KRHashCode fieldsHash() const noexcept override { return KRHashCode(count_); }

 private:
  CountingQuery() = default;
  int count_ = 0;
  int failAfter_ = -1;
};

// A query class without fields of its own, beside the base's behaviour.
class PlainQuery final : public _QBQuery {
  // Overrides nothing, so enumerating it shows the base class's own answer, the error -4 expected
  // in the enumeration test.
  RZ_DECLARE_CLASS(PlainQuery);
  static kr::Ref<PlainQuery> make() { return kr::Ref<PlainQuery>::adopt(new PlainQuery); }

 private:
  PlainQuery() = default;
};

}  // namespace

// The unnamed namespace is closed around the registrations so that they stand at global scope; its
// classes can still be named here because they belong to the same source file.
RZ_REGISTER_CLASS(CountingQuery, _QBQuery);
RZ_REGISTER_CLASS(PlainQuery, _QBQuery);

namespace {

// The type callbacks make the set compare members by value through their equality and hash, so
// equal queries collapse into one member. An empty vector gives an empty set, which the refusal
// test needs.
kr::Ref<KRSetRef> setOf(std::vector<const kr::Object*> members) {
  std::vector<const void*> values(members.begin(), members.end());
  return kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

// A null array and an empty one both give an empty vector, so callers that care about the
// difference must check the pointer themselves. An element of an unexpected class is recorded as 0
// instead of skipped, which makes the comparison fail visibly.
std::vector<int64_t> numbersIn(KRArrayRef results) {
  std::vector<int64_t> out;
  for (KRIndex i = 0, n = results ? KRArrayGetCount(results) : 0; i < n; ++i) {
    const auto* result = rz::cast<_QBQueryResultWithPropertyList>(
        static_cast<const kr::Object*>(KRArrayGetValueAtIndex(results, i)));
    int64_t number = 0;
    if (result) KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(result->propertyList())),
                                 kKRNumberSInt64Type, &number);
    out.push_back(number);
  }
  return out;
}

// The returned array is borrowed from the dictionary and must not outlive it. Null means that the
// query has no entry at all.
KRArrayRef resultsOf(KRDictionaryRef resolved, const kr::Object* query) {
  return static_cast<KRArrayRef>(KRDictionaryGetValue(resolved, query));
}

TEST(QueryResolution, EachQueryGetsItsResultsAndAnEmptyQueryAnEmptyArray) {
  kr::Ref<CountingQuery> three = CountingQuery::make(3), none = CountingQuery::make(0);
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> resolved = _QBQueryContext::defaultContext().resolveQueries(
      setOf({three.get(), none.get()}).get(), &error);
  ASSERT_TRUE(resolved) << rz::description(error.get()).get();
  EXPECT_EQ(numbersIn(resultsOf(resolved.get(), three.get())), (std::vector<int64_t>{1, 2, 3}));
  // Checked apart from the contents because numbersIn would hide a missing entry behind an empty
  // vector.
  ASSERT_NE(resultsOf(resolved.get(), none.get()), nullptr) << "present, with no results";
  EXPECT_TRUE(numbersIn(resultsOf(resolved.get(), none.get())).empty());
  // A query equal to one of the set finds its results: keys are values.
  EXPECT_EQ(numbersIn(resultsOf(resolved.get(), CountingQuery::make(3).get())), (std::vector<int64_t>{1, 2, 3}));
}

TEST(QueryResolution, OneFailingQueryFailsTheSetAndAnEmptySetIsRefused) {
  // The failing query delivers one result before its error, so the test also covers a set in which
  // partial results already exist: the whole call still returns null.
  kr::Ref<CountingQuery> good = CountingQuery::make(2), failing = CountingQuery::make(5, 1);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBQueryContext::defaultContext().resolveQueries(setOf({good.get(), failing.get()}).get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -36);

  // Cleared so that the assertions below can only be satisfied by an error from the second call.
  error = nullptr;
  EXPECT_FALSE(_QBQueryContext::defaultContext().resolveQueries(setOf({}).get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBParamErr);
  EXPECT_EQ(proxiestest::text(static_cast<KRStringRef>(KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey))),
            "invalid input parameters");
}

TEST(QueryEnumeration, StopsAndFailuresEndTheEnumeration) {
  // A negative count selects PlainQuery in place of CountingQuery, and a stopAt of 0 means that
  // the caller never stops. The yielded number is compared only for counting queries.
  struct Case {
    const char* what;
    int count, failAfter, stopAt;
    std::vector<std::string> seen;
    int yielded;
  };
  const Case cases[] = {
      {"every result in order", 3, -1, 0, {"1", "2", "3"}, 3},
      {"a stop on the first result ends it at once", 5, -1, 1, {"1"}, 1},
      {"an error reaches the caller, then ends it", 5, 2, 0, {"1", "2", "error -36"}, 2},
      {"a query of the base class answers -4", -1, -1, 0, {"error -4"}, 0},
  };
  for (const Case& c : cases) {
    // Both branches are converted to the base reference type so that the conditional has one type.
    // Each is built from the raw pointer and holds its own reference, which keeps the query alive
    // once the temporary from make is gone.
    kr::Ref<_QBQuery> query = c.count < 0 ? kr::Ref<_QBQuery>(PlainQuery::make().get())
                                          : kr::Ref<_QBQuery>(CountingQuery::make(c.count, c.failAfter).get());
    std::vector<std::string> seen;
    // Results and errors go into one list of strings, so a single comparison covers values, order
    // and the position of the error.
    _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
        query.get(), [&](const _QBQueryResult* result, const RZError* error, bool* stop) {
          if (const auto* list = rz::cast<_QBQueryResultWithPropertyList>(result)) {
            int64_t n = 0;
            KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(list->propertyList())), kKRNumberSInt64Type, &n);
            seen.push_back(std::to_string(n));
          }
          if (error) seen.push_back("error " + std::to_string(error->code()));
          // In the stop row, the first result makes the list one entry long, which equals stopAt,
          // so stop is set. The query must then have produced 1 of its 5 results, which shows that
          // the stop reaches the producer and does not merely silence the caller.
          if (c.stopAt && int(seen.size()) == c.stopAt) *stop = true;
        });
    EXPECT_EQ(seen, c.seen) << c.what;
    if (const auto* counting = rz::cast<CountingQuery>(query.get())) {
      EXPECT_EQ(counting->yielded, c.yielded) << c.what;
    }
  }
}

TEST(QueryValues, EqualityAndHashAreByClassLegacyFlagAndFields) {
  kr::Ref<CountingQuery> a = CountingQuery::make(2), b = CountingQuery::make(2), other = CountingQuery::make(3);
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  EXPECT_FALSE(KREqual(a.get(), other.get()));
  // The flag is changed on one side and then on the other, so inequality followed by equality can
  // only be due to the flag. Hashes are compared only while the queries are equal, as unequal ones
  // may share a hash.
  b->setLegacy(true);
  EXPECT_FALSE(KREqual(a.get(), b.get())) << "the legacy flag takes part";
  a->setLegacy(true);
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  // Two classes without fields ask different questions.
  kr::Ref<CountingQuery> empty = CountingQuery::make(0);
  EXPECT_FALSE(KREqual(PlainQuery::make().get(), empty.get()));
  EXPECT_EQ(a->copy().get(), static_cast<const RZObject*>(a.get())) << "a copy is the query itself";
  // Equal queries made apart are one key of a set.
  EXPECT_EQ(KRSetGetCount(setOf({CountingQuery::make(4).get(), CountingQuery::make(4).get()}).get()), 1);
}

TEST(QueryValues, ADecodedQueryIsNeverLegacy) {
  kr::Ref<CountingQuery> query = CountingQuery::make(2);
  query->setLegacy(true);
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(query.get(), true, &error);
  ASSERT_TRUE(data);
  // Decoding asks for the base query class and must still give back the concrete subclass, which
  // the cast below confirms.
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClass(_QBQuery::staticClass(), data.get(), &error);
  const auto* back = rz::cast<CountingQuery>(decoded.get());
  ASSERT_TRUE(back) << rz::description(error.get()).get();
  EXPECT_FALSE(back->isLegacy());
  // The legacy flag takes part in equality, so the original has to drop it before it can match the
  // decoded query.
  query->setLegacy(false);
  EXPECT_TRUE(KREqual(back, query.get()));
}

TEST(PropertyListResult, FiltersByClassAndValueClass) {
  kr::Ref<KRDictionaryRef> mixed = dict({{"a", value(str("x").get())}, {"b", value(num(1).get())}});
  kr::Ref<KRDictionaryRef> strings = dict({{"a", value(str("x").get())}});
  kr::Ref<const kr::Object> list = array({value(str("x").get()), value(str("y").get())});
  kr::Ref<KRStringRef> plain = str("s");
  // A null cls or values means that this filter is not applied. The flag kept says whether the
  // held object comes back or null does.
  struct Case {
    const char* what;
    const kr::Object* held;
    const RZClass* cls;
    const RZClass* values;
    bool kept;
  };
  // The value class is applied to the contents of dictionaries and arrays, not to the held object
  // itself: the last row holds a bare string and passes a number value class. In the first row,
  // the single number under "b" is enough to reject the whole dictionary; nothing is filtered out
  // entry by entry.
  const Case cases[] = {
      {"a dictionary with a number value fails a string value class", proxiestest::obj(mixed.get()),
       RZClass::dictionary(), RZClass::string(), false},
      {"a dictionary of strings passes", proxiestest::obj(strings.get()), RZClass::dictionary(), RZClass::string(), true},
      {"an array of strings with only the value class", list.get(), nullptr, RZClass::string(), true},
      {"an array of strings is no dictionary", list.get(), RZClass::dictionary(), nullptr, false},
      {"an array fails a number value class", list.get(), nullptr, RZClass::number(), false},
      {"another object passes the value class unchanged", proxiestest::obj(plain.get()), nullptr, RZClass::number(), true},
  };
  for (const Case& c : cases) {
    kr::Ref<const _QBQueryResultWithPropertyList> result = _QBQueryResultWithPropertyList::initWithPropertyList(c.held);
    kr::Ref<const kr::Object> out = result->propertyListWithClass(c.cls, c.values);
    // Compares pointers, so a passing filter must return the held object itself and not an equal
    // copy.
    EXPECT_EQ(out.get() == c.held, c.kept) << c.what;
    if (!c.kept) {
      EXPECT_FALSE(out) << c.what;
    }
  }
}

TEST(PropertyListResult, DecodesOnlyADictionaryOfPropertyListValues) {
  // Archives and decodes one result, giving null if nothing usable comes back. The check on data
  // is an EXPECT because gtest's ASSERT macros return without a value, which a lambda with a
  // result type cannot do.
  auto roundTrip = [](const kr::Object* held) -> kr::Ref<const _QBQueryResultWithPropertyList> {
    kr::Ref<const _QBQueryResultWithPropertyList> result = _QBQueryResultWithPropertyList::initWithPropertyList(held);
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(result.get(), true, &error);
    EXPECT_TRUE(data);
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClass(_QBQueryResultWithPropertyList::staticClass(), data.get(), &error);
    return kr::Ref<const _QBQueryResultWithPropertyList>(rz::cast<_QBQueryResultWithPropertyList>(decoded.get()));
  };
  // The number sits in an array inside the dictionary, so nested property-list values have to
  // survive the round trip too.
  kr::Ref<KRDictionaryRef> good = dict({{"k", array({value(num(1).get())})}});
  kr::Ref<const _QBQueryResultWithPropertyList> back = roundTrip(proxiestest::obj(good.get()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back->propertyList(), good.get()));
  // An array held is no dictionary: the archive fails or decodes as none.
  kr::Ref<const _QBQueryResultWithPropertyList> refused = roundTrip(array({value(str("x").get())}).get());
  // Either outcome counts as a refusal: no decoded result, or a result without a property list.
  EXPECT_TRUE(!refused || !refused->propertyList());
}

TEST(QueryContext, TheSharedContextIsOneAndSaysItNeverUsesIPC) {
  // Compares addresses, so two equal but separate contexts would fail.
  EXPECT_EQ(&_QBQueryContext::defaultContext(), &_QBQueryContext::defaultContext());
  EXPECT_TRUE(rz::cast<_QBLocalQueryResolver>(_QBQueryContext::defaultContext()._resolver()));
  kr::Ref<KRStringRef> description = kr::adopt(_QBQueryContext::defaultContext().copyDebugDescription());
  // Only the tail of the description is matched, which leaves the text before it free to vary.
  EXPECT_NE(proxiestest::text(description.get()).find("> { DWQ: never }"), std::string::npos);
}

}  // namespace
