// Opening pasteboard contents with real processes: the open world (qbd, the
// session daemon, the fixture application), shared pasteboards written as
// another process would, and a promise provider child. Covers whether an
// application could take a pasteboard, the documents, URLs, texts and
// contents that open and in which events, and promised files in both forms.
#include "Kelvane/KRPasteboard.h"
#include "OpenWorld.h"
#include "PasteboardProvider.h"
#include "Quaybell/open/QBPasteboardContents.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Support/BundleFixture.h"
#include "open/QBOpenRequestRouting.h"
#include "open/QBPasteboardFlavors.h"
#include "open/QBURLOpenEvent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell::Open;
using qbtest::plistArray;
using qbtest::plistDict;
using qbtest::plistString;

// The legacy flavors' type identifiers, as this process makes them.
std::string flavorGlobal(KRStringRef* global) {
  _QBInitFlavorGlobals();
  return std::string(kr::utf8(*global));
}
#define kFileNames flavorGlobal(&kJWX_RZFilenamesPboardType)
#define kFilesPromise flavorGlobal(&kJWX_RZFilesPromisePboardType)
#define kPromiseContents flavorGlobal(&kJWX_RZPromiseContentsPboardType)
constexpr const char* kPromisedURL = "com.orvane.pasteboard.promised-file-url";
constexpr const char* kPromisedType = "com.orvane.pasteboard.promised-file-content-type";

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A property list of an array of strings, as a writer of the list flavors
// puts it.
std::vector<uint8_t> stringList(const std::vector<std::string>& strings) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>";
  for (const std::string& s : strings) xml += "<string>" + qbtest::escapeXML(s) + "</string>";
  return bytesOf(xml + "</array></plist>\n");
}

kr::Ref<KRURLRef> fileURL(const fs::path& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, false));
}

std::string bookmark(const fs::path& path) { return "bmrk=" + fs::canonical(path).string(); }

kr::PasteboardFlavor flavor(std::string type, std::string_view data, uint8_t flags = 0) {
  return {std::move(type), flags, bytesOf(data)};
}

