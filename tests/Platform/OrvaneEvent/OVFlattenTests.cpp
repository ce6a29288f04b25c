// The flattened form: round trips, and blobs that must be refused.
#include "OVTestSupport.h"

#include "Kelvane/KRData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using ovtest::Desc;

namespace {

// Copies the value's four bytes as they lie in memory, so the hand-made blobs are in the byte
// order of the machine running the test.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// Builds the 16 bytes in front of the data: magic (4), version (2), reserved (2), type (4), length
// (4). The defaults give a header that is accepted, so a case overrides just the field it wants
// wrong. The length is taken as given and may disagree with the data that follows.
std::string header(uint32_t type, uint32_t length, uint16_t version = 1, uint16_t reserved = 0,
                   const char* magic = "dfVO") {
  return std::string(magic, 4) + u16(version) + u16(reserved) + u32(type) + u32(length);
}
// Lays out one list entry: key, type and length, 12 bytes in all, then the data padded to four
// bytes. The length field holds the unpadded size, so "abc" is stored with length 3 but takes 12 +
// 3 + 1 = 16 bytes.
std::string item(uint32_t key, uint32_t type, const std::string& bytes) {
  std::string out = u32(key) + u32(type) + u32(uint32_t(bytes.size())) + bytes;
  // The outer remainder keeps data that already fits from getting four extra bytes: size 3 gives
  // 1, size 4 gives (4 - 0) % 4 = 0, and empty data gives 0.
  out.append((4 - bytes.size() % 4) % 4, '\0');
  return out;
}
// The length always matches the data here, so a blob made this way can be wrong only inside its
// data or in the pairing of type and data.
std::string blob(uint32_t type, const std::string& data) { return header(type, uint32_t(data.size())) + data; }

// An "odoc" event with a list of two bookmarks, a keyword list attribute and
// a nested record.
void makeEvent(Desc& event) {
  // A failed ASSERT leaves this helper but not the test that called it, which then goes on with a
  // partly built event. ASSERT also requires the helper to return void, hence the out parameter.
  ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), nullptr, 3, 0, &event), 0);
  Desc list, record, inner;
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), 0);
  // Index 0 appends: the round-trip test later reads "two", put second, back as item 2, so reading
  // counts from 1.
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeBookmark, "bookmark one", 12), 0);
  ASSERT_EQ(OVPutPtr(&list, 0, kOVTypeBookmark, "two", 3), 0);
  ASSERT_EQ(OVPutParamDesc(&event, kOVKeyDirectObject, list.get()), 0);
  // The third argument makes this a record, whose entries are put by keyword, where the false
  // above makes a plain list.
  ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), 0);
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &inner), 0);
  ASSERT_EQ(OVPutKeyDesc(&record, OV_FOURCC('i', 'n', 'n', 'r'), inner.get()), 0);
  ASSERT_EQ(OVPutParamDesc(&event, OV_FOURCC('r', 'e', 'c', 'd'), record.get()), 0);
  // The attribute names the "recd" parameter added just above as an optional one.
  const uint32_t keyword = OV_FOURCC('r', 'e', 'c', 'd');
  ASSERT_EQ(OVPutAttributePtr(&event, kOVAttrOptionalKeywords, kOVTypeKeyword, &keyword, 4), 0);
}

TEST(OVFlatten, RoundTripsKeepTypeAndBytes) {
  Desc null, text, empty, event;
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "caf\xc3\xa9", 5, &text), 0);
  ASSERT_EQ(OVCreateDesc(kOVTypeBookmark, nullptr, 0, &empty), 0);
  makeEvent(event);
  // Desc overloads operator& to give the inner OVDesc*, so std::addressof is the way to point at
  // the Desc itself.
  for (const Desc* original : {std::addressof(null), std::addressof(text), std::addressof(empty), std::addressof(event)}) {
    SCOPED_TRACE(ovtest::described(original->get()));
    const std::string flat = ovtest::flatten(original->get());
    // The announced size must equal the bytes written. It also catches a failed flatten, which the
    // helper turns into an empty string.
    ASSERT_EQ(OVSize(flat.size()), OVSizeOfFlattenedDesc(original->get()));
    Desc back;
    ASSERT_EQ(_OVUnflattenDescFromBytes(flat.data(), OVSize(flat.size()), &back), 0);
    EXPECT_EQ(back.type(), original->type());
    EXPECT_EQ(back.bytes(), original->bytes());
    // Compares the descriptions too, so a difference in how the rebuilt descriptor reads shows up
    // even where type and bytes agree.
    EXPECT_EQ(ovtest::described(back.get()), ovtest::described(original->get()));
  }
  // What was rebuilt reads as the original did.
  const std::string flat = ovtest::flatten(event.get());
  Desc back, list, second;
  ASSERT_EQ(OVUnflattenDescFromBytes(flat.data(), OVSize(flat.size()), &back), 0);
  ASSERT_EQ(OVGetParamDesc(back.get(), kOVKeyDirectObject, kOVTypeList, &list), 0);
  ASSERT_EQ(OVGetNthDesc(list.get(), 2, kOVTypeWildCard, nullptr, &second), 0);
  EXPECT_EQ(second.bytes(), "two");
}

