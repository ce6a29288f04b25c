// Arrays of 32-bit values: a table of operations against a reference vector.
#include "VXStoreTestSupport.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace vxtest;

// Runs an array through appends, inserts and removals, repeats each successful one on a
// std::vector, and compares the two after every step. The same array then goes through growth,
// bulk copying, in-place reading and disposal, so each block depends on what the one before it
// left. The second test covers empty and preallocated arrays, stopping an enumeration early, and
// creation without values. Refused calls return -50 for a bad index or missing values and -9499
// for a disposed array.
TEST(VXArray, OperationsMatchAVector) {
  StoreRef store = makeStore();
  const uint32_t initial[] = {10, 20, 30};
  // Starts non-zero, so the zero checked below must have been written by the creation.
  OSStatus st = 1;
  VXArrayID array = _VXArrayCreate(store, initial, 3, &st);
  ASSERT_EQ(st, 0);
  ASSERT_NE(array, 0u);
  EXPECT_EQ(array & 3, 0u);
  std::vector<uint32_t> model(initial, initial + 3);

  enum Op { Append, Insert, Remove };
  // From 10, 20, 30 the first four rows give 5, 10, 15, 20, 30, 40, 50. Inserting at 6 worked
  // because the count was 6; at 8 it fails because the count is 7. Removing 0 and then 5 leaves
  // five values, so the second removal at 5 fails, and removing 2 ends with 10, 15, 30, 40.
  struct Case {
    Op op;
    uint32_t index;
    uint32_t value;
    OSStatus status;
  } cases[] = {
      {Append, 0, 40, 0},  {Insert, 0, 5, 0},      {Insert, 2, 15, 0},   {Insert, 6, 50, 0},  // at the end
      {Insert, 8, 99, -50},                                                                   // past the end
      {Remove, 0, 0, 0},   {Remove, 5, 0, 0},      {Remove, 5, 0, -50},  {Remove, 2, 0, 0},
  };
  for (const Case& c : cases) {
    OSStatus got = c.op == Append   ? _VXArrayAppendValue(store, array, c.value)
                   : c.op == Insert ? _VXArrayInsertValueAtIndex(store, array, c.index, c.value)
                                    : _VXArrayRemoveValueAtIndex(store, array, c.index);
    EXPECT_EQ(got, c.status) << "op " << c.op << " at " << c.index;
    // A refused call leaves the model alone, so the comparison below also shows that it did not
    // change the array.
    if (got == 0) {
      if (c.op == Append) model.push_back(c.value);
      if (c.op == Insert) model.insert(model.begin() + c.index, c.value);
      if (c.op == Remove) model.erase(model.begin() + c.index);
    }
    EXPECT_EQ(values(store, array), model);
  }
  EXPECT_EQ(_VXArrayGetCount(store, array), model.size());
  for (uint32_t i = 0; i < model.size(); ++i) EXPECT_EQ(_VXArrayGetValueAtIndex(store, array, i), model[i]);
  // An index past the end reads as 0, just like a stored zero, so callers need the count to tell
  // them apart.
  EXPECT_EQ(_VXArrayGetValueAtIndex(store, array, 100), 0u);

  // Growth far past the first capacity keeps every value.
  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(_VXArrayAppendValue(store, array, i), 0);
    model.push_back(i);
  }
  EXPECT_EQ(values(store, array), model);
  EXPECT_TRUE(_VXStoreValidate(store, kVXStoreValidateEverything));
  // Copied in one look-up: as many as fit, and the whole count.
  std::vector<uint32_t> copied(model.size() + 1, 0xFFFFFFFF);
  EXPECT_EQ(_VXArrayCopyValues(store, array, copied.data(), uint32_t(copied.size())), model.size());
  EXPECT_TRUE(std::equal(model.begin(), model.end(), copied.begin()));
  EXPECT_EQ(copied.back(), 0xFFFFFFFFu) << "nothing past the values is written";
  uint32_t few[3] = {};
  // Three values fit, yet the result is the whole count of 5004, from which a caller can size a
  // larger buffer.
  EXPECT_EQ(_VXArrayCopyValues(store, array, few, 3), model.size());
  EXPECT_TRUE(std::equal(few, few + 3, model.begin()));
  // Read in place: the same values, as many as the count says.
  uint32_t count = 0;
  const auto* inPlace = static_cast<const uint8_t*>(_VXArrayGetValuesNoCopy(store, array, &count));
  ASSERT_NE(inPlace, nullptr);
  ASSERT_EQ(count, model.size());
  std::vector<uint32_t> read(count);
  // Copied as bytes, so the check does not depend on how the values are aligned inside the store.
  std::memcpy(read.data(), inPlace, 4 * size_t(count));
  EXPECT_EQ(read, model);

  EXPECT_EQ(_VXArrayDispose(store, array), 0);
  EXPECT_EQ(_VXArrayGetCount(store, array), 0u);
  EXPECT_EQ(_VXArrayCopyValues(store, array, few, 3), 0u);
  // Set to 7 so that the 0 below shows the failing call cleared it.
  count = 7;
  EXPECT_EQ(_VXArrayGetValuesNoCopy(store, array, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(_VXArrayGetValuesNoCopy(nullptr, array, &count), nullptr);
  EXPECT_EQ(_VXArrayAppendValue(store, array, 1), -9499);
  EXPECT_EQ(_VXArrayDispose(store, array), -9499);
}

TEST(VXArray, EmptyArraysAndEnumerationStop) {
  StoreRef store = makeStore();
  VXArrayID empty = _VXArrayCreate(store, nullptr, 0, nullptr);
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(_VXArrayGetCount(store, empty), 0u);
  EXPECT_TRUE(values(store, empty).empty());
  // Capacity only reserves room; the count stays 0 until values are appended.
  VXArrayID roomy = _VXArrayCreateWithCapacity(store, 100, nullptr);
  EXPECT_EQ(_VXArrayGetCount(store, roomy), 0u);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(_VXArrayAppendValue(store, roomy, i * i), 0);
  std::vector<uint32_t> seen;
  _VXArrayEnumerateAllValues(store, roomy, [&](uint32_t index, uint32_t value, bool* stop) {
    EXPECT_EQ(value, index * index);
    seen.push_back(value);
    *stop = index == 3;
  });
  // Stopping takes effect after the current call: the value at index 3 is still delivered, and 16
  // is not.
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 4, 9}));
  OSStatus st = 0;
  // A null pointer is accepted above with a count of 0, but not with a count of 2.
  EXPECT_EQ(_VXArrayCreate(store, nullptr, 2, &st), 0u);
  EXPECT_EQ(st, -50);
  EXPECT_EQ(_VXArrayGetCount(store, 0), 0u);
}

}  // namespace
