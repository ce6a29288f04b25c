// The event library reached at run time: answers without it, with a library
// that lacks functions, and the services built on the wrappers.
#include "OrvaneEventsTestSupport.h"

#include "Kelvane/KRString.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/open/QBOrvaneEvents.h"
#include "launch/QBInitialEvent.h"
#include "open/QBInitialEventCalls.h"
#include "open/QBOpenRoutingCalls.h"

#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using opentest::Desc;
using opentest::EventLibraryRoot;

namespace {

// The status the tests expect from a wrapper when the library, or the one function it needs,
// cannot be found.
constexpr OSStatus kMissing = -3296;
// The handle is a made-up address, so this descriptor may be compared or passed to wrappers that
// reach no library, but nothing may follow the pointer.
const OVDesc kUntouched{OV_FOURCC('u', 'n', 't', 'o'), reinterpret_cast<KRDataRef>(0x10)};

// Both fields are compared, so a wrapper that cleared just the handle or just the type is noticed
// too.
bool untouched(const OVDesc& d) {
  return d.descriptorType == kUntouched.descriptorType && d.dataHandle == kUntouched.dataHandle;
}

// Does nothing; the install wrappers just need a valid function address as an argument.
OSErr noHandler(const OrvaneEvent*, OrvaneEvent*, void*) { return 0; }

TEST(OrvaneEventsLibrary, WithoutTheLibraryEveryWrapperGivesItsMissingValueAndTouchesNothing) {
  // The root has to be in place before the first wrapper call, because the library is looked for
  // during the calls.
  EventLibraryRoot root(EventLibraryRoot::empty);
  OVDesc out = kUntouched;
  const OVDesc source{kOVTypeBookmark, nullptr};
  // The outputs start at 7 rather than 0, so a wrapper that zeroes its outputs on failure would be
  // caught.
  OVSize size = 7;
  DescType type = 7;
  long count = 7;
  // The calls run while this table is being filled, in the order written, so all of them are done
  // before the first status is compared. The name serves to tell which wrapper failed.
  const struct {
    const char* name;
    OSStatus status;
  } statuses[] = {
      {"OVCreateOrvaneEvent", OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), nullptr, -1, 0, &out)},
      {"OVCreateDesc", OVCreateDesc(kOVTypeBookmark, "x", 1, &out)},
      {"OVCreateDescFromExternalPtr", OVCreateDescFromExternalPtr(kOVTypeBookmark, "x", 1, nullptr, nullptr, &out)},
      {"OVCreateList", OVCreateList(nullptr, 0, false, &out)},
      {"OVDuplicateDesc", OVDuplicateDesc(&source, &out)},
      {"OVCoerceDesc", OVCoerceDesc(&source, kOVTypeFileURL, &out)},
      {"OVGetParamDesc", OVGetParamDesc(&source, kOVKeyDirectObject, kOVTypeList, &out)},
      {"OVGetAttributeDesc", OVGetAttributeDesc(&source, kOVAttrEventClass, kOVTypeType, &out)},
      {"OVGetParamPtr", OVGetParamPtr(&source, kOVKeyDirectObject, kOVTypeText, &type, nullptr, 0, &size)},
      {"OVGetAttributePtr", OVGetAttributePtr(&source, kOVAttrEventID, kOVTypeType, &type, nullptr, 0, &size)},
      {"OVSizeOfParam", OVSizeOfParam(&source, kOVKeyDirectObject, &type, &size)},
      {"OVPutParamDesc", OVPutParamDesc(&out, kOVKeyDirectObject, &source)},
      {"OVPutParamPtr", OVPutParamPtr(&out, kOVKeyDirectObject, kOVTypeText, "x", 1)},
      {"OVPutAttributeDesc", OVPutAttributeDesc(&out, kOVAttrAddress, &source)},
      {"OVPutAttributePtr", OVPutAttributePtr(&out, kOVAttrAddress, kOVTypeText, "x", 1)},
      {"OVPutPtr", OVPutPtr(&out, 0, kOVTypeText, "x", 1)},
      {"OVPutDesc", OVPutDesc(&out, 0, &source)},
      {"OVGetDescData", OVGetDescData(&source, nullptr, 0)},
      {"OVDisposeDesc", OVDisposeDesc(&out)},
      {"OVFlattenDesc", OVFlattenDesc(&source, nullptr, 0, &size)},
      {"_OVUnflattenDescFromBytes", _OVUnflattenDescFromBytes("x", 1, &out)},
      {"OVSendMessage", OVSendMessage(&source, &out, kOVSendNoReply, 120)},
      {"OVInstallEventHandler", OVInstallEventHandler(kOVTypeEvent, 1, &noHandler, nullptr, true)},
      {"_OVInstallEventSecurityHandler", _OVInstallEventSecurityHandler(kOVTypeEvent, 1, &noHandler, nullptr, true)},
      // The sizes answer the missing status in place of a size.
      {"OVGetDescDataSize", OSStatus(OVGetDescDataSize(&source))},
      {"OVSizeOfFlattenedDesc", OSStatus(OVSizeOfFlattenedDesc(&source))},
      {"_QBInstallSystemLevelOPTCOrvaneEventHandler", _QBInstallSystemLevelOPTCOrvaneEventHandler()},
      {"_QBEnumerateOVDescList", _QBEnumerateOVDescList(&source, kOVTypeWildCard, [](const OVDesc*, long) {
         // The callback would report success, so a status of -3296 can come only from the walk
         // itself.
         return OSStatus(0);
       })},
  };
  // A non-fatal check lets the loop go on, so one run reports every wrapper that gives a wrong
  // status.
  for (const auto& s : statuses) EXPECT_EQ(s.status, kMissing) << s.name;
  // One descriptor went through the creating, putting and disposing calls alike, so a write by any
  // of them that was left standing shows here.
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ(size, 7);
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(count, 7);

  // This wrapper gives back no status to check; that the descriptor keeps its odd contents is the
  // sign that nothing was done.
  OVInitializeDesc(&out);
  EXPECT_TRUE(untouched(out));
  // Wrappers whose result is no status have missing values of their own: a null pointer here,
  // false for the hint calls below.
  EXPECT_EQ(OVDescribeDesc(nullptr, &source, false), nullptr);
  int port = 7;
  EXPECT_FALSE(_OrvaneEventsHintApp(nullptr, nullptr, nullptr, 0, 1234, nullptr, &port, nullptr));
  EXPECT_EQ(port, 7);
  EXPECT_FALSE(_OrvaneEventsHintAppWithBlock(nullptr, nullptr, nullptr, 0, 1234, nullptr, nullptr, nullptr));

  OVEventClass eventClass = 7;
  OVEventID eventID = 7;
  EXPECT_FALSE(_QBGetOrvaneEventClassAndID(&source, &eventClass, &eventID));
  EXPECT_EQ(eventClass, 7u);
  EXPECT_EQ(eventID, 7u);
  // The descriptor inside must not be of the null type: a null parameter counts as nothing to add
  // and would give 0 before the missing library mattered.
  const OVKeyDesc param{OV_FOURCC('p', 'r', 'd', 't'), {kOVTypeBookmark, nullptr}};
  EXPECT_EQ(_QBAddOptionalParamToOV(&out, &param), kMissing);
  // Without a library no descriptor can be copied, so the object makers give an empty reference
  // instead of an object with no contents.
  EXPECT_FALSE(_QBOVKeyDesc::initWithOVKeyDesc(&param));
  EXPECT_FALSE(qb_initWithOVDesc(&source));
}

