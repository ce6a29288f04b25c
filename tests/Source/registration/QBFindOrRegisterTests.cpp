// Find-or-register of bundle nodes: the class gate, the needs-registration
// criteria (with the clock and region replaced), the registration request
// and its trust decision, child items, the background and I/O-free forms,
// the enclosing bundle of an executable, registration warnings and the
// kinds of bundles that are never registered.
#include "Support/WaitUntil.h"
#include "Quaybell/registration/QBFindOrRegister.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURLResources.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBRegistrationWarning.h"
#include "Quaybell/registration/QBUnregisteredPersonality.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSMimic.h"
#include "filesystem/FSMimicSelector.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleNeedsRegistration.h"
#include "registration/QBFindOrRegister.h"
#include "registration/QBFindOrRegisterServices.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "tables/QBRegistrationServices.h"

#include "../base/BaseTestSupport.h"
#include "../tables/BundleFixtures.h"
#include "../tables/ScopedHooks.h"
#include "../tables/ScratchDatabase.h"

namespace {

using Quaybell::FindOrRegisterServices;
using Quaybell::RegistrationSecurityServices;

kr::Ref<KRURLRef> urlOf(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, directory));
}

std::string pathOf(KRURLRef url) {
  uint8_t buffer[1024] = {};
  return url && KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)
             ? std::string(reinterpret_cast<const char*>(buffer))
             : std::string();
}

kr::Ref<FSNode> nodeAt(const std::string& path) {
  return FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
}

std::vector<std::string> linesOf(const Log::CaptureSink& sink, const std::string& category) {
  std::vector<std::string> lines;
  for (const Log::CaptureSink::Entry& e : sink.entries())
    if (e.category == category) lines.push_back(e.text);
  return lines;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// One registration request as the dispatch received it.
struct Request {
  uint32_t version, action, options, bundleClass, containerUnit, bundleUnit, itemFlags;
  uint64_t inode;
  double modDate;
  std::string path;
  bool withBookmark, withInstallation, withChildOutputs;
};

// The dispatch, the clock and the region of the tests. The dispatch records
// each request and answers status; registrar (when set) stands for the
// daemon and gives the unit registered for the path; the child items are
// handed to a request that asks for them.
struct Fakes {
  static inline std::vector<Request> requests;
  static inline OSStatus status = 0;
  static inline std::function<uint32_t(const std::string&)> registrar;
  static inline kr::Ref<KRArrayRef> children;
  static inline uint8_t childrenTrusted = 0;
  static inline double now = 0;
  static inline bool china = false;

  static OSStatus dispatch(QBContext*, const QBRegistrationInfo* r, KRDataRef bookmark, KRURLRef url,
                           KRDictionaryRef installation, uint32_t* unitOut, kr::Ref<KRArrayRef>* childItemsOut,
                           uint8_t* childItemsTrustedOut) {
    requests.push_back({r->version, r->action, r->options, r->bundleClass, r->containerUnit, r->bundleUnit,
                        r->itemFlags, r->inoBundle, r->contentModDate, pathOf(url), bookmark != nullptr,
                        installation != nullptr, childItemsOut != nullptr});
    if (status) return status;
    *unitOut = registrar ? registrar(pathOf(url)) : 0;
    if (childItemsOut) *childItemsOut = children;
    if (childItemsTrustedOut) *childItemsTrustedOut = childrenTrusted;
    return 0;
  }
  static void reset() {
    requests.clear();
    status = 0;
    registrar = nullptr;
    children = nullptr;
    childrenTrusted = 0;
    now = 0;
    china = false;
  }
  static FindOrRegisterServices services() {
    FindOrRegisterServices s;
    s.dispatchRegistration = &dispatch;
    s.currentTime = [] { return now; };
    s.isRegionChina = [] { return china; };
    return s;
  }
};

// Quarantine as the tests set it: the paths that are quarantined, those
// whose record cannot be read, those whose quarantine is ignored, and the
// paths asked about.
struct Quarantine {
  static inline std::vector<std::string> quarantined, unreadable, ignored, asked;
  static inline kr::Ref<const kr::Object> signatureAnswer;

  static std::string pathOfNode(const FSNode* node) { return pathOf(node->URL()); }
  static bool listed(const std::vector<std::string>& list, const FSNode* node) {
    const std::string path = pathOfNode(node);
    for (const std::string& p : list)
      if (path.rfind(p, 0) == 0) return true;
    return false;
  }
  static RegistrationSecurityServices services() {
    RegistrationSecurityServices s;
    s._QBCopyNodeQuarantineProperties = [](const FSNode* node, Boolean* outQuarantined,
                                           kr::Ref<KRDictionaryRef>*) -> OSStatus {
      asked.push_back(pathOfNode(node));
      if (listed(unreadable, node)) return -36;
      *outQuarantined = listed(quarantined, node);
      return 0;
    };
    s._QBIgnoreQuarantine = [](const FSNode* node) -> Boolean { return listed(ignored, node); };
    s._QBServer_IsURLKnownTrusted = [](KRURLRef, kr::Ref<const RZError>*) { return signatureAnswer; };
    return s;
  }
  static void reset() {
    quarantined.clear();
    unreadable.clear();
    ignored.clear();
    asked.clear();
    signatureAnswer = nullptr;
  }
};

class FindOrRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::useOwnNotifyFolder();
    defaults->setServer(false);
    defaults->setHasServer(false);
    Fakes::reset();
    Quarantine::reset();
    std::filesystem::create_directories(folder / "Viewer.app");
    QBContainerData container{};
    ASSERT_TRUE(_QBContainerFindOrRegisterWithNode(&context, nodeAt(folder.path()).get(), 0, &containerUnit,
                                                   &container, nullptr, nullptr));
  }
  void TearDown() override {
    defaults->setServer(wasServer);
    defaults->setHasServer(hadServer);
    Fakes::reset();
    Quarantine::reset();
  }

  // The whole seconds of the item's content modification date.
  int32_t modTimeOf(const std::string& path) {
    double seconds = 0;
    EXPECT_TRUE(nodeAt(path)->getContentModificationDate(&seconds, nullptr)) << path;
    return static_cast<int32_t>(std::trunc(seconds));
  }
  // A complete application unit registered at the folder, up to date with
  // it: its bookmark, inode and modification time, revision 11, registered
  // long after its content last changed.
  QBBundleID addUnit(const std::string& path, const std::function<void(QBBundleData&)>& change = {}) {
    tablestest::BundleSpec spec;
    spec.path = path;
    spec.identifier = "com.example." + std::filesystem::path(path).stem().string();
    spec.container = containerUnit;
    spec.alternateNames = {};
    const QBBundleID unit = tablestest::BundleFactory(db).add(spec);
    EXPECT_NE(unit, 0u);
    QBBundleData data = *_QBBundleGet(db, unit);
    (void)_QBAliasRemove(db, data.base.bookmark);
    data.base.bookmark = _QBAliasAddURL(db, urlOf(path, true).get(), nullptr);
    struct stat facts {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0);
    data._inoBundle = facts.st_ino;
    data._mtime = modTimeOf(path);
    data.base.registrationTime = data._mtime + 1000;
    data.revision = kQBBundleDataRevision;
    if (change) change(data);
    rewrite(unit, data);
    return unit;
  }
  void rewrite(QBBundleID unit, const QBBundleData& data) {
    EXPECT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }

  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const bool wasServer = defaults->isServer();
  const bool hadServer = defaults->hasServer();
  qbtest::TemporaryFolder folder;
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  QBContainerID containerUnit = 0;
  qbtest::ScopedHooks<FindOrRegisterServices> fakes{Fakes::services()};
  qbtest::ScopedHooks<RegistrationSecurityServices> security{Quarantine::services()};
};

