// Resource values of file URLs: every key against a real tree, the cache's
// lifetime rules, setting values, flags, and providers of further keys.
#include "FileTestSupport.h"
#include "Kelvane/KRURLResources.h"
#include "Kelvane/KRXattr.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <variant>

using namespace fstest;

namespace {

// Writes the Pathwick record with the flag word and the extended flag word.
void setPathwick(const std::string& path, uint16_t flags, uint16_t extended = 0) {
  // Both words are copied in the machine's own byte order, at offsets 8 and 24; the other 28 bytes
  // stay zero. On a little-endian machine 0x2000 puts 0x20 into byte 9.
  uint8_t record[32] = {};
  std::memcpy(record + 8, &flags, 2);
  std::memcpy(record + 24, &extended, 2);
  // A fatal assertion leaves only this function, not the test that called it, so a file system
  // without user attributes also shows up as later mismatches in the caller.
  ASSERT_EQ(setxattr(path.c_str(), "user.com.orvane.PathwickInfo", record, 32, 0), 0);
}

// A fixed set of items, each made to differ from the plain "f" in the one property that some table
// row looks at. The items live as long as the TempTree member, so a test must keep the Tree alive
// while it uses their paths.
struct Tree {
  TempTree t;
  struct stat fileStat {};
  Tree() {
    // The five bytes are the size the table expects, and the mode is set explicitly so that the
    // process's umask can't change it.
    t.file("f", "hello");
    chmod(t.path("f").c_str(), 0644);
    // Taken after the write and the chmod, so the inode, device and mode here are the ones a later
    // fetch should report.
    stat(t.path("f").c_str(), &fileStat);
    t.file("doc.TXT");
    t.file("exe");
    chmod(t.path("exe").c_str(), 0755);
    t.dir("d");
    t.file(".hidden");
    t.link("link", "f");
    setPathwick(t.dir("pkg.app"), 0x2000);
    setPathwick(t.file("invisible"), 0x4000);
    setPathwick(t.file("hiddenext.txt"), 0, 0x0010);
    // The label number sits one bit up in the flag word: 3 << 1 stores 6, and the label key must
    // read back 3.
    setPathwick(t.file("labeled"), 3 << 1);
    // The attribute lengths are given without the terminating zero: "abcd" counts as a fork of 4
    // bytes, and "com.x" is stored as exactly 5.
    setxattr(t.file("fork").c_str(), "user.com.orvane.ResourceFork", "abcd", 4, 0);
    setxattr(t.file("writer").c_str(), "user.com.orvane.WriterBundleIdentifier", "com.x", 5, 0);
  }
};

using Expected = std::variant<bool, int64_t, std::string, std::nullptr_t, std::function<void(KRTypeRef)>>;

// One expectation of the table. The type held in `expected` selects the comparison, which is why
// the rows spell out int64_t(...) and std::string(...) instead of relying on a conversion. A
// nullptr means that the key must yield no value, and a function makes its own checks.
struct Row {
  const char* item;  // relative to the tree; "/" for the root folder
  KRStringRef key;
  Expected expected;
};

// Booleans are compared by identity with the two shared constants, so a number 1 would not pass
// for true. The checks here are non-fatal, which lets the remaining rows run after a mismatch.
void check(const Row& r, KRTypeRef v) {
  // All rows fail at the same source line, so the message has to name the item and the key.
  std::string what = std::string(r.item) + " " + text(r.key);
  if (auto b = std::get_if<bool>(&r.expected))
    EXPECT_EQ(v, *b ? KRTypeRef(kKRBooleanTrue) : KRTypeRef(kKRBooleanFalse)) << what;
  else if (auto i = std::get_if<int64_t>(&r.expected))
    EXPECT_EQ(intOf(v), *i) << what;
  else if (auto s = std::get_if<std::string>(&r.expected))
    EXPECT_EQ(text(v), *s) << what;
  else if (std::holds_alternative<std::nullptr_t>(r.expected))
    EXPECT_EQ(v, nullptr) << what;
  else
    std::get<std::function<void(KRTypeRef)>>(r.expected)(v);
}

// Works out the expected answer for persistent IDs on whatever volume holds the temporary tree,
// since that differs between machines. The ext4 number is shared by ext2 and ext3, so those count
// too. A failing statfs gives false.
bool onPersistentIDVolume(const std::string& p) {
  struct statfs s;
  return statfs(p.c_str(), &s) == 0 && (s.f_type == EXT4_SUPER_MAGIC || s.f_type == XFS_SUPER_MAGIC ||
                                        s.f_type == BTRFS_SUPER_MAGIC);
}

TEST(KRURLResources, EveryKeyFromItsSource) {
  Tree tree;
  const TempTree& t = tree.t;
  const struct stat& st = tree.fileStat;
  auto isDate = [](KRTypeRef v) { EXPECT_TRUE(v && KRGetTypeID(v) == KRDateGetTypeID()); };
  // A file without the attribute still has a record: 32 bytes of data rather than no value. Only
  // type and length are checked here.
  auto zeroRecord = [](KRTypeRef v) {
    ASSERT_TRUE(v && KRGetTypeID(v) == KRDataGetTypeID());
    EXPECT_EQ(KRDataGetLength(static_cast<KRDataRef>(v)), 32);
  };
  auto identity = [&](KRTypeRef v) {
    ASSERT_TRUE(v && KRGetTypeID(v) == KRDataGetTypeID());
    // The identifier is expected to begin with the device and then the inode, 8 bytes each, so two
    // names of one file compare equal and files on different volumes don't.
    uint64_t id[2] = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    EXPECT_EQ(std::memcmp(KRDataGetBytePtr(static_cast<KRDataRef>(v)), id, 16), 0);
  };
  // Where the volume is mounted depends on the machine, so any prefix of the path that ends at a
  // component passes: "/tmp" fits "/tmp/x/f", but "/tm" does not. The root needs its own case
  // because "/" + "/" would search for "//".
  auto mountPointAbove = [&](KRTypeRef v) {
    std::string m = text(v);
    EXPECT_TRUE(m == "/" || t.path("f").rfind(m + "/", 0) == 0) << m;
  };
  // Rows for "link" describe the link itself and not its target: it is no regular file, and its
  // canonical path keeps the link's own name. A folder has no file size, which differs from a size
  // of 0. The volume rows for "f" need the temporary tree to be on a local, writable volume. An
  // unknown key simply has no value.
  const Row rows[] = {
      {"f", kKRURLNameKey, std::string("f")},
      {"f", kKRURLPathKey, t.path("f")},
      {"f", kKRURLCanonicalPathKey, t.path("f")},
      {"f", _kKRURLNameExtensionKey, nullptr},
      {"doc.TXT", _kKRURLNameExtensionKey, std::string("TXT")},
      {"f", kKRURLIsRegularFileKey, true},
      {"f", kKRURLIsDirectoryKey, false},
      {"f", kKRURLIsSymbolicLinkKey, false},
      {"f", kKRURLIsVolumeKey, false},
      {"f", kKRURLIsPackageKey, false},
      {"f", kKRURLIsAliasFileKey, false},
      {"f", kKRURLIsHiddenKey, false},
      {"f", kKRURLHasHiddenExtensionKey, false},
      {"f", kKRURLIsMountTriggerKey, false},
      {"f", kKRURLIsReadableKey, true},
      {"f", _kKRURLIsReadableKey, true},
      {"f", kKRURLIsWritableKey, true},
      {"f", kKRURLIsExecutableKey, false},
      {"exe", kKRURLIsExecutableKey, true},
      {"f", kKRURLIsUserImmutableKey, false},
      {"f", kKRURLIsSystemImmutableKey, false},
      {"f", kKRURLFileSizeKey, int64_t(5)},
      {"d", kKRURLFileSizeKey, nullptr},
      {"f", kKRURLFileResourceTypeKey, std::string("KRURLFileResourceTypeRegular")},
      {"d", kKRURLFileResourceTypeKey, std::string("KRURLFileResourceTypeDirectory")},
      {"link", kKRURLFileResourceTypeKey, std::string("KRURLFileResourceTypeSymbolicLink")},
      {"f", kKRURLFileResourceIdentifierKey, identity},
      {"f", kKRURLFileSecurityKey, int64_t(0644)},
      {"f", _kKRURLStatModeKey, int64_t(S_IFREG | 0644)},
      {"f", _kKRURLFileIDKey, int64_t(st.st_ino)},
      {"f", _kKRURLInodeNumberKey, int64_t(st.st_ino)},
      {"f", _kKRURLOwnerIDKey, int64_t(geteuid())},
      {"f", _kKRURLDeviceRefNumKey, int64_t(st.st_dev)},
      {"f", _kKRURLVolumeIDKey, int64_t(st.st_dev)},
      {"f", _kKRURLVolumeDeviceIDKey, int64_t(st.st_dev)},
      {"f", kKRURLCreationDateKey, isDate},
      {"f", kKRURLContentModificationDateKey, isDate},
      {"f", kKRURLAttributeModificationDateKey, isDate},
      {"f", kKRURLLabelNumberKey, int64_t(0)},
      {"labeled", kKRURLLabelNumberKey, int64_t(3)},
      {"f", _kKRURLPathwickInfoKey, zeroRecord},
      {"f", _kKRURLFileSizeOfResourceForkKey, int64_t(0)},
      {"fork", _kKRURLFileSizeOfResourceForkKey, int64_t(4)},
      {"f", _kKRURLWriterBundleIdentifierKey, nullptr},
      {"writer", _kKRURLWriterBundleIdentifierKey, std::string("com.x")},
      {"d", kKRURLIsDirectoryKey, true},
      {".hidden", kKRURLIsHiddenKey, true},
      {"invisible", kKRURLIsHiddenKey, true},
      {"hiddenext.txt", kKRURLHasHiddenExtensionKey, true},
      {"pkg.app", kKRURLIsPackageKey, true},
      {"pkg.app", kKRURLIsDirectoryKey, true},
      {"link", kKRURLIsSymbolicLinkKey, true},
      {"link", kKRURLIsRegularFileKey, false},
      {"link", kKRURLIsAliasFileKey, true},
      {"link", kKRURLCanonicalPathKey, t.path("link")},
      {"f", kKRURLVolumeIsLocalKey, true},
      {"f", kKRURLVolumeIsReadOnlyKey, false},
      {"f", kKRURLVolumeSupportsPersistentIDsKey, onPersistentIDVolume(t.root())},
      {"f", _kKRURLVolumeMountPointStringKey, mountPointAbove},
      {"f", _kKRURLVolumeIsEbbvaultKey, false},
      {"f", _kKRURLVolumeIsWharrowKey, false},
      {"f", _kKRURLVolumeIOMediaIconFamilyNameKey, nullptr},
      {"/", kKRURLIsVolumeKey, true},
      {"/", kKRURLVolumeIsRootFileSystemKey, true},
      {"/", _kKRURLVolumeMountPointStringKey, std::string("/")},
      {"/", kKRURLVolumeURLKey,
       [](KRTypeRef v) { EXPECT_EQ(text(v ? KRURLGetString(static_cast<KRURLRef>(v)) : nullptr), "file:///"); }},
      {"f", KRSTR("NoSuchKey"), nullptr},
  };
  for (const Row& r : rows) {
    // Each row gets a new URL object, so it can't be answered from facts that an earlier row left
    // in a cache. "/" is taken as it stands instead of being looked up inside the tree.
    kr::Ref<KRURLRef> url = fileURL(std::string(r.item) == "/" ? "/" : t.path(r.item));
    kr::Ref<KRTypeRef> v = value(url, r.key);
    check(r, v.get());
  }
}

TEST(KRURLResources, FailuresOfFetching) {
  TempTree t;
  KRErrorRef error = nullptr;
  // Starts as a non-null junk pointer, so the null check below proves that a failed fetch
  // overwrites the result and doesn't just leave it alone.
  KRTypeRef v = reinterpret_cast<KRTypeRef>(&error);
  kr::Ref<KRURLRef> missing = fileURL(t.path("missing"));
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(missing, kKRURLIsDirectoryKey, &v, &error));
  EXPECT_EQ(v, nullptr);
  ErrorSeen e = seen(error);
  EXPECT_EQ(e.domain, "RZPOSIXErrorDomain");
  EXPECT_EQ(e.code, ENOENT);
  // What the URL itself tells needs no file.
  EXPECT_EQ(text(value(missing, kKRURLNameKey)), "missing");
  // The name could be read from this URL's text as well, yet the fetch is refused: resource values
  // are for file URLs only, and the error comes from a different domain than a failed system call.
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/a"), nullptr));
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(web, kKRURLNameKey, &v, &error));
  e = seen(error);
  EXPECT_EQ(e.domain, "RZMochrelErrorDomain");
  EXPECT_EQ(e.code, 262);
  // A null key is an ordinary failure that returns false, not a crash.
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(missing, nullptr, &v, &error));
  seen(error);
}