TEST(OrvaneEventsLibrary, AFunctionTheLibraryLacksStaysMissingAndTheOthersWork) {
  // This library has OVCreateDesc but neither OVDuplicateDesc nor OVSizeOfFlattenedDesc, so found
  // and missing functions are met side by side in one open library.
  EventLibraryRoot root(EventLibraryRoot::partial);
  Desc made;
  ASSERT_EQ(OVCreateDesc(kOVTypeBookmark, "abc", 3, &made.d), 0);
  Desc copy;
  EXPECT_EQ(OVDuplicateDesc(&made.d, &copy.d), kMissing);
  // The repeated call checks that a remembered failed lookup gives the same status again, rather
  // than a call through a null pointer.
  EXPECT_EQ(OVDuplicateDesc(&made.d, &copy.d), kMissing);
  EXPECT_EQ(copy.d.dataHandle, nullptr);
  // A size function that is missing is never taken for a size.
  EXPECT_EQ(OVSizeOfFlattenedDesc(&made.d), kMissing);

  // "optc": the security handler first, then the event handler, both system
  // level with reference constant 0; the result is the event handler's.
  // The calls' absent answers are in force (the request path's are not).
  Quaybell::Open::setRoutingCalls({});
  EXPECT_EQ(_QBInstallSystemLevelOPTCOrvaneEventHandler(), 0);
  // RTLD_NOLOAD gives a handle only if this very file is already loaded. The globals read below
  // are therefore the ones the wrappers' calls wrote to, not those of a fresh second copy.
  void* library = dlopen((root.path() / opentest::kLibraryInRoot).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  // dlsym gives a bare address without a type, so the fields here must match, in order and type,
  // the record the library writes. A change on one side alone would make the checks read the wrong
  // bytes.
  struct Installation {
    char kind;
    OVEventClass eventClass;
    OVEventID eventID;
    OVEventHandlerUPP handler;
    void* refcon;
    Boolean isSysHandler;
  };
  const auto* installations = static_cast<const Installation*>(dlsym(library, "gPartialOVInstallations"));
  const int* installationCount = static_cast<const int*>(dlsym(library, "gPartialOVInstallationCount"));
  ASSERT_TRUE(installations && installationCount);
  // Fatal on purpose: the checks below read records 0 and 1, which hold nothing useful unless two
  // installations were made.
  ASSERT_EQ(*installationCount, 2);
  EXPECT_EQ(installations[0].kind, 's');
  EXPECT_EQ(installations[1].kind, 'e');
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(installations[n].eventClass, kOVTypeEvent);
    EXPECT_EQ(installations[n].eventID, OV_FOURCC('o', 'p', 't', 'c'));
    EXPECT_EQ(installations[n].refcon, nullptr);
    EXPECT_TRUE(installations[n].isSysHandler);
    EXPECT_NE(installations[n].handler, nullptr);
  }
  // Without the request path's handlers, the security handler refuses.
  EXPECT_EQ(installations[0].handler(nullptr, nullptr, nullptr), -10003);
  // Gives back the reference taken by dlopen. It comes last because the installation records lie
  // inside the library.
  dlclose(library);
}

