// Handler search over a served scratch database with a small table of
// running applications: which application takes each item (roles, a named
// application, sandboxed launchers), which running copy is preferred (by
// version), universal links for a lone web URL, and when a failure is
// reported to the user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/open/QBOpenConfiguration.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "open/QBAppLinkServices.h"
#include "open/QBHandlerSearch.h"
#include "open/QBOpenRoutingCalls.h"

namespace {

using namespace Quaybell::Open;

kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

kr::Ref<KRURLRef> fileURL(const std::filesystem::path& path, bool directory = false) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle,
                                                 directory));
}

// A running application as the fake session knows it.
struct RunningApp {
  std::string identifier;  // lower case, as the session matches it
  std::string path;        // its bundle
  const char* version;     // "KRBundleVersion", or none
  uint32_t low;            // its serial number (0, low)
};

// The fake session: the running applications, what was asked of it, and
// the current application's bundle identifier.
struct FakeSession {
  static inline std::vector<RunningApp> apps;
  static inline std::vector<std::vector<std::pair<std::string, std::string>>> queries;
  static inline const char* currentIdentifier = nullptr;

  static const RunningApp* find(QBASNRef asn) {
    uint32_t high = 0, low = 0;
    if (!_QBASNExtractHighAndLowParts(asn, &high, &low)) return nullptr;
    for (const RunningApp& a : apps)
      if (a.low == low) return &a;
    return nullptr;
  }
  static KRArrayRef copyMatching(uint32_t count, const void** keys, const void** values) {
    std::vector<std::pair<std::string, std::string>> query;
    for (uint32_t i = 0; i < count; ++i)
      query.emplace_back(kr::utf8(static_cast<KRStringRef>(keys[i])), kr::utf8(static_cast<KRStringRef>(values[i])));
    queries.push_back(query);
    const kr::Ref<KRMutableArrayRef> found = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const RunningApp& a : apps) {
      if (query.size() != 1 || query[0].first != "BundleIdentifierLowerCase" || query[0].second != a.identifier)
        continue;
      KRArrayAppendValue(found.get(), kr::adopt(_QBASNCreate(nullptr, 0, a.low)).get());
    }
    return KRArrayGetCount(found.get()) ? static_cast<KRArrayRef>(KRRetain(found.get())) : nullptr;
  }
  static KRTypeRef copyInformationItem(QBASNRef asn, KRStringRef key) {
    const std::string k(kr::utf8(key));
    if (k == "KRBundleIdentifier" && asn == _QBGetCurrentApplicationASN())
      return currentIdentifier ? KRStringCreateWithCString(nullptr, currentIdentifier, kKRStringEncodingUTF8) : nullptr;
    const RunningApp* a = find(asn);
    if (k == "KRBundleVersion" && a && a->version)
      return KRStringCreateWithCString(nullptr, a->version, kKRStringEncodingUTF8);
    return nullptr;
  }
  static OSStatus copyNode(QBASNRef asn, kr::Ref<FSNode>* out) {
    const RunningApp* a = find(asn);
    if (!a) return -600;
    kr::Ref<const RZError> error;
    *out = FSNode::alloc()->initWithURL(fileURL(a->path, true).get(), 0, &error);
    return *out ? 0 : -43;
  }
};
constexpr RunningApplicationLookups kFakeSession{&FakeSession::copyMatching, &FakeSession::copyInformationItem,
                                                 &FakeSession::copyNode};

// The links the fake link plug-in finds, and the records they target.
struct FakeLinks {
  static inline std::vector<kr::Ref<QBAppLink>> links;
  static inline int lookups = 0;
};

class FakeLinkPlugIn final : public _QBAppLinkPlugIn {
 public:
  kr::Ref<KRArrayRef> appLinksWithContext(QBContext*, kr::Ref<const RZError>*) override {
    ++FakeLinks::lookups;
    std::vector<const void*> values;
    for (const auto& link : FakeLinks::links) values.push_back(link.get());
    return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
  }
};

