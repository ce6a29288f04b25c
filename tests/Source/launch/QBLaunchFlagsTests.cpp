// The three flag groups the launch engine tests, and the unsupported legacy
// entry.
#include <gtest/gtest.h>

#include "Quaybell/launch/QBLaunchApplication.h"
#include "Quaybell/launch/QBLaunchFlags.h"

namespace {

// Either flag of a group is enough for its answer. Refusing self is the exception: the
// new-instance flag cancels it. With 0xFFFFFFFF every bit is set, so the first two answers are
// true, but the third is false because the new-instance bit is among them.
TEST(LaunchFlags, GroupsAnswerForEitherMemberAndSelfRefusalNeedsNoNewInstance) {
  struct Case {
    QBLaunchFlags flags;
    bool stopped, behind, refuseSelf;
  };
  const Case cases[] = {
      {0, false, false, false},
      {kQBLaunchStopProcess, true, false, false},
      {kQBLaunchRequiresUserConsent, true, false, false},
      {kQBLaunchHide, false, true, false},
      {kQBLaunchNoActivation, false, true, false},
      {kQBLaunchHideOthers | kQBLaunchBackground, false, false, false},
      {kQBLaunchProbitSelf, false, false, true},
      {kQBLaunchProbitSelf | kQBLaunchNewInstance, false, false, false},
      {kQBLaunchNewInstance, false, false, false},
      {0xFFFFFFFFu, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags);
    EXPECT_EQ(QBLaunchFlagsLeaveStopped(c.flags), c.stopped);
    EXPECT_EQ(QBLaunchFlagsStayBehind(c.flags), c.behind);
    EXPECT_EQ(QBLaunchFlagsRefuseSelf(c.flags), c.refuseSelf);
  }
}

// The result is -4 whether the pointer is null or valid and whatever follows it, so callers cannot
// get anything launched this way.
TEST(LaunchSideFunctions, LegacyLaunchEntryIsUnsupportedForAnyArguments) {
  int parameters = 7;
  EXPECT_EQ(_QBLaunchApplication(nullptr), -4);
  EXPECT_EQ(_QBLaunchApplication(&parameters, 1, "x"), -4);
}

}  // namespace
