// Key descriptors, the background-launch reason and the "optc" event.
#include "OrvaneEventsTestSupport.h"
#include "Support/LogCapture.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/open/QBOVSupport.h"
#include "open/QBOpenRoutingCalls.h"

#include <gtest/gtest.h>

using opentest::Desc;
using opentest::EventLibraryRoot;

namespace {

// Nonzero on purpose: a test below expects keyword 0 for an archive without content, so a keyword
// that leaked through would show.
constexpr OVKeyword kPassThrough = OV_FOURCC('p', 'r', 'd', 't');

// Writes a key descriptor's archive keys as given, under its class name.
class HandMadeKeyDesc final : public RZObject {
  RZ_DECLARE_CLASS(HandMadeKeyDesc);
  // An unset keyword is left out of the archive rather than written as 0, and the same goes for
  // content, so a test can build partial archives.
  std::optional<int64_t> keyword;
  kr::Ref<KRDataRef> content;
  // Archives the object under the name of _QBOVKeyDesc, so unarchiving runs that class's real
  // decoder over the keys written here.
  const RZClass* classForCoder() const noexcept override { return _QBOVKeyDesc::staticClass(); }
  void encodeWithCoder(RZCoder& coder) const override {
    if (keyword) coder.encodeInt64(*keyword, KRSTR("descKey"));
    if (content) coder.encodeObject(rz::object(content.get()), KRSTR("descContent"));
  }
};
RZ_REGISTER_CLASS(HandMadeKeyDesc, RZObject);

// Sends an object through an archive and back. A failure in either half gives null, with the
// reason in error; a failed archive returns before decoding starts.
kr::Ref<const _QBOVKeyDesc> unarchived(const kr::Object* object, kr::Ref<const RZError>* error) {
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(object, true, error);
  if (!archive) return nullptr;
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOVKeyDesc::staticClass(),
                                                                              archive.get(), error);
  // The cast relies on the class requested in the call above. A refused archive leaves back null,
  // and the cast passes that on as null.
  return kr::Ref<const _QBOVKeyDesc>(static_cast<const _QBOVKeyDesc*>(back.get()));
}

class KeyDescriptors : public ::testing::Test {
 protected:
  // Member of the fixture, so the built library is in place before each test body starts and stays
  // until after the body's own locals are gone.
  EventLibraryRoot root_{EventLibraryRoot::built};
};

TEST_F(KeyDescriptors, KeepKeywordTypeAndContentThroughAnArchive) {
  Desc list;
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list.d), 0);
  // The size is the 8 letters of "bookmark", without the terminating zero.
  ASSERT_EQ(OVPutPtr(&list.d, 0, kOVTypeBookmark, "bookmark", 8), 0);
  kr::Ref<const _QBOVKeyDesc> original = _QBOVKeyDesc::initWithKeywordAEDesc(kPassThrough, &list.d);
  ASSERT_TRUE(original);
  // Taken while the list still exists, since these bytes are the reference for the comparison
  // after the round trip.
  const std::string content = list.bytes();
  (void)OVDisposeDesc(&list.d);  // the object holds its own copy
  EXPECT_EQ(original->aeKeyDesc()->descKey, kPassThrough);

  kr::Ref<const RZError> error;
  kr::Ref<const _QBOVKeyDesc> back = unarchived(original.get(), &error);
  ASSERT_TRUE(back) << (error ? error->code() : 0);
  const OVKeyDesc* pair = back->aeKeyDesc();
  EXPECT_EQ(pair->descKey, kPassThrough);
  EXPECT_EQ(pair->descContent.descriptorType, kOVTypeList);
  // pair points into back, so its content is duplicated into a Desc, whose bytes() gives a string
  // to compare with the original list.
  Desc copy;
  ASSERT_EQ(OVDuplicateDesc(&pair->descContent, &copy.d), 0);
  EXPECT_EQ(copy.bytes(), content);

  // The object form of a descriptor works the same way.
  kr::Ref<const RZOrvaneEventDescriptor> object =
      RZOrvaneEventDescriptor::descriptorWithDescriptorType(kOVTypeUTF8Text, "text", 4);
  kr::Ref<const _QBOVKeyDesc> fromObject = _QBOVKeyDesc::initWithKeywordDescriptor(kPassThrough, object.get());
  ASSERT_TRUE(fromObject);
  // Drops the test's own reference before the checks, so they read what fromObject keeps and not
  // something this variable holds alive.
  object = nullptr;
  EXPECT_EQ(fromObject->aeKeyDesc()->descContent.descriptorType, kOVTypeUTF8Text);
  EXPECT_EQ(OVGetDescDataSize(&fromObject->aeKeyDesc()->descContent), 4);
  // A death test runs the statement in a child process, so the failed precondition doesn't end
  // this test. The message differs by form: "nil" for the object argument, "NULL" for the raw
  // pointers.
  EXPECT_DEATH((void)_QBOVKeyDesc::initWithKeywordDescriptor(kPassThrough, nullptr),
               "Invalid parameter not satisfying: content != nil");
  EXPECT_DEATH((void)_QBOVKeyDesc::initWithKeywordAEDesc(kPassThrough, nullptr),
               "Invalid parameter not satisfying: content != NULL");
  EXPECT_DEATH((void)_QBOVKeyDesc::initWithOVKeyDesc(nullptr), "Invalid parameter not satisfying: keyDescToCopy != NULL");
}

