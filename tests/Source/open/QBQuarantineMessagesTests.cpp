// The quarantine message setters, and the read extensions a message gains
// for the UI agent: only for paths that resolve and that the caller (a real
// sandboxed or unsandboxed signed child) may read.
#include "open/QBQuarantineMessages.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Platform/System/SandboxedChildren.h"
#include "Source/session/AgentProcess.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "Platform/TestSupport.h"
#include "Security/WyrAuthorization.h"
#include "System/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// Makes an array of strings in the order given, empty ones included. The array retains its values,
// so the temporary reference to each string can be dropped at the end of the statement.
kr::Ref<KRArrayRef> strings(const std::vector<std::string>& values) {
  kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& v : values)
    KRArrayAppendValue(out.get(), kr::adopt(KRStringCreateWithCString(nullptr, v.c_str(), kKRStringEncodingUTF8)).get());
  return out;
}

// An empty message whose callbacks retain keys and values, so callers may put temporaries into it.
kr::Ref<KRMutableDictionaryRef> newMessage() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The keys of the message's "QBQItemSandboxExtensions", each with a non-empty
// token (an empty token would be a fault of its own).
std::set<std::string> extendedPaths(KRDictionaryRef message) {
  std::set<std::string> out;
  KRTypeRef value = KRDictionaryGetValue(message, KRSTR("QBQItemSandboxExtensions"));
  // The function returns a value, so a fatal check cannot be used here. The failure is recorded,
  // and the empty set then also fails the caller's comparison unless that expects nothing.
  if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) {
    ADD_FAILURE() << "no extensions dictionary";
    return out;
  }
  KRDictionaryRef extensions = static_cast<KRDictionaryRef>(value);
  const KRIndex count = KRDictionaryGetCount(extensions);
  // The two arrays are filled in step: the token at position i belongs to the key at position i.
  // Both hold borrowed references, good while the message stays unchanged.
  std::vector<const void*> keys(static_cast<size_t>(count)), tokens(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(extensions, keys.data(), tokens.data());
  for (KRIndex i = 0; i < count; ++i) {
    EXPECT_EQ(KRGetTypeID(tokens[size_t(i)]), KRStringGetTypeID());
    EXPECT_FALSE(kr::utf8(static_cast<KRStringRef>(tokens[size_t(i)])).empty());
    // A set is returned because a dictionary promises no order for its keys.
    out.insert(std::string(kr::utf8(static_cast<KRStringRef>(keys[size_t(i)]))));
  }
  return out;
}

