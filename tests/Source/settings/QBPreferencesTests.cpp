// The preferences files: cached contents, changes saved only when they
// change something, reloads after the change notification, and the files
// that cannot be read (never written over, previous contents kept).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "SettingsTestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/NotifyToken.h"
#include "settings/QBPreferences.h"

namespace {

using namespace settingstest;
using kr::Ref;

class PreferencesFileTest : public ::testing::Test {
 protected:
  PreferencesFileTest() {
    static std::atomic<int> serial{0};
    notification_ = "com.orvane.test.prefsFile." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  }

  std::unique_ptr<_QBPreferences> make(bool persistent = true) {
    _QBPreferences::Place place;
    const fs::path file = file_;
    place.fileURL = [file] {
      Ref<KRStringRef> path = kr::makeString(file.string());
      return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, false));
    };
    place.persistent = [persistent] { return persistent; };
    const std::string name = notification_;
    place.changeNotificationName = [name] { return kr::makeString(name); };
    return std::make_unique<_QBPreferences>(false, std::move(place));
  }

  // What a read hands the block.
  static std::string contents(_QBPreferences& prefs) {
    std::string text = "(block not run)";
    const _QBPreferences::SecurityContext read{false, true};
    prefs.with(read, [&](KRDictionaryRef d) { text = describe(d); });
    return text;
  }
  // Runs a change; whether its block ran.
  static bool change(_QBPreferences& prefs, const std::function<void(KRMutableDictionaryRef)>& block) {
    bool ran = false;
    const _QBPreferences::SecurityContext write{false, false};
    prefs.with(write, [&](KRDictionaryRef d) {
      ran = true;
      block(const_cast<KRMutableDictionaryRef>(d));
    });
    return ran;
  }
  static kr::Ref<KRStringRef> key(const char* text) { return kr::makeString(text); }
  static void set(KRMutableDictionaryRef d, const char* key, const char* value) {
    KRDictionarySetValue(d, kr::makeString(key).get(), kr::makeString(value).get());
  }
  // Tells the instances that another writer changed the file, and waits
  // until the asynchronous reload ran (a read queues behind it).
  void postFileChange() {
    Quaybell::notifyd::NotifyToken::Post(kr::makeString(notification_).get());
  }

  std::string describeFile() { return describe(readPlist(file_).get()); }

  testsupport::TempDir dir_;
  fs::path file_ = dir_.path() / "prefs" / "com.orvane.Quaybell.plist";
  std::string notification_;
};

TEST_F(PreferencesFileTest, ChangesAreSavedWhenTheyChangeSomething) {
  fs::create_directories(file_.parent_path());
  auto prefs = make();
  EXPECT_EQ(contents(*prefs), describe(dictionary("{}").get())) << "a missing file reads empty";

  // A change that changes nothing writes nothing.
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef) {}));
  EXPECT_FALSE(fs::exists(file_));

  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "a", "1"); }));
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(readFile(file_).substr(0, 6), "bplist") << "saved as a binary property list";
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1;}").get()));
  EXPECT_EQ(contents(*prefs), describe(dictionary("{a = 1;}").get()));

  // Setting the same value again leaves the file alone.
  fs::remove(file_);
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "a", "1"); }));
  EXPECT_FALSE(fs::exists(file_)) << "an unchanged copy is not saved";

  // Removing every key writes an empty top level; the file stays.
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "b", "2"); }));
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { KRDictionaryRemoveAllValues(d); }));
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(describeFile(), describe(dictionary("{}").get()));
}

TEST_F(PreferencesFileTest, AnotherWritersChangeIsSeenAfterTheNotification) {
  writeFile(file_, xmlPlist("<key>a</key><string>xml</string>"));
  auto prefs = make();
  EXPECT_EQ(contents(*prefs), describe(dictionary("{a = xml;}").get())) << "other encodings are read too";

  writeFile(file_, xmlPlist("<key>a</key><string>new</string>"));
  EXPECT_EQ(contents(*prefs), describe(dictionary("{a = xml;}").get())) << "no reload without the notification";
  postFileChange();
  EXPECT_EQ(contents(*prefs), describe(dictionary("{a = new;}").get()));

  // A change right after the notification runs its block once, on the
  // reloaded contents.
  writeFile(file_, xmlPlist("<key>b</key><string>other</string>"));
  postFileChange();
  int runs = 0;
  std::string seen;
  EXPECT_TRUE(change(*prefs, [&](KRMutableDictionaryRef d) {
    ++runs;
    seen = describe(d);
    set(d, "c", "3");
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, describe(dictionary("{b = other;}").get()));
  EXPECT_EQ(describeFile(), describe(dictionary("{b = other; c = 3;}").get()));

  // A file deleted behind the process's back reads empty; the next change
  // writes the block's contents only.
  fs::remove(file_);
  postFileChange();
  EXPECT_EQ(contents(*prefs), describe(dictionary("{}").get()));
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "d", "4"); }));
  EXPECT_EQ(describeFile(), describe(dictionary("{d = 4;}").get()));
}

