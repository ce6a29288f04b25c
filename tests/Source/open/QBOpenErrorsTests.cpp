// Open errors shown to the user: which statuses are shown, the error
// dictionary built item by item, and command 2 as the UI agent receives it.
#include "OpenWorld.h"
#include "Source/session/AgentProcess.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOpenErrors.h"
#include "filesystem/FSNode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The domain is fixed to RZOSStatusErrorDomain, so cases differ only in status and user info. A
// null userInfo is handed on as it is and gives an error that carries nothing but its status.
kr::Ref<const RZError> errorWith(OSStatus status, KRDictionaryRef userInfo) {
  return Quaybell::makeRZError(RZOSStatusErrorDomain, status, "test", 1, userInfo);
}

kr::Ref<KRDictionaryRef> dictionaryWith(KRStringRef key, KRTypeRef value) {
  const void* keys[] = {key};
  const void* values[] = {value};
  return kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks));
}

// The path need not exist: the cases below also name files that were never made. The length is
// counted in bytes, and the last argument stays false even for a path that names an application
// bundle.
kr::Ref<KRURLRef> fileURL(const fs::path& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.c_str()),
                                                           KRIndex(path.native().size()), false));
}

// The URL is a temporary that lives until the whole expression ends, so it outlasts the init call.
kr::Ref<FSNode> node(const fs::path& path) { return FSNode::alloc()->initWithURL(fileURL(path).get(), 0, nullptr); }

// The strings of the array under the key, joined by "|".
std::string strings(KRDictionaryRef dictionary, const char* key) {
  KRTypeRef value = KRDictionaryGetValue(dictionary, kr::makeString(key).get());
  // A missing key and a value of another type both give "(none)", while an empty array gives "".
  // The check that "Documents" is present without names depends on this difference.
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return "(none)";
  std::string out;
  KRArrayRef array = static_cast<KRArrayRef>(value);
  for (KRIndex i = 0; i < KRArrayGetCount(array); ++i) {
    if (i) out += '|';
    // The elements are cast without a type check, so the array must hold strings only.
    out += std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  }
  return out;
}

std::string string(KRDictionaryRef dictionary, const char* key) {
  KRTypeRef value = KRDictionaryGetValue(dictionary, kr::makeString(key).get());
  // A value that is not a string reads the same as a missing one, which is how a number under a
  // version key shows up as "(none)".
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                            : "(none)";
}

