/*
 * Checks how CPU types are ranked and turned into architecture names, both for the slices of an
 * executable and for the running machine. Fixed tables give each type's expected score and name.
 * The machine's own name cannot be fixed, so it is derived from _QBGetCPUType() and compared with
 * what the cached getter and the launch services contract return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "base/QBSliceInfo.h"
#include "launch/QBCPUType.h"
#include "settings/QBLaunchServices.h"

namespace {

using kr::Ref;
using Quaybell::makeSliceValue;

constexpr int32_t kAny = -1;

TEST(QBCPUType, ScoresAndArchitectureLists) {
  const struct {
    int32_t type;
    uint32_t score;
  } scores[] = {{0x0100000C, 1},          {0x01000007, 2},   {7, 3}, {0x01000012, 4}, {18, 5}, {12, 6},
                {0x0200000C, 0xFFFFFFFF}, {kAny, 0xFFFFFFFF}};
  for (const auto& s : scores) EXPECT_EQ(_QBScoreCPUType(s.type), s.score) << s.type;

  // Slices in the bundle unit's enumeration order.
  const std::vector<uint64_t> slices = {
      makeSliceValue(0x0100000C, 2), makeSliceValue(0x0100000C, 0), makeSliceValue(0x0200000C, 0),
      makeSliceValue(0x01000007, 8), makeSliceValue(0x01000007, 3), makeSliceValue(7, 3),
      makeSliceValue(18, 0),         makeSliceValue(0x01000012, 0), makeSliceValue(12, 6),
      makeSliceValue(12, 9),         makeSliceValue(12, 16),        makeSliceValue(12, 99),
  };
  // The names follow the scores above, not the input: 18 precedes 0x01000012 in `slices`, yet
  // ppc64 (score 4) comes before ppc (score 5). Twelve slices give ten names, since 0x0200000C and
  // one of the four type 12 slices have none; repeats stay.
  Ref<KRArrayRef> names = Quaybell::copyArchitectures(nullptr, slices);
  std::vector<std::string> got;
  for (KRIndex i = 0; i < KRArrayGetCount(names); ++i)
    got.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(names, i))));
  const std::vector<std::string> expected = {"arm64", "arm64", "x86_64", "x86_64", "i386",
                                             "ppc64", "ppc",   "armv6",  "armv7",  "armv7em"};
  EXPECT_EQ(got, expected);

  const void* values[] = {KRSTR("x86_64")};
  Ref<KRArrayRef> priority = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  // A priority list is handed back as the same object, whatever the slices are.
  EXPECT_EQ(Quaybell::copyArchitectures(priority, slices).get(), priority.get());
  EXPECT_EQ(KRArrayGetCount(Quaybell::copyArchitectures(nullptr, {})), 0);
}

}  // namespace

namespace {

TEST(QBCPUType, TheMachinesArchitectureName) {
  const struct {
    int32_t type;
    const char* name;
  } cases[] = {{0x0100000C, "arm64"}, {0x01000007, "x86_64"}, {12, "armv7"}, {7, ""}, {18, ""}, {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(Quaybell::architectureNameForCPUType(c.type), c.name) << c.type;
  // This machine's, worked out once; the settings read it through their
  // contract.
  const std::string_view expected = Quaybell::architectureNameForCPUType(_QBGetCPUType());
  EXPECT_EQ(kr::utf8(_QBGetCPUArchitecture()), expected);
  EXPECT_EQ(_QBGetCPUArchitecture(), _QBGetCPUArchitecture());
  EXPECT_EQ(Quaybell::launchServices()._QBGetCPUArchitecture(), _QBGetCPUArchitecture());
}

}  // namespace
