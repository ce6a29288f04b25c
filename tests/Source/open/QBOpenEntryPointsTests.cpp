// The older open interface's entry points over a fake request path: what
// each passes on, what it refuses with -50 before opening anything, and how
// the items are cleaned.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEventsTestSupport.h"
#include "open/QBOpenRoutingCalls.h"
#include "Quaybell/open/QBOpen.h"

namespace {

using namespace Quaybell::Open;

// The inner string is a temporary that lives to the end of the full expression, long enough for
// the URL to be made from it. With no base URL given, the text has to be a complete URL.
kr::Ref<KRURLRef> url(const char* text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8)).get(), nullptr));
}

// The array must hold its own references: callers pass the get() of temporaries, which are
// released as soon as the statement that builds the array ends.
kr::Ref<KRArrayRef> array(std::initializer_list<KRTypeRef> values) {
  const kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRTypeRef v : values) KRArrayAppendValue(a.get(), v);
  return a;
}

// No array and an empty array both give an empty vector, so a caller that must tell them apart has
// to test the pointer itself. The cast is unchecked: each item must already be a URL.
std::vector<std::string> urlStrings(KRArrayRef items) {
  std::vector<std::string> out;
  for (KRIndex i = 0; items && i < KRArrayGetCount(items); ++i)
    out.emplace_back(kr::utf8(KRURLGetString(static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, i)))));
  return out;
}

// What the fake request path was asked.
struct Call {
  std::string which;  // "legacy", "application" or "presanitized"
  std::vector<std::string> items;
  // Separates a missing item array from an empty one, which items alone cannot show.
  bool hadItems = false;
  QBRolesMask roles = 0;
  // Empty when the call carried no keyed descriptor.
  std::optional<OVKeyword> keyword;
  // A copy of the block, since the caller's own may be gone once the call returns. The pointers
  // inside are copied without a retain, so compare them only while the test still holds the
  // objects.
  std::optional<QBApplicationParameters_V1> params;
  // Stays -1 for the application call, whose signature has no count, so that a real count of 0
  // remains distinct.
  int64_t psnCount = -1;
  bool wantedAppURL = false;
};

// Installs recording calls in the shared routing table for its own lifetime. The lambdas capture
// this, so the object must stay where it was built, and a second one alive at the same time would
// replace the first one's calls.
class FakeRequestPath {
 public:
  FakeRequestPath() {
    RoutingCalls c;
    // Answers -10814, which is neither success nor the -50 of a refusal, so a test can tell that
    // the status came through from here. The application URL is handed out with a retain, which
    // the receiver must release.
    c.openURLsWithRoleCommonLegacy = [this](KRArrayRef items, QBRolesMask roles, const OVKeyDesc* param,
                                            const QBApplicationParameters_V1* params, QBLaunchPSN*, int64_t count,
                                            KRURLRef* outURL) {
      record("legacy", items, roles, param, params, count, outURL);
      if (outURL) *outURL = static_cast<KRURLRef>(KRRetain(appURL.get()));
      return OSStatus(-10814);
    };
    // Succeeds with 0, unlike the legacy call, so the status alone also shows which route was
    // taken. It has no items or roles to record.
    c.openApplicationCommon = [this](const QBApplicationParameters_V1* params, const OVKeyDesc* param, QBLaunchPSN*,
                                     KRURLRef* outURL) {
      record("application", nullptr, 0, param, params, -1, outURL);
      if (outURL) *outURL = static_cast<KRURLRef>(KRRetain(appURL.get()));
      return OSStatus(0);
    };
    // Reports success and leaves outURL and the error untouched; the cleaning test needs just the
    // recorded items.
    c.openStuffWithPreSanitizedURLs = [this](KRArrayRef items, QBRolesMask roles, const OVKeyDesc* param,
                                             const QBApplicationParameters_V1* params, _QBOpen2Options*,
                                             QBLaunchPSN*, int64_t count, KRURLRef* outURL, uint8_t*,
                                             kr::Ref<const RZError>*) {
      record("presanitized", items, roles, param, params, count, outURL);
      return true;
    };
    setRoutingCalls(std::move(c));
  }
  // Empties the table so that no later open reaches lambdas whose captured object is gone.
  ~FakeRequestPath() { setRoutingCalls({}); }

  std::vector<Call> calls;
  kr::Ref<KRURLRef> appURL = url("file:///Applications/Viewer.app/");

 private:
  // Everything is copied before the call returns, because the items and both parameter pointers
  // belong to the caller. Each pointer may be null and then leaves its field at the default.
  void record(const char* which, KRArrayRef items, QBRolesMask roles, const OVKeyDesc* param,
              const QBApplicationParameters_V1* params, int64_t count, KRURLRef* outURL) {
    Call call;
    call.which = which;
    call.items = urlStrings(items);
    call.hadItems = items != nullptr;
    call.roles = roles;
    if (param) call.keyword = param->descKey;
    if (params) call.params = *params;
    call.psnCount = count;
    call.wantedAppURL = outURL != nullptr;
    calls.push_back(std::move(call));
  }
};

