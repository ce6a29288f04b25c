// Launch architectures: names of slices, the valid list per host, requested
// slices a bundle serves, and when translation would help.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "LaunchTestValues.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "launch/QBLaunchArchitectures.h"

namespace {

using launchtest::stringArray;
using launchtest::stringDictionary;

// The null test stands in the loop condition, so a null array gives an empty vector; an expected
// empty list therefore matches both a null and an empty result.
std::vector<std::string> texts(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

// Everything but the slice mask and the native-execution flag stays zero, so a result can depend
// only on these two unless a test sets more.
QBBundleData bundle(QBSliceMask mask, bool native = false) {
  QBBundleData data{};
  data.base._sliceMask = mask;
  if (native) data.moreFlags = kQBBundleMoreFlagRequiresNativeExecution;
  return data;
}

using Names = std::vector<std::string>;

TEST(LaunchArchitectures, SliceNamesGiveEveryARMv7SubtypeOneName) {
  // Four of the eight slices are ARMv7 subtypes, and each contributes its own "armv7" to the
  // result instead of being merged into one.
  const QBBundleData data = bundle(kQBSliceMaskARMV7 | kQBSliceMaskARMV7S | kQBSliceMaskARMV7K | kQBSliceMaskARMV7EM |
                                   kQBSliceMaskARMV6 | kQBSliceMaskX86_64 | kQBSliceMaskARM64 | kQBSliceMaskPPC);
  // The adopted temporary lives to the end of this statement, long enough for texts to copy the
  // strings out before the array is released.
  Names names = texts(kr::adopt(launchCopyArchitecturesOfBundle(&data, nullptr)).get());
  // Names of equal preference (the 32-bit ARM ones) come in no particular order.
  ASSERT_EQ(names.size(), 8u);
  // Only the tail is sorted, so the order of the first three names is still checked as returned.
  // The size assertion above keeps begin() + 3 inside the vector.
  std::sort(names.begin() + 3, names.end());
  EXPECT_EQ(names, (Names{"arm64", "x86_64", "ppc", "armv6", "armv7", "armv7", "armv7", "armv7"}));
  // The slice value carries the CPU type in its low 32 bits and the subtype in the high ones. ARM
  // with subtype 13 has no name and yields an empty string.
  EXPECT_EQ(launchArchitectureNameForSlice(uint64_t(kQBCPUTypeARM) | (13ull << 32)), "");
  const kr::Ref<KRArrayRef> priority = stringArray({"x86_64", "arm64"});
  // Given a priority list, the function hands back that very array, compared here by pointer,
  // although the mask holds eight slices and the list two names.
  EXPECT_EQ(kr::adopt(launchCopyArchitecturesOfBundle(&data, priority.get())).get(), priority.get());
  // This counts slices, not distinct names: the four ARMv7 subtypes add four, which makes 8.
  EXPECT_EQ(numberOfArchitecturesInBundle(&data), 8);
}

TEST(LaunchArchitectures, ValidNamesPerHost) {
  const kr::Ref<KRArrayRef> all = stringArray({"arm64", "x86_64", "i386", "ppc", "ppc64", "armv7", "armv6"});
  const QBVersionNumber system = _QBMakeVersionNumber(14, 0, 0);
  struct Case {
    const char* name;
    int32_t host;
    bool native;
    Names expected;
  };
  // The rows pick names from the same full list, so each shows which names the host keeps and in
  // which order. Native-only takes x86_64 away from an arm64 host, and a host outside the known
  // ones keeps nothing.
  const Case cases[] = {
      {"arm64", kQBCPUTypeARM64, false, {"arm64", "x86_64"}},
      {"arm64, native only", kQBCPUTypeARM64, true, {"arm64"}},
      {"x86_64", kQBCPUTypeX86_64, false, {"x86_64", "i386"}},
      {"arm", kQBCPUTypeARM, false, {"armv7", "armv6"}},
      {"another host", kQBCPUTypeX86, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(kr::adopt(_QBLaunchArchitecturesValidForHost(all.get(), c.host, c.native, nullptr, system)).get()),
              c.expected);
  }
  // A minimum version above the running system removes even the only name.
  const kr::Ref<KRDictionaryRef> minimums = stringDictionary({{"x86_64", "15.1"}, {"i386", "13"}});
  // The system is 14.0.0 and x86_64 asks for 15.1, so the single candidate goes and the list is
  // empty rather than falling back to it.
  EXPECT_EQ(texts(kr::adopt(_QBLaunchArchitecturesValidForHost(stringArray({"x86_64"}).get(), kQBCPUTypeX86_64, false,
                                                               minimums.get(), system))
                      .get()),
            Names{});
  // The x86_64 host first narrows the seven names to x86_64 and i386; then 15.1 removes x86_64,
  // while 13 is not above 14.0.0 and i386 stays.
  EXPECT_EQ(texts(kr::adopt(_QBLaunchArchitecturesValidForHost(all.get(), kQBCPUTypeX86_64, false, minimums.get(),
                                                               system))
                      .get()),
            Names{"i386"});
}

// Builds a request list from pairs of CPU type and subtype. Each slice info is a temporary that
// ends with its statement, so the array has to keep a reference of its own.
kr::Ref<KRArrayRef> slices(std::initializer_list<std::pair<int32_t, int32_t>> pairs) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (auto [t, s] : pairs) KRArrayAppendValue(a.get(), QBSliceInfo::initWithTypeSubtype(t, s).get());
  return a;
}

TEST(LaunchArchitectures, RequestedSlicesAndTranslation) {
  const QBBundleData universal = bundle(kQBSliceMaskX86_64 | kQBSliceMaskARM64);
  const QBBundleData nativeUniversal = bundle(kQBSliceMaskX86_64 | kQBSliceMaskARM64, true);
  const QBBundleData intelOnly = bundle(kQBSliceMaskX86_64);
  const QBBundleData armOnly = bundle(kQBSliceMaskARM64);
  const kr::Ref<KRArrayRef> x86 = slices({{kQBCPUTypeX86_64, kQBCPUSubtypeAny}});
  // Two identical wildcard requests, used below to show that duplicates collapse into one.
  const kr::Ref<KRArrayRef> any = slices({{kQBCPUTypeAny, kQBCPUSubtypeAny}, {kQBCPUTypeAny, kQBCPUSubtypeAny}});

  // On an arm64 host an x86_64 request is served by the x86_64 slice, as long as the bundle does
  // not require native execution.
  EXPECT_EQ(KRArrayGetCount(kr::adopt(filterRequestedArchitecturesForBundleData(&universal, x86.get(), kQBCPUTypeARM64)).get()), 1);
  EXPECT_EQ(KRArrayGetCount(kr::adopt(filterRequestedArchitecturesForBundleData(&nativeUniversal, x86.get(), kQBCPUTypeARM64)).get()), 0);
  // The native requirement does not matter here, since x86_64 is the host's own architecture.
  EXPECT_EQ(KRArrayGetCount(kr::adopt(filterRequestedArchitecturesForBundleData(&nativeUniversal, x86.get(), kQBCPUTypeX86_64)).get()), 1);
  // Equal requests count once.
  EXPECT_EQ(KRArrayGetCount(kr::adopt(filterRequestedArchitecturesForBundleData(&universal, any.get(), kQBCPUTypeARM64)).get()), 1);
  EXPECT_EQ(KRArrayGetCount(kr::adopt(filterRequestedArchitecturesForBundleData(&armOnly, x86.get(), kQBCPUTypeARM64)).get()), 0);

  // Translation cannot help a bundle that has no x86_64 slice to translate.
  EXPECT_FALSE(requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(&armOnly, x86.get(), kQBCPUTypeARM64, false));
  EXPECT_TRUE(requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(&intelOnly, x86.get(), kQBCPUTypeARM64, false));
  // Same bundle, request and host as the line before; the last argument alone turns the answer to
  // false.
  EXPECT_FALSE(requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(&intelOnly, x86.get(), kQBCPUTypeARM64, true));
  // An x86_64 host runs the slice directly, so installing translation would change nothing.
  EXPECT_FALSE(requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(&intelOnly, x86.get(), kQBCPUTypeX86_64, false));
  EXPECT_FALSE(requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(&nativeUniversal, x86.get(), kQBCPUTypeARM64, false));
  // A shell script has no slices to match, hence the empty mask. The script flag alone brings the
  // answer to true, here even for a 32-bit ARM host.
  QBBundleData script = bundle(0);
  script._bundleFlags = kQBBundleFlagExecutableIsShellScript;
  EXPECT_TRUE(requestedArchitectureWouldBeSupportedIfTovarinWereInstalled(&script, x86.get(), kQBCPUTypeARM, false));

  // Of the three bundles only the one without an arm64 slice would gain; the universal one already
  // has a slice that needs no translation.
  EXPECT_TRUE(applicationWouldBeSupportedIfTovarinWereInstalled(&intelOnly));
  EXPECT_FALSE(applicationWouldBeSupportedIfTovarinWereInstalled(&universal));
  EXPECT_FALSE(applicationWouldBeSupportedIfTovarinWereInstalled(&armOnly));
}

TEST(LaunchArchitectures, SliceInfosOfNamesInOrderOnce) {
  // Four names give two infos: the unknown name is skipped and the second arm64 is dropped, while
  // the order of first appearance is kept.
  const kr::Ref<KRArrayRef> made =
      kr::adopt(arrayOfSliceInfosFromQBCPUTypeStrings(stringArray({"arm64", "nonsense", "x86_64", "arm64"}).get()));
  // An assertion rather than an expectation, because the lines below read index 1.
  ASSERT_EQ(KRArrayGetCount(made.get()), 2);
  EXPECT_EQ(static_cast<const QBSliceInfo*>(KRArrayGetValueAtIndex(made.get(), 0))->type(), kQBCPUTypeARM64);
  EXPECT_EQ(static_cast<const QBSliceInfo*>(KRArrayGetValueAtIndex(made.get(), 1))->type(), kQBCPUTypeX86_64);
}

}  // namespace
