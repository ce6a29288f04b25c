/*
 * Checks the container calls: making and finding data and group containers under a home, reading
 * group identifiers from entitlements, answering a query object, and sorting paths by layout. The
 * Containers fixture points the platform root and HOME at a temporary tree, and its tests then
 * inspect the folders that the calls leave there. Results that come back as owned references or C
 * strings are adopted or freed by the tests. The path tests at the end use no fixture, since their
 * cases are plain strings.
 */
#include "System/ContainerManager.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// A null string becomes visible text, so a missing value fails a comparison with a readable
// message.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

// Keeps the permission bits and drops the file type. A path that can't be read gives 0, which no
// test here expects, so a missing folder fails the check for 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A platform root with a home of the test's own.
struct Containers : ::testing::Test {
  // The order of these members matters: root is built from dir, and rootEnv takes its path from
  // root. Destruction runs backwards, so both environment objects go before the folder is removed.
  testsupport::TempDir dir;
  fs::path root = dir.path() / "root";
  testsupport::ScopedEnv rootEnv{"QB_ROOT", root.c_str()};
  // HOME is given without the root in front, while the tests expect containers under root /
  // "home/tester". They therefore also check that the home is taken relative to the platform root.
  testsupport::ScopedEnv homeEnv{"HOME", "/home/tester"};
  fs::path home = root / "home/tester";

  void SetUp() override { fs::create_directories(home); }

  // The data container path of the identifier, or the error.
  std::pair<std::string, container_error_t> lookup(const char* identifier, bool create) {
    // Starts as an error, so a call that returns no path and sets no code can't pass for success.
    // When a path does come back, the pair reports CONTAINER_ERROR_NONE whatever the call left
    // here.
    container_error_t error = CONTAINER_ERROR_UNKNOWN;
    // The path is a C string that the caller owns, so it is released with std::free once its text
    // is copied.
    std::unique_ptr<char, decltype(&std::free)> path(
        container_create_or_lookup_path_for_platform(2, identifier, 1, create ? 1 : 0, 0, 0, &error), &std::free);
    return {path ? std::string(path.get()) : std::string(), path ? CONTAINER_ERROR_NONE : error};
  }

  // Builds a dictionary with one entry, the groups entitlement, whose value is the array of names
  // in the given order. The strings made along the way are temporaries that end with their
  // statement, so the containers have to hold references of their own.
  kr::Ref<KRDictionaryRef> groupsEntitlement(std::initializer_list<const char*> groups) {
    kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const char* g : groups) KRArrayAppendValue(array.get(), kr::makeString(g).get());
    kr::Ref<KRMutableDictionaryRef> entitlements = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(entitlements.get(), kr::makeString(CONTAINER_APPLICATION_GROUPS_ENTITLEMENT).get(),
                         array.get());
    return entitlements;
  }
};

TEST_F(Containers, ADataContainerIsMadeOwnerOnlyInTheHome) {
  // This has to come first: it shows that a lookup without create finds nothing, before the next
  // call makes the container.
  EXPECT_EQ(lookup("com.example.App", false).second, CONTAINER_ERROR_NOT_FOUND);
  auto [path, error] = lookup("com.example.App", true);
  ASSERT_EQ(error, CONTAINER_ERROR_NONE);
  EXPECT_EQ(path, (home / "Library/Containers/com.example.App/Data").string());
  // Checks every level below the home, because the folders made on the way must be closed to
  // others too, not just the last one.
  for (const char* made : {"Library", "Library/Containers", "Library/Containers/com.example.App",
                           "Library/Containers/com.example.App/Data"})
    EXPECT_EQ(modeOf(home / made), 0700u) << made;
  EXPECT_EQ(lookup("com.example.App", false).first, path);
}

