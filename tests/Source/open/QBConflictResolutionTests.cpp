// Document conflict resolution: documents marked in conflict are put to a
// real resolver process (a role of this program, addressed by process ID)
// one after another; its answers settle the result, and further documents
// land right after their own document in an open's items.
//
// Role:
//   conflict-resolver   "install" installs the handler of the resolution
//                       event; "checkin <bundle identifier>" checks in with
//                       the session as an application of that identifier
//                       and says "checked in" (or "check-in failed"). The
//                       handler says "asked <document name>" and
//                       answers by the name: "refuse…" not resolved, "die…"
//                       exits without answering, "bare…" resolved without
//                       further documents, any other resolved with the files
//                       "<name>.v1" and "<name>.v2" beside it that exist.
#include "Source/session/SessionProcesses.h"
#include "CheckInTestSupport.h"
#include "OVTestLibrary.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/open/QBConflictResolution.h"
#include "filesystem/FSNode.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "session/QBReconnection.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sessiontest::SessionWorld;

constexpr OVEventClass kResolverClass = OV_FOURCC('p', 'w', 'c', 'k');
constexpr OVEventID kResolveConflictID = OV_FOURCC('K', 'Q', 'c', 'f');
constexpr OVKeyword kResolvedKeyword = OV_FOURCC('K', 'Q', 'r', '?');
constexpr OVKeyword kAdditionalKeyword = OV_FOURCC('K', 'Q', '+', 'u');

kr::Ref<KRURLRef> fileURL(const fs::path& path) {
  const std::string text = path.string();
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                           KRIndex(text.size()), false));
}

std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return path ? std::string(kr::utf8(path.get())) : std::string();
}

std::string nameOf(const FSNode* node) { return fs::path(pathOf(node->URL())).filename().string(); }

// ---- The resolver role ---------------------------------------------------------------

OSErr resolveHandler(const OrvaneEvent* event, OrvaneEvent* reply, void*) {
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> url = kr::adopt(_QBConflictResolutionCopyDocumentURL(event, &error));
  if (!url) {
    dbprocess::say("no document");
    return -1701;
  }
  const fs::path document = pathOf(url.get());
  const std::string name = document.filename().string();
  dbprocess::say("asked " + name);
  if (name.rfind("die", 0) == 0) ::_exit(3);
  kr::Ref<KRMutableArrayRef> further = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  if (name.rfind("bare", 0) != 0)
    for (const char* suffix : {".v1", ".v2"}) {
      fs::path version = document;
      version += suffix;
      if (fs::exists(version)) KRArrayAppendValue(further.get(), fileURL(version).get());
    }
  const bool resolved = name.rfind("refuse", 0) != 0;
  return _QBConflictResolutionContinueOpening(reply, resolved, further.get(), &error) ? 0 : -50;
}

int runResolver() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "install") {
      dbprocess::say("status " + std::to_string(OVInstallEventHandler(kResolverClass, kResolveConflictID,
                                                                       &resolveHandler, nullptr, false)));
    } else if (command == "checkin") {
      std::string identifier;
      arguments >> identifier;
      const uint64_t packed = opentest::checkInThisProcess({{KRSTR("ApplicationType"), KRSTR("Foreground")},
                                                            {KRSTR("KRBundleIdentifier"), kr::makeString(identifier).get()}});
      dbprocess::say(packed ? "checked in" : "check-in failed");
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"conflict-resolver", &runResolver}});

const bool gNotAHelper = [] {
  if (!std::getenv("QBDB_TEST_ROLE")) Quaybell::Session::refuseToBeReconnectionHelperForTesting(true);
  return true;
}();

// ---- Fixture -------------------------------------------------------------------------

