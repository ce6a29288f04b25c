// Plug-in proxies where bundle and application proxies hand them out: the
// bundle-proxy factories by identifier and URL (plug-ins and VPN plug-ins),
// an application's hookwellPlugins, and what a plug-in proxy takes from its
// containing bundle (team, personas), also across an archive; and the
// program's qbd left alone by the lookups in a scratch database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "PluginFixture.h"
#include "ProxyWorld.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"

namespace {

using namespace proxiestest;

// Adds two path helpers to the shared fixture. Each test first puts its records in the store with
// add or application, then calls serve, and only then asks for proxies; a new test should keep
// that order. Bundle and plug-in identifiers returned by those calls link records together and
// index the paths that the results are compared with.
class PluginBundleProxies : public Registered {
 protected:
  static kr::Ref<KRURLRef> folderURL(const std::string& path) {
    return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(path).get(), kKRURLPOSIXPathStyle, true));
  }
  // A null URL becomes "(none)", so a missing location shows up as a plain string mismatch. Other
  // paths go through weakly_canonical, which resolves symbolic links in the part that exists and
  // tolerates a missing tail. Expected paths must be put through the same call before comparing,
  // or a temporary directory reached through a link would differ in spelling only.
  static std::string pathOf(KRURLRef url) {
    if (!url) return "(none)";
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    return std::filesystem::weakly_canonical(text(path.get())).string();
  }
};

TEST_F(PluginBundleProxies, TheBundleFactoriesHandOutThePluginProxyOfARegisteredPlugin) {
  const QBPluginID unit = add({.identifier = "com.example.share.found"});
  serve();
  // The direct lookup is the reference value: the results of both bundle factories below must
  // equal it, whichever key found them.
  kr::Ref<const QBHookwellProxy> direct = QBHookwellProxy::hookwellProxyForIdentifier(str("com.example.share.found").get());
  ASSERT_TRUE(direct);

  kr::Ref<const QBBundleProxy> byIdentifier = QBBundleProxy::bundleProxyForIdentifier(str("com.example.share.found").get());
  ASSERT_TRUE(byIdentifier) << "a plug-in is found when no application or VPN plug-in is";
  // The factory's static return type is the general bundle proxy, so the checked cast is what
  // proves that a plug-in proxy came back.
  const auto* plugin = rz::cast<QBHookwellProxy>(byIdentifier.get());
  ASSERT_TRUE(plugin);
  EXPECT_EQ(text(plugin->bundleType()), "HookwellPlugin");
  EXPECT_TRUE(KREqual(plugin, direct.get()));
  EXPECT_EQ(pathOf(plugin->bundleURL()), std::filesystem::weakly_canonical(paths[unit]).string());

  kr::Ref<const RZError> error;
  kr::Ref<const QBBundleProxy> byURL = QBBundleProxy::bundleProxyForURL(folderURL(paths[unit]).get(), &error);
  ASSERT_TRUE(byURL) << "a plug-in is found by its location when no application is";
  EXPECT_TRUE(rz::cast<QBHookwellProxy>(byURL.get()));
  EXPECT_TRUE(KREqual(byURL.get(), direct.get()));

  EXPECT_FALSE(QBBundleProxy::bundleProxyForIdentifier(str("com.example.share.unknown").get()));
}

