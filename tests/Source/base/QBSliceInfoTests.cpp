/*
 * These tests fix how a CPU type and subtype travel together as one slice: looked up by
 * architecture name, packed into a 64-bit value, hashed, described, archived and compared with a
 * request. A second group covers what a machine can run, first from facts the test supplies and
 * then from the machine the test is running on. Tables drive most cases, with a trace that names
 * the failing row. The last tests check platform and product name suffixes and the mapping from
 * machine names to CPU types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseTestSupport.h"
#include "Support/GoldenFile.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "base/QBPlatformQueries.h"
#include "base/QBSliceInfo.h"

namespace {

using kr::Ref;
using Quaybell::makeSliceValue;

// Wildcard for a type or a subtype. In a packed slice value it fills its 32-bit half with ones.
constexpr int32_t kAny = -1;

// Matching is exact and case-sensitive: "ARM64" and "arm64e" find nothing although "arm64" does. A
// known name gives a type with a wildcard subtype, so the name alone does not pin the subtype.
TEST(QBSliceInfo, ArchitectureNames) {
  const struct {
    const char* name;
    bool known;
    int32_t type;
  } cases[] = {
      {"i386", true, 7},   {"x86_64", true, 0x01000007}, {"any", true, kAny},
      {"armv6", true, 12}, {"armv7", true, 12},          {"arm64", true, 0x0100000C},
      {"ARM64", false, 0}, {"arm64e", false, 0},         {"x86_64h", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QBSliceInfo* slice = QBSliceInfoForCPUTypeString(kr::makeString(c.name));
    if (!c.known) {
      EXPECT_EQ(slice, nullptr);
      continue;
    }
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->type(), c.type);
    EXPECT_EQ(slice->subtype(), kAny);
  }
  // Both names give type 12 with a wildcard subtype, so the two slices compare equal and the name
  // cannot be recovered from the slice.
  EXPECT_TRUE(KREqual(QBSliceInfoForCPUTypeString(KRSTR("armv6")), QBSliceInfoForCPUTypeString(KRSTR("armv7"))));
  EXPECT_EQ(QBSliceInfoForCPUTypeString(nullptr), nullptr);
}

// The slice is built once from its two numbers and once from the packed value, and both ways must
// agree. The subtype sits in the high 32 bits and the type in the low 32, so (7, 3) packs to
// 0x0000000300000007.
TEST(QBSliceInfo, ValueEqualityHashAndDescription) {
  Ref<const QBSliceInfo> a = QBSliceInfo::initWithTypeSubtype(7, 3);
  Ref<const QBSliceInfo> b = QBSliceInfo::initWithSliceDescData(makeSliceValue(7, 3));
  Ref<const QBSliceInfo> c = QBSliceInfo::initWithTypeSubtype(7, 4);
  EXPECT_EQ(a->sliceValue(), 0x0000000300000007ull);
  EXPECT_TRUE(KREqual(a, b));
  EXPECT_FALSE(KREqual(a, c));
  // The error's code equals the slice's type, yet an object of another class must compare unequal.
  EXPECT_FALSE(KREqual(a, RZError::errorWithDomain(RZPOSIXErrorDomain, 7)));
  EXPECT_EQ(KRHash(a), KRHash(b));

  // Expected hashes come from 32-bit arithmetic: the type shifted left by 8, its low byte put in
  // the gap, then XOR with the subtype. For (7, 3) that is 0x707 ^ 3 = 0x704. For 0x0100000C the
  // top byte is shifted out, leaving 0xC0C, and a subtype of -1 inverts it to 0xFFFFF3F3, which is
  // sign-extended when widened. Two wildcards give 0.
  const struct {
    int32_t type, subtype;
    KRHashCode hash;
  } hashes[] = {
      {7, 3, static_cast<KRHashCode>((7 << 8 | 7) ^ 3)},
      {0x0100000C, -1,
       static_cast<KRHashCode>(static_cast<int64_t>(static_cast<int32_t>(~((0x0100000Cu << 8) | 0x0C))))},
      {kAny, kAny,
       static_cast<KRHashCode>(static_cast<int64_t>(static_cast<int32_t>(((0xFFFFFFFFu << 8) | 0xFF) ^ 0xFFFFFFFFu)))},
  };
  for (const auto& h : hashes) EXPECT_EQ(KRHash(QBSliceInfo::initWithTypeSubtype(h.type, h.subtype)), h.hash);

  Ref<KRStringRef> description = kr::adopt(KRCopyDescription(a));
  // The description holds the object's address, which differs from run to run, so it is replaced
  // by a fixed mark before comparing.
  const qbtest::Normaliser addresses = qbtest::Normaliser().addresses();
  EXPECT_EQ(addresses(kr::utf8(description)), "<QBSliceInfo@<ADDR>: t=0x7 s=0x3>");
  // Zero is printed without the 0x prefix that other numbers get.
  Ref<KRStringRef> zero = kr::adopt(KRCopyDescription(QBSliceInfo::initWithTypeSubtype(0x0100000C, 0)));
  EXPECT_EQ(addresses(kr::utf8(zero)), "<QBSliceInfo@<ADDR>: t=0x100000c s=0>");
}

// The keyed values of the archive's one RZObject entry (mutable, so that a
// test can change them and write the archive again).
KRMutableDictionaryRef sliceKeys(KRPropertyListRef archive) {
  // The returned dictionary belongs to the archive and is not retained here, so it is usable only
  // while the caller keeps the archive.
  auto objects = static_cast<KRArrayRef>(KRDictionaryGetValue(rz::handle<KRDictionaryRef>(archive), KRSTR("$objects")));
  for (KRIndex i = 0; objects && i < KRArrayGetCount(objects); ++i) {
    const void* entry = KRArrayGetValueAtIndex(objects, i);
    // Entries can be of other types, so the type is checked before the cast. Dictionaries without
    // "$keys" are passed over as well, and the first one that has it is returned.
    if (KRGetTypeID(entry) != KRDictionaryGetTypeID()) continue;
    if (const void* keys = KRDictionaryGetValue(static_cast<KRDictionaryRef>(entry), KRSTR("$keys")))
      return static_cast<KRMutableDictionaryRef>(const_cast<void*>(keys));
  }
  return nullptr;
}

// A missing number reads as 0, which differs from both values the archive test expects, so a lost
// key still fails there.
int64_t int64Value(const void* number) {
  int64_t v = 0;
  if (number) KRNumberGetValue(static_cast<KRNumberRef>(number), kKRNumberSInt64Type, &v);
  return v;
}

TEST(QBSliceInfo, ArchivesAsSignExtendedIntegers) {
  Ref<const QBSliceInfo> slice = QBSliceInfo::initWithTypeSubtype(0x0100000C, -1);
  Ref<const RZError> error;
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(slice, true, &error);
  ASSERT_TRUE(data);
  // Mutable containers are asked for because the test later replaces a value through sliceKeys,
  // which casts constness away.
  Ref<KRPropertyListRef> archive = kr::adopt(
      KRPropertyListCreateWithData(nullptr, data, kKRPropertyListMutableContainersAndLeaves, nullptr, nullptr));
  ASSERT_TRUE(archive);
  KRMutableDictionaryRef keys = sliceKeys(archive);
  ASSERT_TRUE(keys);
  // 16777228 is 0x0100000C in decimal. The subtype must come back as -1 and not 4294967295, which
  // shows that it was stored as a signed number.
  EXPECT_EQ(int64Value(KRDictionaryGetValue(keys, KRSTR("type"))), 16777228);
  EXPECT_EQ(int64Value(KRDictionaryGetValue(keys, KRSTR("subtype"))), -1);

  Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(QBSliceInfo::staticClass(), data, &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back, slice));

  // Decoding keeps the low 32 bits of each value.
  const int64_t wide = 0x100000007LL;
  Ref<KRNumberRef> wideNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &wide));
  // The dictionary is part of the archive's own tree, so this change is in the data written next.
  // 0x100000007 has bit 32 set above a low half of 7, and the decoded type must be 7.
  KRDictionarySetValue(keys, KRSTR("type"), wideNumber.get());
  Ref<KRDataRef> changed =
      kr::adopt(KRPropertyListCreateData(nullptr, archive, kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  ASSERT_TRUE(changed);
  Ref<const kr::Object> narrowed =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBSliceInfo::staticClass(), changed, &error);
  ASSERT_TRUE(narrowed);
  const QBSliceInfo* n = rz::cast<QBSliceInfo>(narrowed.get());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type(), 7);
  EXPECT_EQ(n->subtype(), -1);
}

// A request of two wildcards takes any slice, and a type with a wildcard subtype takes slices of
// that type. A wildcard type with a definite subtype is no wildcard at all: (any, 3) matches the
// identical value but not (0x01000007, 3).
TEST(QBSliceInfo, RequestsMatchSlices) {
  const uint64_t anyAny = makeSliceValue(kAny, kAny);
  const struct {
    uint64_t request, slice;
    bool matches;
  } cases[] = {
      {anyAny, makeSliceValue(0x0100000C, 2), true},
      {anyAny, makeSliceValue(7, 3), true},
      {makeSliceValue(0x0100000C, kAny), makeSliceValue(0x0100000C, 2), true},
      {makeSliceValue(0x0100000C, kAny), makeSliceValue(0x01000007, 3), false},
      {makeSliceValue(kAny, 3), makeSliceValue(kAny, 3), true},
      {makeSliceValue(kAny, 3), makeSliceValue(0x01000007, 3), false},
      {makeSliceValue(kAny, 3), makeSliceValue(kAny, 4), false},
      {makeSliceValue(0x01000007, 8), makeSliceValue(0x01000007, 8), true},
      {makeSliceValue(0x01000007, 8), makeSliceValue(0x01000007, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.request << " " << c.slice);
    EXPECT_EQ(QBSliceRequestMatchesSlice(c.request, c.slice), c.matches);
  }
}

// The machine is passed in as plain facts, so rules for both processor families are checked on
// whichever host runs the test. High subtype bits are masked first: 0x80000003 counts as 3. The
// casts are needed because such constants do not fit int32_t and would be rejected as narrowing
// inside braces.
TEST(QBSliceInfo, RunnableRules) {
  const Quaybell::MachineFacts intel = {0x01000007, false, false};
  const Quaybell::MachineFacts intelHaswell = {0x01000007, false, true};
  const Quaybell::MachineFacts arm = {0x0100000C, false, false};
  const Quaybell::MachineFacts armTranslating = {0x0100000C, true, false};
  const struct {
    const char* what;
    Quaybell::MachineFacts machine;
    int32_t type, subtype;
    bool runnable;
  } cases[] = {
      {"x86-64 all, capability bits masked", intel, 0x01000007, static_cast<int32_t>(0x80000003), true},
      {"x86-64 subtype 0", intel, 0x01000007, 0, false},
      {"x86-64 any", intel, 0x01000007, kAny, true},
      {"haswell without avx2", intel, 0x01000007, 8, false},
      {"haswell with avx2", intelHaswell, 0x01000007, 8, true},
      {"arm64e with capability bits on arm", arm, 0x0100000C, static_cast<int32_t>(0x80000002), true},
      {"arm64 all on arm", arm, 0x0100000C, 0, true},
      {"arm64 any on arm", arm, 0x0100000C, kAny, true},
      {"arm64 subtype 1 on arm", arm, 0x0100000C, 1, false},
      {"arm64 on intel", intel, 0x0100000C, 0, false},
      {"arm64e on intel", intelHaswell, 0x0100000C, static_cast<int32_t>(0x80000002), false},
      {"x86-64 on arm without translation", arm, 0x01000007, 3, false},
      {"x86-64 on arm with translation", armTranslating, 0x01000007, 3, true},
      {"32-bit arm", arm, 12, 9, false},
      {"32-bit x86", intel, 7, 3, false},
      {"any with any", intel, kAny, kAny, true},
      {"any with a subtype", intel, kAny, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quaybell::isCPUTypeSubtypeRunnable(c.machine, c.type, c.subtype), c.runnable);
  }
}

TEST(QBSliceInfo, ThisMachineRunsItsOwnType) {
  const int32_t machine = _QBGetCPUType();
  // A second call must give the same answer as the first.
  EXPECT_EQ(_QBGetCPUType(), machine);
  EXPECT_FALSE(_QB_yix_is_current_process_translated());
  EXPECT_FALSE(_QB_yix_is_translation_available());
  EXPECT_FALSE(_QBIsCPUTypeSubtypeRunnable(12, 9));
  EXPECT_TRUE(_QBIsCPUTypeSubtypeRunnable(kAny, kAny));
#if defined(__x86_64__)
  EXPECT_EQ(machine, 0x01000007);
  EXPECT_TRUE(_QBIsCPUTypeSubtypeRunnable(0x01000007, 3));
  EXPECT_FALSE(_QBIsCPUTypeSubtypeRunnable(0x0100000C, 0));
  // Subtype 8 depends on the processor, so the expectation is taken from the host instead of being
  // fixed.
  EXPECT_EQ(_QBIsCPUTypeSubtypeRunnable(0x01000007, 8), _QBPlatformSupportsHaswell());
#elif defined(__aarch64__)
  EXPECT_EQ(machine, 0x0100000C);
  EXPECT_TRUE(_QBIsCPUTypeSubtypeRunnable(0x0100000C, 0));
#endif
}

// A classic suffix is recognised by how it begins, with case respected: "brannowish" gives
// "brannow", while "bran" is too short and gives nothing. An unset value is treated like an empty
// one.
TEST(QBSliceInfo, Suffixes) {
  EXPECT_EQ(kr::utf8(_QBGetPlatformNameSuffix()), "-haldenos");
  const struct {
    const char* value;  // null: unset
    const char* product;
  } cases[] = {
      {nullptr, ""},          {"brannow", "brannow"},  {"brannowish", "brannow"},
      {"quistel", "quistel"}, {"quistel2", "quistel"}, {"bran", ""},
      {"tarrel", ""},         {"Brannow", ""},         {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(Quaybell::productNameForClassicSuffix(c.value), c.product);
  }
  EXPECT_EQ(Quaybell::productNameSuffix(""), "~");
  EXPECT_EQ(Quaybell::productNameSuffix("quistel"), "~quistel");
  // "tarrel" is not recognised as a classic suffix, but as a product name it maps to "~brannow".
  EXPECT_EQ(Quaybell::productNameSuffix("tarrel"), "~brannow");
  // The expectation is worked out from the environment, so the test holds whether or not
  // CLASSIC_SUFFIX is set.
  const std::string expected =
      Quaybell::productNameSuffix(Quaybell::productNameForClassicSuffix(getenv("CLASSIC_SUFFIX")));
  EXPECT_EQ(kr::utf8(_QBGetProductNameSuffix()), expected);
  // This compares references and not text, so repeated calls must return the same string object.
  EXPECT_EQ(_QBGetProductNameSuffix(), _QBGetProductNameSuffix());
}

// Two steps are checked apart. The name "x86_64" first gives 7, and the second step turns 7 into
// 0x01000007, or into 0x0100000C when the process is translated. Unknown names give 0, which stays
// 0.
TEST(QBPlatformQueries, CPUTypeOfMachineNamesAndTheTranslatedRule) {
  const struct {
    const char* machine;
    int32_t reported;
  } names[] = {
      {"x86_64", 7}, {"aarch64", 0x0100000C}, {"arm64", 0x0100000C}, {"armv7l", 12}, {"ppc64le", 0x01000012},
      {"ppc", 18},   {"riscv64", 0},          {"i686", 0},
  };
  for (const auto& n : names) EXPECT_EQ(Quaybell::platform::cpuTypeForMachineName(n.machine), n.reported) << n.machine;
  EXPECT_EQ(Quaybell::platform::cpuTypeForMachine(false, 7), 0x01000007);
  EXPECT_EQ(Quaybell::platform::cpuTypeForMachine(true, 7), 0x0100000C);
  EXPECT_EQ(Quaybell::platform::cpuTypeForMachine(false, 0x0100000C), 0x0100000C);
  EXPECT_EQ(Quaybell::platform::cpuTypeForMachine(false, 0), 0);
}

}  // namespace