// The criteria of _QBBundleNeedsRegistration in their order, each with the
// options that switch it, its edges and its log line.
TEST_F(FindOrRegister, TheNeedsRegistrationCriteria) {
  const std::string app = folder / "Viewer.app";
  const std::string twin = folder / "Twin.app";  // another folder with the same modification time
  std::filesystem::create_directories(twin);
  std::filesystem::last_write_time(twin, std::filesystem::last_write_time(app));
  const QBBundleID unit = addUnit(app);
  const QBBundleData upToDate = *_QBBundleGet(db, unit);
  const int32_t registered = upToDate.base.registrationTime;
  struct stat facts {};
  ASSERT_EQ(::stat(app.c_str(), &facts), 0);

  enum NodeKind { kNone, kApp, kTwin, kGone };
  const struct Case {
    const char* name;
    std::function<void(QBBundleData&)> change;
    uint32_t options;
    NodeKind node;
    double secondsSinceRegistration;
    bool china;
    bool needs;
    const char* logged;  // the needs-reg line, none when nothing is logged
  } cases[] = {
      {"up to date", {}, 0, kApp, 100, false, false, nullptr},
      {"up to date, without a node", {}, 0, kNone, 100, false, false, nullptr},
      {"the content changed", [](QBBundleData& d) { d._mtime -= 7; }, 0, kApp, 100, false, true, "node has changed"},
      {"the node is gone", {}, 0, kGone, 100, false, true, "does not appear to exist anymore"},
      {"forced", {}, kQBRegisterForce, kApp, 100, false, true, "being forced to re-register"},
      {"region-aware, now China",
       [](QBBundleData& d) { d._plistContentFlags = kQBPlistContentIsRegionChangeAware; }, 0, kApp, 100, true, true,
       "due to region change to China"},
      {"region-aware China build, no longer China",
       [](QBBundleData& d) { d._plistContentFlags = kQBPlistContentIsRegionChangeAware | kQBPlistContentIsLocalizedForChina; },
       0, kApp, 100, false, true, "due to region change from China"},
      {"region-aware China build in China",
       [](QBBundleData& d) { d._plistContentFlags = kQBPlistContentIsRegionChangeAware | kQBPlistContentIsLocalizedForChina; },
       0, kApp, 100, true, false, nullptr},
      {"not region-aware, now China", {}, 0, kApp, 100, true, false, nullptr},
      {"incomplete, registered 3 s ago", [](QBBundleData& d) { d._bundleFlags |= kQBBundleFlagNoExecutable; }, 0,
       kApp, 3, false, false, nullptr},
      {"incomplete, registered 5 s ago", [](QBBundleData& d) { d._bundleFlags |= kQBBundleFlagNoExecutable; }, 0,
       kApp, 5, false, false, nullptr},
      {"incomplete, registered 6 s ago", [](QBBundleData& d) { d._bundleFlags |= kQBBundleFlagNoExecutable; }, 0,
       kApp, 6, false, true, "incomplete, flags = 0x200, retries = 0"},
      {"incomplete, retried 59 times",
       [](QBBundleData& d) {
         d._bundleFlags |= kQBBundleFlagNoExecutable;
         d.retries = 59;
       },
       0, kApp, 6, false, true, "retries = 59"},
      {"incomplete, retried 60 times",
       [](QBBundleData& d) {
         d._bundleFlags |= kQBBundleFlagNoExecutable;
         d.retries = 60;
       },
       0, kApp, 600, false, false, nullptr},
      {"incomplete, retried 60 times, asked through the public interface",
       [](QBBundleData& d) {
         d._bundleFlags |= kQBBundleFlagNoExecutable;
         d.retries = 60;
       },
       kQBRegisterPublicInterface, kApp, 0, false, true, "retries = 60"},
      {"incomplete placeholder",
       [](QBBundleData& d) { d._bundleFlags |= kQBBundleFlagNoExecutable | kQBBundleFlagPlaceholder; },
       kQBRegisterPublicInterface, kApp, 600, false, false, nullptr},
      {"launch-disabled, asked trusted", [](QBBundleData& d) { d._bundleFlags |= kQBBundleFlagLaunchDisabled; },
       kQBRegisterTrusted, kApp, 100, false, true, "is launch-disabled and needs to be set trusted"},
      {"launch-disabled, not asked trusted", [](QBBundleData& d) { d._bundleFlags |= kQBBundleFlagLaunchDisabled; }, 0,
       kApp, 100, false, false, nullptr},
      {"launch-disabled wrapped, asked trusted",
       [](QBBundleData& d) {
         d._bundleFlags |= kQBBundleFlagLaunchDisabled;
         d.moreFlags |= kQBBundleMoreFlagIsWrapped;
       },
       kQBRegisterTrusted, kApp, 100, false, false, nullptr},
      {"revision 10", [](QBBundleData& d) { d.revision = 10; }, 0, kApp, 100, false, true,
       "revision is 10, should be 11"},
      {"registered 299 s after the change, asked trusted",
       [](QBBundleData& d) { d.base.registrationTime = d._mtime + 299; }, kQBRegisterTrusted, kApp, 100, false, true,
       "reg time"},
      {"registered as the content changed, asked trusted", [](QBBundleData& d) { d.base.registrationTime = d._mtime; },
       kQBRegisterTrusted, kApp, 100, false, true, "reg time"},
      {"registered 300 s after the change, asked trusted",
       [](QBBundleData& d) { d.base.registrationTime = d._mtime + 300; }, kQBRegisterTrusted, kApp, 100, false, false,
       nullptr},
      {"registered before the change, asked trusted", [](QBBundleData& d) { d.base.registrationTime = d._mtime - 1; },
       kQBRegisterTrusted, kApp, 100, false, false, nullptr},
      {"registered 299 s after the change, not asked trusted",
       [](QBBundleData& d) { d.base.registrationTime = d._mtime + 299; }, 0, kApp, 100, false, false, nullptr},
      {"wrapper placeholder whose inode changed",
       [](QBBundleData& d) {
         d.moreFlags |= kQBBundleMoreFlagIsWrapper;
         d._bundleFlags |= kQBBundleFlagPlaceholder;
         d._inoBundle += 1;
       },
       0, kApp, 100, false, true, "inode number changed from"},
      {"wrapper whose inode changed, not a placeholder",
       [](QBBundleData& d) {
         d.moreFlags |= kQBBundleMoreFlagIsWrapper;
         d._inoBundle += 1;
       },
       0, kApp, 100, false, false, nullptr},
      {"asked trusted without a node", {}, kQBRegisterTrusted, kNone, 100, false, false,
       "kQBRegisterTrusted passed without a node. Expecting caller to check again with the node."},
      {"asked trusted at its node", {}, kQBRegisterTrusted, kApp, 100, false, false, nullptr},
      {"asked trusted at another node", {}, kQBRegisterTrusted, kTwin, 100, false, true, " != "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = upToDate;
    if (c.change) c.change(data);
    rewrite(unit, data);
    Fakes::now = registered + c.secondsSinceRegistration;
    Fakes::china = c.china;
    kr::Ref<FSNode> node = c.node == kApp    ? nodeAt(app)
                           : c.node == kTwin ? nodeAt(twin)
                           : c.node == kGone ? nodeAt(folder / "Gone.app")
                                             : nullptr;
    Log::CaptureSink sink;
    EXPECT_EQ(_QBBundleNeedsRegistration(&context, node.get(), c.options, unit, _QBBundleGet(db, unit)), c.needs);
    const std::vector<std::string> lines = linesOf(sink, "needs-reg");
    if (c.logged) {
      EXPECT_TRUE(anyContains(lines, c.logged)) << (lines.empty() ? "(nothing logged)" : lines.front());
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

// The node's date, truncated to whole seconds, against the recorded one;
// whether the node exists.
TEST_F(FindOrRegister, TheNodeHasChangedWhenItsDateDiffersOrCannotBeRead) {
  const std::string app = folder / "Viewer.app";
  // A modification time with a fraction of a second.
  std::filesystem::last_write_time(app, std::filesystem::last_write_time(app) + std::chrono::milliseconds(700));
  QBBundleData data{};
  data._mtime = modTimeOf(app);
  const struct {
    const char* name;
    std::string path;
    int32_t recordedOffset;
    bool changed, exists;
  } cases[] = {
      {"the same whole second", app, 0, false, true},
      {"one second earlier", app, -1, true, true},
      {"one second later", app, 1, true, true},
      {"no item", folder / "Gone.app", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData recorded = data;
    recorded._mtime += c.recordedOffset;
    Boolean exists = !c.exists;
    EXPECT_EQ(_QBNodeHasChanged(nodeAt(c.path).get(), nullptr, 7, &recorded, &exists), c.changed);
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(_QBNodeHasChanged(nodeAt(c.path).get(), nullptr, 7, &recorded, nullptr), c.changed);
  }
  // The tables reach the same test through their contract.
  Boolean exists = false;
  EXPECT_FALSE(Quaybell::registrationServices()._QBNodeHasChanged(nodeAt(app).get(), db, 7, &data, &exists));
  EXPECT_TRUE(exists);
}

// Only applications, the built-in types bundle, VPN plug-ins and the two
// placeholder kinds are looked up without kQBRegisterAnyClass; a class that
// does not pass is refused before any lookup or request.
TEST_F(FindOrRegister, TheClassGate) {
  std::filesystem::create_directories(folder / "Kit.framework");
  const struct {
    const char* name;
    const char* path;
    QBBundleClass bundleClass;  // 0: the node's own
    uint32_t options;
    OSStatus status;
    size_t requests;
    uint32_t requestedOptions;  // of the one request, when there is one
    QBBundleClass requestedClass;
  } cases[] = {
      {"a framework", "Kit.framework", 0, 0, kQBBundleClassNotRegisteredErr, 0, 0, 0},
      {"a framework of any class: its request is refused", "Kit.framework", 0, kQBRegisterAnyClass,
       kQBBundleClassNotRegisteredErr, 0, 0, 0},
      {"a preference pane named by the caller", "Viewer.app", kQBBundleClassPrefPane, 0,
       kQBBundleClassNotRegisteredErr, 0, 0, 0},
      {"an application named as the built-in types bundle", "Viewer.app", kQBBundleClassPellmark, 0, -36, 1,
       kQBRegisterAnyClass, kQBBundleClassApplication},
      {"an application", "Viewer.app", 0, 0, -36, 1, 0, kQBBundleClassApplication},
      {"an application asked for as a placeholder", "Viewer.app", 0, kQBRegisterPlaceholder, -36, 1,
       kQBRegisterPlaceholder, kQBBundleClassRemotePlaceholder},
      {"a VPN plug-in", "Viewer.app", kQBBundleClassVPNPlugin, 0, -36, 1, 0, kQBBundleClassApplication},
      {"a system placeholder", "Viewer.app", kQBBundleClassSystemPlaceholder, 0, -36, 1, 0,
       kQBBundleClassApplication},
      {"a remote placeholder", "Viewer.app", kQBBundleClassRemotePlaceholder, 0, -36, 1, 0,
       kQBBundleClassApplication},
  };
  Fakes::status = -36;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes::requests.clear();
    QBBundleID unit = 99;
    const QBBundleClass bundleClass = c.bundleClass;
    EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(folder / c.path).get(), c.bundleClass ? &bundleClass : nullptr,
                                          c.options, nullptr, &unit, nullptr),
              c.status);
    EXPECT_EQ(unit, 99u) << "a failure stores no unit";
    ASSERT_EQ(Fakes::requests.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(Fakes::requests[0].options & ~kQBRegisterTrusted, c.requestedOptions);
      EXPECT_EQ(Fakes::requests[0].bundleClass, c.requestedClass);
    }
  }
  EXPECT_EQ(_QBFindOrRegisterBundleNode(nullptr, nodeAt(folder / "Viewer.app").get(), nullptr, 0, nullptr, nullptr,
                                        nullptr),
            kQBParamErr);
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kQBParamErr);
}

// A unit that is up to date is the answer without a request; a missing or
// outdated one is registered with a request that describes the node, a unit
// that was not launch-disabled staying trusted; without the reinitialise
// option the data is read from the context as it stands.
TEST_F(FindOrRegister, FindsOrRegistersTheUnitAtTheNode) {
  const std::string app = folder / "Viewer.app";
  const kr::Ref<FSNode> node = nodeAt(app);
  QBBundleID current = 0;
  Fakes::registrar = [&](const std::string&) {
    if (current) {
      EXPECT_EQ(_QBBundleRemove(db, current, false), 0);
    }
    current = addUnit(app);
    return current;
  };
  struct stat facts {};
  ASSERT_EQ(::stat(app.c_str(), &facts), 0);

  // None registered: a request with every field.
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  ASSERT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0, nullptr, &unit, &data), 0);
  ASSERT_EQ(Fakes::requests.size(), 1u);
  const Request first = Fakes::requests[0];
  EXPECT_EQ(first.version, kQBRegistrationInfoVersion);
  EXPECT_EQ(first.action, kQBRegistrationActionRegisterBundle);
  EXPECT_EQ(first.bundleClass, kQBBundleClassApplication);
  EXPECT_EQ(first.containerUnit, containerUnit);
  EXPECT_EQ(first.bundleUnit, 0u);
  EXPECT_EQ(first.inode, uint64_t(facts.st_ino));
  EXPECT_EQ(static_cast<int32_t>(std::trunc(first.modDate)), modTimeOf(app));
  EXPECT_NE(first.itemFlags & kQBBundleItemIsContainer, 0u);
  EXPECT_TRUE(first.withBookmark);
  EXPECT_TRUE(first.withChildOutputs) << "a folder reports its child items";
  EXPECT_EQ(first.options & kQBRegisterTrusted, 0u);
  EXPECT_EQ(unit, current);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data, _QBBundleGet(db, current));

  // A folder's request carries the installation dictionary and asks for
  // child items; a bundle that is a single file is registered alone.
  qbtest::writeFixtureFile(folder / "Single.app", "x");
  kr::Ref<KRDictionaryRef> installation = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
  Fakes::status = -36;
  Fakes::requests.clear();
  for (const char* path : {"Viewer.app", "Single.app"})
    EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(folder / path).get(), nullptr, kQBRegisterForce,
                                          installation.get(), nullptr, nullptr),
              -36)
        << path;
  ASSERT_EQ(Fakes::requests.size(), 2u);
  EXPECT_TRUE(Fakes::requests[0].withInstallation && Fakes::requests[0].withChildOutputs);
  EXPECT_FALSE(Fakes::requests[1].withInstallation || Fakes::requests[1].withChildOutputs);
  Fakes::status = 0;

  // Up to date: found without a request.
  Fakes::requests.clear();
  unit = 0;
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0, nullptr, &unit, &data), 0);
  EXPECT_EQ(unit, current);
  EXPECT_TRUE(Fakes::requests.empty());

  // Outdated: registered again over the old unit, trusted unless it was
  // launch-disabled.
  for (const bool launchDisabled : {false, true}) {
    SCOPED_TRACE(launchDisabled ? "launch-disabled" : "trusted");
    QBBundleData outdated = *_QBBundleGet(db, current);
    outdated.revision = 10;
    outdated._bundleFlags = launchDisabled ? QBBundleFlags(kQBBundleFlagLaunchDisabled) : QBBundleFlags(0);
    rewrite(current, outdated);
    const QBBundleID old = current;
    Fakes::requests.clear();
    EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0, nullptr, &unit, &data), 0);
    ASSERT_EQ(Fakes::requests.size(), 1u);
    EXPECT_EQ(Fakes::requests[0].bundleUnit, old);
    EXPECT_EQ((Fakes::requests[0].options & kQBRegisterTrusted) != 0, !launchDisabled);
    EXPECT_EQ(unit, current);
  }

  // A unit the context cannot read yet (a client's store before it is
  // mapped again): without the reinitialise option it comes back without
  // data; with it, and no unit found at the node afterwards, -10814.
  QBBundleData outdated = *_QBBundleGet(db, current);
  outdated.revision = 10;
  rewrite(current, outdated);
  Fakes::registrar = [](const std::string&) { return 0x7ffffu; };
  Log::CaptureSink sink;
  data = reinterpret_cast<const QBBundleData*>(&facts);
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0, nullptr, &unit, &data), 0);
  EXPECT_EQ(unit, 0x7ffffu);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(anyContains(linesOf(sink, "default"), "Skipping check that bundleData"));
  ASSERT_EQ(_QBBundleRemove(db, current, false), 0);
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr,
                                        kQBRegisterReinitializeContext | kQBRegisterInProcess, nullptr, &unit, &data),
            kQBApplicationNotFoundErr);
  EXPECT_TRUE(anyContains(linesOf(sink, "registration"), "Couldn't refind bundle unit after registering 7ffff"));

  // A failed request is the result.
  Fakes::status = -54;
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0, nullptr, &unit, &data), -54);
}