TEST(KRURLResources, ValuesStayCachedUntilCleared) {
  TempTree t;
  std::string p = t.file("f", "12345");
  kr::Ref<KRURLRef> url = fileURL(p);
  EXPECT_EQ(intOf(value(url, kKRURLFileSizeKey)), 5);
  // The file grows from 5 to 10 bytes behind the URL's back. The next fetch must still say 5,
  // because a cached value is not checked against the disk.
  t.file("f", "1234567890");
  EXPECT_EQ(intOf(value(url, kKRURLFileSizeKey)), 5);
  // Another URL object for the same path has its own cache.
  EXPECT_EQ(intOf(value(fileURL(p), kKRURLFileSizeKey)), 10);
  // Clearing the one key is enough to send the next fetch back to the file.
  KRURLClearResourcePropertyCacheForKey(url, kKRURLFileSizeKey);
  EXPECT_EQ(intOf(value(url, kKRURLFileSizeKey)), 10);
}

// A fetch loads its facts outside the cache's lock; a clear from another
// thread between loading and reading them must not leave the fetch with no
// value (it once answered success with none).
TEST(KRURLResources, FetchesStayWholeWhileAnotherThreadClears) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f", "abcd"));
  std::atomic<bool> done{false};
  // The threads only count mismatches, and the test checks the total once at the end, so a broken
  // run gives one failure instead of thousands.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        KRTypeRef v = nullptr;
        uint64_t flags = 0;
        _KRURLResourceTimes times{};
        uint64_t delivered = 0;
        // The file's size stays 4 throughout, so any other answer, or success without a value, is
        // wrong. `v` is reset in each round, so the release below can't hit an object from the
        // round before.
        if (!KRURLCopyResourcePropertyForKey(url, kKRURLFileSizeKey, &v, nullptr) || intOf(v) != 4) ++wrong;
        if (v) KRRelease(v);
        // The same race is run through the flag call, which returns bits instead of objects. The
        // flag has to be set in the result, not merely reported without error.
        if (!_KRURLGetResourcePropertyFlags(url, kKRURLResourceIsRegularFile, &flags, nullptr) ||
            flags != kKRURLResourceIsRegularFile)
          ++wrong;
        // The times start at zero, so a delivered bit together with a time still at 0 shows that
        // the fetch claimed a value it had lost.
        if (!_KRURLCopyResourcePropertyValuesAndFlags(url, kKRURLContentModificationTime, &times, &delivered, nullptr) ||
            delivered != kKRURLContentModificationTime || times.contentModificationTime == 0)
          ++wrong;
      }
    });
  std::thread clearer([&] {
    while (!done) KRURLClearResourcePropertyCache(url);
  });
  // The readers are joined before `done` is set, so the clearing goes on for their whole run.
  // Joining the clearer first would wait forever, as nothing would have stopped its loop.
  for (std::thread& r : readers) r.join();
  done = true;
  clearer.join();
  EXPECT_EQ(wrong, 0);
}

