/*
 * Exercises data objects through creation, editing, copying, comparison and description, reading
 * the result back as a std::string after each step. The strings are built with explicit lengths,
 * so zero bytes count like others. Objects from Create calls are adopted into a kr::Ref, which
 * releases them at the end of its scope; the buffer tests rely on that moment to show who frees
 * the memory. The death tests at the end cover calls that stop the program instead of returning an
 * error.
 */
#include "ValueTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using kvtest::describe;

// The length is passed along with the pointer, as the bytes have no terminator and may contain
// zeros.
std::string bytesOf(KRDataRef d) {
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d)), size_t(KRDataGetLength(d)));
}

// The bytes are copied on creation, so a temporary string may be passed.
kr::Ref<KRDataRef> dataOf(const std::string& s) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(s.data()), KRIndex(s.size())));
}

TEST(KRData, CreateCopiesTheBytes) {
  uint8_t buf[] = {1, 2, 3};
  kr::Ref<KRDataRef> d = kr::adopt(KRDataCreate(nullptr, buf, 3));
  // The source changes after creation; the data must still begin with 1.
  buf[0] = 9;
  EXPECT_EQ(bytesOf(d), std::string("\1\2\3", 3));
  EXPECT_EQ(KRGetTypeID(d), KRDataGetTypeID());

  // A null pointer is accepted only together with length 0. With length 4, or with a negative
  // length, creation returns null.
  kr::Ref<KRDataRef> empty = kr::adopt(KRDataCreate(nullptr, nullptr, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(KRDataGetLength(empty), 0);
  EXPECT_EQ(KRDataCreate(nullptr, nullptr, 4), nullptr);
  EXPECT_EQ(KRDataCreate(nullptr, buf, -1), nullptr);

  uint8_t out[2] = {};
  // The range is a location and a length: (1, 2) reads the bytes at indexes 1 and 2, which are 2
  // and 3, and fills out exactly.
  KRDataGetBytes(d, KRRangeMake(1, 2), out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
}

TEST(KRData, NoCopyUsesTheBufferAndFreesItWithTheDeallocator) {
  uint8_t stackBytes[] = {7, 8};
  {
    kr::Ref<KRDataRef> d = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, stackBytes, 2, kKRAllocatorNull));
    EXPECT_EQ(KRDataGetBytePtr(d), stackBytes) << "no copy";
  }  // kKRAllocatorNull: the stack buffer is not freed (ASan would report it)
  // The block must come from malloc because a null deallocator selects the default allocator,
  // which will free it. From the next creation on the data owns the block, so the test must not
  // free it.
  auto* heap = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(heap, "abcd", 4);
  kr::Ref<KRDataRef> d = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, heap, 4, nullptr));
  EXPECT_EQ(KRDataGetBytePtr(d), heap);
  EXPECT_EQ(bytesOf(d), "abcd");
  // Released at the end of the test: the default allocator frees the block
  // (the leak checker of the sanitizer build reports it otherwise).
}