class PasteboardOpening : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ready());
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(pasteFolder());
    RoutingCalls calls = opentest::fixtureRouting(world.fixtureUnit());
    calls.openStuffWithPreSanitizedURLs = &_QBOpenStuffWithPreSanitizedURLs;
    calls.createURLOpenEvent = &createURLOpenEvent;
    calls.createAppNode = &_QBCreateAppNode;
    setRoutingCalls(std::move(calls));
    const fs::path folder = pasteFolder();
    setPasteFolderForTesting([folder] {
      return FSNode::nodeWithPath(kr::makeString(folder.string()).get(), kFSNodeFlagIsDirectory, nullptr);
    });
    setPromiseClockForTesting({[this](std::chrono::milliseconds nap) { napped_ += nap; }});
  }
  void TearDown() override {
    setRoutingCalls({});
    setPromiseClockForTesting({});
    setPasteFolderForTesting({});
  }

  fs::path pasteFolder() const { return world.path() / "paste"; }

  // An application of the fixture's program with these Info entries
  // besides its identity, registered.
  fs::path application(const std::string& name, qbtest::PlistEntries entries) {
    const fs::path folder = world.path() / "Applications" / (name + ".app");
    std::ifstream program(QB_OPEN_FIXTURE, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(program)), {});
    entries.insert(entries.end(), {{"KRBundleIdentifier", plistString("com.example.Paste." + name)},
                                   {"KRBundleExecutable", plistString("Fixture")},
                                   {"KRBundlePackageType", plistString("APPL")}});
    qbtest::BundleFixture(folder).info(entries).executable("Fixture", bytes);
    EXPECT_NE(world.registerBundle(folder), 0u) << name;
    return folder;
  }
  // The application most tests open into: text documents (extension "txt",
  // file type 'TXTF'), the scheme "x-paste", and a service that takes two
  // raw types, one with a file-type tag ('PBLB') and one without.
  fs::path paster() {
    return application(
        "Paster",
        {{"KRBundleDocumentTypes",
          plistArray({plistDict({{"KRBundleTypeExtensions", plistArray({plistString("txt")})},
                                 {"KRBundleTypeOSTypes", plistArray({plistString("TXTF")})},
                                 {"KRBundleTypeRole", plistString("Viewer")}})})},
         {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("x-paste")})}})})},
         {"RZServices", plistArray({plistDict({{"RZMessage", plistString("take")},
                                               {"RZMenuItem", plistDict({{"default", plistString("Take")}})},
                                               {"RZSendTypes", plistArray({plistString("com.example.paste-blob"),
                                                                           plistString("com.example.paste-raw")})}})})},
         {"JWExportedTypeDeclarations",
          plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.paste-blob")},
                                 {"JWTypeConformsTo", plistArray({plistString("public.data")})},
                                 {"JWTypeTagSpecification",
                                  plistDict({{"com.orvane.ostype", plistString("PBLB")}})}}),
                      plistDict({{"JWTypeIdentifier", plistString("com.example.paste-raw")},
                                 {"JWTypeConformsTo", plistArray({plistString("public.data")})}})})}});
  }
  // An application with one service sending `sendType` (and returning
  // `returnType` when given) and no claims.
  fs::path servicer(const std::string& name, const std::string& sendType, const std::string& returnType = {}) {
    qbtest::PlistEntries service = {{"RZMessage", plistString("take")},
                                    {"RZMenuItem", plistDict({{"default", plistString(name)}})},
                                    {"RZSendTypes", plistArray({plistString(sendType)})}};
    if (!returnType.empty()) service.push_back({"RZReturnTypes", plistArray({plistString(returnType)})});
    return application(name, {{"RZServices", plistArray({plistDict(service)})}});
  }

  // A shared pasteboard of these items, written as another process would.
  kr::Ref<KRTypeRef> pasteboard(const std::vector<kr::PasteboardItem>& items) {
    const std::string name = "com.example.paste." + std::to_string(++boards_);
    EXPECT_EQ(kr::writeSharedPasteboard(name, items), 0);
    lastName_ = name;
    return kr::adopt(KRSharedPasteboardCreate(kr::makeString(name).get()));
  }

  struct Opened {
    OSStatus status = -1;
    QBLaunchPSN psn{};
    bool launched = false;
  };
  Opened open(KRTypeRef board, const fs::path& app, uint32_t option = 0) {
    const kr::Ref<KRURLRef> url = fileURL(app);
    QBApplicationParameters_V1 params{};
    params.version = 1;
    params.flags = kQBLaunchSynchronous;
    params.applicationURL = url.get();
    Opened out;
    uint8_t launched = 7;
    kr::Ref<const RZError> error;
    out.status = _QBHandlePasteboardItems(board, 14, nullptr, &params, nullptr, option, &out.psn, &launched, &error);
    if (out.status != 0) {
      EXPECT_TRUE(error) << "a failure carries its error";
    }
    EXPECT_TRUE(out.status != 0 || launched <= 1) << "the launched flag is written on success";
    out.launched = launched == 1;
    return out;
  }
  std::vector<std::string> sortedEvents(size_t count) {
    std::vector<std::string> events = world.waitForEvents(count);
    std::sort(events.begin(), events.end());
    return events;
  }

  opentest::OpenWorld world;
  fs::path runtime_ = world.path() / "pasteboards-runtime";
  testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.c_str()};
  std::chrono::milliseconds napped_{0};
  int boards_ = 0;
  std::string lastName_;
};

