// The state property-list file: loaded lazily and only when the validator
// accepts it, changed through transforms, written only when dirty (deferred
// or at once), replaced whole with mode 0744 so that a writer killed at any
// moment leaves the old file or the new one, and a stale ".safesave" beside
// it removed unread.
#include "binding/QBStatePlist.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Platform/TestSupport.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using Quaybell::QBStatePlist;

Ref<KRURLRef> fileURL(const fs::path& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, false));
}

// {"n": value}, optionally with a long "pad" string.
Ref<KRPropertyListRef> listWith(int64_t value, size_t padding = 0) {
  // The type callbacks make the dictionary retain what is put in, so the number and the padding
  // string may be released here while the list lives on.
  Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
  KRDictionarySetValue(d.get(), KRSTR("n"), number.get());
  // With no padding the key is left out altogether, so two calls of listWith(2) give equal lists.
  // Callers pad to 4096 bytes, 256 KiB or 1 MiB where the size of the file matters.
  if (padding) KRDictionarySetValue(d.get(), KRSTR("pad"), kr::makeString(std::string(padding, 'x')).get());
  return Ref<KRPropertyListRef>(static_cast<KRPropertyListRef>(static_cast<const void*>(d.get())));
}

// The "n" of a list, or -1.
int64_t valueOf(KRPropertyListRef list) {
  // Null and lists of another type give -1 too. The tests store only positive numbers, so -1
  // cannot be mistaken for a stored value.
  if (!list || KRGetTypeID(list) != KRDictionaryGetTypeID()) return -1;
  KRTypeRef n = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<const void*>(list)), KRSTR("n"));
  int64_t value = -1;
  if (n && KRGetTypeID(n) == KRNumberGetTypeID()) KRNumberGetValue(static_cast<KRNumberRef>(n), kKRNumberSInt64Type, &value);
  return value;
}

// A file that cannot be opened gives an empty string, so a comparison with "sentinel" also fails
// if the file is gone.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next line reads it.
void writeBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The value stored in the file as a fresh reader sees it, or -1.
int64_t storedValue(const fs::path& path) {
  // A new object has no cache, so the answer comes from the disk and not from the object under
  // test. The validator accepts everything, which leaves valueOf to judge the content.
  QBStatePlist reader(fileURL(path).get(), QBStatePlist::SaveBehavior::Deferred, [](KRPropertyListRef) { return true; });
  return valueOf(reader.read(nullptr).get());
}

bool isDictionary(KRPropertyListRef list) { return list && KRGetTypeID(list) == KRDictionaryGetTypeID(); }

// Each test gets its own folder with no state file in it. The members are initialised in the order
// written: path needs dir, and url needs path.
class StatePlist : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path path = dir.path() / "State.plist";
  Ref<KRURLRef> url = fileURL(path);
};

TEST_F(StatePlist, DeferredChangesAreWrittenOnceBySaveAndAnEqualResultMarksNothing) {
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
  Ref<const RZError> error;
  EXPECT_FALSE(state.read(&error));
  ASSERT_TRUE(error) << "a missing file is an error";
  EXPECT_TRUE(KREqual(error->domain(), RZPOSIXErrorDomain));

  // Only compared with null after modify returns. The error is lent to the transform, so the
  // pointer must not be followed later.
  const RZError* seen = nullptr;
  EXPECT_FALSE(state.modify([&](KRPropertyListRef current, const RZError* loadError) {
    EXPECT_FALSE(current);
    seen = loadError;
    return listWith(1);
  }));
  EXPECT_TRUE(seen) << "the transform hears why nothing was loaded";
  // There is still no file, so the 1 seen here can come only from memory: the first change is kept
  // and the second builds on it.
  EXPECT_FALSE(state.modify([](KRPropertyListRef current, const RZError*) {
    EXPECT_EQ(valueOf(current), 1);
    return listWith(2);
  }));
  EXPECT_FALSE(fs::exists(path)) << "deferred: nothing written yet";
  EXPECT_FALSE(state.save());
  EXPECT_EQ(storedValue(path), 2);
  // perms::all covers the nine permission bits, 0777, so the comparison is exact for owner, group
  // and others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0744));

  // An equal list leaves the state clean: the next save writes nothing.
  writeBytes(path, "sentinel");
  // The result is compared with the list in memory, which still holds 2, and not with the file.
  // Any write would replace the sentinel, so finding it intact shows that save() skipped the
  // write.
  EXPECT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(2); }));
  EXPECT_FALSE(state.save());
  EXPECT_EQ(bytesOf(path), "sentinel");
}

