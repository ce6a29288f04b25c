// The modify service's removal and extension-point requests carried out by a
// daemon-role process: a client unregisters bundle and plug-in units (the
// sequence number rises; a missing unit changes nothing; the install bit is
// refused, and a sandboxed client is refused every unregistration), and
// registers and unregisters an extension point by the version rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyServiceClient.h"

#include "../tables/PlistTestSupport.h"
#include "Platform/Security/SigningTestSupport.h"
#include "System/Sandbox.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

using namespace Quaybell;

class RegistrationDaemon : public ::testing::Test {
 protected:
  void TearDown() override { ModifyDB::ModifyClient::forDomain(nullptr).dropConnection(); }
  // The number after the first word of the daemon's answer.
  uint32_t numberFrom(const std::string& command) {
    const std::string answer = daemon->ask(command);
    const size_t space = answer.find(' ');
    return space == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(answer.substr(space + 1)));
  }

  dbprocess::SharedFolders folders;  // the service folder both processes use
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("removal-daemon");
};

TEST_F(RegistrationDaemon, AClientUnregistersBundleAndPlugInUnits) {
  const uint32_t bundle = numberFrom("bundle");
  ASSERT_NE(bundle, 0u);
  const uint32_t plugin = numberFrom("plugin " + std::to_string(bundle));
  ASSERT_NE(plugin, 0u);
  const uint32_t other = numberFrom("bundle");
  const uint32_t before = numberFrom("sequence");

  EXPECT_EQ(Registration::unregisterBundleUnit(plugin, kQBRegisterPlugin), 0);
  const std::string pluginGone = daemon->ask("has " + std::to_string(plugin));
  EXPECT_EQ(pluginGone.substr(pluginGone.size() - 9), "plugin no") << pluginGone;
  EXPECT_EQ(daemon->ask("has " + std::to_string(bundle)).substr(0, 10), "bundle yes") << "its bundle stays";
  EXPECT_EQ(Registration::unregisterBundleUnit(bundle, 0), 0);
  EXPECT_EQ(daemon->ask("has " + std::to_string(bundle)).substr(0, 9), "bundle no");
  EXPECT_EQ(numberFrom("sequence"), before + 2) << "each removal raises the sequence number";

  EXPECT_EQ(Registration::unregisterBundleUnit(bundle, 0), kQBStoreMissingErr) << "gone already";
  EXPECT_EQ(Registration::unregisterBundleUnit(other, kQBRegisterPlugin), kQBStoreMissingErr)
      << "a bundle unit is no plug-in unit";
  EXPECT_EQ(daemon->ask("has " + std::to_string(other)).substr(0, 10), "bundle yes");
  EXPECT_EQ(numberFrom("sequence"), before + 2) << "a refused removal changes nothing";
}

// A per-user daemon grants no installation right: an unregistration with
// the install bit is refused and removes nothing, while the trusted bit of
// an unsandboxed client is allowed.
TEST_F(RegistrationDaemon, AClientIsRefusedAnUnregistrationWithTheInstallBit) {
  const uint32_t bundle = numberFrom("bundle");
  const uint32_t other = numberFrom("bundle");
  ASSERT_NE(bundle, 0u);
  const uint32_t before = numberFrom("sequence");
  EXPECT_EQ(Registration::unregisterBundleUnit(bundle, kQBRegisterInstallation), kQBPermissionErr);
  EXPECT_EQ(daemon->ask("has " + std::to_string(bundle)).substr(0, 10), "bundle yes");
  EXPECT_EQ(numberFrom("sequence"), before) << "a refusal changes nothing";
  EXPECT_EQ(Registration::unregisterBundleUnit(other, kQBRegisterTrusted), 0);
  EXPECT_EQ(daemon->ask("has " + std::to_string(other)).substr(0, 9), "bundle no");
}