// With the reinitialise option the data is read after the registration; a
// unit gone from the context but found again at the node with a newer
// sequence number replaces it.
TEST_F(FindOrRegister, TheReinitializedContextGivesTheRegisteredData) {
  const std::string app = folder / "Viewer.app";
  const kr::Ref<FSNode> node = nodeAt(app);
  const uint32_t options = kQBRegisterReinitializeContext | kQBRegisterInProcess;
  QBBundleID registered = 0;
  Fakes::registrar = [&](const std::string&) { return registered = addUnit(app); };
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  ASSERT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, options, nullptr, &unit, &data), 0);
  EXPECT_EQ(unit, registered);
  EXPECT_EQ(data, _QBBundleGet(db, registered));

  // The daemon answers a unit the context no longer has, but the node's
  // unit is newer than the one replaced.
  QBBundleData outdated = *_QBBundleGet(db, registered);
  outdated.revision = 10;
  outdated.sequenceNumber = 5;
  rewrite(registered, outdated);
  Fakes::registrar = [&](const std::string&) {
    QBBundleData newer = *_QBBundleGet(db, registered);
    newer.revision = kQBBundleDataRevision;
    newer.sequenceNumber = 6;
    rewrite(registered, newer);
    return 0x7ffffu;
  };
  Log::CaptureSink sink;
  ASSERT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, options, nullptr, &unit, &data), 0);
  EXPECT_EQ(unit, registered);
  EXPECT_EQ(data, _QBBundleGet(db, registered));
  EXPECT_TRUE(anyContains(linesOf(sink, "registration"), "couldn't find it, but did find bundle unit"));

  // Found again, but not newer: no data, -10814.
  outdated.sequenceNumber = 6;
  rewrite(registered, outdated);
  Fakes::registrar = [](const std::string&) { return 0x7ffffu; };
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, options, nullptr, &unit, &data),
            kQBApplicationNotFoundErr);
}