// A session world with the event library, a running resolver addressed by
// process ID, and a folder of documents.
class ConflictResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    ovtest::installLibraryUnder(world.path() / "root");
    world.startDaemon();
    resolver = world.startApplication("conflict-resolver", world.environment());
    ASSERT_EQ(resolver->ask("install"), "status 0");
    _QBConflictResolverProcessIdentifier = resolver->pid();
    fs::create_directories(docs);
  }
  void TearDown() override {
    _QBConflictResolverProcessIdentifier = 0;
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
  }

  // A document, marked in conflict or not, and the further versions named.
  kr::Ref<FSNode> document(const std::string& name, bool inConflict, std::vector<std::string> versions = {}) {
    const fs::path path = docs / name;
    std::ofstream(path) << name << "\n";
    if (inConflict) {
      EXPECT_EQ(::setxattr(path.c_str(), "user.com.orvane.ubiquity.HasUnresolvedConflicts", "1", 1, 0), 0);
    }
    for (const std::string& v : versions) std::ofstream(docs / (name + v)) << v << "\n";
    kr::Ref<const RZError> error;
    kr::Ref<FSNode> node = FSNode::nodeWithURL(fileURL(path).get(), 0, &error);
    EXPECT_TRUE(node);
    return node;
  }

  static kr::Ref<KRMutableArrayRef> arrayOf(std::initializer_list<const FSNode*> nodes) {
    kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const FSNode* n : nodes) KRArrayAppendValue(out.get(), n);
    return out;
  }

  // The names of the further documents per document name.
  static std::map<std::string, std::vector<std::string>> namesOf(KRDictionaryRef additional) {
    std::map<std::string, std::vector<std::string>> out;
    if (!additional) return out;
    const KRIndex count = KRDictionaryGetCount(additional);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(additional, keys.data(), values.data());
    for (KRIndex i = 0; i < count; ++i) {
      std::vector<std::string>& names = out[nameOf(static_cast<const FSNode*>(keys[size_t(i)]))];
      KRArrayRef further = static_cast<KRArrayRef>(values[size_t(i)]);
      for (KRIndex j = 0; j < KRArrayGetCount(further); ++j)
        names.push_back(nameOf(static_cast<const FSNode*>(KRArrayGetValueAtIndex(further, j))));
    }
    return out;
  }

  SessionWorld world;
  std::unique_ptr<dbprocess::Child> resolver;
  fs::path docs = world.path() / "docs";
};

TEST_F(ConflictResolution, TheResolversAnswersSettleTheResult) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, bool>> documents;  // name, in conflict
    std::vector<std::string> asked;
    OSStatus status;
    std::map<std::string, std::vector<std::string>> additional;
  } cases[] = {
      {"nothing in conflict", {{"plain.txt", false}}, {}, 0, {}},
      {"resolved with versions, the plain one not asked",
       {{"plain2.txt", false}, {"keep.txt", true}},
       {"keep.txt"},
       0,
       {{"keep.txt", {"keep.txt.v1", "keep.txt.v2"}}}},
      {"resolved without further documents", {{"bare.txt", true}}, {"bare.txt"}, 0, {}},
      {"the first resolved, the second not", {{"keep2.txt", true}, {"refuse.txt", true}}, {"keep2.txt", "refuse.txt"}, -128, {}},
      {"not resolved stops at once", {{"refuse2.txt", true}, {"keep3.txt", true}}, {"refuse2.txt"}, -128, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRMutableArrayRef> nodes = arrayOf({});
    for (const auto& [name, conflict] : c.documents)
      KRArrayAppendValue(nodes.get(), document(name, conflict, {".v1", ".v2"}).get());
    KRDictionaryRef found = nullptr;
    EXPECT_EQ(_QBResolveDocumentConflictsCopyingAdditionalNodes(nodes.get(), &found), c.status);
    kr::Ref<KRDictionaryRef> additional = kr::adopt(found);
    EXPECT_EQ(namesOf(additional.get()), c.additional);
    if (c.additional.empty()) {
      EXPECT_EQ(additional.get(), nullptr);
    }
    for (const std::string& name : c.asked) EXPECT_EQ(resolver->readLine(), "asked " + name);
    EXPECT_EQ(resolver->readLine(std::chrono::milliseconds(100)), std::nullopt) << "asked about more documents";
  }

  KRDictionaryRef found = nullptr;
  EXPECT_EQ(_QBResolveDocumentConflictsCopyingAdditionalNodes(nullptr, &found), -50);
  EXPECT_EQ(_QBResolveDocumentConflictsCopyingAdditionalNodes(arrayOf({}).get(), nullptr), -50);
}