TEST(OpenErrors, WhichStatusesAreShown) {
  kr::Ref<const RZError> plain = errorWith(-10699, nullptr);
  // Together with the next error this shows that the value under QBUpdaterBundleID decides for
  // -10699, not its mere presence: this one is held back, com.example.updater is shown.
  kr::Ref<const RZError> storeAgent =
      errorWith(-10699, dictionaryWith(KRSTR("QBUpdaterBundleID"), KRSTR("COM.Orvane.TillAgent")).get());
  kr::Ref<const RZError> otherUpdater =
      errorWith(-10699, dictionaryWith(KRSTR("QBUpdaterBundleID"), KRSTR("com.example.updater")).get());
  // The table borrows raw error pointers, so the references above must outlive it. The -50 row
  // carries the plain error to show that an error without user info does not hide a status that is
  // otherwise shown.
  const struct {
    OSStatus status;
    const RZError* error;
    bool shown;
  } cases[] = {
      {-10699, nullptr, false},           {-10699, plain.get(), false},    {-10699, storeAgent.get(), false},
      {-10699, otherUpdater.get(), true}, {-10673, nullptr, false},        {-10658, nullptr, false},
      {-10668, nullptr, false},           {-128, nullptr, false},          {0, nullptr, false},
      {-10814, nullptr, true},            {-10810, nullptr, true},         {-50, plain.get(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_QBErrorStatusIsDisplayedToUser(c.status, c.error), c.shown) << c.status << " " << c.error;
}

TEST(OpenErrors, TheDictionaryCollectsEveryFailingItemUnderTheFirstAction) {
  testsupport::TempDir dir;
  const fs::path app = dir.path() / "Viewer.app";
  // Contents has to exist first, because an ofstream does not create folders and would fail
  // without a word.
  fs::create_directories(app / "Contents");
  // The unnamed stream closes at the end of this statement, so the plist is complete on disk
  // before a node reads it. The minimum version is a string and the maximum an integer on purpose,
  // to tell apart what is taken from what is ignored.
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>QBMinimumSystemVersion</key><string>10.9</string>"
         "<key>QBMaximumSystemVersion</key><integer>12</integer></dict></plist>";
  std::ofstream(dir.path() / "one.txt") << "1";
  std::ofstream(dir.path() / "two.txt") << "2";
  kr::Ref<FSNode> appNode = node(app);
  // Unit 7 comes with a null context, so the versions expected below are those of the bundle's
  // Info.plist.
  kr::Ref<KRMutableDictionaryRef> dictionary =
      kr::adopt(_QBCreateErrorDict(nullptr, -10814, OV_FOURCC('o', 'd', 'o', 'c'), appNode.get(), 7));
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(string(dictionary.get(), "Action"), "odoc");
  int32_t code = 0;
  // Asserted so that the comparison below never judges the initial 0 in place of a number that
  // could not be read.
  ASSERT_TRUE(KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(dictionary.get(), KRSTR("ErrorCode"))),
                               kKRNumberSInt32Type, &code));
  EXPECT_EQ(code, -10814);
  EXPECT_EQ(string(dictionary.get(), "AppPath"), app.string());
  EXPECT_EQ(string(dictionary.get(), "AppMimimumSystemVersion"), "10.9") << "from the Info dictionary without a unit";
  EXPECT_EQ(string(dictionary.get(), "AppMaximumSystemVersion"), "(none)") << "a number is not taken";

  _QBErrorDictAddDocument(dictionary.get(), node(dir.path() / "one.txt").get());
  _QBErrorDictAddDocument(dictionary.get(), node(dir.path() / "two.txt").get());
  _QBErrorDictAddDocument(dictionary.get(), node(dir.path() / "gone.txt").get());
  // The escape, query and fragment each leave a mark in the results: "URLs" keeps the whole text,
  // while "FullPaths" gains only the decoded path, "/a b".
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/a%20b?q=1#f"), nullptr));
  _QBErrorDictAddURL(dictionary.get(), web.get());
  // Adding a URL leaves the action given at creation in place, although a URL posted by itself
  // further down is reported as "GURL".
  EXPECT_EQ(string(dictionary.get(), "Action"), "odoc");
  // This platform's nodes have no localized names yet: each document still
  // adds its path, and "Documents" is there without names.
  EXPECT_EQ(strings(dictionary.get(), "Documents"), "");
  // Paths stand in the order of the add calls, and gone.txt is listed though no such file exists.
  EXPECT_EQ(strings(dictionary.get(), "FullPaths"),
            (dir.path() / "one.txt").string() + "|" + (dir.path() / "two.txt").string() + "|" +
                (dir.path() / "gone.txt").string() + "|/a b");
  EXPECT_EQ(strings(dictionary.get(), "URLs"), "https://example.com/a%20b?q=1#f");

  kr::Ref<KRMutableDictionaryRef> bare =
      kr::adopt(_QBCreateErrorDict(nullptr, -50, OV_FOURCC('G', 'U', 'R', 'L'), nullptr, 0));
  EXPECT_EQ(KRDictionaryGetCount(bare.get()), 2) << "without a node: the action and the status only";
}

// A registered application reports the versions its record holds.
TEST(OpenErrors, ARegisteredApplicationReportsItsRecordedSystemVersions) {
  opentest::OpenWorld world;
  ASSERT_TRUE(world.ready());
  const fs::path bundle = world.path() / "Applications" / "Versioned.app";
  qbtest::BundleFixture(bundle)
      .info({{"KRBundleIdentifier", qbtest::plistString("com.example.Versioned")},
             {"KRBundleExecutable", qbtest::plistString("run")},
             {"KRBundlePackageType", qbtest::plistString("APPL")},
             {"QBMinimumSystemVersion", qbtest::plistString("10.13.0")},
             {"QBMaximumSystemVersion", qbtest::plistString("99.1.0")}})
      .executable("run", "#!/bin/sh\n");
  // The checks below are about the record this registration makes, so a unit of 0 stops the test
  // here.
  const QBBundleID unit = world.registerBundle(bundle);
  ASSERT_NE(unit, 0u);
  kr::Ref<KRMutableDictionaryRef> dictionary =
      kr::adopt(_QBCreateErrorDict(world.context(), -10664, OV_FOURCC('o', 'a', 'p', 'p'), node(bundle).get(), unit));
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(string(dictionary.get(), "Action"), "oapp");
  // The record's versions in their string form (the Info dictionary's text
  // would keep the ".0").
  EXPECT_EQ(string(dictionary.get(), "AppMimimumSystemVersion"), "10.13");
  EXPECT_EQ(string(dictionary.get(), "AppMaximumSystemVersion"), "99.1");
}