TEST(OrvaneEventsLibrary, AFailedOpenIsRetriedOnlyByFunctionsNotLookedUpYet) {
  EventLibraryRoot root(EventLibraryRoot::empty);
  OVDesc list = kUntouched;
  EXPECT_EQ(OVCreateList(nullptr, 0, false, &list), kMissing);
  // From here on the library can be found. The variable is set after the first OVCreateList call
  // has already failed.
  testsupport::ScopedEnv built("QB_ROOT", QB_PLATFORM_ROOT);
  // OVCreateList was looked up while there was no library and keeps that answer, although the
  // library could be opened now.
  EXPECT_EQ(OVCreateList(nullptr, 0, false, &list), kMissing);
  Desc text;
  // This is the first call of OVCreateDesc under this root, so its lookup tries the open again and
  // succeeds. One failed open thus does not settle the answer for functions not yet asked for.
  EXPECT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text.d), 0);
  EXPECT_EQ(text.bytes(), "x");
}

// Runs each test against the built library and offers helpers to make an event and to read back
// its list of optional keywords.
class WithEventLibrary : public ::testing::Test {
 protected:
  // As a member it outlives the locals of a test body, so the descriptors declared there are
  // destroyed while this root is still in force.
  EventLibraryRoot root_{EventLibraryRoot::built};

  // A fatal check leaves just this helper: if the creation fails, the failure is recorded but the
  // calling test goes on with an unset event.
  static void makeEvent(Desc& event, OVEventID id = OV_FOURCC('o', 'd', 'o', 'c')) {
    ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, id, nullptr, kOVAutoGenerateReturnID, 0, &event.d), 0);
  }
  // Reads the attribute as a list and collects its items in list order, each coerced to a keyword.
  // An event without the attribute gives an empty vector, and so does a failed read.
  static std::vector<OVKeyword> optionalKeywords(const Desc& event) {
    std::vector<OVKeyword> out;
    Desc list;
    if (OVGetAttributeDesc(&event.d, kOVAttrOptionalKeywords, kOVTypeList, &list.d)) return out;
    (void)_QBEnumerateOVDescList(&list.d, kOVTypeKeyword, [&](const OVDesc* item, long) {
      OVKeyword keyword = 0;
      (void)OVGetDescData(item, &keyword, sizeof keyword);
      out.push_back(keyword);
      // Zero keeps the walk going; any other status would cut the list short.
      return OSStatus(0);
    });
    return out;
  }
};

