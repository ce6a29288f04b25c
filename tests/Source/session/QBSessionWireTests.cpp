// Property-list objects to DWQ values and back, the serial-number marker, and
// the debug text of DWQ values.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

template <class T>
kr::Ref<T> own(T p) {
  return kr::adopt(p);
}

// Passes no required type either way, so the converters choose the type themselves. The wire
// object is released before returning, so the result must not depend on its memory. A value that
// does not convert comes back as an empty reference, which the caller's ASSERT_TRUE catches.
kr::Ref<KRTypeRef> roundTrip(KRTypeRef value) {
  dwq_object_t wire = _MyKRDWQCreateDWQObjectFromKRObject(value, nullptr);
  if (!wire) return nullptr;
  kr::Ref<KRTypeRef> back = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(wire, 0));
  dwq_release(wire);
  return back;
}

// The nested case passes the pointer of a temporary dictionary, so the outer one must hold its own
// reference to its values once that expression ends.
kr::Ref<KRDictionaryRef> dictionary(std::initializer_list<std::pair<KRTypeRef, KRTypeRef>> entries) {
  KRMutableDictionaryRef d = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  for (const auto& [k, v] : entries) KRDictionarySetValue(d, k, v);
  return kr::adopt(static_cast<KRDictionaryRef>(d));
}

// Must equal the bytes the converter looks for under kQBWireASNMarkerKey; with any other value the
// marker row below comes back as something other than a serial number.
constexpr uint8_t kMarker[16] = {0xC9, 0x61, 0x72, 0xA0, 0xCE, 0x74, 0x4D, 0x62,
                                 0xAF, 0xEF, 0xEC, 0xFE, 0x4D, 0x04, 0xD8, 0x27};

}  // namespace