// The trust decision of the request: root-owned bundles on trusted paths
// become trusted without a quarantine test; a trusted request for a
// quarantined node loses its trust; kQBRegisterTrustDecided skips both; a
// quarantine that cannot be read fails the request; trust by signature is
// asked only of untrusted requests.
TEST_F(FindOrRegister, TheTrustDecisionOfTheRequest) {
  qbtest::ScopedEnvironment root({{"QB_ROOT", folder.path()}});
  std::filesystem::create_directories(folder / "Applications/Trusted.app");
  const std::string trusted = folder / "Applications/Trusted.app";
  const std::string app = folder / "Viewer.app";
  const bool asRoot = geteuid() == 0;
  const struct {
    const char* name;
    std::string path;
    uint32_t options;
    std::vector<std::string> quarantined, unreadable, ignored;
    kr::Ref<const kr::Object> signature;
    OSStatus status;
    bool trusted;
    bool askedQuarantine;
  } cases[] = {
      {"untrusted", app, 0, {}, {}, {}, nullptr, -36, false, false},
      {"a trusted path owned by root", trusted, 0, {trusted}, {}, {}, nullptr, -36, asRoot, false},
      {"asked trusted, not quarantined", app, kQBRegisterTrusted, {}, {}, {}, nullptr, -36, true, true},
      {"asked trusted, quarantined", app, kQBRegisterTrusted, {app}, {}, {}, nullptr, -36, false, true},
      {"asked trusted, quarantined but ignored", app, kQBRegisterTrusted, {app}, {}, {app}, nullptr, -36, true, false},
      {"asked trusted, quarantine unreadable", app, kQBRegisterTrusted, {}, {app}, {}, nullptr, -36, false, true},
      {"trust decided by the caller", app, kQBRegisterTrusted | kQBRegisterTrustDecided, {app}, {}, {}, nullptr, -36,
       true, false},
      {"trusted by signature", app, kQBRegisterAskSignatureTrust, {}, {}, {}, kr::Ref<const kr::Object>(rz::object(kKRBooleanTrue)),
       -36, true, false},
      {"not trusted by signature", app, kQBRegisterAskSignatureTrust, {}, {}, {},
       kr::Ref<const kr::Object>(rz::object(kKRBooleanFalse)), -36, false, false},
      {"no answer of trust by signature", app, kQBRegisterAskSignatureTrust, {}, {}, {}, nullptr, -36, false, false},
  };
  Fakes::status = -36;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes::requests.clear();
    Quarantine::reset();
    Quarantine::quarantined = c.quarantined;
    Quarantine::unreadable = c.unreadable;
    Quarantine::ignored = c.ignored;
    Quarantine::signatureAnswer = c.signature;
    // The daemon answers trust by signature itself.
    defaults->setServer((c.options & kQBRegisterAskSignatureTrust) != 0);
    Log::CaptureSink sink;
    const OSStatus status =
        _QBFindOrRegisterBundleNode(&context, nodeAt(c.path).get(), nullptr, c.options, nullptr, nullptr, nullptr);
    defaults->setServer(false);
    EXPECT_EQ(!Quarantine::asked.empty(), c.askedQuarantine);
    if (!c.unreadable.empty()) {
      EXPECT_EQ(status, -36);
      EXPECT_TRUE(Fakes::requests.empty()) << "no request without a quarantine state";
      continue;
    }
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(Fakes::requests.size(), 1u);
    EXPECT_EQ((Fakes::requests[0].options & kQBRegisterTrusted) != 0, c.trusted);
    if ((c.options & kQBRegisterAskSignatureTrust) && !c.signature) {
      EXPECT_TRUE(anyContains(linesOf(sink, "registration"), "was trusted"));
    }
  }
}