TEST(KRURLResources, OneFactAnswersItsWholeGroupFromTheCache) {
  TempTree t;
  std::string p = t.file("f");
  kr::Ref<KRURLRef> url = fileURL(p);
  KRTypeRef v = nullptr;
  // A URL has no cache block until something is fetched or stored through it, and a lookup limited
  // to the cache reports false instead of going to the file.
  EXPECT_EQ(__KRURLResourceInfoPtr(url), nullptr);
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(url, kKRURLIsRegularFileKey, &v));
  // This one question loads the file's basic facts, which also settle whether it is a regular file
  // and how big it is.
  EXPECT_EQ(value(url, kKRURLIsDirectoryKey).get(), KRTypeRef(kKRBooleanFalse));
  ASSERT_NE(__KRURLResourceInfoPtr(url), nullptr);
  unlink(p.c_str());  // from here on only the cache can answer
  ASSERT_TRUE(_KRURLCopyResourcePropertyForKeyFromCache(url, kKRURLIsRegularFileKey, &v));
  EXPECT_EQ(v, KRTypeRef(kKRBooleanTrue));
  // This checks that there is a value object, not that the size is above zero. With the file gone,
  // the value can only come from the facts loaded for the directory key.
  EXPECT_TRUE(value(url, kKRURLFileSizeKey));
  // Being hidden is not among the facts loaded so far, so the cache has no answer, which is
  // different from answering false.
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(url, kKRURLIsHiddenKey, &v));
  uint64_t volume = 0, file = 0;
  // The volume and file numbers come from the same cached facts. The call does no I/O, so after
  // the clear below it has to fail.
  EXPECT_TRUE(_KRURLGetObjectInformationNoIO(url, &volume, &file));
  EXPECT_NE(file, 0u);
  KRURLClearResourcePropertyCache(url);
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(url, kKRURLIsRegularFileKey, &v));
  EXPECT_FALSE(_KRURLGetObjectInformationNoIO(url, &volume, &file));
  KRErrorRef error = nullptr;
  // The file was deleted earlier, so ENOENT here confirms that the clear took everything away and
  // that the answers before it did not touch the disk.
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(url, kKRURLIsRegularFileKey, &v, &error));
  EXPECT_EQ(seen(error).code, ENOENT);
}

