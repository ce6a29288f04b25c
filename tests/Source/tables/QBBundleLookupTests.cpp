// Bundle lookup: by node (name, then every unit), by identifier or creator
// code, by bundle type, store item and URL; and units turned back into
// nodes through the node cache, with the checks that re-register, unregister
// and give up containers, and library items kept inside their bundle.
#include "Quaybell/tables/QBBundleLookup.h"

#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <thread>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBSession.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBContainerData.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBRegistrationServices.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using tablestest::BundleFactory;
using tablestest::BundleSpec;
using tablestest::ScratchDatabase;
using Quaybell::BindingServices;

// A null string prints as "<null>", so the recorded lines tell an argument that was not given from
// an empty one.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<null>"; }
std::string pathOf(const FSNode* node) { return node ? text(node->pathWithError(nullptr).get()) : "<none>"; }

// ---- What the evaluator was asked -------------------------------------------------------

struct Evaluations {
  // One line for each call of the hook, in call order. The hooks are plain functions without
  // captures, so what they record and answer lives in statics, which outlast a test and have to be
  // reset by the next one that reads them.
  static inline std::vector<std::string> asked;
  // The unit the evaluator finds for whatever it is asked; 0 makes it find nothing.
  static inline QBBundleID answer = 0;
  // Takes the place of the evaluator's best-binding function: it writes down the question, then
  // offers `answer` to the question's filter. No matching happens here, so a test that gets a unit
  // back has shown how the question was put and how the answer was used, not that the identifier
  // or name fits the unit.
  static bool best(QBContext* ctx, const BindingServices::BundleInfoEvaluation& e, BindingServices::Binding* out,
                   kr::Ref<const RZError>* outError) {
    std::string line = "id=" + text(e.bundleIdentifier) + " name=" + text(e.bundleName) +
                       " creator=" + std::to_string(e.creator) + " options=" + std::to_string(e.options) +
                       " limit=" + std::to_string(e.limit) + " classes=";
    // Each class is followed by a comma, so one class reads "classes=2," and an empty list leaves
    // nothing between "classes=" and the space before "filter=". The tests compare this text
    // literally.
    for (QBBundleClass c : e.allowedBundleClasses) line += std::to_string(c) + ",";
    line += " filter=" + text(e.filterName);
    asked.push_back(line);
    const QBBundleData* data = answer ? _QBBundleGet(ctx->db.get(), answer) : nullptr;
    BindingServices::Binding binding{answer, data, 0, nullptr};
    // An empty filter accepts. A refused unit drops through to the same not-found error as no unit
    // at all, so callers cannot tell the two apart by the status.
    if (answer && (!e.filter || e.filter(ctx, binding))) {
      *out = binding;
      return true;
    }
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
    return false;
  }
};

// Members are destroyed in reverse order of declaration, so the hooks go before the context, and
// the context before the database it reads.
class Lookup : public ::testing::Test {
 protected:
  Lookup() {
    // Just one function of the table is filled in; the others keep their defaults, which the test
    // of bundle URLs relies on for its case of an absent binding.
    BindingServices binding;
    binding.BindingEvaluator_getBestBinding = &Evaluations::best;
    bindingHooks_.emplace(binding);
    // The statics may still hold the last test's questions and answer.
    Evaluations::asked.clear();
    Evaluations::answer = 0;
  }
  ScratchDatabase db_;
  BundleFactory make_{db_};
  QBContext context_{Ref<_QBDatabase>(db_.get())};
  std::optional<qbtest::ScopedHooks<BindingServices>> bindingHooks_;
};

// The wrapper turns its single class into a list of one and asks with limit 1. The record is
// decimal: creator 0x56494557 appears as 1447642455 and options 0x400 as 1024.
TEST_F(Lookup, FindWithInfoAsksForOneBundleOfOneClass) {
  const QBBundleID unit = make_.add(BundleSpec{});
  Evaluations::answer = unit;
  QBBundleID found = 0;
  const QBBundleData* data = nullptr;
  EXPECT_EQ(_QBBundleFindWithInfo(&context_, 0x56494557, KRSTR("com.example.Viewer"), false, kQBBundleClassApplication,
                                  0x400, QBVersionNumber{}, &found, &data),
            0);
  EXPECT_EQ(found, unit);
  // Both sides are pointers, so this compares addresses: the caller gets the record as
  // _QBBundleGet hands it out, not a copy.
  EXPECT_EQ(data, _QBBundleGet(db_, unit));
  ASSERT_EQ(Evaluations::asked.size(), 1u);
  EXPECT_EQ(Evaluations::asked[0], "id=com.example.Viewer name=<null> creator=1447642455 options=1024 limit=1 classes=2, "
                                   "filter=<null>");

  // A filter decides, under its name.
  int filtered = 0;
  // The filter captures locals by reference, which works because the look-up calls it before
  // returning. It receives the unit and its record, and the count shows that one candidate means
  // one call.
  QBBundleFilter refuse = [&](QBContext*, QBBundleID u, const QBBundleData* d) {
    ++filtered;
    EXPECT_EQ(u, unit);
    EXPECT_NE(d, nullptr);
    return Boolean(false);
  };
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBBundleFindWithInfoAndNo_IOFilter(&context_, 0, KRSTR("com.example.Viewer"), false,
                                                   kQBBundleClassApplication, 0, QBVersionNumber{}, KRSTR("refuse"),
                                                   refuse, &found, nullptr, &error));
  EXPECT_EQ(filtered, 1);
  // The evaluator did have a unit to offer; the refusal alone leads to the not-found error.
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  EXPECT_NE(Evaluations::asked.back().find("filter=refuse"), std::string::npos);
}

// Bad arguments are turned down before the evaluator is asked, which the empty record at the end
// confirms.
TEST_F(Lookup, FindWithInfoRefusesWhatItCannotAsk) {
  struct Row {
    const char* name;
    uint32_t creator;
    KRStringRef identifier;
    bool unsupported;
    OSStatus expected;
  };
  // The first row has a usable identifier and creator, so its -4 comes from the flag alone. In the
  // third row 0x3F3F3F3F counts as no creator, which leaves nothing to look up by, just as 0 does.
  const Row rows[] = {
      {"unsupported", 0x56494557, KRSTR("com.example.Viewer"), true, -4},
      {"neither identifier nor creator", 0, nullptr, false, kQBParamErr},
      {"the unknown creator", 0x3F3F3F3F, nullptr, false, kQBParamErr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A value that no refusal would write: still finding 7 afterwards shows that the output is
    // left alone on failure.
    QBBundleID found = 7;
    EXPECT_EQ(_QBBundleFindWithInfo(&context_, row.creator, row.identifier, row.unsupported, kQBBundleClassApplication,
                                    0, QBVersionNumber{}, &found, nullptr),
              row.expected);
    EXPECT_EQ(found, 7u);
  }
  // The variant with a filter reports the same refusal through an error object, whose debug
  // description names the condition that did not hold. The result pointers may be null here.
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBBundleFindWithInfoAndNo_IOFilter(&context_, 0x3F3F3F3F, nullptr, false, 2, 0, QBVersionNumber{},
                                                   nullptr, QBBundleFilter(), nullptr, nullptr, &error));
  EXPECT_EQ(text(static_cast<KRStringRef>(error->userInfoValue(RZDebugDescriptionErrorKey))),
            "inBundleID || inHFSCreator");
  EXPECT_TRUE(Evaluations::asked.empty());
}

