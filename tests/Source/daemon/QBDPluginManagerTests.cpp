// The host of daemon plug-ins: which bundles of a folder become plug-ins
// (one table of bundles and folders, with the checks of who may change the
// code), and the plug-in service handing out a started plug-in's endpoint,
// through which a client then talks to the plug-in itself. The plug-ins
// are shared objects built with the tests (tests/fixtures/plugins/).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/LogCapture.h"
#include "daemon/QBDPluginManager.h"
#include "database/QBDServiceConnection.h"
#include "database/QBMapDBDomain.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;

// "<folder>/<name>.qbdplugin" with the identifier (none for "") and a copy of
// the shared object as its executable.
fs::path writePlugin(const fs::path& folder, const std::string& name, const std::string& identifier,
                     const fs::path& code) {
  // The returned path is the bundle itself, which lets a row change its mode, its owner or its
  // name after a valid plug-in has been written.
  const fs::path bundle = folder / (name + ".qbdplugin");
  // Creates absent parents as well, which is how the row with "Outer.app/Contents" gets its
  // package folders.
  fs::create_directories(bundle / "Contents" / "HaldenOS");
  // The name is also the file name of the code below, so KRBundleExecutable matches. Name and
  // identifier go in without XML escaping and must not contain characters such as "&" or "<".
  std::string info = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>KRBundleExecutable</key><string>" + name + "</string>";
  if (!identifier.empty()) info += "<key>KRBundleIdentifier</key><string>" + identifier + "</string>";
  std::ofstream(bundle / "Contents" / "Info.plist") << info << "</dict></plist>\n";
  // Throws if the target exists, so a name can be written only once per folder. The mode is then
  // set explicitly, whatever the built object had.
  fs::copy_file(code, bundle / "Contents" / "HaldenOS" / name);
  ::chmod((bundle / "Contents" / "HaldenOS" / name).c_str(), 0755);
  return bundle;
}

Ref<KRURLRef> urlOf(const fs::path& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
}

// The keys come in the order of the manager's table. The tests expect at most one identifier, so
// they do not depend on that order.
std::vector<std::string> identifiers(const QBDPluginManager& manager) {
  std::vector<std::string> names;
  for (const auto& [identifier, plugin] : *manager.pluginsByBundleIdentifier()) names.push_back(identifier);
  return names;
}

// A folder of this test's own, mode 0755, owned by this process's user.
fs::path pluginFolder(const testsupport::TempDir& dir, const char* name) {
  const fs::path folder = dir.path() / name;
  // The modes are set afterwards because the umask affects what this creates, and a folder that
  // others may write would have its plug-ins refused.
  fs::create_directories(folder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  return folder;
}

TEST(PluginManager, LoadsOnlyPluginsNobodyElseCanChange) {
  testsupport::TempDir dir;
  const fs::path plugin = QB_TEST_PLUGIN, notAPlugin = QB_NOT_A_PLUGIN;
  // Each row starts from what writePlugin() makes and departs from it in one respect, so that the
  // outcome can be put down to that respect.
  const struct {
    const char* what;
    std::function<void(const fs::path& folder)> make;
    std::vector<std::string> loaded;
    const char* logLine;  // a line that must be logged, or null: none about the bundle
  } rows[] = {
      {"a plug-in", [&](const fs::path& f) { writePlugin(f, "Good", "com.example.good", plugin); },
       {"com.example.good"}, nullptr},
      {"code without the factory", [&](const fs::path& f) { writePlugin(f, "Plain", "com.example.plain", notAPlugin); },
       {}, nullptr},
      {"no bundle identifier", [&](const fs::path& f) { writePlugin(f, "Nameless", "", plugin); }, {},
       "Failed to load plugin with URL:"},
      {"a hidden bundle and one of another extension",
       [&](const fs::path& f) {
         writePlugin(f, ".Hidden", "com.example.hidden", plugin);
         // Written as a valid "Other.qbdplugin" first and then renamed, so only the extension
         // keeps it out.
         fs::rename(writePlugin(f, "Other", "com.example.other", plugin), f / "Other.bundle");
       },
       {}, nullptr},
      {"a bundle inside a package is not an item of the folder",
       [&](const fs::path& f) { writePlugin(f / "Outer.app" / "Contents", "Inner", "com.example.inner", plugin); }, {},
       nullptr},
      {"a group-writable bundle",
       [&](const fs::path& f) { ::chmod(writePlugin(f, "Open", "com.example.open", plugin).c_str(), 0775); }, {},
       "Refusing plugin with URL:"},
      {"writable code",
       [&](const fs::path& f) {
         ::chmod((writePlugin(f, "Writable", "com.example.writable", plugin) / "Contents/HaldenOS/Writable").c_str(),
                 0757);
       },
       {}, "Refusing plugin with URL:"},
      {"code that links out of the bundle",
       [&](const fs::path& f) {
         const fs::path bundle = writePlugin(f, "Linked", "com.example.linked", plugin);
         // The link replaces the copy and points at the very object the copy was made from. The
         // code is thus as good as in the first row, and only its place outside the bundle
         // differs.
         fs::remove(bundle / "Contents/HaldenOS/Linked");
         fs::create_symlink(plugin, bundle / "Contents/HaldenOS/Linked");
       },
       // The bundle object itself resolves no name outside the bundle.
       {}, "plugin with URL:"},
      {"a bundle owned by another user",
       [&](const fs::path& f) {
         const fs::path bundle = writePlugin(f, "Foreign", "com.example.foreign", plugin);
         // Root gives the bundle to user 65534. Another user tries to give it to root, which
         // normally fails, and then makes it writable for everyone instead; that is refused with
         // the same log line, so the row holds either way.
         if (::chown(bundle.c_str(), ::geteuid() == 0 ? 65534 : 0, 0) != 0) ::chmod(bundle.c_str(), 0777);
       },
       {}, "Refusing plugin with URL:"},
  };
  // Numbers the folders from "case0". The steps after the loop load "case0" again and expect the
  // good plug-in in it, so that row has to stay first.
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = pluginFolder(dir, ("case" + std::to_string(index++)).c_str());
    row.make(folder);
    // Made after the bundle is written and anew for each row: a row without a log line requires
    // that nothing captured mentions a plug-in, which lines of an earlier row would spoil.
    Log::CaptureSink sink;
    QBDPluginManager manager;
    manager.loadPluginsAtURL(urlOf(folder).get());
    EXPECT_EQ(identifiers(manager), row.loaded);
    // The text searched for in rows without a line, "plugin with URL", is common to the refusal
    // and the load failure, so either of them fails such a row.
    if (row.logLine)
      EXPECT_TRUE(qbtest::logged(sink, row.logLine));
    else
      EXPECT_FALSE(qbtest::logged(sink, "plugin with URL")) << "nothing is logged about the bundle";
  }

  // A folder that others may write refuses everything in it; loading
  // another folder replaces the table whole.
  const fs::path open = pluginFolder(dir, "open");
  // The same plug-in that loads from "case0", so the mode given to the folder next is the only
  // reason for it to be refused.
  writePlugin(open, "Good", "com.example.good", plugin);
  ::chmod(open.c_str(), 0777);
  QBDPluginManager manager;
  manager.loadPluginsAtURL(urlOf(dir.path() / "case0").get());
  // The table must hold something first; only then does the empty table after the next load show
  // that the old entry was removed.
  ASSERT_EQ(identifiers(manager), std::vector<std::string>{"com.example.good"});
  manager.loadPluginsAtURL(urlOf(open).get());
  EXPECT_TRUE(identifiers(manager).empty());
  manager.loadPluginsAtURL(urlOf(dir.path() / "missing").get());
  EXPECT_TRUE(identifiers(manager).empty());
}