TEST(KRURLResources, TemporaryValuesShadowAndLeaveWithTheCache) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f", "abc"));
  KRStringRef key = KRSTR("com.orvane.QBBundleIdentifierKey");
  KRURLSetTemporaryResourcePropertyForKey(url, key, KRSTR("com.example"));
  EXPECT_EQ(text(value(url, key)), "com.example");
  int64_t ninetyNine = 99;
  kr::Ref<KRTypeRef> n = kr::adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt64Type, &ninetyNine));
  // A temporary value takes precedence over the file's real one: the file has 3 bytes, but the URL
  // says 99 until the value is taken back.
  KRURLSetTemporaryResourcePropertyForKey(url, kKRURLFileSizeKey, n);
  EXPECT_EQ(intOf(value(url, kKRURLFileSizeKey)), 99);
  // Storing null removes the temporary value. It does not hide the real one, so the size reads 3
  // again.
  KRURLSetTemporaryResourcePropertyForKey(url, kKRURLFileSizeKey, nullptr);
  EXPECT_EQ(intOf(value(url, kKRURLFileSizeKey)), 3);
  // A run-time key of the same text finds the value.
  kr::Ref<KRStringRef> sameText = kr::makeString("com.orvane.QBBundleIdentifierKey");
  EXPECT_EQ(text(value(url, sameText)), "com.example");
  // The clear also drops temporary values. They exist nowhere else, so they can't be fetched again
  // afterwards.
  KRURLClearResourcePropertyCache(url);
  KRTypeRef v = nullptr;
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(url, key, &v));
}

TEST(KRURLResources, TheCacheGoesWithTheURL) {
  TempTree t;
  KRDataRef held = KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("v"), 1);
  // Ownership is taken out of the wrapper, so the test itself decides when the last reference
  // goes.
  KRURLRef url = fileURL(t.file("f")).leak();
  KRURLSetTemporaryResourcePropertyForKey(url, KRSTR("Held"), held);
  // One reference belongs to the test and one to the URL's cache. The count of `held` is how the
  // test sees whether the cache is still there.
  EXPECT_EQ(KRGetRetainCount(held), 2);
  _KRURLCollectUnusedResourceCaches();
  EXPECT_EQ(KRGetRetainCount(held), 2);  // the URL is still in use
  KRRelease(url);
  // The call takes no URL and covers all unused caches, so caches left by other URLs in the
  // process may be counted too. Hence at least 1 and not exactly 1.
  EXPECT_GE(_KRURLCollectUnusedResourceCaches(), 1);
  EXPECT_EQ(KRGetRetainCount(held), 1);
  KRRelease(held);
}

