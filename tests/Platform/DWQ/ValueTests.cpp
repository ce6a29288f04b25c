/*
 * These tests drive the value objects through their public functions: scalars, errors,
 * dictionaries, arrays, and values that hold a file descriptor or shared memory. Objects from the
 * create functions are mostly wrapped with `own`, so that leaving the scope or calling `reset`
 * gives up the test's reference. Equality, hashing and the rule that a mismatched read gives zero
 * come first, then the containers, then descriptor ownership, deep copy and the text form.
 * Ownership is checked from outside: a pipe reaches end of file once its last write end is closed,
 * so reading its state shows whether a value still holds one.
 */
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"

#include "DWQTestSupport.h"
#include "Support/GoldenFile.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace dwqtest;

namespace {

// Shared by the scalar table, the dictionary round trip and the object compared with the golden
// file, so a new value here can also change the expected description.
const uint8_t kUUID[16] = {0xC9, 0x61, 0x72, 0xA0, 0xCE, 0x74, 0x4D, 0x62,
                           0xAF, 0xEF, 0xEC, 0xFE, 0x4D, 0x04, 0xD8, 0x27};

// One row for each scalar kind. `make` is called twice to get two equal values, `makeOther` gives
// an unequal one of the same kind, and `name` doubles as the expected type name. Null has no
// second value, so its row leaves `makeOther` empty.
struct ScalarCase {
  const char* name;
  std::function<dwq_object_t()> make;
  std::function<dwq_object_t()> makeOther;  // same kind, another value
  dwq_type_t type;
};

// The values sit at edges. ~0ull does not fit a signed 64-bit integer, the string holds a two-byte
// UTF-8 character, and the data starts with a zero byte, so taking its length up to the first zero
// would give 0 instead of 2. The other data value is a one-byte prefix of the first, which makes
// the length part of the comparison.
std::vector<ScalarCase> scalarCases() {
  return {
      {"null", [] { return dwq_null_create(); }, nullptr, DWQ_TYPE_NULL},
      {"bool", [] { return dwq_bool_create(true); }, [] { return dwq_bool_create(false); }, DWQ_TYPE_BOOL},
      {"int64", [] { return dwq_int64_create(-42); }, [] { return dwq_int64_create(42); }, DWQ_TYPE_INT64},
      {"uint64", [] { return dwq_uint64_create(~0ull); }, [] { return dwq_uint64_create(1); }, DWQ_TYPE_UINT64},
      {"double", [] { return dwq_double_create(0.0); }, [] { return dwq_double_create(2.5); }, DWQ_TYPE_DOUBLE},
      {"date", [] { return dwq_date_create(1); }, [] { return dwq_date_create(2); }, DWQ_TYPE_DATE},
      {"string", [] { return dwq_string_create("h\xC3\xA9"); }, [] { return dwq_string_create("h"); }, DWQ_TYPE_STRING},
      {"data", [] { return dwq_data_create("\0\1", 2); }, [] { return dwq_data_create("\0", 1); }, DWQ_TYPE_DATA},
      {"uuid", [] { return dwq_uuid_create(kUUID); },
       [] {
         uint8_t other[16] = {};
         return dwq_uuid_create(other);
       },
       DWQ_TYPE_UUID},
  };
}

TEST(DWQValues, ScalarsCompareAndHashByValue) {
  for (auto& c : scalarCases()) {
    SCOPED_TRACE(c.name);
    Obj a = own(c.make()), b = own(c.make());
    EXPECT_EQ(dwq_get_type(a), c.type);
    EXPECT_STREQ(dwq_type_get_name(dwq_get_type(a)), c.name);
    EXPECT_TRUE(dwq_equal(a, b));
    EXPECT_EQ(dwq_hash(a), dwq_hash(b));
    // A std::function made from nullptr tests false, and calling it would throw, so the null row
    // has to be skipped here.
    if (c.makeOther) {
      Obj other = own(c.makeOther());
      EXPECT_FALSE(dwq_equal(a, other));
    }
  }
  // A value of another kind is never equal, even with the "same" number.
  Obj int64 = own(dwq_int64_create(1)), uint64 = own(dwq_uint64_create(1));
  EXPECT_FALSE(dwq_equal(int64, uint64));
  // 0.0 and -0.0 are equal, so they must hash alike.
  Obj zero = own(dwq_double_create(0.0)), minusZero = own(dwq_double_create(-0.0));
  EXPECT_TRUE(dwq_equal(zero, minusZero));
  // The two zeros differ in their sign bit, so a hash taken over the raw bits would tell them
  // apart and break the rule that equal values hash alike.
  EXPECT_EQ(dwq_hash(zero), dwq_hash(minusZero));
}

// Reading a value as the wrong kind is defined behaviour: the getter answers zero, false or null
// and converts nothing. Callers can therefore read without checking the type first, but cannot
// tell a stored zero from a mismatch.
TEST(DWQValues, GettersAnswerZeroForOtherKindsAndNull) {
  Obj s = own(dwq_string_create("12"));
  Obj i = own(dwq_int64_create(12));
  // The text "12" would parse as 12, so the expected 0 shows that no conversion takes place. In
  // the same way the int64 12 on the next line would fit a uint64 and still reads as 0.
  EXPECT_EQ(dwq_int64_get_value(s), 0);
  EXPECT_EQ(dwq_uint64_get_value(i), 0u);
  EXPECT_EQ(dwq_string_get_string_ptr(i), nullptr);
  EXPECT_EQ(dwq_data_get_bytes_ptr(s), nullptr);
  EXPECT_FALSE(dwq_bool_get_value(i));
  EXPECT_EQ(dwq_int64_get_value(nullptr), 0);
  EXPECT_EQ(dwq_get_type(nullptr), nullptr);
  EXPECT_EQ(dwq_string_create(nullptr), nullptr);
  // A string never holds a NUL: such bytes are refused, not cut short.
  EXPECT_EQ(dwq_string_create_with_length("a\0b", 3), nullptr);
  // The length argument decides, not the terminator of the source: two bytes of "abc" are taken,
  // and the stored string gets a terminator of its own, which the comparison below relies on.
  Obj cut = own(dwq_string_create_with_length("abc", 2));
  EXPECT_STREQ(dwq_string_get_string_ptr(cut), "ab");
  EXPECT_EQ(dwq_string_get_length(cut), 2u);
}

// These objects are shared by the whole process, so unbalanced releases must not free them. Each
// gets ten releases without a matching retain, and the checks afterwards would read freed memory
// if the count mattered.
TEST(DWQValues, SingletonsSurviveAnyNumberOfReleases) {
  dwq_object_t values[] = {dwq_null_create(), DWQ_BOOL_TRUE, DWQ_BOOL_FALSE, DWQ_ERROR_CONNECTION_INTERRUPTED,
                           DWQ_ERROR_CONNECTION_INVALID, DWQ_ERROR_TERMINATION_IMMINENT};
  for (dwq_object_t v : values)
    for (int i = 0; i < 10; ++i) dwq_release(v);
  // This compares pointers, not values: creating a true bool hands back the shared object itself.
  EXPECT_EQ(dwq_bool_create(true), DWQ_BOOL_TRUE);
  EXPECT_TRUE(dwq_bool_get_value(DWQ_BOOL_TRUE));
  EXPECT_STREQ(dwq_error_get_description(DWQ_ERROR_CONNECTION_INVALID), "Connection invalid");
  EXPECT_EQ(dwq_get_type(DWQ_ERROR_TERMINATION_IMMINENT), DWQ_TYPE_ERROR);
}

// An error answers the dictionary getters with its description as its one entry. Missing keys read
// as zero as in a real dictionary, and setters leave it unchanged, since the same object is shared
// by everyone who receives it.
TEST(DWQValues, ErrorsReadLikeDictionariesThatCannotChange) {
  dwq_object_t error = DWQ_ERROR_CONNECTION_INTERRUPTED;
  EXPECT_STREQ(dwq_dictionary_get_string(error, DWQ_ERROR_KEY_DESCRIPTION), "Connection interrupted");
  EXPECT_FALSE(dwq_dictionary_get_bool(error, "success"));
  EXPECT_EQ(dwq_dictionary_get_int64(error, "error"), 0);
  dwq_dictionary_set_bool(error, "success", true);
  EXPECT_FALSE(dwq_dictionary_get_bool(error, "success"));
  EXPECT_EQ(dwq_dictionary_get_count(error), 1u);
  // Errors and other connection-level objects cannot be stored.
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_value(d, "e", error);
  EXPECT_EQ(dwq_dictionary_get_count(d), 0u);
  // Creating an array from an error drops the element rather than failing, so the count can be
  // lower than the one passed in.
  Obj a = own(dwq_array_create(&error, 1));
  EXPECT_EQ(dwq_array_get_count(a), 0u);
}

// Each setter is paired with the getter of its kind. INT64_MIN and UINT64_MAX would be damaged by
// a detour through the other signedness, and the date is odd and needs more than 53 bits, so a
// double could not carry it exactly.
TEST(DWQDictionary, TypedAccessorsRoundTrip) {
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_bool(d, "b", true);
  dwq_dictionary_set_int64(d, "i", INT64_MIN);
  dwq_dictionary_set_uint64(d, "u", UINT64_MAX);
  dwq_dictionary_set_double(d, "x", -1.5);
  dwq_dictionary_set_date(d, "t", 1700000000123456789);
  dwq_dictionary_set_string(d, "s", "text");
  dwq_dictionary_set_data(d, "d", "\xFF\x00\x01", 3);
  dwq_dictionary_set_uuid(d, "id", kUUID);
  EXPECT_EQ(dwq_dictionary_get_count(d), 8u);
  EXPECT_TRUE(dwq_dictionary_get_bool(d, "b"));
  EXPECT_EQ(dwq_dictionary_get_int64(d, "i"), INT64_MIN);
  EXPECT_EQ(dwq_dictionary_get_uint64(d, "u"), UINT64_MAX);
  EXPECT_EQ(dwq_dictionary_get_double(d, "x"), -1.5);
  EXPECT_EQ(dwq_dictionary_get_date(d, "t"), 1700000000123456789);
  EXPECT_STREQ(dwq_dictionary_get_string(d, "s"), "text");
  size_t length = 0;
  const void* bytes = dwq_dictionary_get_data(d, "d", &length);
  // An assertion and not an expectation, because the comparison below reads three bytes through
  // the returned pointer.
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(bytes, "\xFF\x00\x01", 3), 0);
  EXPECT_EQ(std::memcmp(dwq_dictionary_get_uuid(d, "id"), kUUID, 16), 0);
  // Wrong kinds and missing keys read as zero.
  EXPECT_EQ(dwq_dictionary_get_int64(d, "u"), 0);
  EXPECT_EQ(dwq_dictionary_get_string(d, "missing"), nullptr);
  // `length` still holds 3 from the earlier read, so the 0 checked next shows that a failed read
  // writes the length as well as returning null.
  EXPECT_EQ(dwq_dictionary_get_data(d, "s", &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(dwq_dictionary_get_array(d, "s"), nullptr);
}

// Setting an existing key changes its value in place, and setting a null string deletes the key.
// From c, a, b, each 1, "a" becomes 2 without moving and "b" goes away, so the walk yields "c1a2".
TEST(DWQDictionary, ReplacingKeepsOrderAndNullRemoves) {
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  for (const char* k : {"c", "a", "b"}) dwq_dictionary_set_int64(d, k, 1);
  dwq_dictionary_set_int64(d, "a", 2);
  dwq_dictionary_set_string(d, "b", nullptr);
  std::string order;
  // Returning true asks for the next entry; a false would end the walk early, as the array test
  // shows.
  dwq_dictionary_apply(d, [&](const char* key, dwq_object_t value) {
    order += key;
    order += std::to_string(dwq_int64_get_value(value));
    return true;
  });
  EXPECT_EQ(order, "c1a2");
}

// Enough keys to pass from the linear search to the hash index and back.
TEST(DWQDictionary, ManyKeysStayFindableThroughGrowthAndRemoval) {
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) dwq_dictionary_set_int64(d, ("key" + std::to_string(i)).c_str(), i);
  ASSERT_EQ(dwq_dictionary_get_count(d), size_t(kCount));
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(dwq_dictionary_get_int64(d, ("key" + std::to_string(i)).c_str()), i) << i;
  // Removes key0 to key1996, which leaves key1997, key1998 and key1999. Those were inserted last,
  // so they must still be found after nearly everything before them is gone.
  for (int i = 0; i < kCount - 3; ++i) dwq_dictionary_set_value(d, ("key" + std::to_string(i)).c_str(), nullptr);
  EXPECT_EQ(dwq_dictionary_get_count(d), 3u);
  EXPECT_EQ(dwq_dictionary_get_value(d, "key5"), nullptr);
  EXPECT_EQ(dwq_dictionary_get_int64(d, ("key" + std::to_string(kCount - 1)).c_str()), kCount - 1);
  // Equality does not depend on the order of insertion.
  Obj e = own(dwq_dictionary_create(nullptr, nullptr, 0));
  // Inserts the same three keys from the highest down, the reverse of their order in `d`.
  for (int i = kCount - 1; i >= kCount - 3; --i) dwq_dictionary_set_int64(e, ("key" + std::to_string(i)).c_str(), i);
  EXPECT_TRUE(dwq_equal(d, e));
  dwq_dictionary_set_int64(e, ("key" + std::to_string(kCount - 1)).c_str(), 0);
  EXPECT_FALSE(dwq_equal(d, e));
}

TEST(DWQArray, AppendSetGetAndApply) {
  Obj a = own(dwq_array_create(nullptr, 0));
  dwq_array_append_int64(a, -1);
  dwq_array_append_uint64(a, 2);
  dwq_array_append_string(a, "three");
  dwq_array_append_value(a, nullptr);  // skipped
  ASSERT_EQ(dwq_array_get_count(a), 3u);
  EXPECT_EQ(dwq_array_get_int64(a, 0), -1);
  EXPECT_EQ(dwq_array_get_uint64(a, 1), 2u);
  EXPECT_STREQ(dwq_array_get_string(a, 2), "three");
  EXPECT_EQ(dwq_array_get_value(a, 3), nullptr);
  Obj b = own(dwq_bool_create(true));
  // Replacing an element may change its kind: index 1 held the uint64 2 and now holds a bool,
  // while the count stays as it was.
  dwq_array_set_value(a, 1, b);
  dwq_array_set_value(a, 7, b);  // out of range: nothing
  EXPECT_TRUE(dwq_array_get_bool(a, 1));
  size_t seen = 0;
  // The first call makes `seen` 1 and returns true, the second makes it 2 and returns false. The
  // walk stops there, the third element is not visited, and apply reports the early stop by
  // returning false.
  EXPECT_FALSE(dwq_array_apply(a, [&](size_t index, dwq_object_t) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);
}

TEST(DWQDescriptors, DescriptorsAreDuplicatedOnInsertAndExtract) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_fd(d, "fd", p[1]);
  dwq_dictionary_set_port(d, "port", p[1]);
  close(p[1]);  // the caller's descriptor stays the caller's
  int out = dwq_dictionary_dup_fd(d, "fd");
  ASSERT_GE(out, 0);
  // An extracted descriptor has close-on-exec set, so a program started by this process does not
  // inherit it.
  EXPECT_NE(fcntl(out, F_GETFD) & FD_CLOEXEC, 0);
  // Writing through the duplicate and reading the byte from the other end proves it refers to the
  // same pipe, although the test has closed its own write end.
  ASSERT_EQ(write(out, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(out);
  // A port is not a plain descriptor, and the other way round.
  EXPECT_EQ(dwq_dictionary_dup_fd(d, "port"), -1);
  EXPECT_EQ(dwq_dictionary_dup_port(d, "fd"), -1);
  int port = dwq_dictionary_dup_port(d, "port");
  ASSERT_GE(port, 0);
  close(port);
  // The test has closed p[1], `out` and `port`, so the write ends still open are those held by the
  // two values in `d`.
  EXPECT_FALSE(pipeAtEOF(p[0]));
  d.reset();  // the values close their own descriptors
  EXPECT_TRUE(pipeAtEOF(p[0]));
  close(p[0]);
  EXPECT_EQ(dwq_fd_create(-1), nullptr);
}

// A snapshot copies the region into memory that readers can map but not alter. The size of 10000
// is no multiple of a 4096-byte page, so the reported and mapped lengths must be the requested
// one, not one rounded up to whole pages.
TEST(DWQDescriptors, SnapshotMemoryIsSealedAndMapsReadOnly) {
  std::vector<uint8_t> region(10000);
  // The conversion keeps the low byte of the product, so i = 37 gives 259 and stores 3.
  // Neighbouring bytes differ, which makes a shifted or partial copy show up.
  for (size_t i = 0; i < region.size(); ++i) region[i] = uint8_t(i * 7);
  Obj shmem = own(dwq_shmem_create(region.data(), region.size()));
  ASSERT_TRUE(shmem);
  EXPECT_EQ(dwq_shmem_get_length(shmem), region.size());
  void* map = nullptr;
  ASSERT_EQ(dwq_shmem_map(shmem, &map), region.size());
  EXPECT_EQ(std::memcmp(map, region.data(), region.size()), 0);
  // Nobody can make the pages writable again.
  EXPECT_NE(mprotect(map, 4096, PROT_READ | PROT_WRITE), 0);
  munmap(map, region.size());
  EXPECT_EQ(dwq_shmem_create(region.data(), 0), nullptr);
}

// Wrapping a caller's memory file shares its pages instead of copying them. A reader touching a
// page beyond a shortened file would get SIGBUS, so the file must be long enough and must accept a
// seal against shrinking.
TEST(DWQDescriptors, SharedMemoryFileOnlyWhenItCannotShrink) {
  // A memory file that refuses seals can be shrunk under a reader: refused.
  int unsealable = memfd_create("t", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealable, 4096), 0);
  EXPECT_EQ(dwq_shmem_create_with_fd(unsealable, 4096), nullptr);
  close(unsealable);

  int fd = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  EXPECT_EQ(dwq_shmem_create_with_fd(fd, 8192), nullptr);  // shorter than the length
  // The writable mapping exists before the object is made. Linux refuses a write seal while such a
  // mapping is open, so creation can succeed here only without one.
  auto* writer = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(writer, MAP_FAILED);
  Obj shmem = own(dwq_shmem_create_with_fd(fd, 4096));
  ASSERT_TRUE(shmem);
  // The test set no seal itself, so creating the object added this one. Seals belong to the file
  // and not to a descriptor, which is why the caller's own `fd` shows them.
  EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK, 0);
  EXPECT_NE(ftruncate(fd, 100), 0);
  void* map = nullptr;
  ASSERT_EQ(dwq_shmem_map(shmem, &map), 4096u);
  std::strcpy(writer, "live");  // the owner's changes show through
  EXPECT_STREQ(static_cast<const char*>(map), "live");
  munmap(map, 4096);
  munmap(writer, 4096);
  close(fd);
}

TEST(DWQValues, CopyIsDeepAndDuplicatesDescriptors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Obj inner = own(dwq_array_create(nullptr, 0));
  dwq_array_append_int64(inner, 1);
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_value(d, "inner", inner);
  dwq_dictionary_set_fd(d, "fd", p[1]);
  close(p[1]);
  Obj copy = own(dwq_copy(d));
  // Changes the original after the copy was taken. The copied array must keep its single element;
  // a shallow copy would show two.
  dwq_array_append_int64(inner, 2);
  EXPECT_EQ(dwq_array_get_count(dwq_dictionary_get_array(copy, "inner")), 1u);
  d.reset();
  inner.reset();
  EXPECT_FALSE(pipeAtEOF(p[0]));  // the copy holds a descriptor of its own
  copy.reset();
  EXPECT_TRUE(pipeAtEOF(p[0]));
  close(p[0]);
}

// The string mixes a tab, a quote, a control byte, a valid UTF-8 pair and the byte 0xFF, which
// UTF-8 never uses, to cover the escaping. The date lies one second and one nanosecond after the
// epoch, so leading zeros in the fraction matter.
TEST(DWQValues, DescriptionOfEveryScalarAndNesting) {
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_string(d, "s", "tab\tquote\"\x01\xC3\xA9\xFF");
  dwq_dictionary_set_int64(d, "i", -7);
  dwq_dictionary_set_uint64(d, "u", 7);
  dwq_dictionary_set_double(d, "x", 0.1);
  dwq_dictionary_set_bool(d, "b", false);
  dwq_dictionary_set_date(d, "t", 1000000001);
  dwq_dictionary_set_data(d, "d", "\xAB\x01", 2);
  dwq_dictionary_set_uuid(d, "id", kUUID);
  Obj a = own(dwq_array_create(nullptr, 0));
  dwq_array_append_value(a, dwq_null_create());
  Obj empty = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_array_append_value(a, empty);
  dwq_dictionary_set_value(d, "a", a);
  qbtest::expectMatchesGolden(describe(d), "DWQ-value-description.txt");
  EXPECT_EQ(describe(DWQ_ERROR_CONNECTION_INTERRUPTED), "<error: \"Connection interrupted\">");
  EXPECT_EQ(describe(nullptr), "<NULL>");
  // One nanosecond before the epoch must round down to the previous second: -1 becomes second -1
  // plus 999999999 nanoseconds. Division that truncates toward zero would give second 0 and a
  // negative fraction.
  Obj before = own(dwq_date_create(-1));
  EXPECT_EQ(describe(before), "<date: 1969-12-31 23:59:59.999999999 UTC>");
}

TEST(DWQValues, DescriptionOfAValueThatHoldsItselfEnds) {
  Obj a = own(dwq_array_create(nullptr, 0));
  dwq_array_append_value(a, a);
  // Without a check for containers already being described, this call would recurse until the
  // stack ran out.
  std::string text = describe(a);
  EXPECT_NE(text.find("<...>"), std::string::npos);
  // Break the cycle so the test does not leak.
  dwq_array_set_value(a, 0, dwq_null_create());
}

}  // namespace
