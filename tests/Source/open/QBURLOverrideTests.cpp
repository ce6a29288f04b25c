// URL overrides: every override function as one table of URLs over a small
// configuration, on the desktop platform and on the handheld variant, with
// and without an application for the override; the configuration's checks;
// the ":nooverride" marker; the cloud host-name cache; the workspace entry
// points.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/open/QBURLOverride.h"
#include "Source/tables/ScopedHooks.h"
#include "open/QBURLOverrideFunctions.h"
#include "Support/ScratchFolder.h"

namespace {

namespace O = Quaybell::URLOverrides;

// Takes only the dictionary's content; the two malformed rows that need broken text or another
// top-level type write out their own bytes instead.
std::string plist(const std::string& body) { return "<plist version=\"1.0\"><dict>" + body + "</dict></plist>"; }
// Key and value go into the XML as they are, with no escaping, so neither may contain characters
// such as & or <.
std::string entry(const char* key, const char* value) {
  return std::string("<key>") + key + "</key><string>" + value + "</string>";
}

// The path /mail/settings is also a prefix of /mail/settings/family, so a family URL matches both
// entries and the table shows which one wins. Two host values hold capitals where the URLs mostly
// use lower case, which makes the case handling of the comparison visible. The patternFile
// argument is a path as seen from QB_ROOT, not a full path on the disk.
std::string testConfiguration(const std::string& patternFile) {
  return plist(entry("FriendFindingHost", "wyq.example.test") + entry("FriendFindingScheme", "wyq") +
               entry("DeviceFindingHost", "Zorv.Example.Test") + entry("DeviceFindingScheme", "zorv") +
               entry("CloudSetupHost", "setup.example.test") + entry("CloudWebHost", "www.cloud.example.test") +
               entry("EmailSettingsPathPrefix", "/mail/settings") +
               entry("FamilyEmailSettingsPathPrefix", "/mail/settings/family") +
               entry("DesktopSettingsScheme", "settings") + entry("FamilySharingPane", "family-pane") +
               entry("AccountPane", "account-pane") + entry("HandheldAccountNavigationURL", "nav://account") +
               entry("CloudPathFormat", "CLOUD/%@") + entry("LivePresentationPathPrefix", "/slidora-live/") +
               entry("LiveScheme", "x-live") + entry("SecondLiveScheme", "x-live-join") +
               entry("FamilyMessagesPath", "/family/messages") + entry("FamilyScheme", "x-family") +
               entry("FamilyMessagesHost", "messages") + entry("ClassroomName", "lessonary") +
               entry("MediaStorePatternFile", patternFile.c_str()) +
               "<key>host-names</key><array><string>cloud.example.test</string>"
               "<string>WWW.cloud.example.test</string></array>");
}

// The Ref adopts the created URL and so owns it. Text that yields no URL leaves the Ref empty,
// which is why override() checks it before use.
kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// A null URL becomes "-", so that "no override" can stand in a table's expected column like any
// other result.
std::string text(KRURLRef u) { return u ? std::string(kr::utf8(KRURLGetString(u))) : "-"; }

class URLOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folderText = qbtest::scratchPattern("qb-overrides-XXXXXX");
    char* folder = folderText.data();
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    // The pattern file's place is a path under the root.
    const char* root = ::getenv("QB_ROOT");
    savedRoot_ = root ? std::optional<std::string>(root) : std::nullopt;
    ::setenv("QB_ROOT", folder_.c_str(), 1);
    patterns_ = folder_ / "patterns.plist";
    std::ofstream(patterns_) << plist(
        "<key>p2-url-resolution</key><array>"
        "<dict><key>scheme-mapping</key><dict><key>https</key><string>x-podcasts</string></dict>"
        "<key>host-patterns</key><array><string>^store\\.example\\.test$</string></array>"
        "<key>path-patterns</key><array><string>/podcast/</string></array></dict>"
        "<dict><key>scheme-mapping</key><dict><key>https</key><string>x-music</string></dict>"
        "<key>host-patterns</key><array><string>(unclosed</string><string>STORE</string></array>"
        "<key>path-patterns</key><array><string>album\\?i=</string></array></dict>"
        "</array>");
    configuration_ = *O::Configuration::parseData(testConfiguration("/patterns.plist"));
  }
  void TearDown() override {
    if (savedRoot_)
      ::setenv("QB_ROOT", savedRoot_->c_str(), 1);
    else
      ::unsetenv("QB_ROOT");
    std::filesystem::remove_all(folder_);
  }

  // The daemon answers the configuration's cloud host names.
  static std::optional<std::vector<std::string>> configuredHostNames() {
    // These are the two configured names in lower case. The host setup.example.test is not among
    // them, which is what the "off the cloud" classroom row relies on.
    return std::vector<std::string>{"cloud.example.test", "www.cloud.example.test"};
  }
  // As a member, the hook is in place before SetUp runs and lasts until the fixture is destroyed
  // after TearDown. Only fromDaemon is replaced; the other sources keep the defaults of the
  // struct.
  qbtest::ScopedHooks<O::NimbrelHostSources> hostNames_{[] {
    O::NimbrelHostSources sources;
    sources.fromDaemon = &configuredHostNames;
    return sources;
  }()};

  // The override of a URL as text, "-" for none.
  std::string override(const std::string& u, bool desktop, bool available, bool checkAvailable = false) {
    // Drops names cached by an earlier row or test, so that each call starts from the same state
    // whatever the order of the tests.
    O::resetNimbrelHostNames();
    kr::Ref<KRURLRef> given = url(u);
    EXPECT_TRUE(given) << u;
    // The state is built from a bare URL pointer and the address of the configuration, so the
    // local Ref and the fixture member must both outlive it.
    O::State state(given.get(), checkAvailable, &configuration_);
    state.useHaldenOverrides = desktop;
    // The answer ignores which URL is asked about: within one row, either all schemes have an
    // application or none has. The flag is captured by value, so the callback does not refer to
    // this call's parameters.
    state.applicationAvailable = [available](KRURLRef) { return available; };
    return text(O::copyOverride(state).get());
  }

  std::filesystem::path folder_, patterns_;
  std::optional<std::string> savedRoot_;
  O::Configuration configuration_;
};