// The child items a folder's registration reports: each URL registered in
// order with its own request; trusted children keep their own quarantine
// test; an element that is not a URL fails alone; without the reinitialise
// option the last child's status is the result, with it the parent's.
TEST_F(FindOrRegister, ChildItemsAreRegisteredAfterTheirParent) {
  const std::string app = folder / "Viewer.app";
  const std::string helper = folder / "Viewer.app/Contents/Library/Helper.app";
  const std::string agent = folder / "Viewer.app/Contents/Library/Agent.app";
  std::filesystem::create_directories(helper);
  std::filesystem::create_directories(agent);
  QBBundleID parent = 0;
  Fakes::registrar = [&](const std::string& path) {
    const QBBundleID unit = path == app + "/" || path == app ? (parent = addUnit(app)) : 0x7fff0u;
    return unit;
  };
  kr::Ref<KRURLRef> helperURL = urlOf(helper, true), agentURL = urlOf(agent, true);
  const void* withBadElement[] = {helperURL.get(), KRSTR("not a URL"), agentURL.get()};
  const void* urlsOnly[] = {helperURL.get(), agentURL.get()};

  const struct {
    const char* name;
    bool trusted;
    bool badElement;  // the non-URL element in the middle
    bool quarantineHelper;
    uint32_t options;
    OSStatus status;
  } cases[] = {
      {"trusted children, one quarantined", true, false, true, 0, 0},
      {"untrusted children", false, false, true, 0, 0},
      {"a bad element in the middle is not the last", true, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (parent) {
      ASSERT_EQ(_QBBundleRemove(db, parent, false), 0);
    }
    parent = 0;
    Fakes::requests.clear();
    Quarantine::reset();
    if (c.quarantineHelper) Quarantine::quarantined = {helper};
    Fakes::children = kr::adopt(c.badElement ? KRArrayCreate(nullptr, withBadElement, 3, &kKRTypeArrayCallBacks)
                                             : KRArrayCreate(nullptr, urlsOnly, 2, &kKRTypeArrayCallBacks));
    Fakes::childrenTrusted = c.trusted;
    QBBundleID unit = 0;
    EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(app).get(), nullptr, c.options, nullptr, &unit, nullptr),
              c.status);
    EXPECT_EQ(unit, parent);
    ASSERT_EQ(Fakes::requests.size(), 3u) << "the parent and each child that is a URL";
    EXPECT_EQ(Fakes::requests[1].path.rfind(helper, 0), 0u);
    EXPECT_EQ(Fakes::requests[2].path.rfind(agent, 0), 0u);
    for (size_t i = 1; i < 3; ++i) {
      SCOPED_TRACE(Fakes::requests[i].path);
      const uint32_t options = Fakes::requests[i].options;
      EXPECT_EQ(Fakes::requests[i].containerUnit, containerUnit);
      EXPECT_EQ(options & kQBRegisterTrustDecided, c.trusted ? 0u : kQBRegisterTrustDecided);
      const bool quarantined = c.quarantineHelper && i == 1;
      EXPECT_EQ((options & kQBRegisterTrusted) != 0, c.trusted && !quarantined);
    }
    // Each trusted child had its own quarantine test; untrusted ones none.
    size_t childTests = 0;
    for (const std::string& asked : Quarantine::asked)
      if (asked.rfind(helper, 0) == 0 || asked.rfind(agent, 0) == 0) ++childTests;
    EXPECT_EQ(childTests, c.trusted ? 2u : 0u);
  }

  // The last child failing is the result without the reinitialise option;
  // the parent stays registered.
  ASSERT_EQ(_QBBundleRemove(db, parent, false), 0);
  Fakes::children = kr::adopt(KRArrayCreate(nullptr, withBadElement, 2, &kKRTypeArrayCallBacks));
  QBBundleID unit = 0;
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(app).get(), nullptr, 0, nullptr, &unit, nullptr), kQBParamErr);
  EXPECT_NE(_QBBundleGet(db, parent), nullptr);
  // With the reinitialise option the parent's registration decides.
  ASSERT_EQ(_QBBundleRemove(db, parent, false), 0);
  const QBBundleData* data = nullptr;
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(app).get(), nullptr,
                                        kQBRegisterReinitializeContext | kQBRegisterInProcess, nullptr, &unit, &data),
            0);
  EXPECT_EQ(unit, parent);
  EXPECT_EQ(data, _QBBundleGet(db, parent));
}

