// The preferred architecture and the key state in one process that owns its
// (in-memory) values: obsolete names, the override default, the key of each
// machine architecture, and the key state's rules outside a client.
#include <gtest/gtest.h>

#include "Kelvane/KRPlaces.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBBundleArchitectures.h"
#include "Quaybell/settings/QBArchitecturePreference.h"
#include "SettingsTestSupport.h"
#include "filesystem/FSNode.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBSettingsSupport.h"

namespace {

using namespace settingstest;
using Quaybell::PrefsStorage;
using kr::Ref;

// A null error counts as status 0, so the tests below compare success and failure through the same
// call.
OSStatus statusOf(const Ref<const RZError>& error) { return error ? _QBGetOSStatusFromRZError(error.get()) : 0; }

// Each test gets an application of its own below a temporary folder, and this process acts as the
// owner of the preference values instead of as a client.
class ArchitecturePreferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests store values through the shared store, so they go on only when that store is not
    // backed by persistent preferences.
    ASSERT_FALSE(__QBDefaultsGetSharedInstance()->hasPersistentPreferences());
    wasClient_ = __QBDefaultsGetSharedInstance()->hasServer();
    // The defaults instance is shared by the whole process, so the flag's old value is kept in
    // wasClient_ and TearDown puts it back for later tests.
    __QBDefaultsGetSharedInstance()->setHasServer(false);
    static int serial = 0;
    // The number makes each bundle identifier new (com.example.tool0, then com.example.tool1),
    // because the shared store outlives a test and could otherwise answer with an earlier test's
    // choice.
    app_ = makeApp(dir_.path(), "Tool", "com.example.tool" + std::to_string(serial++));
    url_ = Quaybell::settings::fileURL(app_.string(), true);
  }
  void TearDown() override {
    __QBDefaultsGetSharedInstance()->setHasServer(wasClient_);
    // Removing a file that does not exist is no error, so this also serves the tests that never
    // write the global preferences.
    fs::remove(globalPreferences());
  }
  static fs::path globalPreferences() {
    return fs::path(kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true).front()) /
           "Preferences" / ".GlobalPreferences.plist";
  }
  std::string copy(Ref<const RZError>* error = nullptr) {
    // The copy function hands over a reference, which adopt takes without retaining it again. A
    // null answer becomes "(none)", which no stored name in these tests equals.
    Ref<KRStringRef> architecture = kr::adopt(_QBCopyArchitecturePreferenceForApplicationURL(url_.get(), error));
    return architecture ? std::string(kr::utf8(architecture.get())) : "(none)";
  }

  InfoPlistBundles bundles_;
  testsupport::TempDir dir_;
  fs::path app_;
  Ref<KRURLRef> url_;
  bool wasClient_ = true;
};