TEST_F(KeyDescriptors, ArchivesWithoutOrWithDamagedContent) {
  // Without "descContent": keyword 0 and the all-zero descriptor, no error.
  kr::Ref<HandMadeKeyDesc> bare = kr::adopt(new HandMadeKeyDesc());
  // The keyword is in the archive, yet 0 is expected back: without content the decoder drops the
  // keyword too instead of giving a half-filled pair.
  bare->keyword = kPassThrough;
  kr::Ref<const RZError> error;
  kr::Ref<const _QBOVKeyDesc> back = unarchived(bare.get(), &error);
  ASSERT_TRUE(back);
  EXPECT_FALSE(error);
  EXPECT_EQ(back->aeKeyDesc()->descKey, 0u);
  EXPECT_EQ(back->aeKeyDesc()->descContent.descriptorType, 0u);
  EXPECT_EQ(back->aeKeyDesc()->descContent.dataHandle, nullptr);

  // Content that is not a flattened descriptor refuses the archive.
  kr::Ref<HandMadeKeyDesc> damaged = kr::adopt(new HandMadeKeyDesc());
  damaged->keyword = kPassThrough;
  // The literal contains zero bytes, so the length is given explicitly: 4 letters plus 4 escaped
  // bytes make 8.
  damaged->content = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("OVfd\1\0\0\0"), 8));
  EXPECT_FALSE(unarchived(damaged.get(), &error));
  ASSERT_TRUE(error);
  // The domain is checked along with the code because the number is an OSStatus value and has that
  // meaning only within this domain.
  EXPECT_EQ(kr::utf8(error->domain()), kr::utf8(RZOSStatusErrorDomain));
  EXPECT_EQ(error->code(), kOVCorruptDataErr);
}

TEST_F(KeyDescriptors, WithoutTheLibraryNeitherArchiveNorUnarchiveGoesThrough) {
  Desc text;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text.d), 0);
  kr::Ref<const _QBOVKeyDesc> object = _QBOVKeyDesc::initWithKeywordAEDesc(kPassThrough, &text.d);
  ASSERT_TRUE(object);
  // Made while the library is still available, so the unarchiving below starts from a good archive
  // and can fail only for want of the library.
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(object.get(), true, nullptr);
  ASSERT_TRUE(archive);

  // Declared after text, object and archive, so it goes out of scope before any of them is
  // released.
  EventLibraryRoot empty(EventLibraryRoot::empty);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(RZKeyedArchiver::archivedDataWithRootObject(object.get(), true, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -3296);
  // Cleared so that the next check can't pass on the error left by the archiving attempt.
  error = nullptr;
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOVKeyDesc::staticClass(), archive.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -3296);
}

// ---- Background-launch reason

struct Reason {
  const char* name;
  const char* reason;    // "lsrs", or none
  std::string details;   // "lsrd" bytes, or none when empty
  // Optional because unset means the parameter is not put into the event at all, which differs
  // from flags of 0.
  std::optional<int32_t> flags;  // "lsfg"
  bool result;
  // Whether a dictionary is expected back. It can be false although details has bytes, when they
  // don't decode to a dictionary.
  bool hasDetails;
  // 0 stands for no error object, matching how the loop maps a null error.
  int64_t error;
};

std::string binaryPlist(KRPropertyListRef plist) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, plist, kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  // Built with an explicit length because a binary property list may contain zero bytes. The
  // string copies them, so it outlives data. The plist must be serialisable, as the creation
  // result is not checked.
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get())));
}