TEST(KRURLResources, SettingWritesTheItemAndDropsWhatItChanged) {
  TempTree t;
  std::string p = t.file("report.txt", "abc");
  kr::Ref<KRURLRef> url = fileURL(p);
  KRErrorRef error = nullptr;
  // Both values are fetched before anything is set, so the cache holds false for them. A set that
  // wrote the item but kept the cache would be caught by the reads that follow.
  EXPECT_EQ(value(url, kKRURLHasHiddenExtensionKey).get(), KRTypeRef(kKRBooleanFalse));
  EXPECT_EQ(value(url, kKRURLIsHiddenKey).get(), KRTypeRef(kKRBooleanFalse));
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, kKRURLHasHiddenExtensionKey, kKRBooleanTrue, &error));
  EXPECT_EQ(value(url, kKRURLHasHiddenExtensionKey).get(), KRTypeRef(kKRBooleanTrue));
  // A new URL has an empty cache, so this true comes from the file itself.
  EXPECT_EQ(value(fileURL(p), kKRURLHasHiddenExtensionKey).get(), KRTypeRef(kKRBooleanTrue));
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, kKRURLIsHiddenKey, kKRBooleanTrue, &error));
  int64_t label = 5;
  kr::Ref<KRNumberRef> five = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &label));
  // The third change to the same 32-byte record. Each set must read the record, alter its own bits
  // and write it back, or it would wipe out the hidden and extension bits set before it.
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, kKRURLLabelNumberKey, five, &error));
  EXPECT_EQ(value(url, kKRURLIsHiddenKey).get(), KRTypeRef(kKRBooleanTrue));
  EXPECT_EQ(intOf(value(url, kKRURLLabelNumberKey)), 5);
  EXPECT_EQ(value(url, kKRURLHasHiddenExtensionKey).get(), KRTypeRef(kKRBooleanTrue));  // bits kept
  uint8_t raw[32];
  ASSERT_EQ(getxattr(p.c_str(), "user.com.orvane.PathwickInfo", raw, 32), 32);
  uint16_t flags, ext;
  std::memcpy(&flags, raw + 8, 2);
  std::memcpy(&ext, raw + 24, 2);
  // The hidden bit and label 5 share this word: 0x4000 | 10 gives 0x400A. The extension bit is in
  // the other word, so both are read from the raw attribute.
  EXPECT_EQ(flags, 0x4000 | (5 << 1));
  EXPECT_EQ(ext, 0x0010);

  int64_t mode = 0600;
  kr::Ref<KRNumberRef> m = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &mode));
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, kKRURLFileSecurityKey, m, &error));
  // The permissions are set under one key and read under another, which adds the file type bits. A
  // stale mode in the cache would show here.
  EXPECT_EQ(intOf(value(url, _kKRURLStatModeKey)), S_IFREG | 0600);
  kr::Ref<KRDateRef> when = kr::adopt(KRDateCreate(nullptr, 700000000.25));
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, kKRURLContentModificationDateKey, when, &error));
  kr::Ref<KRTypeRef> back = value(url, kKRURLContentModificationDateKey);
  // The quarter second checks that fractions survive the trip through the file's timestamp. The
  // tolerance leaves room for rounding between floating-point seconds and the stored time.
  EXPECT_NEAR(KRDateGetAbsoluteTime(static_cast<KRDateRef>(back.get())), 700000000.25, 1e-6);
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, _kKRURLWriterBundleIdentifierKey, KRSTR("com.w"), &error));
  EXPECT_EQ(text(value(url, _kKRURLWriterBundleIdentifierKey)), "com.w");
  // For this key a null value removes what was stored, and a later read finds no value instead of
  // an empty string.
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, _kKRURLWriterBundleIdentifierKey, nullptr, &error));
  EXPECT_EQ(value(url, _kKRURLWriterBundleIdentifierKey).get(), nullptr);

  // Sets that must fail, with the expected code: a size, which can't be assigned, a creation date,
  // a string where record data belongs, a string for a boolean, and an unknown key. The entries
  // borrow `five` and `when`, which have to outlive the loop.
  struct Refusal {
    KRStringRef key;
    KRTypeRef value;
    int64_t code;
  } refusals[] = {
      {kKRURLFileSizeKey, five.get(), EINVAL},
      {kKRURLCreationDateKey, when.get(), ENOTSUP},
      {_kKRURLPathwickInfoKey, KRSTR("short"), EINVAL},
      {kKRURLIsHiddenKey, KRSTR("yes"), EINVAL},
      {KRSTR("NoSuchKey"), kKRBooleanTrue, EINVAL},
  };
  for (const Refusal& r : refusals) {
    EXPECT_FALSE(KRURLSetResourcePropertyForKey(url, r.key, r.value, &error)) << text(r.key);
    EXPECT_EQ(seen(error).code, r.code) << text(r.key);
  }
}