TEST_F(StatePlist, ImmediateChangesAreWrittenInsideModify) {
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Immediate, &isDictionary);
  // save() is not called anywhere in this test, so the file has to be complete when modify
  // returns, even though there was none to begin with.
  EXPECT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(7); }));
  EXPECT_EQ(storedValue(path), 7);
}

TEST_F(StatePlist, ABadFileIsNeverFollowedAndIsReadAgainUntilAChangeReplacesIt) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a property list", "\x01\x02 garbage"},
      {"an array, which the validator refuses", "<plist><array><integer>3</integer></array></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path, c.bytes);
    QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
    Ref<const RZError> error;
    // This failed read must leave nothing behind in the object: the same object is asked again
    // below, after the file has been repaired, and has to answer 5.
    EXPECT_FALSE(state.read(&error));
    ASSERT_TRUE(error);
    // Repaired on disk: the next read finds it, nothing bad was cached.
    writeBytes(path, "<plist><dict><key>n</key><integer>5</integer></dict></plist>");
    EXPECT_EQ(valueOf(state.read(nullptr).get()), 5);
    writeBytes(path, c.bytes);
    // The first object now holds the good list with 5 and would work from that. A new one has to
    // meet the bad file itself, inside modify, where the transform gets null and the reason.
    QBStatePlist fresh(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
    EXPECT_FALSE(fresh.modify([](KRPropertyListRef current, const RZError* loadError) {
      EXPECT_FALSE(current);
      EXPECT_TRUE(loadError);
      return listWith(6);
    }));
    EXPECT_FALSE(fresh.save());
    EXPECT_EQ(storedValue(path), 6) << "the change replaced the bad file";
  }
  // The validator's refusal is its own error.
  writeBytes(path, "<plist><array/></plist>");
  // An empty array parses as a property list, so the failure comes from isDictionary and not from
  // the parser. Its domain also differs from the POSIX one reported for a missing file.
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
  Ref<const RZError> error;
  EXPECT_FALSE(state.read(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4864);
  EXPECT_TRUE(KREqual(error->domain(), RZMochrelErrorDomain));
}

TEST_F(StatePlist, ATransformThatLosesTheListDropsTheCacheAndLeavesTheFile) {
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
  ASSERT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(1); }));
  ASSERT_FALSE(state.save());
  // The file holds 1 and memory holds 2, unsaved, when the next transform returns null. That is no
  // error, but the 2 is lost with the cache, and the next read loads 1 from the file again.
  ASSERT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(2); }));
  EXPECT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return Ref<KRPropertyListRef>(); }));
  EXPECT_EQ(valueOf(state.read(nullptr).get()), 1) << "read again from the file";
  EXPECT_EQ(storedValue(path), 1);
}

TEST_F(StatePlist, AStaleSafesaveIsRemovedUnreadAndAShorterSaveLeavesNoTrailingBytes) {
  const fs::path stale = dir.path() / "State.plist.safesave";
  // A well-formed list, so if it were taken for the state, the read below would return it with 99
  // instead of null. The spaces make it longer than a small state, so writing over it without
  // truncation would leave a tail.
  writeBytes(stale, "<plist><dict><key>n</key><integer>99</integer></dict></plist>" + std::string(4096, ' '));
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Immediate, &isDictionary);
  EXPECT_FALSE(state.read(nullptr)) << "the stale file is never taken for the state";
  // Gone before anything has been saved, so the removal does not depend on a write.
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(1, 4096); }));
  const auto longer = fs::file_size(path);
  // The same state without the 4096 bytes of padding. The file must shrink, and must still parse,
  // which leftover bytes of the longer list could prevent.
  ASSERT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(2); }));
  EXPECT_LT(fs::file_size(path), longer);
  EXPECT_EQ(storedValue(path), 2);
}

