// The open-URL event of a URL item, read back through the event library: its
// class, target, direct object, file annotations and optional parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRURL.h"
#include "OpenTestValues.h"
#include "OrvaneEventsTestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBURLOpenEvent.h"

namespace {

using namespace Quaybell::Open;
using opentest::Desc;
using opentest::EventLibraryRoot;

kr::Ref<KRURLRef> url(const char* text, KRURLRef base = nullptr) {
  return kr::adopt(KRURLCreateWithString(nullptr, opentest::str(text).get(), base));
}

// The descriptor object as a raw event (a copy the test owns).
struct EventOf {
  Desc event;
  explicit EventOf(const RZOrvaneEventDescriptor& made) {
    // This descriptor only points at the data held by the object, so it must not be disposed here.
    // The duplicate below gives the test its own copy.
    const OVDesc borrowed{made.descriptorType(), made.data()};
    EXPECT_EQ(OVDuplicateDesc(&borrowed, &event.d), 0);
  }
  std::string param(OVKeyword keyword, DescType type, DescType* actual = nullptr) const {
    char buffer[512];
    DescType got = 0;
    OVSize size = 0;
    if (OVGetParamPtr(&event.d, keyword, type, &got, buffer, sizeof buffer, &size) != 0) return "<none>";
    if (actual) *actual = got;
    return std::string(buffer, size_t(size));
  }
  // Works like param, but reads an attribute. Numbers and four-character codes come back as bytes
  // in host order, not as readable text.
  std::string attribute(OVKeyword keyword, DescType type) const {
    char buffer[64];
    DescType got = 0;
    OVSize size = 0;
    if (OVGetAttributePtr(&event.d, keyword, type, &got, buffer, sizeof buffer, &size) != 0) return "<none>";
    return std::string(buffer, size_t(size));
  }
};

// The annotation calls of event sending, as a fake that records what it was
// asked and stamps what it merges.
class FakeAnnotations {
 public:
  // Starts from a fresh table with the request-path calls and adds the two annotation calls only
  // if present is true. The lambda captures this, so the object has to stay alive and in place
  // while its table is installed.
  explicit FakeAnnotations(bool present) {
    RoutingCalls calls;
    installRequestPathCalls(calls);
    if (present) {
      calls.generateAnnotations = [this](const OrvaneEvent* event, const audit_token_t* token, OVDesc* out) {
        char buffer[512];
        DescType type = 0;
        OVSize size = 0;
        // Records the direct object as it stands when annotations are requested, which shows that
        // it was already in the event by then. A marker is stored when it can't be read as a file
        // URL, so the request is still counted.
        asked.push_back(OVGetParamPtr(event, kOVKeyDirectObject, kOVTypeFileURL, &type, buffer, sizeof buffer, &size) == 0
                            ? std::string(buffer, size_t(size))
                            : "<no file URL>");
        tokenGiven = token != nullptr;
        return OVCreateDesc(OV_FOURCC('a', 'n', 'n', 'o'), "granted", 7, out);
      };
      // Files the annotation under the keyword 'tsta', where the tests can read the text "granted"
      // back out of the finished event.
      calls.mergeAnnotation = [](OrvaneEvent* event, const OVDesc* annotation) {
        return OVPutParamDesc(event, OV_FOURCC('t', 's', 't', 'a'), annotation);
      };
    }
    setRoutingCalls(std::move(calls));
  }
  // Puts in a table without the capturing lambda, because that lambda would otherwise refer to a
  // destroyed object.
  ~FakeAnnotations() {
    RoutingCalls calls;
    installRequestPathCalls(calls);
    setRoutingCalls(std::move(calls));
  }
  std::vector<std::string> asked;
  bool tokenGiven = false;
};

TEST(URLOpenEvent, AnOrdinaryURLIsItsTextAsTheDirectObject) {
  EventLibraryRoot root(EventLibraryRoot::built);
  FakeAnnotations annotations(true);
  const kr::Ref<KRURLRef> base = url("https://example.com/dir/");
  const struct {
    const char* name;
    kr::Ref<KRURLRef> url;
    const char* text;
  } rows[] = {
      {"with query and fragment", url("https://example.com/a?b=c#frag"), "https://example.com/a?b=c#frag"},
      {"relative to a base", url("page.html?x", base.get()), "https://example.com/dir/page.html?x"},
      {"another scheme", url("mailto:someone@example.com"), "mailto:someone@example.com"},
  };
  QBOpenState state;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<const RZError> error;
    const kr::Ref<const RZOrvaneEventDescriptor> made = _QBCreateURLOpenEvent(row.url.get(), nullptr, &state, &error);
    ASSERT_TRUE(made) << (error ? _QBGetOSStatusFromRZError(error.get()) : 0);
    EventOf event(*made);
    EXPECT_EQ(event.attribute(kOVAttrEventClass, kOVTypeType), "LRUG");  // 'GURL' in host order
    DescType type = 0;
    // The wildcard type asks for no coercion, so type reports how the direct object is really
    // stored.
    EXPECT_EQ(event.param(kOVKeyDirectObject, kOVTypeWildCard, &type), row.text);
    EXPECT_EQ(type, kOVTypeText);
    // No process serial number was passed in, so the event must carry no target address in that
    // form.
    EXPECT_EQ(event.attribute(kOVAttrAddress, kOVTypeProcessSerialNumber), "<none>");
  }
  EXPECT_TRUE(annotations.asked.empty());  // only file URLs are annotated
}