TEST(KRURLResources, FlagsAndTimesWithoutObjects) {
  TempTree t;
  std::string d = t.dir("pkg.app");
  setPathwick(d, 0x2000);
  kr::Ref<KRURLRef> url = fileURL(d, true);
  uint64_t flags = 0;
  KRErrorRef error = nullptr;
  ASSERT_TRUE(_KRURLGetResourcePropertyFlags(url, kKRURLResourceIsDirectory, &flags, &error));
  // Exact equality matters: the result holds only bits that were asked for, even if the same load
  // settled others.
  EXPECT_EQ(flags, kKRURLResourceIsDirectory);
  // The block belongs to the URL and isn't released here. It is used again after later fetches, so
  // the URL must stay alive, and those fetches must fill this same block.
  _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(url);
  // Flags come in pairs: pf and vf hold the values, pv and vv tell which of those bits are known.
  // A 0 in pf means "no" only where pv has a 1.
  uint64_t pf = 0, pv = 0, vf = 0, vv = 0;
  ASSERT_TRUE(_KRURLFileCacheGetFlags(cache, &pf, &pv, &vf, &vv));
  EXPECT_TRUE(pv & kKRURLResourceIsDirectory);
  EXPECT_FALSE(pv & kKRURLResourceIsPackage);  // the record was not read yet
  EXPECT_FALSE(_KRURLFileCacheGetPathwickInfo(cache, nullptr));
  // Two flags are asked for and one comes back. The call still succeeds, since a missing bit in
  // the result means that the folder is not a volume.
  ASSERT_TRUE(_KRURLGetResourcePropertyFlags(url, kKRURLResourceIsPackage | kKRURLResourceIsVolume, &flags, &error));
  EXPECT_EQ(flags, kKRURLResourceIsPackage);
  ASSERT_TRUE(_KRURLFileCacheGetFlags(cache, &pf, &pv, &vf, &vv));
  EXPECT_EQ(pf & pv & kKRURLResourceIsPackage, kKRURLResourceIsPackage);
  EXPECT_TRUE(vv & kKRURLVolumeIsLocal);
  EXPECT_TRUE(vf & kKRURLVolumeIsLocal);
  uint8_t record[32];
  ASSERT_TRUE(_KRURLFileCacheGetPathwickInfo(cache, record));
  // The flag word 0x2000 starts at byte 8 with its low byte first, so byte 8 is 0x00 and byte 9 is
  // 0x20.
  EXPECT_EQ(record[9], 0x20);
  EXPECT_EQ(text(_KRURLFileCacheGetName(cache)), "pkg.app");

  _KRURLResourceTimes times;
  uint64_t delivered = 0;
  ASSERT_TRUE(_KRURLCopyResourcePropertyValuesAndFlags(url, kKRURLContentModificationTime | kKRURLAttributeModificationTime,
                                                       &times, &delivered, &error));
  // The mask names the fields that were filled in. `times` is not initialised, so only fields with
  // their bit set may be read.
  EXPECT_EQ(delivered, kKRURLContentModificationTime | kKRURLAttributeModificationTime);
  kr::Ref<KRTypeRef> mtime = value(url, kKRURLContentModificationDateKey);
  // Compared exactly, because the plain number and the date object must come from one cached
  // timestamp by the same conversion.
  EXPECT_EQ(times.contentModificationTime, KRDateGetAbsoluteTime(static_cast<KRDateRef>(mtime.get())));
  EXPECT_NEAR(times.contentModificationTime, KRAbsoluteTimeGetCurrent(), 60);
}

TEST(KRURLResources, TheFileCacheHoldsWhatProvidersStore) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f"));
  // The value is thrown away; the fetch is there to create the cache block that the next line asks
  // for.
  value(url, kKRURLNameKey);
  _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(url);
  ASSERT_NE(cache, nullptr);
  KRTypeRef v = reinterpret_cast<KRTypeRef>(&v);
  EXPECT_FALSE(_KRURLFileCacheGetPropertyValueForKey(cache, KRSTR("P.key"), &v));
  // A stored null is an answer: the lookup then returns true with no value, while a key nobody has
  // stored returns false. This lets a provider record that an item has no value, so it need not be
  // worked out again.
  _KRURLFileCacheSetPropertyValueForKey(cache, KRSTR("P.key"), nullptr);  // known to have none
  EXPECT_TRUE(_KRURLFileCacheGetPropertyValueForKey(cache, KRSTR("P.key"), &v));
  EXPECT_EQ(v, nullptr);
  _KRURLFileCacheSetPropertyValueForKey(cache, KRSTR("P.key"), KRSTR("v"));
  EXPECT_TRUE(_KRURLFileCacheGetPropertyValueForKey(cache, KRSTR("P.key"), &v));
  EXPECT_EQ(text(v), "v");
  // The URL layer's own keys can be read through the same call that serves providers' keys.
  EXPECT_TRUE(_KRURLFileCacheGetPropertyValueForKey(cache, kKRURLPathKey, &v));
  EXPECT_EQ(text(v), t.path("f"));
  _KRURLFileCacheClearPropertyValueForKey(cache, KRSTR("P.key"));
  EXPECT_FALSE(_KRURLFileCacheGetPropertyValueForKey(cache, KRSTR("P.key"), &v));
}

// ---- Providers ---------------------------------------------------------------------------

struct TestProvider {
  static inline std::atomic<int> prepares{0};
  static inline std::vector<std::string> lastSet;
  static inline KRStringRef kind() { return KRSTR("Test.KindKey"); }
  static inline KRStringRef sideEffect() { return KRSTR("Test.SideEffectKey"); }
  static inline KRStringRef self() { return KRSTR("Test.SelfKey"); }
  static inline KRStringRef failing() { return KRSTR("Test.FailingKey"); }