// While saves are deferred, changes reach the cache at once and the file is
// written once, when the last (nested) deferral ends or what is pending is
// saved (the daemon's stop); a reload meanwhile does not lose them.
TEST_F(PreferencesFileTest, DeferredChangesAreWrittenOnceWhenTheDeferralEnds) {
  fs::create_directories(file_.parent_path());
  auto prefs = make();
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "a", "1"); }));
  ASSERT_EQ(describeFile(), describe(dictionary("{a = 1;}").get()));

  prefs->deferSaves();
  prefs->deferSaves();
  for (const char* value : {"2", "3"}) EXPECT_TRUE(change(*prefs, [&](KRMutableDictionaryRef d) { set(d, "b", value); }));
  EXPECT_EQ(contents(*prefs), describe(dictionary("{a = 1; b = 3;}").get())) << "the cache has the changes";
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1;}").get())) << "the file does not, yet";

  // Another writer's notification: the pending changes stay.
  postFileChange();
  EXPECT_EQ(contents(*prefs), describe(dictionary("{a = 1; b = 3;}").get()));

  prefs->resumeSaves();
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1;}").get())) << "one deferral is still in force";
  prefs->resumeSaves();
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1; b = 3;}").get()));

  // A stop saves what is pending while the deferral is still in force; with
  // nothing pending the file is not written.
  prefs->deferSaves();
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "c", "4"); }));
  prefs->savePending();
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1; b = 3; c = 4;}").get()));
  fs::remove(file_);
  prefs->savePending();
  prefs->resumeSaves();
  EXPECT_FALSE(fs::exists(file_)) << "nothing was pending";
  // Saves are immediate again.
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "d", "5"); }));
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1; b = 3; c = 4; d = 5;}").get()));
}

TEST_F(PreferencesFileTest, AReloadThatFailsKeepsThePreviousContents) {
  writeFile(file_, xmlPlist("<key>QBHandlers</key><array><string>kept</string></array>"));
  auto prefs = make();
  const std::string handlers = describe(dictionary("{QBHandlers = (kept);}").get());
  ASSERT_EQ(contents(*prefs), handlers);

  Log::CaptureSink sink(Log::Level::Error);
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"bytes that do not parse", [&] { writeFile(file_, "<plist><dict><key>x</key>"); }},
      {"a top level that is no dictionary",
       [&] { writeFile(file_, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"); }},
      {"a folder at the path", [&] { fs::remove(file_), fs::create_directories(file_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file_);
    c.damage();
    postFileChange();
    EXPECT_EQ(contents(*prefs), handlers) << "a transient or damaged read never erases the cache";
  }
  // The changes made meanwhile keep the handlers; the damaged file the last
  // reload saw is set aside before the save.
  fs::remove_all(file_);
  writeFile(file_, "damaged");
  postFileChange();
  EXPECT_EQ(contents(*prefs), handlers);
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "b", "2"); }));
  EXPECT_EQ(describeFile(), describe(dictionary("{QBHandlers = (kept); b = 2;}").get()));
  EXPECT_EQ(readFile(file_.string() + "_corrupt"), "damaged") << "the unread bytes are kept";
  EXPECT_FALSE(sink.texts().empty()) << "the failed reads are logged";
}

TEST_F(PreferencesFileTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  // Nothing was ever read: a change is refused rather than replace the file
  // with its own contents alone.
  fs::create_directories(file_);
  auto prefs = make();
  EXPECT_EQ(contents(*prefs), describe(dictionary("{}").get()));
  EXPECT_FALSE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "a", "1"); }));
  EXPECT_TRUE(fs::is_directory(file_));

  // Once the file can be read, the next change reads it first.
  fs::remove(file_);
  writeFile(file_, xmlPlist("<key>QBHandlers</key><string>h</string>"));
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "a", "1"); }));
  EXPECT_EQ(describeFile(), describe(dictionary("{QBHandlers = h; a = 1;}").get()));

  // A damaged file at construction gives empty contents; it is set aside,
  // not overwritten, by the first save.
  writeFile(file_, "not a property list");
  auto fresh = make();
  EXPECT_EQ(contents(*fresh), describe(dictionary("{}").get()));
  EXPECT_TRUE(change(*fresh, [](KRMutableDictionaryRef d) { set(d, "z", "9"); }));
  EXPECT_EQ(readFile(file_.string() + "_corrupt"), "not a property list");
  EXPECT_EQ(describeFile(), describe(dictionary("{z = 9;}").get()));
}

