// The service enumerator over service units of a scratch database: every
// service in store order, the services that accept something on a
// pasteboard (with a minimal pasteboard class standing for the desktop UI's),
// the failures without a pasteboard, and copies.
#include "Quaybell/records/QBServiceRecordEnumerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Source/tables/ScopedHooks.h"
#include "SubUnitFixture.h"
#include "records/QBPasteboardServices.h"

namespace {

using Quaybell::PasteboardServices;

// A pasteboard of the types it holds, found by its name.
class TestPasteboard final : public RZObject {
  RZ_DECLARE_CLASS(TestPasteboard);
  // The types are kept in the order given, and that order has no effect here: a lookup walks the
  // list it was asked about and merely checks membership in this one.
  explicit TestPasteboard(std::vector<std::string> types) : types(std::move(types)) {}
  std::vector<std::string> types;
};
RZ_REGISTER_CLASS(TestPasteboard, RZObject);

// The fake UI layer: strings answer their own text as their name, and the
// pasteboard named "general" holds rich text.
PasteboardServices testPasteboards() {
  // Built as a value so that a test can install the set through ScopedHooks for its own scope.
  PasteboardServices fakes;
  fakes.pasteboardClass = [] { return TestPasteboard::staticClass(); };
  // A string is its own name; null or an object of another class has none. The empty array in the
  // table below relies on that to reach the failure for a nameless object.
  fakes.name = [](const kr::Object* object) -> kr::Ref<KRStringRef> {
    return object && object->typeID() == KRStringGetTypeID() ? kr::Ref<KRStringRef>(rz::handle<KRStringRef>(object))
                                                             : nullptr;
  };
  fakes.pasteboardWithName = [](KRStringRef name) -> kr::Ref<const kr::Object> {
    // Any other name finds no pasteboard, which is how "elsewhere" ends in ENOSYS.
    if (!KREqual(name, KRSTR("general"))) return nullptr;
    return kr::Ref<const kr::Object>::adopt(new TestPasteboard({"public.rtf"}));
  };
  // Answers the first of the requested types that the pasteboard holds, in the order of the
  // request. An object that is not a TestPasteboard fails the cast, the loop condition then stops
  // at once, and the answer is null, the same as for no match.
  fakes.availableTypeFromArray = [](const kr::Object* object, KRArrayRef types) -> kr::Ref<KRStringRef> {
    const auto* pasteboard = rz::cast<TestPasteboard>(object);
    for (KRIndex i = 0, n = KRArrayGetCount(types); pasteboard && i < n; ++i) {
      const auto type = static_cast<KRStringRef>(KRArrayGetValueAtIndex(types, i));
      for (const std::string& held : pasteboard->types)
        if (kr::utf8(type) == held) return kr::Ref<KRStringRef>(type);
    }
    return nullptr;
  };
  return fakes;
}

class ServiceEnumeratorTest : public ::testing::Test {
 protected:
  ServiceEnumeratorTest() {
    // The context shares the scratch database. It is declared after db_ and so is destroyed first,
    // letting go of its reference before db_ goes.
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    // The order of these calls is the store order the tests expect. "nothing" sends no types, so
    // it shows up in the full enumeration and in no pasteboard's result.
    add("plain", {"public.plain-text"});
    add("rich", {"public.rtf", "public.html"});
    add("nothing", {});
  }
  void add(const char* message, std::vector<std::string> sendTypes) {
    recordstest::ServiceFields fields;
    fields.message = message;
    fields.sendTypes = std::move(sendTypes);
    (void)recordstest::addService(db_, fields);
  }
  // The messages of what the enumerator yields, and the error it reported.
  static std::vector<std::string> messages(QBEnumerator& enumerator, OSStatus* reported = nullptr) {
    // The handler captures nothing and leaves its result in this static. The value outlives the
    // call, hence the reset: without it an ENOSYS from one enumerator would be read as the next
    // one's. Zero means no error was reported, and -1 a report that carried no error object.
    static OSStatus lastError;
    lastError = 0;
    enumerator.setErrorHandler([](const RZError* error) { lastError = error ? OSStatus(error->code()) : -1; });
    std::vector<std::string> out;
    while (kr::Ref<const kr::Object> object = enumerator.nextObject())
      out.push_back(std::string(kr::utf8(static_cast<const QBServiceRecord*>(object.get())->message().get())));
    if (reported) *reported = lastError;
    return out;
  }

  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(ServiceEnumeratorTest, EveryServiceInStoreOrder) {
  kr::Ref<_QBServiceRecordEnumerator> all = _QBServiceRecordEnumerator::make(&context_);
  EXPECT_EQ(messages(*all), (std::vector<std::string>{"plain", "rich", "nothing"}));

  // A copy goes on from where its source was.
  kr::Ref<_QBServiceRecordEnumerator> source = _QBServiceRecordEnumerator::make(&context_);
  // Takes "plain" from the source, so that a copy starting over would give three messages instead
  // of the two expected.
  ASSERT_TRUE(source->nextObject());
  kr::Ref<const RZObject> copy = source->copy();
  // copy() hands out a const object, but stepping an enumerator changes it, so the const has to
  // come off.
  auto* copied = const_cast<QBEnumerator*>(rz::cast<QBEnumerator>(copy.get()));
  ASSERT_TRUE(copied);
  EXPECT_EQ(messages(*copied), (std::vector<std::string>{"rich", "nothing"}));
}

TEST_F(ServiceEnumeratorTest, TheServicesThatAcceptAPasteboard) {
  // Must be in place before the enumerators are made and stay until they are drained, as the
  // lookups go through these hooks.
  qbtest::ScopedHooks<PasteboardServices> pasteboards(testPasteboards());
  struct Case {
    const char* what;
    kr::Ref<const kr::Object> pasteboard;
    std::vector<std::string> expected;
    OSStatus reported;
  };
  // For a pasteboard of html and plain text, "plain" matches by its single type and "rich" by its
  // second, public.html, although public.rtf is not held. An empty pasteboard is a valid one that
  // matches nothing, so it reports 0; a pasteboard that cannot be found reports ENOSYS.
  const Case cases[] = {
      {"plain text", kr::Ref<const kr::Object>::adopt(new TestPasteboard({"public.plain-text"})), {"plain"}, 0},
      {"any send type counts", kr::Ref<const kr::Object>::adopt(new TestPasteboard({"public.html", "public.plain-text"})),
       {"plain", "rich"}, 0},
      {"an empty pasteboard", kr::Ref<const kr::Object>::adopt(new TestPasteboard({})), {}, 0},
      {"an object naming a pasteboard", kr::Ref<const kr::Object>(rz::object(KRSTR("general"))), {"rich"}, 0},
      {"an object naming none", kr::Ref<const kr::Object>(rz::object(KRSTR("elsewhere"))), {}, kRZPOSIXErrorENOSYS},
      {"an object without a name", kr::Ref<const kr::Object>(rz::object(kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks)).get())),
       {}, kRZPOSIXErrorENOSYS},
  };
  for (const Case& c : cases) {
    kr::Ref<_QBServiceRecordEnumerator> enumerator =
        _QBServiceRecordEnumerator::makeForContentsOfPasteboard(c.pasteboard.get(), &context_);
    OSStatus reported = 0;
    EXPECT_EQ(messages(*enumerator, &reported), c.expected) << c.what;
    EXPECT_EQ(reported, c.reported) << c.what;
  }
}

TEST_F(ServiceEnumeratorTest, WithoutThePasteboardClassNothingIsYielded) {
  PasteboardServices absent;
  absent.pasteboardClass = []() -> const RZClass* { return nullptr; };
  qbtest::ScopedHooks<PasteboardServices> pasteboards(absent);
  // This pasteboard would match "rich", so the empty result comes from the absent class and not
  // from a lack of matching types.
  kr::Ref<const kr::Object> pasteboard = kr::Ref<const kr::Object>::adopt(new TestPasteboard({"public.rtf"}));
  kr::Ref<_QBServiceRecordEnumerator> enumerator =
      _QBServiceRecordEnumerator::makeForContentsOfPasteboard(pasteboard.get(), &context_);
  OSStatus reported = 0;
  EXPECT_TRUE(messages(*enumerator, &reported).empty());
  EXPECT_EQ(reported, kRZPOSIXErrorENOSYS);
}

}  // namespace