// Whether an application could take a pasteboard, case by case: the
// services (conformance, return types, the Unicode equivalence), files-
// promise lists, the wildcard, texts standing for paths and URLs.
TEST_F(PasteboardOpening, WhetherAnApplicationCouldTakeThePasteboard) {
  const fs::path paste = paster();
  const fs::path general = application(
      "General", {{"RZServices", plistArray({plistDict({{"RZMessage", plistString("take")},
                                                         {"RZMenuItem", plistDict({{"default", plistString("Take")}})},
                                                         {"RZSendTypes", plistArray({plistString("com.example.general")})}})})},
                  {"JWExportedTypeDeclarations",
                   plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.general")},
                                          {"JWTypeConformsTo", plistArray({plistString("public.data")})}}),
                               plistDict({{"JWTypeIdentifier", plistString("com.example.specific")},
                                          {"JWTypeConformsTo", plistArray({plistString("com.example.general")})}})})}});
  const fs::path returner = servicer("Returner", "public.text", "public.text");
  const fs::path utf8 = servicer("Utf8", "public.utf8-plain-text");
  const fs::path wildcard = application(
      "Wildcard", {{"KRBundleDocumentTypes", plistArray({plistDict({{"KRBundleTypeExtensions", plistArray({plistString("*")})},
                                                                     {"KRBundleTypeRole", plistString("Viewer")}})})}});
  const fs::path existing = world.document("there.txt"), markdown = world.document("there.md");
  const struct {
    const char* name;
    fs::path app;
    std::vector<kr::PasteboardItem> items;
    bool expected;
  } cases[] = {
      {"a type that conforms to a service's send type", general, {{1, {flavor("com.example.specific", "x")}}}, true},
      {"a type the service does not send", general, {{1, {flavor("com.example.other", "x")}}}, false},
      {"a service that returns data never counts", returner, {{1, {flavor("public.utf8-plain-text", "hi")}}}, false},
      {"UTF-16 external text for a UTF-8 service", utf8,
       {{1, {flavor("public.utf16-external-plain-text", std::string("\xff\xfeh\0", 4))}}}, true},
      {"a promised file type the claims list", paste, {{1, {{kFilesPromise, 0, stringList({"'TXTF'"})}}}}, true},
      {"a promised unclaimed extension, not tried again as file names", paste,
       {{1, {{kFilesPromise, 0, stringList({"md"})}, {kFileNames, 0, stringList({"/nowhere/a.txt"})}}}}, false},
      {"a matching extension before one that does not match", paste,
       {{1, {{kFilesPromise, 0, stringList({"txt", "md"})}}}}, true},
      {"a files-promise list that is no property list is skipped", paste,
       {{1, {flavor(kFilesPromise, "garbage")}}, {2, {{kFilesPromise, 0, stringList({"txt"})}}}}, true},
      {"the wildcard takes any file flavor", wildcard, {{1, {{kFileNames, 0, stringList({markdown.string()})}}}}, true},
      {"file names of a claimed extension", paste, {{1, {{kFileNames, 0, stringList({"/nowhere/a.txt"})}}}}, true},
      {"file names of another extension", paste, {{1, {{kFileNames, 0, stringList({markdown.string()})}}}}, false},
      {"a text that is the path of a claimed document", paste,
       {{1, {flavor("public.utf8-plain-text", existing.string())}}}, true},
      {"a text beginning with ~ is a path taken unchanged", paste,
       {{1, {flavor("public.utf8-plain-text", "~/notes.md")}}}, false},
      {"a text that is a URL of a claimed scheme", paste, {{1, {flavor("public.utf8-plain-text", "x-paste:one")}}},
       true},
      {"a text that is a URL of another scheme", paste, {{1, {flavor("public.utf8-plain-text", "other:one")}}}, false},
      {"a URL flavor of another scheme still lets texts stand for paths", paste,
       {{1, {flavor("public.url", "other:x")}}, {2, {flavor("public.utf8-plain-text", existing.string())}}}, true},
      {"but no longer for URLs", paste,
       {{1, {flavor("public.url", "other:x")}}, {2, {flavor("public.utf8-plain-text", "x-paste:two")}}}, false},
      {"a URL flavor of the claimed scheme", paste, {{1, {flavor("public.url", "x-paste:three")}}}, true},
      {"an empty pasteboard", paste, {}, false},
  };
  for (const auto& c : cases) {
    const kr::Ref<KRTypeRef> board = pasteboard(c.items);
    const kr::Ref<KRURLRef> app = fileURL(c.app);
    EXPECT_EQ(bool(_QBCanOpenContentsOfPasteboard(board.get(), app.get())), c.expected) << c.name;
  }
  const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor("public.url", "x-paste:three")}}});
  EXPECT_FALSE(_QBCanOpenContentsOfPasteboard(nullptr, fileURL(paste).get()));
  EXPECT_FALSE(_QBCanOpenContentsOfPasteboard(board.get(), nullptr));
  EXPECT_FALSE(_QBCanOpenContentsOfPasteboard(board.get(), fileURL(world.path() / "Applications" / "None.app").get()));
  EXPECT_TRUE(world.fixtures().empty()) << "nothing was opened";
}