TEST_F(PreferencesFileTest, WithoutPersistentPreferencesNothingIsReadOrWritten) {
  writeFile(file_, xmlPlist("<key>a</key><string>on disk</string>"));
  auto prefs = make(false);
  EXPECT_EQ(contents(*prefs), describe(dictionary("{}").get()));
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "b", "memory"); }));
  EXPECT_EQ(contents(*prefs), describe(dictionary("{b = memory;}").get())) << "visible in this process";
  EXPECT_EQ(describeFile(), describe(dictionary("{a = \"on disk\";}").get())) << "and nowhere else";
}

// A key set through the journal is durable after one append: the file keeps
// its bytes, every reader (a fresh instance is one) applies the journal over
// it, and the file's next write takes the journal in and removes it.
TEST_F(PreferencesFileTest, AJournaledKeyIsReadBackAndTheNextWriteTakesTheJournalIn) {
  fs::create_directories(file_.parent_path());
  auto prefs = make();
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef d) { set(d, "a", "1"); }));
  const std::string fileBefore = readFile(file_);
  const fs::path journal = file_.string() + ".journal";

  for (const char* value : {"2", "3"}) EXPECT_EQ(prefs->journal(key("b").get(), kr::makeString(value).get()), 0);
  EXPECT_EQ(readFile(file_), fileBefore) << "the file is not rewritten";
  ASSERT_TRUE(fs::exists(journal));
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string both = describe(dictionary("{a = 1; b = 3;}").get());
  EXPECT_EQ(contents(*prefs), both);
  EXPECT_EQ(contents(*make()), both) << "another reader applies the journal's records in order";

  // The same value again appends nothing.
  const auto journalSize = fs::file_size(journal);
  EXPECT_EQ(prefs->journal(key("b").get(), kr::makeString("3").get()), 0);
  EXPECT_EQ(fs::file_size(journal), journalSize);

  // A change that alters nothing still writes the file, which then holds the
  // journal's keys; the journal is gone.
  EXPECT_TRUE(change(*prefs, [](KRMutableDictionaryRef) {}));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(describeFile(), both);
  EXPECT_EQ(contents(*make()), both);

  // A fresh instance that found a journal writes it in too.
  EXPECT_EQ(prefs->journal(key("c").get(), kr::makeString("4").get()), 0);
  auto reader = make();
  EXPECT_TRUE(change(*reader, [](KRMutableDictionaryRef d) { set(d, "d", "5"); }));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(describeFile(), describe(dictionary("{a = 1; b = 3; c = 4; d = 5;}").get()));
}

// A journal whose last record was cut short or damaged (a writer stopped in
// the middle of an append) is read up to its last whole record, and the next
// append goes after that record, not after the damage.
TEST_F(PreferencesFileTest, AJournalIsReadUpToItsLastWholeRecord) {
  fs::create_directories(file_.parent_path());
  const fs::path journal = file_.string() + ".journal";
  std::string first, both;
  {
    auto prefs = make();
    ASSERT_EQ(prefs->journal(key("a").get(), kr::makeString("1").get()), 0);
    first = readFile(journal);
    ASSERT_EQ(prefs->journal(key("b").get(), kr::makeString(std::string(200, 'b')).get()), 0);
    both = readFile(journal);
  }
  ASSERT_GT(both.size(), first.size() + 16);
  const std::string second = both.substr(first.size());
  const auto flipped = [](std::string bytes, size_t at) {
    bytes[at] = char(bytes[at] ^ 0x40);
    return bytes;
  };
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"cut in the header", second.substr(0, 10)},
      {"cut in the payload", second.substr(0, second.size() - 3)},
      {"a payload byte changed", flipped(second, second.size() - 2)},
      {"a hash byte changed", flipped(second, 9)},
      {"another magic", flipped(second, 0)},
      {"a length past the end", flipped(second, 7)},
      {"zeros where the record was", std::string(second.size(), '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file_);
    writeFile(journal, first + c.tail);
    auto prefs = make();
    EXPECT_EQ(contents(*prefs), describe(dictionary("{a = 1;}").get()));
    EXPECT_EQ(prefs->journal(key("c").get(), kr::makeString("3").get()), 0);
    EXPECT_EQ(contents(*make()), describe(dictionary("{a = 1; c = 3;}").get()));
    EXPECT_EQ(fs::file_size(journal), 2 * first.size()) << "the damage was cut off first ({c = 3} is as long as {a = 1})";
    EXPECT_FALSE(fs::exists(file_)) << "only the journal was written";
  }
}