TEST_F(PluginBundleProxies, AVPNPluginBundleIsHandedOutAsAVPNPluginProxyOfItsBundle) {
  // The record is made with the application helper, but its bundle class is the VPN plug-in one.
  // That class must decide the proxy type, even though the bundle on disk has an .app name.
  const QBBundleID unit = application("com.example.vpn.real", {}, 0, kQBBundleClassVPNPlugin);
  ASSERT_NE(unit, 0u);
  serve();
  kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyForIdentifier(str("com.example.vpn.real").get());
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(rz::cast<QBVPNPluginProxy>(proxy.get()));
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.vpn.real");
  EXPECT_TRUE(proxy->foundBackingBundle());
  EXPECT_EQ(pathOf(proxy->bundleURL()),
            std::filesystem::weakly_canonical(dir.path() / "com.example.vpn.real.app").string());
  // The class's own factory must lead to the same location as the general one; paths are compared
  // here, not object identity.
  kr::Ref<const QBVPNPluginProxy> direct = QBVPNPluginProxy::VPNPluginProxyForIdentifier(str("com.example.vpn.real").get());
  ASSERT_TRUE(direct);
  EXPECT_EQ(pathOf(direct->bundleURL()), pathOf(proxy->bundleURL()));
}

TEST_F(PluginBundleProxies, AnApplicationsHookwellPluginsAreItsOwnPluginsProxies) {
  const QBBundleID host = application("com.example.host");
  // Both plug-ins name the host as parent but use different extension points, so the expected list
  // shows that the host's plug-ins are not narrowed to one point. The identifiers collected here
  // become the contents of the stored array.
  const std::vector<uint32_t> own = {add({.identifier = "com.example.share.first", .parent = host}),
                                     add({.identifier = "com.example.widget.second", .point = "com.example.widget",
                                          .parent = host})};
  // This plug-in has no parent and is left out of the host's array, so its name in the result
  // would mean that unrelated plug-ins leak in.
  add({.identifier = "com.example.share.elsewhere"});
  // The host lists its plug-ins, as registration writes them.
  OSStatus status = 0;
  const VXArrayID list = _VXArrayCreate(db.store(), own.data(), uint32_t(own.size()), &status);
  ASSERT_EQ(status, 0);
  // Only the plugins field of the host's record is overwritten, selected by its offset and the
  // size of the array identifier. The array has to exist first, since its identifier is the value
  // written.
  ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, host, offsetof(QBBundleData, plugins), sizeof list,
                                &list),
            0);
  serve();
  QBApplicationProxy::Ref app = QBApplicationProxy::applicationProxyForIdentifier(str("com.example.host").get());
  ASSERT_TRUE(app);
  kr::Ref<KRArrayRef> plugins = app->hookwellPlugins();
  ASSERT_TRUE(plugins);
  std::vector<std::string> names;
  for (KRIndex i = 0; i < KRArrayGetCount(plugins.get()); ++i) {
    const auto* plugin = rz::cast<QBHookwellProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(plugins.get(), i)));
    ASSERT_TRUE(plugin) << "element " << i << " is a plug-in proxy";
    names.push_back(text(plugin->originalIdentifier()));
  }
  // Sorting keeps the check independent of the order in which the proxies are returned; only
  // membership and count matter.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.example.share.first", "com.example.widget.second"}));
}