  // Is called for keys the cache can't answer and delivers by storing into the cache, not by
  // returning values. Returning FALSE without filling in the error leaves it to the caller to
  // supply one.
  static Boolean prepare(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys, const void* const* entries,
                         KRIndex count, void*, KRErrorRef*) {
    ++prepares;
    for (KRIndex i = 0; i < count; ++i) {
      // Each key was registered with itself as its entry pointer, so the pointers handed back must
      // line up with the keys.
      EXPECT_EQ(entries[i], static_cast<const void*>(keys[i]));
      if (KREqual(keys[i], failing())) return FALSE;
      if (KREqual(keys[i], self())) {
        // Asking for the key being computed gives no value, not a loop.
        KRTypeRef v = reinterpret_cast<KRTypeRef>(&v);
        EXPECT_TRUE(KRURLCopyResourcePropertyForKey(url, self(), &v, nullptr));
        EXPECT_EQ(v, nullptr);
        _KRURLFileCacheSetPropertyValueForKey(cache, self(), KRSTR("done"));
        continue;
      }
      // A provider may read the URL layer's own keys of the same URL.
      KRTypeRef isDir = nullptr;
      if (!KRURLCopyResourcePropertyForKey(url, kKRURLIsDirectoryKey, &isDir, nullptr)) return FALSE;
      // Both keys are stored whichever of the two was asked for, so one run of this function
      // serves both.
      _KRURLFileCacheSetPropertyValueForKey(cache, kind(), isDir == kKRBooleanTrue ? KRSTR("folder") : KRSTR("file"));
      _KRURLFileCacheSetPropertyValueForKey(cache, sideEffect(), KRSTR("also"));
      KRRelease(isDir);
    }
    return TRUE;
  }
  // Records every value, null included, but puts only non-null ones into the cache. After a set to
  // null the cache therefore has nothing for the key.
  static Boolean set(KRURLRef, _KRURLFileCacheRef cache, const KRStringRef* keys, const KRTypeRef* values,
                     const void* const*, KRIndex count, void*, KRErrorRef*) {
    for (KRIndex i = 0; i < count; ++i) {
      lastSet.push_back(text(values[i]));
      if (values[i]) _KRURLFileCacheSetPropertyValueForKey(cache, keys[i], values[i]);
    }
    return TRUE;
  }
  static void registerOnce() {
    // Static, so the pointer given to the registration stays valid after this function returns.
    static const _KRURLFilePropertyProviderCallbacks callbacks = {nullptr, prepare, nullptr, set};
    // The initialiser of a static local runs once per process, so each test can call this without
    // registering the keys twice.
    static const bool done = [] {
      KRStringRef keys[] = {kind(), sideEffect(), self(), failing()};
      _KRURLRegisterFilePropertyProvider(&callbacks, nullptr, keys, 4);
      KRStringRef deps[] = {kKRURLIsDirectoryKey};
      // Every key is declared to depend on the directory key, and the last argument is the entry
      // pointer that prepare checks.
      for (KRStringRef k : keys) _KRURLRegisterFilePropertyWithOptions(k, 0, deps, 1, k);
      return true;
    }();
    (void)done;
  }
};

TEST(KRURLResources, ProvidersComputeTheirKeysIntoTheCache) {
  TestProvider::registerOnce();
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.dir("d"), true);
  // The counter keeps its value between tests, so only the difference from here is meaningful.
  int before = TestProvider::prepares;
  EXPECT_EQ(text(value(url, TestProvider::kind())), "folder");
  EXPECT_EQ(text(value(url, TestProvider::kind())), "folder");
  EXPECT_EQ(text(value(url, TestProvider::sideEffect())), "also");
  // Three fetches, one run: the first computes, the second is answered from the cache, and the
  // third finds what the first stored on the side.
  EXPECT_EQ(TestProvider::prepares - before, 1);
  // Clearing a key that others depend on drops their values too.
  KRURLClearResourcePropertyCacheForKey(url, kKRURLIsDirectoryKey);
  KRTypeRef v = nullptr;
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(url, TestProvider::kind(), &v));
  EXPECT_EQ(text(value(url, TestProvider::kind())), "folder");
  // The value was dropped together with the directory key, so it took a second run to make it
  // again.
  EXPECT_EQ(TestProvider::prepares - before, 2);
  EXPECT_EQ(text(value(url, TestProvider::self())), "done");
}

TEST(KRURLResources, ProviderFailuresAndSetting) {
  TestProvider::registerOnce();
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f"));
  KRTypeRef v = nullptr;
  KRErrorRef error = nullptr;
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(url, TestProvider::failing(), &v, &error));
  ErrorSeen e = seen(error);
  EXPECT_EQ(e.domain, "RZOSStatusErrorDomain");
  // The provider gave no error of its own, so this is the general one that the URL layer fills in.
  EXPECT_EQ(e.code, -10810);
  kr::Ref<KRArrayRef> keys = kr::adopt(KRArrayCreate(
      nullptr, std::array<const void*, 3>{TestProvider::kind(), kKRURLIsRegularFileKey, kKRURLFileSizeKey}.data(), 3,
      &kKRTypeArrayCallBacks));
  // One call serves a provider's key and two of the URL layer's own keys, and all three must be in
  // the result.
  kr::Ref<KRDictionaryRef> values = kr::adopt(KRURLCopyResourcePropertiesForKeys(url, keys, &error));
  ASSERT_TRUE(values);
  EXPECT_EQ(text(KRDictionaryGetValue(values, TestProvider::kind())), "file");
  EXPECT_EQ(KRDictionaryGetValue(values, kKRURLIsRegularFileKey), KRTypeRef(kKRBooleanTrue));
  EXPECT_EQ(KRDictionaryGetCount(values), 3);

  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, TestProvider::kind(), KRSTR("chosen"), &error));
  EXPECT_EQ(TestProvider::lastSet.back(), "chosen");
  // The set callback stored "chosen" in the cache, so the fetch returns it and prepare does not
  // run to compute "file".
  EXPECT_EQ(text(value(url, TestProvider::kind())), "chosen");
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(url, TestProvider::kind(), nullptr, &error));
  // Setting null must also remove the earlier "chosen", which would otherwise still be found here.
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(url, TestProvider::kind(), &v));
}

