// Container lookups as URLs, group containers and identifiers, the
// placeholder-sync container and the environments, on a home under a
// temporary platform root.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/tables/QBContainerHelpers.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Support/LogCapture.h"
#include "System/ContainerManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using qbtest::logged;

namespace fs = std::filesystem;

// A null URL becomes "(none)", so a failed lookup shows up as an ordinary string mismatch and null
// does not reach the path copy below.
std::string path(KRURLRef url) {
  if (!url) return "(none)";
  kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(p.get()));
}

// Each key string is a temporary that dies at the end of its statement, so the dictionary has to
// hold it through the type callbacks given here.
kr::Ref<KRDictionaryRef> dictionary(std::initializer_list<std::pair<const char*, KRTypeRef>> entries) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), kr::makeString(key).get(), value);
  // The local reference is released on return, so the result takes one of its own instead of
  // adopting the same pointer a second time.
  return kr::Ref<KRDictionaryRef>(d.get());
}

kr::Ref<KRArrayRef> array(std::initializer_list<const char*> texts) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* text : texts) KRArrayAppendValue(a.get(), kr::makeString(text).get());
  return kr::Ref<KRArrayRef>(a.get());
}

// The order of the members matters: root is built from dir, and rootEnv reads root. Expected paths
// join the two settings, so HOME "/home/tester" under QB_ROOT gives root/home/tester. Destruction
// runs in reverse, which ends the environment overrides before the directory goes.
struct ContainerHelpersTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path root = dir.path() / "root";
  testsupport::ScopedEnv rootEnv{"QB_ROOT", root.c_str()};
  testsupport::ScopedEnv homeEnv{"HOME", "/home/tester"};
  fs::path home = root / "home/tester";
  // Nothing below the home is made here, so a container folder found later comes from a lookup or
  // from the test's own steps.
  void SetUp() override { fs::create_directories(home); }
};

TEST_F(ContainerHelpersTest, DataContainers) {
  Log::CaptureSink sink;
  kr::Ref<KRURLRef> url = kr::adopt(
      _QBCopyHaldenDataContainerURLForBundleIDAndClassAndPlatform(KRSTR("com.example.tool"), 2, 0));
  EXPECT_EQ(path(url.get()), (home / "Library/Containers/com.example.tool/Data").string());
  EXPECT_TRUE(KRURLHasDirectoryPath(url.get()));
  // Platform 0 went in and the log says 1, so this lookup replaces a zero platform before it asks.
  // The environment lookup further down logs its 0 unchanged.
  EXPECT_TRUE(logged(sink, "platform 1"));
  // An identifier that is no path component is refused and logged.
  EXPECT_EQ(_QBCopyDataContainerURLFromContainermanager(KRSTR("../escape"), 2, 1), nullptr);
  EXPECT_TRUE(logged(sink, "ContainerManager error fetching data container for"));
  // Joined without a check, Library/Containers/../escape would resolve to Library/escape. Its
  // absence shows that the refusal came before a folder was made.
  EXPECT_FALSE(fs::exists(home / "Library/escape"));
}

TEST_F(ContainerHelpersTest, GroupContainersAndIdentifiers) {
  // Two of the four groups are plain names, while "../up" and "a/b" contain a slash. Both lookups
  // below must drop those two, so each expects a count of 2.
  kr::Ref<const QBPropertyList> entitled = _QBLazyPropertyList::lazyPropertyListWithPropertyList(
      dictionary({{CONTAINER_APPLICATION_GROUPS_ENTITLEMENT, array({"group.one", "../up", "a/b", "group.two"}).get()}})
          .get());
  kr::Ref<KRDictionaryRef> urls = kr::adopt(
      _QBCopyHaldenGroupContainerURLSForBundleIDAndPlatform(KRSTR("com.example.tool"), entitled.get(), 0, true));
  ASSERT_TRUE(urls);
  EXPECT_EQ(KRDictionaryGetCount(urls.get()), 2);
  EXPECT_EQ(path(static_cast<KRURLRef>(KRDictionaryGetValue(urls.get(), KRSTR("group.one")))),
            (home / "Library/Group Containers/group.one").string());
  // This group's folder was not made by the test, so the lookup creates the folders on disk as
  // well as returning their URLs.
  EXPECT_TRUE(fs::is_directory(home / "Library/Group Containers/group.two"));

  kr::Ref<KRSetRef> identifiers =
      kr::adopt(_QBCopyGroupContainerIdentifiersFromEntitlements(KRSTR("com.example.tool"), entitled.get()));
  EXPECT_EQ(KRSetGetCount(identifiers.get()), 2);
  EXPECT_TRUE(KRSetContainsValue(identifiers.get(), KRSTR("group.two")));

  // Without the entitlement: nothing, and the container manager is not asked.
  kr::Ref<const QBPropertyList> plain =
      _QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary({{"other", kKRBooleanTrue}}).get());
  // Installed after the first lookups, so the check for "ContainerManager" concerns the calls made
  // without the entitlement.
  Log::CaptureSink sink;
  urls = kr::adopt(_QBCopyHaldenGroupContainerURLSForBundleIDAndPlatform(KRSTR("com.example.tool"), plain.get(), 0, true));
  ASSERT_TRUE(urls);
  EXPECT_EQ(KRDictionaryGetCount(urls.get()), 0);
  EXPECT_FALSE(logged(sink, "ContainerManager"));
  identifiers = kr::adopt(_QBCopyGroupContainerIdentifiersFromEntitlements(KRSTR("com.example.tool"), plain.get()));
  ASSERT_TRUE(identifiers);
  EXPECT_EQ(KRSetGetCount(identifiers.get()), 0);
  // A null property list gives the same result as one without the entitlement: an empty
  // dictionary, not null.
  urls = kr::adopt(_QBCopyHaldenGroupContainerURLSForBundleIDAndPlatform(KRSTR("com.example.tool"), nullptr, 0, true));
  EXPECT_EQ(KRDictionaryGetCount(urls.get()), 0);
}