Quaybell::AppLinkServices fakeLinkServices() {
  Quaybell::AppLinkServices services;
  services.plugInClasses = [] {
    return std::vector<_QBAppLinkPlugIn::PlugInClass>{
        {"FakeLinkPlugIn", [] { return kr::Ref<_QBAppLinkPlugIn>::adopt(new FakeLinkPlugIn); }}};
  };
  return services;
}

class DisabledLink final : public QBAppLink {
 public:
  bool isEnabled() const override { return false; }
};

// Bundles without identifier, by creator and type, and the session query
// their running copies are looked for with (none: no query).
struct CreatorCase {
  const char* name;
  uint32_t creator, type;
  std::vector<std::pair<std::string, std::string>> query;
};
const CreatorCase kCreatorCases[] = {
    {"creator and type", OV_FOURCC('V', 'I', 'E', 'W'), OV_FOURCC('A', 'P', 'P', 'L'),
     {{"KRBundleSignature", "VIEW"}, {"KRBundlePackageType", "APPL"}}},
    {"creator only", OV_FOURCC('V', 'I', 'E', 'W'), OV_FOURCC('?', '?', '?', '?'), {{"KRBundleSignature", "VIEW"}}},
    {"no usable creator", OV_FOURCC('?', '?', '?', '?'), OV_FOURCC('A', 'P', 'P', 'L'), {}},
    {"no creator at all", 0, 0, {}},
};

// What the error reporting collected.
struct Reported {
  std::vector<std::pair<OSStatus, OVEventID>> dicts;  // made: status, action
  std::vector<std::string> items;                     // added: "doc" or "url"
};