// Where the journal cannot serve, the key is set as a change sets it: in the
// file at once (no persistent file: in memory only; deferred: when the
// deferral ends), and a journal that cannot be appended to is no failure.
TEST_F(PreferencesFileTest, WhereNoJournalServesTheKeyIsSetAsAChangeSetsIt) {
  fs::create_directories(file_.parent_path());
  const fs::path journal = file_.string() + ".journal";
  {
    auto prefs = make();
    EXPECT_EQ(prefs->journal(key("a").get(), kr::makeString("1").get()), 0);
    EXPECT_EQ(prefs->journal(key("a").get(), nullptr), 0) << "a removal";
    EXPECT_FALSE(fs::exists(journal)) << "a removal rewrote the file, which took the journal in";
    EXPECT_EQ(describeFile(), describe(dictionary("{}").get()));
  }
  {
    fs::create_directories(journal);  // no file can be made at the journal's path
    Log::CaptureSink sink(Log::Level::Error);
    auto prefs = make();
    EXPECT_EQ(prefs->journal(key("b").get(), kr::makeString("2").get()), 0);
    EXPECT_EQ(describeFile(), describe(dictionary("{b = 2;}").get()));
    fs::remove(journal);
  }
  {
    auto prefs = make();
    prefs->deferSaves();
    EXPECT_EQ(prefs->journal(key("c").get(), kr::makeString("3").get()), 0);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(describeFile(), describe(dictionary("{b = 2;}").get())) << "deferred";
    prefs->resumeSaves();
    EXPECT_EQ(describeFile(), describe(dictionary("{b = 2; c = 3;}").get()));
  }
  {
    auto prefs = make(false);
    EXPECT_EQ(prefs->journal(key("d").get(), kr::makeString("4").get()), 0);
    EXPECT_EQ(contents(*prefs), describe(dictionary("{d = 4;}").get()));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(describeFile(), describe(dictionary("{b = 2; c = 3;}").get())) << "nothing is written";
  }
  // A file that exists but cannot be read is not written over, journal or not.
  fs::remove(file_);
  fs::create_directories(file_);
  auto prefs = make();
  EXPECT_EQ(prefs->journal(key("e").get(), kr::makeString("5").get()), EIO);
  EXPECT_FALSE(fs::exists(journal));
}

TEST(PreferencesEntryFunctions, NilBlocksDoNothingAndEachFileHasItsOwnCache) {
  // The shared instances use this user's real files when it keeps
  // persistent preferences; the processes of the daemon tests cover those.
  if (__QBDefaultsGetSharedInstance()->hasPersistentPreferences()) GTEST_SKIP() << "would change this user's files";
  _QBWithInsecurePreferences(nullptr);
  _QBWithMutableSecurePreferences(nullptr);
  _QBPreferences::With(nullptr, [](KRDictionaryRef) { ADD_FAILURE() << "a null context runs nothing"; });
  // This test process keeps no persistent preferences unless its user is
  // 100 or more; either way the two caches are apart.
  _QBWithMutableInsecurePreferences([](KRMutableDictionaryRef d) {
    KRDictionarySetValue(d, KRSTR("com.orvane.test.insecure-only"), kKRBooleanTrue);
  });
  bool inSecure = true, inInsecure = false;
  _QBWithSecurePreferences([&](KRDictionaryRef d) { inSecure = KRDictionaryContainsKey(d, KRSTR("com.orvane.test.insecure-only")); });
  _QBWithInsecurePreferences([&](KRDictionaryRef d) { inInsecure = KRDictionaryContainsKey(d, KRSTR("com.orvane.test.insecure-only")); });
  EXPECT_FALSE(inSecure);
  EXPECT_TRUE(inInsecure);
  _QBWithMutableInsecurePreferences(
      [](KRMutableDictionaryRef d) { KRDictionaryRemoveValue(d, KRSTR("com.orvane.test.insecure-only")); });
}

}  // namespace