// With kQBRegisterExecutableForBundle the main executable of a bundle gives
// the enclosing bundle's unit with -10654; without it, the executable is
// refused by the class gate.
TEST_F(FindOrRegister, AnExecutableStandsForItsEnclosingBundle) {
  const std::string app = folder / "Tool.app";
  qbtest::BundleFixture bundle(app);
  bundle.info({{"KRBundleExecutable", qbtest::plistString("Tool")}, {"KRBundleIdentifier", qbtest::plistString("com.example.Tool")}});
  bundle.executable("Tool", "#!/bin/sh\n");
  const QBBundleID unit = addUnit(app);
  const std::string executable = (bundle.executables() / "Tool").string();
  QBBundleID found = 0;
  const QBBundleData* data = nullptr;
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(executable).get(), nullptr, kQBRegisterExecutableForBundle,
                                        nullptr, &found, &data),
            kQBFoundEnclosingBundleErr);
  EXPECT_EQ(found, unit);
  EXPECT_EQ(data, _QBBundleGet(db, unit));
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(executable).get(), nullptr, 0, nullptr, &found, &data),
            kQBBundleClassNotRegisteredErr);
  // A file that is no bundle's executable keeps the gate's answer.
  qbtest::writeFixtureFile(folder / "loose", "x");
  EXPECT_EQ(_QBFindOrRegisterBundleNode(&context, nodeAt(folder / "loose").get(), nullptr,
                                        kQBRegisterExecutableForBundle, nullptr, &found, &data),
            kQBBundleClassNotRegisteredErr);
  EXPECT_TRUE(Fakes::requests.empty());
}

