// The lookup of a URL's override: the cloud host-name cache on a fake clock
// and a fake daemon (one fetch a day, failed fetches, the server-side files
// and their trust), the order of the lookup with the feature flag, the
// scheme gate, the availability check and the book-store rewrite, and the
// test rig's rewrites in a process of the rig.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Source/tables/ScopedHooks.h"
#include "open/QBApplicationAvailability.h"
#include "open/QBURLOverrideAdditions.h"
#include "open/QBURLOverrideLookup.h"
#include "Support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

namespace O = Quaybell::URLOverrides;

kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// A null URL reads as "-", so the tables below can spell "no override" as an ordinary expected
// string, and a failed comparison prints something legible.
std::string text(KRURLRef u) { return u ? std::string(kr::utf8(KRURLGetString(u))) : "-"; }

// The fake clock and daemon of the host-name cache.
struct Fake {
  // These are static because the hooks are plain function pointers with no room for a context.
  // They therefore outlive each test, and the fixture's SetUp must put all three back to their
  // starting values.
  static inline double now = 1000;
  static inline int asked = 0;
  static inline std::optional<std::vector<std::string>> answer;
  static double clock() { return now; }
  static std::optional<std::vector<std::string>> daemon() {
    // Counted before the answer is looked at, so a failed request counts too. That lets the tests
    // tell a retry after a failure from a lookup the cache served.
    ++asked;
    return answer;
  }
};

// The platform's configuration is read once per process, from the platform
// root of that moment: the program reads it from the build's root before any
// test names a root of its own, so that the staged configuration is the
// platform's in every test, run alone or with the others.
class PlatformConfigurationReadAtStart : public ::testing::Environment {
 public:
  void SetUp() override {
    testsupport::ScopedEnv built("QB_ROOT", QB_PLATFORM_ROOT);
    EXPECT_TRUE(O::Configuration::platform()) << "the staged configuration";
  }
};

// The variable exists only for its initializer, which registers the environment during static
// initialization, before the tests run. googletest owns the object from then on and deletes it, so
// nothing here may.
[[maybe_unused]] ::testing::Environment* const gPlatformConfiguration =
    ::testing::AddGlobalTestEnvironment(new PlatformConfigurationReadAtStart);

class URLOverrideLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folderText = qbtest::scratchPattern("qb-override-lookup-XXXXXX");
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer. folderText has to stay alive until the name has been copied into folder_.
    char* folder = folderText.data();
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    save("QB_ROOT", folder_.c_str());
    Fake::now = 1000;
    Fake::asked = 0;
    Fake::answer.reset();
    // The host-name cache belongs to the process, not to the fixture. It is emptied here and again
    // in TearDown, because a set left by one test would serve the next one: each test starts the
    // clock at 1000, well within a day of the earlier fetch.
    O::resetNimbrelHostNames();
    defaultsHadServer_ = __QBDefaultsGetSharedInstance()->hasServer();
  }
  void TearDown() override {
    __QBDefaultsGetSharedInstance()->setHasServer(defaultsHadServer_);
    O::resetNimbrelHostNames();
    // Latest first: a variable saved twice gets the value it had before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    fs::remove_all(folder_);
  }
  void save(const char* name, const char* value) {
    // The old value is copied into saved_ before setenv runs, since changing the variable may
    // invalidate the pointer getenv returned. A variable that was not set is kept as nullopt, so
    // TearDown unsets it instead of leaving it empty. A null value unsets the variable for the
    // test.
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  void writeFile(const char* platformPath, const std::string& contents, mode_t mode = 0644) {
    // Platform paths are absolute, and joining an absolute path with / would discard folder_
    // altogether. With the root stripped, "/a/b.plist" lands at folder_/a/b.plist.
    const fs::path path = folder_ / fs::path(platformPath).relative_path();
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. An
    // existing file is truncated, which lets a test rewrite the same path with other contents.
    std::ofstream(path) << contents;
    // The mode is set explicitly because the umask would usually strip the write bit for others
    // from a new file, and because a rewritten file would otherwise keep the mode of its previous
    // use.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  fs::path folder_;
  bool defaultsHadServer_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // As a member this is constructed before SetUp and destroyed after TearDown, so the fake clock
  // and daemon are installed for the whole of both. The lambda starts from the default sources and
  // replaces just those two entries.
  qbtest::ScopedHooks<O::NimbrelHostSources> sources_{[] {
    O::NimbrelHostSources sources;
    sources.now = &Fake::clock;
    sources.fromDaemon = &Fake::daemon;
    return sources;
  }()};
};

// The value is pasted in as raw XML, not escaped, so a caller can supply an element of the wrong
// type as easily as an array.
std::string hostsPlist(const std::string& value) {
  return "<plist version=\"1.0\"><dict><key>host-names</key>" + value + "</dict></plist>";
}

// The clock runs through one timeline: a failed fetch at 1000, a good one at 1010, and a lookup at
// 1020 that the cache serves. At 87410, which is 1010 + 86400, the set still serves, and at 87411
// it is stale. The count of requests after each step shows whether the cache or the daemon
// answered.
TEST_F(URLOverrideLookup, TheDaemonIsAskedOnceADayAndFailuresAreRetried) {
  __QBDefaultsGetSharedInstance()->setHasServer(true);
  // The first request fails: nothing is cached, so the next test asks again.
  EXPECT_FALSE(O::checkForNimbrelHost("cloud.example", nullptr));
  EXPECT_EQ(Fake::asked, 1);
  Fake::now += 10;
  Fake::answer = std::vector<std::string>{"Cloud.Example"};
  EXPECT_TRUE(O::checkForNimbrelHost("CLOUD.example", nullptr)) << "names compare lower-cased";
  EXPECT_EQ(Fake::asked, 2);
  // Ten seconds later the set serves; a day and a second later it is fetched again.
  Fake::now += 10;
  EXPECT_FALSE(O::checkForNimbrelHost("other.example", nullptr));
  EXPECT_EQ(Fake::asked, 2);
  Fake::now += 86390;  // the fetch's time + 86400
  EXPECT_TRUE(O::checkForNimbrelHost("cloud.example", nullptr));
  EXPECT_EQ(Fake::asked, 2) << "exactly a day after the fetch still serves";
  Fake::now += 1;
  // The refetch now fails while an old set exists. Unlike the failure at the start, which is
  // retried at the next lookup, this one keeps the old names and starts a new day for them, so the
  // lookup ten seconds later asks nobody.
  Fake::answer.reset();
  EXPECT_TRUE(O::checkForNimbrelHost("cloud.example", nullptr)) << "a failed refetch keeps the set";
  EXPECT_EQ(Fake::asked, 3);
  Fake::now += 10;
  EXPECT_TRUE(O::checkForNimbrelHost("cloud.example", nullptr));
  EXPECT_EQ(Fake::asked, 3) << "and the kept set serves another day";
  EXPECT_FALSE(O::checkForNimbrelHost("", nullptr));
}

TEST_F(URLOverrideLookup, HostNameFilesAsOneTable) {
  const struct {
    const char* what;
    std::string contents;
    mode_t mode;
    // nullopt means the file yields no list at all, which differs from a list with no names. An
    // element of the wrong type inside the array is merely skipped, as the integer in the first
    // row is, whereas a wrong type for the whole value rejects the file.
    std::optional<std::vector<std::string>> expected;
  } rows[] = {
      {"an array, lower-cased, strings only",
       hostsPlist("<array><string>A.Example</string><integer>3</integer><string>b.example</string></array>"), 0644,
       std::vector<std::string>{"a.example", "b.example"}},
      {"a string is not an array", hostsPlist("<string>a.example</string>"), 0644, std::nullopt},
      {"no host-names", "<plist version=\"1.0\"><dict/></plist>", 0644, std::nullopt},
      {"not a property list", "host-names = a.example", 0644, std::nullopt},
      {"writable by others", hostsPlist("<array><string>a.example</string></array>"), 0666, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    writeFile(O::kNimbrelHostNamesCacheFile, row.contents, row.mode);
    EXPECT_EQ(O::getNimbrelHostNamesFromPlistAtPath(O::kNimbrelHostNamesCacheFile), row.expected);
  }
  EXPECT_EQ(O::getNimbrelHostNamesFromPlistAtPath("/missing.plist"), std::nullopt);
}

TEST_F(URLOverrideLookup, WithoutTheDaemonTheFilesAreReadInOrder) {
  __QBDefaultsGetSharedInstance()->setHasServer(false);
  // A configuration made here, with a name no file contains, shows which source answered without
  // depending on the staged one.
  O::Configuration builtIn;
  builtIn.hostNames = {"built.example"};
  // Neither file: the built-in list, and no daemon is asked.
  EXPECT_TRUE(O::checkForNimbrelHost("built.example", &builtIn));
  EXPECT_EQ(Fake::asked, 0);
  // The system file, then the cache file before it.
  writeFile(O::kNimbrelHostNamesSystemFile, hostsPlist("<array><string>system.example</string></array>"));
  // Needed after each change to the files. The clock does not move in this test, so without the
  // reset the set cached by the previous lookup would go on serving and the new file would not be
  // read.
  O::resetNimbrelHostNames();
  EXPECT_TRUE(O::checkForNimbrelHost("system.example", &builtIn));
  // The sources replace one another and are not merged: once a file gives a list, the built-in
  // names no longer match. The same holds below between the cache file and the system file.
  EXPECT_FALSE(O::checkForNimbrelHost("built.example", &builtIn));
  writeFile(O::kNimbrelHostNamesCacheFile, hostsPlist("<array><string>cache.example</string></array>"));
  O::resetNimbrelHostNames();
  EXPECT_TRUE(O::checkForNimbrelHost("cache.example", &builtIn));
  EXPECT_FALSE(O::checkForNimbrelHost("system.example", &builtIn));
  // A cache file that others may write does not count.
  writeFile(O::kNimbrelHostNamesCacheFile, hostsPlist("<array><string>cache.example</string></array>"), 0666);
  O::resetNimbrelHostNames();
  EXPECT_TRUE(O::checkForNimbrelHost("system.example", &builtIn));
  EXPECT_EQ(Fake::asked, 0);
}

TEST_F(URLOverrideLookup, TheOrderOfTheLookupAsOneTable) {
  // The platform's configuration of the build's root.
  save("QB_ROOT", QB_PLATFORM_ROOT);
  ASSERT_TRUE(O::Configuration::platform()) << "the staged configuration";
  Fake::answer = std::vector<std::string>{"nimbrel.example"};
  const struct {
    const char* what;
    const char* url;
    bool check, available;
    const char* expected;
  } rows[] = {
      {"a web rewrite", "https://wyq.nimbrel.example/x", false, false, "wyq://wyq.nimbrel.example/x"},
      {"a scheme in capitals", "HTTPS://wyq.nimbrel.example/x", false, false, "wyq://wyq.nimbrel.example/x"},
      {"checked and opened", "https://wyq.nimbrel.example/x", true, true, "wyq://wyq.nimbrel.example/x"},
      {"checked, nobody opens it", "https://wyq.nimbrel.example/x", true, false, "-"},
      {"another scheme", "ftp://wyq.nimbrel.example/x", false, true, "-"},
      {"nothing matches", "https://www.site.example/", false, true, "-"},
      {"MLDK on the desktop set", "mldk://books.leafstand.example/auth", false, true, "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const bool available = row.available;
    // The availability answer is passed in, so no workspace is involved. The first rows say "not
    // available" with the check off and still expect a rewrite, while the ftp row says "available"
    // and expects none: the scheme is refused whatever the answer.
    kr::Ref<_QBURLOverride> found =
        _QBURLOverride::make(url(row.url).get(), row.check, [available](KRURLRef) { return available; });
    EXPECT_EQ(text(found ? found->overrideURL() : nullptr), row.expected);
    if (found) {
      // The original is kept as it was given. For the second row that means "HTTPS" stays in
      // capitals, although the scheme was matched without regard to case.
      EXPECT_EQ(text(found->originalURL()), row.url);
    }
  }
  // The feature flag: no override, and the URL itself from the entry point.
  save("QB_FEATURE_FLAGS", "Quaybell/disable_url_overrides");
  kr::Ref<KRURLRef> mail = url("https://wyq.nimbrel.example/x");
  EXPECT_FALSE(_QBURLOverride::make(mail.get(), false, [](KRURLRef) { return true; }));
  kr::Ref<KRURLRef> same = kr::adopt(_QBCopyURLOverrideForURL(mail.get()));
  EXPECT_TRUE(KREqual(same.get(), mail.get()));
}

// The workspace's answer, as installed through the seam.
struct FakeWorkspace {
  static inline std::vector<std::string> asked;
  static inline bool opens = false;
  static bool answer(KRURLRef u, kr::Ref<const RZError>* error) {
    // The URL is recorded before the answer, so a test can see which one was checked even when it
    // is refused. The error is filled in only on a refusal, and only if the caller passed
    // somewhere to put it.
    asked.push_back(text(u));
    if (!opens && error) *error = kr::Error::errorWithDomain(KRSTR("RZOSStatusErrorDomain"), -10814, std::string_view("none"));
    return opens;
  }
};

TEST_F(URLOverrideLookup, TheAvailabilityCheckAsksTheWorkspace) {
  save("QB_ROOT", QB_PLATFORM_ROOT);
  ASSERT_TRUE(O::Configuration::platform());
  O::ApplicationAvailability workspace;
  workspace.isApplicationAvailableToOpenURL = &FakeWorkspace::answer;
  qbtest::ScopedHooks<O::ApplicationAvailability> hooks(workspace);
  FakeWorkspace::asked.clear();
  FakeWorkspace::opens = false;
  kr::Ref<KRURLRef> mail = url("https://wyq.nimbrel.example/x");
  EXPECT_FALSE(_QBURLOverride::make(mail.get()));
  ASSERT_FALSE(FakeWorkspace::asked.empty());
  // Only the last URL asked about is compared. It has to be the rewritten one, since an
  // application that opens the original https URL says nothing about whether the replacement can
  // be opened.
  EXPECT_EQ(FakeWorkspace::asked.back(), "wyq://wyq.nimbrel.example/x") << "the replacement is checked";
  kr::Ref<_QBURLOverride> unchecked = _QBURLOverride::make(mail.get(), false);
  ASSERT_TRUE(unchecked) << "without the check the replacement stands";
  FakeWorkspace::opens = true;
  kr::Ref<_QBURLOverride> found = _QBURLOverride::make(mail.get());
  ASSERT_TRUE(found);
  EXPECT_EQ(text(found->overrideURL()), "wyq://wyq.nimbrel.example/x");
}

TEST_F(URLOverrideLookup, TheBookStoreRewriteNeedsMLDKItsHostAndTheOtherSet) {
  const struct {
    const char* url;
    bool haldenSet;
    const char* expected;
  } rows[] = {
      {"mldk://books.leafstand.example/auth?x=1", false, "leafstand://books.leafstand.example/auth?x=1"},
      {"MLDK://books.leafstand.example/auth", false, "leafstand://books.leafstand.example/auth"},
      {"mldk://books.leafstand.example/auth", true, "-"},
      {"mldk://Books.Leafstand.Example/auth", false, "-"},
      {"https://books.leafstand.example/auth", false, "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    kr::Ref<KRURLRef> u = url(row.url);
    // The state is built by hand so that the rewrite can be called directly with either override
    // set. Scheme and host differ in the rows: "MLDK" in capitals matches, but a host in mixed
    // case does not. Path and query are carried over unchanged.
    O::State state(u.get(), false);
    state.useHaldenOverrides = row.haldenSet;
    EXPECT_EQ(text(_QBURLOverride::leafstandStoreAuthorizationURL(&state).get()), row.expected);
  }
}

TEST_F(URLOverrideLookup, OutsideTheTestRigTheHooksDoNothing) {
  ASSERT_FALSE(__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure());
  _QBURLOverride::addOverrideBlock([](KRURLRef, bool, bool, bool) { return url("x-test:hooked"); });
  _QBURLOverride::setUseHaldenOverrides(false);
  EXPECT_FALSE(_QBURLOverride::make(url("file:///tmp/a").get(), false, [](KRURLRef) { return true; }));
  // The setter just called with false left no trace: the value is still unset, which is distinct
  // from false. Likewise the block that answers every URL was not consulted for the file URL
  // above.
  EXPECT_EQ(O::testUseHaldenOverrides(), std::nullopt);
  _QBURLOverride::removeAllOverrideBlocks();
  _QBURLOverride::resetPlatformFlag();
}

std::string text(const kr::Ref<KRStringRef>& s) { return s ? std::string(kr::utf8(s.get())) : "-"; }

TEST_F(URLOverrideLookup, SuiteLinksAsOneTable) {
  __QBDefaultsGetSharedInstance()->setHasServer(true);
  Fake::answer = std::vector<std::string>{"www.nimbrel.example"};
  // The application comes from the first part of the fragment with its first letter capitalized,
  // and the document from the part after the second slash, with escapes decoded.
  // "podium/x/a%2Fb%25" gives "Podium" and "a/b%", so an escaped slash stays within the name. An
  // empty fragment still makes a link, but one with neither name; without a "#" it is no link.
  const struct {
    const char* url;
    bool isLink;
    const char* application;
    const char* document;
  } rows[] = {
      {"https://www.nimbrel.example/vl/abc#scribe/id/My%20Report", true, "Scribe", "My Report"},
      {"HTTP://WWW.Nimbrel.Example/VL/abc#podium/x/a%2Fb%25", true, "Podium", "a/b%"},
      {"https://www.nimbrel.example/vl/abc#unknown-app/x", true, "Unknown-app", "-"},
      {"https://www.nimbrel.example/vl/abc#", true, "-", "-"},
      {"https://www.nimbrel.example/vl/abc", false, "-", "-"},
      {"https://www.nimbrel.example/photos#scribe/a/b", false, "-", "-"},
      {"https://other.example/vl/abc#scribe/a/b", false, "-", "-"},
      {"ftp://www.nimbrel.example/vl/abc#scribe/a/b", false, "-", "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    kr::Ref<KRURLRef> u = url(row.url);
    EXPECT_EQ(O::isQuilleryURL(u.get()), row.isLink);
    EXPECT_EQ(text(O::QuilleryApplicationName(u.get())), row.application);
    EXPECT_EQ(text(O::QuilleryDocumentName(u.get())), row.document);
  }
  // An installed suite application answers its own name.
  O::QuilleryApplications installed;
  // Null stands for an application that is not installed. Only one identifier is known here, so
  // the name "Scribe Writer" below also proves that the fragment's "scribe" was turned into that
  // identifier.
  installed.localizedNameIfInstalled = [](KRStringRef id) -> kr::Ref<KRStringRef> {
    return KREqual(id, KRSTR("com.orvane.quillery.Scribe")) ? kr::makeString("Scribe Writer") : nullptr;
  };
  qbtest::ScopedHooks<O::QuilleryApplications> hooks(installed);
  EXPECT_EQ(text(O::QuilleryApplicationName(url("https://www.nimbrel.example/vl/a#scribe/x/y").get())), "Scribe Writer");
  EXPECT_EQ(text(O::mapsURL(url("https://www.nimbrel.example/").get()).get()), "-");
}

TEST_F(URLOverrideLookup, PatternsComeFromTheFirstFileThatHasTheKey) {
  const std::string first = "<plist version=\"1.0\"><dict><key>album</key><string>/ALBUM/[0-9]+</string>"
                            "<key>broken</key><string>(unclosed</string></dict></plist>";
  // The "album" pattern here matches neither URL, so a match on that key can only come from the
  // first file, and losing the match later shows that the first file was passed over.
  const std::string second = "<plist version=\"1.0\"><dict><key>album</key><string>never</string>"
                             "<key>podcast</key><string>podcast\\?id=</string></dict></plist>";
  kr::Ref<KRURLRef> album = url("https://store.example/album/123?x=1");
  kr::Ref<KRURLRef> podcast = url("https://store.example/podcast?id=9");
  EXPECT_FALSE(O::conformsToOverridePatternWithKey(album.get(), KRSTR("album"))) << "no pattern file";
  writeFile(O::kMediaStorePatternCacheFile, first);
  writeFile(O::kMediaStorePatternSystemFile, second);
  EXPECT_TRUE(O::conformsToOverridePatternWithKey(album.get(), KRSTR("album"))) << "case-insensitive, first file";
  EXPECT_TRUE(O::conformsToOverridePatternWithKey(podcast.get(), KRSTR("podcast"))) << "the second file";
  EXPECT_FALSE(O::conformsToOverridePatternWithKey(album.get(), KRSTR("broken")));
  EXPECT_FALSE(O::conformsToOverridePatternWithKey(album.get(), KRSTR("missing")));
  // A first file that others may write does not count.
  writeFile(O::kMediaStorePatternCacheFile, first, 0666);
  EXPECT_FALSE(O::conformsToOverridePatternWithKey(album.get(), KRSTR("album")));
  save("QB_FEATURE_FLAGS", "Quaybell/disable_url_overrides");
  EXPECT_FALSE(O::conformsToOverridePatternWithKey(podcast.get(), KRSTR("podcast")));
  EXPECT_FALSE(O::wyqURL(url("https://wyq.nimbrel.example/x").get()));
}

// What the fake daemon answers an override request.
struct FakeOverride {
  static inline int asked = 0;
  static inline std::string answer;  // "" none, "error", or a URL
  // The fake can fail in two ways, with an error and without one. Either way the caller is
  // expected to fall back to the URL it was given.
  static std::optional<kr::Ref<KRURLRef>> ask(KRURLRef, kr::Ref<const RZError>* error) {
    ++asked;
    if (answer == "error") {
      *error = kr::Error::errorWithDomain(KRSTR("RZOSStatusErrorDomain"), -50, std::string_view("test"));
      return std::nullopt;
    }
    if (answer.empty()) return std::nullopt;
    return url(answer);
  }
};

TEST_F(URLOverrideLookup, TheDaemonItselfAsksItsOpenService) {
  O::OverrideRequest request;
  request.askDaemon = &FakeOverride::ask;
  qbtest::ScopedHooks<O::OverrideRequest> hooks(request);
  auto* defaults = __QBDefaultsGetSharedInstance();
  // TearDown restores hasServer but not this flag, which lives on the shared defaults, so the test
  // has to put it back itself. The checks in between are all EXPECT, not ASSERT, because an early
  // return would leave later tests running as the server.
  const bool wasServer = defaults->isServer();
  defaults->setServer(true);
  kr::Ref<KRURLRef> mail = url("https://wyq.nimbrel.example/x");
  const struct {
    const char* answer;
    const char* expected;
  } rows[] = {{"wyq://wyq.nimbrel.example/x", "wyq://wyq.nimbrel.example/x"},
              {"", "https://wyq.nimbrel.example/x"},
              {"error", "https://wyq.nimbrel.example/x"}};
  FakeOverride::asked = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    FakeOverride::answer = row.answer;
    EXPECT_EQ(text(O::getURLOverrideCommon(mail.get()).get()), row.expected);
  }
  EXPECT_EQ(FakeOverride::asked, 3);
  save("QB_FEATURE_FLAGS", "Quaybell/disable_url_overrides");
  EXPECT_EQ(text(O::getURLOverrideCommon(mail.get()).get()), "https://wyq.nimbrel.example/x");
  EXPECT_EQ(FakeOverride::asked, 3) << "the flag answers before any request";
  defaults->setServer(wasServer);
}

// In a process of the test rig (a fresh child named so), a test rewrite wins
// over the built-in ones for a URL of any scheme, and the platform switch
// turns the book-store rewrite on.
TEST(URLOverrideTestRig, TestRewritesComeFirstForAnyScheme) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, so
  // nothing that earlier tests caused to be cached in the process, such as whether it is the rig,
  // can carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QB_VARIANT_INTERNAL_DIAGNOSTICS", "1", 1);
        program_invocation_short_name = const_cast<char*>("vettrig");
        if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) ::_exit(10);
        _QBURLOverride::addOverrideBlock([](KRURLRef u, bool, bool, bool) -> kr::Ref<KRURLRef> {
          // Returning null leaves the URL to the built-in rewrites, which is why the mldk URL
          // below still depends on the platform switch. The https URL is claimed here although a
          // built-in rewrite exists for it, and that shows which comes first.
          return text(u).starts_with("file:") || text(u).starts_with("https://wyq.") ? url("x-test:hooked") : nullptr;
        });
        auto overrideOf = [](const char* u) {
          // The availability check is off, since nothing need be able to open "x-test:". Each
          // failed expectation exits with a code of its own, so the status the parent reports
          // identifies the step that failed.
          kr::Ref<_QBURLOverride> found = _QBURLOverride::make(url(u).get(), false);
          return text(found ? found->overrideURL() : nullptr);
        };
        if (overrideOf("file:///tmp/a") != "x-test:hooked") ::_exit(1);
        if (overrideOf("https://wyq.nimbrel.example/x") != "x-test:hooked") ::_exit(2);
        if (overrideOf("mldk://books.leafstand.example/a") != "-") ::_exit(3);
        _QBURLOverride::setUseHaldenOverrides(false);
        if (overrideOf("mldk://books.leafstand.example/a") != "leafstand://books.leafstand.example/a") ::_exit(4);
        _QBURLOverride::resetPlatformFlag();
        _QBURLOverride::removeAllOverrideBlocks();
        if (overrideOf("file:///tmp/a") != "-") ::_exit(5);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