// Type 0 tries in turn what types 1, 3, 8 and 5 ask on their own. Type 2 asks nothing by
// identifier, yet still ends in the not-found error.
TEST_F(Lookup, BundleTypesRunTheirIdentifierLookupsInOrder) {
  struct Row {
    QBBundleType type;
    std::vector<std::string> lookups;  // options and class of each
  };
  const Row rows[] = {
      {0, {"options=0 limit=1 classes=2,", "options=1024 limit=1 classes=2,", "options=32768 limit=1 classes=16,",
           "options=0 limit=1 classes=13,"}},
      {1, {"options=0 limit=1 classes=2,"}},
      {3, {"options=1024 limit=1 classes=2,"}},
      {5, {"options=0 limit=1 classes=13,"}},
      {8, {"options=32768 limit=1 classes=16,"}},
      {2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // Clears the previous row's questions, since the comparison below is of the whole list.
    Evaluations::asked.clear();
    kr::Ref<const RZError> error;
    EXPECT_EQ(_QBFindBundleWithInfo(&context_, row.type, KRSTR("com.example.Nothing"), false, nullptr, 0, &error), 0u);
    std::vector<std::string> lookups;
    // Keeps the part from "options=" up to " filter", for example "options=1024 limit=1
    // classes=2,", so that the rows need not repeat identifier, name and creator.
    for (const std::string& asked : Evaluations::asked)
      lookups.push_back(asked.substr(asked.find("options="), asked.find(" filter") - asked.find("options=")));
    EXPECT_EQ(lookups, row.lookups);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  }
  const QBBundleID unit = make_.add(BundleSpec{});
  // With a unit to find, type 0 should stop after the first of its four look-ups.
  Evaluations::answer = unit;
  Evaluations::asked.clear();
  EXPECT_EQ(_QBFindBundleWithInfo(&context_, 0, KRSTR("com.example.Viewer"), false, nullptr, 0, nullptr), unit);
  EXPECT_EQ(Evaluations::asked.size(), 1u) << "the first success ends the lookups";
}

// Notes the class it was asked for, then visits all bundles of the table whatever their class. The
// look-up under test therefore has to pick the right one by its store item.
struct Viable {
  static inline QBBundleClass asked = 0;
  static OSStatus enumerate(QBContext* ctx, QBBundleClass bundleClass,
                            const Quaybell::BundleViabilityServices::Visit& visit) {
    asked = bundleClass;
    // The visitor sets this flag, and it is passed on to the store's own flag so that the
    // enumeration ends at the unit the visitor settles on.
    bool stop = false;
    _VXStoreEnumerateUnits(ctx->db->store(), ctx->db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool* s) {
                             visit(unit, _QBBundleGet(ctx->db.get(), unit), &stop);
                             *s = stop;
                           });
    return 0;
  }
};

TEST_F(Lookup, StoreItemsAreFoundAmongViableBundles) {
  Quaybell::BundleViabilityServices viability;
  viability._QBEnumerateViableBundlesOfClass = &Viable::enumerate;
  qbtest::ScopedHooks<Quaybell::BundleViabilityServices> v(viability);
  // This bundle is added before the wanted one and carries another item number, so taking the
  // first viable bundle would give the wrong answer.
  BundleSpec first;
  first.itemID = 41;
  make_.add(first);
  BundleSpec second;
  second.identifier = "com.example.Second";
  second.path = "/Applications/Second.app";
  second.itemID = 42;
  const QBBundleID wanted = make_.add(second);

  EXPECT_EQ(_QBFindBundleWithInfo(&context_, 5, nullptr, false, nullptr, 42, nullptr), wanted);
  EXPECT_EQ(Viable::asked, kQBBundleClassVPNPlugin);
  kr::Ref<const RZError> error;
  // Item 42 still matches the second bundle; the filter turns it down, and the result is 0 with
  // the not-found error instead of the unit.
  QBBundleFilter refuse = [](QBContext*, QBBundleID, const QBBundleData*) { return Boolean(false); };
  EXPECT_EQ(_QBFindBundleWithInfo_NoIOFiltered(&context_, 1, nullptr, false, nullptr, 42, nullptr, refuse, &error), 0u);
  EXPECT_EQ(Viable::asked, kQBBundleClassApplication);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  // The error of the refused look-up is still held here and would make the check below fail.
  error = nullptr;
  // No identifier, no URL and item 0: the look-up returns 0 but leaves the error empty, so a
  // caller must test the unit and not rely on an error being set.
  EXPECT_EQ(_QBFindBundleWithInfo(&context_, 1, nullptr, false, nullptr, 0, &error), 0u);
  EXPECT_FALSE(error) << "nothing to look up is no error";
}

// Answers the find-or-register call with a set unit or a set status, and keeps the options it was
// called with.
struct FindOrRegister {
  static inline QBBundleID answer = 0;
  static inline OSStatus status = 0;
  static inline uint32_t options = 0;
  static OSStatus find(QBContext* ctx, FSNode*, QBContainerID, uint32_t o, KRDictionaryRef, QBBundleID* unit,
                       const QBBundleData** data) {
    options = o;
    // A failure returns before either output is written.
    if (status) return status;
    *unit = answer;
    if (data) *data = _QBBundleGet(ctx->db.get(), answer);
    return 0;
  }
};

// A URL goes to the find-or-register service, not to the evaluator. The three calls cover a unit
// found, a found unit the filter refuses, and a failure of the service.
TEST_F(Lookup, URLsAreFoundOrRegistered) {
  Quaybell::RegistrationServices registration;
  registration._QBFindOrRegisterBundleNode = &FindOrRegister::find;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> r(registration);
  const QBBundleID unit = make_.add(BundleSpec{});
  FindOrRegister::answer = unit;
  Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp"), kKRURLPOSIXPathStyle, true));
  EXPECT_EQ(_QBFindBundleWithInfo(&context_, 1, nullptr, false, url.get(), 0, nullptr), unit);
  EXPECT_EQ(FindOrRegister::options, 0x2000000u);
  kr::Ref<const RZError> error;
  QBBundleFilter refuse = [](QBContext*, QBBundleID, const QBBundleData*) { return Boolean(false); };
  // The service succeeds here, so the not-found error comes from the filter's refusal.
  EXPECT_EQ(_QBFindBundleWithInfo_NoIOFiltered(&context_, 1, nullptr, false, url.get(), 0, nullptr, refuse, &error), 0u);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  // The service's own status reaches the caller unchanged inside the error.
  FindOrRegister::status = -10811;
  EXPECT_EQ(_QBFindBundleWithInfo(&context_, 1, nullptr, false, url.get(), 0, &error), 0u);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10811);
  // The status is static and would otherwise make the hook fail in later uses.
  FindOrRegister::status = 0;
}