TEST(PluginManager, TheServiceHandsOutAStartedPluginsEndpoint) {
  dbprocess::SharedFolders folders;
  testsupport::TempDir dir;
  const fs::path folder = pluginFolder(dir, "plugins");
  writePlugin(folder, "Good", "com.example.good", QB_TEST_PLUGIN);
  // The instance is shared by the whole process and outlives this test, which is why its listener
  // is invalidated by hand at the end.
  std::shared_ptr<QBDPluginManager> manager = QBDPluginManager::sharedInstance();
  manager->loadPluginsAtURL(urlOf(folder).get());
  // Comes after loading, since it works on the plug-ins in the table, and before the endpoints are
  // asked for.
  manager->startPlugins();
  ASSERT_TRUE(manager->listener());

  Ref<RZDWQConnection> connection = Quaybell::Database::makeServiceConnection(
      kQBConnectionTypePlugin, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false,
      Quaybell::Daemon::makePluginServiceInterface().get());
  ASSERT_TRUE(connection);
  const auto endpointOf = [&](const char* identifier) {
    Ref<const RZDWQListenerEndpoint> endpoint;
    // A null endpoint alone could mean that no reply came or that the reply had no endpoint. This
    // flag tells them apart, so the unknown identifier has to be answered, not just time out.
    bool replied = false;
    connection->synchronousRemoteObjectProxyWithErrorHandler([](const RZError*) {}, std::chrono::seconds(10))
        ->call(Quaybell::Daemon::kEndpointForServiceIdentifier,
               {Ref<const kr::Object>(rz::object(kr::makeString(identifier).get()))}, [&](RZDWQArguments reply) {
                 replied = true;
                 if (!reply.empty()) endpoint = Ref<const RZDWQListenerEndpoint>(rz::cast<RZDWQListenerEndpoint>(reply[0].get()));
               });
    EXPECT_TRUE(replied) << identifier;
    return endpoint;
  };
  EXPECT_FALSE(endpointOf("com.example.unknown")) << "an identifier no plug-in has";
  Ref<const RZDWQListenerEndpoint> endpoint = endpointOf("com.example.good");
  ASSERT_TRUE(endpoint);

  // From here on the client talks to the plug-in over its own endpoint; the connection to the
  // plug-in service plays no part in the ping.
  Ref<RZDWQConnection> direct = RZDWQConnection::initWithListenerEndpoint(endpoint.get());
  Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("TestPluginProtocol");
  // The first list gives the classes of the arguments and the second those of the reply: a string
  // each way.
  interface->addSelector("ping:reply:", {RZClass::string()}, {{RZClass::string()}});
  direct->setRemoteObjectInterface(interface.get());
  direct->resume();
  std::string answer = "no reply";
  direct->synchronousRemoteObjectProxyWithErrorHandler([](const RZError*) {}, std::chrono::seconds(10))
      ->call("ping:reply:", {Ref<const kr::Object>(rz::object(kr::makeString("hi").get()))},
             [&](RZDWQArguments reply) {
               const kr::Object* text = reply.empty() ? nullptr : reply[0].get();
               if (text && text->typeID() == KRStringGetTypeID()) answer = kr::utf8(rz::handle<KRStringRef>(text));
             });
  // The "pong " prefix is not added on this side, so the text shows that the plug-in's code ran.
  EXPECT_EQ(answer, "pong hi");
  direct->invalidate();
  connection->invalidate();
  manager->listener()->invalidate();
}

}  // namespace