// Each step changes the data and the bytes that follow are checked.
TEST(KRData, MutableDataEdits) {
  kr::Ref<KRMutableDataRef> m = kr::adopt(KRDataCreateMutable(nullptr, 0));
  // Fetches the pointer and length anew on each call, since an edit may move the storage.
  auto bytes = [&] { return bytesOf(m); };
  KRDataAppendBytes(m, reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(bytes(), "abc");
  // One byte out and three in: the length goes from 3 to 5 and the tail "c" moves up.
  KRDataReplaceBytes(m, KRRangeMake(1, 1), reinterpret_cast<const uint8_t*>("XYZ"), 3);
  EXPECT_EQ(bytes(), "aXYZc");
  // The opposite case, four bytes out and one in, so the tail moves down.
  KRDataReplaceBytes(m, KRRangeMake(0, 4), reinterpret_cast<const uint8_t*>("q"), 1);
  EXPECT_EQ(bytes(), "qc");
  KRDataDeleteBytes(m, KRRangeMake(0, 1));
  EXPECT_EQ(bytes(), "c");
  KRDataSetLength(m, 3);
  EXPECT_EQ(bytes(), std::string("c\0\0", 3)) << "new bytes are zero";
  KRDataIncreaseLength(m, 2);
  EXPECT_EQ(KRDataGetLength(m), 5);
  KRDataSetLength(m, 1);
  EXPECT_EQ(bytes(), "c");
  KRDataGetMutableBytePtr(m)[0] = 'd';
  EXPECT_EQ(bytes(), "d");

  // Appending its own bytes while the storage grows.
  std::string big(1000, 'x');
  KRDataAppendBytes(m, reinterpret_cast<const uint8_t*>(big.data()), KRIndex(big.size()));
  // The source is the object's own storage. Growing from 1001 to 2002 bytes may move that storage,
  // so the bytes must survive until they have been copied.
  KRDataAppendBytes(m, KRDataGetBytePtr(m), KRDataGetLength(m));
  EXPECT_EQ(bytes(), "d" + big + "d" + big);
  // Replacing a range by an overlapping part of itself.
  KRDataSetLength(m, 0);
  KRDataAppendBytes(m, reinterpret_cast<const uint8_t*>("0123456789"), 10);
  // Replaces "01" by "56789" taken from the same buffer. The tail moves up by three, over the
  // source bytes, so copying after the move without allowing for it would insert wrong digits. The
  // result has 10 - 2 + 5 = 13 bytes.
  KRDataReplaceBytes(m, KRRangeMake(0, 2), KRDataGetBytePtr(m) + 5, 5);
  EXPECT_EQ(bytes(), "5678923456789");
}

TEST(KRData, CopiesAreSnapshots) {
  kr::Ref<KRDataRef> d = dataOf("abc");
  kr::Ref<KRDataRef> same = kr::adopt(KRDataCreateCopy(nullptr, d));
  EXPECT_EQ(same.get(), d.get()) << "an immutable copy of immutable data is the same object";

  // The capacity 0 sets no limit: the append that follows succeeds.
  kr::Ref<KRMutableDataRef> m = kr::adopt(KRDataCreateMutableCopy(nullptr, 0, d));
  KRDataAppendBytes(m, reinterpret_cast<const uint8_t*>("d"), 1);
  kr::Ref<KRDataRef> snap = kr::adopt(KRDataCreateCopy(nullptr, m));
  // Edits the source after the snapshot; three objects now hold three different lengths.
  KRDataAppendBytes(m, reinterpret_cast<const uint8_t*>("e"), 1);
  EXPECT_EQ(bytesOf(d), "abc");
  EXPECT_EQ(bytesOf(snap), "abcd");
  EXPECT_EQ(bytesOf(m), "abcde");
}

TEST(KRData, EqualityByBytes) {
  std::string long1(100, 'a'), long2 = long1;
  long2[99] = 'b';  // differs after the hashed prefix
  EXPECT_TRUE(KREqual(dataOf("abc"), dataOf("abc")));
  EXPECT_EQ(KRHash(dataOf("abc")), KRHash(dataOf("abc")));
  EXPECT_FALSE(KREqual(dataOf("abc"), dataOf("abd")));
  EXPECT_FALSE(KREqual(dataOf("abc"), dataOf("ab")));
  EXPECT_FALSE(KREqual(dataOf(long1), dataOf(long2)));
  EXPECT_TRUE(KREqual(dataOf(""), dataOf("")));
  kr::Ref<KRMutableDataRef> m = kr::adopt(KRDataCreateMutableCopy(nullptr, 0, dataOf("abc")));
  EXPECT_TRUE(KREqual(m, dataOf("abc"))) << "mutable and immutable data compare by bytes";
  EXPECT_EQ(KRHash(m), KRHash(dataOf("abc")));
}

TEST(KRData, Description) {
  EXPECT_EQ(describe(dataOf("")), "<>");
  EXPECT_EQ(describe(dataOf("\x0a\xff")), "<0aff>");
  // A space follows each full group of four bytes, so nine bytes print as 4, 4 and 1. The length 9
  // is given because the zero at index 6 would otherwise end the string.
  EXPECT_EQ(describe(dataOf(std::string("\x0a\xff\x01\x02\x03\x04\x00\x10\x20", 9))), "<0aff0102 03040010 20>");
}

TEST(KRDataDeathTest, MisuseIsAProgrammingError) {
  kr::Ref<KRDataRef> d = dataOf("abc");
  // The cast changes only the pointer's type; the object itself stays immutable and the call has
  // to notice that when it runs.
  auto* asMutable = const_cast<KRMutableDataRef>(d.get());
  EXPECT_DEATH(KRDataAppendBytes(asMutable, reinterpret_cast<const uint8_t*>("x"), 1),
               "KRDataAppendBytes: the data is immutable");
  kr::Ref<KRMutableDataRef> m = kr::adopt(KRDataCreateMutableCopy(nullptr, 0, d));
  // Starts inside the three bytes but would end at 4.
  EXPECT_DEATH(KRDataDeleteBytes(m, KRRangeMake(2, 2)), "range outside the data");
  EXPECT_DEATH(KRDataSetLength(m, -1), "invalid length");
  uint8_t out[4];
  // The output buffer is large enough for four bytes, so only the range is at fault.
  EXPECT_DEATH(KRDataGetBytes(d, KRRangeMake(0, 4), out), "range outside the data");
}

}  // namespace