struct BoundURLs {
  static inline std::string asked;
  // Returns two URLs although the question has limit 1, so the caller has to take the first
  // itself.
  static KRArrayRef urls(QBContext*, const BindingServices::BundleInfoEvaluation& e, kr::Ref<const RZError>*) {
    asked = text(e.bundleIdentifier) + " limit " + std::to_string(e.limit);
    Ref<KRURLRef> a = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/A.app"), kKRURLPOSIXPathStyle, true));
    Ref<KRURLRef> b = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/B.app"), kKRURLPOSIXPathStyle, true));
    const void* values[] = {a.get(), b.get()};
    // The array retains both URLs through its callbacks, so they outlive the local references. The
    // caller owns the array.
    return KRArrayCreate(nullptr, values, 2, &kKRTypeArrayCallBacks);
  }
};

TEST_F(Lookup, BundleURLOfAnIdentifierIsTheFirstBound) {
  EXPECT_EQ(_QBCopyBundleURLWithIdentifier(KRSTR("com.example.Viewer")), nullptr) << "absent binding";
  EXPECT_EQ(_QBCopyBundleURLWithIdentifier(nullptr), nullptr);
  BindingServices binding;
  binding.BindingEvaluator_getBoundBundleURLs = &BoundURLs::urls;
  qbtest::ScopedHooks<BindingServices> b(binding);
  Ref<KRURLRef> url = kr::adopt(_QBCopyBundleURLWithIdentifier(KRSTR("com.example.Viewer")));
  ASSERT_TRUE(url);
  EXPECT_EQ(text(kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle)).get()), "/A.app");
  EXPECT_EQ(BoundURLs::asked, "com.example.Viewer limit 1");
  // Resolving this URL gives back the very same object; the pointers are compared, not the paths.
  Ref<KRURLRef> same = kr::adopt(_QBCreateResolvedURL(url.get()));
  EXPECT_EQ(same.get(), url.get());
}

// ---- Nodes on a real volume ---------------------------------------------------------------

struct Registration {
  static inline std::vector<std::string> calls;
  static inline bool changed = false;
  // Records the call and leaves the unit in the database, so a test can check the same bundle
  // again after it was "unregistered".
  static OSStatus unregister(QBContext*, QBBundleID unit, uint32_t) {
    calls.push_back("unregister " + std::to_string(unit));
    return 0;
  }
  static inline int asked = 0;  // how often a node was asked whether it changed
  // Reads the node's modification date as the real test does (so its URL
  // holds the facts read), and answers `changed`.
  static Boolean hasChanged(const FSNode* node, _QBDatabase*, QBBundleID, const QBBundleData*, Boolean* exists) {
    ++asked;
    double seconds = 0;
    (void)node->getContentModificationDate(&seconds, nullptr);
    if (exists) *exists = true;
    return changed;
  }
  // The line holds the folder's name and the options in decimal, as in "register Viewer.app 1".
  // Unregister and register share one list, so their order is tested too.
  static Boolean registerNode(QBContext*, FSNode* node, uint32_t options, uint32_t, kr::Ref<const RZError>*) {
    calls.push_back("register " + fs::path(pathOf(node)).filename().string() + " " + std::to_string(options));
    return true;
  }
  // The answer for any container whose state has to be brought up to date. The tests look for this
  // -35 as the result of the whole check.
  static OSStatus updateState(_QBDatabase*, QBContainerID, QBContainerData*) { return -35; }
};

// Grants the modify connection and no other type, and notes which containers were to be removed
// without touching the database.
struct Daemon {
  static inline std::vector<QBContainerID> removed;
  static Boolean access(const audit_token_t*, uint32_t type) { return type == kQBConnectionTypeModifyDB; }
  static void removeContainer(QBContainerID unit) { removed.push_back(unit); }
};

// Bundles here are real folders below a temporary directory. The node cache, bookmarks and
// containers run for real, while registration and the daemon's removal of containers are replaced
// by recorders.
class Nodes : public ::testing::Test {
 protected:
  Nodes() {
    Quaybell::RegistrationServices registration;
    registration._QBUnregisterBundle = &Registration::unregister;
    registration._QBNodeHasChanged = &Registration::hasChanged;
    registration._QBRegisterBundleNode = &Registration::registerNode;
    registration._QBUpdateContainerState = &Registration::updateState;
    registrationHooks_.emplace(registration);
    Quaybell::DaemonServices daemon;
    daemon._QBCheckQBDServiceAccessForAuditToken = &Daemon::access;
    daemon._QBDModifyService_removeContainer = &Daemon::removeContainer;
    daemonHooks_.emplace(daemon);
    Registration::calls.clear();
    Registration::changed = false;
    Registration::asked = 0;
    Daemon::removed.clear();
    // Creates the application folder together with the login item that the library item test looks
    // for inside it.
    fs::create_directories(app_ / "Contents/Library/LoginItems/Helper.app");
    // The default container is local, mounted and the root volume, so a check on it gets as far as
    // looking at the folder, and a missing folder does not lead to the container being given up.
    container_ = container(kQBContainerFlagLocal | kQBContainerFlagRoot, kQBContainerStateMounted);
  }

  // Returns 0 when the unit cannot be added.
  QBContainerID container(QBContainerFlags flags, QBContainerState state, const std::string& mountPoint = "/") {
    QBContainerData data{};
    data.flags = flags;
    data.state = state;
    data.lastChecked = 700000000;
    data.pathAlias = make_.alias(mountPoint);
    QBContainerID unit = 0;
    return _QBContainerAdd(db_, &unit, data) == 0 ? unit : 0;
  }
  // The factory writes the bundle; the item flags are then set on a copy of its record, which is
  // written back whole from offset 0.
  QBBundleID bundle(const std::string& path, QBContainerID container) {
    BundleSpec spec;
    spec.path = path;
    spec.container = container;
    const QBBundleID unit = make_.add(spec);
    QBBundleData data = *_QBBundleGet(db_, unit);
    data._itemFlags = kQBBundleItemIsContainer | kQBBundleItemIsPackage;
    EXPECT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
    return unit;
  }
  // A bundle whose bookmark is a real one of the folder at path (and its
  // recorded inode the given one); 0 when the bookmark cannot be made.
  QBBundleID bundleWithBookmark(const fs::path& path, QBContainerID container, uint64_t inode = 0) {
    const QBBundleID unit = bundle(path.string(), container);
    QBBundleData data = *_QBBundleGet(db_, unit);
    (void)_QBAliasRemove(db_, data.base.bookmark);
    Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
    data.base.bookmark = _QBAliasAddURL(db_, url.get(), nullptr);
    data._inoBundle = inode;
    if (!data.base.bookmark ||
        _VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data) != 0)
      return 0;
    return unit;
  }
  // Passing true asks for a copy of the cached node; false gives the cached object itself. A true
  // result with an empty node is a negative entry, so the result and the node have to be looked at
  // separately.
  bool cached(QBBundleID unit, Ref<FSNode>* node = nullptr) { return _QBBundleGetCachedNode(db_, unit, true, node); }
  // Mounts the fixture's container on the application folder's volume; that
  // volume (0 when it cannot be read).
  uint64_t mountOnTheApplicationsVolume() {
    Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(app_.string()).get(), kFSNodeFlagIsDirectory, nullptr);
    uint64_t volume = 0;
    if (!node || !node->getVolumeIdentifier(&volume, nullptr)) return 0;
    // Look-ups by node consider just the containers mounted on the node's volume, so the container
    // has to carry the volume number read from the disk.
    _QBContainerSetMounted(db_, container_, volume);
    return volume;
  }

  // The order of these members matters: app_ is built from tree_ and make_ from db_. The directory
  // is also destroyed last, after the database whose bundles lie in it.
  testsupport::TempDir tree_;
  fs::path app_ = tree_.path() / "Applications/Viewer.app";
  ScratchDatabase db_;
  BundleFactory make_{db_};
  QBContainerID container_ = 0;
  std::optional<qbtest::ScopedHooks<Quaybell::RegistrationServices>> registrationHooks_;
  std::optional<qbtest::ScopedHooks<Quaybell::DaemonServices>> daemonHooks_;
};

