// Database enumerations over a scratch database: preparation once, the
// filter, the once-only error handler and its fallback error, the end.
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

  static kr::Ref<Numbers> make(QBContext* context, uint64_t count, bool failPreparation, uint64_t skip = UINT64_MAX) {
    kr::Ref<Numbers> made = kr::Ref<Numbers>::adopt(new Numbers(context));
    made->count_ = count;
    made->failPreparation_ = failPreparation;
    made->skip_ = skip;
    return made;
  }
  int prepared = 0;
  std::vector<uint64_t> asked;

 protected:
  bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override {
    ++prepared;
    EXPECT_TRUE(context && context->db);
    if (!failPreparation_) return true;
    *error = Quaybell::makeRZError(RZOSStatusErrorDomain, -1234, "prepare", 0);
    return false;
  }
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext*) override {
    asked.push_back(index);
    if (index >= count_) return false;
    if (index != skip_) {
      const int64_t value = int64_t(index);
      *object = kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
    }
    return true;
  }

 private:
  explicit Numbers(QBContext* context) : _QBDBEnumerator(context) {}
  uint64_t count_ = 0, skip_ = UINT64_MAX;
  bool failPreparation_ = false;
};

}  // namespace

RZ_REGISTER_CLASS(Numbers, _QBDBEnumerator);

namespace {

int64_t valueOf(const kr::Object* object) {
  int64_t value = -1;
  (void)KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(object)), kKRNumberSInt64Type, &value);
  return value;
}

class EnumeratorTest : public ::testing::Test {
 protected:
  EnumeratorTest() { context_.db = kr::Ref<_QBDatabase>(db_.get()); }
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
  EXPECT_EQ(none->asked, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(Numbers::make(&context_, 1, false)->filter()(nullptr)) << "no filter accepts everything";
}

TEST_F(EnumeratorTest, AFailedPreparationReachesTheHandlerOnce) {
  kr::Ref<Numbers> failing = Numbers::make(&context_, 3, true);
  std::vector<int64_t> codes;
  failing->setErrorHandler([&](const RZError* error) { codes.push_back(error ? error->code() : 0); });
  EXPECT_TRUE(drain(*failing).empty());
  EXPECT_TRUE(drain(*failing).empty());
  EXPECT_EQ(failing->prepared, 1);
  EXPECT_EQ(codes, std::vector<int64_t>{-1234});

  // A null error reaches the handler as the fallback; a second report does
  // nothing.
  kr::Ref<Numbers> other = Numbers::make(&context_, 0, false);
  std::vector<int64_t> fallback;
  other->setErrorHandler([&](const RZError* error) { fallback.push_back(error ? error->code() : 0); });
  other->fireErrorHandler(nullptr);
  other->fireErrorHandler(nullptr);
  EXPECT_EQ(fallback, std::vector<int64_t>{kQBUnknownError});
}

}  // namespace
