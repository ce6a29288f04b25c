/*
 * Checks who owns the bytes behind a descriptor: one factory copies the caller's buffer, the other
 * takes over the data handle of an existing OVDesc. Coercing the bookmark to text yields null
 * rather than converted bytes.
 */
#include "Ostrabase/RZOrvaneEventDescriptor.h"

#include "Kelvane/KRData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr DescType kBookmark = 0x626D726B;  // 'bmrk'
constexpr DescType kText = 0x75747874;      // 'utxt'

std::string bytesOf(const RZOrvaneEventDescriptor& d) {
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d.data())), size_t(KRDataGetLength(d.data())));
}

TEST(RZOrvaneEventDescriptor, HoldsACopyOfItsBytesAndCoercesOnlyToItsType) {
  std::string source = "bookmark bytes";
  kr::Ref<const RZOrvaneEventDescriptor> d =
      RZOrvaneEventDescriptor::descriptorWithDescriptorType(kBookmark, source.data(), source.size());
  ASSERT_TRUE(d);
  // This change would show through if the descriptor had kept only the pointer.
  source[0] = 'X';
  EXPECT_EQ(bytesOf(*d), "bookmark bytes");
  EXPECT_EQ(d->descriptorType(), kBookmark);
  EXPECT_EQ(d->coerceToDescriptorType(kBookmark).get(), d.get());
  EXPECT_FALSE(d->coerceToDescriptorType(kText));
  // The null pointer overrides the length of 9: the result is an empty descriptor, not null.
  kr::Ref<const RZOrvaneEventDescriptor> empty = RZOrvaneEventDescriptor::descriptorWithDescriptorType(kText, nullptr, 9);
  ASSERT_TRUE(empty);
  EXPECT_EQ(KRDataGetLength(empty->data()), 0);
}

TEST(RZOrvaneEventDescriptor, TakesOverARawDescriptor) {
  OVDesc raw{kBookmark, KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("raw"), 3)};
  kr::Ref<const RZOrvaneEventDescriptor> d = RZOrvaneEventDescriptor::initWithOVDescNoCopy(&raw);
  ASSERT_TRUE(d);
  // The handle must be cleared, or raw and the descriptor would both claim the one reference from
  // KRDataCreate.
  EXPECT_EQ(raw.dataHandle, nullptr);
  EXPECT_EQ(bytesOf(*d), "raw");
  EXPECT_FALSE(RZOrvaneEventDescriptor::initWithOVDescNoCopy(nullptr));
}

}  // namespace
