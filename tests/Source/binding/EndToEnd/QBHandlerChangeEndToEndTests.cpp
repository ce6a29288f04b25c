// The handler an application URL stands for, with the real bundle reading:
// fixture applications written to disk are found or registered in a process
// with a database of its own (QB_NO_SERVER=1), and give their bundle
// identifier as spelled and a version only when a newer bundle of the
// identifier is registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Source/database/DaemonProcessSupport.h"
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

// identify <application>: "identified <status> <identifier|-> <version|->".
int runClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    std::string a;
    if (command == "identify") {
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

const bool gRoles = dbprocess::registerRoles({{"bind-e2e-client", &runClient}});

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
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("bind-e2e-client", {"QB_NO_SERVER=1"});
};

TEST_F(HandlerOfAnApplication, TheNewestOfAnIdentifierStoresNoVersion) {
  const std::string older = writeApplication("Viewer", "com.example.Viewer", "2.1");
  EXPECT_EQ(client->ask("identify " + older), "identified 0 com.example.Viewer -") << "alone, it is the newest";
  const std::string newer = writeApplication("Viewer3", "com.example.Viewer", "3.0");
  EXPECT_EQ(client->ask("identify " + newer), "identified 0 com.example.Viewer -");
  EXPECT_EQ(client->ask("identify " + older), "identified 0 com.example.Viewer 2.1") << "an older copy keeps its version";
}

}  // namespace