class HandlerSearch : public testing::Test {
 protected:
  void SetUp() override {
    const tablestest::BundleFactory factory(db);
    const QBContainerID container = factory.mountedRootContainer();
    auto add = [&](const std::string& identifier, const std::string& name, std::vector<std::string> extensions,
                   std::vector<std::string> schemes) {
      tablestest::BundleSpec spec;
      spec.identifier = identifier;
      spec.name = name;
      spec.path = (apps.path() / (name + ".app")).string();
      spec.alternateNames = {};
      spec.extensions = std::move(extensions);
      spec.schemes = std::move(schemes);
      spec.container = container;
      std::filesystem::create_directory(spec.path);
      return placed(factory.add(spec), spec.path);
    };
    viewer = add("com.example.Viewer", "Viewer", {"view"}, {"viewer"});
    viewerOld = add("com.example.Viewer", "ViewerOld", {"view"}, {"viewer"});
    other = add("com.example.Other", "Other", {"other"}, {"other"});
    ASSERT_TRUE(viewer && viewerOld && other);
    // Other may receive the referrer URL of a universal link.
    {
      const kr::Ref<KRMutableDictionaryRef> entitlements = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      KRDictionarySetValue(entitlements.get(), KRSTR("com.orvane.quaybell.receivereferrerrurl"), kKRBooleanTrue);
      QBBundleData data = *_QBBundleGet(db, other);
      data.base.entitlements = _QBPlistAdd(db, entitlements.get());
      ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, other, 0, sizeof data, &data), 0);
    }
    for (const CreatorCase& c : kCreatorCases) {
      tablestest::BundleSpec spec;
      spec.identifier = "";
      spec.path = (apps.path() / (std::string(c.name) + ".app")).string();
      spec.extensions = {};
      spec.schemes = {};
      spec.withService = false;
      spec.container = container;
      const QBBundleID unit = factory.add(spec);
      ASSERT_NE(unit, 0u);
      QBBundleData data = *_QBBundleGet(db, unit);
      data._hfsCreator = c.creator;
      data._hfsType = c.type;
      ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
      creatorBundles.push_back(unit);
    }
    served.start(db);
    kr::Ref<const RZError> error;
    ASSERT_TRUE(_QBContextInitReturningError(&state.context, &error));
    state.handlers = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
    state.handlerAppNodes = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
    state.launcherOptions = _QBLauncherOptions::initWithSelf();
    state.roleMask = 14;
    state.appParams.version = 1;
    FakeSession::apps.clear();
    FakeSession::queries.clear();
    FakeSession::currentIdentifier = nullptr;
    previousLookups = setRunningApplicationLookups(&kFakeSession);
    RoutingCalls calls;
    installRequestPathCalls(calls);
    calls.errorStatusIsDisplayedToUser = [](OSStatus status, const RZError*) { return status != -10699; };
    calls.createErrorDict = [this](QBContext*, OSStatus status, OVEventID action, const FSNode*, QBBundleID) {
      reported.dicts.emplace_back(status, action);
      return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                 &kKRTypeDictionaryValueCallBacks));
    };
    calls.errorDictAddItem = [this](KRMutableDictionaryRef, const FSNode* document, KRURLRef) {
      reported.items.emplace_back(document ? "doc" : "url");
    };
    setRoutingCalls(std::move(calls));
  }
  void TearDown() override {
    setRoutingCalls({});
    setRunningApplicationLookups(&previousLookups);
    _QBContextDestroy(&state.context);
  }

  // The unit, recorded with its folder's file identifier, so that the
  // folder's node finds it.
  QBBundleID placed(QBBundleID unit, const std::string& path) {
    const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(fileURL(path, true).get(), 0, nullptr);
    uint64_t volume = 0, inode = 0;
    if (!unit || !node || !node->getVolumeIdentifier(&volume, nullptr) || !node->getFileIdentifier(&inode, nullptr))
      return 0;
    QBBundleData data = *_QBBundleGet(db, unit);
    _QBContainerSetMounted(db, data.base.container, volume);
    (void)_QBAliasRemove(db, data.base.bookmark);
    data.base.bookmark = _QBAliasAddURL(db, fileURL(path, true).get(), nullptr);
    data._inoBundle = inode;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) data._mtime = int32_t(st.st_mtime - 978307200);  // seconds since 2001
    if (!data.base.bookmark) return 0;
    return _VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data) == 0 ? unit : 0;
  }

  // Empties the groups and names the application (0: none).
  void reset(QBBundleID named) {
    resetGroups();
    state.appBundleID = 0;
    state.appNode = nullptr;
    if (named) nameApplication(named);
  }

  // Sets the items: file names (made in the documents folder), "/Name.app"
  // (a bundle folder of the applications folder) or URLs.
  void items(std::initializer_list<std::string> texts) {
    state.nodes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    state.urls = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const std::string& t : texts) {
      if (t.find(':') != std::string::npos) {
        KRArrayAppendValue(state.nodes.get(), kKRNull);
        KRArrayAppendValue(state.urls.get(), url(t).get());
        continue;
      }
      const bool bundle = t[0] == '/';
      const std::filesystem::path p = bundle ? apps.path() / t.substr(1) : docs.path() / t;
      if (!std::filesystem::exists(p)) std::ofstream(p) << "x";
      kr::Ref<const RZError> error;
      const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(fileURL(p, bundle).get(), 0, &error);
      ASSERT_TRUE(node) << t;
      KRArrayAppendValue(state.nodes.get(), node.get());
      KRArrayAppendValue(state.urls.get(), node->URL());
    }
  }

  void nameApplication(QBBundleID unit) {
    state.appBundleID = unit;
    kr::Ref<const RZError> error;
    const QBBundleData* data = _QBBundleGet(state.context.db.get(), unit);
    ASSERT_TRUE(data);
    state.appNode = nullptr;
    ASSERT_EQ(_QBBundleCopyNode(state.context.db.get(), unit, 0, false, &state.appNode), 0);
  }

  // The handler groups: unit → entries.
  std::vector<std::pair<QBBundleID, std::vector<intptr_t>>> groups() const {
    std::vector<std::pair<QBBundleID, std::vector<intptr_t>>> out;
    KRDictionaryApplyBlock(state.handlers.get(), [&](const void* key, const void* value) {
      std::vector<intptr_t> entries;
      const auto array = static_cast<KRArrayRef>(value);
      for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
        entries.push_back(intptr_t(KRArrayGetValueAtIndex(array, i)));
      out.emplace_back(QBBundleID(uintptr_t(key)), entries);
      return true;
    });
    return out;
  }
  void resetGroups() {
    KRDictionaryRemoveAllValues(state.handlers.get());
    KRDictionaryRemoveAllValues(state.handlerAppNodes.get());
    state.errorDict = nullptr;
    reported = {};
  }

  testsupport::TempDir apps, docs;
  tablestest::ScratchDatabase db;
  nodeextras::ServedDatabase served;
  QBOpenState state;
  QBBundleID viewer = 0, viewerOld = 0, other = 0;
  std::vector<QBBundleID> creatorBundles;
  RunningApplicationLookups previousLookups{};
  Reported reported;
};

