// Sandbox annotations of events and the sandbox test for sending.
#include "OVTestSupport.h"

#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using ovtest::Desc;

namespace {

// Fills the event in place because ASSERT needs a void function. The event gets no target, a
// generated return ID and transaction 0.
void makeEvent(Desc& event, OVEventClass eventClass, OVEventID eventID) {
  ASSERT_EQ(OVCreateOrvaneEvent(eventClass, eventID, nullptr, kOVAutoGenerateReturnID, 0, &event), 0);
}

TEST(OVAnnotations, NameTheTokenAndAreAppendedToTheEvent) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "doc.txt").string();
  // The temporary stream is closed at the end of this statement, so the file exists with its
  // content before anything refers to it.
  std::ofstream(path) << "x";
  const std::string url = "file://" + path;
  Desc event, items;
  makeEvent(event, kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'));
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &items), 0);
  ASSERT_EQ(OVPutPtr(&items, 0, kOVTypeFileURL, url.data(), OVSize(url.size())), 0);
  // The second item is text holding a web URL, there to show that it adds no extension.
  ASSERT_EQ(OVPutPtr(&items, 0, kOVTypeUTF8Text, "https://a.example/", 18), 0);
  ASSERT_EQ(OVPutParamDesc(&event, kOVKeyDirectObject, items.get()), 0);

  const audit_token_t token = *sys::auditTokenForSelf();
  Desc annotation;
  ASSERT_EQ(_OVGenerateAnnotationsForAuditToken(event.get(), &token, false, &annotation), 0);
  EXPECT_EQ(annotation.type(), kOVTypeRecord);
  Desc tokenDesc, extensions;
  ASSERT_EQ(OVGetKeyDesc(annotation.get(), kOVAttrSenderAuditToken, kOVTypeAuditToken, &tokenDesc), 0);
  // The token is stored as its raw bytes, so it is compared over the full size of the structure.
  EXPECT_EQ(tokenDesc.bytes(), std::string(reinterpret_cast<const char*>(&token), sizeof token));
  ASSERT_EQ(OVGetKeyDesc(annotation.get(), OV_FOURCC('s', 'b', 'e', 'x'), kOVTypeList, &extensions), 0);
  long count = -1;
  ASSERT_EQ(OVCountItems(extensions.get(), &count), 0);
  // No extension at all is accepted too, so the test does not depend on one being issued for the
  // file.
  EXPECT_LE(count, 1) << "at most the one file item, never the web URL";

  // Merging appends each annotation to the event's list.
  ASSERT_EQ(_OVOrvaneEventMergeAnnotations(&event, annotation.get()), 0);
  // The same annotation is merged a second time and must be added again: the list grows from one
  // entry to two, without removing duplicates.
  ASSERT_EQ(_OVOrvaneEventMergeAnnotations(&event, annotation.get()), 0);
  Desc merged;
  ASSERT_EQ(OVGetAttributeDesc(event.get(), kOVAttrAnnotations, kOVTypeList, &merged), 0);
  ASSERT_EQ(OVCountItems(merged.get(), &count), 0);
  EXPECT_EQ(count, 2);

  // The second argument must be a record, so a list is refused.
  EXPECT_EQ(_OVOrvaneEventMergeAnnotations(&event, items.get()), kOVWrongDataTypeErr);
  EXPECT_EQ(_OVGenerateAnnotationsForAuditToken(items.get(), &token, false, &annotation), kOVNotAnEventErr);
}

TEST(OVAnnotations, OnlyEventsThatNameItemsNeedTheTargetsChecked) {
  // Class and ID count together: 'odoc' needs the check under kOVTypeEvent but not under the class
  // 'GURL'.
  const struct {
    OVEventClass eventClass;
    OVEventID eventID;
    bool mustCheck;
  } cases[] = {
      {kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), true}, {kOVTypeEvent, OV_FOURCC('p', 'd', 'o', 'c'), true},
      {OV_FOURCC('G', 'U', 'R', 'L'), OV_FOURCC('G', 'U', 'R', 'L'), true},
      {kOVTypeEvent, OV_FOURCC('o', 'a', 'p', 'p'), false}, {OV_FOURCC('G', 'U', 'R', 'L'), OV_FOURCC('o', 'd', 'o', 'c'), false},
  };
  for (const auto& c : cases) {
    Desc event;
    makeEvent(event, c.eventClass, c.eventID);
    // Both outputs start at the opposite of what is expected, so a call that succeeds without
    // writing them fails the test. For 'odoc', mustCheck starts false and must become true.
    Boolean maySend = false, mustCheck = !c.mustCheck;
    ASSERT_EQ(_OVCanSandboxedApplicationSendOrvaneEvent(event.get(), &maySend, &mustCheck), 0);
    EXPECT_TRUE(maySend);
    EXPECT_EQ(bool(mustCheck), c.mustCheck) << ovtest::described(event.get());
  }
  // A plain text descriptor is not an event, and the call reports that instead of giving an
  // answer.
  Desc text;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text), 0);
  Boolean maySend, mustCheck;
  EXPECT_EQ(_OVCanSandboxedApplicationSendOrvaneEvent(text.get(), &maySend, &mustCheck), kOVNotAnEventErr);
}

}  // namespace
