// The root folder, users' folders and the search-path table.
#include "FileTestSupport.h"
#include "Kelvane/KRPlaces.h"

#include <vector>

using namespace fstest;
namespace places = kr::places;

namespace {

// The question mark takes the place of a missing home, so that a comparison fails with a readable
// value instead of dereferencing an empty optional.
std::string home() {
  auto h = places::currentHomeDirectory();
  return h ? *h : std::string("?");
}

TEST(KRPlaces, RootComesFromTheEnvironmentAndOnlyAbsoluteValuesCount) {
  {
    ScopedEnv root("QB_ROOT", nullptr);
    EXPECT_EQ(places::rootPrefix(), "");
    EXPECT_EQ(places::rooted("/Library"), "/Library");
  }
  {
    // Trailing slashes are dropped from the prefix, so that joining does not double them, and the
    // root itself maps to /srv/qb with no slash at the end. A relative path comes back as given.
    ScopedEnv root("QB_ROOT", "/srv/qb//");
    EXPECT_EQ(places::rootPrefix(), "/srv/qb");
    EXPECT_EQ(places::rooted("/Library"), "/srv/qb/Library");
    EXPECT_EQ(places::rooted("/"), "/srv/qb");
    EXPECT_EQ(places::rooted("relative"), "relative");
  }
  {
    ScopedEnv root("QB_ROOT", "not/absolute");
    EXPECT_EQ(places::rooted("/Library"), "/Library");
  }
}

TEST(KRPlaces, HomeAndUserFoldersLieUnderTheRoot) {
  ScopedEnv root("QB_ROOT", "/srv/qb");
  // These variables would win over the defaults if the machine running the test had set them, as
  // the next test shows, so they are given no value here.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmp("TMPDIR", nullptr);
  // The lines below dereference results that need a home, so the test stops here if there is none.
  ASSERT_TRUE(places::currentHomeDirectory());
  // rfind from position 0 returns 0 exactly when the text starts with the prefix.
  EXPECT_EQ(home().rfind("/srv/qb/", 0), 0u) << home();
  EXPECT_EQ(*places::userDataDirectory(geteuid()), home() + "/.local/share");
  EXPECT_EQ(*places::userStateDirectory(geteuid()), home() + "/.local/state");
  EXPECT_EQ(*places::privateFallbackDirectory(geteuid(), "quaybell-services"), home() + "/.local/state/quaybell-services");
  EXPECT_EQ(*places::runtimeDirectory(geteuid()), "/srv/qb/run/user/" + std::to_string(geteuid()));
  EXPECT_EQ(places::temporaryDirectory(), "/srv/qb/tmp");
  kr::Ref<KRStringRef> h = kr::adopt(KRCopyHomeDirectoryPath());
  EXPECT_EQ(text(h.get()), home());
}

TEST(KRPlaces, XDGLocationsOfTheCurrentUserAreTakenAsTheyAre) {
  // The root is set as well, to show that it is not put in front of these values; they lose just a
  // trailing slash.
  ScopedEnv root("QB_ROOT", "/srv/qb");
  ScopedEnv data("XDG_DATA_HOME", "/x/data/");
  ScopedEnv state("XDG_STATE_HOME", "/x/state/");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/x/run");
  ScopedEnv tmp("TMPDIR", "/x/tmp/");
  EXPECT_EQ(*places::userDataDirectory(geteuid()), "/x/data");
  EXPECT_EQ(*places::userStateDirectory(geteuid()), "/x/state");
  EXPECT_EQ(*places::privateFallbackDirectory(geteuid(), "VXStore"), "/x/state/VXStore");
  EXPECT_EQ(*places::runtimeDirectory(geteuid()), "/x/run");
  EXPECT_EQ(places::temporaryDirectory(), "/x/tmp");
  // Another user's folders never come from this process's environment.
  uid_t other = geteuid() == 0 ? 1 : 0;
  // other is 1 for root and 0 for anyone else, so it differs from the current user. Its folder
  // lies under the root although XDG_RUNTIME_DIR is still set.
  EXPECT_EQ(*places::runtimeDirectory(other), "/srv/qb/run/user/" + std::to_string(other));
  // The account may have no home on this machine, and then there is nothing to compare.
  if (auto h = places::homeDirectory(other)) {
    EXPECT_EQ(*places::userDataDirectory(other), *h + "/.local/share");
    EXPECT_EQ(*places::privateFallbackDirectory(other, "VXStore"), *h + "/.local/state/VXStore");
  }
  // A user without a home has no fallback folder; a name is one component.
  EXPECT_FALSE(places::privateFallbackDirectory(4000123, "VXStore"));
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(places::privateFallbackDirectory(geteuid(), name)) << name;
}

struct SearchCase {
  KRSearchPathDirectory kind;
  KRSearchPathDomainMask mask;
  bool expand;
  std::vector<std::string> expected;  // "~" stands for the home folder when expanded
};

TEST(KRPlaces, SearchPathsByKindAndDomain) {
  ScopedEnv root("QB_ROOT", "/r");
  // Results come in the order user, local, network, system. One domain may give two folders, such
  // as /r/Library and /r/Developer, and a domain with no folder of the kind adds nothing. Mask 7
  // takes in the first three domains. Bits that name no domain give an empty list, not an error.
  const SearchCase cases[] = {
      {kKRApplicationDirectory, kKRAllDomainsMask, false,
       {"~/Applications", "/r/Applications", "/r/Network/Applications", "/r/System/Applications"}},
      {kKRLibraryDirectory, kKRSystemDomainMask | kKRUserDomainMask, true, {"~/Library", "/r/System/Library"}},
      {kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true, {"~/Library"}},
      {kKRCoreServiceDirectory, kKRLocalDomainMask | kKRSystemDomainMask, false, {"/r/System/Library/Stratabase"}},
      {kKRDeveloperApplicationDirectory, kKRLocalDomainMask | kKRSystemDomainMask, false,
       {"/r/Developer/Applications"}},
      {kKRApplicationSupportDirectory, 7, true,
       {"~/Library/Application Support", "/r/Library/Application Support",
        "/r/Network/Library/Application Support"}},
      {kKRAllLibrariesDirectory, kKRLocalDomainMask, false, {"/r/Library", "/r/Developer"}},
      {kKRAllApplicationsDirectory, kKRSystemDomainMask, false,
       {"/r/System/Applications", "/r/System/Applications/Utilities"}},
      {kKRTrashDirectory, kKRUserDomainMask, true, {"~/.Trash"}},
      {kKRDownloadsDirectory, kKRLocalDomainMask, true, {}},
      {kKRApplicationDirectory, 0x40 | 0x1000, true, {}},
      {kKRItemReplacementDirectory, kKRAllDomainsMask, true, {}},
  };
  for (const SearchCase& c : cases) {
    std::vector<std::string> expected;
    // A leading ~ is swapped for the home folder, so ~/Library becomes the home path followed by
    // /Library. With expand false the ~ is expected back as it is.
    for (std::string e : c.expected) expected.push_back(c.expand && e[0] == '~' ? home() + e.substr(1) : e);
    EXPECT_EQ(places::searchPaths(c.kind, c.mask, c.expand), expected) << "kind " << c.kind << " mask " << c.mask;
  }
  // adopt takes over the reference that the copying function returns.
  kr::Ref<KRArrayRef> array = kr::adopt(KRCopySearchPathsForDirectoriesInDomains(kKRLibraryDirectory, kKRLocalDomainMask, FALSE));
  ASSERT_EQ(KRArrayGetCount(array), 1);
  EXPECT_EQ(text(KRArrayGetValueAtIndex(array, 0)), "/r/Library");
}

}  // namespace
