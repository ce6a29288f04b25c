// Database enumerations over a scratch database: preparation once, the
// filter and its predicate view, the once-only error handler and its
// fallback error, the block loops, fast enumeration, copies, the end; and
// the enumerations that hold no database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBEnumerator.h"
#include "Source/tables/ScratchDatabase.h"

namespace {

// Yields the numbers 0 to count - 1 (skipping the index skip); its
// preparation fails when asked to.
class Numbers final : public _QBDBEnumerator {
  RZ_DECLARE_CLASS(Numbers);

  // The count is an exclusive bound. The default skip of UINT64_MAX is never reached, so nothing
  // is skipped unless a test asks for it. The context may be null, as makeCopy passes it.
  static kr::Ref<Numbers> make(QBContext* context, uint64_t count, bool failPreparation, uint64_t skip = UINT64_MAX) {
    kr::Ref<Numbers> made = kr::Ref<Numbers>::adopt(new Numbers(context));
    made->count_ = count;
    made->failPreparation_ = failPreparation;
    made->skip_ = skip;
    return made;
  }
  // Records for the tests: how often preparation ran, and the indexes requested, in order.
  int prepared = 0;
  std::vector<uint64_t> asked;

 protected:
  bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override {
    // Counted before the outcome is decided, so a failed preparation counts as well.
    ++prepared;
    EXPECT_TRUE(context && context->db);
    if (!failPreparation_) return true;
    *error = Quaybell::makeRZError(RZOSStatusErrorDomain, -1234, "prepare", 0);
    return false;
  }
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext*) override {
    // Noted before the range check, so the index that ends the enumeration appears in the list
    // too.
    asked.push_back(index);
    // False means the end. True with the object left null means that this index is empty and the
    // next one should be tried, which is how skip works.
    if (index >= count_) return false;
    if (index != skip_) {
      const int64_t value = int64_t(index);
      *object = kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
    }
    return true;
  }

 protected:
  kr::Ref<QBEnumerator> makeCopy() const override {
    // Only this class's own settings are passed on. The counters of the copy start at zero;
    // position, filter and error handler are carried over by the base class, as the copy test
    // shows.
    kr::Ref<Numbers> made = make(nullptr, count_, failPreparation_, skip_);
    return kr::Ref<QBEnumerator>(made.get());
  }

 private:
  explicit Numbers(QBContext* context) : _QBDBEnumerator(context) {}
  uint64_t count_ = 0, skip_ = UINT64_MAX;
  bool failPreparation_ = false;
};

}  // namespace

// The registration is written outside the unnamed namespace, which is closed before it and opened
// again after it.
RZ_REGISTER_CLASS(Numbers, _QBDBEnumerator);

namespace {

// Yields the numbers of a vector, and changes its mutation word when asked.
class Listed final : public QBEnumerator {
  RZ_DECLARE_CLASS(Listed);

  static kr::Ref<Listed> make(int64_t count) {
    kr::Ref<Listed> made = kr::Ref<Listed>::adopt(new Listed());
    made->count_ = count;
    return made;
  }
  kr::Ref<const kr::Object> nextObject() override {
    // The position does not move once the end is reached, so further calls keep returning null.
    if (next_ >= count_) return nullptr;
    const int64_t value = next_++;
    return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
  }
  size_t countByEnumeratingWithState(RZFastEnumerationState* state, const kr::Object** buffer,
                                     size_t length) override {
    const size_t count = QBEnumerator::countByEnumeratingWithState(state, buffer, length);
    // Set after the base call, so that whatever the base put there is replaced. The loop then
    // watches this object's own counter, which a test can change from inside its block.
    state->mutationsPtr = &mutations;
    return count;
  }
  unsigned long mutations = 0;

 private:
  Listed() = default;
  int64_t count_ = 0, next_ = 0;
};

}  // namespace

RZ_REGISTER_CLASS(Listed, QBEnumerator);

namespace {

// The starting value of -1 is not a number these enumerators yield, so it stands out in an
// expectation.
int64_t valueOf(const kr::Object* object) {
  int64_t value = -1;
  (void)KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(object)), kKRNumberSInt64Type, &value);
  return value;
}

