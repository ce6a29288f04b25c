// Descriptors, lists, records and events of the event library.
#include "OVTestSupport.h"

#include "Kelvane/KRString.h"

#include <gtest/gtest.h>

using ovtest::Desc;

namespace {

// Serves here as a type with opaque content: OVCreateDesc takes bytes such as "abc" under it
// without checking that they form a real bookmark.
constexpr DescType kBookmark = kOVTypeBookmark;

TEST(OVDescriptors, OwnTheirBytesAndDisposeToTheNullDescriptor) {
  char bytes[] = "abc";
  Desc d;
  ASSERT_EQ(OVCreateDesc(kBookmark, bytes, 3, &d), 0);
  // Changing the source buffer after the call shows that the descriptor made its own copy.
  bytes[0] = 'X';
  EXPECT_EQ(d.bytes(), "abc");
  EXPECT_EQ(OVGetDescDataSize(d.get()), 3);

  // Reading fewer bytes than there are copies only those.
  char two[2] = {};
  EXPECT_EQ(OVGetDescData(d.get(), two, 2), 0);
  EXPECT_EQ(std::string(two, 2), "ab");

  Desc copy;
  ASSERT_EQ(OVDuplicateDesc(d.get(), &copy), 0);
  OVDisposeDesc(&d);
  EXPECT_EQ(d.type(), kOVTypeNull);
  // Disposing resets both the type and the handle, which is what allows the same variable to be
  // disposed of again or reused.
  EXPECT_EQ(d.d.dataHandle, nullptr);
  EXPECT_EQ(copy.bytes(), "abc");  // the copy outlives the original

  // Three malformed requests: a length without a pointer, a negative length, and bytes for the
  // null type, which cannot hold data.
  EXPECT_EQ(OVCreateDesc(kBookmark, nullptr, 4, &d), kOVParamErr);
  EXPECT_EQ(OVCreateDesc(kBookmark, bytes, -1, &d), kOVParamErr);
  EXPECT_EQ(OVCreateDesc(kOVTypeNull, bytes, 1, &d), kOVParamErr);
  // A list made from bytes must be of the item form.
  EXPECT_EQ(OVCreateDesc(kOVTypeList, "junk", 4, &d), kOVCorruptDataErr);
  // Here d was already null after the disposal above, and the failed creations must leave it so.
  EXPECT_EQ(d.type(), kOVTypeNull);
}

// Records what the dispose callback was told. The counter shows how often it ran, and the starting
// length of -1 cannot be mistaken for one that was reported.
struct ExternalBytes {
  int disposals = 0;
  const void* bytes = nullptr;
  OVSize length = -1;
  // Static so that it can be passed as a plain function pointer; the object comes back through
  // refcon.
  static void dispose(const void* bytes, OVSize length, void* refcon) {
    auto* self = static_cast<ExternalBytes*>(refcon);
    ++self->disposals;
    self->bytes = bytes;
    self->length = length;
  }
};

TEST(OVDescriptors, OverExternalBytesGiveThemBackOnceWhenDisposed) {
  // The descriptor refers to these bytes instead of copying them, so they must stay alive until
  // the callback has run. Static storage guarantees that.
  static const char payload[] = "borrowed";
  ExternalBytes external;
  Desc d;
  ASSERT_EQ(OVCreateDescFromExternalPtr(kBookmark, payload, 8, &ExternalBytes::dispose, &external, &d), 0);
  EXPECT_EQ(d.bytes(), "borrowed");
  {
    // A duplicate holds a copy, so disposing of it gives nothing back.
    Desc copy;
    ASSERT_EQ(OVDuplicateDesc(d.get(), &copy), 0);
    EXPECT_NE(copy.d.dataHandle, d.d.dataHandle);
  }
  // The duplicate has gone out of scope by now, and that must not have released the borrowed
  // bytes.
  EXPECT_EQ(external.disposals, 0);
  OVDisposeDesc(&d);
  // The second call finds a null descriptor and does nothing, so the count below stays at 1.
  OVDisposeDesc(&d);
  EXPECT_EQ(external.disposals, 1);
  EXPECT_EQ(external.bytes, payload);
  EXPECT_EQ(external.length, 8);
}

TEST(OVLists, PutAppendsOrReplacesByIndexAndReadsFromOne) {
  Desc list;
  // The third argument selects the kind: false makes a list, true makes a record.
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
  EXPECT_EQ(list.type(), kOVTypeList);
  long count = -1;
  ASSERT_EQ(OVCountItems(list.get(), &count), 0);
  EXPECT_EQ(count, 0);

  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeUTF8Text, "one", 3), 0);
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeUTF8Text, "two", 3), 0);
  // After two appends the count is 2, so index 3 is the next free place, while index 2 below
  // replaces "two".
  ASSERT_EQ(OVPutPtr(&list, 3, kOVTypeUTF8Text, "three", 5), 0);  // count + 1 appends
  ASSERT_EQ(OVPutPtr(&list, 2, kOVTypeUTF8Text, "TWO", 3), 0);    // replaces
  ASSERT_EQ(OVCountItems(list.get(), &count), 0);
  EXPECT_EQ(count, 3);
  const char* expected[] = {"one", "TWO", "three"};
  for (long index = 1; index <= 3; ++index) {
    Desc item;
    // Starts at 99 to show that the call writes it: items of a plain list have no keyword, and
    // that is reported as 0.
    OVKeyword keyword = 99;
    ASSERT_EQ(OVGetNthDesc(list.get(), index, kOVTypeWildCard, &keyword, &item), 0);
    EXPECT_EQ(item.bytes(), expected[index - 1]);
    EXPECT_EQ(keyword, 0u);
  }
  Desc item;
  // Index 0 means "append" only when putting. When reading, the valid range is 1 to the count,
  // here 1 to 3.
  EXPECT_EQ(OVGetNthDesc(list.get(), 0, kOVTypeWildCard, nullptr, &item), kOVBadListItemErr);
  EXPECT_EQ(OVGetNthDesc(list.get(), 4, kOVTypeWildCard, nullptr, &item), kOVBadListItemErr);
  // With three items, 4 would append; 5 would leave a gap, so it is refused.
  EXPECT_EQ(OVPutPtr(&list, 5, kOVTypeUTF8Text, "x", 1), kOVBadListItemErr);

  // Lists nest; an inner list reads back whole.
  Desc outer;
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &outer), 0);
  ASSERT_EQ(OVPutDesc(&outer, 0, list.get()), 0);
  Desc inner;
  ASSERT_EQ(OVGetNthDesc(outer.get(), 1, kOVTypeList, nullptr, &inner), 0);
  // The nested list comes back byte for byte, which covers its items and their order at once.
  EXPECT_EQ(inner.bytes(), list.bytes());

  Desc text;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &text), 0);
  EXPECT_EQ(OVCountItems(text.get(), &count), kOVWrongDataTypeErr);
  EXPECT_EQ(OVPutDesc(&text, 0, list.get()), kOVWrongDataTypeErr);
}