// A file-names list of three paths of which the application claims two:
// both open in one "odoc"; nothing else of any item is sorted after it.
TEST_F(PasteboardOpening, FileNamesOpenTheClaimedDocumentsInOneEvent) {
  const fs::path paste = paster();
  const fs::path a = world.document("a.txt"), b = world.document("b.txt"), c = world.document("c.md");
  const kr::Ref<KRTypeRef> board =
      pasteboard({{1, {flavor("public.url", "x-paste:before")}},
                  {2, {{kFileNames, 0, stringList({a.string(), c.string(), b.string()})}}},
                  {3, {flavor("public.url", "x-paste:after"), flavor("com.example.paste-raw", "raw")}}});
  const Opened opened = open(board.get(), paste);
  ASSERT_EQ(opened.status, 0);
  EXPECT_TRUE(opened.launched);
  EXPECT_NE(opened.psn.low, 0u);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(a) + " " + bookmark(b)}));
  // A later paste's event comes after anything more of the first one.
  const fs::path later = world.document("later.txt");
  const kr::Ref<KRTypeRef> next = pasteboard({{1, {{kFileNames, 0, stringList({later.string()})}}}});
  ASSERT_EQ(open(next.get(), paste).status, 0);
  const std::vector<std::string> events = world.waitForEvents(2);
  ASSERT_EQ(events.size(), 2u) << "no URL or content of any item";
  EXPECT_EQ(events[1], "aevt/odoc " + bookmark(later));
}

// URLs: a claimed scheme opens in the first pass, another only with
// always-open in the second; a file URL in a URL flavor is a document.
TEST_F(PasteboardOpening, TheTwoURLPassesAndFileURLsAsDocuments) {
  const fs::path paste = paster();
  const fs::path doc = world.document("linked.txt");
  const std::string fileText = "file://" + fs::canonical(doc).string();
  {
    const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor("public.url", "x-paste:one")}},
                                                 {2, {flavor("public.url", "other:two")}},
                                                 {3, {flavor("public.url", fileText)}}});
    const Opened opened = open(board.get(), paste);
    ASSERT_EQ(opened.status, 0);
    EXPECT_EQ(sortedEvents(2), (std::vector<std::string>{"GURL/GURL TEXT=x-paste:one", "aevt/odoc " + bookmark(doc)}));
  }
  world.endFixtures();
  std::remove((world.path() / "events").c_str());
  {
    const kr::Ref<KRTypeRef> board = pasteboard({{2, {flavor("public.url", "other:two")}}});
    EXPECT_EQ(open(board.get(), paste).status, -43) << "an unclaimed scheme without always-open";
    const Opened always = open(board.get(), paste, 2);
    ASSERT_EQ(always.status, 0);
    EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"GURL/GURL TEXT=other:two"}));
  }
}

// Texts: a path becomes a document, a URL a URL; an item that has a file URL
// keeps its document and its text stays text.
TEST_F(PasteboardOpening, TextsArePromotedToDocumentsAndURLs) {
  const fs::path paste = paster();
  const fs::path byPath = world.document("by-path.txt"), byURL = world.document("by-url.txt");
  const kr::Ref<KRTypeRef> board =
      pasteboard({{1, {flavor("public.utf8-plain-text", "  " + byPath.string() + "\n")}},
                  {2, {flavor("public.utf8-plain-text", "<x-paste:three>.")}},
                  {3, {flavor("public.file-url", "file://" + fs::canonical(byURL).string()),
                       flavor("public.utf8-plain-text", "x-paste:not-this")}},
                  {4, {flavor("public.utf8-plain-text", "~/nowhere.txt")}}});
  const Opened opened = open(board.get(), paste);
  ASSERT_EQ(opened.status, 0);
  // The file URL's document was sorted first, the promoted one after it.
  EXPECT_EQ(sortedEvents(2), (std::vector<std::string>{"GURL/GURL TEXT=x-paste:three",
                                                       "aevt/odoc " + bookmark(byURL) + " " + bookmark(byPath)}));
}

