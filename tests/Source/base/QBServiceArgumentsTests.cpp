// The arguments of a service request read as their declared classes: what
// each kind answers for a match, a class mismatch, a null and an index past
// the end.
#include "Quaybell/base/QBServiceArguments.h"

#include "Quaybell/base/QBErrors.h"
#include "ValueTestSupport.h"
#include "OstrabaseIPC/RZDWQInterface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using Quaybell::ServiceArguments;

template <class Handle>
kr::Ref<const kr::Object> held(const kr::Ref<Handle>& value) {
  return kr::Ref<const kr::Object>(rz::object(value.get()));
}
template <class T>
kr::Ref<const kr::Object> held(const T* object) {
  return kr::Ref<const kr::Object>(object);
}

kr::Ref<KRURLRef> fileURL(const char* path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, false));
}

// One argument of every kind the services read, and a null.
struct Fixture {
  kr::Ref<KRStringRef> string = basetest::str("com.orvane.example");
  kr::Ref<KRURLRef> url = fileURL("/Applications/Example.app");
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<KRDataRef> data = basetest::makeData({1, 2, 3});
  kr::Ref<KRArrayRef> array = basetest::array({basetest::str("a")});
  kr::Ref<KRMutableDictionaryRef> dictionary = basetest::dict({{basetest::str("k"), basetest::integer(1)}});
  kr::Ref<const RZError> error = Quaybell::makeRZError(RZOSStatusErrorDomain, -50, "test", 1);
  ServiceArguments arguments{RZDWQArguments{held(string), held(url), held(uuid), held(data), held(array),
                                            held(dictionary), held(error.get()), nullptr}};
};

TEST(ServiceArguments, HandlesAnswerTheirOwnClassAndNullForAnyOther) {
  Fixture f;
  const ServiceArguments& a = f.arguments;
  EXPECT_EQ(a.get<KRStringRef>(0), f.string.get());
  EXPECT_EQ(a.get<KRURLRef>(1), f.url.get());
  EXPECT_EQ(a.get<KRUUIDRef>(2), f.uuid.get());
  EXPECT_EQ(a.get<KRDataRef>(3), f.data.get());
  EXPECT_EQ(a.get<KRArrayRef>(4), f.array.get());
  EXPECT_EQ(a.get<KRDictionaryRef>(5), static_cast<KRDictionaryRef>(f.dictionary.get()));
  EXPECT_EQ(a.get<const RZError*>(6), f.error.get());
  // Each index read as a neighbour's class: a mismatch is null, never a cast.
  EXPECT_EQ(a.get<KRURLRef>(0), nullptr);
  EXPECT_EQ(a.get<KRStringRef>(1), nullptr);
  EXPECT_EQ(a.get<KRDataRef>(2), nullptr);
  EXPECT_EQ(a.get<KRUUIDRef>(3), nullptr);
  EXPECT_EQ(a.get<KRDictionaryRef>(4), nullptr);
  EXPECT_EQ(a.get<KRArrayRef>(5), nullptr);
  EXPECT_EQ(a.get<KRStringRef>(6), nullptr);
  EXPECT_EQ(a.get<const RZError*>(0), nullptr);
  EXPECT_FALSE(a.get<int64_t>(0).has_value());
  EXPECT_FALSE(a.get<bool>(1).has_value());
}

TEST(ServiceArguments, NullAndPastTheEndAnswerNothingOfEveryKind) {
  Fixture f;
  const ServiceArguments& a = f.arguments;
  for (size_t index : {size_t(7), size_t(8), size_t(1000)}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(a.object(index), nullptr);
    EXPECT_EQ(a.get<KRStringRef>(index), nullptr);
    EXPECT_EQ(a.get<KRURLRef>(index), nullptr);
    EXPECT_EQ(a.get<const RZError*>(index), nullptr);
    EXPECT_FALSE(a.get<int32_t>(index).has_value());
    EXPECT_FALSE(a.get<uint64_t>(index).has_value());
    EXPECT_FALSE(a.get<bool>(index).has_value());
  }
  EXPECT_FALSE(ServiceArguments().get<int64_t>(0).has_value());
  EXPECT_EQ(ServiceArguments().get<KRStringRef>(0), nullptr);
}

TEST(ServiceArguments, AnObjectOfAnotherObjectClassIsNotAnError) {
  kr::Ref<RZDWQInterface> other = RZDWQInterface::interfaceWithProtocol("Other");
  ServiceArguments a{RZDWQArguments{kr::Ref<const kr::Object>(other.get())}};
  EXPECT_EQ(a.get<const RZError*>(0), nullptr);
  EXPECT_EQ(a.get<const RZDWQInterface*>(0), other.get());
  EXPECT_EQ(a.object(0), other.get());
}

