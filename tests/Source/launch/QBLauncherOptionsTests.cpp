// The launcher of a request: its rights by platform and sandbox, the cached
// sandbox answer, archiving without the token, and the SDK of the loader's
// version records.
#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "System/LoaderPlatform.h"

namespace {

// The adopted string stays alive until the end of the full expression, so std::string has copied
// the UTF-8 bytes before the reference is released.
std::string description(const _QBLauncherOptions& o) { return std::string(kr::utf8(kr::adopt(o.copyDescription()).get())); }

// The three launch rights as one value; the defaulted comparison lets a case check all of them
// with a single EXPECT_EQ.
struct Rights {
  bool env, args, stdio;
  bool operator==(const Rights&) const = default;
};
Rights rightsOf(const _QBLauncherOptions& o) {
  return {o.allowedToLaunchWithEnvironmentVariables(), o.allowedToLaunchWithArguments(), o.allowedToLaunchWithSTDIO()};
}

TEST(LauncherOptions, RightsByPlatformAndSandbox) {
  // This test program runs unsandboxed on the desktop platform.
  const kr::Ref<_QBLauncherOptions> self = _QBLauncherOptions::initWithSelf();
  // This has to be an ASSERT, because the token is dereferenced further down to seed the other
  // launchers.
  ASSERT_TRUE(self->launcherAuditToken());
  EXPECT_EQ(self->launcherPID(), ::getpid());
  EXPECT_EQ(self->launcherPlatform(), kLoaderPlatformHaldenOS);
  EXPECT_FALSE(self->launcherInSandbox());
  EXPECT_EQ(rightsOf(*self), (Rights{true, true, true}));
  EXPECT_EQ(self->permissibleEnvironmentVariables(), nullptr);  // nothing restricted

  struct Case {
    const char* name;
    uint32_t platform;
    bool treatedAsSandboxed;
    Rights rights;
  };
  // The rows share this process's own token, so a difference in rights comes from the platform or
  // from the sandbox flag. The last row uses the desktop platform and still loses all three
  // rights, because the flag alone is enough.
  const Case cases[] = {
      {"phone application on the desktop", kLoaderPlatformWenOS, false, {false, false, false}},
      {"unknown platform", kLoaderPlatformUnknown, false, {false, false, false}},
      {"desktop port of a phone application", kLoaderPlatformHaldenTressel, false, {true, true, true}},
      {"treated as sandboxed, without entitlements", kLoaderPlatformHaldenOS, true, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<_QBLauncherOptions> o = _QBLauncherOptions::init();
    o->setAuditToken(*self->launcherAuditToken());
    o->setLauncherPlatform(c.platform);
    // The setters run before rightsOf() asks for anything, because the sandbox answer is kept once
    // it has been asked for and a flag set later would not be seen.
    o->setLauncherShouldBeTreatedAsIfInSandbox(c.treatedAsSandboxed);
    EXPECT_EQ(rightsOf(*o), c.rights);
  }
}

TEST(LauncherOptions, TheSandboxAnswerIsCachedUntilTheTokenChanges) {
  const kr::Ref<_QBLauncherOptions> o = _QBLauncherOptions::initWithSelf();
  // This is a copy by value: changing it below leaves the launcher's own token alone until
  // setAuditToken() hands it back.
  audit_token_t token = *o->launcherAuditToken();
  EXPECT_FALSE(o->launcherInSandbox());  // asked and cached
  o->setLauncherShouldBeTreatedAsIfInSandbox(true);
  EXPECT_FALSE(o->launcherInSandbox());
  o->setAuditToken(token);  // the same token keeps the answer
  EXPECT_FALSE(o->launcherInSandbox());
  token.val[7] += 1;  // another process-ID version: another process
  o->setAuditToken(token);
  // The changed token discards the cached false, so the question is asked afresh and now sees the
  // flag that was set earlier.
  EXPECT_TRUE(o->launcherInSandbox());
}

TEST(LauncherOptions, ArchivesWithoutTheTokenAndCopiesWithIt) {
  const kr::Ref<_QBLauncherOptions> o = _QBLauncherOptions::initWithSelf();
  o->setLauncherSDKVersion(0x000E0200);
  o->setLauncherShouldBeTreatedAsIfInSandbox(true);
  const kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(o.get(), true, nullptr);
  ASSERT_TRUE(archive);
  const kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBLauncherOptions::staticClass(), archive.get(), nullptr);
  const auto* d = rz::cast<_QBLauncherOptions>(decoded.get());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->launcherPlatform(), kLoaderPlatformHaldenOS);
  EXPECT_EQ(d->launcherSDKVersion(), 0x000E0200u);
  EXPECT_TRUE(d->launcherShouldBeTreatedAsIfInSandbox());
  EXPECT_FALSE(d->launcherAuditToken());
  // Without a token there is no process to name, so the process ID reads -1, and the launcher
  // counts as sandboxed with no rights.
  EXPECT_EQ(d->launcherPID(), -1);
  EXPECT_TRUE(d->launcherInSandbox());
  EXPECT_EQ(rightsOf(*d), (Rights{false, false, false}));
  // A launcher without rights gets an empty set, meaning that no variable is permitted. This
  // differs from the null of an unrestricted launcher, so callers must not treat the two alike.
  const kr::Ref<KRSetRef> none = kr::adopt(d->permissibleEnvironmentVariables());
  ASSERT_TRUE(none);
  EXPECT_EQ(KRSetGetCount(none.get()), 0);