// 14 is 2 + 4 + 8: three role bits, with the lowest bit, 1, left out.
TEST(OpenEntryPoints, OpenRolesAreViewerEditorAndShell) { EXPECT_EQ(QBGetOpenRoles(), 14u); }

// Callers of other builds pass these blocks: 2-byte packing, so a field
// after a 32-bit one is not padded to pointer alignment.
TEST(OpenEntryPoints, ParameterBlocksArePacked) {
  // The flags take 4 bytes from offset 8, so application follows at 12, where natural alignment
  // would move it to 16. From initialEvent at 44, four 8-byte fields end at 76.
  EXPECT_EQ(offsetof(QBApplicationParameters_V1, flags), 8u);
  EXPECT_EQ(offsetof(QBApplicationParameters_V1, application), 12u);
  EXPECT_EQ(offsetof(QBApplicationParameters_V1, initialEvent), 44u);
  EXPECT_EQ(sizeof(QBApplicationParameters_V1), 76u);
  // Three pointers fill the first 24 bytes and the flags 4 more, which puts the last pointer at 28
  // and the end at 36. Unpacked, these would be 32 and 40.
  EXPECT_EQ(offsetof(QBOpenURLSpec, launchFlags), 24u);
  EXPECT_EQ(offsetof(QBOpenURLSpec, asyncLaunchRefCon), 28u);
  EXPECT_EQ(sizeof(QBOpenURLSpec), 36u);
}

// A specification is refused when it is null, or when it names no application and has no items,
// whether the array is missing or empty.
TEST(OpenEntryPoints, URLSpecificationRefusals) {
  FakeRequestPath path;
  const kr::Ref<KRArrayRef> empty = array({});
  const QBOpenURLSpec noAppNoItems{nullptr, nullptr, nullptr, 0, nullptr};
  const QBOpenURLSpec noAppEmptyItems{nullptr, empty.get(), nullptr, 0, nullptr};
  // The cast gives the list a single element type; a bare nullptr beside the two addresses would
  // not let it be deduced.
  for (const QBOpenURLSpec* spec : {static_cast<const QBOpenURLSpec*>(nullptr), &noAppNoItems, &noAppEmptyItems}) {
    KRURLRef out = path.appURL.get();  // set to none even on refusal
    EXPECT_EQ(QBOpenFromURLSpec(spec, &out), -50);
    EXPECT_EQ(out, nullptr);
  }
  // The out pointer is optional on the refusal path too, so it must be checked before it is
  // cleared.
  EXPECT_EQ(QBOpenFromURLSpec(nullptr, nullptr), -50);
  // Covers all four refusals above: none of them got as far as the request path.
  EXPECT_TRUE(path.calls.empty());
}

// The items decide the route: a non-empty array goes to the legacy call, with or without an
// application, and an application with a missing or empty array goes to the application call.
TEST(OpenEntryPoints, URLSpecificationOpensItemsOrTheApplicationAlone) {
  opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);  // the pass-through wrapper copies
  FakeRequestPath path;
  const kr::Ref<KRURLRef> app = url("file:///Applications/Viewer.app/");
  const kr::Ref<KRURLRef> doc = url("file:///tmp/a.txt");
  const kr::Ref<KRArrayRef> items = array({doc.get()});
  const kr::Ref<KRArrayRef> empty = array({});
  OVDesc passThrough{kOVTypeNull, nullptr};
  // Only its address matters, as a recognisable pointer to find again in the parameters.
  int refCon = 0;

  struct Case {
    const char* name;
    QBOpenURLSpec spec;
    const char* which;
    OSStatus status;
    bool keyed;
  };
  const Case cases[] = {
      {"items with an application", {app.get(), items.get(), nullptr, 0x200, &refCon}, "legacy", -10814, false},
      {"items only, pass-through parameters", {nullptr, items.get(), &passThrough, 0x200, &refCon}, "legacy", -10814,
       true},
      {"application and an empty item array", {app.get(), empty.get(), nullptr, 0x200, &refCon}, "application", 0,
       false},
      {"application alone, pass-through parameters", {app.get(), nullptr, &passThrough, 0x200, &refCon},
       "application", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path.calls.clear();
    KRURLRef out = nullptr;
    EXPECT_EQ(QBOpenFromURLSpec(&c.spec, &out), c.status);
    ASSERT_EQ(path.calls.size(), 1u);
    const Call& call = path.calls[0];
    EXPECT_EQ(call.which, c.which);
    EXPECT_TRUE(call.wantedAppURL);
    // The out URL is the very object the fake handed out, with its retain passed on, hence the
    // release on the next line.
    EXPECT_EQ(out, path.appURL.get());
    if (out) KRRelease(out);
    if (call.which == "legacy") {
      // The caller gives no roles here, so the entry point supplies the same mask that
      // QBGetOpenRoles answers.
      EXPECT_EQ(call.roles, 14u);
      EXPECT_EQ(call.items, std::vector<std::string>{"file:///tmp/a.txt"});
      EXPECT_EQ(call.psnCount, 0);
    }
    ASSERT_TRUE(call.params);
    // The parameters are packed: each field is read by value, never bound to
    // a reference that would be misaligned.
    const auto get = [](auto value) { return value; };
    EXPECT_EQ(get(call.params->version), 1);
    EXPECT_EQ(get(call.params->flags), 0x200u);
    EXPECT_EQ(get(call.params->asyncLaunchRefCon), &refCon);
    // Compared by pointer: the specification's application URL goes into the parameter block as it
    // is, and the block's fields with no counterpart in the specification stay null.
    EXPECT_EQ(get(call.params->applicationURL), get(c.spec.applicationURL));
    EXPECT_EQ(get(call.params->application), nullptr);
    EXPECT_EQ(get(call.params->environment), nullptr);
    EXPECT_EQ(get(call.params->args), nullptr);
    EXPECT_EQ(get(call.params->initialEvent), nullptr);
    EXPECT_EQ(get(call.params->applicationPSN), nullptr);
    // The specification's descriptor has no keyword of its own; the entry point wraps it under
    // 'prdt'. Without a descriptor no keyed parameter is passed at all.
    EXPECT_EQ(call.keyword, c.keyed ? std::optional<OVKeyword>(OV_FOURCC('p', 'r', 'd', 't')) : std::nullopt);
  }
}

