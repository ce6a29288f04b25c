// The older open functions that answer a status: what each hands the
// request path (over a fake that records it), what each refuses with -50
// before anything is opened, and how legacy file references turn into URLs
// and back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "OpenTestValues.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOpenLegacy.h"
#include "open/QBOpenRoutingCalls.h"

namespace {

using namespace Quaybell::Open;

using opentest::str;

// The caller owns the returned reference, because kr::adopt takes over the one the Create call
// hands out. The length is passed explicitly.
kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), false));
}

// Gives an empty string for a null URL and for one without a file system representation. The
// recorder below uses that to tell web URLs from files.
std::string pathOf(KRURLRef url) {
  uint8_t buffer[4096];
  return url && KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer) ? reinterpret_cast<char*>(buffer) : "";
}

// What the request path was asked, as the legacy functions leave it.
struct Request {
  std::vector<std::string> items;  // paths, or the URL text of non-file URLs
  // Kept apart from the list because a null array and an empty one both leave items empty, and the
  // tests need to tell them apart.
  bool hadItems = false;
  QBRolesMask roles = 0;
  int64_t psnCount = -1;
  // Copied by value, so version and flags stay readable after the call. The pointers inside are
  // only borrowed, which is why the recorder turns the URL, the reference and the architectures
  // into text while the call is still running.
  std::optional<QBApplicationParameters_V1> params;
  std::string applicationURL;  // the parameters' URL (path)
  std::string applicationRef;  // the parameters' reference (path)
  std::vector<std::string> architectures;
  OVKeyword keyword = 0;
};

// Puts a recorder in the place of the open core: every call that reaches it is appended to
// requests, and answer decides how it ends. A test shows that something was refused early by
// finding no new entry in requests.
class LegacyOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files have to exist before a file reference can be taken of them. Both .app items are
    // plain files here, since nothing in these tests launches them.
    for (const char* name : {"App.app", "Used.app", "a.txt", "b.txt"}) {
      const std::string path = (dir_.path() / name).string();
      std::ofstream(path) << name;
      // The name is the key for later lookups. A misspelt name in a test would not fail there,
      // because operator[] inserts a fresh, empty FSRef for it.
      KRURLGetFSRef(fileURL(path).get(), &refs_[name]);
    }
    RoutingCalls calls;
    // The general set goes in first, so that the recorder assigned next has the last word on its
    // entry.
    installRequestPathCalls(calls);
    // The lambda holds this, so it must not stay installed once the fixture is gone. TearDown sees
    // to that.
    calls.openStuffWithPreSanitizedURLs = [this](KRArrayRef items, QBRolesMask roles, const OVKeyDesc* param,
                                                 const QBApplicationParameters_V1* p, _QBOpen2Options*,
                                                 QBLaunchPSN* outPSNs, int64_t count, KRURLRef* outAppURL,
                                                 uint8_t*, kr::Ref<const RZError>* error) {
      Request r;
      r.hadItems = items != nullptr;
      for (KRIndex i = 0; items && i < KRArrayGetCount(items); ++i) {
        const auto url = static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, i));
        const std::string path = pathOf(url);
        // A URL without a path, such as a web address, is recorded by its text instead.
        r.items.push_back(path.empty() ? std::string(kr::utf8(KRURLGetString(url))) : path);
      }
      r.roles = roles;
      r.psnCount = count;
      r.keyword = param ? param->descKey : 0;
      if (p) {
        r.params = *p;
        // The URL fields are read only from version 1 on, because version 0 parameters do not have
        // them.
        if (p->version >= 1) {
          r.applicationURL = pathOf(p->applicationURL);
          for (KRIndex i = 0; p->architectures && i < KRArrayGetCount(p->architectures); ++i)
            r.architectures.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(p->architectures, i))));
        }
        // The reference is turned back into a path so that tests can compare it with plain text.
        // The adopted URL lives until the end of the full expression, long enough for pathOf to
        // read it.
        if (p->applicationRef) r.applicationRef = pathOf(kr::adopt(_KRURLCreateFileReferenceURLFromFSRef(nullptr, p->applicationRef)).get());
      }
      // Recorded before the answer is looked at, so a request that is made to fail still counts.
      requests.push_back(r);
      // Only the first serial number is written, even when the caller has room for more.
      if (outPSNs && count > 0) outPSNs[0] = {0, 77};
      // The extra retain is the caller's: the temporary gives up its own reference at the end of
      // the statement, and whoever passed outAppURL has to release the result.
      if (outAppURL) *outAppURL = static_cast<KRURLRef>(KRRetain(fileURL((dir_.path() / "Used.app").string()).get()));
      // The function returns only a bool, so the status travels in the error. With answer at
      // -10814 the caller gets false and an error made from -10814.
      if (answer != 0 && error) _QBGetRZErrorFromOSStatus(answer, error);
      return answer == 0;
    };
    setRoutingCalls(std::move(calls));
  }
  // Installs the calls again without the recorder, whose captured this would otherwise dangle in
  // the next test.
  void TearDown() override {
    RoutingCalls calls;
    installRequestPathCalls(calls);
    setRoutingCalls(std::move(calls));
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  testsupport::TempDir dir_;
  std::map<std::string, FSRef> refs_;
  std::vector<Request> requests;
  // Zero lets the recorder succeed. Any other value is the status it fails with.
  OSStatus answer = 0;
};