TEST(QuarantineMessages, SettersWriteTheirKeysAndMakeAMessageWhenGivenNone) {
  // Path keys by event.
  const struct {
    // Just 'odoc' and 'pdoc' have keys of their own. 'GURL' and 0, which stands for no event, both
    // lead to the key for suspended items.
    OVEventID event;
    const char* key;
  } pathKeys[] = {
      {OV_FOURCC('o', 'd', 'o', 'c'), "QBQItemPathsOVodoc"},
      {OV_FOURCC('p', 'd', 'o', 'c'), "QBQItemPathsOVpdoc"},
      {OV_FOURCC('G', 'U', 'R', 'L'), "QBQItemPathsSuspended"},
      {0, "QBQItemPathsSuspended"},
  };
  for (const auto& c : pathKeys) {
    SCOPED_TRACE(c.key);
    kr::Ref<KRArrayRef> paths = strings({"/a", "/b"});
    // Given no message, the setter makes one that belongs to the caller, which is why the result
    // is adopted here.
    kr::Ref<KRMutableDictionaryRef> made = kr::adopt(_QBQuarantineMsgSetItemPathArray(nullptr, c.event, paths.get()));
    ASSERT_TRUE(made);
    // A count of 1 shows that a new message holds the paths and nothing else.
    EXPECT_EQ(KRDictionaryGetCount(made.get()), 1);
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(made.get(), kr::adopt(KRStringCreateWithCString(nullptr, c.key,
                                                                                              kKRStringEncodingUTF8))
                                                              .get()),
                        paths.get()));
  }

  // Risk categories: the table, and the setter writing into the message given.
  EXPECT_TRUE(KREqual(_QBQuarantineRiskCategoryAtIndex(0), KRSTR("QBRiskCategorySafe")));
  // The table has the indexes 0 to 4. The ones just outside, 5 and -1, give null instead of
  // reading past its ends.
  EXPECT_TRUE(KREqual(_QBQuarantineRiskCategoryAtIndex(4), KRSTR("QBRiskCategoryMayContainUnsafeExecutable")));
  EXPECT_EQ(_QBQuarantineRiskCategoryAtIndex(5), nullptr);
  EXPECT_EQ(_QBQuarantineRiskCategoryAtIndex(-1), nullptr);
  kr::Ref<KRMutableDictionaryRef> message = newMessage();
  // With a message given, the same one comes back. It is already owned by `message`, so the result
  // is compared but not adopted; adopting it would release it twice.
  EXPECT_EQ(_QBQuarantineMsgSetRiskCategory(message.get(), _QBQuarantineRiskCategoryAtIndex(2)), message.get());
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(message.get(), KRSTR("QBQRiskCategory")),
                      KRSTR("QBRiskCategoryUnsafeExecutable")));

  // Allow-unsigned: the flag each time, the authorization's external form
  // once; something that is no authorization sets none.
  KRTypeRef made = nullptr;
  // `made` is used for both creations, so the first result is adopted before the second call
  // overwrites the pointer.
  ASSERT_EQ(WyrAuthorizationCreate(nullptr, nullptr, kWyrAuthorizationFlagInteractionAllowed, &made), 0);
  kr::Ref<KRTypeRef> first = kr::adopt(made);
  ASSERT_EQ(WyrAuthorizationCreate(nullptr, nullptr, kWyrAuthorizationFlagInteractionAllowed, &made), 0);
  kr::Ref<KRTypeRef> second = kr::adopt(made);
  WyrAuthorizationExternalForm form{};
  // Works out what the message should hold for the first authorization. The second is a separate
  // one, so the final comparison can tell which of the two was kept.
  ASSERT_EQ(WyrAuthorizationMakeExternalForm(first.get(), &form), 0);
  kr::Ref<KRDataRef> firstForm = kr::adopt(KRDataCreate(nullptr, form.bytes, 32));
  kr::Ref<KRMutableDictionaryRef> unsignedMessage = newMessage();
  _QBQuarantineMsgSetAllowUnsigned(unsignedMessage.get(), true, KRSTR("not an authorization"));
  EXPECT_FALSE(KRDictionaryContainsKey(unsignedMessage.get(), KRSTR("QBQAuthorization")));
  _QBQuarantineMsgSetAllowUnsigned(unsignedMessage.get(), true, first.get());
  // This call differs in both arguments: the flag changes from true to false, while the stored
  // authorization stays that of the first.
  _QBQuarantineMsgSetAllowUnsigned(unsignedMessage.get(), false, second.get());
  // Compared by identity: the stored value has to be the shared false constant itself.
  EXPECT_EQ(KRDictionaryGetValue(unsignedMessage.get(), KRSTR("QBQAllowUnsigned")), kKRBooleanFalse);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(unsignedMessage.get(), KRSTR("QBQAuthorization")), firstForm.get()));
}