// Versions 0 and 1 are accepted, and a value on either side, 2 or -1, is refused before the
// request path is called.
TEST(OpenEntryPoints, URLsWithRoleRefuseUnknownParameterVersions) {
  FakeRequestPath path;
  const kr::Ref<KRArrayRef> items = array({url("https://example.com/").get()});
  struct Case {
    int64_t version;
    bool passed;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.version);
    path.calls.clear();
    QBApplicationParameters_V1 params{};
    params.version = c.version;
    QBLaunchPSN psns[2];
    EXPECT_EQ(QBOpenURLsWithRole(items.get(), 4, nullptr, &params, psns, 2), c.passed ? -10814 : -50);
    ASSERT_EQ(path.calls.size(), c.passed ? 1u : 0u);
    if (c.passed) {
      EXPECT_EQ(path.calls[0].roles, 4u);
      EXPECT_EQ(path.calls[0].psnCount, 2);
      EXPECT_FALSE(path.calls[0].wantedAppURL);
    }
  }
  path.calls.clear();
  // A missing block is no version error: the call goes through and brings back the fake's status.
  EXPECT_EQ(QBOpenURLsWithRole(items.get(), 4, nullptr, nullptr, nullptr, 0), -10814);  // no parameters
  EXPECT_EQ(path.calls.size(), 1u);
}

// Cleaning drops whatever is not a URL, even a string that looks like a path, and keeps the rest
// in order. A file URL loses its query and fragment but keeps its escapes, so a%20b.txt?x=1#frag
// becomes a%20b.txt; a web URL keeps its query.
TEST(OpenEntryPoints, ItemsAreCleanedBeforeTheRequestPath) {
  FakeRequestPath path;
  const int64_t number = 3;
  const kr::Ref<KRNumberRef> notAURL = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number));
  const kr::Ref<KRURLRef> withQuery = url("file:///tmp/a%20b.txt?x=1#frag");
  const kr::Ref<KRURLRef> web = url("https://example.com/p?q=1");
  const kr::Ref<KRArrayRef> items = array({notAURL.get(), withQuery.get(), KRSTR("/tmp/a"), web.get()});
  EXPECT_TRUE(_QBOpenStuff(items.get(), 14, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
  ASSERT_EQ(path.calls.size(), 1u);
  EXPECT_EQ(path.calls[0].items, (std::vector<std::string>{"file:///tmp/a%20b.txt", "https://example.com/p?q=1"}));

  // No item array stays none; an array of no URLs becomes an empty one.
  path.calls.clear();
  EXPECT_TRUE(_QBOpenStuff(nullptr, 14, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
  const kr::Ref<KRArrayRef> noURLs = array({KRSTR("x")});
  EXPECT_TRUE(_QBOpenStuff(noURLs.get(), 14, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
  ASSERT_EQ(path.calls.size(), 2u);
  EXPECT_FALSE(path.calls[0].hadItems);
  EXPECT_TRUE(path.calls[1].hadItems);
  EXPECT_TRUE(path.calls[1].items.empty());
}

// With an empty routing table the open must fail in an orderly way: the Boolean call answers false
// and fills in the error, and the status call answers -4 rather than -50.
TEST(OpenEntryPoints, WithoutTheRequestPathNothingOpens) {
  setRoutingCalls({});
  const kr::Ref<KRArrayRef> items = array({url("https://example.com/").get()});
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBOpenStuff(items.get(), 14, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(QBOpenURLsWithRole(items.get(), 14, nullptr, nullptr, nullptr, 0), -4);
}

}  // namespace