TEST_F(URLOverrides, EachFunctionAsOneTable) {
  constexpr bool kDesktop = true, kHandheld = false, kApp = true, kNoApp = false;
  const struct {
    const char* what;
    const char* url;
    bool desktop, available;
    const char* expected;
  } rows[] = {
      {"friend link", "https://wyq.example.test/x?q=1#f", kDesktop, kNoApp, "wyq://wyq.example.test/x?q=1#f"},
      {"friend link without a path", "https://wyq.example.test", kDesktop, kNoApp, "-"},
      {"friend link, host in capitals", "http://WYQ.example.test/a", kDesktop, kNoApp, "wyq://WYQ.example.test/a"},
      {"friend link of another scheme", "ftp://wyq.example.test/x", kDesktop, kNoApp, "-"},
      {"friend link with user and port", "https://me@wyq.example.test:8443/p", kDesktop, kNoApp,
       "wyq://me@wyq.example.test:8443/p"},
      {"device link (configured host in capitals)", "http://zorv.example.test/", kDesktop, kNoApp,
       "zorv://zorv.example.test/"},
      {"another host", "https://www.example.test/x?y=1", kDesktop, kApp, "-"},
      {"family e-mail settings", "https://setup.example.test/mail/settings/family/x?a=1", kDesktop, kNoApp,
       "settings:family-pane?mail/settings/family/x?a=1"},
      {"other e-mail settings, prefix in capitals", "https://setup.example.test/Mail/Settings/fwd?b=2", kDesktop,
       kNoApp, "settings:account-pane?Mail/Settings/fwd?b=2"},
      {"e-mail settings without a query", "https://setup.example.test/mail/settings/fwd", kDesktop, kNoApp, "-"},
      {"e-mail settings over http", "http://setup.example.test/mail/settings/fwd?b=2", kDesktop, kNoApp, "-"},
      {"handheld e-mail settings with a path item", "https://setup.example.test/mail/settings?x=1&path=inbox%20rules",
       kHandheld, kNoApp, "nav://account/CLOUD/inbox%20rules"},
      {"handheld e-mail settings, only a PATH item", "https://setup.example.test/mail/settings?PATH=a", kHandheld,
       kNoApp, "nav://account?PATH=a"},
      {"live presentation with its application", "https://www.cloud.example.test/slidora-live/abc", kDesktop, kApp,
       "x-live://www.cloud.example.test/slidora-live/abc"},
      {"live presentation on the web host, no application", "https://www.cloud.example.test/slidora-live/abc",
       kDesktop, kNoApp, "x-live-join://abc"},
      {"live presentation on another cloud host, no application", "https://cloud.example.test/slidora-live/abc",
       kDesktop, kNoApp, "-"},
      {"live presentation marked not to override", "https://cloud.example.test/slidora-live/abc#x:nooverride",
       kDesktop, kApp, "-"},
      {"live presentation off the cloud", "https://elsewhere.example.test/slidora-live/abc", kDesktop, kApp, "-"},
      {"family messages on the desktop", "https://setup.example.test/family/messages?x=1", kDesktop, kApp, "-"},
      {"family messages, handheld", "https://setup.example.test/family/messages?x=1", kHandheld, kApp,
       "x-family://messages?x=1"},
      {"family messages under a longer path", "https://setup.example.test/family/messages/2", kHandheld, kApp, "-"},
      {"classroom on the desktop", "https://cloud.example.test/page#lessonary/a/b", kDesktop, kApp, "-"},
      {"classroom, handheld", "https://cloud.example.test/page?k=v#Lessonary/a/b", kHandheld, kApp,
       "lessonary://lessonary/a/b?k=v"},
      {"classroom fragment of one component", "https://cloud.example.test/page#lessonary", kHandheld, kApp, "-"},
      {"classroom fragment naming another application", "https://cloud.example.test/page#other/a", kHandheld, kApp,
       "-"},
      {"classroom off the cloud", "https://setup.example.test/page#lessonary/a", kHandheld, kApp, "-"},
      {"media store on the desktop", "https://store.example.test/podcast/1", kDesktop, kApp, "-"},
      {"media store, first pattern", "https://store.example.test/podcast/1", kHandheld, kApp,
       "x-podcasts://store.example.test/podcast/1"},
      {"media store, query matched with the path (bad pattern skipped)",
       "https://STORE.example.test/album?i=3", kHandheld, kApp, "x-music://STORE.example.test/album?i=3"},
      {"media store, nothing matches", "https://store.example.test/video/1", kHandheld, kApp, "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(override(row.url, row.desktop, row.available), row.expected);
  }
}

// The same friend link gives an override or none depending only on the availability answer,
// because the fourth argument now turns the check on. The store link runs with desktop off, since
// the media store gives nothing on the desktop in any case.
TEST_F(URLOverrides, CheckingForApplicationsDropsAnOverrideNoneOpens) {
  EXPECT_EQ(override("https://wyq.example.test/x", true, false, true), "-");
  EXPECT_EQ(override("https://wyq.example.test/x", true, true, true), "wyq://wyq.example.test/x");
  // The media store skips a mapped scheme nobody handles before matching.
  EXPECT_EQ(override("https://store.example.test/podcast/1", false, false, true), "-");
}

TEST(URLOverrideConfiguration, MalformedConfigurationsGiveNoneAsOneTable) {
  // One bad value rejects the whole configuration instead of dropping just that entry. The last
  // row's value alone is kMaxConfigurationSize characters long, so with the markup around it the
  // document is certain to exceed that size.
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"not a property list", "<dict"},
      {"not a dictionary", "<plist version=\"1.0\"><array/></plist>"},
      {"a host that is a number", plist("<key>FriendFindingHost</key><integer>1</integer>")},
      {"host names that are no array", plist(entry("host-names", "cloud.example.test"))},
      {"a host name that is a number", plist("<key>host-names</key><array><integer>1</integer></array>")},
      {"a path format without a value", plist(entry("CloudPathFormat", "CLOUD/"))},
      {"a path format with two values", plist(entry("CloudPathFormat", "%@/%@"))},
      {"an over-long value", plist(entry("FriendFindingScheme", std::string(2000, 'w').c_str()))},
      {"too big a file", plist(entry("Padding", std::string(O::kMaxConfigurationSize, 'p').c_str()))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(O::Configuration::parseData(row.bytes).has_value());
  }
  // Unknown keys are ignored; absent ones switch their function off.
  std::optional<O::Configuration> partial = O::Configuration::parseData(plist(entry("Other", "x")));
  // Has to be an ASSERT, because the optional is dereferenced below and the test must stop here if
  // it is empty.
  ASSERT_TRUE(partial.has_value());
  kr::Ref<KRURLRef> friendLink = url("https://wyq.example.test/x");
  // Points into the optional's own value, so partial must stay alive and unchanged while the state
  // is used. With no friend host configured, a link that is overridden in the table above gets
  // none here.
  O::State state(friendLink.get(), false, &*partial);
  EXPECT_EQ(text(O::copyOverride(state).get()), "-");
}