// A platform root and home of the test's own, a sandboxed and an
// unsandboxed signed child, a document in the sandboxed one's container and
// one outside every sandbox.
class QuarantineExtensions : public ::testing::Test {
 protected:
  // The body runs after the members below are set up, so the paths are known and the children
  // already exist when the files are written.
  QuarantineExtensions() {
    fs::create_directories(container_ / "Documents");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // test looks at the file.
    std::ofstream(container_ / "Documents/notes.txt") << "notes\n";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "doc.txt") << "a document\n";
    // The link lies in the container but its target does not. A check of the path's text alone
    // would accept it; the link has to be followed.
    fs::create_symlink(outside_ / "doc.txt", container_ / "Documents/escape");
  }

  // The order of the members matters: the paths are derived from `dir_`, the environment from the
  // paths, and `children_` comes last so that QB_ROOT and HOME are set by the time it is
  // constructed.
  testsupport::TempDir dir_;
  // Made canonical so that a link in the temporary directory's own path does not get into the
  // paths compared later.
  fs::path root_ = fs::canonical(dir_.path()) / "root";
  // The container lies under QB_ROOT followed by HOME, so this path has to change together with
  // the two variables below.
  fs::path container_ = root_ / "home/tester/Library/Containers/com.example.Boxed/Data";
  fs::path outside_ = fs::canonical(dir_.path()) / "outside";
  ScopedEnv rootEnv_{"QB_ROOT", root_.c_str()};
  ScopedEnv homeEnv_{"HOME", "/home/tester"};
  systest::SandboxedAndFreeChildren children_;
  const audit_token_t& boxedToken_ = children_.boxedToken;
  const audit_token_t& freeToken_ = children_.freeToken;
};

TEST_F(QuarantineExtensions, OnlyPathsTheCallerMayReadGetExtensions) {
  const std::string inside = (container_ / "Documents/notes.txt").string();
  const std::string outside = (outside_ / "doc.txt").string();
  const std::string escape = (container_ / "Documents/escape").string();
  // Resolves to the same file as `inside` but is spelled differently, to show that the extension
  // is listed under the path as it was given.
  const std::string viaDots = (container_ / "Documents/../Documents/notes.txt").string();
  const std::string missing = (outside_ / "missing.txt").string();
  // A single component of 1100 characters is longer than file systems allow for a name, so this
  // path cannot resolve for any caller.
  const std::string tooLong = "/" + std::string(1100, 'x');
  const std::string insideURL = "file://" + inside;

  // The expected keys are the items as spelled in the message, not the resolved files: `inside`,
  // `viaDots` and `insideURL` are three keys for one document.
  const struct {
    const char* name;
    const audit_token_t* caller;
    std::set<std::string> extended;
  } cases[] = {
      // The container's document, also by a path with dots and as a URL item;
      // not the outside document, nor the link that leads out, nor "/".
      {"sandboxed caller", &boxedToken_, {inside, viaDots, insideURL}},
      // An unsandboxed caller reads everything that resolves.
      {"unsandboxed caller", &freeToken_, {inside, viaDots, outside, escape, "/", insideURL}},
      // No token: this process (not sandboxed) is the caller.
      {"no token", nullptr, {inside, viaDots, outside, escape, "/", insideURL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRMutableDictionaryRef> message = newMessage();
    // The items are spread over all three path keys and the URL key, so the step has to gather
    // from each. The relative, empty, missing and overlong paths are expected for none of the
    // callers.
    _QBQuarantineMsgSetItemPathArray(message.get(), OV_FOURCC('o', 'd', 'o', 'c'),
                                     strings({inside, outside, "relative/doc.txt", "", missing}).get());
    _QBQuarantineMsgSetItemPathArray(message.get(), OV_FOURCC('p', 'd', 'o', 'c'), strings({escape, "/"}).get());
    _QBQuarantineMsgSetItemPathArray(message.get(), 0, strings({viaDots, tooLong}).get());
    // The web URL ends in a path the caller may read, so it has to be turned down for its scheme;
    // looking at the path part alone would let it in.
    KRDictionarySetValue(message.get(), KRSTR("QBQItemURLsOVGURL"),
                         strings({insideURL, "https://example.com/" + inside}).get());
    // Changes the message in place. A null token makes this process the caller, as in the last
    // case.
    _QBQuarantineAddSandboxExtensionForItemInfo(c.caller, message.get());
    EXPECT_EQ(extendedPaths(message.get()), c.extended);
    // Paths refused are still listed.
    EXPECT_EQ(KRArrayGetCount(static_cast<KRArrayRef>(KRDictionaryGetValue(message.get(), KRSTR("QBQItemPathsOVodoc")))),
              5);
  }
}

TEST_F(QuarantineExtensions, ExistingExtensionsStayAndOddEntriesAreSkipped) {
  const std::string inside = (container_ / "Documents/notes.txt").string();
  kr::Ref<KRMutableDictionaryRef> message = newMessage();
  kr::Ref<KRMutableDictionaryRef> earlier = newMessage();
  // An entry from before the call. No such file is needed: it is expected to stay as it is,
  // without being checked against the caller.
  KRDictionarySetValue(earlier.get(), KRSTR("/earlier"), KRSTR("token"));
  KRDictionarySetValue(message.get(), KRSTR("QBQItemSandboxExtensions"), earlier.get());
  // A mutable copy, because the helper returns its array as an immutable reference and a number is
  // to be appended.
  kr::Ref<KRMutableArrayRef> paths = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, strings({inside}).get()));
  const int64_t number = 7;
  // An entry that is no string is passed over by itself; the path before it in the same array
  // still gets its extension.
  KRArrayAppendValue(paths.get(), kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number)).get());
  KRDictionarySetValue(message.get(), KRSTR("QBQItemPathsOVodoc"), paths.get());
  // Here the whole value has the wrong type, so it must not be read as an array; the other path
  // key is still handled.
  KRDictionarySetValue(message.get(), KRSTR("QBQItemPathsOVpdoc"), KRSTR("not an array"));
  _QBQuarantineAddSandboxExtensionForItemInfo(&boxedToken_, message.get());
  EXPECT_EQ(extendedPaths(message.get()), (std::set<std::string>{"/earlier", inside}));
}

