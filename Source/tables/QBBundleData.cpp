// The bundle unit's accessors, class names, slice mask and flag dump writers.
#include "Quaybell/tables/QBBundleData.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/tables/QBDumpWriter.h"

namespace {

// One row per slice: the mask bit that stands for it in a bundle's slice mask, its dump name, and
// the two CPU numbers that sliceValue packs into one 64-bit value.
struct SliceRow {
  QBSliceMask mask;
  const char* name;
  uint32_t cpuType;
  uint32_t cpuSubtype;
};

// In enumeration order.
constexpr std::array<SliceRow, 16> kSlices = {{
    {kQBSliceMaskARM64E, "arm64e", 0x0100000C, 2},
    {kQBSliceMaskARM64, "arm64", 0x0100000C, 0},
    {kQBSliceMaskARM64_32, "arm64_32", 0x0200000C, 0},
    {kQBSliceMaskARM64_32V8, "arm64_32v8", 0x0200000C, 1},
    {kQBSliceMaskX86_64H, "x86_64h", 0x01000007, 8},
    {kQBSliceMaskX86_64, "x86_64", 0x01000007, 3},
    {kQBSliceMaskI386, "i386", 7, 3},
    {kQBSliceMaskPPC, "ppc", 18, 0},
    {kQBSliceMaskPPC64, "ppc64", 0x01000012, 0},
    {kQBSliceMaskARMV6, "armv6", 12, 6},
    {kQBSliceMaskARMV7, "armv7", 12, 9},
    {kQBSliceMaskARMV7F, "armv7f", 12, 10},
    {kQBSliceMaskARMV7S, "armv7s", 12, 11},
    {kQBSliceMaskARMV7K, "armv7k", 12, 12},
    {kQBSliceMaskARMV7M, "armv7m", 12, 15},
    {kQBSliceMaskARMV7EM, "armv7em", 12, 16},
}};

// The rows by bit position (bit i: the row whose mask is 1 << i).
constexpr std::array<SliceRow, 16> kSlicesByBit = [] {
  // Indexing by the count of trailing zeros needs a mask with exactly one bit set. A bit position
  // of 16 or more would index past the array, which constant evaluation rejects at build time.
  std::array<SliceRow, 16> byBit{};
  for (const SliceRow& row : kSlices) byBit[size_t(std::countr_zero(unsigned(row.mask)))] = row;
  return byBit;
}();

// Subtype in the high 32 bits, type in the low 32: arm64e, with type 0x0100000C and subtype 2,
// becomes 0x000000020100000C. The subtype is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
constexpr uint64_t sliceValue(const SliceRow& row) { return uint64_t(row.cpuSubtype) << 32 | row.cpuType; }

// Indexed directly by the class value, so the order of the names must follow the enumeration.
constexpr std::array<const char*, 17> kClassNames = {
    "kQBBundleClassNull",
    "kQBBundleClassGeneric",
    "kQBBundleClassApplication",
    "kQBBundleClassFramework",
    "kQBBundleClassQZImporter",
    "kQBBundleClassTaskloomAction",
    "kQBBundleClassDashboardWidget",
    "kQBBundleClassZYGenerator",
    "kQBBundleClassSystemLibrary",
    "kQBBundleClassPrefPane",
    "kQBBundleClassCannedSearch",
    "kQBBundleClassPellmark",
    "kQBBundleClassDWQService",
    "kQBBundleClassVPNPlugin",
    "kQBBundleClassSystemPlaceholder",
    "kQBBundleClassDriverOrSystemExtension",
    "kQBBundleClassRemotePlaceholder",
};

constexpr std::array<Quaybell::DumpWriter::FlagName, 6> kBaseFlags = {{
    {kQBBundleBaseFlagOrvaneInternal, "orvane-internal", 0x0000FF},
    {kQBBundleBaseFlagRequiresObjCGarbageCollection, "requires-garbage-collection", 0xFF0000},
    {kQBBundleBaseFlagBuiltWithTSan, "built-with-tsan", std::nullopt},
    {kQBBundleBaseFlagIsLinkEnabled, "link-enabled", std::nullopt},
    {kQBBundleBaseFlagIsSecuredSystemContent, "secured-system-content", 0x8000FF},
    {kQBBundleBaseFlagRedactible, "redactible", 0xFF00FF},
}};

}  // namespace

int32_t _QBBundleDataGetModTime(const QBBundleData* data) { return data->_mtime; }
void _QBBundleDataSetModTime(QBBundleData* data, int32_t time) { data->_mtime = time; }
int32_t _QBBundleDataGetRegTime(const QBBundleData* data) { return data->base.registrationTime; }
void _QBBundleDataSetRegTime(QBBundleData* data, int32_t time) { data->base.registrationTime = time; }
int32_t _QBBundleDataGetExecutableModTime(const QBBundleData* data) { return data ? data->_executablemtime : 0; }
void _QBBundleDataSetExecutableModTime(QBBundleData* data, int32_t time) {
  if (data) data->_executablemtime = time;
}

// The caller owns the result on both paths: the constant name is retained and the made string is
// leaked to it. A value past the table is shown in hex, so 17 gives "0x11".
KRStringRef _QBBundleClassGetName(QBBundleClass bundleClass) {
  if (bundleClass < kClassNames.size()) return KRStringRef(KRRetain(kr::constantString(kClassNames[bundleClass])));
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx32, bundleClass);
  return kr::makeString(text).leak();
}

// Visits the slices in kSlices order, not bit order, and ends as soon as the block sets stop. Bits
// without a row are passed over, and an empty mask never calls the block.
void _QBEnumerateSliceMask(QBSliceMask mask, VXBlock<void(uint64_t slice, bool* stop)> block) {
  bool stop = false;
  for (const SliceRow& row : kSlices) {
    if (!(mask & row.mask)) continue;
    block(sliceValue(row), &stop);
    if (stop) return;
  }
}

// Any slice that matches answers the same, so the set bits are tried in bit
// order, each once.
Boolean _QBBaseBundleHasSlice(const QBBundleBaseData* baseData, uint64_t requestedSlice) {
  // Clearing the lowest set bit each round steps through the mask: 0b1010 tries bit 1, then bit 3,
  // then ends at zero.
  for (unsigned mask = baseData->_sliceMask; mask; mask &= mask - 1)
    if (QBSliceRequestMatchesSlice(requestedSlice, sliceValue(kSlicesByBit[size_t(std::countr_zero(mask))])))
      return true;
  return false;
}

void _QBSliceMaskWriteDescription(Quaybell::DumpWriter& writer, QBSliceMask mask) {
  writer.beginFlags(KRSTR("slices"), mask);
  for (const SliceRow& row : kSlicesByBit) writer.flag(row.mask, kr::constantString(row.name));
  writer.endFlags();
}

void _QBBundleBaseFlagsWriteDescription(Quaybell::DumpWriter& writer, QBBundleBaseFlags flags) {
  writer.beginBitfieldFlags(KRSTR("base flags"));
  // A bit-field group has no overall value, so each flag is handed over as 0 or 1 rather than as
  // its mask.
  for (const Quaybell::DumpWriter::FlagName& row : kBaseFlags)
    writer.flag((flags & row.mask) ? 1 : 0, kr::constantString(row.name), row.colour);
  writer.endFlags();
}