  const kr::Ref<const RZObject> copy = o->copy();
  const auto* copied = rz::cast<_QBLauncherOptions>(copy.get());
  ASSERT_TRUE(copied);
  // The process ID comes from the token, so a matching value shows that the copy took the token
  // along.
  EXPECT_EQ(copied->launcherPID(), ::getpid());
  EXPECT_EQ(copied->launcherSDKVersion(), 0x000E0200u);
}

TEST(LauncherOptions, Descriptions) {
  const kr::Ref<_QBLauncherOptions> bare = _QBLauncherOptions::init();
  EXPECT_EQ(description(*bare), "launcher:(platform=0 sdkVersion=0 inSandbox)");
  const kr::Ref<_QBLauncherOptions> self = _QBLauncherOptions::initWithSelf();
  const std::string text = description(*self);
  // Finding the prefix at position 0 is a starts-with test. The number after the slash differs
  // from run to run and is left out of the comparison.
  EXPECT_EQ(text.rfind("launcher:([pid=" + std::to_string(::getpid()) + "/", 0), 0u) << text;
  EXPECT_NE(text.find("] platform=1 sdkVersion=0 canSetEnv canSetArgs)"), std::string::npos) << text;
}

TEST(LauncherOptions, SDKOfTheVersionRecords) {
  using R = _QBLauncherOptions::VersionRecord;
  struct Case {
    const char* name;
    std::vector<R> records;
    uint32_t sdk;
  };
  // Platform 1 is the exact match here. A phone record serves as a stand-by: {2, 0x110000} is
  // taken first and then gives way to {1, 0x0E0000}, while in the opposite order the exact record
  // stands. Records of unrelated platforms, such as 7, leave the result at 0.
  const Case cases[] = {
      {"none", {}, 0},
      {"the desktop record", {{1, 0x0E0000, 0}}, 0x0E0000},
      {"a phone record, then the exact one replaces it", {{2, 0x110000, 0}, {1, 0x0E0000, 0}}, 0x0E0000},
      {"an exact record, later ones ignored", {{1, 0x0E0000, 0}, {6, 0x110000, 0}}, 0x0E0000},
      {"a ported phone record alone", {{6, 0x110000, 0}}, 0x110000},
      {"another platform only", {{7, 0x110000, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_QBLauncherOptions::sdkVersionForRecords(kLoaderPlatformHaldenOS, c.records), c.sdk);
  }
}

}  // namespace