TEST_F(WithEventLibrary, AnOptionalParameterIsPutAndItsKeywordListed) {
  Desc event, value;
  makeEvent(event);
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "v", 1, &value.d), 0);
  // The flattened contents are kept to show that the two calls below change nothing, not even by
  // adding an empty keyword list.
  const std::string before = event.bytes();

  // Nothing to add: no change at all.
  EXPECT_EQ(_QBAddOptionalParamToOV(&event.d, nullptr), 0);
  // A keyword alone is not enough: with a descriptor of the null type the parameter counts as
  // absent and the call succeeds without a put.
  const OVKeyDesc nullParam{OV_FOURCC('n', 'o', 'n', 'e'), {kOVTypeNull, nullptr}};
  EXPECT_EQ(_QBAddOptionalParamToOV(&event.d, &nullParam), 0);
  EXPECT_EQ(event.bytes(), before);

  // Both parameters borrow the handle of `value` by a plain struct copy. `value` stays the owner
  // and must live until the puts are done.
  const OVKeyDesc first{OV_FOURCC('p', 'r', 'd', 't'), value.d};
  const OVKeyDesc second{OV_FOURCC('r', 's', 't', 'o'), value.d};
  ASSERT_EQ(_QBAddOptionalParamToOV(&event.d, &first), 0);
  EXPECT_EQ(optionalKeywords(event), std::vector<OVKeyword>{first.descKey});
  ASSERT_EQ(_QBAddOptionalParamToOV(&event.d, &second), 0);
  // The second put has to extend the existing list: the first keyword stays, and the new one
  // follows it.
  EXPECT_EQ(optionalKeywords(event), (std::vector<OVKeyword>{first.descKey, second.descKey}));
  Desc stored;
  // Listing the keyword is half of the work; this reads the parameter itself back to show that its
  // value was stored.
  ASSERT_EQ(OVGetParamDesc(&event.d, second.descKey, kOVTypeUTF8Text, &stored.d), 0);
  EXPECT_EQ(stored.bytes(), "v");

  // An event that is not one: the put's status, nothing listed.
  EXPECT_EQ(_QBAddOptionalParamToOV(&value.d, &first), kOVNotAnEventErr);
}

TEST_F(WithEventLibrary, ListWalksStopAtTheFirstNonzeroStatus) {
  Desc list;
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list.d), 0);
  int calls = 0;
  // The callback counts and then returns 0 through the comma operator. An empty list is a success
  // with no calls, not an error.
  EXPECT_EQ(_QBEnumerateOVDescList(&list.d, kOVTypeWildCard, [&](const OVDesc*, long) { return ++calls, 0; }), 0);
  EXPECT_EQ(calls, 0);

  // Index 0 appends, so the values 1 to 5 end up at the positions with the same numbers. The
  // callback below relies on this when it compares value and index.
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(OVPutPtr(&list.d, 0, kOVTypeSInt32, &n, 4), 0);
  std::vector<long> indexes;
  // Indexes start at 1. The callback returns 0 for item 1 and -42 for item 2, so the walk ends
  // there with -42 and items 3 to 5 are not visited.
  EXPECT_EQ(_QBEnumerateOVDescList(&list.d, kOVTypeSInt32, [&](const OVDesc* item, long index) {
              indexes.push_back(index);
              int32_t value = 0;
              (void)OVGetDescData(item, &value, 4);
              EXPECT_EQ(value, index);
              return OSStatus(index == 2 ? -42 : 0);
            }),
            -42);
  EXPECT_EQ(indexes, (std::vector<long>{1, 2}));

  // An item that cannot be coerced ends the walk with the coercion's status.
  calls = 0;
  // An integer cannot become a file URL, so the very first item fails, and it does so before the
  // callback is reached.
  EXPECT_EQ(_QBEnumerateOVDescList(&list.d, kOVTypeFileURL, [&](const OVDesc*, long) { return ++calls, 0; }),
            kOVCoercionFailedErr);
  EXPECT_EQ(calls, 0);
  // A null list and an empty callback are both refused with -50, even though the library is there
  // and, in the second case, the list has items.
  EXPECT_EQ(_QBEnumerateOVDescList(nullptr, kOVTypeWildCard, [](const OVDesc*, long) { return OSStatus(0); }), -50);
  EXPECT_EQ(_QBEnumerateOVDescList(&list.d, kOVTypeWildCard, QBOVDescListBlock()), -50);
  Desc text;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text.d), 0);
  EXPECT_EQ(_QBEnumerateOVDescList(&text.d, kOVTypeWildCard, [](const OVDesc*, long) { return OSStatus(0); }),
            kOVWrongDataTypeErr);
}