// A key's dependencies: a repeated one, the key itself and a null entry are
// passed over, and a new registration replaces the earlier list.
struct DependentProvider {
  static KRStringRef key() { return KRSTR("Test.DependentKey"); }
  static KRStringRef first() { return KRSTR("Test.FirstInputKey"); }
  static KRStringRef second() { return KRSTR("Test.SecondInputKey"); }
  static Boolean prepare(KRURLRef, _KRURLFileCacheRef cache, const KRStringRef* keys, const void* const*,
                         KRIndex count, void*, KRErrorRef*) {
    for (KRIndex i = 0; i < count; ++i) _KRURLFileCacheSetPropertyValueForKey(cache, keys[i], KRSTR("made"));
    return TRUE;
  }
  // Can be called repeatedly with different lists. The vector is gone when this returns, while
  // later clears still follow the dependencies, so the registration has to keep its own copy.
  static void registerWith(std::initializer_list<KRStringRef> dependencies) {
    static const _KRURLFilePropertyProviderCallbacks callbacks = {nullptr, prepare, nullptr, nullptr};
    KRStringRef keys[] = {key()};
    _KRURLRegisterFilePropertyProvider(&callbacks, nullptr, keys, 1);
    std::vector<KRStringRef> list(dependencies);
    _KRURLRegisterFilePropertyWithOptions(key(), 0, list.data(), KRIndex(list.size()), nullptr);
  }
  // Whether clearing `input` drops the key's value made before.
  static bool clearingDrops(KRURLRef url, KRStringRef input) {
    // The value is made first, so its absence after the clear means that it was dropped and not
    // that it never existed.
    EXPECT_EQ(text(value(url, key())), "made");
    KRURLClearResourcePropertyCacheForKey(url, input);
    KRTypeRef v = nullptr;
    const bool kept = _KRURLCopyResourcePropertyForKeyFromCache(url, key(), &v);
    if (v) KRRelease(v);
    return !kept;
  }
};

TEST(KRURLResources, DependenciesSkipRepeatsAndTheKeyAndAreReplacedByANewRegistration) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f"));
  using P = DependentProvider;
  P::registerWith({P::first(), P::first(), P::key(), nullptr, P::second()});
  EXPECT_TRUE(P::clearingDrops(url, P::first()));
  EXPECT_TRUE(P::clearingDrops(url, P::second()));
  // Clearing the key itself drops its value directly, whether or not the list names it.
  EXPECT_TRUE(P::clearingDrops(url, P::key()));
  P::registerWith({P::second(), P::second()});
  // The first input was only in the earlier list, so clearing it must now leave the value alone.
  EXPECT_FALSE(P::clearingDrops(url, P::first()));
  EXPECT_TRUE(P::clearingDrops(url, P::second()));
  // An empty list is a valid registration and removes all dependencies.
  P::registerWith({});
  EXPECT_FALSE(P::clearingDrops(url, P::second()));
}

TEST(KRURLResources, ConcurrentReadersAndClearers) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f", "abc"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        KRTypeRef v = nullptr;
        // A reader skips a round without a value; what it checks is that a size, when delivered,
        // is right and can still be used while other threads clear the cache.
        if (KRURLCopyResourcePropertyForKey(url, kKRURLFileSizeKey, &v, nullptr) && v) {
          EXPECT_EQ(intOf(v), 3);
          KRRelease(v);
        }
      }
    });
  // Mixes the three ways of changing the cache, so readers meet a full clear, a store and the
  // removal of a single key in quick succession.
  for (int i = 0; i < 2000; ++i) {
    KRURLClearResourcePropertyCache(url);
    KRURLSetTemporaryResourcePropertyForKey(url, KRSTR("T"), KRSTR("x"));
    KRURLClearResourcePropertyCacheForKey(url, kKRURLFileSizeKey);
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (auto& th : threads) th.join();
}

// Threads that all ask a new URL at once share one cache block: a value each
// of them leaves there is seen by all.
TEST(KRURLResources, ThreadsMeetingANewURLShareItsCache) {
  TempTree t;
  const std::string path = t.file("f", "abc");
  constexpr int kThreads = 8;
  kr::Ref<KRStringRef> keys[kThreads];
  // The keys are made ahead of time, so the threads do nothing but the store once they are let go.
  for (int i = 0; i < kThreads; ++i) keys[i] = kr::makeString("T" + std::to_string(i));
  // The race exists only while a URL has no cache block yet, so each round needs a new URL object.
  for (int round = 0; round < 200; ++round) {
    kr::Ref<KRURLRef> url = fileURL(path);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // The threads spin until all 8 have arrived, so their stores start as close together as
        // possible. `i` is captured by value because the loop variable moves on while they run.
        while (ready.load() < kThreads) {
        }
        KRURLSetTemporaryResourcePropertyForKey(url, keys[i].get(), keys[i].get());
      });
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) {
      KRTypeRef v = nullptr;
      // If two threads had each set up a block and one replaced the other, the key stored in the
      // lost block would be missing here.
      ASSERT_TRUE(_KRURLCopyResourcePropertyForKeyFromCache(url, keys[i].get(), &v)) << "round " << round << " key " << i;
      EXPECT_EQ(text(v), "T" + std::to_string(i));
      if (v) KRRelease(v);
    }
  }
}

}  // namespace
