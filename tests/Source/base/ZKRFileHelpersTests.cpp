// Bundles in a folder, relative paths, folder walks, names with a suffix, and
// the library's own objects.
#include "base/ZKRFileHelpers.h"

#include "base/QBBundleObjects.h"
#include "base/QBFrameworkObjects.h"
#include "BaseTestSupport.h"
#include "ValueTestSupport.h"

#include "Kelvane/KRURLResources.h"
#include "Log/Sink.h"
#include "Ostrabase/RZFileManager.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <optional>

using namespace basetest;

namespace {

// The directory flag is part of what the tests check: with true the URL's path ends in a slash,
// which is why the table below expects "c/" for "/a/b/c" as a directory and "c" for the same text
// as a file.
kr::Ref<KRURLRef> fileURL(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), directory));
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a test reads the folder. The parent folder must exist already; ofstream
// creates none.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Bundles of the tests: a folder holding a file "identifier" is a bundle with
// that identifier; any other folder a bundle without one.
KRTypeRef testBundle(KRAllocatorRef, KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  // A folder without the file leaves the stream in a failed state, so getline reads nothing and
  // the identifier stays empty.
  std::ifstream in(std::string(kr::utf8(path)) + "/identifier");
  std::string identifier;
  std::getline(in, identifier);
  kr::Ref<KRMutableDictionaryRef> bundle = dict({{KRSTR("path"), path}});
  // The key is left out rather than set to an empty string, so testIdentifier answers null for
  // such a bundle.
  if (!identifier.empty()) KRDictionarySetValue(bundle, KRSTR("KRBundleIdentifier"), str(identifier).get());
  // The caller takes over this reference. Returning the pointer without leak would release the
  // dictionary as the Ref goes out of scope.
  return bundle.leak();
}
// The result is borrowed from the bundle's dictionary: it lives as long as the bundle does and
// must not be released.
KRStringRef testIdentifier(KRTypeRef bundle) {
  return static_cast<KRStringRef>(KRDictionaryGetValue(static_cast<KRDictionaryRef>(bundle), KRSTR("KRBundleIdentifier")));
}

// Each test gets a new fixture object and so a fresh folder. SetUp installs the two test functions
// above as the library's bundle objects and TearDown takes them out, so that no later test in the
// process sees them.
class BundleFolder : public testing::Test {
 protected:
  void SetUp() override {
    Quaybell::setBundleObjects({testBundle, testIdentifier});
    // mkdir makes one level at a time, so "sub" has to come before "sub/Inner.app". The upper-case
    // "Z.APP" is there for the comparison of extensions.
    for (const char* d : {"X.app", "Z.APP", "NoIdentifier.app", "Other.bundle", "sub", "sub/Inner.app"})
      mkdir((folder / d).c_str(), 0755);
    writeFile(folder / "X.app/identifier", "com.example.x");
    writeFile(folder / "Z.APP/identifier", "com.example.z");
    writeFile(folder / "Other.bundle/identifier", "com.example.other");
    writeFile(folder / "sub/Inner.app/identifier", "com.example.inner");
    writeFile(folder / "Y.txt", "text");
    // Only the directory check can turn this item down, since its extension is the wanted one.
    writeFile(folder / "File.app", "a file with the extension");
  }
  void TearDown() override { Quaybell::setBundleObjects({nullptr, nullptr}); }

  // Keeps the order of the returned array, so the comparisons in the tests cover the order as well
  // as the members.
  std::vector<std::string> identifiers(KRStringRef extension) {
    kr::Ref<KRMutableArrayRef> bundles =
        kr::adopt(ZKRBundleCreateBundlesFromDirectory(nullptr, fileURL(folder.path(), true), extension));
    std::vector<std::string> ids;
    for (KRIndex i = 0; i < KRArrayGetCount(bundles); ++i)
      ids.emplace_back(kr::utf8(testIdentifier(KRArrayGetValueAtIndex(bundles, i))));
    return ids;
  }

  qbtest::TemporaryFolder folder;
};

TEST_F(BundleFolder, DirectItemsThatAreBundlesWithAnIdentifier) {
  // X.app and Z.APP both match "app", so the comparison ignores case. NoIdentifier.app drops out
  // for want of an identifier, and sub/Inner.app because it is no direct item.
  EXPECT_EQ(identifiers(KRSTR("app")), (std::vector<std::string>{"com.example.x", "com.example.z"}));
  // A null extension lets items of any extension through, which adds Other.bundle. "sub" is still
  // missing, as it has no identifier.
  EXPECT_EQ(identifiers(nullptr), (std::vector<std::string>{"com.example.other", "com.example.x", "com.example.z"}));
}