TEST_F(LegacyOpen, EveryArgumentRefusalIsMinus50AndOpensNothing) {
  // Versions 0 and 1 are the accepted ones, so 2 and -1 try the values just outside the range on
  // either side.
  QBApplicationParameters_V1 version2{};
  version2.version = 2;
  QBApplicationParameters_V1 negative{};
  negative.version = -1;
  QBApplicationParameters_V1 zeroByURLOnly{};  // version 0 has no URL fields
  zeroByURLOnly.version = 0;
  const kr::Ref<KRURLRef> app = fileURL(path("App.app"));
  zeroByURLOnly.applicationURL = app.get();
  QBApplicationParameters_V1 oneNamingNothing{};
  oneNamingNothing.version = 1;
  const QBRefOpenSpec emptySpec{};
  const FSRef& doc = refs_["a.txt"];
  const kr::Ref<KRArrayRef> noURLs;

  const struct {
    const char* name;
    std::function<OSStatus()> call;
  } rows[] = {
      {"a URL open without URL", [] { return QBOpenKRURLRef(nullptr, nullptr); }},
      {"a ref spec without spec", [] { return QBOpenFromRefSpec(nullptr, nullptr); }},
      {"a ref spec naming nothing", [&] { return QBOpenFromRefSpec(&emptySpec, nullptr); }},
      {"items without an array", [] { return QBOpenItemsWithRole(nullptr, 1, 14, nullptr, nullptr, nullptr, 0); }},
      {"a negative item count", [&] { return QBOpenItemsWithRole(&doc, -1, 14, nullptr, nullptr, nullptr, 0); }},
      {"items with version 2", [&] { return QBOpenItemsWithRole(&doc, 1, 14, nullptr, &version2, nullptr, 0); }},
      {"an application without parameters", [] { return QBOpenApplication(nullptr, nullptr); }},
      {"an application with version 2", [&] { return QBOpenApplication(&version2, nullptr); }},
      {"an application with version -1", [&] { return QBOpenApplication(&negative, nullptr); }},
      {"version 0 named only by URL", [&] { return QBOpenApplication(&zeroByURLOnly, nullptr); }},
      {"version 1 naming no application", [&] { return QBOpenApplication(&oneNamingNothing, nullptr); }},
      {"an application URL that is none", [] { return _QBOpenApplicationURL(nullptr, nullptr, nullptr); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), -50);
  }
  // Checked once after the loop, which is enough: a single row that got through would have left an
  // entry.
  EXPECT_TRUE(requests.empty());

  // The out URL is cleared even when the open is refused.
  KRURLRef stale = fileURL(path("App.app")).leak();
  // Starts out as a real URL, so finding null afterwards proves that the function wrote to it. The
  // leaked reference is released through stale, because out no longer points to it by then.
  KRURLRef out = stale;
  EXPECT_EQ(QBOpenKRURLRef(nullptr, &out), -50);
  EXPECT_EQ(out, nullptr);
  KRRelease(stale);
}

TEST_F(LegacyOpen, AURLOpensAsynchronouslyInTheOpenRoles) {
  KRURLRef used = nullptr;
  ASSERT_EQ(QBOpenKRURLRef(fileURL(path("a.txt")).get(), &used), 0);
  // Takes over the reference the open handed out, so it is released even if a later check ends the
  // test.
  const kr::Ref<KRURLRef> owned = kr::adopt(used);
  EXPECT_EQ(pathOf(used), path("Used.app"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].items, std::vector<std::string>{path("a.txt")});
  // 14 is 0x2 + 0x4 + 0x8.
  EXPECT_EQ(requests[0].roles, 14u);
  ASSERT_TRUE(requests[0].params);
  EXPECT_EQ(requests[0].params->flags, kQBLaunchAsync);
  // Parameters are passed on for their flags alone; they name no application.
  EXPECT_EQ(requests[0].applicationURL, "");

  // The open core's failure comes back as its status.
  answer = -10814;
  EXPECT_EQ(QBOpenKRURLRef(fileURL(path("a.txt")).get(), nullptr), -10814);
}

