// Launch support checks: the slice walk, the application type, the
// required-version shortcut and the rights of an unentitled process.
#include <gtest/gtest.h>

#include "Kelvane/KRNumber.h"
#include "LaunchTestValues.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "launch/QBLaunchSupportChecks.h"

namespace {

// An empty mask gives hasSlice false but allPowerPC true, since no slice contradicts it, so
// allPowerPC means something only when read together with hasSlice. A single i386 slice turns
// allPowerPC off and hasX86Slice on, while an x86_64 slice leaves both off.
TEST(LaunchSupportChecks, SliceWalk) {
  struct Case {
    const char* name;
    QBSliceMask mask;
    bool hasSlice, allPowerPC, hasX86;
  };
  const Case cases[] = {
      {"no slices", 0, false, true, false},
      {"PowerPC only", kQBSliceMaskPPC | kQBSliceMaskPPC64, true, true, false},
      {"PowerPC and i386", kQBSliceMaskPPC | kQBSliceMaskPPC64 | kQBSliceMaskI386, true, false, true},
      {"x86_64 is not type 7", kQBSliceMaskX86_64, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QBBundleSliceClassification got = classifyBundleSlices(c.mask);
    EXPECT_EQ(got.hasSlice, c.hasSlice);
    EXPECT_EQ(got.allPowerPC, c.allPowerPC);
    EXPECT_EQ(got.hasX86Slice, c.hasX86);
  }
}

// Only the exact value "Foreground" counts. Another type, a dictionary without the key and a null
// dictionary are all answered with false.
TEST(LaunchSupportChecks, ForegroundTypeAndVersionRules) {
  EXPECT_TRUE(isForegroundApplication(launchtest::stringDictionary({{"ApplicationType", "Foreground"}}).get()));
  EXPECT_FALSE(isForegroundApplication(launchtest::stringDictionary({{"ApplicationType", "UIElement"}}).get()));
  EXPECT_FALSE(isForegroundApplication(launchtest::stringDictionary({}).get()));
  EXPECT_FALSE(isForegroundApplication(nullptr));

  // A handheld-only bundle is accepted at once off ARM, whatever its versions say.
  QBBundleData data{};
  data._bundleFlags = kQBBundleFlagRequiresWenOS;
  data._maxSystemVersion = _QBMakeVersionNumber(1, 0, 0);
  EXPECT_TRUE(isApplicationRequiredVersionAcceptable(&data, kQBCPUTypeX86_64));
  // A maximum version below the running system refuses it otherwise.
  data._bundleFlags = 0;
  EXPECT_FALSE(isApplicationRequiredVersionAcceptable(&data, kQBCPUTypeX86_64));
  // A maximum of 0.0.0 means that no maximum is set: the flags are still 0 here, and only this
  // change turns the refusal above into an acceptance.
  data._maxSystemVersion = _QBMakeVersionNumber(0, 0, 0);
  EXPECT_TRUE(isApplicationRequiredVersionAcceptable(&data, kQBCPUTypeX86_64));

  // With no information dictionary, or no context to look the unit up in, there is no minimum to
  // hold against the launch, so both checks accept.
  EXPECT_TRUE(_QBAppInfoMeetsMinimumVersionRequirement(nullptr, _QBMakeVersionNumber(1, 0, 0)));
  EXPECT_TRUE(_QBBundleMeetsMinimumVersionRequirement(nullptr, 1, &data));
}

// Both functions judge the running process, so the test binary is itself the subject and the
// answers hold only while it carries no entitlements.
TEST(LaunchSupportChecks, AnUnentitledProcessLaunchesNeitherManagedNorContainerizedApplications) {
  EXPECT_FALSE(canThisProcessLaunchManagedApplications());
  EXPECT_FALSE(canThisProcessLaunchContainerizedApplications());
}

}  // namespace
