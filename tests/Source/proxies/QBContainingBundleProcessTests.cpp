// Mapping plug-in identifiers to their containing bundles' identifiers, asked
// of a real qbd by client processes: a signed copy of this program holding the
// mapping entitlement gets the mapping; one signed without it, and this
// program unsigned, are refused with -54 and get no mapping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Platform/Security/SigningTestSupport.h"
#include "ProxyWorld.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using proxytest::ProxyWorld;
using proxytest::text;

// map <identifier>…: asks qbd for the containing bundles of the
// identifiers; says "mapped <identifier>=<container> …" (sorted) or "error
// <code>".
int mapContainingRole() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    if (command != "map") return;
    std::vector<kr::Ref<KRStringRef>> asked;
    for (std::string word; in >> word;) asked.push_back(kr::makeString(word));
    std::vector<const void*> members;
    for (const kr::Ref<KRStringRef>& identifier : asked) members.push_back(identifier.get());
    kr::Ref<KRSetRef> set =
        kr::adopt(KRSetCreate(nullptr, members.data(), KRIndex(members.size()), &kKRTypeSetCallBacks));
    kr::Ref<const RZError> error;
    kr::Ref<KRDictionaryRef> mapped =
        QBHookwellProxy::containingBundleIdentifiersForPlugInBundleIdentifiers(set.get(), &error);
    if (!mapped) {
      dbprocess::say("error " + std::to_string(error ? error->code() : 0));
      return;
    }
    std::vector<std::string> pairs;
    const KRIndex count = KRDictionaryGetCount(mapped.get());
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    if (count) KRDictionaryGetKeysAndValues(mapped.get(), keys.data(), values.data());
    for (KRIndex i = 0; i < count; ++i)
      pairs.push_back(text(static_cast<KRStringRef>(keys[size_t(i)])) + "=" +
                      text(static_cast<KRStringRef>(values[size_t(i)])));
    std::sort(pairs.begin(), pairs.end());
    std::string line = "mapped";
    for (const std::string& pair : pairs) line += " " + pair;
    dbprocess::say(line);
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"map-containing", &mapContainingRole}});

constexpr const char* kMappingEntitlement = "com.orvane.private.stratabase.canmapbundleidtouuid";

class ContainingBundlesAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gRoles;
    ASSERT_TRUE(world_.serving()) << "qbd did not start";
  }
  ProxyWorld& world_ = ProxyWorld::shared();

  // A copy of this program signed with the entitlements (each true).
  std::string signedClient(const std::string& name, const std::vector<const char*>& names) {
    kr::Ref<KRMutableDictionaryRef> entitlements = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const char* entitlement : names)
      KRDictionarySetValue(entitlements.get(), kr::makeString(entitlement).get(), kKRBooleanTrue);
    const fs::path bundle =
        signtest::makeBundle(dir_.path(), name, "com.example." + name, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(signtest::sign(bundle, proxytest::trustStore().trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
    return signtest::bundleExecutable(bundle).string();
  }

  testsupport::TempDir dir_;
};

TEST_F(ContainingBundlesAcrossProcesses, OnlyAnEntitledClientGetsTheMapping) {
  // Only root's bundles in the application folder register trusted, and only
  // trusted applications have their plug-ins registered.
  if (::geteuid() != 0) GTEST_SKIP() << "plug-ins register only inside trusted applications, which needs root";
  // A trusted application (in the platform's application folder) holding a
  // service plug-in of an extension point it declares.
  qbtest::BundleFixture host =
      recordprocess::application(world_.place().applications() / "MapHost.app", "com.example.MapHost");
  recordprocess::declareExtensionPoint(host, "com.example.MapHost.point");
  recordprocess::serviceBundle(host.plugIn("Service.appex"), "com.example.MapHost.Service", "com.example.MapHost.point");
  ASSERT_NE(world_.registerApplication(host.path()), 0u);

  const std::string asked = "map com.example.MapHost.Service com.example.NoSuchPlugIn";
  std::unique_ptr<dbprocess::Child> entitled =
      dbprocess::startRole("map-containing", {}, std::nullopt, signedClient("Mapper", {kMappingEntitlement}));
  EXPECT_EQ(entitled->ask(asked), "mapped com.example.MapHost.Service=com.example.MapHost")
      << "an identifier of no plug-in is left out";

  struct Case {
    const char* what;
    std::string program;
  } refused[] = {
      {"signed without the entitlement", signedClient("Other", {"com.example.some.other.entitlement"})},
      {"unsigned", "/proc/self/exe"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("map-containing", {}, std::nullopt, c.program);
    EXPECT_EQ(client->ask(asked), "error -54");
  }
}

}  // namespace
