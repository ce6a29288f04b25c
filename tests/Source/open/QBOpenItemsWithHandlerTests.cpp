// Opening one handler with its items, over a scratch database holding the
// handler and the request path's fakes, which record every launch and send:
// the application alone; documents and URLs launched with or sent; the risk
// groups of quarantined documents and what the quarantine item says of them;
// a quarantined application's record; failures and the error dictionary.
#include "OpenRoutingFakes.h"
#include "OrvaneEventsTestSupport.h"

#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "System/Quarantine.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchRefusals.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenState.h"
#include "security/QBQuarantine.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using opentest::RoutingFakes;
using opentest::SeenEvent;

constexpr uintptr_t kApplicationEntry = uintptr_t(1) << 31;
constexpr OSStatus kRunning = -10652;

std::string fourcc(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(code >> (24 - 8 * i));
  return s;
}

// One line per recorded call: "launch odoc 2" (the event's ID and its number
// of items, or its text), "send GURL x:/b", "launch -" without an event.
std::vector<std::string> lines(const RoutingFakes& fakes) {
  std::vector<std::string> out;
  for (const RoutingFakes::Call& call : fakes.calls) {
    std::string line = call.kind == RoutingFakes::Launch ? "launch " : "send ";
    if (!call.event) {
      out.push_back(line + "-");
      continue;
    }
    line += fourcc(call.event->id);
    line += call.event->text.empty() ? " " + std::to_string(call.event->items.size()) : " " + call.event->text;
    out.push_back(line);
  }
  return out;
}

void quarantine(const fs::path& path) {
  sys::QuarantineRecord record;
  record.flags = 0x1;
  record.timestamp = 1700000000;
  record.identifier = "Tester";
  const std::string text = sys::serializeQuarantineRecord(record);
  ASSERT_EQ(::setxattr(path.c_str(), sys::kQuarantineAttributeName, text.data(), text.size(), 0), 0);
  // Quarantine is ignored on items root owns on the root volume.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
  }
}

std::vector<std::string> strings(KRTypeRef array) {
  std::vector<std::string> out;
  if (!array || KRGetTypeID(array) != KRArrayGetTypeID()) return out;
  for (KRIndex i = 0; i < KRArrayGetCount(static_cast<KRArrayRef>(array)); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(array), i))));
  return out;
}
std::string text(KRDictionaryRef item, const char* key) {
  KRTypeRef value = item ? KRDictionaryGetValue(item, kr::makeString(key).get()) : nullptr;
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                            : std::string();
}

// A folder of documents and a database holding three applications: a plain
// one, one whose bundle takes file items as URLs, one that may not launch.
class HandlerOpenTest : public testing::Test {
 protected:
  HandlerOpenTest() {
    Quaybell::security::resetIgnoreQuarantineForTesting();
    tablestest::BundleFactory factory(db);
    const auto add = [&](const char* name, QBBundleFlags flags) {
      tablestest::BundleSpec spec;
      spec.identifier = std::string("com.example.") + name;
      spec.path = (dir.path() / (std::string(name) + ".app")).string();
      spec.name = name;
      spec.flags = flags;
      fs::create_directory(spec.path);
      spec.container = factory.mountedRootContainer();
      return factory.add(spec);
    };
    viewer = add("Viewer", 0);
    fileURLs = add("Browser", kQBBundleFlagHandlesFileURLs);
    prohibited = add("Locked", kQBBundleFlagLaunchProhibited);
    reset();
  }
  ~HandlerOpenTest() override { Quaybell::security::resetIgnoreQuarantineForTesting(); }

  // A new state over the database, without items.
  void reset() {
    state = QBOpenState{};
    state.context.db = kr::Ref<_QBDatabase>(db.get());
    for (QBLaunchPSN& psn : psns) psn = {};
    state.outPSNs = psns;
    state.psnCount = 4;
    state.nodes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    state.urls = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    wasLaunched = 0;
    state.outAppWasLaunched = &wasLaunched;
  }