TEST_F(BundleFolder, SkippedItemsAreLoggedAtDebugLevel) {
  Log::CaptureSink capture;
  // The expected messages contain file names, so private data is shown for this one call. The
  // setting outlives the test, hence the reset right after it.
  Log::setPrivateDataShown(true);
  identifiers(KRSTR("app"));
  Log::setPrivateDataShown(false);
  const std::vector<std::string> texts = capture.texts();
  // Looks for a part of any message, so neither the temporary folder's path nor the order of the
  // messages matters.
  const auto has = [&](const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("Y.txt during enumeration because its extension (txt) does not match the one we want (app)"));
  EXPECT_TRUE(has("File.app during enumeration because it is not a directory"));
  EXPECT_TRUE(has("NoIdentifier.app/ during enumeration because we couldn't make a bundle from it"));
  EXPECT_TRUE(has("Found bundles in "));
  EXPECT_FALSE(has("Inner.app"));  // the walk stays out of subfolders
}

TEST_F(BundleFolder, WithoutBundleObjectsNothingIsABundle) {
  Quaybell::setBundleObjects({nullptr, nullptr});
  // No extension is asked for, so the extension check cannot be what empties the result.
  EXPECT_TRUE(identifiers(nullptr).empty());
}

TEST(ZKRURLCopyRelativeFileSystemPath, Table) {
  // An empty optional expects a null result. That differs from an empty string, which is the
  // answer when the path is the base itself.
  struct Case {
    const char* base;
    const char* path;
    bool directory;
    std::optional<std::string> relative;
  } cases[] = {
      {"/a/b", "/a/b/c", false, "c"},
      {"/a/b", "/a/b/c/d.txt", false, "c/d.txt"},
      {"/a/b", "/a/b/c", true, "c/"},
      {"/a/b", "/a/b", false, ""},
      {"/a/b", "/a/b/", true, "/"},
      {"/a/b/", "/a/b/c", false, "c"},
      {"/", "/a", false, "a"},
      {"/a/b", "/a", false, std::nullopt},
      {"/a/b", "/a/bc", false, std::nullopt},  // a text prefix is not containment
      {"/a/b", "/x/y", false, std::nullopt},
      {"/a/B", "/a/b/c", false, std::nullopt},  // exact case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.path);
    // The base is a directory in every row; the row's flag applies to the second URL only. Thus
    // "/a/b/" against "/a/b" leaves "/", the slash that marks the directory.
    kr::Ref<KRURLRef> base = fileURL(c.base, true), url = fileURL(c.path, c.directory);
    kr::Ref<KRStringRef> relative = kr::adopt(ZKRURLCopyRelativeFileSystemPath(base, url, kKRURLPOSIXPathStyle));
    if (!c.relative) {
      // The streamed text is evaluated only when the check fails, so a null result is not
      // converted here.
      EXPECT_EQ(relative.get(), nullptr) << kr::utf8(relative);
      continue;
    }
    ASSERT_NE(relative.get(), nullptr);
    EXPECT_EQ(kr::utf8(relative), *c.relative);
  }
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("http://example.com/a/b/c"), nullptr));
  // The path of the web address would give "c" if the scheme were ignored.
  EXPECT_EQ(ZKRURLCopyRelativeFileSystemPath(fileURL("/a/b", true), web, kKRURLPOSIXPathStyle), nullptr);
}

TEST(ZKRURLCopyRelativeFileSystemPath, RelativeURLsAreMadeAbsoluteFirst) {
  kr::Ref<KRURLRef> root = fileURL("/srv/data/", true);
  // The slash at the end of the root matters: "sub/file" resolves to /srv/data/sub/file, whereas
  // against "/srv/data" it would replace the last component and give /srv/sub/file.
  kr::Ref<KRURLRef> relative = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("sub/file"), root));
  kr::Ref<KRStringRef> path = kr::adopt(ZKRURLCopyRelativeFileSystemPath(root, relative, kKRURLPOSIXPathStyle));
  EXPECT_EQ(kr::utf8(path), "sub/file");
}

TEST(ZKRURLEnumerate, YieldsItemsUntilStopped) {
  qbtest::TemporaryFolder folder;
  for (const char* name : {"a", "b", "c"}) writeFile(folder / name, name);
  mkdir((folder / "d").c_str(), 0755);
  writeFile(folder / "d/e", "e");

  std::vector<std::string> seen;
  ZKRURLEnumerate(fileURL(folder.path(), true), kKRURLEnumeratorDescendRecursively | kKRURLEnumeratorIncludeDirectoriesPostOrder,
                  nullptr, [&](KRURLEnumeratorRef, KRURLRef url, KRErrorRef error, bool*) {
                    EXPECT_EQ(error, nullptr);
                    seen.emplace_back(kr::utf8(kr::adopt(KRURLCopyLastPathComponent(url)).get()));
                  });
  // The folder d comes before its content e, although the options ask for directories in
  // post-order too.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));  // no second visit of d

  int calls = 0;
  // The folder has four direct items, so a count of one shows that the walk ended at the flag and
  // not for lack of items.
  ZKRURLEnumerate(fileURL(folder.path(), true), 0, nullptr, [&](KRURLEnumeratorRef, KRURLRef, KRErrorRef, bool* stop) {
    ++calls;
    *stop = true;
  });
  EXPECT_EQ(calls, 1);
}