TEST_F(ArchitecturePreferenceTest, StoredNamesObsoleteNamesAndTheOverride) {
  Ref<const RZError> error;
  EXPECT_EQ(copy(&error), "(none)");
  EXPECT_EQ(statusOf(error), -10813);

  // The three obsolete names can be stored, since the setter succeeds for them too, but reading
  // them back gives the same null and -10813 as an application with nothing stored.
  const struct {
    const char* stored;
    const char* answer;
  } cases[] = {{"x86_64", "x86_64"}, {"arm64", "arm64"}, {"ppc", "(none)"}, {"ppc64", "(none)"}, {"i386", "(none)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(_QBSetArchitecturePreferenceForApplicationURL(url_.get(), kr::makeString(c.stored).get(), nullptr));
    // Cleared each round, so that the -10813 of one case cannot be taken for the result of the
    // next.
    error = nullptr;
    EXPECT_EQ(copy(&error), c.answer);
    EXPECT_EQ(statusOf(error), std::string(c.answer) == "(none)" ? -10813 : 0);
  }

  // With the override, "x86_64" whatever is stored; the store's error stays
  // with the member function, the exported one answered a name.
  writeFile(globalPreferences(), xmlPlist("<key>QBForceTovarin</key><true/>"));
  // The store still holds the loop's last name, i386, which alone would read as "(none)"; the
  // "x86_64" below can therefore come only from the override.
  error = nullptr;
  EXPECT_EQ(copy(&error), "x86_64");
  EXPECT_FALSE(error);
  Ref<FSNode> node = FSNode::nodeWithURL(url_.get(), 0, nullptr);
  Ref<KRStringRef> answered = PrefsStorage::GetShared().getPreferredArchitecture(node.get(), &error);
  EXPECT_EQ(kr::utf8(answered.get()), "x86_64");
  EXPECT_EQ(statusOf(error), -10813) << "the stored ppc was passed over";
  writeFile(globalPreferences(), xmlPlist("<key>QBForceTovarin</key><string>YES</string>"));
  // With the override off, the stored i386 decides again, hence "(none)".
  EXPECT_EQ(copy(), "(none)") << "an override that answers no boolean is off";

  // Removing the preference.
  fs::remove(globalPreferences());
  // A usable name is stored first. If the obsolete i386 were still there, "(none)" after the
  // removal would prove nothing.
  ASSERT_TRUE(_QBSetArchitecturePreferenceForApplicationURL(url_.get(), KRSTR("arm64"), nullptr));
  ASSERT_TRUE(_QBSetArchitecturePreferenceForApplicationURL(url_.get(), nullptr, nullptr));
  EXPECT_EQ(copy(), "(none)");

  // A URL that makes no node hands out the node's error.
  error = nullptr;
  Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/app"), nullptr));
  EXPECT_FALSE(kr::adopt(_QBCopyArchitecturePreferenceForApplicationURL(web.get(), &error)));
  EXPECT_EQ(statusOf(error), -50);
  EXPECT_FALSE(_QBSetArchitecturePreferenceForApplicationURL(web.get(), KRSTR("arm64"), &error));
}

TEST(ArchitectureKey, OnePerMachineArchitecture) {
  EXPECT_EQ(kr::utf8(PrefsStorage::architectureKeyFor(KRSTR("arm64")).get()), "Architectures for arm64");
  EXPECT_EQ(kr::utf8(PrefsStorage::architectureKeyFor(KRSTR("x86_64")).get()), "Architectures for x86_64");
  EXPECT_EQ(kr::utf8(PrefsStorage::architectureKeyFor(nullptr).get()), "Architectures for UNKNOWN");
  // This compares the two pointers, not their text: both calls must return the same string object.
  EXPECT_EQ(PrefsStorage::_GetCurrentArchitectureKey(), PrefsStorage::_GetCurrentArchitectureKey()) << "made once";
  // This machine's, from launching (linked into this program).
  EXPECT_EQ(kr::utf8(PrefsStorage::_GetCurrentArchitectureKey()),
            kr::utf8(PrefsStorage::architectureKeyFor(_QBGetCPUArchitecture()).get()));
  EXPECT_TRUE(PrefsStorage::preferenceKeyMayBeSelfSet(KRSTR("_QBKeyStatePreference")));
  EXPECT_FALSE(PrefsStorage::preferenceKeyMayBeSelfSet(PrefsStorage::_GetCurrentArchitectureKey()));
  EXPECT_FALSE(PrefsStorage::preferenceKeyMayBeSelfSet(KRSTR("QBSystemHiddenPreferred")));
  // A null key is answered with false, so a caller need not test for it first.
  EXPECT_FALSE(PrefsStorage::preferenceKeyMayBeSelfSet(nullptr));
}

TEST_F(ArchitecturePreferenceTest, TheKeyStateIsSetOnlyByAClientOfTheDaemon) {
  Log::CaptureSink sink(Log::Level::Error);
  Ref<const RZError> error;
  // The fixture has switched the server flag off, so this process is no client of the daemon and
  // the setter refuses before anything is stored.
  EXPECT_FALSE(_QBSetPointerAuthKeyStatePreferenceForCurrentApplication(7, &error));
  EXPECT_EQ(statusOf(error), -50);
  EXPECT_EQ(describe(error->userInfoValue(RZDebugDescriptionErrorKey)), "invalid input parameters");
  ASSERT_FALSE(sink.texts().empty());
  EXPECT_EQ(sink.texts()[0], "We must be not qbd, but have qbd available, to set key state preferences for the current app!");

  // Nothing stored reads as no value, not false: this test program lies in
  // no bundle, so its executable stands for its application.
  Boolean enabled = 7;
  error = nullptr;
  EXPECT_FALSE(_QBGetPointerAuthKeyStatePreferenceForCurrentApplication(&enabled, &error));
  // The 7 put in beforehand is neither true nor false, so finding it again shows that the getter
  // left the output untouched when it had no value.
  EXPECT_EQ(enabled, 7);
  EXPECT_EQ(statusOf(error), -10813);

  // What an owner stored for the executable is what the application reads.
  Ref<KRURLRef> self = Quaybell::settings::fileURL(fs::read_symlink("/proc/self/exe").string());
  Ref<FSNode> node = FSNode::nodeWithURL(self.get(), 0, nullptr);
  // Writing straight to the store goes around the client check that refused the exported setter
  // above.
  ASSERT_TRUE(PrefsStorage::GetShared().setValueForNode(KRSTR("_QBKeyStatePreference"), node.get(), kKRBooleanTrue, nullptr));
  EXPECT_TRUE(_QBGetPointerAuthKeyStatePreferenceForCurrentApplication(&enabled, nullptr));
  EXPECT_TRUE(enabled);
  // A null value removes the entry. The executable is the same for every test of this process,
  // unlike the numbered applications, so a value left here would be seen by later tests.
  ASSERT_TRUE(PrefsStorage::GetShared().setValueForNode(KRSTR("_QBKeyStatePreference"), node.get(), nullptr, nullptr));
}

}  // namespace