// Which application takes an item, by the item, a named application and
// what the launcher may do. An application passed as an item with no
// application named opens itself: its entry is marked and its node kept.
TEST_F(HandlerSearch, TheHandlerOfEachItem) {
  std::filesystem::create_directory(apps.path() / "Fresh.app");
  struct Case {
    const char* name;
    std::string item;
    int named;  // 0 none, 1 Viewer, 2 Other
    bool anyHandler;
    OSStatus status;
    int handler;  // 1 Viewer (either copy), 2 Other
    bool itself;  // the item is the application
  };
  const Case cases[] = {
      {"a document, its claiming application", "a.view", 0, false, 0, 1, false},
      {"a URL, by its scheme", "viewer:item", 0, false, 0, 1, false},
      {"the named application that claims it", "b.other", 2, false, 0, 2, false},
      {"nothing claims it: the evaluator's status", "c.unknown", 0, false, -10814, 0, false},
      {"a named application that does not claim it, forced", "d.view", 2, true, 0, 2, false},
      {"a named application that does not claim it", "e.view", 2, false, -10820, 0, false},
      {"a URL the named application does not claim", "viewer:x", 2, false, -10820, 0, false},
      {"an application item", "/Other.app", 0, false, 0, 2, true},
      {"an application item that cannot be registered", "/Fresh.app", 0, false, -10827, 0, true},
      {"an application item with an application named", "/Other.app", 1, false, -10820, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.named == 0 ? 0 : c.named == 1 ? viewer : other);
    state.allowOpenWithAnyHandler = c.anyHandler;
    items({c.item});
    EXPECT_EQ(_QBFindHandler(&state, 0), c.status);
    const auto g = groups();
    if (c.status != 0) {
      EXPECT_TRUE(g.empty());
      continue;
    }
    ASSERT_EQ(g.size(), 1u);
    if (c.handler == 1)
      EXPECT_TRUE(g[0].first == viewer || g[0].first == viewerOld);
    else
      EXPECT_EQ(g[0].first, other);
    ASSERT_EQ(g[0].second.size(), 1u);
    EXPECT_EQ(uintptr_t(g[0].second[0]), c.itself ? kQBOpenStateApplicationEntry : 0u);
    const void* kept = KRDictionaryGetValue(state.handlerAppNodes.get(), reinterpret_cast<const void*>(uintptr_t(g[0].first)));
    EXPECT_EQ(kept, c.itself ? KRArrayGetValueAtIndex(state.nodes.get(), 0) : nullptr);
  }
}