// The marker counts only at the very end of the fragment and with its colon: "#:nooverride" is
// marked though nothing precedes it, while "#nooverride" and "#x:nooverride:2" are not.
TEST(URLOverrideState, NooverrideMarker) {
  const struct {
    const char* url;
    bool marked;
  } rows[] = {
      {"https://a.example.test/p#slide:nooverride", true},
      {"https://a.example.test/p#:nooverride", true},
      {"https://a.example.test/p#nooverride", false},
      {"https://a.example.test/p#x:nooverride:2", false},
      {"https://a.example.test/p", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    kr::Ref<KRURLRef> u = url(row.url);
    // Passes no configuration, as isNooverride() is expected to answer from the URL alone.
    O::State state(u.get(), false, nullptr);
    EXPECT_EQ(state.isNooverride(), row.marked);
  }
}

TEST(URLOverrideHostNames, TheDaemonsSetReplacesTheCacheLowerCased) {
  const void* names[] = {kr::constantString("Cloud.Example.TEST"), kr::constantString("b.example.test")};
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, names, 2, &kKRTypeSetCallBacks));
  O::storeNimbrelHostNames(set.get());
  // A set has no order of its own, yet the result is compared with an exact vector: the cached
  // names are expected sorted as well as lower-cased, with b.example.test first although it was
  // listed second.
  EXPECT_EQ(O::cachedNimbrelHostNames(), (std::vector<std::string>{"b.example.test", "cloud.example.test"}));
  EXPECT_TRUE(O::checkForNimbrelHost("CLOUD.example.test", nullptr));
  // Names are compared whole. The host example.test is a suffix of both cached names and still
  // does not match.
  EXPECT_FALSE(O::checkForNimbrelHost("example.test", nullptr));
  // A later set replaces it whole.
  kr::Ref<KRSetRef> none = kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  O::storeNimbrelHostNames(none.get());
  EXPECT_FALSE(O::checkForNimbrelHost("cloud.example.test", nullptr));
  // Without this, the empty set just stored would stay behind as the cache for later tests in the
  // process.
  O::resetNimbrelHostNames();
}