// A sandboxed client (a copy of this program signed with the sandbox
// entitlement) has an app container: the daemon refuses it every
// unregistration, whatever the options, and removes nothing.
TEST(RegistrationDaemonPeers, ASandboxedClientIsRefusedEveryUnregistration) {
  signtest::TestTrustStore trust;  // before the daemon, which reads the client's signature
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("removal-daemon");
  const std::filesystem::path bundle = signtest::makeBundle(trust.dir.path(), "Boxed", "com.example.Boxed",
                                                            std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345",
                           signtest::entitlements({{sys::kAppSandboxEntitlement, kKRBooleanTrue}}).get()),
            0);
  std::unique_ptr<dbprocess::Child> client =
      dbprocess::startRole("removal-client", {}, std::nullopt, signtest::bundleExecutable(bundle).string());
  const std::string added = daemon->ask("bundle");
  const std::string unit = added.substr(added.find(' ') + 1);
  for (const char* options : {"0", "2", "20000000"})
    EXPECT_EQ(client->ask("unregister " + unit + " " + options), "unregistered " + std::to_string(kQBPermissionErr))
        << options;
  EXPECT_EQ(daemon->ask("has " + unit).substr(0, 10), "bundle yes");
}

// A client without the right to define system extension points may neither
// register nor remove one whose identifier begins with "com.orvane."; the
// refusal changes nothing, and other points stay open to it.
TEST_F(RegistrationDaemon, AnUnentitledClientMayNotChangeASystemExtensionPoint) {
  const auto sdk = plisttest::dictionary(
      "{RZExtension = {RZExtensionAttributes = {RZExtensionPointVersion = \"1.0\"; "
      "RZExtensionPointName = \"com.orvane.sample.point\";};};}");
  EXPECT_EQ(Registration::registerExtensionPoint(KRSTR("com.orvane.sample.point"), 1, nullptr, sdk.get()),
            kQBPermissionErr);
  EXPECT_EQ(daemon->ask("point com.orvane.sample.point 1"), "point none");
  EXPECT_EQ(Registration::unregisterExtensionPoint(KRSTR("com.orvane.sample.point"), 1, nullptr, 0), kQBPermissionErr);
  EXPECT_EQ(Registration::registerExtensionPoint(KRSTR("org.sample.open"), 1, nullptr, sdk.get()), 0);
}

TEST_F(RegistrationDaemon, AClientRegistersAndUnregistersAnExtensionPointByTheVersionRule) {
  auto sdk = [](const std::string& version) {
    return plisttest::dictionary("{RZExtension = {RZExtensionAttributes = {RZExtensionPointVersion = \"" + version +
                                 "\"; RZExtensionPointName = \"org.sample.point\";};};}");
  };
  EXPECT_EQ(daemon->ask("point org.sample.point 1"), "point none");
  EXPECT_EQ(Registration::registerExtensionPoint(KRSTR("org.sample.point"), 1, nullptr, sdk("2.0").get()), 0);
  EXPECT_EQ(daemon->ask("point org.sample.point 1"), "point 2.0");
  EXPECT_EQ(daemon->ask("point org.sample.point 4"), "point none") << "registered for its platform only";
  EXPECT_EQ(Registration::registerExtensionPoint(KRSTR("org.sample.point"), 1, nullptr, sdk("1.0").get()), 0);
  EXPECT_EQ(daemon->ask("point org.sample.point 1"), "point 2.0") << "an older version never replaces a newer";

  EXPECT_EQ(Registration::unregisterExtensionPoint(KRSTR("org.sample.point"), 1, KRSTR("1.0"), 0), 0);
  EXPECT_EQ(daemon->ask("point org.sample.point 1"), "point 2.0") << "another version removes nothing";
  EXPECT_EQ(Registration::unregisterExtensionPoint(KRSTR("org.sample.point"), 1, KRSTR("2.0"), 0), 0);
  EXPECT_EQ(daemon->ask("point org.sample.point 1"), "point none");
  EXPECT_EQ(Registration::unregisterExtensionPoint(KRSTR("org.sample.point"), 1, nullptr, 0),
            kQBApplicationNotFoundErr);
}

}  // namespace
