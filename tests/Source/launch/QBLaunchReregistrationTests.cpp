// A launch of a registered application whose bundle changed on disk since
// its record was made: _QBLaunch registers it again in a fresh context and
// the engine launches the fresh record, the fixture application running as
// a real process under a real quaybelld.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Source/session/SessionProcesses.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/WaitUntil.h"
#include "TaskmereFramework.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEntry.h"
#include "launch/QBLaunchInstances.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

constexpr double kReferenceDate = 978307200.0;  // 2001 in seconds since 1970

// The modification time in seconds since the reference date, whole.
int32_t modificationTime(const fs::path& path) {
  // Fractions of a second are dropped: a file changed at 978307210.9 gives 10. A path that can't
  // be read gives 0.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int32_t(double(st.st_mtim.tv_sec) - kReferenceDate) : 0;
}

}  // namespace

TEST(LaunchReregistration, AChangedBundleDateRegistersAgainAndLaunchesTheFreshRecord) {
  ASSERT_TRUE(launchtest::useTaskmere());
  ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);
  sessiontest::SessionWorld world;
  world.startDaemon();
  clearLocallyLaunchedApplicationsForTesting();

  const fs::path app = world.path() / "Fixture.app";
  // The bundle is completed before its dates are read below, because adding entries to a directory
  // changes that directory's own modification time. The report file later goes beside the bundle,
  // not into it, for the same reason.
  const fs::path executable = app / "Contents/HaldenOS/Fixture";
  fs::create_directories(executable.parent_path());
  fs::copy_file(QB_LAUNCH_FIXTURE, executable);
  fs::permissions(executable, fs::perms(0755));

  tablestest::ScratchDatabase db;
  // One structure serves for two records: it is stored as the stale unit first, then edited into
  // what the registration service stores later.
  QBBundleData data{};
  data._inoBundle = 1;
  data._inoExec = 2;
  data._executablemtime = modificationTime(executable);
  data.base.execPath = db.string("Contents/HaldenOS/Fixture");
  data.base.bundleName = db.string("Stale");
  data._mtime = modificationTime(app) - 10;  // the bundle changed since
  const QBBundleID stale = db.addUnit(db.schema().bundleTable, data);
  data._mtime = modificationTime(app);
  data.base.bundleName = db.string("Fresh");
  QBContext context{kr::Ref<_QBDatabase>(db.get())};

  uint32_t options = 0;
  QBBundleID registered = 0;
  LaunchEntryServices services;
  // The fresh context is opened on the same scratch database, so a unit added during registration
  // can be found through it.
  services.openContext = [&](QBContext* fresh) {
    fresh->db = kr::Ref<_QBDatabase>(db.get());
    return OSStatus(0);
  };
  services.closeContext = [](QBContext* fresh) { fresh->db = nullptr; };
  // Reads data at the time of the call, when it already carries the name "Fresh" and the bundle's
  // present date. If registration never happens, registered stays 0 and the assertion after the
  // launch fails.
  services.registerBundle = [&](QBContext*, FSNode*, uint32_t o, QBBundleID* unit, const QBBundleData**) {
    options = o;
    registered = *unit = db.addUnit(db.schema().bundleTable, data);
    return OSStatus(0);
  };
  // The services capture locals of this test by reference, so they mustn't stay installed after it
  // returns. They are taken out straight after the launch, ahead of the first assertion that could
  // leave the test early.
  setLaunchEntryServicesForTesting(services);

  const std::string report = (world.path() / "report").string();
  kr::Ref<KRMutableArrayRef> arguments = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& a : {std::string("--report"), report})
    KRArrayAppendValue(arguments.get(), kr::makeString(a).get());
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(app.string()).get(), 0, nullptr);
  QBLaunchPSN psn;
  kr::Ref<const RZError> error;
  // The launch is given the stale unit. Only the re-registration can lead it to the fresh one.
  const OSStatus status = _QBLaunch(&context, stale, node.get(), kQBLaunchAsync, nullptr, 0, arguments.get(), nullptr,
                                    nullptr, nullptr, nullptr, nullptr, &psn, &error);
  setLaunchEntryServicesForTesting({});
  ASSERT_EQ(status, 0) << (error ? std::string(kr::utf8(rz::description(error.get()).get())) : "");
  EXPECT_EQ(options, kQBLaunchReregistrationOptions);
  ASSERT_NE(registered, 0u);

  // The launch reports its serial number as two halves, which are joined again to ask the session
  // about the application and to end it.
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, psn.high, psn.low));
  kr::Ref<KRTypeRef> name = kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, asn.get(), KRSTR("KRBundleName")));
  EXPECT_TRUE(KREqual(name.get(), KRSTR("Fresh"))) << "the engine launched the fresh record";
  // The launch is asynchronous, so the fixture may still be starting when _QBLaunch returns. The
  // report is polled for instead of being expected at once.
  EXPECT_TRUE(qbtest::waitUntil([&] { return fs::exists(report); })) << "the fixture ran";
  // Ends the fixture process, which would otherwise be left running after the test.
  EXPECT_EQ(_QBKillApplication(kQBSessionCaller, asn.get(), 0), 0);
}
