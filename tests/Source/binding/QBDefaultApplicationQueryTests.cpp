// The rate-limited default-application query on a test clock over a real
// state file: the timeline of windows (open, refreshed, full, rotated after
// 365 days, the window's exact end), what the file holds after each step,
// entries that cannot be made dropped alone, an application without a
// bundle identifier refused, and the result's coding (dates and Booleans
// only).
#include "binding/QBDefaultApplicationQueryBackend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;

constexpr double kHour = 3600, kDay = 86400;
// The timeline's times are written as kStart plus an offset, so the expectations read as hours and
// days.
constexpr KRAbsoluteTime kStart = 800000000;

Ref<KRURLRef> fileURL(const fs::path& path, bool folder = false) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, folder));
}

// An evaluator whose default application the test sets.
class FakeEvaluator final : public QBDefaultApplicationQueryDefaultAppEvaluator {
 public:
  // Answers the same for any category. A null url stands for no default application, and the count
  // lets a test prove that an answer came from the stored entry without asking.
  Ref<KRURLRef> URLOfDefaultAppForCategory(QBDefaultAppCategory) override {
    ++asked;
    return url;
  }
  Ref<KRURLRef> url;
  int asked = 0;
};

// -1 for a missing date makes a comparison fail cleanly; the times expected in these tests are all
// positive.
double timeOf(KRDateRef date) { return date ? KRDateGetAbsoluteTime(date) : -1; }

class DefaultAppQuery : public ::testing::Test {
 protected:
  // The clock has to be moved before the query, because the backend takes its time from the lambda
  // that reads `now`.
  Ref<const QBDefaultApplicationQueryResult> ask(double at) {
    now = at;
    return backend.refreshQueryResultForApplication(app, kQBDefaultAppCategoryWebBrowser);
  }
  // The browser entry as the file holds it (after the pending save).
  std::optional<QBDefaultApplicationQueryEntry> stored() {
    // The manager's own delay is an hour, so without this call the file would not yet hold the
    // latest change. A false result means that no error came back.
    EXPECT_FALSE(manager.saveNow());
    // A second manager on the same path, so that the entry comes from the file and not from what
    // the first one holds in memory.
    QBDefaultApplicationQueryServerStateManager reader(fileURL(path).get());
    QBDefaultApplicationQueryState state = reader.read();
    auto entries = state.find("com.example.Browser");
    // Nothing stored for the application and nothing stored for the category both come back as
    // nullopt, which callers must rule out before dereferencing.
    if (entries == state.end()) return std::nullopt;
    auto entry = entries->second.find("QBDefaultAppCategoryWebBrowser");
    if (entry == entries->second.end()) return std::nullopt;
    return entry->second;
  }
  std::vector<double> offsets(const QBDefaultApplicationQueryEntry& entry) {
    std::vector<double> out;
    for (double at : entry.windowOpenDates()) out.push_back(at - kStart);
    return out;
  }

  // The order of these members matters: path needs dir, manager needs path, and backend needs
  // manager, evaluator and the clock value.
  testsupport::TempDir dir;
  fs::path path = dir.path() / "DefaultAppQueryState.plist";
  // The 3600 second delay is far longer than a test, so the file changes when saveNow() is called
  // and not in the middle of a step.
  QBDefaultApplicationQueryServerStateManager manager{fileURL(path).get(), 3600};
  std::shared_ptr<FakeEvaluator> evaluator = std::make_shared<FakeEvaluator>();
  double now = kStart;
  QBDefaultApplicationQueryBackend backend{std::make_shared<QBDefaultApplicationQueryServerDatastore>(manager), evaluator,
                                           [this] { return now; }};
  QBDefaultApplicationQueryApplication app{kr::makeString("com.example.Browser"),
                                           fileURL("/Applications/Browser.app", true)};
};

