// The file manager and its walks, over a real tree, and the errors that the
// Kelvane file layer reports through Ostrabase.
#include "Platform/FileTestTree.h"

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRXattr.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Ostrabase/RZURLResourceKeys.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>

using namespace fstest;

namespace {

RZFileManager* fm() { return RZFileManager::defaultManager(); }

std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(p.get());
}

std::vector<std::string> paths(KRArrayRef urls) {
  std::vector<std::string> out;
  for (KRIndex i = 0; urls && i < KRArrayGetCount(urls); ++i) {
    auto u = static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i));
    out.push_back(pathOf(u) + (KRURLHasDirectoryPath(u) && pathOf(u) != "/" ? "/" : ""));
  }
  return out;
}

int64_t posixCode(const kr::Ref<const RZError>& e) {
  EXPECT_TRUE(e);
  if (!e) return 0;
  EXPECT_TRUE(e->hasDomain(RZPOSIXErrorDomain)) << text(e->domain());
  return e->code();
}

TEST(RZFileManager, StandardFoldersComeFromTheSearchPathTable) {
  ScopedEnv root("QB_ROOT", "/r");
  EXPECT_EQ(paths(fm()->URLsForDirectory(kKRLibraryDirectory, kKRLocalDomainMask | kKRSystemDomainMask)),
            (std::vector<std::string>{"/r/Library/", "/r/System/Library/"}));
  std::string home = *kr::places::currentHomeDirectory();
  EXPECT_EQ(paths(fm()->URLsForDirectory(kKRApplicationSupportDirectory, kKRUserDomainMask)),
            (std::vector<std::string>{home + "/Library/Application Support/"}));
  EXPECT_EQ(paths(fm()->URLsForDirectory(kKRDesktopDirectory, kKRSystemDomainMask)), std::vector<std::string>{});
  EXPECT_EQ(fm(), RZFileManager::defaultManager());
  EXPECT_NE(RZFileManager::make().get(), fm());
}

TEST(RZFileManager, AStandardFolderIsMadeWhenAskedFor) {
  TempTree t;
  ScopedEnv root("QB_ROOT", t.root().c_str());
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> lib = fm()->URLForDirectory(kKRLibraryDirectory, kKRLocalDomainMask, nullptr, false, &error);
  ASSERT_TRUE(lib);
  EXPECT_EQ(pathOf(lib), t.path("Library"));
  EXPECT_FALSE(fs::exists(t.path("Library")));
  lib = fm()->URLForDirectory(kKRCachesDirectory, kKRSystemDomainMask, nullptr, true, &error);
  ASSERT_TRUE(lib) << text(error ? error->domain() : nullptr);
  EXPECT_TRUE(fs::is_directory(t.path("System/Library/Caches")));
  EXPECT_FALSE(fm()->URLForDirectory(kKRDesktopDirectory, kKRSystemDomainMask, nullptr, true, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
}

TEST(RZFileManager, TheItemReplacementFolderIsOnTheItemsVolume) {
  TempTree t;
  ScopedEnv tmp("TMPDIR", t.dir("tmp").c_str());
  std::string item = t.file("docs/Report.txt", "old");
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> dir = fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(item), true, &error);
  ASSERT_TRUE(dir);
  std::string d = pathOf(dir);
  EXPECT_EQ(d.rfind(t.path("tmp") + "/", 0), 0u) << d;
  struct stat ds, is;
  ASSERT_EQ(stat(d.c_str(), &ds), 0);
  stat(item.c_str(), &is);
  EXPECT_EQ(ds.st_dev, is.st_dev);
  EXPECT_EQ(ds.st_mode & 07777, 0700u);
  // Each call makes a new folder; the result can be renamed into place.
  kr::Ref<KRURLRef> again = fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(item), true, &error);
  EXPECT_NE(pathOf(again), d);
  std::string built = d + "/Report.txt";
  std::ofstream(built) << "new";
  ASSERT_EQ(rename(built.c_str(), item.c_str()), 0);
  EXPECT_EQ(readFile(item), "new");

  if (isTmpfs("/dev/shm")) {
    TempTree shm("/dev/shm");
    std::string other = shm.file("x");
    dir = fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(other), true, &error);
    ASSERT_TRUE(dir);
    ASSERT_EQ(stat(pathOf(dir).c_str(), &ds), 0);
    stat(other.c_str(), &is);
    EXPECT_EQ(ds.st_dev, is.st_dev);
    fm()->removeItemAtURL(dir, nullptr);
  }
  EXPECT_FALSE(fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, nullptr, true, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorEINVAL);
}

