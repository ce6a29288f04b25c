// The handler an application URL stands for, with the real bundle reading:
// fixture applications written to disk are found or registered in a process
// with a database of its own (QB_NO_SERVER=1), and give their bundle
// identifier as spelled and a version only when a newer bundle of the
// identifier is registered; through a daemon, the handler of a scheme and the
// weak binding of an extension given as application URLs are stored so.
#include "Support/PlatformRootCopy.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/database/QBContext.h"
#include "Source/binding/HandlerDaemonSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "database/QBDReadService.h"
#include "tables/QBDModifyService.h"
#include "Support/BundleFixture.h"
#include "Support/ExecutableImages.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using qbtest::BundleFixture;
using qbtest::plistString;

Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

// The daemon with its read and modify services; "ready", then quit.
int runDaemon() {
  dbprocess::becomeDaemon();
  std::shared_ptr<Quaybell::MapDB::ReadService> reads = Quaybell::MapDB::ReadService::startForDaemon();
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modifies = Quaybell::ModifyDB::ModifyService::startForDaemon();
  return dbprocess::serveAsDaemon([](const std::string&, std::istringstream&) {}, reads, modifies);
}

// identify <application>: "identified <status> <identifier|-> <version|->";
// scheme-url <scheme> <application>, weak-ext <extension> <roles in hex>
// <application> and weak-file <file> <roles in hex> <application>: "status
// <status>"; slots <map> <tag>: the preference as
// this process's database holds it (HandlerDaemonSupport.h).
int runClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    std::string a, b;
    uint32_t number = 0;
    if (command == "scheme-url") {
      in >> a >> b;
      dbprocess::say("status " + std::to_string(_QBSetDefaultSchemeHandlerURL(kr::makeString(a).get(), fileURL(b).get())));
    } else if (command == "weak-ext") {
      in >> a >> std::hex >> number >> b;
      dbprocess::say("status " +
                     std::to_string(_QBSetWeakBindingURLForType(0, 0, kr::makeString(a).get(), number, fileURL(b).get())));
    } else if (command == "weak-file") {
      std::string app;
      in >> a >> std::hex >> number >> app;
      Ref<KRURLRef> file = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(a).get(), kKRURLPOSIXPathStyle, false));
      dbprocess::say("status " + std::to_string(_QBSetWeakBindingForFileURL(file.get(), number, fileURL(app).get())));
    } else if (command == "slots") {
      in >> number >> a;
      QBContext context;
      if (_QBContextInit(&context) != 0) return dbprocess::say("no context");
      dbprocess::say(handlerdaemon::slotsText(context.db.get(), number, a));
      _QBContextDestroy(&context);
    } else if (command == "identify") {
      in >> a;
      Ref<KRStringRef> identifier;
      QBVersionNumber version = _kQBVersionNumberNull;
      const OSStatus status = _QBCopyBundleIdentifierAndVersion(fileURL(a).get(), &identifier, &version);
      Ref<KRStringRef> text = kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
      dbprocess::say("identified " + std::to_string(status) + " " +
                     std::string(identifier ? kr::utf8(identifier.get()) : "-") + " " +
                     std::string(text ? kr::utf8(text.get()) : "-"));
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"bind-e2e-daemon", &runDaemon}, {"bind-e2e-client", &runClient}});

class HandlerOfAnApplication : public ::testing::Test {
 protected:
  // An application in the platform's Applications folder.
  std::string writeApplication(const std::string& name, const std::string& identifier, const char* version) {
    BundleFixture app(folders.path() / "Applications" / (name + ".app"));
    qbtest::PlistEntries info = {{"KRBundleExecutable", plistString(name)},
                                 {"KRBundleName", plistString(name)},
                                 {"KRBundleVersion", plistString(version)},
                                 {"KRBundleShortVersionString", plistString(version)},
                                 {"KRBundlePackageType", plistString("APPL")},
                                 {"KRBundleIdentifier", plistString(identifier)}};
    app.info(info).pkgInfo("APPL????").executable(name, qbtest::images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8}));
    return app.path().string();
  }

  dbprocess::SharedFolders folders;
  testsupport::ScopedEnv root{"QB_ROOT", folders.path().c_str()};
};

TEST_F(HandlerOfAnApplication, TheNewestOfAnIdentifierStoresNoVersion) {
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("bind-e2e-client", {"QB_NO_SERVER=1"});
  const std::string older = writeApplication("Viewer", "com.example.Viewer", "2.1");
  EXPECT_EQ(client->ask("identify " + older), "identified 0 com.example.Viewer -") << "alone, it is the newest";
  const std::string newer = writeApplication("Viewer3", "com.example.Viewer", "3.0");
  EXPECT_EQ(client->ask("identify " + newer), "identified 0 com.example.Viewer -");
  EXPECT_EQ(client->ask("identify " + older), "identified 0 com.example.Viewer 2.1") << "an older copy keeps its version";
}

TEST_F(HandlerOfAnApplication, ThroughTheDaemonTheChosenCopyDecidesTheStoredVersion) {
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("bind-e2e-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("bind-e2e-client");
  const std::string older = writeApplication("Viewer", "com.example.Viewer", "2.1");
  const std::string newer = writeApplication("Viewer3", "com.example.Viewer", "3.0");
  EXPECT_EQ(client->ask("scheme-url qbview " + newer), "status 0");
  EXPECT_EQ(client->ask("slots 7 qbview"), "slots - - - - - | com.example.viewer");
  EXPECT_EQ(client->ask("scheme-url qbview " + older), "status 0");
  EXPECT_EQ(client->ask("slots 7 qbview"), "slots - - - - - | com.example.viewer@2.1");
  // The extension's preferred type (dynamic: its preference is kept under
  // the extension) takes the application for the roles asked.
  EXPECT_EQ(client->ask("weak-ext qbview 2 " + newer), "status 0");
  EXPECT_EQ(client->ask("slots 1 qbview"), "slots - com.example.viewer - - - | -");
}

// A file without an extension or a file type takes its evaluated type (the
// built-in declarations of the build's platform root): "public.data".
TEST_F(HandlerOfAnApplication, AFileWithoutExtensionTakesItsEvaluatedType) {
  ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, folders.path()));
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("bind-e2e-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("bind-e2e-client");
  const std::string app = writeApplication("Viewer", "com.example.Viewer", "2.1");
  const fs::path file = folders.path() / "Blob";
  { std::ofstream(file, std::ios::binary) << std::string("\x00\x01\x02", 3); }
  EXPECT_EQ(client->ask("weak-file " + file.string() + " 2 " + app), "status 0");
  EXPECT_EQ(client->ask("slots 0 public.data"), "slots - com.example.viewer - - - | -");
}

}  // namespace
