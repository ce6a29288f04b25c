// A bundle's stored names: whether its localized name still applies to the
// folder on disk, its localized name dictionary by the fast and the slow
// path, its short description, and the common Info-dictionary keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "ContainerTestSupport.h"
#include "PlistTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/tables/QBBundleInfoPlistKeys.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "ScopedHooks.h"
#include "ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBURLPropertyServices.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::LocalizedString;

// Dictionaries are compared as printed text, so a failed EXPECT_EQ shows the contents of both
// sides.
std::string describe(KRTypeRef value) { return plisttest::describe(value); }

// GoogleTest builds a new fixture for each test, so the folders and the database start afresh and
// an ID obtained in one test means nothing in another.
class BundleNamesTest : public ::testing::Test {
 protected:
  // The folder is created before its node is made, so the node stands for something that exists.
  // An existing folder is no error for create_directories, which lets the table below ask for
  // Foo.app again and again.
  kr::Ref<FSNode> folder(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    return FSNode::nodeWithFileSystemRepresentation((dir_.path() / name).c_str(), 0, nullptr);
  }
  // A null argument leaves the ID at 0, which stands for "no name stored". The two flags are the
  // conditions a name needs besides matching the folder; the last two rows of the first test take
  // them away one at a time.
  QBBundleData named(const char* display, const char* bundleName) {
    QBBundleData data{};
    data._itemFlags = kQBBundleItemIsContainer;
    data._bundleFlags = kQBBundleFlagDeclaresDisplayName;
    data.base.displayName = display ? db_.string(display) : 0;
    data.base.bundleName = bundleName ? db_.string(bundleName) : 0;
    return data;
  }
  // The result is the ID of a dictionary held in this test's database, ready to be put into a
  // field of a record.
  _QBLocalizedStringID localized(const char* entries) {
    return LocalizedString::Add(db_, plisttest::dictionary(entries).get(), nullptr);
  }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
};

// Both functions run over one table and have to agree on every row. The display name decides alone
// when there is one: with "Other" as display name and "Foo" as bundle name, Foo.app is inactive
// although the bundle name matches it.
TEST_F(BundleNamesTest, TheStoredNameIsActiveWhileTheFolderBearsIt) {
  const QBBundleData foo = named("Foo", nullptr);
  const struct {
    const char* name;
    QBBundleData data;
    const char* folder;
    bool active;
  } cases[] = {
      {"the same name", foo, "Foo.app", true},
      {"the same name in another case", foo, "FOO.app", true},
      {"renamed on disk", foo, "Bar.app", false},
      {"without extension", foo, "Foo", true},
      {"the bundle name stands in", named(nullptr, "Foo"), "foo.app", true},
      {"the display name comes first", named("Other", "Foo"), "Foo.app", false},
      {"no name stored", named(nullptr, nullptr), "Foo.app", false},
      {"declares no display name",
       [&] {
         // The name still matches Foo.app here, so the expected false can come only from the
         // cleared bundle flag.
         QBBundleData d = foo;
         d._bundleFlags = 0;
         return d;
       }(),
       "Foo.app", false},
      {"not a folder",
       [&] {
         // Again the name matches; only the kind of item differs from the first row, which is
         // active.
         QBBundleData d = foo;
         d._itemFlags = kQBBundleItemIsFile;
         return d;
       }(),
       "Foo.app", false},
  };
  for (const auto& c : cases) {
    kr::Ref<FSNode> node = folder(c.folder);
    EXPECT_EQ(_QBBundleHasActiveLocalizedName(db_, &c.data, node.get()), c.active) << c.name;
    // Unit 0 is passed together with the record, so the answer has to come from the record and not
    // from a lookup of the unit.
    EXPECT_EQ(_QBBundleLocalizedNameIsActive(db_, 0, &c.data, node.get()), c.active) << c.name;
  }
  // With foo and Foo.app, which match in the first row, a missing node or a missing record is
  // enough to give false.
  EXPECT_FALSE(_QBBundleHasActiveLocalizedName(db_, &foo, nullptr));
  EXPECT_FALSE(_QBBundleHasActiveLocalizedName(db_, nullptr, folder("Foo.app").get()));
}