// Raw contents go in one "ocon": a type with a file-type tag as a descriptor
// of that type, one without as a "jwxc" blob; the first launches the
// application, the second goes to it running with its serial number.
TEST_F(PasteboardOpening, ContentsTravelInOneOconEventWithTheRunningApplicationsAddress) {
  const fs::path paste = paster();
  const kr::Ref<KRTypeRef> board = pasteboard(
      {{1, {flavor("com.example.paste-blob", "blob-bytes")}}, {2, {flavor("com.example.paste-raw", "raw-bytes")}}});
  const Opened launched = open(board.get(), paste);
  ASSERT_EQ(launched.status, 0);
  EXPECT_TRUE(launched.launched);
  std::vector<std::string> events = world.waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("aevt/ocon PBLB=blob-bytes jwxc=bplist", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("raw-bytes"), std::string::npos) << "the blob holds the data";
  EXPECT_NE(events[0].find("com.example.paste-raw"), std::string::npos) << "and the type";

  const Opened sent = open(board.get(), paste);
  ASSERT_EQ(sent.status, 0);
  EXPECT_FALSE(sent.launched);
  EXPECT_EQ(sent.psn.low, launched.psn.low) << "the running application's serial number";
  EXPECT_EQ(world.waitForEvents(2).size(), 2u);
  EXPECT_EQ(world.fixtures().size(), 1u);
}

// An application without claims: a file-names list stops the sorting at
// once, while an item sorted before it still reaches the service.
TEST_F(PasteboardOpening, WithoutClaimsFileNamesStopTheSortingButEarlierContentsGo) {
  const fs::path taker = application(
      "RawTaker", {{"RZServices", plistArray({plistDict({{"RZMessage", plistString("take")},
                                                          {"RZMenuItem", plistDict({{"default", plistString("Take")}})},
                                                          {"RZSendTypes", plistArray({plistString("com.example.raw-only")})}})})},
                   {"JWExportedTypeDeclarations",
                    plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.raw-only")},
                                           {"JWTypeConformsTo", plistArray({plistString("public.data")})},
                                           {"JWTypeTagSpecification",
                                            plistDict({{"com.orvane.ostype", plistString("RAWO")}})}})})}});
  const fs::path doc = world.document("listed.txt");
  const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor("com.example.raw-only", "early")}},
                                               {2, {{kFileNames, 0, stringList({doc.string()})}}},
                                               {3, {flavor("com.example.raw-only", "late")}}});
  const Opened opened = open(board.get(), taker);
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/ocon RAWO=early"}));
}

// A document of step 6 is not collected again as a promised file: the item
// promises a file too, yet nobody is asked for it (no provider runs, which
// would fail the request).
TEST_F(PasteboardOpening, ADocumentAlreadyOpenedIsNotCollectedAsAPromise) {
  const fs::path paste = paster();
  const fs::path doc = world.document("both.txt");
  const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor("public.file-url", "file://" + fs::canonical(doc).string()),
                                                    flavor(kPromisedType, "public.plain-text"),
                                                    {kPromisedURL, kKRPasteboardFlavorPromised, {}}}}});
  const Opened opened = open(board.get(), paste, 0);
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(doc)}));
  EXPECT_FALSE(fs::exists(pasteFolder() / "location-set"));
}

TEST_F(PasteboardOpening, NothingToOpenIsFileNotFound) {
  const fs::path paste = paster();
  const std::vector<std::vector<kr::PasteboardItem>> boards = {
      {},
      {{1, {flavor("public.url", "x-paste:ignored", 1), flavor("public.utf8-plain-text", "x-paste:too", 8)}}},
      {{1, {flavor("com.example.unknown", "data")}}},
  };
  for (const auto& items : boards) EXPECT_EQ(open(pasteboard(items).get(), paste).status, -43);
  EXPECT_TRUE(world.fixtures().empty());
}

// The newer form: the provider writes each promised file when its URL is
// asked for, after the paste location was set; a file the application does
// not take opens neither as a document nor as a URL.
TEST_F(PasteboardOpening, PromisedFilesOfTheNewerFormOpenAsDocuments) {
  const fs::path paste = paster();
  {
    const kr::Ref<KRTypeRef> board =
        pasteboard({{5, {flavor(kPromisedType, "public.plain-text"), {kPromisedURL, kKRPasteboardFlavorPromised, {}}}}});
    pasteboardtest::ProviderProcess provider(lastName_);
    ASSERT_TRUE(provider.ready());
    const Opened opened = open(board.get(), paste);
    ASSERT_EQ(opened.status, 0);
    EXPECT_TRUE(fs::exists(pasteFolder() / "location-set"));
    EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(pasteFolder() / "promised-5.txt")}));
  }
  {
    const kr::Ref<KRTypeRef> board =
        pasteboard({{6, {flavor(kPromisedType, "public.data"), {kPromisedURL, kKRPasteboardFlavorPromised, {}}}}});
    pasteboardtest::ProviderProcess provider(lastName_, {"QB_TEST_PROVIDER_EXTENSION=md"});
    ASSERT_TRUE(provider.ready());
    EXPECT_EQ(open(board.get(), paste).status, -43);
    EXPECT_TRUE(fs::exists(pasteFolder() / "promised-6.md")) << "the promise was asked for";
  }
  EXPECT_EQ(world.events().size(), 1u);
}

