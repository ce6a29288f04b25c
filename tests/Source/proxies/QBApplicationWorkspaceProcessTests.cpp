// Workspace observers in another process against the program's qbd: a child
// adds observers and says each event it gets with the queue it ran on,
// while this process registers and unregisters a fixture application with
// a plug-in through qbd and posts state changes. Launch-prohibited
// applications reach only an observer that asks for them; the per-name
// subscriptions follow the observers added and removed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "Log/Sink.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "ProxyWorld.h"
#include "Source/database/DaemonProcessSupport.h"
#include "WorkspaceObserverRecorder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proxytest::ProxyWorld;
using workspacetest::Recorder;

constexpr const char* kOnCallbacks = " @com.orvane.quaybell.clientcallbacks";

kr::Ref<KRArrayRef> oneProxy(const std::string& identifier) {
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(kr::makeString(identifier).get());
  const void* items[] = {proxy.get()};
  return kr::adopt(KRArrayCreate(nullptr, items, 1, &kKRTypeArrayCallBacks));
}

// A workspace client. Each observer it adds says its events as
// "<observer> <event line>". Commands (each answered "done <command>" once
// the callback queue has run what was queued before):
//   add <name> <mask>        adds an observer of those declared methods
//   remove <name>            removes it
//   did-install <id>, did-uninstall <id>   the install events of that
//                            application, as the install machinery sends them
//   count <notification>     "count <n> subscribed <0|1>"
int workspaceClientRole() {
  std::map<std::string, kr::Ref<Recorder>> observers;
  QBApplicationWorkspace* ws = QBApplicationWorkspace::defaultWorkspace();
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& arguments) {
    std::string first, second;
    arguments >> first >> second;
    if (command == "add") {
      const std::string name = first;
      observers[name] = Recorder::make(std::stoull(second), [name](const std::string& line) {
        dbprocess::say(name + " " + line);
      });
      ws->addObserver(observers[name].get());
    } else if (command == "remove") {
      ws->removeObserver(observers[first].get());
      observers.erase(first);
    } else if (command == "did-install") {
      ws->remoteObserver()->applicationsDidInstall(oneProxy(first).get());
    } else if (command == "did-uninstall") {
      ws->remoteObserver()->applicationsDidUninstall(oneProxy(first).get());
    } else if (command == "count") {
      kr::Ref<KRStringRef> name = kr::makeString(first);
      dbprocess::say("count " + std::to_string(Quaybell::Proxies::subscriberCountForNotificationName(name.get())) +
                     " subscribed " + (Quaybell::Proxies::isSubscribedToNotificationName(name.get()) ? "1" : "0"));
    }
    workspacetest::drainCallbackQueue();
    dbprocess::say("done " + command);
  });
  return 0;
}

// Asks the system mode of the workspace, then of a plug-in query dictionary
// (which asks the workspace): "mode <mode or none> query <its mode or none>
// logged <n>", how many
// failures were logged.
int systemModeRole() {
  Log::CaptureSink sink;
  kr::Ref<KRStringRef> mode = QBApplicationWorkspace::defaultWorkspace()->systemMode();
  const void* keys[] = {KRSTR("RZExtensionPointName")};
  const void* values[] = {KRSTR("com.example.point")};
  kr::Ref<KRDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQueryWithQueryDictionary(dictionary.get(), {});
  const auto* byDictionary = rz::cast<QBPlugInQueryWithQueryDictionary>(query.get());
  kr::Ref<KRStringRef> queryMode = byDictionary ? byDictionary->systemMode() : nullptr;
  int logged = 0;
  for (const Log::CaptureSink::Entry& entry : sink.entries())
    logged += entry.level == Log::Level::Error && entry.text.rfind("Failed to get system mode with error: ", 0) == 0;
  auto text = [](const kr::Ref<KRStringRef>& m) { return m ? std::string(kr::utf8(m.get())) : std::string("none"); };
  dbprocess::say("mode " + text(mode) + " query " + text(queryMode) + " logged " + std::to_string(logged));
  return 0;
}

const bool gRoles = dbprocess::registerRoles(
    {{"workspace-client", &workspaceClientRole}, {"workspace-system-mode", &systemModeRole}});

class WorkspaceAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gRoles;
    ASSERT_TRUE(world_.serving()) << "qbd did not start";
  }
  std::unique_ptr<dbprocess::Child> client() { return dbprocess::startRole("workspace-client"); }
  // The lines a command made the child say, up to its "done".
  static std::vector<std::string> linesOf(dbprocess::Child& child, const std::string& command) {
    child.send(command);
    std::vector<std::string> lines;
    const std::string word = command.substr(0, command.find(' '));
    for (;;) {
      std::optional<std::string> line = child.readLine();
      if (!line || *line == "done " + word) break;
      lines.push_back(*line);
    }
    return lines;
  }
  // An application in the platform's application folder (so that its
  // plug-in registers with it) holding one plug-in of a point it declares.
  fs::path hostWithPlugIn(const std::string& name) {
    const fs::path folder = world_.place().applications() / (name + ".app");
    qbtest::BundleFixture host = recordprocess::application(folder, "com.example." + name);
    recordprocess::declareExtensionPoint(host, "com.example." + name + ".point");
    recordprocess::serviceBundle(host.plugIn("Service.appex"), "com.example." + name + ".Service",
                                 "com.example." + name + ".point");
    return folder;
  }

  ProxyWorld& world_ = ProxyWorld::shared();
};

TEST_F(WorkspaceAcrossProcesses, AnObserverGetsInstallPlugInAndStateEventsOnTheCallbackQueue) {
  if (::geteuid() != 0) GTEST_SKIP() << "plug-ins register only inside trusted applications, which needs root";
  auto child = client();
  const std::string mask = std::to_string(QBWorkspaceObserverPluginsDidInstall | QBWorkspaceObserverPluginsDidUninstall);
  EXPECT_EQ(linesOf(*child, "add watcher " + mask), std::vector<std::string>{});
  EXPECT_EQ(child->ask("count com.orvane.Quaybell.pluginsregistered"), "count 1 subscribed 1");
  (void)child->readLine();  // its "done"

  // Registering the host through qbd registers its plug-in; qbd posts it.
  const fs::path host = hostWithPlugIn("Host");
  ASSERT_NE(world_.registerApplication(host), 0u);
  EXPECT_EQ(child->waitFor("watcher pluginsDidInstall"),
            std::string("watcher pluginsDidInstall com.example.Host.Service") + kOnCallbacks);
  EXPECT_EQ(linesOf(*child, "did-install com.example.Host"),
            std::vector<std::string>{std::string("watcher applicationsDidInstall com.example.Host") + kOnCallbacks});

  // A state change another process posts.
  const void* keys[] = {KRSTR("com.example.Host")};
  const void* values[] = {KRSTR("changed")};
  kr::Ref<KRDictionaryRef> state = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                                                &kKRTypeDictionaryValueCallBacks));
  ASSERT_EQ(RZDistributedNotificationCenter::defaultCenter()->postNotificationName(
                KRSTR("com.orvane.Quaybell.applicationStateChanged"), nullptr, state.get()),
            0u);
  EXPECT_EQ(child->waitFor("watcher applicationStateDidChange"),
            std::string("watcher applicationStateDidChange com.example.Host") + kOnCallbacks);

  // Unregistering the host through qbd removes its plug-in; qbd posts that.
  ASSERT_EQ(_QBUnregisterURL(proxytest::fileURL(host).get()), 0);
  EXPECT_EQ(child->waitFor("watcher pluginsDidUninstall"),
            std::string("watcher pluginsDidUninstall com.example.Host.Service") + kOnCallbacks);
  EXPECT_EQ(linesOf(*child, "did-uninstall com.example.Host"),
            std::vector<std::string>{std::string("watcher applicationsDidUninstall com.example.Host") + kOnCallbacks});
  // Validation asks the database: the host is gone, so a late did-install
  // reaches nobody.
  EXPECT_EQ(linesOf(*child, "did-install com.example.Host"), std::vector<std::string>{});
}