TEST(OVFlatten, ABufferTooSmallIsRefusedAndNothingIsReported) {
  Desc event;
  makeEvent(event);
  // Exactly one byte short, the tightest case that must be refused.
  std::vector<char> buffer(size_t(OVSizeOfFlattenedDesc(event.get())) - 1);
  // Starts at a value no successful call would report, so an untouched result can be told from a
  // written 0.
  OVSize written = -1;
  EXPECT_EQ(OVFlattenDesc(event.get(), buffer.data(), OVSize(buffer.size()), &written), kOVBufferTooSmallErr);
  EXPECT_EQ(written, -1);
}

TEST(OVFlatten, OnlyWhatUnflatteningTakesIsWritten) {
  // Two lists of 40000 items are each within the bounds, together past them.
  std::string many = u32(40000);
  // An item without data is 12 bytes, so the list data comes to 4 + 40000 * 12 = 480004 bytes.
  for (int n = 0; n < 40000; ++n) many += item(0, kOVTypeTrue, "");
  Desc inner, outer;
  ASSERT_EQ(OVCreateDesc(kOVTypeList, many.data(), OVSize(many.size()), &inner), 0);
  ASSERT_EQ(OVCreateList(nullptr, 0, false, &outer), 0);
  ASSERT_EQ(OVPutDesc(&outer, 0, inner.get()), 0);
  // With one inner list the total stays within the bound, which shows that the refusal below comes
  // from the second copy.
  EXPECT_FALSE(ovtest::flatten(outer.get()).empty());
  ASSERT_EQ(OVPutDesc(&outer, 0, inner.get()), 0);
  // The buffer has the full announced size, so the refusal cannot be about room.
  std::vector<char> buffer(size_t(OVSizeOfFlattenedDesc(outer.get())));
  OVSize written = 0;
  EXPECT_EQ(OVFlattenDesc(outer.get(), buffer.data(), OVSize(buffer.size()), &written), kOVCorruptDataErr);

  // A list whose data was made by hand.
  KRDataRef junk = KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("junk"), 4);
  const OVDesc handMade{kOVTypeList, junk};
  EXPECT_EQ(OVFlattenDesc(&handMade, buffer.data(), OVSize(buffer.size()), &written), kOVCorruptDataErr);
  KRRelease(junk);
  // Nothing is put into one that counts more items than it holds.
  const std::string short2 = u32(2) + item(0, kOVTypeTrue, "");
  KRDataRef counted = KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(short2.data()), KRIndex(short2.size()));
  // A plain OVDesc rather than a Desc, so nothing disposes of the handle at scope end and the
  // KRRelease below stays the one release. That holds only if the refused put leaves the handle in
  // place, which is checked too.
  OVDesc damaged{kOVTypeList, counted};
  EXPECT_EQ(OVPutPtr(&damaged, 0, kOVTypeTrue, nullptr, 0), kOVCorruptDataErr);
  EXPECT_EQ(damaged.dataHandle, counted);
  KRRelease(counted);
}

struct Malformed {
  const char* name;
  std::string bytes;
  OSStatus status;
};