TEST(OVRecords, KeepOneItemPerKeyword) {
  Desc record;
  ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), 0);
  EXPECT_EQ(record.type(), kOVTypeRecord);
  Desc a, b;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "a", 1, &a), 0);
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "b", 1, &b), 0);
  ASSERT_EQ(OVPutKeyDesc(&record, OV_FOURCC('k', 'e', 'y', '1'), a.get()), 0);
  ASSERT_EQ(OVPutKeyDesc(&record, OV_FOURCC('k', 'e', 'y', '2'), a.get()), 0);
  // Putting under a keyword already in use replaces the value. After the three puts 'key1' holds
  // "b" and 'key2' still holds "a", so the count is 2.
  ASSERT_EQ(OVPutKeyDesc(&record, OV_FOURCC('k', 'e', 'y', '1'), b.get()), 0);
  long count = 0;
  ASSERT_EQ(OVCountItems(record.get(), &count), 0);
  EXPECT_EQ(count, 2);
  Desc value;
  ASSERT_EQ(OVGetKeyDesc(record.get(), OV_FOURCC('k', 'e', 'y', '1'), kOVTypeUTF8Text, &value), 0);
  EXPECT_EQ(value.bytes(), "b");
  OVKeyword keyword = 0;
  Desc second;
  // Records can also be read by position, and then the keyword output tells which item it was.
  // Replacing 'key1' has not moved 'key2' from second place.
  ASSERT_EQ(OVGetNthDesc(record.get(), 2, kOVTypeWildCard, &keyword, &second), 0);
  EXPECT_EQ(keyword, OV_FOURCC('k', 'e', 'y', '2'));
  Desc none;
  EXPECT_EQ(OVGetKeyDesc(record.get(), OV_FOURCC('n', 'o', 'n', 'e'), kOVTypeWildCard, &none), kOVDescNotFoundErr);
}