TEST_F(Containers, IdentifiersThatAreNoSingleComponentAreRefused) {
  for (const char* identifier : {"", ".", "..", "a/b", "../x", "tab\tname"})
    EXPECT_EQ(lookup(identifier, true).second, CONTAINER_ERROR_INVALID_IDENTIFIER) << identifier;
  EXPECT_EQ(lookup(nullptr, true).second, CONTAINER_ERROR_INVALID_IDENTIFIER);
  // One character more than the 255 bytes that a file name may have on common Linux file systems.
  EXPECT_EQ(lookup(std::string(256, 'a').c_str(), true).second, CONTAINER_ERROR_INVALID_IDENTIFIER);
  // If "a/b" had been taken as a path, a folder named a would now be here.
  EXPECT_FALSE(fs::exists(home / "Library/Containers/a"));
}

TEST_F(Containers, AContainerLinkedOutOfTheHomeIsRefused) {
  const fs::path outside = dir.path() / "outside";
  // The target has a Data folder of its own, so the refusal below can't come from a missing one.
  fs::create_directories(outside / "Data");
  fs::create_directories(home / "Library/Containers");
  fs::create_symlink(outside, home / "Library/Containers/com.example.Linked");
  EXPECT_EQ(lookup("com.example.Linked", true).second, CONTAINER_ERROR_OUTSIDE_HOME);
  // A link that stays inside the home is followed.
  fs::create_directories(home / "Elsewhere/Data");
  // The lookup answers with the resolved path: Elsewhere/Data rather than the name of the link
  // under Containers.
  fs::create_symlink(home / "Elsewhere", home / "Library/Containers/com.example.Inside");
  EXPECT_EQ(lookup("com.example.Inside", false).first, (home / "Elsewhere/Data").string());
}

TEST_F(Containers, GroupContainersOfTheUsableGroupsOfTheEntitlement) {
  container_error_t error = CONTAINER_ERROR_UNKNOWN;
  // Two of the four names are no single path component. They are left out without failing the
  // call, so the dictionary ends up with two entries.
  kr::Ref<KRDictionaryRef> paths = kr::adopt(container_create_or_lookup_app_group_paths_from_entitlements_4qb(
      groupsEntitlement({"group.one", "../escape", "group/two", "group.three"}).get(), true, 1, &error));
  ASSERT_TRUE(paths);
  EXPECT_EQ(KRDictionaryGetCount(paths.get()), 2);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(paths.get(), kr::makeString("group.one").get()))),
            (home / "Library/Group Containers/group.one").string());
  // group.three stands after both refused names, so its folder shows that the work goes on past
  // them.
  EXPECT_EQ(modeOf(home / "Library/Group Containers/group.three"), 0700u);
  // Joined to Library/Group Containers, "../escape" would have landed exactly here.
  EXPECT_FALSE(fs::exists(home / "Library/escape"));

  // Reset, so that the code checked below can only come from the second call.
  error = CONTAINER_ERROR_UNKNOWN;
  kr::Ref<KRDictionaryRef> empty = kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Entitlements without the groups key are an error with a null result, unlike a list in which
  // some names are unusable.
  EXPECT_FALSE(container_create_or_lookup_app_group_paths_from_entitlements_4qb(empty.get(), true, 1, &error));
  EXPECT_EQ(error, CONTAINER_ERROR_INVALID_ARGUMENT);
}

TEST_F(Containers, ContainerIdentifiersComeFromTheGroupsEntitlement) {
  kr::Ref<KRDictionaryRef> entitlements = groupsEntitlement({"group.one", "..", "group.two"});
  // Stands in for a source of entitlements: the dictionary travels through the context pointer.
  // The value is retained before it is returned, since the lookup only borrows it from the
  // dictionary and the receiver gets a reference of its own.
  auto provider = [](const char* key, void* context) -> KRTypeRef {
    KRTypeRef value = KRDictionaryGetValue(static_cast<KRDictionaryRef>(context), kr::makeString(key).get());
    return value ? KRRetain(value) : nullptr;
  };
  kr::Ref<KRArrayRef> identifiers = kr::adopt(container_entitlements_copy_container_identifiers(
      "com.example.App", 7, 0, provider, const_cast<void*>(static_cast<const void*>(entitlements.get()))));
  // The unusable ".." is dropped and the order kept, so group.two moves from index 2 to index 1.
  ASSERT_EQ(KRArrayGetCount(identifiers.get()), 2);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(identifiers.get(), 1))), "group.two");
}

