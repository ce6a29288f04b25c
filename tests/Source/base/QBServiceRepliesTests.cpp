// The error a service's reply carries: every shape of reply the services
// send, the error always in the last place.
#include "base/QBServiceReplies.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "ValueTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Quaybell::replyError;
using Quaybell::replyOutcome;

kr::Ref<const kr::Object> held(const kr::Ref<KRNumberRef>& number) {
  return kr::Ref<const kr::Object>(rz::object(number.get()));
}
kr::Ref<const kr::Object> held(const kr::Ref<const RZError>& error) { return kr::Ref<const kr::Object>(error.get()); }

TEST(ServiceReplies, TheErrorIsReadFromTheLastPlaceOfEveryShape) {
  const kr::Ref<const RZError> refused = Quaybell::makeRZError(RZOSStatusErrorDomain, -54, "test", 1);
  struct Case {
    const char* shape;
    RZDWQArguments reply;
    bool carriesError;
  };
  const Case cases[] = {
      {"(error)", {held(refused)}, true},
      {"(error) none", {nullptr}, false},
      {"(success, error)", {held(basetest::integer(0)), held(refused)}, true},
      {"(value, error) none", {held(basetest::integer(7)), nullptr}, false},
      // A registration's reply: the unit sits where a two-place reply keeps
      // its error, so a reader of the second place answered "no error".
      {"(success, unit, items, trusted, error)",
       {nullptr, held(basetest::integer(42)), nullptr, nullptr, held(refused)},
       true},
      {"()", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    EXPECT_EQ(replyError(c.reply), c.carriesError ? refused.get() : nullptr);
  }
  // The second place of the registration's reply holds no error.
  EXPECT_EQ(Quaybell::argumentAt<const RZError*>(cases[4].reply, 1), nullptr);
}

TEST(ServiceReplies, TheOutcomeIsTheErrorElseSuccessElseAnUnknownError) {
  const kr::Ref<const RZError> refused = Quaybell::makeRZError(RZOSStatusErrorDomain, -54, "test", 1);
  EXPECT_EQ(replyOutcome({held(basetest::integer(1)), held(refused)}, "r").get(), refused.get())
      << "an error wins over a success flag";
  EXPECT_EQ(replyOutcome({held(basetest::integer(1)), nullptr}, "r"), nullptr);
  EXPECT_EQ(replyOutcome({kr::Ref<const kr::Object>(rz::object(kKRBooleanTrue)), nullptr}, "r"), nullptr);
  EXPECT_EQ(replyOutcome({nullptr, held(basetest::integer(42)), nullptr, nullptr, held(refused)}, "r").get(),
            refused.get());
  for (const RZDWQArguments& neither :
       {RZDWQArguments{}, RZDWQArguments{nullptr, nullptr}, RZDWQArguments{held(basetest::integer(0)), nullptr}}) {
    kr::Ref<const RZError> unknown = replyOutcome(neither, "r");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code(), kQBUnknownError);
  }
}

}  // namespace