// Follows one cache entry from its absence, through its creation by the first copy, to its removal
// with the unit.
TEST_F(Nodes, ACopiedNodeIsCachedAndHandedOutAsACopy) {
  const QBBundleID unit = bundle(app_.string(), container_);
  EXPECT_FALSE(cached(unit)) << "no entry yet";
  Ref<FSNode> node;
  // Item 0 asks for the bundle itself and not for something in its library folder.
  ASSERT_EQ(_QBBundleCopyNode(db_, unit, 0, false, &node), 0);
  EXPECT_EQ(pathOf(node.get()), app_.string());
  EXPECT_TRUE(KRURLHasDirectoryPath(node->URL()));
  Ref<FSNode> inCache;
  EXPECT_TRUE(cached(unit, &inCache));
  ASSERT_TRUE(inCache);
  EXPECT_NE(inCache.get(), node.get()) << "callers get copies";

  // With the folder gone, only the cache can still answer. A node obtained this way is therefore
  // no proof that the bundle exists on disk.
  fs::remove_all(app_);
  Ref<FSNode> again;
  EXPECT_EQ(_QBBundleCopyNode(db_, unit, 0, false, &again), 0) << "answered from the cache without the disk";
  EXPECT_EQ(pathOf(again.get()), app_.string());
  EXPECT_EQ(_QBBundleRemove(db_, unit, false), 0);
  EXPECT_FALSE(cached(unit)) << "removal erases the entry";
}

// A failed resolution is cached like a successful one. A plain copy keeps repeating it even after
// the folder has appeared, and it takes a check to replace it.
TEST_F(Nodes, ANegativeEntryIsBelievedOnlyWithoutACheck) {
  const fs::path missing = tree_.path() / "Applications/Missing.app";
  const QBBundleID unit = bundle(missing.string(), container_);
  Ref<FSNode> node;
  EXPECT_EQ(_QBBundleCopyNode(db_, unit, 0, false, &node), kQBFileNotFoundErr);
  EXPECT_FALSE(node);
  Ref<FSNode> entry;
  EXPECT_TRUE(cached(unit, &entry)) << "a negative entry";
  EXPECT_FALSE(entry);

  fs::create_directories(missing);  // the bundle comes back
  EXPECT_EQ(_QBBundleCopyNode(db_, unit, 0, false, &node), kQBFileNotFoundErr) << "the cache answers";
  EXPECT_TRUE(Registration::calls.empty());
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0) << "a check resolves afresh";
  EXPECT_TRUE(Registration::calls.empty()) << "nothing unregistered";
  EXPECT_TRUE(cached(unit, &entry));
  EXPECT_EQ(pathOf(entry.get()), missing.string()) << "the fresh node replaces the negative entry";
  EXPECT_EQ(_QBBundleCopyNode(db_, unit, 0, false, &node), 0);
}

// The cached node of the vanished folder must not be enough to keep the unit, nor may the bundle
// that is present be touched.
TEST_F(Nodes, ACheckUnregistersOnlyWhatAFreshResolutionFindsGone) {
  const QBBundleID present = bundle(app_.string(), container_);
  const fs::path goneFolder = tree_.path() / "Applications/Gone.app";
  fs::create_directories(goneFolder);
  const QBBundleID gone = bundle(goneFolder.string(), container_);
  Ref<FSNode> node;
  ASSERT_EQ(_QBBundleCopyNode(db_, gone, 0, false, &node), 0);  // cached while it was there
  fs::remove_all(goneFolder);

  struct Exists {
    // Always says "not changed" and reports through `exists` whether the folder is there, so a
    // missing folder is the sole reason left to unregister.
    static Boolean no(const FSNode* n, _QBDatabase*, QBBundleID, const QBBundleData*, Boolean* exists) {
      if (exists) *exists = fs::exists(pathOf(n));
      return false;
    }
  };
  // Starts from the table in force, so the fixture's recorders stay installed and just the change
  // test is exchanged. A fresh table would lose the record of the unregistration.
  Quaybell::RegistrationServices registration = Quaybell::registrationServices();
  registration._QBNodeHasChanged = &Exists::no;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> r(registration);
  EXPECT_EQ(_QBBundleCheckNode(db_, present), 0);
  EXPECT_EQ(_QBBundleCheckNode(db_, gone), kQBFileNotFoundErr);
  EXPECT_EQ(Registration::calls, std::vector<std::string>{"unregister " + std::to_string(gone)});
  EXPECT_TRUE(Daemon::removed.empty()) << "the root volume's container stays";
}

// A check that found the node unchanged is answered again from what it
// read, also after other bundles' first checks cached their nodes; a
// change of the node's facts (or the bundle's modification time) makes the
// next check ask about the node again.
TEST_F(Nodes, AKeptCheckOutlivesOtherBundlesFirstChecksButNotAChangeOfItsFacts) {
  // Stores the folder's modification time in the record in whole seconds, cut off and not rounded:
  // 12.9 becomes 12. The last part of the test changes this recorded value by one second.
  const auto recordModificationTime = [&](QBBundleID unit, const fs::path& folder) {
    Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(folder.string()).get(), 0, nullptr);
    double seconds = 0;
    // Inside a lambda a failed ASSERT leaves the lambda only; the test itself goes on.
    ASSERT_TRUE(node && node->getContentModificationDate(&seconds, nullptr));
    QBBundleData data = *_QBBundleGet(db_, unit);
    data._mtime = int32_t(std::trunc(seconds));
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  };
  const fs::path otherFolder = tree_.path() / "Applications/Other.app";
  fs::create_directories(otherFolder);
  const QBBundleID unit = bundle(app_.string(), container_), other = bundle(otherFolder.string(), container_);
  recordModificationTime(unit, app_);
  recordModificationTime(other, otherFolder);

  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(_QBBundleCheckNode(db_, other), 0) << "caches a node of its own";
  // The first checks had to ask. From here on the counter shows just the repeated ones.
  Registration::asked = 0;
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(_QBBundleCheckNode(db_, other), 0);
  EXPECT_EQ(Registration::asked, 0) << "both first checks were kept";
  Ref<FSNode> cachedNode;  // the cached object itself, whose URL's facts are dropped
  ASSERT_TRUE(_QBBundleGetCachedNode(db_, unit, false, &cachedNode) && cachedNode);
  // Dropping the facts on a copy would not do: the kept check depends on what the URL of the
  // cached node holds.
  KRURLClearResourcePropertyCache(cachedNode->URL());
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(Registration::asked, 1) << "the node's facts changed: asked again";
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(Registration::asked, 1) << "and kept again";

  QBBundleData data = *_QBBundleGet(db_, unit);
  // One second is enough for the recorded time to differ from the one the kept check was based on.
  data._mtime += 1;
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(Registration::asked, 2) << "another recorded modification time: asked again";
}