// Without a process identifier the request is addressed to the file browser
// by its bundle identifier: the session's running application of that
// identifier gets it, and while none runs nobody is asked.
TEST_F(ConflictResolution, WithoutAProcessIdentifierTheRunningFileBrowserIsAsked) {
  _QBConflictResolverProcessIdentifier = 0;
  const struct {
    const char* name;
    const char* checkInAs;  // null: the resolver is not checked in
    const char* document;
    OSStatus status;
    std::map<std::string, std::vector<std::string>> additional;
  } cases[] = {
      {"no file browser runs", nullptr, "early.txt", kOVProcessNotFoundErr, {}},
      {"an application of another identifier runs", "com.example.notthebrowser", "other.txt", kOVProcessNotFoundErr,
       {}},
      {"the file browser runs", "com.orvane.pathwick", "keep.txt", 0, {{"keep.txt", {"keep.txt.v1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = world.startApplication("conflict-resolver", world.environment());
    ASSERT_EQ(app->ask("install"), "status 0");
    if (c.checkInAs) {
      ASSERT_EQ(app->ask(std::string("checkin ") + c.checkInAs), "checked in");
    }
    kr::Ref<KRMutableArrayRef> nodes = arrayOf({document(c.document, true, {".v1"}).get()});
    KRDictionaryRef found = nullptr;
    EXPECT_EQ(_QBResolveDocumentConflictsCopyingAdditionalNodes(nodes.get(), &found), c.status);
    kr::Ref<KRDictionaryRef> additional = kr::adopt(found);
    EXPECT_EQ(namesOf(additional.get()), c.additional);
    if (c.status == 0) {
      EXPECT_EQ(app->readLine(), std::string("asked ") + c.document);
    } else {
      EXPECT_EQ(app->readLine(std::chrono::milliseconds(100)), std::nullopt) << "a process was asked";
    }
    EXPECT_EQ(resolver->readLine(std::chrono::milliseconds(100)), std::nullopt) << "the resolver by process ID was asked";
  }
}

// No time limit, but a resolver that exits without answering ends the wait
// with an error.
TEST_F(ConflictResolution, AResolverThatExitsEndsTheWaitWithAnError) {
  kr::Ref<KRMutableArrayRef> nodes = arrayOf({document("die.txt", true).get()});
  KRDictionaryRef found = nullptr;
  EXPECT_NE(_QBResolveDocumentConflictsCopyingAdditionalNodes(nodes.get(), &found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(resolver->readLine(), "asked die.txt");
}

// Documents A and B both get further documents: each lands right after its
// own document (URLs too), later items' handler entries move along, and a
// handler is searched for each new item at its place.
TEST_F(ConflictResolution, FurtherDocumentsLandRightAfterTheirOwnDocument) {
  kr::Ref<FSNode> a = document("a.txt", true, {".v1", ".v2"}), b = document("b.txt", true, {".v1"}),
                  c = document("c.txt", false);
  QBOpenState state;
  state.nodes = arrayOf({a.get(), b.get(), c.get()});
  state.urls = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const FSNode* n : {a.get(), b.get(), c.get()}) KRArrayAppendValue(state.urls.get(), n->URL());
  // One handler holds a (index 0) and c (index 2, recorded as an application).
  state.handlers = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRMutableArrayRef> entries = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
  KRArrayAppendValue(entries.get(), reinterpret_cast<const void*>(uintptr_t(0)));
  KRArrayAppendValue(entries.get(), reinterpret_cast<const void*>(uintptr_t(2) | (uintptr_t(1) << 31)));
  KRDictionarySetValue(state.handlers.get(), reinterpret_cast<const void*>(uintptr_t(7)), entries.get());

  std::vector<std::pair<KRIndex, std::string>> searched;
  Quaybell::Open::RoutingCalls calls;
  calls.findHandler = [&](QBOpenState* s, KRIndex index) -> OSStatus {
    searched.emplace_back(index, nameOf(static_cast<const FSNode*>(KRArrayGetValueAtIndex(s->nodes.get(), index))));
    return 0;
  };
  Quaybell::Open::setRoutingCalls(calls);
  const OSStatus status = Quaybell::Open::resolveDocumentConflictsWithOpenState(&state, state.nodes.get());
  Quaybell::Open::setRoutingCalls({});
  ASSERT_EQ(status, 0);
  resolver->readLine();
  resolver->readLine();

  std::vector<std::string> names, urlNames;
  for (KRIndex i = 0; i < KRArrayGetCount(state.nodes.get()); ++i) {
    names.push_back(nameOf(static_cast<const FSNode*>(KRArrayGetValueAtIndex(state.nodes.get(), i))));
    urlNames.push_back(fs::path(pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(state.urls.get(), i)))).filename());
  }
  const std::vector<std::string> expected = {"a.txt", "a.txt.v1", "a.txt.v2", "b.txt", "b.txt.v1", "c.txt"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(urlNames, expected);
  std::sort(searched.begin(), searched.end());
  EXPECT_EQ(searched, (std::vector<std::pair<KRIndex, std::string>>{{1, "a.txt.v1"}, {2, "a.txt.v2"}, {4, "b.txt.v1"}}));
  EXPECT_EQ(uintptr_t(KRArrayGetValueAtIndex(entries.get(), 0)), uintptr_t(0));
  EXPECT_EQ(uintptr_t(KRArrayGetValueAtIndex(entries.get(), 1)), uintptr_t(5) | (uintptr_t(1) << 31));
}

// The resolver's side on events made here: the reply's parameters, and the
// errors of an event without a document.
TEST(ConflictResolutionReplies, TheReplyHoldsTheAnswerAndTheFurtherDocuments) {
  opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  testsupport::TempDir dir;
  const fs::path version = dir.path() / "doc.v1";
  std::ofstream(version) << "v1\n";

  OrvaneEvent reply;
  OVInitializeDesc(&reply);
  OVDesc target;
  const int32_t pid = ::getpid();
  ASSERT_EQ(OVCreateDesc(kOVTypeKernelProcessID, &pid, sizeof pid, &target), 0);
  ASSERT_EQ(OVCreateOrvaneEvent(kResolverClass, kResolveConflictID, &target, kOVAutoGenerateReturnID, 0, &reply), 0);

  // Not resolved, no URLs: 'KQr?' false alone.
  kr::Ref<const RZError> error;
  EXPECT_TRUE(_QBConflictResolutionContinueOpening(&reply, false, nullptr, &error));
  uint8_t resolved = 9;
  DescType type = 0;
  OVSize size = 0;
  EXPECT_EQ(OVGetParamPtr(&reply, kResolvedKeyword, kOVTypeBoolean, &type, &resolved, 1, &size), 0);
  EXPECT_EQ(resolved, 0);
  OVDesc list;
  OVInitializeDesc(&list);
  EXPECT_EQ(OVGetParamDesc(&reply, kAdditionalKeyword, kOVTypeList, &list), kOVDescNotFoundErr);

  // Resolved with a URL: a one-item list that gives the document back.
  kr::Ref<KRURLRef> versionURL = fileURL(version), goneURL = fileURL(dir.path() / "gone");
  const void* versionItems[] = {versionURL.get()};
  const void* goneItems[] = {goneURL.get()};
  kr::Ref<KRArrayRef> urls = kr::adopt(KRArrayCreate(nullptr, versionItems, 1, &kKRTypeArrayCallBacks));
  EXPECT_TRUE(_QBConflictResolutionContinueOpening(&reply, true, urls.get(), &error));
  EXPECT_EQ(OVGetParamPtr(&reply, kResolvedKeyword, kOVTypeBoolean, &type, &resolved, 1, &size), 0);
  EXPECT_EQ(resolved, 1);
  ASSERT_EQ(OVGetParamDesc(&reply, kAdditionalKeyword, kOVTypeList, &list), 0);
  long count = 0;
  EXPECT_EQ(QB_OV(CountItems)(&list, &count), 0);
  EXPECT_EQ(count, 1);
  OVDisposeDesc(&list);

  // A URL of an item that does not exist fails with an error.
  kr::Ref<KRArrayRef> missing = kr::adopt(KRArrayCreate(nullptr, goneItems, 1, &kKRTypeArrayCallBacks));
  EXPECT_FALSE(_QBConflictResolutionContinueOpening(&reply, true, missing.get(), &error));
  EXPECT_TRUE(error);

  // The reply has no direct object: no document, with the library's status.
  error = nullptr;
  EXPECT_EQ(_QBConflictResolutionCopyDocumentURL(&reply, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kOVDescNotFoundErr);
  kr::Ref<FSNode> node;
  EXPECT_EQ(_QBConflictResolutionCopyDocumentNode(nullptr, &node), -50);
  OVDisposeDesc(&reply);
  OVDisposeDesc(&target);
}

}  // namespace