TEST_F(ContainerHelpersTest, ThePlaceholderSyncContainer) {
  kr::Ref<KRURLRef> container = kr::adopt(_QBCopyDataContainerURLForAppPlaceholderSync());
  EXPECT_EQ(path(container.get()), (home / "Library/Containers/com.orvane.stubsyncd/Data").string());
  const fs::path caches = home / "Library/Containers/com.orvane.stubsyncd/Data/Library/Caches";
  EXPECT_EQ(_QBCopyPlaceholdersURLForAppPlaceholderSync(), nullptr);  // no caches folder yet
  // Two near misses: one has the ".noindex" ending but a lower-case start, the other the right
  // start without the ending. Neither is accepted, so the null result must hold with both folders
  // present.
  fs::create_directories(caches / "placeholders.noindex");
  fs::create_directories(caches / "Placeholders-old");
  EXPECT_EQ(_QBCopyPlaceholdersURLForAppPlaceholderSync(), nullptr);
  fs::create_directories(caches / "Placeholders-1.noindex");
  kr::Ref<KRURLRef> placeholders = kr::adopt(_QBCopyPlaceholdersURLForAppPlaceholderSync());
  EXPECT_EQ(path(placeholders.get()), (caches / "Placeholders-1.noindex").string());
}

TEST_F(ContainerHelpersTest, Environments) {
  Log::CaptureSink sink;
  // The environment lookup does not create the container.
  kr::Ref<KRDictionaryRef> none =
      kr::adopt(_QBCopyEnvironmentVariablesFromContainermanager(KRSTR("com.example.tool"), 2, 0));
  // Even a failed lookup returns a dictionary, so callers can count or walk the result without a
  // null check.
  ASSERT_TRUE(none);
  EXPECT_EQ(KRDictionaryGetCount(none.get()), 0);
  EXPECT_TRUE(logged(sink, "platform 0"));
  EXPECT_TRUE(logged(sink, "ContainerManager error populating env variables for"));

  // This lookup does create the container, which is what lets the same environment call succeed
  // the second time.
  kr::Ref<KRURLRef> made = kr::adopt(_QBCopyDataContainerURLFromContainermanager(KRSTR("com.example.tool"), 2, 1));
  ASSERT_TRUE(made);
  kr::Ref<KRDictionaryRef> environment =
      kr::adopt(_QBCopyEnvironmentVariablesFromContainermanager(KRSTR("com.example.tool"), 2, 0));
  const std::string data = (home / "Library/Containers/com.example.tool/Data").string();
  std::map<std::string, std::string> entries;
  // Copying into a std::map lets one comparison cover the whole result, so an extra variable fails
  // the test as much as a missing one. A lambda passed as a plain function pointer cannot capture,
  // hence the map travels through the context argument.
  KRDictionaryApplyFunction(environment.get(), [](const void* k, const void* v, void* into) {
    (*static_cast<std::map<std::string, std::string>*>(into))[std::string(kr::utf8(static_cast<KRStringRef>(k)))] =
        std::string(kr::utf8(static_cast<KRStringRef>(v)));
  }, &entries);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"HOME", data},
                                                         {"KRFIXED_USER_HOME", data},
                                                         {"_DYLD_CLOSURE_HOME", data},
                                                         {"TMPDIR", data + "/tmp"}}));
}

TEST(RationalizedEnvironment, KeepsStringsAndNoLoaderVariables) {
  int64_t one = 1;
  // The reference must outlive the table, because the rows hold raw pointers.
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  // The rows mark the edges of the filter. Upper-case "DYLD" is enough to drop a key, even without
  // an underscore, while "dyldish" stays. "LD_" needs its underscore, so "LDFLAGS" stays. "COUNT"
  // has a harmless name but goes because its value is a number.
  struct Case {
    const char* key;
    KRTypeRef value;
    bool kept;
  } cases[] = {
      {"PATH", KRSTR("/usr/bin"), true},
      {"dyldish", KRSTR("x"), true},
      {"DYLD_INSERT_LIBRARIES", KRSTR("/tmp/x.so"), false},
      {"DYLDX", KRSTR("x"), false},
      {"LD_PRELOAD", KRSTR("/tmp/x.so"), false},
      {"LD_LIBRARY_PATH", KRSTR("/tmp"), false},
      {"LD_AUDIT", KRSTR("/tmp/a.so"), false},
      {"GLIBC_TUNABLES", KRSTR("glibc.malloc.check=3"), false},
      {"LDFLAGS", KRSTR("-g"), true},
      {"COUNT", number.get(), false},
  };
  kr::Ref<KRMutableDictionaryRef> environment = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const Case& c : cases) KRDictionarySetValue(environment.get(), kr::makeString(c.key).get(), c.value);
  kr::Ref<KRDictionaryRef> kept = kr::adopt(_QBCopyRationalizedEnvironmentVariablesDict(environment.get()));
  // The rows went in together, so this also shows that dropping one key leaves its neighbours in
  // place.
  for (const Case& c : cases)
    EXPECT_EQ(KRDictionaryGetValue(kept.get(), kr::makeString(c.key).get()) != nullptr, c.kept) << c.key;
  kr::Ref<KRDictionaryRef> empty = kr::adopt(_QBCopyRationalizedEnvironmentVariablesDict(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(KRDictionaryGetCount(empty.get()), 0);
}

}  // namespace