TEST(SessionWire, PropertyListValuesComeBackEqual) {
  const int64_t small = -42;
  const double real = 2.5;
  const uint8_t bytes[] = {0, 1, 0xff};
  auto number = own(KRNumberCreate(nullptr, kKRNumberSInt64Type, &small));
  // Above the largest int64, so it would turn negative if it travelled as a signed value, and its
  // lowest bit would be lost if it went through a double.
  auto big = own(_KRNumberCreateWithUInt64(nullptr, 0xF000000000000001ull));
  auto floating = own(KRNumberCreate(nullptr, kKRNumberFloat64Type, &real));
  auto data = own(KRDataCreate(nullptr, bytes, 3));
  // The quarter second shows that the fraction of a date survives the trip, not just whole
  // seconds.
  auto date = own(KRDateCreate(nullptr, 123456.25));
  auto uuid = own(KRUUIDCreate(nullptr));
  auto serial = own(_QBASNCreate(nullptr, 0, 0x1234));
  auto nested = dictionary({{KRSTR("list"), dictionary({{KRSTR("n"), number.get()}}).get()}});
  const struct {
    const char* name;
    KRTypeRef value;
  } cases[] = {{"string", KRSTR("héllo \n")}, {"int", number.get()},   {"uint64 above int64", big.get()},
               {"double", floating.get()},    {"true", kKRBooleanTrue}, {"data", data.get()},
               {"date", date.get()},          {"uuid", uuid.get()},     {"null", kKRNull},
               {"serial number", serial.get()}, {"nested", nested.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRTypeRef> back = roundTrip(c.value);
    ASSERT_TRUE(back);
    EXPECT_TRUE(KREqual(back.get(), c.value));
    // A serial number travels as a dictionary, so the type is checked to make sure it comes back
    // as a serial number.
    EXPECT_EQ(KRGetTypeID(back.get()), KRGetTypeID(c.value));
  }
}

// On the wire a serial number is a dictionary of exactly three entries: the marker, the high half
// and the low half. For the current application these are 1 and this process's identifier.
TEST(SessionWire, TheCurrentApplicationTravelsAsThisProcessAndOnlyTheMarkerMakesASerialNumber) {
  dwq_object_t wire = _MyKRDWQCreateDWQObjectFromKRObject(_QBGetCurrentApplicationASN(), nullptr);
  ASSERT_EQ(dwq_get_type(wire), DWQ_TYPE_DICTIONARY);
  EXPECT_EQ(dwq_dictionary_get_count(wire), 3u);
  EXPECT_EQ(dwq_dictionary_get_uint64(wire, kQBWireASNHighKey), 1u);
  EXPECT_EQ(dwq_dictionary_get_uint64(wire, kQBWireASNLowKey), uint64_t(::getpid()));
  dwq_release(wire);

  uint8_t other[16];
  std::memcpy(other, kMarker, 16);
  // Flips one bit of the last byte, 0x27 to 0x26, so a comparison that stopped short of the full
  // 16 bytes would wrongly accept it.
  other[15] ^= 1;
  const struct {
    const char* name;
    const uint8_t* uuid;
    bool extraEntry;
    bool serial;
  } cases[] = {{"marker", kMarker, false, true}, {"other uuid", other, false, false}, {"marker and a fourth entry", kMarker, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dwq_object_t d = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_uuid(d, kQBWireASNMarkerKey, c.uuid);
    dwq_dictionary_set_uint64(d, kQBWireASNHighKey, 1);
    dwq_dictionary_set_uint64(d, kQBWireASNLowKey, 99);
    // With a fourth entry the marker is not enough, so an ordinary dictionary that happens to
    // contain it is not taken for a serial number.
    if (c.extraEntry) dwq_dictionary_set_bool(d, "extra", true);
    kr::Ref<KRTypeRef> back = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(d, 0));
    ASSERT_TRUE(back);
    // The other rows must still convert, only to a different type; they are not errors.
    EXPECT_EQ(KRGetTypeID(back.get()) == _QBASNGetTypeID(), c.serial);
    if (c.serial) {
      // The high half goes into the upper 32 bits: 1 and 99 give 4294967395.
      EXPECT_EQ(_QBASNToUInt64(back.get()), (uint64_t(1) << 32) | 99);
    }
    dwq_release(d);
  }
}

// One bad element makes the whole conversion null; the array's first element is convertible, so a
// shortened array would show up here.
TEST(SessionWire, WhatCannotConvertGivesNullWholly) {
  auto url = own(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp"), kKRURLPOSIXPathStyle, false));
  const void* listValues[] = {KRSTR("ok"), url.get()};
  auto list = own(KRArrayCreate(nullptr, listValues, 2, &kKRTypeArrayCallBacks));
  const int64_t one = 1;
  auto number = own(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  auto numberKey = dictionary({{number.get(), KRSTR("v")}});
  // The length of 3 is given explicitly because the text would otherwise end at the NUL after the
  // first letter.
  auto withString = own(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>("a\0b"), 3, kKRStringEncodingUTF8, false));
  const struct {
    const char* name;
    KRTypeRef value;
    dwq_type_t required;
  } cases[] = {{"an array with an element that cannot convert", list.get(), nullptr},
               {"a dictionary with a non-string key", numberKey.get(), nullptr},
               {"a string holding NUL", withString.get(), nullptr},
               {"an array where a dictionary is required", list.get(), DWQ_TYPE_DICTIONARY},
               {"a string where an int64 is required", KRSTR("7"), DWQ_TYPE_INT64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_MyKRDWQCreateDWQObjectFromKRObject(c.value, c.required), nullptr);
  }
  // The other way: descriptors, connections and strings that are not UTF-8.
  dwq_object_t badText = dwq_string_create_with_length("\xff\xfe", 2);
  dwq_object_t holder = dwq_array_create(&badText, 1);
  EXPECT_EQ(_MyKRDWQCreateKRObjectFromDWQObject(holder, 0), nullptr);
  dwq_object_t text = dwq_string_create("x");
  // The string itself is convertible; it is refused because a number type is required.
  EXPECT_EQ(_MyKRDWQCreateKRObjectFromDWQObject(text, KRNumberGetTypeID()), nullptr);
  EXPECT_EQ(_MyKRDWQCreateKRObjectFromDWQObject(DWQ_ERROR_CONNECTION_INVALID, 0), nullptr);
  dwq_release(text);
  dwq_release(holder);
  dwq_release(badText);
}

// Keys are printed in sorted order, not in the order they were set: z, a, m, b, t comes out as a,
// b, m, t, z.
TEST(SessionWire, DebugTextOfDWQValues) {
  dwq_object_t d = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(d, "z", -3);
  dwq_dictionary_set_string(d, "a", "q\"\n");
  const uint8_t bytes[] = {0xab, 0x01};
  dwq_dictionary_set_data(d, "m", bytes, 2);
  dwq_object_t list = dwq_array_create(nullptr, 0);
  dwq_array_append_value(list, DWQ_BOOL_TRUE);
  dwq_array_append_value(list, dwq_null_create());
  dwq_dictionary_set_value(d, "b", list);
  // Dates are in nanoseconds since 1970, so 86400 seconds is the start of 2 January. The cast
  // makes the product 64-bit, as it does not fit in an int.
  dwq_dictionary_set_date(d, "t", int64_t(86400) * 1000000000);
  EXPECT_EQ(dwqAsString(d), "{a=\"q\\\"\\n\" b=[true,null] m=ab01 t=1970/01/02 00:00:00  z=-3}");
  EXPECT_EQ(dwqAsString(nullptr), "(NULL element)");
  // rfind at position 0 tests only how the text begins, leaving the description after it open.
  EXPECT_EQ(dwqAsString(DWQ_ERROR_CONNECTION_INTERRUPTED).rfind("(Error ", 0), 0u);
  dwq_release(list);
  dwq_release(d);
}