// The I/O-free form only looks up a node that cannot do I/O (by its
// recorded path); a live node is found or registered.
TEST_F(FindOrRegister, TheFormWithoutIOOnlyLooksUp) {
  const std::string app = folder / "Viewer.app";
  Fakes::status = -36;
  kr::Ref<FSMimic> mimic = FSMimic::initWithURL(urlOf(app, true).get());
  mimic->setObjectValue(rz::object(kr::makeString(app).get()), FSNodeSelector::pathWithError);
  QBBundleID unit = 0;
  EXPECT_EQ(_QBFindOrFindOrRegisterBundleNode(&context, mimic.get(), nullptr, 0, nullptr, &unit, nullptr),
            kQBStoreMissingErr);
  EXPECT_TRUE(Fakes::requests.empty());
  const QBBundleID registered = addUnit(app, [](QBBundleData& d) { d.revision = 10; });
  EXPECT_EQ(_QBFindOrFindOrRegisterBundleNode(&context, mimic.get(), nullptr, 0, nullptr, &unit, nullptr), 0);
  EXPECT_EQ(unit, registered);
  EXPECT_TRUE(Fakes::requests.empty()) << "an outdated unit is the answer without I/O";
  EXPECT_EQ(_QBFindOrFindOrRegisterBundleNode(&context, nodeAt(app).get(), nullptr, 0, nullptr, &unit, nullptr), -36);
  EXPECT_EQ(Fakes::requests.size(), 1u);
}

// The background form queues the registration of a missing or outdated
// unit of a registered class and returns at once; nothing for an up-to-date
// unit or another class.
TEST_F(FindOrRegister, TheBackgroundFormQueuesWhatNeedsRegistration) {
  std::filesystem::create_directories(folder / "Kit.framework");
  std::filesystem::create_directories(folder / "Current.app");
  (void)addUnit(folder / "Current.app");
  static std::atomic<int> dispatched{0};
  dispatched = 0;
  FindOrRegisterServices counting = Fakes::services();
  counting.dispatchRegistration = [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRURLRef, KRDictionaryRef,
                                     uint32_t*, kr::Ref<KRArrayRef>*, uint8_t*) -> OSStatus {
    ++dispatched;
    return -36;
  };
  qbtest::ScopedHooks<FindOrRegisterServices> installed(counting);
  const QBBundleClass anyClass = kQBBundleClassFramework;
  _QBFindOrRegisterBundleNodeInBackground(&context, nodeAt(folder / "Kit.framework").get(), nullptr,
                                          kQBRegisterAnyClass);
  _QBFindOrRegisterBundleNodeInBackground(&context, nodeAt(folder / "Viewer.app").get(), &anyClass, 0);
  _QBFindOrRegisterBundleNodeInBackground(&context, nodeAt(folder / "Current.app").get(), nullptr, 0);
  _QBFindOrRegisterBundleNodeInBackground(&context, nullptr, nullptr, 0);
  // The one that needs registration: its own context of the default
  // domain, on the background queue.
  _QBFindOrRegisterBundleNodeInBackground(&context, nodeAt(folder / "Viewer.app").get(), nullptr, 0);
  EXPECT_TRUE(qbtest::waitUntil([] { return dispatched.load() != 0; }));
  // The background queue is serial: once a second request of the missing
  // unit has run, whatever the calls above queued has run before it.
  _QBFindOrRegisterBundleNodeInBackground(&context, nodeAt(folder / "Viewer.app").get(), nullptr, 0);
  EXPECT_TRUE(qbtest::waitUntil([] { return dispatched.load() >= 2; }));
  EXPECT_EQ(dispatched.load(), 2) << "only the unit that needs registration is queued";
}

// One header line per node, the warning lines under it.
TEST(RegistrationWarning, OneHeaderLinePerNode) {
  qbtest::TemporaryFolder folder;
  std::filesystem::create_directories(folder / "A.app");
  std::filesystem::create_directories(folder / "B.app");
  const kr::Ref<FSNode> a = nodeAt(folder / "A.app"), b = nodeAt(folder / "B.app");
  const kr::Ref<FSNode> aAgain = nodeAt(folder / "A.app");
  // The node of the process's previous warning may be another test's, and
  // a removed folder's file number can come back as A's: start from none.
  _QBRegistrationWarning(nullptr, nullptr);
  Log::setPrivateDataShown(true);
  Log::CaptureSink sink;
  _QBRegistrationWarning(a.get(), KRSTR("first"));
  _QBRegistrationWarning(aAgain.get(), KRSTR("second"));
  _QBRegistrationWarning(a.get(), nullptr);
  _QBRegistrationWarning(b.get(), KRSTR("third"));
  _QBRegistrationWarning(nullptr, KRSTR("fourth"));
  _QBRegistrationWarning(nullptr, KRSTR("fifth"));
  Log::setPrivateDataShown(false);
  const std::vector<std::string> expected = {
      "*** Registration warnings for " + folder / "A.app" + ":",
      "    first",
      "    second",
      "*** Registration warnings for " + folder / "B.app" + ":",
      "    third",
      "*** Registration warnings for <unknown>:",
      "    fourth",
      "    fifth",
  };
  const std::vector<std::string> lines = linesOf(sink, "default");
  EXPECT_EQ(lines, expected);
}