// qbagent records each question as "cmd=<n> peer=<pid> <key>=<value>…".
TEST(OpenErrors, TheUIAgentGetsCommandTwoWithTheCallersTokenAndTheDictionary) {
  testsupport::TempDir base;
  // The variable is set before the agent starts and, as locals are destroyed in reverse order, is
  // restored only after the agent is gone. The folder outlives both.
  testsupport::ScopedEnv inBase("QBD_SERVICE_BASE", base.path().c_str());
  sessiontest::AgentProcess agent(base.path());
  audit_token_t caller{};
  // On this platform word 5 of an audit token holds the process ID; the agent prints it as
  // "token:4321".
  caller.val[5] = 4321;
  kr::Ref<KRURLRef> app = fileURL("/Applications/Viewer.app");
  // No action is passed in: a file item is expected to yield "odoc" and another URL "GURL". The
  // expected texts include both braces, so an extra key fails the match as surely as a missing
  // one. The mailto URL adds no "FullPaths", unlike the https URL above.
  const struct {
    const char* name;
    kr::Ref<KRURLRef> item;
    kr::Ref<const RZError> error;
    const char* data;
  } cases[] = {
      {"a document (its name cannot be read: it is not there)", fileURL("/docs/report.txt"),
       errorWith(-10814, nullptr),
       R"(data=plist:{Action="odoc",AppPath="/Applications/Viewer.app",ErrorCode=-10814,FullPaths=["/docs/report.txt"]})"},
      {"a URL", kr::adopt(KRURLCreateWithString(nullptr, KRSTR("mailto:someone@example.com"), nullptr)),
       errorWith(-10810, nullptr),
       R"(data=plist:{Action="GURL",AppPath="/Applications/Viewer.app",ErrorCode=-10810,URLs=["mailto:someone@example.com"]})"},
  };
  size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _QBPostOpenErrorIfPresentable(&caller, app.get(), c.item.get(), c.error.get());
    ++posted;
    std::optional<std::string> line;
    // The agent keeps earlier questions, so the wait is for a running total: the second case needs
    // two, or the first case's line would satisfy it at once.
    ASSERT_TRUE(qbtest::waitUntil([&] { return agent.count("cmd=2 ") >= posted; }));
    const std::vector<std::string> questions = agent.questions();
    // Later matches overwrite earlier ones, which leaves the newest command 2 line; other commands
    // are skipped.
    for (const std::string& q : questions)
      if (q.rfind("cmd=2 ", 0) == 0) line = q;
    ASSERT_TRUE(line);
    // The spaces on both sides pin the whole field, so a token such as 43210 would not match.
    EXPECT_NE(line->find(" callingAuditToken=token:4321 "), std::string::npos) << *line;
    EXPECT_NE(line->find(c.data), std::string::npos) << *line;
  }
  {
    SCOPED_TRACE("a dictionary the error carries goes unchanged; a status not shown posts nothing");
    kr::Ref<KRDictionaryRef> own = dictionaryWith(KRSTR("Action"), KRSTR("pdoc"));
    // An application and the status -50 are passed too, yet the agent is expected to receive the
    // nested dictionary alone, with neither AppPath nor ErrorCode added.
    _QBPostOpenError(&caller, app.get(), nullptr, errorWith(-50, dictionaryWith(KRSTR("QBErrorDict"), own.get()).get()).get());
    _QBPostOpenErrorIfPresentable(&caller, app.get(), nullptr, errorWith(-128, nullptr).get());
    // The posts share one connection: once a later error is heard, one the
    // -128 had posted would have been heard before it.
    kr::Ref<KRURLRef> later = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("mailto:later@example.com"), nullptr));
    _QBPostOpenErrorIfPresentable(&caller, app.get(), later.get(), errorWith(-10810, nullptr).get());
    // Four is the two table cases, the carried dictionary and the later URL.
    ASSERT_TRUE(qbtest::waitUntil([&] { return agent.count("cmd=2 ") >= 4; }));
    std::vector<std::string> posts;
    for (const std::string& q : agent.questions())
      if (q.rfind("cmd=2 ", 0) == 0) posts.push_back(q);
    // The wait accepts four or more, so the exact count is checked here: a post for -128 would
    // make five. Index 2 is then the carried dictionary and index 3 the later URL.
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_NE(posts[2].find(R"(data=plist:{Action="pdoc"})"), std::string::npos) << posts[2];
    EXPECT_NE(posts[3].find("mailto:later@example.com"), std::string::npos) << posts[3];
  }
}

}  // namespace