TEST_F(DefaultAppQuery, FourOneHourWindowsAYearThenTheLastAnswerAndWhenTheNextComes) {
  // The application counts as the default when the evaluator returns its own URL.
  evaluator->url = app.URL;
  // First question: a new window, answered fresh.
  Ref<const QBDefaultApplicationQueryResult> r = ask(kStart);
  EXPECT_TRUE(r->didRefresh());
  EXPECT_TRUE(r->isDefaultForCategory());
  EXPECT_EQ(timeOf(r->referenceDate()), kStart);
  EXPECT_FALSE(r->refreshAfter());
  // Checked first because the next line dereferences the optional.
  ASSERT_TRUE(stored());
  EXPECT_EQ(offsets(*stored()), (std::vector<double>{0}));

  // Ten minutes later: inside the window; refreshed, "Open" unchanged.
  evaluator->url = nullptr;
  // 600 seconds is less than the hour a window lasts, so the refresh date moves to kStart + 600
  // while the list of windows stays {0}.
  r = ask(kStart + 600);
  EXPECT_TRUE(r->didRefresh());
  EXPECT_FALSE(r->isDefaultForCategory()) << "asked again: no longer the default";
  EXPECT_EQ(offsets(*stored()), (std::vector<double>{0}));
  EXPECT_EQ(stored()->refreshDate(), kStart + 600);

  // Exactly one hour after the newest window opened it is closed.
  r = ask(kStart + kHour);
  EXPECT_TRUE(r->didRefresh());
  EXPECT_EQ(offsets(*stored()), (std::vector<double>{0, kHour})) << "a new window";

  evaluator->url = app.URL;
  (void)ask(kStart + 4 * kHour);
  // With the question at 4 hours this makes windows at 0, 1, 4 and 6 hours, the four that fill the
  // group.
  r = ask(kStart + 6 * kHour);
  EXPECT_TRUE(r->isDefaultForCategory());
  EXPECT_EQ(offsets(*stored()), (std::vector<double>{0, kHour, 4 * kHour, 6 * kHour}));

  // The group is full: the last answer, not refreshed, without asking.
  evaluator->url = nullptr;
  // Taken before the next question, to show below that the evaluator was not called again.
  const int asked = evaluator->asked;
  // stored() comes first to flush any pending save; otherwise the later comparison could pick up a
  // change made by an earlier step.
  const std::string before = [&] {
    (void)stored();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The newest window opened at 6 hours and closed at 7, so at 8 hours no window is open and the
  // full group has no room for another. The answer stays true although the evaluator would now say
  // otherwise.
  r = ask(kStart + 8 * kHour);
  EXPECT_FALSE(r->didRefresh());
  EXPECT_TRUE(r->isDefaultForCategory());
  EXPECT_EQ(timeOf(r->referenceDate()), kStart + 6 * kHour) << "the last refresh";
  EXPECT_EQ(timeOf(r->refreshAfter()), kStart + 365 * kDay) << "the oldest window plus 365 days";
  EXPECT_EQ(evaluator->asked, asked);
  (void)stored();
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "the file is unchanged";

  // Just before the oldest window is a year old: still stale. At 365 days a
  // new window opens and the oldest date goes.
  EXPECT_FALSE(ask(kStart + 365 * kDay - 1)->didRefresh());
  // The evaluator's url has been null since the group filled up, so the change from true to false
  // shows that it was really asked. The window at 0 goes, and the one at 1 hour becomes the
  // oldest.
  r = ask(kStart + 365 * kDay);
  EXPECT_TRUE(r->didRefresh());
  EXPECT_FALSE(r->isDefaultForCategory());
  EXPECT_EQ(offsets(*stored()), (std::vector<double>{kHour, 4 * kHour, 6 * kHour, 365 * kDay}));
}

TEST_F(DefaultAppQuery, AnApplicationWithoutBundleIdentifierIsRefusedAndNothingIsStored) {
  QBDefaultApplicationQueryApplication nameless{nullptr, app.URL};
  Ref<const RZError> error;
  // The refusal gives a null result and fills in the error, and it happens before the evaluator is
  // asked, as the count of 0 below confirms.
  EXPECT_FALSE(backend.refreshQueryResultForApplication(nameless, kQBDefaultAppCategoryWebBrowser, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
  nameless.bundleIdentifier = kr::makeString("");
  EXPECT_FALSE(backend.refreshQueryResultForApplication(nameless, kQBDefaultAppCategoryWebBrowser, &error));
  EXPECT_EQ(evaluator->asked, 0);
  // With no change made, saving reports no error and also creates no file.
  EXPECT_FALSE(manager.saveNow());
  EXPECT_FALSE(fs::exists(path));
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The body is inserted as it is, without escaping, so it has to be well-formed plist XML.
std::string plistOf(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}
// Each argument is a complete plist element and not a bare value, which lets a test put a wrong
// type in any of the three places.
std::string entryOf(const std::string& open, const std::string& refresh, const std::string& isDefault) {
  return "<dict><key>Open</key>" + open + "<key>Refresh</key>" + refresh + "<key>IsDefault</key>" + isDefault + "</dict>";
}

TEST_F(DefaultAppQuery, TheFileIsReadEntryByEntry) {
  const std::string date = "<date>2026-05-01T10:00:00Z</date>";
  writeFile(path, plistOf(
                      // a single date is one window; a number is a Boolean
                      "<key>com.example.Single</key><dict><key>QBDefaultAppCategoryWebBrowser</key>" +
                      entryOf(date, date, "<integer>1</integer>") +
                      "<key>QBDefaultAppCategoryMailClient</key>" +
                      entryOf("<array>" + date + "<string>x</string></array>", date, "<true/>") +  // bad: dropped alone
                      "</dict>"
                      "<key>com.example.Empty</key><dict><key>QBDefaultAppCategoryWebBrowser</key>" +
                      entryOf("<array/>", date, "<false/>") + "</dict>"
                      "<key>com.example.NoRefresh</key><dict><key>QBDefaultAppCategoryWebBrowser</key>" +
                      entryOf(date, "<string>soon</string>", "<false/>") + "</dict>"
                      "<key>com.example.NotADict</key><string>junk</string>"));
  QBDefaultApplicationQueryState state = manager.read();
  ASSERT_EQ(state.count("com.example.Single"), 1u);
  // operator[] would add a missing key, so the count is asserted first.
  const auto& single = state["com.example.Single"];
  ASSERT_EQ(single.size(), 1u) << "the bad mail entry went alone";
  const QBDefaultApplicationQueryEntry& entry = single.at("QBDefaultAppCategoryWebBrowser");
  EXPECT_EQ(entry.windowOpenDates().size(), 1u);
  EXPECT_TRUE(entry.isDefaultForCategory());
  // operator[] adds a missing key here as well, so these two lines hold whether the application
  // was kept without entries or not read at all. The last check uses count() to show a real
  // absence.
  EXPECT_TRUE(state["com.example.Empty"].empty());
  EXPECT_TRUE(state["com.example.NoRefresh"].empty());
  EXPECT_EQ(state.count("com.example.NotADict"), 0u);

  // Written back, the single date is an array of one.
  ASSERT_FALSE(manager.modify([](QBDefaultApplicationQueryState s) { return s; }));
  // The modify call above returns the state unchanged; its purpose is to have the file written
  // again from the decoded entries.
  ASSERT_FALSE(manager.saveNow());
  // Reads the file as a plain property list with a check that accepts anything, so the stored form
  // of "Open" is visible without the entry decoding that would hide it.
  Quaybell::QBStatePlist raw(fileURL(path).get(), Quaybell::QBStatePlist::SaveBehavior::Deferred,
                             [](KRPropertyListRef) { return true; });
  Ref<KRPropertyListRef> list = raw.read(nullptr);
  ASSERT_TRUE(list);
  // The lookups return plain references and not Refs, so `list` has to stay alive for as long as
  // `open` is used.
  auto value = [](KRTypeRef d, const char* key) {
    return KRDictionaryGetValue(static_cast<KRDictionaryRef>(d), kr::makeString(key).get());
  };
  KRTypeRef open = value(value(value(list.get(), "com.example.Single"), "QBDefaultAppCategoryWebBrowser"), "Open");
  ASSERT_TRUE(open);
  EXPECT_EQ(KRGetTypeID(open), KRArrayGetTypeID());
}

// The save comes after its delay on the I/O queue, in one write for the
// changes before it, even when the manager that scheduled it is gone.
TEST(DefaultAppQueryStateManager, TheDelayedSaveWritesOnceAndOutlivesItsManager) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "DefaultAppQueryState.plist";
  {
    // A short delay in an inner block: the manager is destroyed at the closing brace while its
    // save is still pending.
    QBDefaultApplicationQueryServerStateManager manager(fileURL(path).get(), 0.2);
    // Each pass replaces the entry with one that has a single window, so the file should end with
    // {3.0} and not with three dates.
    for (double at : {1.0, 2.0, 3.0})
      ASSERT_FALSE(manager.setEntry(KRSTR("com.example.App"), KRSTR("QBDefaultAppCategoryMailClient"),
                                    QBDefaultApplicationQueryEntry(at, at, true)));
    EXPECT_FALSE(fs::exists(path)) << "not before the delay";
  }
  ASSERT_TRUE(qbtest::waitUntil([&] { return fs::exists(path); })) << "saved after the delay";
  QBDefaultApplicationQueryServerStateManager reader(fileURL(path).get());
  const QBDefaultApplicationQueryState state = reader.read();
  ASSERT_EQ(state.count("com.example.App"), 1u);
  EXPECT_EQ(state.at("com.example.App").at("QBDefaultAppCategoryMailClient").windowOpenDates(),
            (std::vector<double>{3.0})) << "the last change";
}

TEST(DefaultAppQueryEntry, RotationKeepsTheNewestFourAndDatesAreSorted) {
  // Given out of order to show the sorting. Five dates are accepted as they are: making an entry
  // does not trim it, and a group above four also counts as full.
  QBDefaultApplicationQueryEntry entry({50, 10, 40, 20, 30}, 60, true);
  EXPECT_EQ(entry.windowOpenDates(), (std::vector<double>{10, 20, 30, 40, 50}));
  EXPECT_TRUE(entry.isOpenWindowGroupFull());
  EXPECT_EQ(entry.oldestWindowOpenDate(), 10);
  EXPECT_EQ(entry.newestWindowOpenDate(), 50);
  // Adding 70 makes six dates, and keeping the newest four drops both 10 and 20, so a rotation can
  // remove more than one.
  EXPECT_EQ(entry.updatedEntryRotatingInWindowOpenDate(70, 70, false).windowOpenDates(),
            (std::vector<double>{30, 40, 50, 70}));
  QBDefaultApplicationQueryEntry one(5, 5, false);
  EXPECT_FALSE(one.isOpenWindowGroupFull());
  // Below the limit nothing is dropped: one date plus the new one makes two.
  EXPECT_EQ(one.updatedEntryRotatingInWindowOpenDate(9, 9, true).windowOpenDates(), (std::vector<double>{5, 9}));
  // A placeholder that the create function overwrites; its values differ from those of `entry`, so
  // a copy left untouched would be noticed.
  QBDefaultApplicationQueryEntry back(0, 0, false);
  ASSERT_TRUE(QBDefaultApplicationQueryEntry::createFromPlistRepresentation(entry.plistRepresentation().get(), &back));
  EXPECT_EQ(back, entry);
  // The statement runs in a child process, so its abort does not end the test run.
  EXPECT_DEATH((void)QBDefaultApplicationQueryEntry(std::vector<KRAbsoluteTime>{}, 1, false).oldestWindowOpenDate(),
               "must have at least one known window");
}

TEST(DefaultAppQueryResult, CodingKeepsDatesAndBooleansOnly) {
  // The two dates differ, and so do the two Booleans passed below, so fields swapped in the coding
  // would be caught.
  Ref<KRDateRef> reference = kr::adopt(KRDateCreate(nullptr, 1000));
  Ref<KRDateRef> after = kr::adopt(KRDateCreate(nullptr, 2000));
  Ref<const QBDefaultApplicationQueryResult> result =
      QBDefaultApplicationQueryResult::initWithReferenceDate(reference.get(), false, after.get(), true);
  Ref<const RZError> error;
  Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(result.get(), true, &error);
  ASSERT_TRUE(archive) << (error ? "error" : "");
  Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBDefaultApplicationQueryResult::staticClass(), archive.get(), &error);
  // The cast gives null for an object of another class, which the assertion stops before the
  // fields are read.
  const auto* back = rz::cast<QBDefaultApplicationQueryResult>(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(timeOf(back->referenceDate()), 1000);
  EXPECT_EQ(timeOf(back->refreshAfter()), 2000);
  EXPECT_FALSE(back->didRefresh());
  EXPECT_TRUE(back->isDefaultForCategory());

  // A reference date that is no date: every field empty.
  Ref<KRStringRef> text = kr::makeString("yesterday");
  // Objects and keys are matched by position, so both arrays need the same length. The other three
  // fields are left out of the archive.
  const kr::Object* objects[] = {rz::object(text.get())};
  const KRStringRef keys[] = {KRSTR("referenceDate")};
  Ref<KRDataRef> wrong = RZKeyedArchiver::archivedDataWithObjects(objects, keys, true, &error);
  ASSERT_TRUE(wrong);
  Ref<RZKeyedUnarchiver> unarchiver = RZKeyedUnarchiver::initForReadingFromData(wrong.get(), &error);
  ASSERT_TRUE(unarchiver);
  // Called on the unarchiver directly, because the archive holds loose keys and no root object.
  // The wrong type leads to an empty result, not to a null one.
  Ref<const QBDefaultApplicationQueryResult> empty = QBDefaultApplicationQueryResult::initWithCoder(*unarchiver);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->referenceDate());
  EXPECT_FALSE(empty->refreshAfter());
  EXPECT_FALSE(empty->didRefresh());
  EXPECT_FALSE(empty->isDefaultForCategory());

  // A new variable, so that an error left by the calls above cannot pass for this one.
  Ref<const RZError> stub;
  EXPECT_FALSE(QBDefaultApplicationQueryResult::queryResultForCategory(1, &stub));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->code(), 78);
  EXPECT_TRUE(QBDefaultApplicationQueryResult::supportsSecureCoding());
}

}  // namespace