TEST_F(Containers, AQueryAnswersTheDataContainerOfItsOneIdentifier) {
  container_query_t query = container_query_create();
  container_query_set_class(query, 10);
  container_query_operation_set_flags(query, 0x900000000);
  container_query_set_persona_unique_string(query, CONTAINER_PERSONA_PRIMARY);
  // No identifiers are set yet, so the query has nothing to look for and fails with an error that
  // can be read from it afterwards.
  EXPECT_FALSE(container_query_get_single_result(query));
  // The description is a copy that the caller must free.
  char* description = container_error_copy_unlocalized_description(container_query_get_last_error(query));
  EXPECT_STREQ(description, "invalid argument");
  std::free(description);

  kr::Ref<KRMutableArrayRef> identifiers = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(identifiers.get(), kr::makeString("com.orvane.stubsyncd").get());
  container_query_set_identifiers(query, identifiers.get());
  // The result isn't released separately; its path is copied into a string before the query is
  // freed.
  container_object_t result = container_query_get_single_result(query);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::string(container_object_get_path(result)),
            (home / "Library/Containers/com.orvane.stubsyncd/Data").string());
  // The same query failed earlier, so this also shows that a success clears the error it had kept.
  EXPECT_FALSE(container_query_get_last_error(query));
  container_query_free(query);
}

}  // namespace

namespace {

// Which container holds a path, by layout, and what lies inside it.
TEST(ContainerLookupForPath, ContainerAndRelativePathByLayout) {
  // A null relative means that the call must hand back no string, while an empty one means that
  // the path is the container itself.
  struct Case {
    const char* path;
    container_error_t error;
    const char* relative;
  };
  const Case cases[] = {
      {"/home/u/Library/Containers/com.example.app", CONTAINER_ERROR_NONE, ""},
      {"/home/u/Library/Containers/com.example.app/", CONTAINER_ERROR_NONE, ""},
      {"/home/u/Library/Containers/com.example.app/Data/Apps/A.app", CONTAINER_ERROR_NONE, "Data/Apps/A.app"},
      {"/home/u/Library/Group Containers/group.example/Shared", CONTAINER_ERROR_NONE, "Shared"},
      {"/var/root/Library/Daemon Containers/d.example", CONTAINER_ERROR_NONE, ""},
      // The first container on the path decides.
      {"/home/u/Library/Containers/outer/Data/Library/Containers/inner", CONTAINER_ERROR_NONE,
       "Data/Library/Containers/inner"},
      {"/home/u/Library/Containers/", CONTAINER_ERROR_NOT_CONTAINERIZED, nullptr},
      {"/home/u/Library/ContainersX/com.example.app", CONTAINER_ERROR_NOT_CONTAINERIZED, nullptr},
      {"/home/u/Applications/A.app", CONTAINER_ERROR_NOT_CONTAINERIZED, nullptr},
      {"/home/u/Library/Containers/../etc", CONTAINER_ERROR_INVALID_ARGUMENT, nullptr},
      {"relative/Library/Containers/x", CONTAINER_ERROR_INVALID_ARGUMENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as a pointer that is neither null nor valid, so the null check below proves that the
    // call overwrites it on failure as well. It must do so, because the value goes to std::free at
    // the end of the loop, where null is harmless.
    char* relative = reinterpret_cast<char*>(1);
    EXPECT_EQ(container_lookup_for_path(c.path, &relative), c.error);
    if (c.relative) {
      ASSERT_NE(relative, nullptr);
      EXPECT_STREQ(relative, c.relative);
    } else {
      EXPECT_EQ(relative, nullptr);
    }
    std::free(relative);
  }
  EXPECT_EQ(container_lookup_for_path(nullptr, nullptr), CONTAINER_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(container_get_error_description(CONTAINER_ERROR_NOT_CONTAINERIZED), "the item is not in a container");
}

}  // namespace