TEST(OVEvents, CarryClassIDTargetAndAGeneratedReturnID) {
  const uint32_t psn[2] = {0, 0x1234};
  Desc target;
  ASSERT_EQ(OVCreateDesc(kOVTypeProcessSerialNumber, psn, sizeof psn, &target), 0);
  Desc first, second;
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), target.get(), kOVAutoGenerateReturnID,
                                kOVAnyTransactionID, &first),
            0);
  // The second event differs on purpose: it has no target and an explicit transaction ID of 7.
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), nullptr, kOVAutoGenerateReturnID, 7,
                                &second),
            0);
  EXPECT_EQ(first.type(), kOVTypeEvent);

  uint32_t code = 0;
  OVSize size = 0;
  DescType type = 0;
  ASSERT_EQ(OVGetAttributePtr(first.get(), kOVAttrEventClass, kOVTypeType, &type, &code, 4, &size), 0);
  EXPECT_EQ(code, kOVTypeEvent);
  EXPECT_EQ(type, kOVTypeType);
  // The type and size outputs are optional and may be null when the caller does not need them.
  ASSERT_EQ(OVGetAttributePtr(first.get(), kOVAttrEventID, kOVTypeType, nullptr, &code, 4, nullptr), 0);
  EXPECT_EQ(code, OV_FOURCC('o', 'd', 'o', 'c'));
  Desc address;
  ASSERT_EQ(OVGetAttributeDesc(first.get(), kOVAttrAddress, kOVTypeWildCard, &address), 0);
  EXPECT_EQ(address.type(), kOVTypeProcessSerialNumber);
  EXPECT_EQ(address.bytes(), target.bytes());
  // An event made without a target has no address attribute at all, rather than one holding a null
  // descriptor.
  EXPECT_EQ(OVGetAttributeDesc(second.get(), kOVAttrAddress, kOVTypeWildCard, &address), kOVDescNotFoundErr);

  int16_t id1 = 0, id2 = 0;
  ASSERT_EQ(OVGetAttributePtr(first.get(), kOVAttrReturnID, kOVTypeSInt16, nullptr, &id1, 2, nullptr), 0);
  ASSERT_EQ(OVGetAttributePtr(second.get(), kOVAttrReturnID, kOVTypeSInt16, nullptr, &id2, 2, nullptr), 0);
  // The constant is a request and must not be stored as such. The generated ID is also nonzero and
  // differs between the two events.
  EXPECT_NE(id1, kOVAutoGenerateReturnID);
  EXPECT_NE(id1, 0);
  EXPECT_NE(id1, id2);
  int32_t transaction = 0;
  ASSERT_EQ(OVGetAttributePtr(second.get(), kOVAttrTransactionID, kOVTypeSInt32, nullptr, &transaction, 4, nullptr),
            0);
  EXPECT_EQ(transaction, 7);
}