TEST(URLOpenEvent, ARunningApplicationIsTheTarget) {
  EventLibraryRoot root(EventLibraryRoot::built);
  FakeAnnotations annotations(false);
  QBOpenState state;
  const QBLaunchPSN psn{0x1, 0x2a};
  const kr::Ref<const RZOrvaneEventDescriptor> made =
      _QBCreateURLOpenEvent(url("https://example.com/").get(), &psn, &state, nullptr);
  ASSERT_TRUE(made);
  EventOf event(*made);
  // The expected address is the same two numbers as 32-bit words, eight bytes in host order. The
  // string is built with an explicit length because the bytes include zeros.
  const uint32_t words[2] = {0x1, 0x2a};
  EXPECT_EQ(event.attribute(kOVAttrAddress, kOVTypeProcessSerialNumber),
            std::string(reinterpret_cast<const char*>(words), sizeof words));
}

TEST(URLOpenEvent, AFileURLIsSentAsTextWithTheLaunchersAnnotations) {
  EventLibraryRoot root(EventLibraryRoot::built);
  // The fake is rebuilt on each pass, so its record starts empty and the table of the previous
  // pass is gone.
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "with the annotation functions" : "without them");
    FakeAnnotations annotations(present);
    QBOpenState state;
    state.launcherOptions = _QBLauncherOptions::initWithSelf();
    kr::Ref<const RZError> error;
    const kr::Ref<const RZOrvaneEventDescriptor> made =
        _QBCreateURLOpenEvent(url("file:///tmp/some%20file.txt").get(), nullptr, &state, &error);
    ASSERT_TRUE(made);
    EventOf event(*made);
    // The text keeps its percent escape: "%20" must not turn into a space on the way into the
    // event.
    EXPECT_EQ(event.param(kOVKeyDirectObject, kOVTypeText), "file:///tmp/some%20file.txt");
    EXPECT_EQ(event.param(OV_FOURCC('t', 's', 't', 'a'), kOVTypeWildCard), present ? "granted" : "<none>");
    if (present) {
      // Comparing the whole vector also proves that annotations were requested exactly once for
      // the event.
      EXPECT_EQ(annotations.asked, std::vector<std::string>{"file:///tmp/some%20file.txt"});
      EXPECT_TRUE(annotations.tokenGiven);
    }
  }
}

TEST(URLOpenEvent, TheRequestsParameterRidesAlongAndFailuresHaveTheirStatus) {
  EventLibraryRoot root(EventLibraryRoot::built);
  FakeAnnotations annotations(false);
  Desc content;
  ASSERT_EQ(OVCreateDesc(kOVTypeText, "extra", 5, &content.d), 0);
  // The keyword is paired with a plain copy of the descriptor struct. The data still belongs to
  // content, so this pair must not be disposed as well.
  const OVKeyDesc parameter{OV_FOURCC('x', 't', 'r', 'a'), content.d};
  QBOpenState state;
  // The state holds a pointer, so parameter and content must both outlive the calls that use this
  // state.
  state.aeParam = &parameter;
  const kr::Ref<const RZOrvaneEventDescriptor> made =
      _QBCreateURLOpenEvent(url("https://example.com/").get(), nullptr, &state, nullptr);
  ASSERT_TRUE(made);
  EventOf event(*made);
  EXPECT_EQ(event.param(OV_FOURCC('x', 't', 'r', 'a'), kOVTypeText), "extra");
  EXPECT_NE(event.attribute(kOVAttrOptionalKeywords, kOVTypeWildCard), "<none>");

  // No URL has no absolute form: -50; without the event library nothing can
  // be made: -41.
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBCreateURLOpenEvent(nullptr, nullptr, &state, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -50);

  // The empty root takes the place of the built one from here on, so the library can no longer be
  // found.
  EventLibraryRoot missing(EventLibraryRoot::empty);
  // Cleared so that the -50 left by the previous call can't be mistaken for the result of the next
  // one.
  error = nullptr;
  EXPECT_FALSE(_QBCreateURLOpenEvent(url("https://example.com/").get(), nullptr, &state, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -41);
  EXPECT_FALSE(_QBCreateURLOpenEvent(url("https://example.com/").get(), nullptr, &state, nullptr));  // no error asked
}

// The raw form the open core's seam takes: the same event, or the null
// descriptor with the error.
TEST(URLOpenEvent, TheRawFormForTheOpenCore) {
  EventLibraryRoot root(EventLibraryRoot::built);
  FakeAnnotations annotations(false);
  QBOpenState state;
  Desc made;
  kr::Ref<const RZError> error;
  // The raw form reports success as a bool and writes the event into the caller's descriptor, here
  // the one held by made.
  ASSERT_TRUE(createURLOpenEvent(url("https://example.com/x").get(), nullptr, &state, &made.d, &error));
  char text[64];
  DescType type = 0;
  OVSize size = 0;
  ASSERT_EQ(OVGetParamPtr(&made.d, kOVKeyDirectObject, kOVTypeText, &type, text, sizeof text, &size), 0);
  EXPECT_EQ(std::string(text, size_t(size)), "https://example.com/x");

  // A new descriptor is used so that the null type and null handle checked below can't be confused
  // with the event made above.
  Desc failed;
  EXPECT_FALSE(createURLOpenEvent(nullptr, nullptr, &state, &failed.d, &error));
  EXPECT_EQ(failed.d.descriptorType, kOVTypeNull);
  EXPECT_EQ(failed.d.dataHandle, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -50);
}

}  // namespace