  // An item: a document of the folder (made, and quarantined when asked),
  // or a URL that is not a file.
  FSNode* document(const std::string& name, bool quarantined = false) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << name;
    if (quarantined) quarantine(path);
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
    EXPECT_TRUE(node);
    KRArrayAppendValue(state.nodes.get(), node.get());
    KRArrayAppendValue(state.urls.get(), node->URL());
    return node.get();
  }
  void url(const char* text) {
    kr::Ref<KRURLRef> u = kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
    KRArrayAppendValue(state.nodes.get(), kKRNull);
    KRArrayAppendValue(state.urls.get(), u.get());
  }
  fs::path appPath(const char* name) const { return dir.path() / (std::string(name) + ".app"); }

  // Applies the step to the handler with entries 0..n-1 (or those given).
  void apply(QBBundleID unit, std::vector<uintptr_t> entries = {}) {
    if (entries.empty())
      for (KRIndex i = 0; i < KRArrayGetCount(state.urls.get()); ++i) entries.push_back(uintptr_t(i));
    std::vector<const void*> raw;
    for (uintptr_t e : entries) raw.push_back(reinterpret_cast<const void*>(e));
    kr::Ref<KRArrayRef> value = kr::adopt(KRArrayCreate(nullptr, raw.data(), KRIndex(raw.size()), nullptr));
    _QBOpenItemsWithHandler_KRDictionaryApplier(reinterpret_cast<const void*>(uintptr_t(unit)), value.get(), &state);
  }

  KRDictionaryRef onlyItem() const {
    if (!state.quarantineItems || KRArrayGetCount(state.quarantineItems.get()) != 1) return nullptr;
    return static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(state.quarantineItems.get(), 0));
  }

  const opentest::EventLibraryRoot root{opentest::EventLibraryRoot::built};
  testsupport::TempDir dir;
  tablestest::ScratchDatabase db;
  QBBundleID viewer = 0, fileURLs = 0, prohibited = 0;
  QBOpenState state;
  QBLaunchPSN psns[4] = {};
  uint8_t wasLaunched = 0;
};