// Promised files go to the user's own paste folder in its runtime folder,
// made for the user alone, never to a folder of the machine where another
// user could place a file first; a folder in its place that others may
// change, or a link, is refused rather than used.
TEST_F(PasteboardOpening, PromisedFilesGoToThePrivatePasteFolderOfTheUser) {
  const fs::path paste = paster();
  setPasteFolderForTesting({});
  const fs::path folder = runtime_ / "quaybell-paste-promises";
  {
    const kr::Ref<KRTypeRef> board =
        pasteboard({{9, {flavor(kPromisedType, "public.plain-text"), {kPromisedURL, kKRPasteboardFlavorPromised, {}}}}});
    pasteboardtest::ProviderProcess provider(lastName_);
    ASSERT_TRUE(provider.ready());
    ASSERT_EQ(open(board.get(), paste).status, 0);
    EXPECT_TRUE(fs::exists(folder / "location-set")) << "the paste location is the user's folder";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(folder / "promised-9.txt")}));
  }
  const fs::path elsewhere = world.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* what;
    std::function<void()> plant;
  } planted[] = {
      {"a folder that others may write",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
       }},
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, folder); }},
  };
  uint64_t item = 10;
  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    fs::remove_all(folder);
    p.plant();
    const kr::Ref<KRTypeRef> board = pasteboard(
        {{item++, {flavor(kPromisedType, "public.plain-text"), {kPromisedURL, kKRPasteboardFlavorPromised, {}}}}});
    pasteboardtest::ProviderProcess provider(lastName_);
    ASSERT_TRUE(provider.ready());
    EXPECT_NE(open(board.get(), paste).status, 0);
    EXPECT_FALSE(fs::exists(folder / "location-set")) << "nothing was told to go there";
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  fs::remove_all(folder);
  EXPECT_EQ(world.events().size(), 1u);
}

// A pasteboard that cannot be read, and parameters that name no application.
TEST_F(PasteboardOpening, AnUnreadablePasteboardOrNoApplicationFails) {
  const fs::path paste = paster();
  EXPECT_EQ(open(KRSTR("not a pasteboard"), paste).status, -10813);
  const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor("public.url", "x-paste:one")}}});
  QBApplicationParameters_V1 none{};
  kr::Ref<const RZError> error;
  EXPECT_NE(_QBHandlePasteboardItems(board.get(), 14, nullptr, &none, nullptr, 0, nullptr, nullptr, &error), 0);
  EXPECT_TRUE(error);
  EXPECT_TRUE(world.fixtures().empty());
}

// The older form: names of files the provider writes into the paste folder
// some time after the location is set, waited for on one 10-second budget.
TEST_F(PasteboardOpening, PromisedFilesOfTheOlderFormAreWaitedForOnOneBudget) {
  const fs::path paste = paster();
  {
    const kr::Ref<KRTypeRef> board = pasteboard({{1, {{kPromiseContents, 0, stringList({"one.txt", "two.txt"})}}}});
    pasteboardtest::ProviderProcess provider(lastName_, {"QB_TEST_PROVIDER_WRITE=one.txt,two.txt"});
    ASSERT_TRUE(provider.ready());
    // The fake clock naps 1 ms whatever is asked (its pause between looks,
    // not a wait): the wait spins until the files are there.
    setPromiseClockForTesting({[](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }});
    const Opened opened = open(board.get(), paste);
    ASSERT_EQ(opened.status, 0);
    EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(pasteFolder() / "one.txt") +
                                                                " " + bookmark(pasteFolder() / "two.txt")}));
  }
  setPromiseClockForTesting({[this](std::chrono::milliseconds nap) { napped_ += nap; }});
  {
    // The first is never written: its wait takes the whole budget, the
    // second is tried once, and the request fails with nothing opened.
    const kr::Ref<KRTypeRef> board = pasteboard({{1, {{kPromiseContents, 0, stringList({"never.txt", "three.txt"})}}}});
    pasteboardtest::ProviderProcess provider(lastName_, {"QB_TEST_PROVIDER_WRITE=three.txt", "QB_TEST_PROVIDER_DELAY_MS=0"});
    ASSERT_TRUE(provider.ready());
    napped_ = {};
    const Opened opened = open(board.get(), paste);
    EXPECT_EQ(opened.status, -43);
    EXPECT_EQ(napped_, std::chrono::milliseconds(10000));
  }
  {
    const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor(kPromiseContents, "not a list")}}});
    EXPECT_EQ(open(board.get(), paste).status, -10813);
    const kr::Ref<KRTypeRef> numbers = pasteboard(
        {{1, {flavor(kPromiseContents, "<plist version=\"1.0\"><array><integer>1</integer></array></plist>")}}});
    EXPECT_EQ(open(numbers.get(), paste).status, -10813);
  }
  EXPECT_EQ(world.events().size(), 1u);
}

