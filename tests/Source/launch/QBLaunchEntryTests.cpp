// _QBLaunch: which records are registered again before a launch (over a
// scratch database and a bundle on disk), the fresh context and the
// registration options, failures of either, and the outcome lines.
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/LogCapture.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEntry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

// Seconds between 1970 and the reference date of 2001.
constexpr double kReferenceDate = 978307200.0;
// Whole seconds after the reference date, as the records store them. The files on disk get a
// fraction on top (0.9 for the bundle, 0.5 for the executable), so a record matches only if the
// launch drops the fraction.
constexpr int32_t kBundleTime = 1000000000;
constexpr int32_t kExecutableTime = 1000000500;

// Sets access and modification time alike. With 1000000000.9 the Unix time is 1978307200.9, split
// into 1978307200 s and about 900000000 ns; the double leaves the nanoseconds slightly inexact.
// The split needs a time not before 1970, since the cast truncates toward zero. A failed ASSERT
// leaves only this helper, so the calling test records the failure and runs on.
void setModificationTime(const fs::path& path, double referenceSeconds) {
  const double unix = referenceSeconds + kReferenceDate;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((unix - double(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What the fakes saw. The order of `made` is the order of the calls, so one comparison checks both
// presence and sequence. `engineContext` is kept only to compare addresses, because the fresh
// context may be gone by the time a test looks.
struct Calls {
  std::vector<std::string> made;
  uint32_t registrationOptions = 0;
  QBContext* engineContext = nullptr;
  QBBundleID engineUnit = 0;
};

// Each test gets its own bundle on disk, scratch database and call record. install() decides how
// the fakes answer, launch() runs the real entry, and `calls_` then tells which way it went.
class LaunchEntry : public ::testing::Test {
 protected:
  // Dates are set after the contents exist: creating Contents changes the bundle directory's date,
  // and writing the executable changes the file's own.
  void SetUp() override {
    app_ = dir_.path() / "Tool.app";
    fs::create_directories(app_ / "Contents/HaldenOS");
    std::ofstream(app_ / "Contents/HaldenOS/Tool") << "x";
    fs::permissions(app_ / "Contents/HaldenOS/Tool", fs::perms(0755));
    setModificationTime(app_ / "Contents/HaldenOS/Tool", kExecutableTime + 0.5);
    setModificationTime(app_, kBundleTime + 0.9);
    context_.db = kr::Ref<_QBDatabase>(db_.get());
  }
  // The fakes capture this fixture's `this`, so they are replaced by an empty set before the
  // fixture is destroyed.
  void TearDown() override { setLaunchEntryServicesForTesting({}); }

  // Installs fakes for the fresh context, the registration and the engine.
  void install(OSStatus openStatus = 0, OSStatus registerStatus = 0, OSStatus engineStatus = 0, QBLaunchPSN psn = {}) {
    // All statuses default to success, so a test names only the step that should fail. A later
    // call replaces the fakes but leaves `calls_` as it is.
    LaunchEntryServices s;
    s.openContext = [this, openStatus](QBContext*) {
      calls_.made.push_back("open");
      return openStatus;
    };
    s.closeContext = [this](QBContext*) { calls_.made.push_back("close"); };
    // Hands out unit 99 even when it reports a failure, and leaves the bundle data pointer
    // untouched. An engine call with 99 therefore proves that the new unit was passed on.
    s.registerBundle = [this, registerStatus](QBContext*, FSNode*, uint32_t options, QBBundleID* unit,
                                              const QBBundleData**) {
      calls_.made.push_back("register");
      calls_.registrationOptions = options;
      *unit = 99;
      return registerStatus;
    };
    // Writes the serial number before returning its status, so a failing engine still delivers
    // one. It writes through `out` unchecked, which means the entry must supply storage even when
    // its own caller passed no `psn`.
    s.engine = [this, engineStatus, psn](QBContext* context, const FSNode*, QBLaunchFlags, int64_t, KRArrayRef,
                                         OrvaneEvent, OrvaneEvent, KRArrayRef, KRDictionaryRef, QBBundleID unit,
                                         const audit_token_t*, const _QBOpen2Options* options, QBLaunchPSN* out,
                                         kr::Ref<const RZError>*) {
      // Missing options produce a different entry in the list, so every comparison with "engine"
      // also checks that options arrived.
      calls_.made.push_back(options ? "engine" : "engine without options");
      calls_.engineContext = context;
      calls_.engineUnit = unit;
      *out = psn;
      return engineStatus;
    };
    setLaunchEntryServicesForTesting(s);
  }

  QBBundleID addBundle(const QBBundleData& data) { return db_.addUnit(db_.schema().bundleTable, data); }
  // A record that agrees with the files made in SetUp(). Cases start from it and spoil one field,
  // so that only this field can explain a registration.
  QBBundleData launchable() {
    QBBundleData data{};
    data._mtime = kBundleTime;
    data._executablemtime = kExecutableTime;
    data._inoBundle = 1;
    data._inoExec = 2;
    // The path is relative to the bundle and stored as a string of the scratch database, so the
    // record is only meaningful together with `db_`. A value of 0 means no path.
    data.base.execPath = db_.string("Contents/HaldenOS/Tool");
    return data;
  }
  // Everything but context, unit, node and `psn` is null or 0, so what the engine fake receives
  // beyond that comes from the entry itself.
  OSStatus launch(QBContext* context, QBBundleID unit, QBLaunchPSN* psn = nullptr) {
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(app_.string()).get(), 0, nullptr);
    return _QBLaunch(context, unit, node.get(), 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, psn,
                     nullptr);
  }

  testsupport::TempDir dir_;
  fs::path app_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  Calls calls_;
};

}  // namespace

TEST_F(LaunchEntry, AStaleRecordIsRegisteredAgainInAFreshContext) {
  struct Case {
    const char* name;
    std::function<void(QBBundleData&)> change;  // null: a unit without data
    // Runs after the files are restored; null leaves them as they are.
    std::function<void(const fs::path&)> onDisk;
    bool reregistered;
    // Text expected in the log; null where no registration is due.
    const char* line;
  };
  const fs::path executable = app_ / "Contents/HaldenOS/Tool";
  // The file's 1000000000.9 is cut to 1000000000 and equals the record. Rounding would give
  // 1000000001, which is why a record with that value must count as changed. A recorded executable
  // date of 0 switches the comparison off: the file's date of 5 would otherwise differ.
  const Case cases[] = {
      {"up to date; the bundle date's fraction is truncated", [](QBBundleData&) {}, nullptr, false, nullptr},
      {"no bundle data", nullptr, nullptr, true, "LAUNCH: Bundle data is NULL so it must be re-registered"},
      {"the bundle date changed", [](QBBundleData& d) { d._mtime = kBundleTime - 1; }, nullptr, true,
       "because the bundle mod date is changed, 1000000000 vs 999999999"},
      {"a date one second later does not round down", [](QBBundleData& d) { d._mtime = kBundleTime + 1; }, nullptr,
       true, "because the bundle mod date is changed"},
      {"the executable date changed", [](QBBundleData& d) { d._executablemtime = kExecutableTime + 7; }, nullptr, true,
       "because the executable mod date is changed, 1000000500 vs 1000000507"},
      {"no executable date recorded", [](QBBundleData& d) { d._executablemtime = 0; },
       [](const fs::path& e) { setModificationTime(e, 5); }, false, nullptr},
      {"the executable lost its mode bit", [](QBBundleData&) {},
       [](const fs::path& e) { fs::permissions(e, fs::perms(0644)); }, true, "because the executable is not +x"},
      {"the executable is gone", [](QBBundleData&) {}, [](const fs::path& e) { fs::remove(e); }, true,
       "LAUNCH: Unable to make node to executable inside bundle"},
      {"a substituted executable is not looked at", [](QBBundleData& d) {
         // The same removal without this flag is the case before, which does lead to a
         // registration.
         d._plistContentFlags |= kQBPlistContentHasSubstitutedExecutable;
       },
       [](const fs::path& e) { fs::remove(e); }, false, nullptr},
      {"no executable path: launched as it is", [](QBBundleData& d) { d.base.execPath = 0; },
       [](const fs::path& e) { fs::remove(e); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = {};
    // An earlier case may have removed the file or its mode bits. A newly created file has no
    // execute bit, so the mode has to be set again as well.
    std::ofstream(executable) << "x";
    fs::permissions(executable, fs::perms(0755));
    setModificationTime(executable, kExecutableTime + 0.5);
    setModificationTime(app_, kBundleTime + 0.9);
    if (c.onDisk) c.onDisk(executable);
    // No record with this number is added, so a case without `change` launches a unit that has no
    // data.
    QBBundleID unit = 5000;
    if (c.change) {
      QBBundleData data = launchable();
      c.change(data);
      unit = addBundle(data);
    }
    // Set once more after the disk change, so that the bundle date differs from the record only
    // where the case says so.
    setModificationTime(app_, kBundleTime + 0.9);
    install();
    // Created for each case, so a line logged by an earlier launch cannot satisfy this one.
    Log::CaptureSink sink;
    EXPECT_EQ(launch(&context_, unit), 0);
    if (c.reregistered) {
      // The fresh context has to stay open until the engine returns, because the engine reads from
      // it; hence "close" comes last.
      EXPECT_EQ(calls_.made, (std::vector<std::string>{"open", "register", "engine", "close"}));
      EXPECT_EQ(calls_.registrationOptions, 0x2000001u);
      EXPECT_NE(calls_.engineContext, &context_) << "the engine reads the fresh context";
      EXPECT_EQ(calls_.engineUnit, 99u) << "and the unit registered now";
      EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.line;
    } else {
      // A record that is up to date opens nothing, so there is nothing to close either.
      EXPECT_EQ(calls_.made, std::vector<std::string>{"engine"});
      EXPECT_EQ(calls_.engineContext, &context_);
      EXPECT_EQ(calls_.engineUnit, unit);
      EXPECT_FALSE(qbtest::logged(sink, "re-regist")) << "nothing stale";
    }
  }
}

// Unit 5000 has no data and would be registered again if a context were given; going straight to
// the engine shows that the check needs both. The last two expectations see the second launch,
// which overwrote the values of the first.
TEST_F(LaunchEntry, WithoutContextOrUnitNothingIsChecked) {
  install();
  EXPECT_EQ(launch(nullptr, 5000), 0);
  EXPECT_EQ(launch(&context_, 0), 0);
  EXPECT_EQ(calls_.made, (std::vector<std::string>{"engine", "engine"})) << "the default options are passed";
  EXPECT_EQ(calls_.engineContext, &context_);
  EXPECT_EQ(calls_.engineUnit, 0u);
}

// Unit 5000 has no record, which forces the way through open and register. A context that failed
// to open is not closed, while one that opened is closed even though the registration failed.
TEST_F(LaunchEntry, AFailedFreshContextOrRegistrationIsTheResult) {
  install(-10817, 0);
  EXPECT_EQ(launch(&context_, 5000), -10817);
  EXPECT_EQ(calls_.made, std::vector<std::string>{"open"});
  calls_ = {};
  install(0, -10811);
  // Filled with 7 so that the zeros expected below must have been written by the entry; the engine
  // fake does not run here.
  QBLaunchPSN psn{7, 7};
  Log::CaptureSink sink;
  EXPECT_EQ(launch(&context_, 5000, &psn), -10811);
  EXPECT_EQ(calls_.made, (std::vector<std::string>{"open", "register", "close"})) << "no engine, the context closed";
  EXPECT_EQ(psn.high, 0u);
  EXPECT_EQ(psn.low, 0u);
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Launch failure with -10811/"));
}

// The record is up to date, so each launch reaches the engine directly and its status comes back
// unchanged, -10652 included. Serial number 1, 42 is logged in hexadecimal as 0x1-0x2a, and it is
// delivered for the failing status too.
TEST_F(LaunchEntry, TheOutcomeLineAndSerialNumber) {
  const QBBundleID unit = addBundle(launchable());
  struct Case {
    OSStatus status;
    const char* line;
  };
  for (const Case c : {Case{0, "launched successfully, 0x1-0x2a"}, Case{-10652, "matched already running application, 0x1-0x2a"},
                       Case{-10827, "LAUNCH: Launch failure with -10827/no executable"}}) {
    SCOPED_TRACE(c.status);
    install(0, 0, c.status, QBLaunchPSN{1, 42});
    QBLaunchPSN psn;
    Log::CaptureSink sink;
    EXPECT_EQ(launch(&context_, unit, &psn), c.status);
    EXPECT_EQ(psn.high, 1u);
    EXPECT_EQ(psn.low, 42u);
    EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.line;
  }
}