// What the string localizer answers here: one display name, two bundle names.
KRDictionaryRef localizations(_QBDatabase*, QBBundleID, const FSNode*, KRStringRef key, KRStringRef) {
  // The reference is released from its Ref with leak(), because the function returns a plain
  // pointer whose ownership passes to the caller. A key other than these two gets null, meaning no
  // localizations.
  if (kr::utf8(key) == "KRBundleDisplayName") return plisttest::dictionary("{ en = Shown; }").leak();
  if (kr::utf8(key) == "KRBundleName") return plisttest::dictionary("{ en = Foo; de = Fu; }").leak();
  return nullptr;
}

TEST_F(BundleNamesTest, TheLocalizedNameDictionaryTakesTheStoredNamesFirst) {
  Quaybell::URLPropertyServices fakes;
  // Only the localizer's entry is replaced. ScopedHooks ties the replacement to this test's scope,
  // and the next test relies on its being gone.
  fakes._QBBundleGetLocalizer_localizedStringDictionaryWithString = &localizations;
  qbtest::ScopedHooks<Quaybell::URLPropertyServices> hooks(fakes);
  kr::Ref<FSNode> node = folder("Foo.app");

  QBBundleData stored = named("Foo", nullptr);
  // The "fr" entry is not among the localizer's answers, and their "de" entry is missing here, so
  // the result shows which path produced it.
  stored.base.localizedDisplayName = localized("{ en = Foo; fr = Fou; }");
  const QBBundleID fast = db_.addUnit(db_.schema().bundleTable, stored);
  kr::Ref<KRDictionaryRef> names = kr::adopt(_QBBundleGetLocalizedNameDictionary(db_, fast, node.get(), nullptr));
  EXPECT_EQ(describe(names.get()), describe(plisttest::dictionary("{ en = Foo; fr = Fou; }").get())) << "fast path";

  // Only a short display name stored: the fast path takes it.
  QBBundleData shortOnly = named("Foo", nullptr);
  // The display name "Foo" is still needed to match Foo.app; without an active name the dictionary
  // would not be given at all.
  shortOnly.base.localizedShortDisplayName = localized("{ en = F; de = F2; }");
  names = kr::adopt(_QBBundleGetLocalizedNameDictionary(db_, db_.addUnit(db_.schema().bundleTable, shortOnly),
                                                        node.get(), nullptr));
  EXPECT_EQ(describe(names.get()), describe(plisttest::dictionary("{ en = F; de = F2; }").get()));

  // Nothing stored: the localizer's display names, which have one entry,
  // give way to its two bundle names.
  const QBBundleID slow = db_.addUnit(db_.schema().bundleTable, named("Foo", nullptr));
  names = kr::adopt(_QBBundleGetLocalizedNameDictionary(db_, slow, node.get(), nullptr));
  EXPECT_EQ(describe(names.get()), describe(plisttest::dictionary("{ en = Foo; de = Fu; }").get())) << "slow path";
  // Asked for by key, the one-entry dictionary is returned. The slow path above therefore had it
  // within reach and still chose the bundle names.
  kr::Ref<KRDictionaryRef> shown =
      kr::adopt(_QBBundleCopyStringDictionaryForKey(db_, slow, node.get(), KRSTR("KRBundleDisplayName"), nullptr));
  EXPECT_EQ(describe(shown.get()), describe(plisttest::dictionary("{ en = Shown; }").get()));

  // A name that is no longer active gives none.
  EXPECT_EQ(_QBBundleGetLocalizedNameDictionary(db_, fast, folder("Bar.app").get(), nullptr), nullptr);
}

// No hooks are installed here. The stored name is active for Foo.app, so the null results come
// from the absent localizer and not from an inactive name.
TEST_F(BundleNamesTest, WithoutALocalizerTheSlowPathHasNothing) {
  kr::Ref<FSNode> node = folder("Foo.app");
  const QBBundleID unit = db_.addUnit(db_.schema().bundleTable, named("Foo", nullptr));
  EXPECT_EQ(_QBBundleGetLocalizedNameDictionary(db_, unit, node.get(), nullptr), nullptr);
  EXPECT_EQ(_QBBundleCopyStringDictionaryForKey(db_, unit, node.get(), KRSTR("KRBundleName"), nullptr), nullptr);
}