TEST_F(StatePlist, AFailedWriteKeepsTheOldFileAndStaysDirtyForTheNextSave) {
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
  ASSERT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(1); }));
  ASSERT_FALSE(state.save());
  ASSERT_FALSE(state.modify([](KRPropertyListRef, const RZError*) { return listWith(2, 1 << 20); }));
  // A file-size limit below the new state makes the write fail (also for
  // root, whom folder modes do not stop).
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that save() can report.
  void (*handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  // Only the soft limit is lowered, to 64 KiB against a state of over 1 MiB. The hard limit stays,
  // so the old value can be put back without privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after limit and handler are restored. Both belong to the whole
  // process, and an assertion that returned earlier would leave them in force for later tests.
  Ref<const RZError> error = state.save();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, handler);
  ASSERT_TRUE(error);
  EXPECT_TRUE(KREqual(error->domain(), RZPOSIXErrorDomain));
  EXPECT_EQ(storedValue(path), 1) << "the old file stays";
  // Nothing is modified between the two saves, so this one writes only because the failed one left
  // the state dirty.
  EXPECT_FALSE(state.save()) << "still dirty: written now";
  EXPECT_EQ(storedValue(path), 2);
}

TEST_F(StatePlist, ChangesInPlaceMarkDirtyOnlyWhenTheyChangeAndReadersKeepWhatTheyRead) {
  writeBytes(path, "<plist><dict><key>n</key><integer>1</integer></dict></plist>");
  QBStatePlist state(url.get(), QBStatePlist::SaveBehavior::Deferred, &isDictionary);
  Ref<KRPropertyListRef> before = state.read(nullptr);
  ASSERT_EQ(valueOf(before.get()), 1);
  writeBytes(path, "sentinel");
  // The callback's result tells whether it changed anything. False leaves the state clean, so the
  // save that follows must not touch the sentinel.
  EXPECT_FALSE(state.modifyInPlace([](KRMutableDictionaryRef, const RZError*) { return false; }));
  EXPECT_FALSE(state.save());
  EXPECT_EQ(bytesOf(path), "sentinel") << "no change, nothing written";
  EXPECT_FALSE(state.modifyInPlace([](KRMutableDictionaryRef top, const RZError*) {
    const int64_t two = 2;
    Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &two));
    KRDictionarySetValue(top, KRSTR("n"), number.get());
    return true;
  }));
  // The list read earlier is still held and still shows 1, so the change went into a separate
  // dictionary and not into the one already handed out.
  Ref<KRPropertyListRef> after = state.read(nullptr);
  EXPECT_EQ(valueOf(before.get()), 1) << "what was read before stays as it was";
  EXPECT_EQ(valueOf(after.get()), 2);
  int64_t seen = 0;
  state.inspect([&](KRPropertyListRef list, const RZError*) { seen = valueOf(list); });
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(state.save());
  EXPECT_EQ(storedValue(path), 2);
}

// A writer that saves large states, alternating 1 and 2, until it is killed.
int runWriter() {
  const char* target = std::getenv("QBTEST_STATE_FILE");
  if (!target) return 2;
  QBStatePlist state(fileURL(target).get(), QBStatePlist::SaveBehavior::Immediate, &isDictionary);
  dbprocess::say("ready");
  for (int64_t round = 0;; ++round) {
    // Round 0 stores 1, round 1 stores 2, round 2 stores 1 again. Consecutive lists must differ,
    // because an equal result marks nothing and would not be written.
    const int64_t value = 1 + round % 2;
    (void)state.modify([value](KRPropertyListRef, const RZError*) { return listWith(value, 256 * 1024); });
    // Said once the first modify has returned, so a complete file exists before the parent starts
    // its countdown to the kill.
    if (round == 0) dbprocess::say("writing");
  }
}

// Runs during static initialisation, for its effect: it ties the name that startRole uses to
// runWriter.
const bool gRoles = dbprocess::registerRoles({{"state-plist-writer", &runWriter}});

TEST_F(StatePlist, AWriterKilledDuringItsSavesLeavesTheOldOrTheNewFile) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    // All attempts share one path, so each new writer starts from whatever the previous kill left
    // in the folder.
    std::unique_ptr<dbprocess::Child> writer =
        dbprocess::startRole("state-plist-writer", {"QBTEST_STATE_FILE=" + path.string()});
    ASSERT_TRUE(writer->waitFor("writing"));
    // Killed a different while into its saves each time: the case under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * attempt));
    // The delay before this grows from 3 ms to 52 ms in steps of 7. A torn or missing file would
    // then read as -1, so 1 or 2 means a whole one.
    writer->kill();
    const int64_t value = storedValue(path);
    EXPECT_TRUE(value == 1 || value == 2) << "found " << value;
  }
}

}  // namespace