TEST_F(WorkspaceAcrossProcesses, LaunchProhibitedAppsReachOnlyTheObserverThatAsksForThem) {
  const fs::path folder = world_.place().bundles() / "Fenced.app";
  qbtest::BundleFixture(folder)
      .info({{"KRBundleIdentifier", qbtest::plistString("com.example.Fenced")},
             {"KRBundleExecutable", qbtest::plistString("Run")},
             {"KRBundlePackageType", qbtest::plistString("APPL")},
             {"QBApplicationLaunchProhibited", qbtest::plistBool(true)}})
      .executable("Run", recordprocess::waitingProgram());
  ASSERT_NE(world_.registerApplication(folder), 0u);
  world_.registerApplication(world_.application({"Open"}));

  auto child = client();
  (void)linesOf(*child, "add plain 0");
  (void)linesOf(*child, "add watcher " + std::to_string(QBWorkspaceObserverObserveLaunchProhibitedApps));
  EXPECT_EQ(linesOf(*child, "did-install com.example.Fenced"),
            std::vector<std::string>{std::string("watcher applicationsDidInstall com.example.Fenced") + kOnCallbacks});
  std::vector<std::string> open = linesOf(*child, "did-install com.example.Open");
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{std::string("plain applicationsDidInstall com.example.Open") + kOnCallbacks,
                                            std::string("watcher applicationsDidInstall com.example.Open") + kOnCallbacks}));
}

TEST_F(WorkspaceAcrossProcesses, ASubscriptionLastsWhileSomeObserverNeedsItsName) {
  auto child = client();
  const std::string name = "com.orvane.Quaybell.pluginswillberemoved";
  const std::string mask = std::to_string(QBWorkspaceObserverPluginsWillUninstall);
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<KRStringRef> key = kr::adopt(KRUUIDCreateString(nullptr, uuid.get()));
  const void* entryKeys[] = {KRSTR("KRBundleIdentifier"), KRSTR("RZExtensionIdentifier"), KRSTR("KRBundleVersion"),
                             KRSTR("_QBBundlePath")};
  const void* entryValues[] = {KRSTR("com.example.Going"), KRSTR("com.example.Going"), KRSTR("1"),
                               KRSTR("/opt/Going.appex")};
  kr::Ref<KRDictionaryRef> entry = kr::adopt(KRDictionaryCreate(nullptr, entryKeys, entryValues, 4,
                                                                &kKRTypeDictionaryKeyCallBacks,
                                                                &kKRTypeDictionaryValueCallBacks));
  const void* keys[] = {key.get()};
  const void* values[] = {entry.get()};
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Posts the going plug-in and answers what the child said about it
  // within a short while, sorted.
  auto post = [&] {
    EXPECT_EQ(RZDistributedNotificationCenter::defaultCenter()->postNotificationName(kr::makeString(name).get(),
                                                                                     nullptr, info.get()),
              0u);
    std::vector<std::string> heard;
    while (std::optional<std::string> line = child->readLine(1500ms)) heard.push_back(*line);
    std::sort(heard.begin(), heard.end());
    return heard;
  };
  const std::string going = std::string(" pluginsWillUninstall com.example.Going") + kOnCallbacks;

  (void)linesOf(*child, "add first " + mask);
  (void)linesOf(*child, "add second " + mask);
  EXPECT_EQ(linesOf(*child, "count " + name), std::vector<std::string>{"count 2 subscribed 1"});
  EXPECT_EQ(post(), (std::vector<std::string>{"first" + going, "second" + going}));
  (void)linesOf(*child, "remove first");
  EXPECT_EQ(linesOf(*child, "count " + name), std::vector<std::string>{"count 1 subscribed 1"});
  EXPECT_EQ(post(), std::vector<std::string>{"second" + going});
  (void)linesOf(*child, "remove second");
  EXPECT_EQ(linesOf(*child, "count " + name), std::vector<std::string>{"count 0 subscribed 0"});
  EXPECT_EQ(post(), std::vector<std::string>{});
}

// The second failure is the query dictionary's: it asks the workspace.
TEST_F(WorkspaceAcrossProcesses, AClientWithoutADaemonGetsNoSystemModeAndLogsWhy) {
  dbprocess::Child served("workspace-system-mode");
  EXPECT_EQ(served.waitFor("mode ").value_or("(nothing)"), "mode none query none logged 0") << "qbd answers: it has no mode";
  testsupport::TempDir nowhere;
  dbprocess::Child alone("workspace-system-mode", {"QBD_SERVICE_BASE=" + (nowhere.path() / "services").string()});
  EXPECT_EQ(alone.waitFor("mode ", std::chrono::seconds(20)).value_or("(nothing)"), "mode none query none logged 2");
}

}  // namespace
