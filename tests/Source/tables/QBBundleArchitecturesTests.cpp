// The ordering of CPU types and the architectures of a bundle: from its
// slices in order of preference, or its Info dictionary's priority list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "PlistTestSupport.h"
#include "ScratchDatabase.h"
#include "base/QBSliceInfo.h"
#include "tables/QBBundleArchitectures.h"

namespace {

using kr::Ref;
using Quaybell::makeSliceValue;

// Checks how CPU types are ranked and how a bundle's architecture list is made from that ranking.
// The first test feeds slice values straight to copyArchitectures. The second stores bundle
// records in a scratch database and reads them back through _QBBundleCopyArchitecturesAvailable,
// where a flagged priority list wins over the slice mask. The last one ties the machine's own
// architecture name to its CPU type.
constexpr int32_t kAny = -1;

std::vector<std::string> names(KRArrayRef list) {
  std::vector<std::string> got;
  // A null list gives an empty vector, just as an empty list does, so a test that must tell them
  // apart has to check the pointer itself.
  for (KRIndex i = 0; list && i < KRArrayGetCount(list); ++i)
    got.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(list, i))));
  return got;
}

TEST(BundleArchitectures, ScoresAndArchitectureLists) {
  const struct {
    int32_t type;
    uint32_t score;
  } scores[] = {{0x0100000C, 1},          {0x01000007, 2},   {7, 3}, {0x01000012, 4}, {18, 5}, {12, 6},
                {0x0200000C, 0xFFFFFFFF}, {kAny, 0xFFFFFFFF}};
  // A lower score is preferred. Types without a rank, kAny among them, get the largest unsigned
  // value and so compare after every ranked type.
  for (const auto& s : scores) EXPECT_EQ(_QBScoreCPUType(s.type), s.score) << s.type;

  // Slices in the bundle unit's enumeration order.
  const std::vector<uint64_t> slices = {
      makeSliceValue(0x0100000C, 2), makeSliceValue(0x0100000C, 0), makeSliceValue(0x0200000C, 0),
      makeSliceValue(0x01000007, 8), makeSliceValue(0x01000007, 3), makeSliceValue(7, 3),
      makeSliceValue(18, 0),         makeSliceValue(0x01000012, 0), makeSliceValue(12, 6),
      makeSliceValue(12, 9),         makeSliceValue(12, 16),        makeSliceValue(12, 99),
  };
  // Type 18 comes before 0x01000012 in the input but after it here, because their scores are 5 and
  // 4. Slices of one type keep their input order and are not merged, hence arm64 twice. Two of the
  // twelve slices have no name and drop out: type 0x0200000C, and type 12 with subtype 99.
  const std::vector<std::string> expected = {"arm64", "arm64", "x86_64", "x86_64", "i386",
                                             "ppc64", "ppc",   "armv6",  "armv7",  "armv7em"};
  EXPECT_EQ(names(Quaybell::copyArchitectures(nullptr, slices).get()), expected);

  const void* values[] = {KRSTR("x86_64")};
  Ref<KRArrayRef> priority = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  // With a priority list the slices are not consulted, and the very same array object comes back
  // rather than an equal copy.
  EXPECT_EQ(Quaybell::copyArchitectures(priority, slices).get(), priority.get());
  EXPECT_EQ(KRArrayGetCount(Quaybell::copyArchitectures(nullptr, {})), 0);
}

TEST(BundleArchitectures, ABundlesListComesFromItsPriorityListElseFromItsSlices) {
  tablestest::ScratchDatabase db;
  // Each call adds one unit, so the table of cases below fills the database while it is being
  // built. The flag is separate from the dictionary so that a list can be present without being
  // announced.
  const auto addBundle = [&](QBSliceMask mask, const char* info, bool flagged) {
    QBBundleData record{};
    record.base._sliceMask = mask;
    if (info) record.base.infoDictionary = _QBPlistAdd(db, plisttest::dictionary(info).get());
    if (flagged) record._plistContentFlags = kQBPlistContentHasExecutableArchitectures;
    return db.addUnit(db.schema().bundleTable, record);
  };
  const QBSliceMask mask = kQBSliceMaskI386 | kQBSliceMaskX86_64 | kQBSliceMaskARM64E | kQBSliceMaskARMV7;
  const std::vector<std::string> bySlices = {"arm64", "x86_64", "i386", "armv7"};
  const struct {
    const char* name;
    QBBundleID unit;
    std::vector<std::string> expected;
  } cases[] = {
      {"slices alone", addBundle(mask, nullptr, false), bySlices},
      {"a priority list", addBundle(mask, "{ QBArchitecturePriority = (i386, x86_64); }", true), {"i386", "x86_64"}},
      {"a list the flags do not announce", addBundle(mask, "{ QBArchitecturePriority = (i386); }", false), bySlices},
      {"a list of another type is ignored", addBundle(mask, "{ QBArchitecturePriority = i386; }", true), bySlices},
      {"no slices", addBundle(0, nullptr, false), {}},
  };
  for (const auto& c : cases) {
    Ref<KRArrayRef> list = kr::adopt(_QBBundleCopyArchitecturesAvailable(db, c.unit));
    // No slices must still give a list, though an empty one; null is kept for the failures checked
    // after the loop.
    ASSERT_TRUE(list) << c.name;
    EXPECT_EQ(names(list.get()), c.expected) << c.name;
  }
  EXPECT_EQ(_QBBundleCopyArchitecturesAvailable(db, 0), nullptr);
  EXPECT_EQ(_QBBundleCopyArchitecturesAvailable(nullptr, cases[0].unit), nullptr);
  EXPECT_EQ(_QBBundleCopyArchitecturesAvailable(db, cases[0].unit + 400), nullptr) << "a missing unit";
  EXPECT_EQ(_QBBundleCopyArchitectures_Common(nullptr, nullptr), nullptr);
}

// The machine's architecture name from its CPU type, worked out once.
TEST(BundleArchitectures, TheMachinesArchitectureName) {
  // Types 7 and 18 have no name here, although slices of those types are named i386 and ppc in a
  // bundle's list.
  const struct {
    int32_t type;
    const char* name;
  } cases[] = {{0x0100000C, "arm64"}, {0x01000007, "x86_64"}, {12, "armv7"}, {7, ""}, {18, ""}, {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(Quaybell::architectureNameForCPUType(c.type), c.name) << c.type;
  // The expected name is derived from the running machine's type, so the test holds on any host.
  const std::string_view expected = Quaybell::architectureNameForCPUType(_QBGetCPUType());
  EXPECT_EQ(kr::utf8(_QBGetCPUArchitecture()), expected);
  // This compares the references, not the text: both calls must return the same string object.
  EXPECT_EQ(_QBGetCPUArchitecture(), _QBGetCPUArchitecture());
}

}  // namespace