// The first check starts without a cached node and both unregisters and registers. The second
// starts from the node the first one cached and just registers again. The unit is still there for
// it because the unregister hook merely records.
TEST_F(Nodes, AChangedBundleIsRegisteredAgain) {
  const QBBundleID unit = bundle(app_.string(), container_);
  Registration::changed = true;
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(Registration::calls,
            (std::vector<std::string>{"unregister " + std::to_string(unit), "register Viewer.app 1"}));
  Registration::calls.clear();
  EXPECT_EQ(_QBBundleCheckNode(db_, unit), 0);
  EXPECT_EQ(Registration::calls, std::vector<std::string>{"register Viewer.app 1"}) << "the cached node changed";
}

// Both bundles lie at a path that exists, so the failures come from the containers. The two
// containers differ in the translocation flag, and that decides which one is given up.
TEST_F(Nodes, AnUnmountedVolumeFailsTheCheckAndAVanishedMountIsGivenUp) {
  const QBContainerID translocation =
      container(kQBContainerFlagLocal | kQBContainerFlagTranslocationMount, kQBContainerStateNotMounted);
  const QBContainerID remote = container(0, kQBContainerStateNotMounted);
  const QBBundleID onTranslocation = bundle(app_.string(), translocation);
  const QBBundleID onRemote = bundle(app_.string(), remote);
  EXPECT_EQ(_QBBundleCheckNode(db_, onRemote), -35);
  EXPECT_TRUE(Daemon::removed.empty()) << "a plain volume is not given up";
  EXPECT_EQ(_QBBundleCheckNode(db_, onTranslocation), -35);
  EXPECT_EQ(Daemon::removed, std::vector<QBContainerID>{translocation});
  EXPECT_TRUE(Registration::calls.empty()) << "nothing unregistered on a volume that is not mounted";

  QBBundleData data = *_QBBundleGet(db_, onRemote);
  // No container has this number. The check then reports damaged data and not an unmounted volume.
  data.base.container = 999;
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, onRemote, 0, sizeof data, &data), 0);
  EXPECT_EQ(_QBBundleCheckNode(db_, onRemote), kQBDataErr) << "no container unit";
  EXPECT_EQ(_QBBundleCheckNode(db_, 9999), kQBDataErr) << "no bundle unit";
}