TEST_F(BundleNamesTest, TheShortDescriptionTakesTheFirstNameThereIs) {
  const VXStringID bundleName = db_.string("Bundle");
  const VXStringID identifier = db_.string("com.example.app");
  const QBAliasID bookmark = _QBAliasAdd(db_, containertest::pathBookmark("/Applications/Recorded.app").get(), nullptr);
  // Both languages carry the same text, so the expected string does not depend on which of the two
  // is chosen.
  const _QBLocalizedStringID display = localized("{ en = Display; de = Display; }");
  const _QBLocalizedStringID shortName = localized("{ en = Short; de = Short; }");
  // Going down the rows, the source that won in one row is missing from the next, while the weaker
  // ones stay in place. That fixes the whole order: short display name, display name, bundle name,
  // identifier, bookmark. The bookmark's name is the last component of its path, with the
  // extension.
  const struct {
    const char* name;
    _QBLocalizedStringID display, shortName;
    VXStringID bundleName, identifier;
    QBAliasID bookmark;
    const char* expected;
  } cases[] = {
      {"the short display name", display, shortName, bundleName, identifier, bookmark, "Short"},
      {"the display name", display, 0, bundleName, identifier, bookmark, "Display"},
      {"the bundle name", 0, 0, bundleName, identifier, bookmark, "Bundle"},
      {"the identifier", 0, 0, 0, identifier, bookmark, "com.example.app"},
      {"the bookmark's name", 0, 0, 0, 0, bookmark, "Recorded.app"},
  };
  for (const auto& c : cases) {
    QBBundleData data{};
    data.base.localizedDisplayName = c.display;
    data.base.localizedShortDisplayName = c.shortName;
    data.base.bundleName = c.bundleName;
    data.base.exactIdentifier = c.identifier;
    data.base.bookmark = c.bookmark;
    kr::Ref<KRStringRef> text =
        kr::adopt(_QBBundleGetShortDescription(db_, db_.addUnit(db_.schema().bundleTable, data)));
    EXPECT_EQ(kr::utf8(text.get()), c.expected) << c.name;
  }
  EXPECT_EQ(_QBBundleGetShortDescription(db_, 4000), nullptr) << "a missing unit";
}

// The excluded keys are matched as whole names: RZServices is not common, but RZServicesExtra is,
// by its prefix. KRBundleURLTypes and KRBundleDocumentTypes are likewise left out although
// KRBundleIdentifier, with the same beginning, is common. An empty key and a single "K" are too
// short to hold a prefix and give false.
TEST(BundleInfoPlistKeys, CommonKeysByNameAndPrefix) {
  const struct {
    const char* key;
    bool common;
  } cases[] = {
      {"KRBundleURLTypes", false},      {"RZServices", false},
      {"KRBundleDocumentTypes", false}, {"QBEligibilityInstallPredicate", true},
      {"QBEligibilityUninstallPredicate", true}, {"QBRequiredFeatureFlags", true},
      {"ZGInitialRouteSharingPolicy", true}, {"KRBundleIdentifier", true},
      {"RZExtensionPointIdentifier", true}, {"QBItemContentTypes", true},
      {"UIBackgroundModes", true},      {"UQExtensionPointIdentifier", true},
      {"SHAppSuffix", true},            {"TQCustomServiceTypes", true},
      {"JWExportedTypeDeclarations", true}, {"QKIsRuntimeInstalled", true},
      {"GWGraphicIconConfiguration", true}, {"OQAppTags", true},
      {"QJDirectionsApplicationSupportedModes", true}, {"ZGIntentsSupported", true},
      {"XYPrincipalClass", false},      {"CustomKey", false},
      {"kr", false},                    {"", false},
      {"RZServicesExtra", true},        {"K", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_QBBundleInfoPlistKeyIsCommon(kr::makeString(c.key).get()), c.common) << c.key;
}

}  // namespace