TEST(BackgroundLaunchReason, IsReadFromTheReasonOrTheSendersFlags) {
  EventLibraryRoot root(EventLibraryRoot::built);
  const void* keys[] = {KRSTR("trigger")};
  const void* values[] = {KRSTR("timer")};
  kr::Ref<KRDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const std::string dictionaryPlist = binaryPlist(rz::object(dictionary.get()));
  // A well-formed property list with a string at its root, so it parses and fails only on the type
  // of the root.
  const std::string stringPlist = binaryPlist(rz::object(KRSTR("not a dictionary")));
  // A reason alone is enough for true, and unusable details don't spoil it. Without a reason the
  // flags decide: INT32_MIN has just the top bit set and gives true, while 0x10000 has just bit 16
  // set and gives false with -1701. That row also carries a valid dictionary, which shows that
  // details count for nothing without a reason or the background bit.
  const Reason cases[] = {
      {"reason with details", "scheduled", dictionaryPlist, std::nullopt, true, true, 0},
      {"details that are no dictionary", "scheduled", stringPlist, std::nullopt, true, false, 0},
      {"details that are no property list", "scheduled", "garbage", std::nullopt, true, false, 0},
      {"reason without details", "scheduled", "", std::nullopt, true, false, 0},
      {"a background sender's flags", nullptr, "", INT32_MIN, true, false, 0},
      {"flags without the background bit", nullptr, dictionaryPlist, 0x10000, false, false, -1701},
      {"neither", nullptr, "", std::nullopt, false, false, -1701},
  };
  for (const Reason& c : cases) {
    SCOPED_TRACE(c.name);
    Desc event;
    // A fresh event for each case, so parameters of an earlier row can't influence a later one.
    ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'a', 'p', 'p'), nullptr, -1, 0, &event.d), 0);
    if (c.reason) {
      ASSERT_EQ(OVPutParamPtr(&event.d, OV_FOURCC('l', 's', 'r', 's'), kOVTypeUTF8Text, c.reason,
                              OVSize(strlen(c.reason))),
                0);
    }
    if (!c.details.empty()) {
      ASSERT_EQ(OVPutParamPtr(&event.d, OV_FOURCC('l', 's', 'r', 'd'), kOVTypeText, c.details.data(),
                              OVSize(c.details.size())),
                0);
    }
    if (c.flags) {
      ASSERT_EQ(OVPutParamPtr(&event.d, OV_FOURCC('l', 's', 'f', 'g'), kOVTypeSInt32, &*c.flags, 4), 0);
    }
    kr::Ref<KRStringRef> reason;
    kr::Ref<KRDictionaryRef> details;
    kr::Ref<const RZError> error;
    EXPECT_EQ(bool(_QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent(&event.d, &reason, &details, &error)),
              c.result);
    // In the flags case the call succeeds but yields no reason string, so true doesn't imply that
    // reason is set.
    EXPECT_EQ(kr::utf8(reason.get()), c.reason ? c.reason : "");
    EXPECT_EQ(bool(details), c.hasDetails);
    if (c.hasDetails) {
      // Compared by value, since details was decoded from bytes and is a different object from
      // dictionary.
      EXPECT_TRUE(KREqual(details.get(), dictionary.get()));
    }
    EXPECT_EQ(error ? error->code() : 0, c.error);
    // The same answer with no out-pointers.
    EXPECT_EQ(bool(_QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent(&event.d, nullptr, nullptr, nullptr)),
              c.result);
  }
}

TEST(BackgroundLaunchReason, ANullEventIsAnArgumentErrorAndEveryAnswerIsLogged) {
  EventLibraryRoot root(EventLibraryRoot::built);
  Log::CaptureSink sink;
  // Lets the reason text appear literally in the log, which the match on "scheduled" needs;
  // switched off again at the end of the test.
  Log::setPrivateDataShown(true);
  // Starts out filled to show that a failing call empties the out-pointer instead of leaving the
  // old value.
  kr::Ref<KRStringRef> reason = kr::makeString("stale");
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent(nullptr, &reason, nullptr, &error));
  EXPECT_FALSE(reason);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
  // Asked-for values that hold nothing show as "-", values not asked for as "--".
  EXPECT_TRUE(qbtest::logged(sink, "Quaybell: _QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent() => false - --, err="));
  // Discards the first call's line so that the next match must come from the second call.
  sink.clear();
  Desc event;
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'a', 'p', 'p'), nullptr, -1, 0, &event.d), 0);
  ASSERT_EQ(OVPutParamPtr(&event.d, OV_FOURCC('l', 's', 'r', 's'), kOVTypeUTF8Text, "scheduled", 9), 0);
  // error still holds the -50 from the first call, so "err=-" in the log shows that a successful
  // call empties it.
  EXPECT_TRUE(_QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent(&event.d, &reason, nullptr, &error));
  EXPECT_TRUE(qbtest::logged(sink, "=> true scheduled --, err=-"));
  Log::setPrivateDataShown(false);
}

