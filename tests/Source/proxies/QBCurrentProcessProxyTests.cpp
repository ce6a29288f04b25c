// The proxy of the current process, in a child that runs from inside a
// registered application bundle (a copy of this program): it is cached for
// five seconds, kept while the main bundle's identifier stays, and made again
// when that identifier changes or the five seconds are over.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Quaybell/proxies/QBBundleProxy.h"
#include "ProxyWorld.h"
#include "Source/database/DaemonProcessSupport.h"
#include "proxies/QBProxySupport.h"
#include "Support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// proxy: "proxy <identifier> <n>", n numbering the distinct proxies seen;
// main <identifier>: the main bundle's identifier is taken to be that from
// now on ("-": the real one again).
int currentProcessRole() {
  std::vector<kr::Ref<const QBBundleProxy>> seen;  // kept, so that no address is reused
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& arguments) {
    if (command == "proxy") {
      kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyForCurrentProcess();
      if (!proxy) return dbprocess::say("proxy none");
      size_t index = 0;
      while (index < seen.size() && seen[index].get() != proxy.get()) ++index;
      if (index == seen.size()) seen.push_back(proxy);
      dbprocess::say("proxy " + proxytest::text(proxy->bundleIdentifier()) + " " + std::to_string(index));
    } else if (command == "main") {
      std::string identifier;
      arguments >> identifier;
      if (identifier == "-") {
        Quaybell::Proxies::setMainBundleIdentifierSourceForTesting({});
      } else {
        Quaybell::Proxies::setMainBundleIdentifierSourceForTesting([identifier] { return kr::makeString(identifier); });
      }
      dbprocess::say("main");
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"current-process", &currentProcessRole}});

TEST(CurrentProcessProxy, IsCachedForFiveSecondsWhileTheMainBundleStays) {
  (void)gRoles;
  proxytest::ProxyWorld& world = proxytest::ProxyWorld::shared();
  ASSERT_TRUE(world.serving());
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(self)), {});
  const proxytest::fs::path folder = world.application({.name = "Current", .executable = program});
  ASSERT_NE(world.registerApplication(folder), 0u);
  const proxytest::fs::path executable = qbtest::BundleFixture(folder).executables() / "Run";

  std::unique_ptr<dbprocess::Child> child = dbprocess::startRole("current-process", {}, std::nullopt, executable.string());
  ASSERT_TRUE(child->running());
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(child->ask("proxy"), "proxy com.example.Current 0");
  EXPECT_EQ(child->ask("proxy"), "proxy com.example.Current 0") << "cached";
  EXPECT_EQ(child->ask("main com.example.Renamed"), "main");
  EXPECT_EQ(child->ask("proxy"), "proxy com.example.Current 1") << "the main bundle changed: made again";
  EXPECT_EQ(child->ask("main -"), "main");
  EXPECT_EQ(child->ask("proxy"), "proxy com.example.Current 1") << "the proxy made meanwhile matches again";
  // The proxy is dropped by a timer five seconds after it was first made:
  // asked until it is, never sooner.
  EXPECT_TRUE(qbtest::waitUntil([&] { return child->ask("proxy") != "proxy com.example.Current 1"; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 5s);
  EXPECT_EQ(child->ask("proxy"), "proxy com.example.Current 2") << "dropped five seconds after it was made";
  EXPECT_EQ(child->ask("proxy"), "proxy com.example.Current 2");
}

}  // namespace