// Items are relative to the bundle's library folder, Contents/Library in the first row. An item
// that leaves the bundle gets the bad-name error, while one that stays inside but does not exist
// gets file-not-found.
TEST_F(Nodes, LibraryItemsAreResolvedInsideTheBundle) {
  const QBBundleID unit = bundle(app_.string(), container_);
  struct Row {
    const char* item;
    OSStatus status;
    const char* relative;  // of the node below the bundle
  };
  // For "LoginItems/../../../../x" the first ".." returns to Library, the next three lead through
  // Contents and Viewer.app to Applications, so x would lie beside the bundle. Starting with a
  // harmless folder name does not help, and an absolute path is refused as well.
  const Row rows[] = {
      {"LoginItems/Helper.app", 0, "Contents/Library/LoginItems/Helper.app"},
      {"../../../../etc", kQBBadNameErr, nullptr},
      {"LoginItems/../../../../x", kQBBadNameErr, nullptr},
      {"/etc/passwd", kQBBadNameErr, nullptr},
      {"LoginItems/Missing.app", kQBFileNotFoundErr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    const VXStringID item = make_.string(row.item);
    Ref<FSNode> node;
    EXPECT_EQ(_QBBundleCopyNode(db_, unit, item, false, &node), row.status);
    // Both paths are normalised before comparing, so that differences in spelling alone do not
    // count.
    if (row.relative)
      EXPECT_EQ(fs::path(pathOf(node.get())).lexically_normal(), (app_ / row.relative).lexically_normal());
    else
      EXPECT_FALSE(node);
    (void)_VXStringRelease(db_.store(), item);
  }
  // A library path that leaves the bundle is refused like an item.
  QBBundleData data = *_QBBundleGet(db_, unit);
  const VXStringID outside = make_.string("/etc");
  const VXStringID previous = data.libraryPath;
  data.libraryPath = outside;
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  // The item is an ordinary relative name, so the refusal can come only from the library path
  // "/etc".
  const VXStringID item = make_.string("passwd");
  Ref<FSNode> node;
  EXPECT_EQ(_QBBundleCopyNode(db_, unit, item, false, &node), kQBBadNameErr);
  data.libraryPath = 0;
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  EXPECT_EQ(_QBBundleCopyNode(db_, unit, item, false, &node), kQBStoreMissingErr) << "no library path";
  // The record gets its own library path back before the test releases the string that stood in
  // its place.
  data.libraryPath = previous;
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  (void)_VXStringRelease(db_.store(), outside);
  (void)_VXStringRelease(db_.store(), item);
}

// Runs the look-up twice for the same folder: once the name search delivers the right unit, once
// it delivers the decoy. In the second round the filter refuses the decoy, and the search over the
// units has to find the bundle.
TEST_F(Nodes, NodesAreFoundByNameThenByEveryUnit) {
  Ref<FSNode> appNode = FSNode::nodeWithPath(kr::makeString(app_.string()).get(), kFSNodeFlagIsDirectory, nullptr);
  ASSERT_TRUE(appNode);
  uint64_t volume = 0, inode = 0;
  ASSERT_TRUE(appNode->getVolumeIdentifier(&volume, nullptr));
  ASSERT_TRUE(appNode->getFileIdentifier(&inode, nullptr));
  _QBContainerSetMounted(db_, container_, volume);
  // A decoy on the same volume first, then the bundle with a real bookmark.
  const QBBundleID decoy = bundle((tree_.path() / "Applications/Decoy.app").string(), container_);
  // The decoy is added first and shares container and volume, so neither table position nor volume
  // is enough to single out the bundle.
  const QBBundleID unit = bundleWithBookmark(app_, container_, inode);
  ASSERT_TRUE(unit);

  QBContext context{Ref<_QBDatabase>(db_.get())};
  BindingServices binding;
  binding.BindingEvaluator_getBestBinding = &Evaluations::best;
  qbtest::ScopedHooks<BindingServices> b(binding);
  Evaluations::asked.clear();
  for (QBBundleID answer : {unit, decoy}) {
    SCOPED_TRACE(answer == unit ? "found by name" : "the name finds a unit the filter refuses");
    Evaluations::answer = answer;
    QBBundleID found = 0;
    const QBBundleData* foundData = nullptr;
    EXPECT_EQ(_QBBundleFindWithNode(&context, appNode.get(), &found, &foundData), 0);
    EXPECT_EQ(found, unit);
    EXPECT_EQ(foundData, _QBBundleGet(db_, unit));
  }
  // The look-up passes just the folder's name, with no identifier, creator, class or limit; the
  // filter does the narrowing. Options 32910 is 0x808E.
  EXPECT_EQ(Evaluations::asked[0], "id=<null> name=Viewer.app creator=0 options=32910 limit=0 classes= "
                                   "filter=bundle unit matches input node");
  // The directory above the bundles matches no unit, and both result pointers may be null.
  Ref<FSNode> other = FSNode::nodeWithPath(kr::makeString(tree_.path().string()).get(), 0, nullptr);
  EXPECT_EQ(_QBBundleFindWithNode(&context, other.get(), nullptr, nullptr), kQBStoreMissingErr);
}

// When the name finds nothing, the search over every unit still finds a bundle
// whose folder was renamed since it was registered (by the identity its
// bookmark records), among many units of other bundles and containers; it
// never takes another folder of the registered name, nor the bundle once its
// container is not mounted.
TEST_F(Nodes, TheSearchOverEveryUnitFindsARenamedBundleOnly) {
  Ref<FSNode> appNode = FSNode::nodeWithPath(kr::makeString(app_.string()).get(), kFSNodeFlagIsDirectory, nullptr);
  ASSERT_TRUE(appNode);
  uint64_t volume = 0;
  ASSERT_TRUE(appNode->getVolumeIdentifier(&volume, nullptr));
  _QBContainerSetMounted(db_, container_, volume);
  // Units of other bundles in this container and in more containers than a
  // search remembers, some mounted on the volume and some not.
  for (int i = 0; i < 40; ++i) {
    // Odd i use the fixture's container, i = 2, 6, 10 and so on a container mounted on this
    // volume, and i = 0, 4, 8 and so on one that is not mounted. The 40 units thus bring 20
    // further containers, ten of each kind.
    const QBContainerID other =
        i % 2 ? container_
              : container(kQBContainerFlagLocal, i % 4 ? kQBContainerStateMounted : kQBContainerStateNotMounted,
                          "/Volumes/V" + std::to_string(i));
    if (i % 4 == 2) _QBContainerSetMounted(db_, other, volume);
    (void)bundle((tree_.path() / "Applications" / ("Other" + std::to_string(i) + ".app")).string(), other);
  }
  // The bookmark is made while the folder still has its old name, and no inode is recorded in the
  // unit, so a later match has to come from the bookmark.
  const QBBundleID unit = bundleWithBookmark(app_, container_);
  ASSERT_TRUE(unit);
  QBBundleData data = *_QBBundleGet(db_, unit);

  const fs::path renamed = tree_.path() / "Applications/Renamed.app";
  const fs::path sameName = tree_.path() / "Elsewhere/Viewer.app";
  // Renaming within a volume keeps the folder's identity. The new folder made next has the
  // registered name but an identity of its own.
  fs::rename(app_, renamed);
  fs::create_directories(sameName);

  QBContext context{Ref<_QBDatabase>(db_.get())};
  Evaluations::answer = 0;  // the name finds nothing
  const auto find = [&](const fs::path& path, QBBundleID* found) {
    Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path.string()).get(), kFSNodeFlagIsDirectory, nullptr);
    EXPECT_TRUE(node) << path;
    return node ? _QBBundleFindWithNode(&context, node.get(), found, nullptr) : kQBParamErr;
  };
  const struct {
    const char* what;
    fs::path path;
    OSStatus status;
  } cases[] = {
      {"the registered folder, renamed", renamed, 0},
      {"another folder of the registered name", sameName, kQBStoreMissingErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QBBundleID found = 0;
    EXPECT_EQ(find(c.path, &found), c.status);
    // On failure the unit stays 0 as set before the call.
    EXPECT_EQ(found, c.status == 0 ? unit : 0);
  }

  // Just the container of the record changes. The folder that was found a moment ago is no longer
  // found, which ties the match to a mounted container.
  data.base.container = container(kQBContainerFlagLocal, kQBContainerStateNotMounted);
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  EXPECT_EQ(find(renamed, nullptr), kQBStoreMissingErr) << "the bundle's container is not mounted";
}

TEST_F(Nodes, TheSandboxAnswerForAMissingUnitOrPathIsYes) {
  // No unit has this number, so a yes from this function does not mean that the bundle exists.
  EXPECT_TRUE(_QBCanAccessBundleFromSandbox(db_, 9999));
  const QBBundleID unit = bundle(app_.string(), container_);
  EXPECT_TRUE(_QBCanAccessBundleFromSandbox(db_, unit));
}

// The index's look-ups: the fixture's container mounted on the application
// folder's volume, another container not mounted, and a name that finds
// nothing, so that every look-up goes through the index.
class UnitIndex : public Nodes {
 protected:
  UnitIndex() {
    BindingServices binding;
    binding.BindingEvaluator_getBestBinding = &Evaluations::best;
    bindingHooks_.emplace(binding);
    Evaluations::answer = 0;
  }
  // These initialisers run after the constructor of Nodes, so the database and container_ are
  // ready, and before this class's own constructor body. A volume of 0 means it could not be read,
  // which the tests assert against first.
  const uint64_t volume = mountOnTheApplicationsVolume();
  const QBContainerID elsewhere = container(kQBContainerFlagLocal, kQBContainerStateNotMounted, "/Volumes/Other");
  std::optional<qbtest::ScopedHooks<BindingServices>> bindingHooks_;
};