// Items of one handler share its group, index by index; an application
// item is marked and its node kept; a launch without items makes an empty
// group.
TEST_F(HandlerSearch, GroupingByHandler) {
  items({"a.view", "b.other", "c.view"});
  for (KRIndex i = 0; i < 3; ++i) EXPECT_EQ(_QBFindHandler(&state, i), 0);
  QBBundleID viewerUnit = 0;
  for (const auto& [unit, entries] : groups()) {
    if (unit == other) {
      EXPECT_EQ(entries, std::vector<intptr_t>{1});
    } else {
      viewerUnit = unit;
      EXPECT_EQ(entries, (std::vector<intptr_t>{0, 2}));
    }
  }
  EXPECT_NE(viewerUnit, 0u);
  EXPECT_EQ(KRDictionaryGetCount(state.handlerAppNodes.get()), 0);

  resetGroups();
  kr::Ref<FSNode> appNode;
  ASSERT_EQ(_QBBundleCopyNode(state.context.db.get(), other, 0, false, &appNode), 0);
  const QBBinding binding{other, _QBBundleGet(state.context.db.get(), other)};
  EXPECT_EQ(_QBAddHandlerToOpenState(&state, -1, true, appNode.get(), binding), 0);
  EXPECT_EQ(_QBAddHandlerToOpenState(&state, 4, true, appNode.get(), binding), 0);
  const auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(g[0].second.size(), 1u);
  EXPECT_LT(g[0].second[0], 0);  // read as signed: an application entry
  EXPECT_EQ(uintptr_t(g[0].second[0]) & ~kQBOpenStateApplicationEntry, 4u);
  EXPECT_EQ(KRDictionaryGetValue(state.handlerAppNodes.get(), reinterpret_cast<const void*>(uintptr_t(other))),
            appNode.get());
}

// The running copy of the handler that takes the item, newest version
// first, and when the search looks for one at all.
TEST_F(HandlerSearch, RunningCopiesByVersion) {
  const std::string viewerPath = (apps.path() / "Viewer.app").string();
  const std::string oldPath = (apps.path() / "ViewerOld.app").string();
  struct Case {
    const char* name;
    std::vector<RunningApp> running;
    uint8_t preferRunning;
    QBLaunchFlags flags;
    int named;               // 0 none, 1 Other (which may open anything)
    QBBundleID* expected;    // the handler; null: whatever the binding gave
    size_t queries;
  };
  const Case cases[] = {
      {"10.1 before 2.0", {{"com.example.viewer", oldPath, "2.0", 11}, {"com.example.viewer", viewerPath, "10.1", 12}},
       0, 0, 0, &viewer, 1},
      {"versions swapped", {{"com.example.viewer", oldPath, "10.1", 11}, {"com.example.viewer", viewerPath, "2.0", 12}},
       0, 0, 0, &viewerOld, 1},
      {"a copy without a version sorts last",
       {{"com.example.viewer", viewerPath, nullptr, 11}, {"com.example.viewer", oldPath, "1.0", 12}}, 0, 0, 0,
       &viewerOld, 1},
      {"one copy", {{"com.example.viewer", oldPath, nullptr, 11}}, 0, 0, 0, &viewerOld, 1},
      {"a new instance is asked for", {{"com.example.viewer", oldPath, "9", 11}}, 0, kQBLaunchNewInstance, 0, nullptr,
       0},
      {"a new instance, but running ones preferred", {{"com.example.viewer", oldPath, "9", 11}}, 1,
       kQBLaunchNewInstance, 0, &viewerOld, 1},
      {"none runs", {}, 0, 0, 0, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGroups();
    FakeSession::apps = c.running;
    FakeSession::queries.clear();
    state.appParams.flags = c.flags;
    state.options = _QBOpen2Options::init();
    state.options->setPreferRunningInstance(c.preferRunning);
    items({"a.view"});
    ASSERT_EQ(_QBFindHandler(&state, 0), 0);
    const auto g = groups();
    ASSERT_EQ(g.size(), 1u);
    if (c.expected) {
      EXPECT_EQ(g[0].first, *c.expected);
    }
    EXPECT_EQ(FakeSession::queries.size(), c.queries);
    if (!FakeSession::queries.empty()) {
      ASSERT_EQ(FakeSession::queries[0].size(), 1u);
      EXPECT_EQ(FakeSession::queries[0][0].first, "BundleIdentifierLowerCase");
      EXPECT_EQ(FakeSession::queries[0][0].second, "com.example.viewer");
    }
  }
  state.appParams.flags = 0;

  // A named application: a running copy only when running ones are
  // preferred, also for an application that does not claim the item.
  for (uint8_t prefer : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(prefer));
    resetGroups();
    FakeSession::apps = {{"com.example.viewer", oldPath, "3", 11}};
    FakeSession::queries.clear();
    nameApplication(viewer);
    state.options = _QBOpen2Options::init();
    state.options->setPreferRunningInstance(prefer);
    items({"a.view"});
    ASSERT_EQ(_QBFindHandler(&state, 0), 0);
    const auto g = groups();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].first, prefer ? viewerOld : viewer);
    EXPECT_EQ(FakeSession::queries.size(), size_t(prefer));
  }
}