TEST_F(LegacyOpen, FileReferencesBecomeURLsAndTheApplicationComesBackAsOne) {
  FSRef application{};
  ASSERT_EQ(QBOpenFSRef(&refs_["a.txt"], &application), 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].items, std::vector<std::string>{path("a.txt")});
  // The two references are compared byte by byte: the one returned for the recorder's application
  // URL against the one SetUp took of the same file.
  EXPECT_EQ(memcmp(&application, &refs_["Used.app"], sizeof application), 0);

  // A reference of an item that is gone names nothing, and nothing opens.
  FSRef gone = refs_["b.txt"];
  // The file goes away only after its reference was taken, which leaves a reference to an item
  // that no longer exists.
  std::filesystem::remove(path("b.txt"));
  // Any failure will do here; the exact status is not pinned down.
  EXPECT_NE(QBOpenFSRef(&gone, nullptr), 0);
  EXPECT_EQ(requests.size(), 1u);

  // Documents and an application; an application alone; with documents the
  // spec's event rides along as 'prdt'.
  const FSRef documents[] = {refs_["a.txt"], refs_["Used.app"]};
  const OVDesc event{OV_FOURCC('T', 'E', 'X', 'T'), nullptr};
  QBRefOpenSpec both{};
  both.applicationRef = &refs_["App.app"];
  both.documentCount = 2;
  both.documentRefs = documents;
  both.passThroughEvent = &event;
  both.launchFlags = 0x4;
  FSRef out{};
  ASSERT_EQ(QBOpenFromRefSpec(&both, &out), 0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].items, (std::vector<std::string>{path("a.txt"), path("Used.app")}));
  EXPECT_EQ(requests[1].applicationURL, path("App.app"));
  EXPECT_EQ(requests[1].params->flags, 0x4u);
  // The recorder keeps only the keyword, so the content of the event is not checked.
  EXPECT_EQ(requests[1].keyword, OV_FOURCC('p', 'r', 'd', 't'));
  EXPECT_EQ(memcmp(&out, &refs_["Used.app"], sizeof out), 0);

  QBRefOpenSpec alone{};
  alone.applicationRef = &refs_["App.app"];
  ASSERT_EQ(QBOpenFromRefSpec(&alone, nullptr), 0);
  ASSERT_EQ(requests.size(), 3u);
  // Without documents the request gets a null array rather than an empty one.
  EXPECT_FALSE(requests[2].hadItems);
  EXPECT_EQ(requests[2].applicationURL, path("App.app"));
}

TEST_F(LegacyOpen, ItemsWithRoleAndApplications) {
  const FSRef items[] = {refs_["a.txt"]};
  QBLaunchPSN psns[2]{};
  // Names no application, which is fine when there are items to open. QBOpenApplication refuses
  // parameters of this kind with -50.
  QBApplicationParameters_V1 zero{};
  zero.version = 0;
  ASSERT_EQ(QBOpenItemsWithRole(items, 1, 0x2, nullptr, &zero, psns, 2), 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].items, std::vector<std::string>{path("a.txt")});
  EXPECT_EQ(requests[0].roles, 0x2u);
  EXPECT_EQ(requests[0].psnCount, 2);
  EXPECT_EQ(psns[0].low, 77u);

  // An application by reference alone (version 0), by URL (version 1),
  // each for one serial number.
  QBApplicationParameters_V1 byRef{};
  byRef.version = 0;
  byRef.applicationRef = &refs_["App.app"];
  QBLaunchPSN psn{};
  ASSERT_EQ(QBOpenApplication(&byRef, &psn), 0);
  EXPECT_EQ(psn.low, 77u);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].hadItems);
  EXPECT_EQ(requests[1].psnCount, 1);
  EXPECT_EQ(requests[1].applicationRef, path("App.app"));

  // The URL form: asynchronous only without URL parameters; with them their
  // flags and the one architecture as a list.
  ASSERT_EQ(_QBOpenApplicationURL(fileURL(path("App.app")).get(), nullptr, nullptr), 0);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].params->version, 1);
  EXPECT_EQ(requests[2].params->flags, kQBLaunchAsync);
  EXPECT_EQ(requests[2].applicationURL, path("App.app"));
  EXPECT_TRUE(requests[2].architectures.empty());
  // No place for a serial number was given, so none is asked for. The call further down passes one
  // and asks for 1.
  EXPECT_EQ(requests[2].psnCount, 0);

  QBApplicationURLParameters urlParameters{};
  urlParameters.flags = 0x200;
  // The parameters hold a bare pointer to this string, so it has to outlive the call.
  const kr::Ref<KRStringRef> arm = str("arm64");
  urlParameters.architecture = arm.get();
  ASSERT_EQ(_QBOpenApplicationURL(fileURL(path("App.app")).get(), &urlParameters, &psn), 0);
  ASSERT_EQ(requests.size(), 4u);
  // The caller's flags arrive unchanged, with no asynchronous bit added to them.
  EXPECT_EQ(requests[3].params->flags, 0x200u);
  EXPECT_EQ(requests[3].architectures, std::vector<std::string>{"arm64"});
  EXPECT_EQ(requests[3].psnCount, 1);
}

}  // namespace