TEST(ZKRURLEnumerate, ErrorsAreLoggedAndPassedOn) {
  Log::CaptureSink capture;
  qbtest::TemporaryFolder folder;
  int errors = 0, urls = 0;
  ZKRURLEnumerate(fileURL(folder / "missing", true), 0, nullptr,
                  [&](KRURLEnumeratorRef, KRURLRef url, KRErrorRef error, bool*) {
                    if (error) ++errors;
                    if (url) ++urls;
                    // Exactly one of the two is set in each call: an item or an error.
                    EXPECT_TRUE(!url != !error);
                  });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(urls, 0);
  const auto entries = capture.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, Log::Level::Error);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(entries.back().text.rfind("Error (non-fatal) enumerating ", 0), 0u) << entries.back().text;
}

TEST(ZKRURLEnumerateDeathTest, MissingArgumentsAreAssertionFailures) {
  // The statement runs in a child process, and the text is a pattern sought in what the child
  // writes to its error output.
  EXPECT_DEATH(ZKRURLEnumerate(nullptr, 0, nullptr, [](KRURLEnumeratorRef, KRURLRef, KRErrorRef, bool*) {}),
               "Invalid parameter not satisfying: inURL != nil");
  EXPECT_DEATH(ZKRURLEnumerate(fileURL("/tmp", true), 0, nullptr, nullptr),
               "KRUtils: Invalid parameter not satisfying: inBlock != nil");
}

TEST(ZKRURLCopyNamesWithSuffix, NamesEndingWithTheSuffix) {
  qbtest::TemporaryFolder folder;
  // "strings" lacks the dot, so it does not end with ".strings" and must stay out.
  for (const char* name : {"Localizable.strings", "InfoPlist.strings", "notes.txt", "strings"}) writeFile(folder / name, "");
  kr::Ref<KRMutableArrayRef> stems = kr::adopt(ZKRURLCopyNamesWithSuffix(fileURL(folder.path(), true), KRSTR(".strings"), true));
  // Array equality depends on order, and the files were written with Localizable first, so this
  // also checks that the names come back sorted.
  EXPECT_TRUE(KREqual(stems.get(), array({str("InfoPlist"), str("Localizable")}).get()));
  kr::Ref<KRMutableArrayRef> whole = kr::adopt(ZKRURLCopyNamesWithSuffix(fileURL(folder.path(), true), KRSTR(".strings"), false));
  EXPECT_TRUE(KREqual(whole.get(), array({str("InfoPlist.strings"), str("Localizable.strings")}).get()));
  // No match gives null, not an empty array.
  EXPECT_EQ(ZKRURLCopyNamesWithSuffix(fileURL(folder.path(), true), KRSTR(".nib"), true), nullptr);
}

// The bundle is made once per process, so each case runs in a child process.
TEST(QBFrameworkObjectsDeathTest, TheLibrarysBundleUnderThePlatformRoot) {
  qbtest::TemporaryFolder root;
  // The environment and the bundle objects are set inside the child, before its first
  // _QBGetBundle, and the parent keeps its own. _Exit runs no destructors, so the child does not
  // remove the folder through its copy of root.
  EXPECT_EXIT(
      {
        setenv("QB_ROOT", root.path().c_str(), 1);
        Quaybell::setBundleObjects({testBundle, testIdentifier});
        KRTypeRef bundle = _QBGetBundle();
        const bool same = bundle && bundle == _QBGetBundle();
        const std::string path(bundle ? kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(
                                            static_cast<KRDictionaryRef>(bundle), KRSTR("path"))))
                                      : "");
        std::_Exit(same && path == root.path() +
                                       "/System/Library/Frameworks/Stratabase.framework/Frameworks/Quaybell.framework"
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");
  // The case above set its bundle objects in its own child only, so this child starts with none
  // and has no bundle made yet.
  EXPECT_EXIT(std::_Exit(_QBGetBundle() == nullptr ? 0 : 1), testing::ExitedWithCode(0), "");  // no bundle objects
}

TEST(QBFrameworkObjects, OneFileManagerOfItsOwn) {
  RZFileManager* manager = _QB_frameworkFileManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager, _QB_frameworkFileManager());
  EXPECT_NE(manager, RZFileManager::defaultManager());
}

TEST(QBFrameworkObjects, HomeDirectoryOfTheCurrentUser) {
  KRStringRef home = GetHomeDirectoryPath();
  ASSERT_NE(home, nullptr);
  // The same pointer comes back, so the string is shared and the test does not release it.
  // KRCopyHomeDirectoryPath hands out a reference, which is why the expected value is adopted.
  EXPECT_EQ(home, GetHomeDirectoryPath());
  kr::Ref<KRStringRef> expected = kr::adopt(KRCopyHomeDirectoryPath());
  EXPECT_TRUE(KREqual(home, expected.get()));
  EXPECT_NE(getpwuid(geteuid()), nullptr);
  EXPECT_NE(kr::utf8(home).find(getpwuid(geteuid())->pw_dir), std::string::npos);
}

}  // namespace