// A running copy that cannot take the item is passed over; bundles with no
// identifier match by creator and type, and not at all without a creator.
TEST_F(HandlerSearch, RunningEquivalents) {
  const std::string otherPath = (apps.path() / "Other.app").string();
  const std::string viewerPath = (apps.path() / "Viewer.app").string();
  // Other runs under Viewer's identifier but claims nothing of ".view".
  FakeSession::apps = {{"com.example.viewer", otherPath, "99", 11}, {"com.example.viewer", viewerPath, "1", 12}};
  QBBundleID found = 0;
  items({"a.view"});
  const auto* node = static_cast<const FSNode*>(KRArrayGetValueAtIndex(state.nodes.get(), 0));
  EXPECT_EQ(_QBFindBundleForProcessWithSameCreatorOrBundleID(&state.context, node, nullptr, 14, viewerOld, &found), 0);
  EXPECT_EQ(found, viewer);
  // No node and no URL: the newest copy.
  EXPECT_EQ(_QBFindBundleForProcessWithSameCreatorOrBundleID(&state.context, nullptr, nullptr, 14, viewerOld, &found),
            0);
  EXPECT_EQ(found, other);
  // Only a URL: the copy that takes its scheme.
  found = 0;
  EXPECT_EQ(_QBFindBundleForProcessWithSameCreatorOrBundleID(&state.context, nullptr, url("viewer:x").get(), 14,
                                                             viewerOld, &found),
            0);
  EXPECT_EQ(found, viewer);
  // No unit, no context.
  found = 7;
  EXPECT_EQ(_QBFindBundleForProcessWithSameCreatorOrBundleID(&state.context, nullptr, nullptr, 14, 999999, &found),
            -10814);
  EXPECT_EQ(_QBFindBundleForProcessWithSameCreatorOrBundleID(nullptr, nullptr, nullptr, 14, viewer, &found), -10814);
  EXPECT_EQ(found, 7u);

  // A bundle without identifier: its creator and type, or nothing.
  for (size_t i = 0; i < std::size(kCreatorCases); ++i) {
    const CreatorCase& c = kCreatorCases[i];
    SCOPED_TRACE(c.name);
    FakeSession::queries.clear();
    found = 0;
    EXPECT_EQ(_QBFindBundleForProcessWithSameCreatorOrBundleID(&state.context, nullptr, nullptr, 14,
                                                               creatorBundles[i], &found),
              -10814);  // the fake session matches identifiers only
    if (c.query.empty()) {
      EXPECT_TRUE(FakeSession::queries.empty());
    } else {
      ASSERT_EQ(FakeSession::queries.size(), 1u);
      EXPECT_EQ(FakeSession::queries[0], c.query);
    }
  }
}

// A sandboxed launcher needs read access to the document from its sandbox.
TEST_F(HandlerSearch, ASandboxedLauncherThatCannotReadTheDocument) {
  audit_token_t token = *state.launcherOptions->launcherAuditToken();
  token.val[7] += 1;  // another process: no sandbox access to anything
  state.launcherOptions->setAuditToken(token);
  state.launcherInSandbox = true;
  items({"a.view", "viewer:x"});
  EXPECT_EQ(_QBFindHandler(&state, 0), -54);
  EXPECT_EQ(_QBFindHandler(&state, 1), 0);  // a URL is not a place to read
}