// ---- "optc"

std::string parameter(const OVDesc* event, OVKeyword keyword, DescType* type = nullptr) {
  Desc value;
  if (OVGetParamDesc(event, keyword, kOVTypeWildCard, &value.d)) return "<none>";
  if (type) *type = value.d.descriptorType;
  return value.bytes();
}

TEST(OPTCEvent, CarriesTheActivitysUUIDTypeAndData) {
  EventLibraryRoot root(EventLibraryRoot::built);
  kr::Ref<KRURLRef> app = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///Applications/Notes.app/"), nullptr));
  kr::Ref<KRUUIDRef> uuid =
      kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("3F2504E0-4F89-11D3-9A0C-0305E82C3301")));
  kr::Ref<const RZError> error;
  // The activity type is required: with a valid app and UUID, leaving it null is an argument
  // error.
  EXPECT_FALSE(_QBGetOrvaneEventToOpenUserActivityByUUID(app.get(), uuid.get(), nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);

  kr::Ref<const RZOrvaneEventDescriptor> event =
      _QBGetOrvaneEventToOpenUserActivityByUUID(app.get(), uuid.get(), KRSTR("com.example.edit"), &error);
  ASSERT_TRUE(event);
  // A plain view of event's type and data for the C calls, not a Desc, so nothing disposes it here
  // and event must stay alive while it is used.
  const OVDesc raw{event->descriptorType(), event->data()};
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  ASSERT_TRUE(_QBGetOrvaneEventClassAndID(&raw, &eventClass, &eventID));
  EXPECT_EQ(eventClass, kOVTypeEvent);
  EXPECT_EQ(eventID, OV_FOURCC('o', 'p', 't', 'c'));
  EXPECT_EQ(parameter(&raw, kOVKeyDirectObject), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(parameter(&raw, OV_FOURCC('u', 'a', 't', 'p')), "com.example.edit");
  // The by-UUID form is given no activity object, so the data parameter is absent rather than
  // empty.
  EXPECT_EQ(parameter(&raw, OV_FOURCC('u', 'a', 'd', 't')), "<none>");
  Desc target;
  // The target application is an attribute of the event, not a parameter, so the helper above
  // can't read it.
  ASSERT_EQ(OVGetAttributeDesc(&raw, kOVAttrAddress, kOVTypeWildCard, &target.d), 0);
  EXPECT_EQ(target.d.descriptorType, kOVTypeApplicationURL);
  EXPECT_EQ(target.bytes(), "file:///Applications/Notes.app/");

  // An activity object: its data comes from the request path's fetch.
  Quaybell::Open::RoutingCalls calls;
  // The stub only tests the activity for null, so a plain string can stand in for an activity
  // object below.
  calls.dataForUserActivity = [](KRTypeRef activity, kr::Ref<const RZError>*) {
    return activity ? kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("state"), 5))
                    : kr::Ref<KRDataRef>();
  };
  Quaybell::Open::setRoutingCalls(calls);
  const QBUserActivityReference activity{KRSTR("activity"), uuid.get(), KRSTR("com.example.edit")};
  kr::Ref<const RZOrvaneEventDescriptor> withData = _QBGetOrvaneEventToOpenUserActivity(app.get(), activity, &error);
  ASSERT_TRUE(withData);
  const OVDesc rawWithData{withData->descriptorType(), withData->data()};
  DescType type = 0;
  EXPECT_EQ(parameter(&rawWithData, OV_FOURCC('u', 'a', 'd', 't'), &type), "state");
  EXPECT_EQ(type, kOVTypeActivityData);
  // Same UUID and type as before, so the missing data is the only difference. The event is then
  // refused, not built without its data parameter.
  const QBUserActivityReference noData{nullptr, uuid.get(), KRSTR("com.example.edit")};
  EXPECT_FALSE(_QBGetOrvaneEventToOpenUserActivity(app.get(), noData, &error));
  // Replaces the stub so that it doesn't stay installed for tests that run later in this process.
  Quaybell::Open::setRoutingCalls({});
}

}  // namespace