// The quarantine exchange with the real extension step: what qbagent is
// sent carries extensions only for what the sandboxed caller may read.
TEST_F(QuarantineExtensions, TheAgentGetsExtensionsOnlyForWhatTheCallerMayRead) {
  testsupport::TempDir services;
  // Must be set before the resolution, which finds the agent through this directory; the agent is
  // started on the same one.
  ScopedEnv base("QBD_SERVICE_BASE", services.path().c_str());
  sessiontest::AgentProcess agent(services.path(), "<dict><key>QuarantineVerdict</key><integer>0</integer></dict>");
  Quaybell::Open::RoutingCalls calls;
  // Fills the table with the real calls, but nothing uses them until setRoutingCalls puts them in
  // force.
  Quaybell::Open::installQuarantineCalls(calls);
  Quaybell::Open::setRoutingCalls(calls);
  const std::string inside = (container_ / "Documents/notes.txt").string();
  const std::string outside = (outside_ / "doc.txt").string();
  kr::Ref<KRMutableDictionaryRef> message = newMessage();
  _QBQuarantineMsgSetItemPathArray(message.get(), OV_FOURCC('o', 'd', 'o', 'c'), strings({inside, outside}).get());
  const void* values[] = {message.get()};
  kr::Ref<KRArrayRef> items = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  // The agent's policy gives the verdict 0, so 0 here means that the question was asked and
  // consented to.
  EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, &boxedToken_, items.get(), 0x10000, nullptr, nullptr, nullptr), 0);
  // Put back right after the call and ahead of the fatal checks: an early return from one of those
  // would leave these calls in force for later tests.
  Quaybell::Open::setRoutingCalls({});
  // The space after the number keeps a command such as 10 from matching.
  const std::optional<std::string> question = agent.waitForQuestion("cmd=1 ");
  ASSERT_TRUE(question);
  // The refused path is still in the message's list of paths, so searching the whole question
  // would find it. The search starts at the extensions, which works as long as the agent writes
  // the path list before them.
  const size_t extensions = question->find("QBQItemSandboxExtensions=");
  ASSERT_NE(extensions, std::string::npos) << *question;
  const std::string after = question->substr(extensions);
  EXPECT_NE(after.find(inside), std::string::npos) << *question;
  EXPECT_EQ(after.find(outside), std::string::npos) << *question;
}

}  // namespace