// When the name finds nothing, the look-up asks only the units the index of
// bundle units files under the node's identity; it answers what the search
// over every unit in table order answers, as units are added, renamed, moved,
// shadowed by folders of the same name and removed after the index was built.
TEST_F(UnitIndex, TheIndexOfUnitsAnswersAsTheSearchOverEveryUnit) {
  ASSERT_NE(volume, 0u);
  QBContext context{Ref<_QBDatabase>(db_.get())};

  // Units added through the table with their real bookmarks.
  const auto add = [&](const fs::path& path, QBContainerID in) {
    fs::create_directories(path);
    QBBundleData data{};
    Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
    data.base.bookmark = _QBAliasAddURL(db_, url.get(), nullptr);
    data.base.container = in;
    QBBundleID unit = 0;
    EXPECT_EQ(_QBBundleAdd(db_, data, &unit), 0) << path;
    return unit;
  };
  // The search over every unit, in the table's order.
  const auto everyUnit = [&](const FSNode& node) {
    QBBundleID first = 0;
    Quaybell::Containers::MountedOnVolume mounted(db_, volume);
    _VXStoreEnumerateUnits(db_.store(), db_.schema().bundleTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
      const QBBundleData* data = _QBBundleGet(db_, unit);
      if (!data || !mounted(data->base.container) ||
          !_QBAliasCompareToNode(db_, data->base.bookmark, volume, data->_inoBundle, &node))
        return;
      first = unit;
      *stop = true;
    });
    return first;
  };
  // Checks the look-up and the plain walk against the same expected unit; 0 stands for "not
  // found". Were the walk left out, a wrong expectation could pass for a rule of the search.
  const auto expectFound = [&](const fs::path& path, QBBundleID expected) {
    SCOPED_TRACE(path.string());
    Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path.string()).get(), kFSNodeFlagIsDirectory, nullptr);
    ASSERT_TRUE(node);
    QBBundleID found = 0;
    const OSStatus status = _QBBundleFindWithNode(&context, node.get(), &found, nullptr);
    EXPECT_EQ(status, expected ? 0 : kQBStoreMissingErr);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(everyUnit(*node), expected) << "the search over every unit";
  };

  const fs::path apps = tree_.path() / "Applications";
  std::vector<QBBundleID> others;
  // i % 3 is 0 for Other0, Other3 and so on, seven of the twenty, and puts them in the container
  // that is not mounted. Other0 and Other1 serve below as one case of each kind.
  for (int i = 0; i < 20; ++i) others.push_back(add(apps / ("Other" + std::to_string(i) + ".app"), i % 3 ? container_ : elsewhere));
  const QBBundleID viewer = add(app_, container_);
  const QBBundleID editor = add(apps / "Editor.app", container_);
  // A unit of another volume's folder of the same name, first in table order.
  const QBBundleID shadow = add(tree_.path() / "Other/Viewer.app", elsewhere);
  ASSERT_TRUE(viewer && editor && shadow);
  expectFound(app_, viewer);  // builds the index

  // These moves happen on disk alone. No record is written, so the index built above is not told
  // of them and must still lead to the right units.
  fs::rename(app_, apps / "Renamed.app");
  fs::create_directories(tree_.path() / "Moved");
  fs::rename(apps / "Editor.app", tree_.path() / "Moved/Editor.app");
  // From here one unit answers for two folders: the renamed one by its identity, the new one
  // because it lies at the recorded path.
  fs::create_directories(app_);  // a new folder of the registered name
  const struct {
    const char* what;
    fs::path path;
    QBBundleID expected;
  } cases[] = {
      {"renamed", apps / "Renamed.app", viewer},
      {"moved to another folder", tree_.path() / "Moved/Editor.app", editor},
      {"a new folder at the registered path (the recorded path is its path)", app_, viewer},
      {"a folder of the same name as a unit on another volume", tree_.path() / "Other/Viewer.app", 0},
      {"a registered folder whose container is not mounted", apps / "Other0.app", 0},
      {"a registered folder of the mounted container", apps / "Other1.app", others[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectFound(c.path, c.expected);
  }

  // Added and removed after the index was built: a second unit of the
  // renamed folder comes after the first in table order and answers once the
  // first is gone; the removed editor is found no more.
  const QBBundleID again = add(apps / "Renamed.app", container_);
  ASSERT_GT(again, viewer);
  expectFound(apps / "Renamed.app", viewer);
  ASSERT_EQ(_QBBundleRemove(db_, viewer, false), 0);
  expectFound(apps / "Renamed.app", again);
  ASSERT_EQ(_QBBundleRemove(db_, editor, false), 0);
  expectFound(tree_.path() / "Moved/Editor.app", 0);
}

// Look-ups in several threads at once, as the daemon's reads make them, on a
// database whose index is not built yet: each finds the renamed bundle.
TEST_F(Nodes, ConcurrentLookupsShareTheIndexTheFirstOneBuilds) {
  ASSERT_NE(mountOnTheApplicationsVolume(), 0u);
  for (int i = 0; i < 30; ++i) (void)bundle((tree_.path() / "Applications" / ("Other" + std::to_string(i) + ".app")).string(), container_);
  const QBBundleID unit = bundleWithBookmark(app_, container_);
  ASSERT_TRUE(unit);
  const fs::path renamed = tree_.path() / "Applications/Renamed.app";
  // Renamed before the threads start, so the disk does not change while they search.
  fs::rename(app_, renamed);

  BindingServices binding;
  // Does not use Evaluations::best, which appends to a shared vector and would be a data race when
  // four threads call it.
  binding.BindingEvaluator_getBestBinding = [](QBContext*, const BindingServices::BundleInfoEvaluation&,
                                               BindingServices::Binding*, kr::Ref<const RZError>*) { return false; };
  qbtest::ScopedHooks<BindingServices> b(binding);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      QBContext context{Ref<_QBDatabase>(db_.get())};
      Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(renamed.string()).get(), kFSNodeFlagIsDirectory, nullptr);
      for (int i = 0; i < 20; ++i) {
        QBBundleID answer = 0;
        // Nothing is asserted inside the threads; a missing node, an error or a wrong unit simply
        // leaves the count short.
        if (node && _QBBundleFindWithNode(&context, node.get(), &answer, nullptr) == 0 && answer == unit) ++found;
      }
    });
  // Joining comes first because the threads use locals of this test by reference and the total is
  // complete only once they are done.
  for (std::thread& thread : threads) thread.join();
  // Four threads with twenty look-ups each make 80, so a single wrong answer shows.
  EXPECT_EQ(found.load(), 80);
}