TEST(OVFlatten, MalformedBlobsFailWithAStatusAndLeaveTheNullDescriptor) {
  // Sound in itself; its case goes wrong only through the four bytes appended after the item.
  const std::string list1 = u32(1) + item(0, kOVTypeUTF8Text, "abc");
  std::string deep = u32(0);
  // Each pass wraps the previous data in a list of one item, so 40 passes around the empty list
  // give 41 nested lists.
  for (int level = 0; level < 40; ++level) deep = u32(1) + item(0, kOVTypeList, deep);
  std::string many = u32(40000);
  for (int n = 0; n < 40000; ++n) many += item(0, kOVTypeTrue, "");
  std::string wide = u32(2) + item(0, kOVTypeList, many) + item(0, kOVTypeList, many);
  // Each entry is meant to break one rule. Version 2 gets its own status, while version 0 counts
  // as damage. The wrapping length 0xfffffffe would become 0 if rounded up to four in 32 bits, and
  // so seem to fit. In the padding case, offset 15 is the single pad byte: 12 bytes of item header
  // plus the 3 of "abc".
  const Malformed cases[] = {
      {"nothing", "", kOVCorruptDataErr},
      {"a header cut short", header(kOVTypeUTF8Text, 0).substr(0, 15), kOVCorruptDataErr},
      {"another magic", header(kOVTypeUTF8Text, 0, 1, 0, "xxxx"), kOVCorruptDataErr},
      {"a newer version", header(kOVTypeUTF8Text, 0, 2), kOVNewerVersionErr},
      {"version 0", header(kOVTypeUTF8Text, 0, 0), kOVCorruptDataErr},
      {"reserved bits set", header(kOVTypeUTF8Text, 0, 1, 1), kOVCorruptDataErr},
      {"data cut short", header(kOVTypeUTF8Text, 4) + "abc", kOVCorruptDataErr},
      {"bytes after the data", header(kOVTypeUTF8Text, 3) + "abcd", kOVCorruptDataErr},
      {"a length past the bound", header(kOVTypeBookmark, kOVMaxDataLength + 1), kOVCorruptDataErr},
      {"a null descriptor with data", blob(kOVTypeNull, "x"), kOVCorruptDataErr},
      {"a list without its count", blob(kOVTypeList, "ab"), kOVCorruptDataErr},
      {"a list counting more items than it has", blob(kOVTypeList, u32(2) + item(0, kOVTypeTrue, "")),
       kOVCorruptDataErr},
      {"an item longer than the list", blob(kOVTypeList, u32(1) + u32(0) + u32(kOVTypeUTF8Text) + u32(400) + "abcd"),
       kOVCorruptDataErr},
      {"an item length that wraps", blob(kOVTypeList, u32(1) + u32(0) + u32(kOVTypeUTF8Text) + u32(0xfffffffe)),
       kOVCorruptDataErr},
      {"a list item with a keyword", blob(kOVTypeList, u32(1) + item(OV_FOURCC('k', 'e', 'y', 'w'), kOVTypeTrue, "")),
       kOVCorruptDataErr},
      {"padding that is not zero", blob(kOVTypeList, u32(1) + item(0, kOVTypeUTF8Text, "abc").replace(15, 1, "!")),
       kOVCorruptDataErr},
      {"bytes after the last item", blob(kOVTypeList, list1 + u32(0)), kOVCorruptDataErr},
      {"a damaged list inside a list", blob(kOVTypeList, u32(1) + item(0, kOVTypeList, u32(3))), kOVCorruptDataErr},
      {"lists nested too deep", blob(kOVTypeList, deep), kOVCorruptDataErr},
      {"a count past the bound", blob(kOVTypeList, u32(kOVMaxItemCount + 1)), kOVCorruptDataErr},
      {"more items in all than the bound", blob(kOVTypeList, wide), kOVCorruptDataErr},
      {"an event without parameters", blob(kOVTypeEvent, u32(0)), kOVCorruptDataErr},
      {"an event with a damaged attribute section",
       blob(kOVTypeEvent, u32(1) + u32(0) + u32(kOVTypeType) + u32(9) + u32(0)), kOVCorruptDataErr},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null type, so the checks below prove that the failing call itself reset the
    // descriptor.
    OVDesc result{kOVTypeBookmark, nullptr};
    EXPECT_EQ(_OVUnflattenDescFromBytes(c.bytes.data(), OVSize(c.bytes.size()), &result), c.status);
    EXPECT_EQ(result.descriptorType, kOVTypeNull);
    EXPECT_EQ(result.dataHandle, nullptr);
  }
  // The same bytes are sound within the bounds: a list of one list of many.
  const std::string sound = blob(kOVTypeList, u32(1) + item(0, kOVTypeList, many));
  Desc ok;
  EXPECT_EQ(_OVUnflattenDescFromBytes(sound.data(), OVSize(sound.size()), &ok), 0);
  Desc none;
  // The length claims a whole header, so the null pointer has to be caught by itself and not
  // through a short length.
  EXPECT_EQ(_OVUnflattenDescFromBytes(nullptr, 16, &none), kOVCorruptDataErr);
}

}  // namespace