TEST_F(WithEventLibrary, ClassAndIDAreReadOnlyFromAnEvent) {
  Desc event, text;
  makeEvent(event, OV_FOURCC('p', 'd', 'o', 'c'));
  // Both outputs may be null; the call then just tells whether the descriptor is an event.
  EXPECT_TRUE(_QBGetOrvaneEventClassAndID(&event.d, nullptr, nullptr));
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  EXPECT_TRUE(_QBGetOrvaneEventClassAndID(&event.d, &eventClass, &eventID));
  EXPECT_EQ(eventClass, kOVTypeEvent);
  EXPECT_EQ(eventID, OV_FOURCC('p', 'd', 'o', 'c'));
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text.d), 0);
  // Both start at 9 so that the refusal below can be seen to leave them as they were.
  eventClass = eventID = 9;
  EXPECT_FALSE(_QBGetOrvaneEventClassAndID(&text.d, &eventClass, &eventID));
  EXPECT_EQ(eventClass, 9u);
  EXPECT_EQ(eventID, 9u);
}

TEST_F(WithEventLibrary, ADescriptorObjectHoldsItsOwnCopy) {
  Desc original;
  ASSERT_EQ(OVCreateDesc(kOVTypeBookmark, "mark", 4, &original.d), 0);
  kr::Ref<const RZOrvaneEventDescriptor> object = qb_initWithOVDesc(&original.d);
  ASSERT_TRUE(object);
  (void)OVDisposeDesc(&original.d);
  EXPECT_EQ(object->descriptorType(), kOVTypeBookmark);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(object->data())), 4), "mark");
  // The death test runs the call in a child process, so the failed precondition ends that process
  // and not the test run.
  EXPECT_DEATH((void)qb_initWithOVDesc(nullptr), "Invalid parameter not satisfying: descToCopy != nil");
}

}  // namespace

namespace {

TEST_F(WithEventLibrary, TheLaunchEngineReadsInitialEventsThroughTheWrappers) {
  // The launch engine reads events through installed calls, so this has to come before the two
  // conversions below.
  Quaybell::Open::installInitialEventCalls();
  Desc odoc, text;
  makeEvent(odoc);
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text.d), 0);
  // The result is the class and the ID as four characters each with a slash between them; a
  // descriptor that is no event gives an empty string.
  EXPECT_EQ(Quaybell::Launch::orvaneEventSuiteAndIDasString(&odoc.d), "aevt/odoc");
  EXPECT_EQ(Quaybell::Launch::orvaneEventSuiteAndIDasString(&text.d), "");
}

}  // namespace

namespace {

// Eight threads start with no function looked up yet under this root, so their first lookups may
// overlap. A thread that saw a half-finished lookup would get the missing status and be counted.
TEST(OrvaneEventsLibrary, FirstCallsFromManyThreadsAllFindTheLibrary) {
  EventLibraryRoot root(EventLibraryRoot::built);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < 8; ++n)
    threads.emplace_back([&failures] {
      for (int round = 0; round < 50; ++round) {
        // Reset each round, so that the dispose below gets a well-defined descriptor even when the
        // creation fails.
        OVDesc desc{kOVTypeNull, nullptr};
        // A missing size function would answer -3296 rather than 3, so it counts as a failure as
        // well. The size is not asked for if the creation failed.
        if (OVCreateDesc(kOVTypeBookmark, "abc", 3, &desc) != 0 || OVGetDescDataSize(&desc) != 3) ++failures;
        if (OVDisposeDesc(&desc) != 0) ++failures;
      }
    });
  // All threads must be joined before the count is read and before `failures`, which they hold by
  // reference, goes out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