TEST_F(PluginBundleProxies, TeamAndPersonasAreTheContainingBundles) {
  // Team and flag bit 56 are set on the host alone. The hosted plug-in is added with neither, so
  // when it answers "TEAM123456" and true for the system persona, both must have come from its
  // container.
  const QBBundleID host = application("com.example.host", "TEAM123456", QBBundleFlags(1) << 56);
  add({.identifier = "com.example.share.hosted", .parent = host});
  add({.identifier = "com.example.share.loose"});
  serve();
  // A null team stands for a plug-in without a container: the row then expects no containing
  // bundle, the text "(none)" for the team and false for the system persona.
  struct Case {
    const char* identifier;
    const char* team;
    bool systemPersona;
  };
  for (const Case& c : {Case{"com.example.share.hosted", "TEAM123456", true}, Case{"com.example.share.loose", nullptr, false}}) {
    SCOPED_TRACE(c.identifier);
    kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForIdentifier(str(c.identifier).get());
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->containingBundle() != nullptr, c.team != nullptr);
    if (c.team) {
      EXPECT_TRUE(rz::cast<QBApplicationProxy>(proxy->containingBundle())) << "the host record's compatibility object";
    }
    EXPECT_EQ(text(proxy->teamID().get()), c.team ? c.team : "(none)");
    EXPECT_EQ(proxy->_usesSystemPersona(), c.systemPersona);
    kr::Ref<KRArrayRef> personas = proxy->_managedPersonas();
    ASSERT_TRUE(personas) << "a list, empty when nothing manages the bundle";
    EXPECT_EQ(KRArrayGetCount(personas.get()), 0);
    EXPECT_FALSE(proxy->_hasAssociatedPersonas());

    // Another process sees the same answers from the archive.
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(proxy.get(), true, &error);
    ASSERT_TRUE(data);
    // The decoded proxy is asked the same team and persona questions as the live one, so an
    // archive that kept only enough for equality would still fail here.
    kr::Ref<const kr::Object> back =
        RZKeyedUnarchiver::unarchivedObjectOfClass(QBHookwellProxy::staticClass(), data.get(), &error);
    const auto* decoded = rz::cast<QBHookwellProxy>(back.get());
    // The error is read only if one was set; otherwise the message prints 0.
    ASSERT_TRUE(decoded) << (error ? error->code() : 0);
    EXPECT_TRUE(KREqual(decoded, proxy.get()));
    EXPECT_EQ(text(decoded->teamID().get()), c.team ? c.team : "(none)");
    EXPECT_EQ(decoded->_usesSystemPersona(), c.systemPersona);
  }
}

// The fixture's scratch database, made and ended inside a test that looks
// at the program's qbd before and after it.
struct ScratchWorld : Registered {
  using Registered::application;
  using Registered::serve;
  void TestBody() override {}
};

// Every bundle unit of the database this process maps, with its identifier.
std::map<QBBundleID, std::string> mappedBundles() {
  _QBContextInvalidate();
  std::map<QBBundleID, std::string> bundles;
  QBContext context;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error)) {
    ADD_FAILURE() << "no context: " << proxytest::describe(error);
    return bundles;
  }
  _QBDatabase* db = context.db.get();
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    const QBBundleData* data = _QBBundleGet(db, unit);
    kr::Ref<KRStringRef> identifier =
        data ? kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier)) : nullptr;
    bundles[unit] = text(identifier.get());
  });
  _QBContextDestroy(&context);
  return bundles;
}

// A registration through the program's qbd leaves this process connected to
// its modify service. A lookup in a scratch database served after it finds
// the VPN plug-in's folder changed since its record was made, asks for the
// bundle to be registered again and, that failing, to be unregistered by its
// unit in the scratch store. Those requests belong to the scratch store: qbd
// must never get them, since there the same unit is another bundle (the
// platform's own).
TEST(PluginBundleProxiesBesideQbd, AScratchDatabasesLookupsLeaveQbdsBundlesAlone) {
  proxytest::ProxyWorld& world = proxytest::ProxyWorld::shared();
  ASSERT_TRUE(world.serving()) << "qbd did not start";
  ASSERT_NE(world.registerApplication(proxytest::AppSpec{.name = "BesideScratch"}), 0u);
  const std::map<QBBundleID, std::string> before = mappedBundles();
  ASSERT_FALSE(before.empty());

  std::optional<ScratchWorld> scratch(std::in_place);
  const QBBundleID unit = scratch->application("com.example.vpn.scratch", {}, 0, kQBBundleClassVPNPlugin);
  ASSERT_NE(unit, 0u);
  ASSERT_TRUE(before.contains(unit)) << "qbd has a bundle of its own at the scratch bundle's unit " << unit;
  scratch->serve();
  EXPECT_TRUE(QBBundleProxy::bundleProxyForIdentifier(str("com.example.vpn.scratch").get()));
  scratch.reset();

  EXPECT_EQ(mappedBundles(), before) << "qbd's bundles after the scratch database's lookups";
}

}  // namespace