// A client maps the daemon's new store after every change. The index of
// bundle units it built for one store is carried to the next store of the
// same run (the same daemon process and lineage, a later sequence number),
// refiling only the units registered or changed since; any other store gets
// an index built afresh. After each registration, unregistration,
// re-registration and move, every look-up through the client's index answers
// what an index built afresh from the same store answers.
TEST_F(UnitIndex, AnIndexCarriedToALaterStoreAnswersAsOneBuiltAfresh) {
  ASSERT_NE(volume, 0u);

  // The daemon's side: registration stamps every unit it writes with the
  // database's next sequence number.
  uint64_t sequence = _QBDatabaseGetSequenceNumber(db_);
  const auto stamp = [&] { _QBDatabaseSetSequenceNumber(db_, ++sequence); return sequence; };
  const auto bookmark = [&](const fs::path& path) {
    fs::create_directories(path);
    Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
    return _QBAliasAddURL(db_, url.get(), nullptr);
  };
  // Paths are added and never taken out. Every path used so far is asked again after each step,
  // including those of removed units and renamed folders, where a stale index entry would show.
  std::vector<fs::path> probes;
  const auto add = [&](const fs::path& path, QBContainerID in) {
    probes.push_back(path);
    QBBundleData data{};
    data.base.bookmark = bookmark(path);
    data.base.container = in;
    data.sequenceNumber = stamp();
    QBBundleID unit = 0;
    EXPECT_EQ(_QBBundleAdd(db_, data, &unit), 0) << path;
    return unit;
  };
  // A unit written again in place with the bookmark of another folder.
  const auto rerecord = [&](QBBundleID unit, const fs::path& path) {
    probes.push_back(path);
    QBBundleData data = *_QBBundleGet(db_, unit);
    (void)_QBAliasRemove(db_, data.base.bookmark);
    data.base.bookmark = bookmark(path);
    data.sequenceNumber = stamp();
    EXPECT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  };
  const auto remove = [&](QBBundleID unit) {
    EXPECT_EQ(_QBBundleRemove(db_, unit, false), 0);
    (void)stamp();
  };

  // The client's side: a read-only copy of the daemon's store, as a fetch
  // maps it, from the daemon process `daemon` (0: not known).
  const QBSessionKey key{501, false};
  // Makes a database over the given store, or an empty reference when that fails, which the caller
  // asserts against.
  const auto map = [&](VXStoreRef store, uint64_t daemon) {
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> mapped = kr::adopt(_QBDatabaseCreate(nullptr, key, store, &error));
    if (mapped) mapped->setServingDaemon(daemon);
    return mapped;
  };
  // Returns 0 both when the folder is gone and when no unit matches. For a path that no longer
  // exists the two databases therefore agree on 0.
  const auto find = [](_QBDatabase* in, const fs::path& path) -> QBBundleID {
    Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path.string()).get(), kFSNodeFlagIsDirectory, nullptr);
    if (!node) return 0;  // a folder moved away
    QBContext context{Ref<_QBDatabase>(in)};
    QBBundleID found = 0;
    return _QBBundleFindWithNode(&context, node.get(), &found, nullptr) == 0 ? found : 0;
  };
  // Looks at the cache without making a look-up, because a look-up would build the index and hide
  // whether it had been carried.
  const auto hasIndex = [](const _QBDatabase* db) {
    return db->schema()->_cache->bundleNodeIndex.load(std::memory_order_acquire) != nullptr;
  };

  // The shift is done before the "or", so 4242 fills the upper half and 77 the lower. kDaemon + 1
  // changes the lower half to 78, which is enough to count as another daemon.
  constexpr uint64_t kDaemon = uint64_t(4242) << 32 | 77;
  const fs::path apps = tree_.path() / "Applications";
  // Holds the previous step's database until the next one is set, and that hand-over is the moment
  // an index can be carried.
  QBSession session;  // the client's session: its local database
  std::vector<QBBundleID> others;
  // The steps fill these in through references and later steps use them, so the steps depend on
  // running in the order listed.
  QBBundleID viewer = 0, editor = 0, fresh = 0, second = 0;
  // `carried` tells whether the new database should have an index straight after it is set. The
  // steps that expect false differ from a carried one in one condition at a time: no later number,
  // another daemon, another lineage, and a daemon that is not known.
  const struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t daemon;
    bool carried;
  } steps[] = {
      {"the first store",
       [&] {
         for (int i = 0; i < 20; ++i)
           others.push_back(add(apps / ("Other" + std::to_string(i) + ".app"), i % 3 ? container_ : elsewhere));
         viewer = add(app_, container_);
         editor = add(apps / "Editor.app", container_);
         (void)add(tree_.path() / "Other/Viewer.app", elsewhere);  // another volume's folder of the same name
       },
       kDaemon, false},
      {"an application registered", [&] { fresh = add(apps / "New.app", container_); }, kDaemon, true},
      {"an application unregistered", [&] { remove(editor); }, kDaemon, true},
      {"the same application registered again", [&] { editor = add(apps / "Editor.app", container_); }, kDaemon, true},
      {"a unit recorded again for its moved folder, another folder renamed",
       [&] {
         fs::create_directories(tree_.path() / "Moved");
         fs::rename(app_, tree_.path() / "Moved/Viewer.app");
         // The viewer's unit is written again for its new place, while Other1 is renamed below
         // without any write. One entry has to be refiled, the other has to stay valid as it is.
         rerecord(viewer, tree_.path() / "Moved/Viewer.app");
         fs::rename(apps / "Other1.app", apps / "Renamed1.app");
         // Added by hand, since no unit is registered or rewritten for this name.
         probes.push_back(apps / "Renamed1.app");
       },
       kDaemon, true},
      {"a second unit of a folder, then the first unregistered",
       [&] {
         // Two units name New.app for a moment; after the older is removed, the carried index has
         // to lead to the younger one.
         second = add(apps / "New.app", container_);
         remove(fresh);
       },
       kDaemon, true},
      {"a store of the same run with no later sequence number", [] {}, kDaemon, false},
      {"a store of a daemon started again", [&] { (void)add(apps / "AfterRestart.app", container_); }, kDaemon + 1,
       false},
      {"a store of another lineage",
       [&] {
         // Inverts one byte of the GUID. The daemon value is the same as in the step before and
         // the sequence number goes up, so the lineage alone prevents the carrying.
         QBDBHeader header = _QBDatabaseGetHeader(db_);
         header.cacheGUID[0] ^= 0xff;
         _QBDatabaseSetHeader(db_, &header);
         (void)add(apps / "OtherLineage.app", container_);
       },
       kDaemon + 1, false},
      {"a store whose daemon is not known", [&] { (void)add(apps / "Unknown1.app", container_); }, 0, false},
      {"again a store whose daemon is not known", [&] { (void)add(apps / "Unknown2.app", container_); }, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    OSStatus status = 0;
    // A copy for each step, so the client's store stays as it was while later steps change the
    // daemon's. It is made mutable by the copying and switched to read-only before it is mapped.
    kr::Ref<VXStoreRef> copy = kr::adopt(VXStoreCreateMutableCopy(db_.store(), &status));
    ASSERT_TRUE(copy) << status;
    _VXStoreSetMutable(copy.get(), false);
    kr::Ref<_QBDatabase> client = map(copy.get(), step.daemon);
    // A second database over the same copy that is never given to the session. It can inherit
    // nothing, so its first look-up builds the index that the client's answers are compared with.
    kr::Ref<_QBDatabase> afresh = map(copy.get(), step.daemon);
    ASSERT_TRUE(client && afresh);
    session.setDatabase(client.get());
    // Has to come before the look-ups below, which build an index where none was carried.
    EXPECT_EQ(hasIndex(client.get()), step.carried) << "whether the index was carried";
    for (const fs::path& path : probes) EXPECT_EQ(find(client.get(), path), find(afresh.get(), path)) << path;
    // Whether carried or built, each step ends with an index, so the next step always has one that
    // could be carried.
    EXPECT_TRUE(hasIndex(client.get()));
  }
  // The answers the steps lead to, through the last carried index's
  // successors: moved, renamed, registered again, the second of two units.
  const struct {
    fs::path path;
    QBBundleID expected;
  } answers[] = {
      {tree_.path() / "Moved/Viewer.app", viewer},  {apps / "Renamed1.app", others[1]},
      {apps / "Editor.app", editor},                {apps / "New.app", second},
      {tree_.path() / "Other/Viewer.app", 0},       {apps / "Other0.app", 0},
  };
  for (const auto& a : answers) EXPECT_EQ(find(session.db.get(), a.path), a.expected) << a.path;
  session.setDatabase(nullptr);
}

}  // namespace