// The application alone (no items, or only applications recorded as such),
// and the refusals that come before any launch.
TEST_F(HandlerOpenTest, OpensTheApplicationAloneOrRefuses) {
  const struct {
    const char* why;
    int unit;  // 0 viewer, 1 the launch-prohibited one, 2 an unknown unit, 3 unit 0
    std::vector<uintptr_t> entries;
    int items;  // documents made
    bool sandboxed;
    OSStatus launchStatus;
    uint32_t flags;
    OSStatus status;
    std::vector<std::string> calls;
    int errorDicts;
  } cases[] = {
      {"no items", 0, {}, 0, false, 0, 0, 0, {"launch -"}, 0},
      {"only applications recorded as such", 0, {kApplicationEntry | 0, kApplicationEntry | 1}, 0, false, 0, 0, 0,
       {"launch -"}, 0},
      {"a launch-prohibited application", 1, {}, 0, false, 0, 0, -10826, {}, 0},
      {"a sandboxed launcher and an unknown bundle", 2, {}, 0, true, 0, 0, -10826, {}, 0},
      {"items for an unknown bundle", 2, {0}, 1, false, 0, 0, -10817, {}, 0},
      {"items without a bundle unit", 3, {0}, 1, false, 0, 0, -10811, {}, 0},
      {"a failed launch", 0, {}, 0, false, -10810, 0, -10810, {"launch -"}, 0},
      {"a failed launch with the error UI", 0, {}, 0, false, -10810, 0x40, -10810, {"launch -"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RoutingFakes fakes;
    fakes.launchStatus = c.launchStatus;
    reset();
    state.appParams.flags = c.flags;
    for (int i = 0; i < c.items; ++i) document("d" + std::to_string(i));
    const QBBundleID units[] = {viewer, prohibited, 9999, 0};
    if (c.unit >= 2) state.appNode = FSNode::nodeWithFileSystemRepresentation(appPath("Viewer").c_str(), 0, nullptr);
    state.launcherInSandbox = c.sandboxed;
    KRURLRef appURL = nullptr;
    state.outAppURL = &appURL;
    apply(units[c.unit], c.entries);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(lines(fakes), c.calls);
    EXPECT_EQ(wasLaunched, c.status == 0 ? 1 : 0);
    EXPECT_EQ(fakes.errorDicts, c.errorDicts);
    EXPECT_FALSE(state.quarantineItems) << "the application is not quarantined";
    if (c.status == 0) {
      EXPECT_EQ(psns[0].low, 0x55u);
      EXPECT_EQ(state.lastPSN.low, 0x55u);
      ASSERT_NE(appURL, nullptr);
      EXPECT_EQ(state.appURLReturned, 1);
    } else {
      EXPECT_EQ(appURL, nullptr) << "a step that failed returns no application";
      EXPECT_EQ(psns[0].low, 0u);
    }
    if (appURL) KRRelease(appURL);
  }
}

// Documents go as one event of bookmarks, each URL as its own "GURL": the
// first event launches a stopped application, the rest are sent to it.
TEST_F(HandlerOpenTest, DocumentsAndURLsAreLaunchedWithOrSent) {
  const struct {
    const char* why;
    std::vector<const char*> items;  // "d:" a document, else a URL
    bool fileItemsAsURLs;
    uint32_t flags;
    std::vector<OSStatus> launches;
    OSStatus status;
    std::vector<std::string> calls;
  } cases[] = {
      {"documents, not running", {"d:a", "d:b"}, false, 0, {0}, 0, {"launch odoc 2"}},
      {"documents, printing", {"d:a", "d:b"}, false, 0x2, {0}, 0, {"launch pdoc 2"}},
      {"documents, running", {"d:a", "d:b"}, false, 0, {kRunning}, 0, {"launch odoc 2", "send odoc 2"}},
      {"documents, nothing more to do", {"d:a"}, false, 0, {-10818}, 0, {"launch odoc 1"}},
      {"three URLs to a stopped application: one launch, two sends",
       {"x-a:1", "x-a:2", "x-a:3"}, false, 0, {0}, 0, {"launch GURL x-a:1", "send GURL x-a:2", "send GURL x-a:3"}},
      {"three URLs to a running application", {"x-a:1", "x-a:2", "x-a:3"}, false, 0, {kRunning}, 0,
       {"launch GURL x-a:1", "send GURL x-a:1", "send GURL x-a:2", "send GURL x-a:3"}},
      {"documents and URLs, stopped", {"d:a", "x-a:1", "x-a:2"}, false, 0, {0}, 0,
       {"launch odoc 1", "send GURL x-a:1", "send GURL x-a:2"}},
      {"a failed document launch, then a URL launches", {"d:a", "x-a:1"}, false, 0, {-10810, 0}, 0,
       {"launch odoc 1", "launch GURL x-a:1"}},
      {"a failed URL launch ends the step", {"x-a:1", "x-a:2"}, false, 0, {-10810}, -10810, {"launch GURL x-a:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    RoutingFakes fakes;
    fakes.launchStatuses.assign(c.launches.begin(), c.launches.end());
    state.appParams.flags = c.flags;
    for (const char* item : c.items) {
      if (std::string(item).rfind("d:", 0) == 0)
        document(item + 2);
      else
        url(item);
    }
    apply(c.fileItemsAsURLs ? fileURLs : viewer);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(lines(fakes), c.calls);
    for (const RoutingFakes::Call& call : fakes.calls) {
      if (call.kind == RoutingFakes::Send) {
        ASSERT_TRUE(call.event->address) << "a send is addressed";
        EXPECT_EQ(call.event->address->low, 0x55u);
      }
      if (call.event) {
        EXPECT_FALSE(call.event->tokn) << "only the agent names the launcher";
      }
      if (call.event && call.event->id != OV_FOURCC('G', 'U', 'R', 'L')) {
        EXPECT_EQ(call.event->items, std::vector<DescType>(call.event->items.size(), kOVTypeBookmark));
      }
    }
    EXPECT_FALSE(state.quarantineItems);
    if (c.status == 0) {
      for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(psns[i].low, 0x55u) << i;
    }
  }
}

// The launch flags the events and launches carry: "rsto", the new-instance
// flag only on the first launch, annotations on URL launches, and the
// documents given to the recent items.
TEST_F(HandlerOpenTest, FlagsShapeTheEventsAndTheRecents) {
  OVDesc annotations{kOVTypeNull, nullptr};
  ASSERT_EQ(OVCreateList(nullptr, 0, true, &annotations), 0);
  const struct {
    const char* why;
    uint32_t flags;
    bool fileItemsAsURLs;
    bool rsto;
    bool urlLaunchAnnotated;
    size_t recents;  // nodes given to the recent items
  } cases[] = {
      {"plain", 0, false, false, true, 2},
      {"no restore", 0x1000000, false, true, true, 2},
      {"no implicit scope: URL launches without annotations", 0x20000, false, false, false, 2},
      {"not in recents", 0x100, false, false, true, 0},
      {"file items as URLs", 0, true, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool urlFirst : {false, true}) {
      reset();
      RoutingFakes fakes;
            state.annotations = &annotations;
      state.appParams.flags = c.flags | 0x80000;
      if (urlFirst) {
        url("x-a:1");
      } else {
        document("a");
        document("b");
      }
      apply(c.fileItemsAsURLs ? fileURLs : viewer);
      ASSERT_EQ(state.status, 0);
      ASSERT_FALSE(fakes.calls.empty());
      const RoutingFakes::Call& first = fakes.calls.front();
      ASSERT_EQ(first.kind, RoutingFakes::Launch);
      EXPECT_NE(first.flags & 0x80000, 0u) << "the first launch is a new instance";
      EXPECT_EQ(first.event->rsto, c.rsto);
      if (urlFirst || c.fileItemsAsURLs) {
        EXPECT_EQ(first.event->id, OV_FOURCC('G', 'U', 'R', 'L'));
        EXPECT_EQ(first.annotations, c.urlLaunchAnnotated);
      } else {
        EXPECT_EQ(first.event->id, OV_FOURCC('o', 'd', 'o', 'c'));
        EXPECT_TRUE(first.annotations);
      }
      for (const RoutingFakes::Call& call : fakes.calls) EXPECT_EQ(call.event->rsto, c.rsto);
      const size_t recorded = fakes.recents.empty() ? 0 : size_t(KRArrayGetCount(fakes.recents.front()));
      EXPECT_EQ(recorded, urlFirst ? 0 : c.recents) << "URLs that are not files are not recent documents";
    }
  }
  (void)OVDisposeDesc(&annotations);
}

// Quarantined documents fall into risk groups: a running application is
// sent only the safe ones, the others are described for the agent under the
// key of their event; a stopped one is launched with them, held for consent,
// and the item lists them as suspended with its serial number.
TEST_F(HandlerOpenTest, QuarantinedDocumentsAreWithheldByRiskGroup) {
  const struct {
    const char* why;
    std::vector<int64_t> levels;  // per document: -1 not quarantined, else its risk level
    uint32_t flags;
    OSStatus launchStatus;
    std::vector<std::string> calls;
    std::string category;
    const char* key;  // where the withheld paths go
    std::vector<int> withheld;
    bool appPSN;
  } cases[] = {
      {"two unsafe executables, running", {6, 6}, 0, kRunning, {"launch odoc 2"}, "QBRiskCategoryUnsafeExecutable",
       "QBQItemPathsOVodoc", {0, 1}, true},
      {"risk level 5 is unknown", {5}, 0, kRunning, {"launch odoc 1"}, "QBRiskCategoryUnknown", "QBQItemPathsOVodoc",
       {0}, true},
      {"printing goes under the pdoc key", {3}, 0x2, kRunning, {"launch pdoc 1"},
       "QBRiskCategoryMayContainUnsafeExecutable", "QBQItemPathsOVpdoc", {0}, true},
      {"a safe document is sent, a risky one withheld", {-1, 4}, 0, kRunning, {"launch odoc 1", "send odoc 1"},
       "QBRiskCategoryHasRedirectedBinding", "QBQItemPathsOVodoc", {1}, true},
      {"two groups: every path kept, the more severe category", {3, 6}, 0, kRunning, {"launch odoc 1"}, "QBRiskCategoryUnsafeExecutable", "QBQItemPathsOVodoc", {1, 0}, true},
      {"stopped: launched with them, suspended", {6}, 0, 0, {"launch odoc 1"}, "QBRiskCategoryUnsafeExecutable",
       "QBQItemPathsSuspended", {0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    RoutingFakes fakes;
    fakes.launchStatus = c.launchStatus;
    state.appParams.flags = c.flags;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      const std::string name = "q" + std::to_string(i) + std::to_string(c.levels[i] + 1);
      FSNode* node = document(name, c.levels[i] >= 0);
      if (c.levels[i] >= 0) fakes.risks.push_back({node, c.levels[i]});
      paths.push_back(fs::canonical(dir.path() / name).string());
    }
    fakes.install();
    apply(viewer);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(lines(fakes), c.calls);
    EXPECT_EQ(fakes.sends(), c.levels.front() < 0 ? 1 : 0) << "risky documents are never sent";
    KRDictionaryRef item = onlyItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(text(item, "QBQRiskCategory"), c.category);
    std::vector<std::string> expected;
    for (int i : c.withheld) expected.push_back(paths[size_t(i)]);
    EXPECT_EQ(strings(KRDictionaryGetValue(item, kr::makeString(c.key).get())), expected);
    EXPECT_TRUE(KRDictionaryGetValue(item, KRSTR("QBQAuthorization"))) << "made on first need";
    EXPECT_EQ(KRDictionaryGetValue(item, KRSTR("QBQAllowUnsigned")), kKRBooleanFalse);
    EXPECT_FALSE(KRDictionaryGetValue(item, KRSTR("QBQAppPath"))) << "the application is not quarantined";
    EXPECT_EQ(bool(KRDictionaryGetValue(item, KRSTR("QBQAppPSN"))), c.appPSN);
    EXPECT_EQ(state.consentLaunchPending, 0);
    const size_t recents = fakes.recents.empty() ? 0 : size_t(KRArrayGetCount(fakes.recents.front()));
    EXPECT_EQ(recents, c.levels.front() < 0 ? 1u : 0u) << "quarantined documents never enter the recents";
  }
}

// Risky file items of an application that takes them as URLs: sent later as
// URLs, or by path when the application was launched with them.
TEST_F(HandlerOpenTest, QuarantinedFileItemsAsURLsAreRecorded) {
  for (const OSStatus launchStatus : {OSStatus(kRunning), OSStatus(0)}) {
    SCOPED_TRACE(launchStatus);
    reset();
    RoutingFakes fakes;
    fakes.launchStatus = launchStatus;
    FSNode* node = document("page.html", true);
    fakes.risks.push_back({node, 6});
    fakes.install();
    apply(fileURLs);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(fakes.sends(), 0);
    KRDictionaryRef item = onlyItem();
    ASSERT_TRUE(item);
    const std::string path = fs::canonical(dir.path() / "page.html").string();
    if (launchStatus == kRunning) {
      const std::vector<std::string> urls = strings(KRDictionaryGetValue(item, KRSTR("QBQItemURLsOVGURL")));
      ASSERT_EQ(urls.size(), 1u);
      EXPECT_EQ(urls[0], "file://" + path);
    } else {
      EXPECT_EQ(strings(KRDictionaryGetValue(item, KRSTR("QBQItemPathsSuspended"))), std::vector<std::string>{path});
    }
  }
}

// A quarantined application is launched for the user's consent: its flags
// carry 0x22000000 and its record names its path and serial number.
TEST_F(HandlerOpenTest, AQuarantinedApplicationIsRecorded) {
  const struct {
    const char* why;
    bool withDocument, withURL;
    uint32_t flags;
    bool consentPending;  // a document launch; the record alone holds the others
  } cases[] = {
      {"alone", false, false, 0, false},
      {"with a document", true, false, 0, true},
      {"with a document, unsigned code allowed", true, false, 0x4000000, true},
      {"with a URL", false, true, 0, false},
  };
  quarantine(appPath("Viewer"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    RoutingFakes fakes;
    state.appParams.flags = c.flags;
    if (c.withDocument) document("a");
    if (c.withURL) url("x-a:1");
    apply(viewer);
    EXPECT_EQ(state.status, 0);
    ASSERT_EQ(fakes.launches, 1);
    EXPECT_EQ(fakes.calls.front().flags & 0x22000000u, 0x22000000u);
    EXPECT_EQ(state.consentLaunchPending, c.consentPending ? 1 : 0);
    KRDictionaryRef item = onlyItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(text(item, "QBQRiskCategory"), "QBRiskCategoryUnsafeExecutable");
    EXPECT_EQ(text(item, "QBQAppPath"), fs::canonical(appPath("Viewer")).string());
    KRTypeRef psn = KRDictionaryGetValue(item, KRSTR("QBQAppPSN"));
    ASSERT_TRUE(psn);
    int64_t word = 0;
    ASSERT_TRUE(KRNumberGetValue(static_cast<KRNumberRef>(psn), kKRNumberSInt64Type, &word));
    EXPECT_EQ(word, 0x55);
    EXPECT_EQ(KRDictionaryGetValue(item, KRSTR("QBQAllowUnsigned")),
              (c.flags & 0x4000000) ? kKRBooleanTrue : kKRBooleanFalse);
    EXPECT_EQ(state.lastPSN.low, 0x55u);
  }
}

// An item reached through a quarantined alias carries the alias's
// quarantine: a document is withheld under the alias's path, an application
// is held and recorded with it.
TEST_F(HandlerOpenTest, AQuarantinedAliasCarriesTheQuarantine) {
  const fs::path alias = dir.path() / "alias";
  std::ofstream(alias) << "alias";
  quarantine(alias);
  kr::Ref<FSNode> aliasNode = FSNode::nodeWithFileSystemRepresentation(alias.c_str(), 0, nullptr);
  ASSERT_TRUE(aliasNode);
  {
    RoutingFakes fakes;
    fakes.launchStatus = kRunning;
    FSNode* node = document("target");
    node->setReferringAliasNode(aliasNode.get());
    fakes.risks.push_back({node, 6});
    fakes.install();
    apply(viewer);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(fakes.sends(), 0);
    KRDictionaryRef item = onlyItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(strings(KRDictionaryGetValue(item, KRSTR("QBQItemPathsOVodoc"))),
              std::vector<std::string>{fs::canonical(alias).string()});
  }
  {
    reset();
    RoutingFakes fakes;
    state.appNode = FSNode::nodeWithFileSystemRepresentation(appPath("Viewer").c_str(), 0, nullptr);
    state.appNode->setReferringAliasNode(aliasNode.get());
    apply(viewer);
    EXPECT_EQ(state.status, 0);
    ASSERT_EQ(fakes.launches, 1);
    EXPECT_EQ(fakes.calls.front().flags & 0x22000000u, 0x22000000u);
    KRDictionaryRef item = onlyItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(text(item, "QBQAppPath"), fs::canonical(alias).string());
  }
}

// A document whose quarantine cannot be judged ends the step with that
// status; access denied also names the document in the error dictionary.
// A URL whose event cannot be made ends the step too, shown to the user
// with the error UI.
TEST_F(HandlerOpenTest, FailuresEndTheStepWithTheirStatus) {
  {
    RoutingFakes fakes;
    FSNode* node = document("denied", true);
    fakes.risks.push_back({node, 0, -5000});
    fakes.install();
    apply(viewer);
    EXPECT_EQ(state.status, -5000);
    EXPECT_EQ(fakes.launches, 0);
    EXPECT_EQ(fakes.errorDicts, 1);
    EXPECT_EQ(fakes.errorDictEntries, std::vector<std::string>{"document"});
    EXPECT_TRUE(fakes.recents.empty());
  }
  {
    // A document whose launch failed was not opened: it is no recent item.
    reset();
    RoutingFakes fakes;
    fakes.launchStatus = -10810;
    document("lost");
    apply(viewer);
    EXPECT_EQ(state.status, -10810);
    EXPECT_TRUE(fakes.recents.empty());
  }
  for (const uint32_t flags : {0u, 0x40u}) {
    SCOPED_TRACE(flags);
    reset();
    RoutingFakes fakes;
    fakes.urlEventStatus = -1708;
    state.appParams.flags = flags;
    url("x-a:1");
    url("x-a:2");
    apply(viewer);
    EXPECT_EQ(state.status, -1708);
    EXPECT_TRUE(state.error);
    EXPECT_EQ(fakes.launches, 0);
    EXPECT_EQ(fakes.errorDictEntries, flags ? std::vector<std::string>{"url"} : std::vector<std::string>{});
    EXPECT_EQ(bool(state.errorDict), flags != 0);
  }
}

// The launch engine reads the file items of an open-documents event
// through the event library.
TEST_F(HandlerOpenTest, TheLaunchEngineReadsTheEventsDocuments) {
  document("a");
  OVDesc list{kOVTypeNull, nullptr}, event{kOVTypeNull, nullptr};
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
  const std::string a = "file://" + fs::canonical(dir.path() / "a").string();
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeFileURL, a.data(), OVSize(a.size())), 0);
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeUTF8Text, "x", 1), 0);
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), nullptr, kOVAutoGenerateReturnID,
                                kOVAnyTransactionID, &event),
            0);
  ASSERT_EQ(OVPutParamDesc(&event, kOVKeyDirectObject, &list), 0);
  std::vector<kr::Ref<KRTypeRef>> items;
  OSStatus status = 1;
  ASSERT_TRUE(Quaybell::Launch::admissionServices().eventDocuments(&event, &items, &status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(items.size(), 1u) << "only file items";
  EXPECT_EQ(std::string(kr::utf8(KRURLGetString(static_cast<KRURLRef>(items[0].get())))), a);
  OVDesc empty{kOVTypeNull, nullptr};
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), nullptr, kOVAutoGenerateReturnID,
                                kOVAnyTransactionID, &empty),
            0);
  items.clear();
  EXPECT_FALSE(Quaybell::Launch::admissionServices().eventDocuments(&empty, &items, &status));
  EXPECT_NE(status, 0) << "no direct object";
  (void)OVDisposeDesc(&list);
  (void)OVDisposeDesc(&event);
  (void)OVDisposeDesc(&empty);
}

}  // namespace