// Promised names come from another process: one that is absolute, climbs
// out with "..", or is a link leading outside the paste folder gives no
// file, however long it is waited for.
TEST_F(PasteboardOpening, PromisedNamesThatLeaveThePasteFolderAreRefused) {
  const fs::path paste = paster();
  const fs::path outside = world.document("outside.txt");
  for (const std::string& name : {outside.string(), std::string("../documents/outside.txt"), std::string("link.txt")}) {
    const kr::Ref<KRTypeRef> board = pasteboard({{1, {{kPromiseContents, 0, stringList({name})}}}});
    pasteboardtest::ProviderProcess provider(lastName_,
                                             {"QB_TEST_PROVIDER_WRITE=link.txt->" + outside.string(),
                                              "QB_TEST_PROVIDER_DELAY_MS=0"});
    ASSERT_TRUE(provider.ready());
    // The fake clock's nap is the wait's own pause between looks, not a wait.
    setPromiseClockForTesting({[](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }});
    const Opened opened = open(board.get(), paste);
    EXPECT_NE(opened.status, 0) << name;
    fs::remove(pasteFolder() / "link.txt");
  }
  // A later paste's event comes after any of the refused ones.
  const fs::path later = world.document("later.txt");
  const kr::Ref<KRTypeRef> next = pasteboard({{1, {{kFileNames, 0, stringList({later.string()})}}}});
  ASSERT_EQ(open(next.get(), paste).status, 0);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(later)}))
      << "the outside file never opened";
}

// The application's node from the launch parameters: by URL, by the serial
// number of a running application, or none.
TEST_F(PasteboardOpening, TheApplicationNodeComesFromTheParameters) {
  const fs::path paste = paster();
  const kr::Ref<KRURLRef> url = fileURL(paste);
  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.applicationURL = url.get();
  kr::Ref<FSNode> node;
  kr::Ref<const RZError> error;
  ASSERT_TRUE(_QBCreateAppNode(&params, &node, &error));
  ASSERT_TRUE(node);
  EXPECT_EQ(kr::utf8(node->pathWithError(nullptr).get()), fs::canonical(paste).string());

  const kr::Ref<KRURLRef> missing = fileURL(world.path() / "Applications" / "Missing.app");
  params.applicationURL = missing.get();
  EXPECT_FALSE(_QBCreateAppNode(&params, &node, &error));
  EXPECT_TRUE(error);

  const QBApplicationParameters_V1 none{};
  node = nullptr;
  EXPECT_TRUE(_QBCreateAppNode(&none, &node, &error));
  EXPECT_FALSE(node);

  const QBLaunchPSN unknown{0, 0x7ffff0};
  params.applicationURL = nullptr;
  params.applicationPSN = &unknown;
  error = nullptr;
  EXPECT_FALSE(_QBCreateAppNode(&params, &node, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10814);

  // A running application by its serial number.
  const kr::Ref<KRTypeRef> board = pasteboard({{1, {flavor("com.example.paste-blob", "b")}}});
  const Opened opened = open(board.get(), paste);
  ASSERT_EQ(opened.status, 0);
  params.applicationPSN = &opened.psn;
  ASSERT_TRUE(_QBCreateAppNode(&params, &node, &error));
  ASSERT_TRUE(node);
  EXPECT_EQ(fs::canonical(std::string(kr::utf8(node->pathWithError(nullptr).get()))), fs::canonical(paste));
}

}  // namespace
