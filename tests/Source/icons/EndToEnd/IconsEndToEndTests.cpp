// Icons over a real registration: a fixture application written to disk is
// registered through the exported entry point in a process with a database
// of its own (QB_NO_SERVER=1), then its bundle facts (BundleInfo) and the
// binding of its creator code (CreateWithTypeInfo with 'APPL') are read back
// from that database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"
#include "icons/FourCharCode.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbprocess::say;
using qbtest::BundleFixture;
using qbtest::plistString;
using namespace Quaybell::Icons;

kr::Ref<KRURLRef> fileURL(const std::string& path, bool folder = true) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, folder));
}

std::string text(KRStringRef string) { return string ? std::string(kr::utf8(string)) : "-"; }

std::string pathOf(KRURLRef url) {
  if (!url) return "-";
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(path.get());
}

// icons-client: register <path> says "register <status>"; info <path> says
// "info <registered 0|1> <bundle identifier> <first icon file name>" of
// the BundleInfo of the path; creator <four characters> says "creator
// <binding class> <the binding's URL>" of the application binding of the
// creator code.
int runClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    std::string argument;
    in >> argument;
    if (command == "register") {
      say("register " + std::to_string(QBRegisterURL(fileURL(argument).get(), false)));
    } else if (command == "info") {
      BundleInfo info(fileURL(argument).get());
      say(std::string("info ") + (info.registered ? "1 " : "0 ") + text(info.bundleIdentifier.get()) + " " +
          text(info.firstIconFileName.get()));
    } else if (command == "creator") {
      OSType creator = 0;
      for (char c : argument) creator = (creator << 8) | static_cast<uint8_t>(c);
      Binding* binding = BindingManager::CreateWithTypeInfo(creator, fourCC("APPL"), nullptr, false);
      if (!binding) return say("creator none");
      say("creator " + std::to_string(binding->getBindingClass()) + " " + pathOf(binding->getURL()));
      BindingManager::Release(binding, false);
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"icons-client", &runClient}});

TEST(IconsOverRegistration, ARegisteredApplicationsFactsAndCreatorBindingComeFromTheDatabase) {
  dbprocess::SharedFolders folders;
  testsupport::ScopedEnv root("QB_ROOT", folders.path().c_str());
  const fs::path applications = folders.path() / "Applications";
  fs::create_directories(applications);
  BundleFixture app(applications / "Quill.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.quill")},
            {"KRBundlePackageType", plistString("APPL")},
            {"KRBundleSignature", plistString("QzIc")},
            {"KRBundleIconFile", plistString("QuillIcon")},
            {"KRBundleExecutable", plistString("Quill")}})
      .pkgInfo("APPLQzIc")
      .executable("Quill", qbtest::images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // Changed long enough ago to be up to date once registered.
  const auto when = fs::file_time_type::clock::now() - 60min;
  for (const fs::path& path : {app.support() / "Info.plist", app.support(), app.path()}) fs::last_write_time(path, when);

  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("icons-client", {"QB_NO_SERVER=1"});
  const std::string path = fs::canonical(app.path()).string();
  client->send("register " + path);
  ASSERT_EQ(client->waitFor("register", 30s).value_or("(no reply)"), "register 0");
  EXPECT_EQ(client->ask("info " + path), "info 1 com.example.quill QuillIcon");
  EXPECT_EQ(client->ask("creator QzIc"), "creator " + std::to_string(kBundleBindingClass) + " " + path);
  // Another creator code has no application.
  EXPECT_EQ(client->ask("creator QzNo").rfind("creator " + std::to_string(kBundleBindingClass), 0), std::string::npos);
  client->send("quit");
}

}  // namespace