// The failures that are shown to the user collect in one error dictionary,
// made for the first of them with its action.
TEST_F(HandlerSearch, FailuresForTheUser) {
  struct Case {
    const char* name;
    QBLaunchFlags flags;
    std::initializer_list<std::string> items;
    std::vector<std::pair<OSStatus, OVEventID>> dicts;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"not asked to show errors", 0, {"a.unknown"}, {}, {}},
      {"a document", kQBLaunchShowErrors, {"a.unknown", "nope:x"}, {{-10814, OV_FOURCC('o', 'd', 'o', 'c')}},
       {"doc", "url"}},
      {"a URL first", kQBLaunchShowErrors, {"nope:x", "a.unknown"}, {{-10814, OV_FOURCC('G', 'U', 'R', 'L')}},
       {"url", "doc"}},
      {"printing", kQBLaunchShowErrors | kQBLaunchPrintDocuments, {"a.unknown"},
       {{-10814, OV_FOURCC('p', 'd', 'o', 'c')}}, {"doc"}},
      {"an application item: its own dictionary, no item added", kQBLaunchShowErrors, {"/Fresh.app", "b.unknown"},
       {{-10827, OV_FOURCC('o', 'a', 'p', 'p')}}, {"doc"}},
  };
  std::filesystem::create_directory(apps.path() / "Fresh.app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGroups();
    state.appParams.flags = c.flags;
    items(c.items);
    for (KRIndex i = 0; i < KRIndex(c.items.size()); ++i) EXPECT_NE(_QBFindHandler(&state, i), 0);
    EXPECT_EQ(reported.dicts, c.dicts);
    EXPECT_EQ(reported.items, c.added);
  }
}

// The serial-number slot of each searched item is cleared first.
TEST_F(HandlerSearch, TheItemsSerialNumberSlotIsCleared) {
  QBLaunchPSN psns[2] = {{7, 7}, {8, 8}};
  state.outPSNs = psns;
  state.psnCount = 1;
  items({"a.view", "b.view"});
  EXPECT_EQ(_QBFindHandler(&state, 0), 0);
  EXPECT_EQ(_QBFindHandler(&state, 1), 0);
  EXPECT_EQ(psns[0].low, 0u);
  EXPECT_EQ(psns[1].low, 8u);  // beyond the caller's count
}