TEST(RZFileManager, MakingFolders) {
  TempTree t;
  kr::Ref<const RZError> error;
  int64_t mode = 0750;
  kr::Ref<KRNumberRef> m = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &mode));
  const void* k[] = {RZFilePosixPermissions};
  const void* v[] = {m.get()};
  kr::Ref<KRDictionaryRef> attributes =
      kr::adopt(KRDictionaryCreate(nullptr, k, v, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  ASSERT_TRUE(fm()->createDirectoryAtURL(fileURL(t.path("a/b/c"), true), true, attributes, &error));
  struct stat st;
  ASSERT_EQ(stat(t.path("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(fm()->createDirectoryAtURL(fileURL(t.path("a/b/c"), true), true, nullptr, &error));
  EXPECT_FALSE(fm()->createDirectoryAtURL(fileURL(t.path("a/b/c"), true), false, nullptr, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorEEXIST);
  EXPECT_FALSE(fm()->createDirectoryAtURL(fileURL(t.path("x/y"), true), false, nullptr, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
  t.file("file");
  EXPECT_FALSE(fm()->createDirectoryAtURL(fileURL(t.path("file/sub"), true), true, nullptr, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOTDIR);
}

TEST(RZFileManager, ContentsOfAFolder) {
  TempTree t;
  t.file("b", "12");
  t.file("a");
  t.file(".h");
  t.file("sub/deep");
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> keys =
      kr::adopt(KRArrayCreate(nullptr, std::array<const void*, 1>{RZURLFileSizeKey}.data(), 1, &kKRTypeArrayCallBacks));
  kr::Ref<KRArrayRef> items = fm()->contentsOfDirectoryAtURL(fileURL(t.root(), true), keys, 0, &error);
  EXPECT_EQ(paths(items), (std::vector<std::string>{t.path(".h"), t.path("a"), t.path("b"), t.path("sub") + "/"}));
  items = fm()->contentsOfDirectoryAtURL(fileURL(t.root(), true), keys, RZDirectoryEnumerationSkipsHiddenFiles, &error);
  ASSERT_EQ(KRArrayGetCount(items), 3);
  KRTypeRef size = nullptr;
  ASSERT_TRUE(_KRURLCopyResourcePropertyForKeyFromCache(static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, 1)),
                                                        RZURLFileSizeKey, &size));
  EXPECT_EQ(intOf(size), 2);
  KRRelease(size);
  EXPECT_FALSE(fm()->contentsOfDirectoryAtURL(fileURL(t.path("none"), true), nullptr, 0, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
}

TEST(RZFileManager, RelationshipsAreDecidedOnResolvedPaths) {
  TempTree t;
  t.file("Foo.app/Contents/Info.plist");
  t.file("Foo.app2/Contents/Info.plist");
  t.link("Foo.app/Escape", t.path("Foo.app2"));
  t.link("Alias.app", t.path("Foo.app"));
  struct Case {
    const char* dir;
    const char* item;
    RZURLRelationship expected;
  } cases[] = {
      {"Foo.app", "Foo.app/Contents/Info.plist", RZURLRelationship::contains},
      {"Foo.app", "Foo.app", RZURLRelationship::same},
      {"Alias.app", "Foo.app", RZURLRelationship::same},
      {"Alias.app", "Foo.app/Contents", RZURLRelationship::contains},
      {"Foo.app", "Foo.app2/Contents", RZURLRelationship::other},
      {"Foo.app", "Foo.app/Escape/Contents", RZURLRelationship::other},
      {"Foo.app/Contents", "Foo.app", RZURLRelationship::other},
  };
  for (const Case& c : cases) {
    RZURLRelationship r = RZURLRelationship::same;
    kr::Ref<const RZError> error;
    ASSERT_TRUE(fm()->getRelationship(&r, fileURL(t.path(c.dir), true), fileURL(t.path(c.item)), &error))
        << c.dir << " " << c.item;
    EXPECT_EQ(r, c.expected) << c.dir << " " << c.item;
  }
  kr::Ref<const RZError> error;
  RZURLRelationship r;
  EXPECT_FALSE(fm()->getRelationship(&r, fileURL(t.path("none"), true), fileURL(t.path("Foo.app")), &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
}

TEST(RZFileManager, RemovingNeverFollowsLinks) {
  TempTree t;
  std::string keep = t.file("keep/precious");
  t.file("doomed/sub/f");
  t.link("doomed/link", t.path("keep"));
  kr::Ref<const RZError> error;
  ASSERT_TRUE(fm()->removeItemAtURL(fileURL(t.path("doomed"), true), &error));
  EXPECT_FALSE(fs::exists(t.path("doomed")));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fm()->removeItemAtURL(fileURL(t.path("doomed"), true), &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
  EXPECT_EQ(text(fm()->stringWithFileSystemRepresentation("/a/b", 4).get()), "/a/b");
  EXPECT_FALSE(fm()->stringWithFileSystemRepresentation("/a\xff", 3));
}

std::vector<std::string> walk(const TempTree& t, RZDirectoryEnumerationOptions options, KRArrayRef keys = nullptr,
                              RZDirectoryEnumerator::ErrorHandler handler = nullptr,
                              const char* skip = nullptr) {
  kr::Ref<RZDirectoryEnumerator> e = fm()->enumeratorAtURL(fileURL(t.root(), true), keys, options, std::move(handler));
  std::vector<std::string> out;
  while (kr::Ref<KRURLRef> url = e->nextObject()) {
    std::string rel = pathOf(url).substr(t.root().size() + 1);
    out.push_back((e->isEnumeratingDirectoryPostOrder() ? "-" : "") + rel + "@" + std::to_string(e->level()));
    if (skip && rel == skip) e->skipDescendants();
  }
  EXPECT_FALSE(e->nextObject());
  return out;
}

TEST(RZFileManager, EnumeratorOptions) {
  TempTree t;
  t.file("a/x");
  t.file(".hidden/y");
  t.file("P.app/Contents/z");
  uint8_t record[32] = {};
  uint16_t package = 0x2000;
  std::memcpy(record + 8, &package, 2);
  setxattr(t.path("P.app").c_str(), "user.com.orvane.PathwickInfo", record, 32, 0);
  using L = std::vector<std::string>;
  EXPECT_EQ(walk(t, 0), (L{".hidden@1", ".hidden/y@2", "P.app@1", "P.app/Contents@2", "P.app/Contents/z@3", "a@1", "a/x@2"}));
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsSubdirectoryDescendants), (L{".hidden@1", "P.app@1", "a@1"}));
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsHiddenFiles | RZDirectoryEnumerationSkipsPackageDescendants),
            (L{"P.app@1", "a@1", "a/x@2"}));
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsHiddenFiles | RZDirectoryEnumerationIncludesDirectoriesPostOrder),
            (L{"P.app@1", "P.app/Contents@2", "P.app/Contents/z@3", "-P.app/Contents@2", "-P.app@1", "a@1", "a/x@2",
               "-a@1"}));
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsHiddenFiles, nullptr, nullptr, "P.app"), (L{"P.app@1", "a@1", "a/x@2"}));
}

TEST(RZFileManager, EnumeratorErrorsGoToTheHandler) {
  TempTree t;
  t.file("a/bad");
  t.file("a/good");
  t.file("b/bad");
  t.file("c");
  kr::Ref<KRArrayRef> keys =
      kr::adopt(KRArrayCreate(nullptr, std::array<const void*, 1>{failingKey()}.data(), 1, &kKRTypeArrayCallBacks));
  std::vector<std::string> failed;
  auto goOn = [&](KRURLRef url, const RZError* error) {
    failed.push_back(pathOf(url).substr(t.root().size() + 1));
    EXPECT_TRUE(error);
    return true;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(walk(t, 0, keys, goOn), (L{"a@1", "a/good@2", "b@1", "c@1"}));
  EXPECT_EQ(failed, (L{"a/bad", "b/bad"}));
  failed.clear();
  EXPECT_EQ(walk(t, 0, keys, [&](KRURLRef url, const RZError* error) { return !goOn(url, error); }), (L{"a@1"}));
  EXPECT_EQ(failed, (L{"a/bad"}));
  EXPECT_EQ(walk(t, 0, keys), (L{"a@1", "a/good@2", "b@1", "c@1"}));  // no handler: go on
}

TEST(RZFileManager, KelvaneFileErrorsArriveAsPlatformErrors) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f"));
  KRErrorRef raw = nullptr;
  EXPECT_FALSE(KRURLCopyExtendedAttribute(url, KRSTR("com.orvane.Quaybell.OpenWith"), 0, &raw));
  kr::Ref<const RZError> error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOATTR);
  EXPECT_EQ(error->userInfoValue(RZURLErrorKey), static_cast<const kr::Object*>(static_cast<const void*>(url.get())));
  EXPECT_EQ(text(error->userInfoValue(RZFilePathErrorKey)), t.path("f"));

  KRTypeRef v = nullptr;
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(fileURL(t.path("missing")), RZURLIsDirectoryKey, &v, &raw));
  EXPECT_EQ(posixCode(kr::Ref<const RZError>::adopt(raw)), kRZPOSIXErrorENOENT);

  std::string name(300, 'n');
  EXPECT_FALSE(KRURLSetExtendedAttribute(url, kr::makeString(name), nullptr, 0, &raw));
  error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorERANGE);
  EXPECT_EQ(text(error->userInfoValue(RZDebugDescriptionErrorKey)), "Extended attribute name too long or invalid.");

  kr::Ref<KRDataRef> bookmark = kr::adopt(KRURLCreateBookmarkData(nullptr, url, 0, nullptr, nullptr, &raw));
  ASSERT_TRUE(bookmark);
  unlink(t.path("f").c_str());
  EXPECT_FALSE(KRURLCreateByResolvingBookmarkData(nullptr, bookmark, 0x4300, nullptr, nullptr, nullptr, &raw));
  error = kr::Ref<const RZError>::adopt(raw);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
  EXPECT_EQ(error->code(), RZFileNoSuchFileError);

  kr::Ref<const RZError> standard = kr::Ref<const RZError>::adopt(
      _KRURLCreateStandardError(nullptr, RZOSStatusErrorDomain, -43, TRUE, url, nullptr));
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->code(), -43);
  EXPECT_TRUE(standard->hasDomain(RZOSStatusErrorDomain));
}

}  // namespace