// Four threads each store and check 2000 times, 8000 checks in all. All of them store the same
// single name, so after a thread's first store every complete set contains it, and a failed check
// can only mean that a replacement was seen before it was finished.
TEST(URLOverrideHostNames, ChecksWhileTheSetIsReplacedSeeAWholeSet) {
  const void* names[] = {kr::constantString("cloud.example.test")};
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, names, 1, &kKRTypeSetCallBacks));
  // Several threads may write this flag, so it is atomic; it is only ever set to true, so a single
  // failure in any round is kept until the end.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        O::storeNimbrelHostNames(set.get());
        if (!O::checkForNimbrelHost("cloud.example.test", nullptr)) wrong = true;
      }
    });
  // Joining comes first because the threads hold references to these locals, and the flag is final
  // only once they have all ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(wrong) << "a check saw the set half replaced";
  O::resetNimbrelHostNames();
}

TEST(URLOverrideWorkspace, NewsLinksAndLinksWithoutOverrideComeBackUnchanged) {
  kr::Ref<KRURLRef> news = url("https://news.example.test/story/1");
  // Compares pointers, so the very same URL object must come back; an equal copy would fail.
  EXPECT_EQ(QBApplicationWorkspaceURLOverride::URLOverrideForNewsURL(news.get()).get(), news.get());
  EXPECT_EQ(QBApplicationWorkspaceURLOverride::URLOverrideForURL(news.get()).get(), news.get());
  EXPECT_EQ(QBApplicationWorkspaceURLOverride::URLOverrideForURL(nullptr).get(), nullptr);
}

}  // namespace