// Integers read at every width: a number answers only where its whole value
// fits that width exactly.
TEST(ServiceArguments, IntegersAnswerOnlyWholeValuesThatFitTheirWidth) {
  struct Case {
    kr::Ref<KRNumberRef> number;
    std::optional<int64_t> int8, uint8, int16, uint16, int32, uint32, int64;
    std::optional<uint64_t> uint64;
  };
  const std::optional<int64_t> none;
  const Case cases[] = {
      {basetest::integer(0), 0, 0, 0, 0, 0, 0, 0, 0},
      {basetest::integer(127), 127, 127, 127, 127, 127, 127, 127, 127},
      {basetest::integer(128), none, 128, 128, 128, 128, 128, 128, 128},
      {basetest::integer(-1), -1, none, -1, none, -1, none, -1, std::nullopt},
      {basetest::integer(-129), none, none, -129, none, -129, none, -129, std::nullopt},
      {basetest::integer(65536), none, none, none, none, 65536, 65536, 65536, 65536},
      {basetest::integer(int64_t(INT32_MAX) + 1), none, none, none, none, none, int64_t(INT32_MAX) + 1,
       int64_t(INT32_MAX) + 1, uint64_t(INT32_MAX) + 1},
      {basetest::integer(int64_t(UINT32_MAX) + 1), none, none, none, none, none, none, int64_t(UINT32_MAX) + 1,
       uint64_t(UINT32_MAX) + 1},
      {basetest::integer(INT64_MIN), none, none, none, none, none, none, INT64_MIN, std::nullopt},
      {kr::adopt(_KRNumberCreateWithUInt64(nullptr, UINT64_MAX)), none, none, none, none, none, none, none, UINT64_MAX},
      {basetest::num(kKRNumberFloat64Type, 2.0), 2, 2, 2, 2, 2, 2, 2, 2},
      {basetest::num(kKRNumberFloat64Type, 2.5), none, none, none, none, none, none, none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.int64) + " / " + testing::PrintToString(c.uint64));
    const ServiceArguments a{RZDWQArguments{held(c.number)}};
    auto widen = [](auto value) { return value ? std::optional<int64_t>(int64_t(*value)) : std::nullopt; };
    EXPECT_EQ(widen(a.get<int8_t>(0)), c.int8);
    EXPECT_EQ(widen(a.get<uint8_t>(0)), c.uint8);
    EXPECT_EQ(widen(a.get<int16_t>(0)), c.int16);
    EXPECT_EQ(widen(a.get<uint16_t>(0)), c.uint16);
    EXPECT_EQ(widen(a.get<int32_t>(0)), c.int32);
    EXPECT_EQ(widen(a.get<uint32_t>(0)), c.uint32);
    EXPECT_EQ(a.get<int64_t>(0), c.int64);
    EXPECT_EQ(a.get<uint64_t>(0), c.uint64);
    EXPECT_EQ(a.get<KRNumberRef>(0), c.number.get());
  }
}

TEST(ServiceArguments, FlagsAreBooleansOrWholeNumbersAndIntegersAreNeverBooleans) {
  const ServiceArguments a{RZDWQArguments{held(kr::Ref<KRBooleanRef>(kKRBooleanTrue)),
                                          held(kr::Ref<KRBooleanRef>(kKRBooleanFalse)), held(basetest::integer(2)),
                                          held(basetest::integer(0)), held(basetest::str("true"))}};
  EXPECT_EQ(a.get<bool>(0), true);
  EXPECT_EQ(a.get<bool>(1), false);
  EXPECT_EQ(a.get<bool>(2), true);
  EXPECT_EQ(a.get<bool>(3), false);
  EXPECT_FALSE(a.get<bool>(4).has_value());
  EXPECT_FALSE(a.get<int64_t>(0).has_value());
  EXPECT_EQ(a.get<KRBooleanRef>(0), kKRBooleanTrue);
}

TEST(ServiceArguments, URLsOfEveryKindAreURLs) {
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, kr::makeString("https://example.com/").get(), nullptr));
  kr::Ref<KRURLRef> file = fileURL("/tmp/x");
  const ServiceArguments a{RZDWQArguments{held(web), held(file), held(basetest::str("/tmp/x"))}};
  EXPECT_EQ(a.get<KRURLRef>(0), web.get());
  EXPECT_EQ(a.get<KRURLRef>(1), file.get());
  EXPECT_EQ(a.get<KRURLRef>(2), nullptr) << "a path string is not a URL";
}

TEST(ServiceArguments, ReplyArgumentsReadTheSameWithoutACopy) {
  Fixture f;
  const RZDWQArguments& reply = f.arguments.all();
  EXPECT_EQ(Quaybell::argumentAt<KRStringRef>(reply, 0), f.string.get());
  EXPECT_EQ(Quaybell::argumentAt<KRStringRef>(reply, 1), nullptr);
  EXPECT_EQ(Quaybell::argumentAt<const RZError*>(reply, 6), f.error.get());
  EXPECT_EQ(&f.arguments.all(), &reply);
}

}  // namespace