TEST(OVEvents, ParametersArePutReplacedAndReadInPart) {
  Desc event;
  ASSERT_EQ(OVCreateOrvaneEvent(OV_FOURCC('G', 'U', 'R', 'L'), OV_FOURCC('G', 'U', 'R', 'L'), nullptr,
                                kOVAutoGenerateReturnID, 0, &event),
            0);
  ASSERT_EQ(OVPutParamPtr(&event, kOVKeyDirectObject, kOVTypeUTF8Text, "https://a.example/", 18), 0);
  // A parameter put twice is replaced, not added. The size read below goes from the 18 bytes of
  // the first URL to the 19 of this one.
  ASSERT_EQ(OVPutParamPtr(&event, kOVKeyDirectObject, kOVTypeUTF8Text, "https://b.example/x", 19), 0);
  DescType type = 0;
  OVSize size = 0;
  ASSERT_EQ(OVSizeOfParam(event.get(), kOVKeyDirectObject, &type, &size), 0);
  EXPECT_EQ(type, kOVTypeUTF8Text);
  EXPECT_EQ(size, 19);

  // A buffer smaller than the value gets its first bytes; the size is the whole.
  char buffer[8] = {};
  OVSize actual = 0;
  // The value is stored as UTF-8 text but asked for as kOVTypeText, so it is converted on the way
  // out and the reported type is the converted one.
  ASSERT_EQ(OVGetParamPtr(event.get(), kOVKeyDirectObject, kOVTypeText, &type, buffer, sizeof buffer, &actual), 0);
  EXPECT_EQ(std::string(buffer, 8), "https://");
  EXPECT_EQ(actual, 19);
  EXPECT_EQ(type, kOVTypeText);

  // Parameters and attributes are kept apart.
  Desc missing;
  // The same keyword looked up on the other side must not be found, in either direction.
  EXPECT_EQ(OVGetAttributeDesc(event.get(), kOVKeyDirectObject, kOVTypeWildCard, &missing), kOVDescNotFoundErr);
  EXPECT_EQ(OVGetParamDesc(event.get(), kOVAttrEventClass, kOVTypeWildCard, &missing), kOVDescNotFoundErr);
  EXPECT_EQ(OVGetParamDesc(event.get(), OV_FOURCC('n', 'o', 'n', 'e'), kOVTypeWildCard, &missing),
            kOVDescNotFoundErr);
  EXPECT_EQ(OVSizeOfParam(event.get(), OV_FOURCC('n', 'o', 'n', 'e'), &type, &size), kOVDescNotFoundErr);

  Desc list;
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
  // Parameter calls accept events only; a list is refused both for writing and for reading.
  EXPECT_EQ(OVPutParamPtr(&list, kOVKeyDirectObject, kOVTypeUTF8Text, "x", 1), kOVNotAnEventErr);
  EXPECT_EQ(OVGetParamDesc(list.get(), kOVKeyDirectObject, kOVTypeWildCard, &missing), kOVNotAnEventErr);
}

TEST(OVDescribe, ShowsEventsListsAndValuesReadably) {
  Desc event, list;
  // The return ID is fixed at 5 because a generated one would change the expected text.
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), nullptr, 5, 0, &event), 0);
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeBookmark, "12345", 5), 0);
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeFileURL, "file:///a\"b", 11), 0);
  ASSERT_EQ(OVPutParamDesc(&event, kOVKeyDirectObject, list.get()), 0);
  const int32_t flags = -2;
  ASSERT_EQ(OVPutParamPtr(&event, OV_FOURCC('l', 's', 'f', 'g'), kOVTypeSInt32, &flags, 4), 0);
  // A bookmark is shown only by its size, text is quoted with inner quotes escaped, and numbers
  // appear in decimal with their sign.
  EXPECT_EQ(ovtest::described(event.get()),
            "'aevt'/'odoc' attributes {'evcl': 'type'('aevt'), 'evid': 'type'('odoc'), 'rtid': 'shor'(5), "
            "'tran': 'long'(0)} parameters {'----': ['bmrk'(5 bytes), 'furl'(\"file:///a\\\"b\")], "
            "'lsfg': 'long'(-2)}");
  Desc null;
  EXPECT_EQ(ovtest::described(null.get()), "null");
  // Bytes that are not UTF-8 are escaped, and long text is cut between characters.
  Desc damaged, longText;
  // Three of the five bytes are invalid: 0xff never occurs in UTF-8, 0xc3 needs a continuation
  // byte but is followed by "(", and 0xe9 opens a sequence that the end cuts off. Only those are
  // escaped, while "a" and "(" stay readable.
  ASSERT_EQ(OVCreateDesc(kOVTypeFileURL, "a\xff\xc3(\xe9", 5, &damaged), 0);
  EXPECT_EQ(ovtest::described(damaged.get()), "'furl'(\"a\\xff\\xc3(\\xe9\")");
  std::string accents;
  // Makes 400 bytes from 200 two-byte characters. The expected text keeps the first 256 bytes,
  // which are 128 whole characters, and ends with an ellipsis.
  for (int n = 0; n < 200; ++n) accents += "\xc3\xa9";
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, accents.data(), OVSize(accents.size()), &longText), 0);
  EXPECT_EQ(ovtest::described(longText.get()), "'utf8'(\"" + accents.substr(0, 256) + "…\")");
  // A code that is not printable is escaped.
  Desc odd;
  // The newline becomes \x0a. The apostrophe is printable but is escaped as \x27 as well, since it
  // would otherwise look like the closing quote of the code.
  ASSERT_EQ(OVCreateDesc(OV_FOURCC('a', '\n', '\'', 'b'), nullptr, 0, &odd), 0);
  EXPECT_EQ(ovtest::described(odd.get()), "'a\\x0a\\x27b'(0 bytes)");
}

}  // namespace