// Warnings of several threads for their own nodes: each warning line
// stands under its own node's header line.
TEST(RegistrationWarning, ThreadsKeepEachWarningUnderItsNodesHeader) {
  qbtest::TemporaryFolder folder;
  constexpr int kThreads = 4, kWarnings = 200;
  std::vector<kr::Ref<FSNode>> nodes;
  for (int t = 0; t < kThreads; ++t) {
    std::filesystem::create_directories(folder / ("T" + std::to_string(t) + ".app"));
    nodes.push_back(nodeAt(folder / ("T" + std::to_string(t) + ".app")));
  }
  Log::setPrivateDataShown(true);
  Log::CaptureSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWarnings; ++i)
        _QBRegistrationWarning(nodes[size_t(t)].get(), kr::makeString("T" + std::to_string(t)).get());
    });
  for (std::thread& thread : threads) thread.join();
  Log::setPrivateDataShown(false);
  std::string header;
  int lines = 0;
  for (const std::string& line : linesOf(sink, "default")) {
    if (line.rfind("*** ", 0) == 0) {
      header = line;
      continue;
    }
    if (line.rfind("    T", 0) != 0) continue;
    ++lines;
    const std::string name = line.substr(4);
    ASSERT_NE(header.find("/" + name + ".app"), std::string::npos) << line << " under " << header;
  }
  EXPECT_EQ(lines, kThreads * kWarnings);
}

// The kinds that are never registered, by class, by extension and by node.
TEST(UnregisteredPersonality, ByClassExtensionAndNode) {
  for (QBBundleClass c = 0; c <= 17; ++c) {
    const bool expected = c == kQBBundleClassPrefPane || c == kQBBundleClassCannedSearch ||
                          c == kQBBundleClassDWQService || c == kQBBundleClassDriverOrSystemExtension;
    EXPECT_EQ(_QBBundleClassHasUnregisteredPersonality(c), expected) << c;
  }
  qbtest::TemporaryFolder folder;
  std::filesystem::create_directories(folder / "Pane.prefpane");
  std::filesystem::create_directories(folder / "Viewer.app");
  std::filesystem::create_directories(folder / "Names.localized");
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  const QBBundleClass application = kQBBundleClassApplication, service = kQBBundleClassDWQService;
  const kr::Ref<FSNode> pane = nodeAt(folder / "Pane.prefpane"), app = nodeAt(folder / "Viewer.app");
  const struct {
    const char* name;
    const FSNode* node;
    KRStringRef extension;
    const QBBundleClass* bundleClass;
    bool expected;
  } cases[] = {
      {"a preference pane's node", pane.get(), nullptr, nullptr, true},
      {"an application's node", app.get(), nullptr, nullptr, false},
      {"the class named wins over the node", pane.get(), nullptr, &application, false},
      {"the class named wins over the extension", app.get(), KRSTR("prefpane"), &service, true},
      {"the extension wins over the node", app.get(), KRSTR("cannedsearch"), nullptr, true},
      {"an extension of a registered class", pane.get(), KRSTR("app"), nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_QBBundleNodeHasUnregisteredPersonality(&context, c.node, c.extension, c.bundleClass), c.expected)
        << c.name;
  // A node of no class: its cached type, else its evaluated type (none in a
  // database without types).
  const kr::Ref<FSNode> names = nodeAt(folder / "Names.localized");
  EXPECT_FALSE(_QBBundleNodeHasUnregisteredPersonality(&context, names.get(), KRSTR("localized"), nullptr));
  names->setTemporaryResourceValue(KRSTR("com.orvane.localizable-name-bundle"), kKRURLTypeIdentifierKey);
  EXPECT_TRUE(_QBBundleNodeHasUnregisteredPersonality(&context, names.get(), KRSTR("localized"), nullptr));
}

// The database's cleaning registers the built-in types bundle through
// find-or-register, in the database being cleaned, with the options it
// names (the class of the bundle adds kQBRegisterAnyClass).
TEST_F(FindOrRegister, CleaningRegistersABundleAtItsPlatformPath) {
  qbtest::ScopedEnvironment root({{"QB_ROOT", folder.path()}});
  const std::string pellmark = folder / "System/Library/Stratabase/Pellmark.bundle";
  std::filesystem::create_directories(pellmark);
  const auto hook = Quaybell::Database::cleaningHooks().registerBundlePath;
  ASSERT_TRUE(hook);
  QBBundleID registered = 0;
  Fakes::registrar = [&](const std::string& path) {
    EXPECT_EQ(path.rfind(pellmark, 0), 0u) << path;
    return registered = addUnit(pellmark, [](QBBundleData& d) { d._clas = kQBBundleClassPellmark; });
  };
  EXPECT_EQ(hook(db, KRSTR("/System/Library/Stratabase/Pellmark.bundle"), 0x11000000), 0);
  ASSERT_EQ(Fakes::requests.size(), 1u);
  EXPECT_EQ(Fakes::requests[0].bundleClass, kQBBundleClassPellmark);
  EXPECT_EQ(Fakes::requests[0].options & 0x11000000u, 0x11000000u);
  EXPECT_NE(_QBBundleGet(db, registered), nullptr);
  // Registered and current: nothing more is asked.
  EXPECT_EQ(hook(db, KRSTR("/System/Library/Stratabase/Pellmark.bundle"), 0x11000000), 0);
  EXPECT_EQ(Fakes::requests.size(), 1u);
  // A bundle that is not there gives its failure.
  EXPECT_NE(hook(db, KRSTR("/System/Library/Stratabase/Missing.bundle"), 0x11000000), 0);
}

}  // namespace