// Universal links: only for a lone web URL, never with URL overrides off,
// the first link when no application was named, else the named
// application's; a disabled link counts only for a named application.
TEST_F(HandlerSearch, UniversalLinks) {
  const qbtest::ScopedHooks<Quaybell::AppLinkServices> hooks(fakeLinkServices());
  kr::Ref<const RZError> error;
  const auto record = [&](QBBundleID unit) {
    return QBApplicationRecord::_initWithContext(&state.context, unit, nullptr, &error);
  };
  const kr::Ref<KRURLRef> web = url("https://www.example.com/page");
  auto link = [&](QBBundleID unit, bool enabled) {
    kr::Ref<QBAppLink> l = enabled ? QBAppLink::_appLinkWithURL(web.get(), record(unit).get())
                                   : kr::Ref<QBAppLink>::adopt(new DisabledLink);
    if (!enabled) {
      l->setURL(web.get());
      l->setTargetApplicationRecord(record(unit).get());
    }
    return l;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<QBBundleID*, bool>> links;  // unit, enabled
    const char* url;
    QBLaunchFlags flags;
    QBBundleID* named;
    QBBundleID* expected;  // null: no link
    int lookups;
    bool referrer = false;          // the options carry a referrer URL
    uint8_t mayReceiveReferrer = 0;  // what the state says of the target
  };
  const Case cases[] = {
      {"the first link", {{&other, true}, {&viewer, true}}, "https://www.example.com/page", 0, nullptr, &other, 1},
      {"the named application's link", {{&other, true}, {&viewer, true}}, "https://www.example.com/page", 0, &viewer,
       &viewer, 1},
      {"the named application has none", {{&other, true}}, "https://www.example.com/page", 0, &viewer, nullptr, 1},
      {"a disabled first link", {{&other, false}, {&viewer, true}}, "https://www.example.com/page", 0, nullptr,
       nullptr, 1},
      {"a disabled link of the named application", {{&other, false}}, "https://www.example.com/page", 0, &other,
       &other, 1},
      {"URL overrides off", {{&other, true}}, "https://www.example.com/page", kQBLaunchNoURLOverrides, nullptr,
       nullptr, 0},
      {"not a web URL", {{&other, true}}, "viewer:x", 0, nullptr, nullptr, 0},
      {"no URL", {{&other, true}}, nullptr, 0, nullptr, nullptr, 0},
      {"a referrer for an entitled target", {{&other, true}}, "https://www.example.com/page", 0, nullptr, &other, 1,
       true, 1},
      {"a referrer for a target without the entitlement", {{&viewer, true}}, "https://www.example.com/page", 0,
       nullptr, &viewer, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks::links.clear();
    for (const auto& [unit, enabled] : c.links) FakeLinks::links.push_back(link(*unit, enabled));
    FakeLinks::lookups = 0;
    state.appLink = nullptr;
    state.appLinkState = nullptr;
    state.appBundleID = c.named ? *c.named : 0;
    state.appParams.flags = c.flags;
    state.options = _QBOpen2Options::init();
    state.options->setRequiresUniversalLinks(true);
    if (c.referrer) state.options->setReferrerURL(url("https://referrer.example/").get());
    _QBTryUniversalLinkForURL(&state, c.url ? url(c.url).get() : nullptr);
    EXPECT_EQ(FakeLinks::lookups, c.lookups);
    if (!c.expected) {
      EXPECT_FALSE(state.appLink);
      continue;
    }
    ASSERT_TRUE(state.appLink);
    EXPECT_EQ(state.appLinkBundleID, *c.expected);
    EXPECT_TRUE(state.appLinkNode);
    ASSERT_TRUE(state.appLinkState);
    const auto* configuration = rz::cast<_QBOpenConfiguration>(state.appLinkState->openConfiguration());
    ASSERT_TRUE(configuration);  // carries the request's referrer to the link
    EXPECT_EQ(configuration->referrerURL() != nullptr, c.referrer);
    EXPECT_EQ(state.appLinkPreservesReferrerURL, c.mayReceiveReferrer);
    // Found once, not looked for again.
    _QBTryUniversalLinkForURL(&state, url(c.url).get());
    EXPECT_EQ(FakeLinks::lookups, c.lookups);
  }
  FakeLinks::links.clear();
}

// Which statuses the launcher reports to the user: the file manager keeps
// quiet about a missing application unless told otherwise.
TEST_F(HandlerSearch, WhetherTheLauncherReportsAStatus) {
  struct Case {
    const char* name;
    const char* launcher;
    const char* alertVariable;  // null: unset
    OSStatus status;
    bool reports;
  };
  const Case cases[] = {
      {"being updated", nullptr, nullptr, -10699, false},
      {"another status", "com.orvane.pathwick", nullptr, -43, true},
      {"no application, any launcher", "com.example.Tool", nullptr, -10814, true},
      {"no application, unknown launcher", nullptr, nullptr, -10814, true},
      {"no application, the file manager", "com.orvane.pathwick", nullptr, -10814, false},
      {"the file manager, alert asked for", "com.orvane.pathwick", "1", -10814, true},
      {"the file manager, alert variable empty", "com.orvane.pathwick", "", -10814, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession::currentIdentifier = c.launcher;
    const testsupport::ScopedEnv env("QB_ENABLE_APP_NOT_FOUND_ALERT_IN_PATHWICK", c.alertVariable);
    EXPECT_EQ(_QBLauncherNeedsErrorHandler(c.status), c.reports);
  }
}

}  // namespace