class EnumeratorTest : public ::testing::Test {
 protected:
  EnumeratorTest() { context_.db = kr::Ref<_QBDatabase>(db_.get()); }
  // Runs until the first null and leaves the enumerator at its end. Each object is released when
  // its turn of the loop is over.
  static std::vector<int64_t> drain(QBEnumerator& e) {
    std::vector<int64_t> values;
    while (kr::Ref<const kr::Object> object = e.nextObject()) values.push_back(valueOf(object.get()));
    return values;
  }
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(EnumeratorTest, YieldsEachObjectSkipsEmptyIndexesAndStaysEnded) {
  kr::Ref<Numbers> numbers = Numbers::make(&context_, 4, false, 2);
  // Indexes 0 to 4 are asked: 2 is empty and passed over, 4 is past the end and stops the loop.
  // Preparation runs once for all of them.
  EXPECT_EQ(drain(*numbers), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(numbers->prepared, 1);
  const size_t asked = numbers->asked.size();
  EXPECT_FALSE(numbers->nextObject());
  EXPECT_EQ(numbers->asked.size(), asked) << "an ended enumerator asks nothing more";
}

TEST_F(EnumeratorTest, AFilterSeesOnlyObjectsAndEveryIndexIsStillAsked) {
  kr::Ref<Numbers> odd = Numbers::make(&context_, 6, false);
  odd->setFilter([](const kr::Object* object) { return valueOf(object) % 2 == 1; });
  EXPECT_EQ(drain(*odd), (std::vector<int64_t>{1, 3, 5}));
  kr::Ref<Numbers> none = Numbers::make(&context_, 5, false);
  none->setFilter([](const kr::Object*) { return false; });
  EXPECT_TRUE(drain(*none).empty());
  // Five objects are rejected without ending the enumeration. Index 5 is in the list because it is
  // the one that reports the end.
  EXPECT_EQ(none->asked, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  // The filter can be called even when none was set, and then accepts a null object too.
  EXPECT_TRUE(Numbers::make(&context_, 1, false)->filter()(nullptr)) << "no filter accepts everything";
}

TEST_F(EnumeratorTest, AFailedPreparationReachesTheHandlerOnce) {
  kr::Ref<Numbers> failing = Numbers::make(&context_, 3, true);
  std::vector<int64_t> codes;
  failing->setErrorHandler([&](const RZError* error) { codes.push_back(error ? error->code() : 0); });
  EXPECT_TRUE(drain(*failing).empty());
  // The second pass neither prepares again nor reports again: a failed preparation ends the
  // enumerator for good.
  EXPECT_TRUE(drain(*failing).empty());
  EXPECT_EQ(failing->prepared, 1);
  EXPECT_EQ(codes, std::vector<int64_t>{-1234});

  // A null error reaches the handler as the fallback; a second report does
  // nothing.
  kr::Ref<Numbers> other = Numbers::make(&context_, 0, false);
  std::vector<int64_t> fallback;
  other->setErrorHandler([&](const RZError* error) { fallback.push_back(error ? error->code() : 0); });
  other->fireErrorHandler(nullptr);
  // The method and the function share one once-flag, so the handler has run a single time after
  // both calls.
  _QBEnumeratorFireErrorHandler(other.get(), nullptr);
  EXPECT_EQ(fallback, std::vector<int64_t>{kQBUnknownError});
}

TEST_F(EnumeratorTest, PredicatesAreTheFilter) {
  kr::Ref<Numbers> numbers = Numbers::make(&context_, 6, false);
  kr::Ref<const kr::Object> three = kr::Ref<const kr::Object>::adopt(rz::object([] {
    const int64_t v = 3;
    return KRNumberCreate(nullptr, kKRNumberSInt64Type, &v);
  }()));
  EXPECT_TRUE(numbers->predicate()->evaluateWithObject(three.get())) << "no filter: the true predicate";
  // The predicate follows the filter set last: 3 > 3 is false, although the same object passed a
  // moment ago.
  numbers->setFilter([](const kr::Object* object) { return valueOf(object) > 3; });
  EXPECT_FALSE(numbers->predicate()->evaluateWithObject(three.get()));
  // This replaces the filter and does not add to it. Of 0 to 5, the multiples 0 and 3 come out,
  // and neither would have passed the old test for values above 3.
  numbers->setPredicate(RZPredicate::predicateWithBlock([](const kr::Object* o) { return valueOf(o) % 3 == 0; }).get());
  EXPECT_TRUE(numbers->filter()(three.get()));
  EXPECT_EQ(drain(*numbers), (std::vector<int64_t>{0, 3}));
  // Clearing the predicate, like clearing the filter, accepts everything.
  kr::Ref<Numbers> cleared = Numbers::make(&context_, 3, false);
  // A predicate that rejects everything is set first. Getting all three numbers afterwards proves
  // that null really cleared it.
  cleared->setPredicate(RZPredicate::predicateWithValue(false));
  cleared->setPredicate(nullptr);
  EXPECT_EQ(drain(*cleared), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(EnumeratorTest, BlockLoopsAndFastEnumeration) {
  std::vector<int64_t> seen;
  Numbers::make(&context_, 4, false)->kite_forEach([&](const kr::Object* o) { seen.push_back(valueOf(o)); });
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3}));
  kr::Ref<Numbers> searched = Numbers::make(&context_, 10, false);
  kr::Ref<const kr::Object> found = searched->kite_firstWhere([](const kr::Object* o) { return valueOf(o) == 6; });
  ASSERT_TRUE(found);
  EXPECT_EQ(valueOf(found.get()), 6);
  // The object found is used up and nothing beyond it was fetched, so the next call continues with
  // 7.
  EXPECT_EQ(valueOf(searched->nextObject().get()), 7) << "the search stops at the object found";
  EXPECT_FALSE(Numbers::make(&context_, 3, false)->kite_firstWhere([](const kr::Object*) { return false; }));

  // One object per call; a buffer of size 0 yields nothing and does not
  // advance.
  kr::Ref<Numbers> fast = Numbers::make(&context_, 3, false);
  RZFastEnumerationState state;
  const kr::Object* buffer[4] = {};
  // No room means no work: not even index 0 is asked, so the following call still starts with the
  // first object.
  EXPECT_EQ(fast->countByEnumeratingWithState(&state, buffer, 0), 0u);
  EXPECT_TRUE(fast->asked.empty());
  EXPECT_EQ(fast->countByEnumeratingWithState(&state, buffer, 4), 1u);
  // Items are read through itemsPtr, because the enumerator decides where they are. One comes back
  // although the buffer has room for four.
  EXPECT_EQ(valueOf(state.itemsPtr[0]), 0);
  EXPECT_NE(state.mutationsPtr, nullptr);

  // Enumerators without a database hand out batches of up to 16.
  kr::Ref<Listed> listed = Listed::make(40);
  std::vector<int64_t> all;
  listed->kite_forEach([&](const kr::Object* o) { all.push_back(valueOf(o)); });
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all.back(), 39);
  // The block changes the mutation counter during the loop, which ends the process with this
  // message. It happens in a child process, so the test itself continues.
  EXPECT_DEATH(
      {
        kr::Ref<Listed> changing = Listed::make(40);
        changing->kite_forEach([&](const kr::Object*) { ++changing->mutations; });
      },
      "Collection was mutated while being enumerated");
}

TEST_F(EnumeratorTest, CopiesContinueIndependentlyAndTheEndLetsTheDatabaseGo) {
  kr::Ref<Numbers> source = Numbers::make(&context_, 5, false);
  source->setFilter([](const kr::Object* o) { return valueOf(o) != 3; });
  EXPECT_EQ(valueOf(source->nextObject().get()), 0);
  EXPECT_EQ(valueOf(source->nextObject().get()), 1);
  // Copied with 0 and 1 already taken, so both enumerators have index 2 next. The filter drops 3,
  // which leaves 2 and 4 for each of them.
  kr::Ref<const RZObject> copied = source->copy();
  ASSERT_TRUE(copied);
  // The cast down is valid because makeCopy creates a Numbers. The const has to go because drain
  // advances the enumerator.
  auto& copy = const_cast<Numbers&>(static_cast<const Numbers&>(*copied));
  EXPECT_EQ(drain(copy), (std::vector<int64_t>{2, 4})) << "the copy keeps the position and the filter";
  EXPECT_EQ(copy.prepared, 0) << "the copy was prepared by its source";
  // The copy was drained first, and the source still yields the same numbers: they do not share a
  // position.
  EXPECT_EQ(drain(*source), (std::vector<int64_t>{2, 4}));
  // UINT64_MAX is the index of an ended enumerator. Reaching the end also gives up the database,
  // in the source and in the copy alike.
  EXPECT_EQ(source->index(), UINT64_MAX);
  EXPECT_FALSE(source->holdsDatabase());
  EXPECT_FALSE(copy.holdsDatabase());

  // The error handler's once-flag travels with the copy.
  kr::Ref<Numbers> fired = Numbers::make(&context_, 1, false);
  int calls = 0;
  fired->setErrorHandler([&](const RZError*) { ++calls; });
  // The handler is used up before the copy is made. The copy's own attempt then does nothing, and
  // the shared counter stays at 1.
  fired->fireErrorHandler(nullptr);
  kr::Ref<const RZObject> firedCopy = fired->copy();
  static_cast<const Numbers&>(*firedCopy).fireErrorHandler(nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(EmptyEnumerator, YieldsNothingAndCopies) {
  kr::Ref<_QBEmptyEnumerator> empty = _QBEmptyEnumerator::make();
  EXPECT_FALSE(empty->nextObject());
  int seen = 0;
  empty->kite_forEach([&](const kr::Object*) { ++seen; });
  EXPECT_EQ(seen, 0);
  kr::Ref<const RZObject> copy = empty->copy();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(rz::isKindOf(copy.get(), _QBEmptyEnumerator::staticClass()));
  // Checks the relation between the classes themselves, without creating a record enumerator.
  EXPECT_TRUE(_QBRecordEnumerator::staticClass()->isSubclassOfClass(_QBDBEnumerator::staticClass()));
}

}  // namespace
