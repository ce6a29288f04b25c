// The bundle unit: fields read in place from a store unit and from any
// address, the accessors, class names, the slice mask's order and matching,
// and the two flag dump writers (against golden files).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXStoreTable.h"

namespace {

// Checks that a bundle record keeps its layout and meaning, whether it is read from the store or
// from an unaligned address. A sample record is filled by one helper and verified by another, and
// the two must be changed together. Further tests cover the time accessors, the names of bundle
// classes, and the order and matching of slice masks. The flag writers append to an attributed
// string whose text and runs are compared with golden files.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<NULL>"; }
// Takes over the caller's reference and copies the text out before that reference is released, so
// a Copy or Get call returning an owned string can be passed in directly.
std::string owned(KRStringRef s) { return text(kr::adopt(s).get()); }

// The subtype fills the high 32 bits and the type the low 32, so slice(0x0100000C, 2) is
// 0x000000020100000C. The cast must come before the shift, because shifting a 32-bit value by 32
// is undefined.
uint64_t slice(uint32_t type, uint32_t subtype) { return uint64_t(subtype) << 32 | type; }

// A record with a different value in every field the tests read.
QBBundleData sampleRecord() {
  // Starts zeroed, so fields not set below hold 0 and a comparison never meets uninitialised
  // bytes.
  QBBundleData data{};
  data.base.bookmark = 0x11111110;
  data.base.platform = 1;
  // Negative on purpose: reading the time back as an unsigned value would not give -5.
  data.base.registrationTime = -5;
  data.base.version = _QBMakeVersionNumber(1, 2, 3);
  data.base.containingDirectoryClass = kQBDirectoryClassUserApplications;
  data.base._sliceMask = kQBSliceMaskARM64 | kQBSliceMaskX86_64;
  data.base.flags = kQBBundleBaseFlagIsLinkEnabled;
  data._clas = kQBBundleClassApplication;
  data._bundleFlags = kQBBundleFlagPlaceholder | kQBBundleFlagSnaplet;
  data.moreFlags = kQBBundleMoreFlagIsWrapper;
  // Uses bits above the low 32, so a truncated inode number would be noticed.
  data._inoBundle = 0x0FFFFFFF00001234ULL;
  data._mtime = 700000000;
  data._executablemtime = 700000001;
  data._maxSystemVersion = _QBMakeVersionNumber(15, 0, 0);
  // Every byte is different, so a load that is off by a byte or in the wrong order cannot give the
  // same number.
  data.sequenceNumber = 0x0102030405060708ULL;
  data.revision = kQBBundleDataRevision;
  data.bundlePersonas = 0x22222220;
  data.trustedCodeHashes = 0x33333330;
  return data;
}

// Uses EXPECT rather than ASSERT throughout, so one misplaced field does not hide the state of the
// others. A field added to sampleRecord is covered only once it is checked here too.
void expectSample(const QBBundleData* data) {
  EXPECT_EQ(data->base.bookmark, 0x11111110u);
  EXPECT_EQ(data->base.platform, 1u);
  EXPECT_EQ(data->base.registrationTime, -5);
  EXPECT_EQ(_QBVersionNumberCompare(data->base.version, _QBMakeVersionNumber(1, 2, 3)), kKRCompareEqualTo);
  EXPECT_EQ(data->base.containingDirectoryClass, kQBDirectoryClassUserApplications);
  EXPECT_EQ(data->base._sliceMask, kQBSliceMaskARM64 | kQBSliceMaskX86_64);
  EXPECT_EQ(data->base.flags, kQBBundleBaseFlagIsLinkEnabled);
  EXPECT_EQ(data->_clas, kQBBundleClassApplication);
  EXPECT_EQ(data->_bundleFlags, kQBBundleFlagPlaceholder | kQBBundleFlagSnaplet);
  EXPECT_EQ(data->moreFlags, kQBBundleMoreFlagIsWrapper);
  EXPECT_EQ(data->_inoBundle, 0x0FFFFFFF00001234ULL);
  EXPECT_EQ(_QBBundleDataGetModTime(data), 700000000);
  EXPECT_EQ(_QBBundleDataGetExecutableModTime(data), 700000001);
  EXPECT_EQ(data->_maxSystemVersion.major, 15u);
  EXPECT_EQ(data->sequenceNumber, 0x0102030405060708ULL);
  EXPECT_EQ(data->revision, kQBBundleDataRevision);
  EXPECT_EQ(data->bundlePersonas, 0x22222220u);
  EXPECT_EQ(data->trustedCodeHashes, 0x33333330u);
}

TEST(BundleData, FieldsReadInPlaceFromTheStoreAndFromAnyAddress) {
  const QBBundleData record = sampleRecord();
  tablestest::ScratchDatabase db;
  const VXStoreUnitID unit = db.addUnit(db.schema().bundleTable, record);
  ASSERT_NE(unit, 0u);
  uint32_t length = 0;
  // The pointer leads to the unit's bytes inside the store, not to a copy, so the checks below
  // read the packed record where it lies.
  const auto* stored = static_cast<const QBBundleData*>(VXStoreGetUnit(db.store(), db.schema().bundleTable, unit, &length));
  ASSERT_TRUE(stored);
  // The stored unit must be exactly as long as the structure, with nothing added or cut off.
  EXPECT_EQ(length, sizeof(QBBundleData));
  expectSample(stored);

  // Every offset from 1 to 7 past an aligned address: the packed unit reads
  // with unaligned-safe loads (the sanitizers check the loads).
  alignas(8) uint8_t bytes[sizeof(QBBundleData) + 8];
  // The largest shift is 7 and the buffer has 8 spare bytes, so the copied record always fits.
  for (size_t shift = 1; shift < 8; ++shift) {
    std::memcpy(bytes + shift, &record, sizeof record);
    expectSample(reinterpret_cast<const QBBundleData*>(bytes + shift));
  }
}

TEST(BundleData, AccessorsReadAndWriteTheirFields) {
  QBBundleData data{};
  // Three different values, so a setter that writes to a neighbouring time field is caught.
  _QBBundleDataSetModTime(&data, 10);
  _QBBundleDataSetRegTime(&data, 20);
  _QBBundleDataSetExecutableModTime(&data, 30);
  // The fields are read directly before the getters are tried; a setter and getter that agreed on
  // a wrong field would otherwise pass.
  EXPECT_EQ(data._mtime, 10);
  EXPECT_EQ(data.base.registrationTime, 20);
  EXPECT_EQ(data._executablemtime, 30);
  EXPECT_EQ(_QBBundleDataGetModTime(&data), 10);
  EXPECT_EQ(_QBBundleDataGetRegTime(&data), 20);
  EXPECT_EQ(_QBBundleDataGetExecutableModTime(&data), 30);

  EXPECT_EQ(_QBBundleDataGetExecutableModTime(nullptr), 0) << "no record";
  // Passes simply by returning: a null record must be ignored, not dereferenced.
  _QBBundleDataSetExecutableModTime(nullptr, 40);  // nothing to store into
}

TEST(BundleData, ClassNames) {
  // Values without a name come back as lower-case hexadecimal without padding, so 17 gives 0x11.
  const struct {
    QBBundleClass bundleClass;
    const char* name;
  } cases[] = {
      {kQBBundleClassNull, "kQBBundleClassNull"},
      {kQBBundleClassApplication, "kQBBundleClassApplication"},
      {kQBBundleClassDWQService, "kQBBundleClassDWQService"},
      {kQBBundleClassRemotePlaceholder, "kQBBundleClassRemotePlaceholder"},
      {17, "0x11"},
      {0xFFFFFFFF, "0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(_QBBundleClassGetName(c.bundleClass)), c.name) << c.bundleClass;
  // Two names may be held at once.
  kr::Ref<KRStringRef> a = kr::adopt(_QBBundleClassGetName(20));
  // If names were formatted into one shared buffer, the first would now read 0x15 instead of 0x14.
  kr::Ref<KRStringRef> b = kr::adopt(_QBBundleClassGetName(21));
  EXPECT_EQ(text(a), "0x14");
  EXPECT_EQ(text(b), "0x15");
}

TEST(BundleData, SliceMaskIsVisitedInItsOrderUntilStopped) {
  std::vector<uint64_t> seen;
  // The visiting order belongs to the enumeration, not to the way the mask is written: ARM64 is
  // named first here but subtype 2 is visited before subtype 0.
  _QBEnumerateSliceMask(kQBSliceMaskARM64 | kQBSliceMaskARM64E, [&](uint64_t s, bool*) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<uint64_t>{slice(0x0100000C, 2), slice(0x0100000C, 0)})) << "arm64e first";

  seen.clear();
  // Sixteen set bits give sixteen slices. Lists derived from a mask, such as a bundle's
  // architectures, start from this order, so moving a row can change them.
  _QBEnumerateSliceMask(0xFFFF, [&](uint64_t s, bool*) { seen.push_back(s); });
  const std::vector<uint64_t> everyRow = {
      slice(0x0100000C, 2), slice(0x0100000C, 0), slice(0x0200000C, 0), slice(0x0200000C, 1),
      slice(0x01000007, 8), slice(0x01000007, 3), slice(7, 3),          slice(18, 0),
      slice(0x01000012, 0), slice(12, 6),         slice(12, 9),         slice(12, 10),
      slice(12, 11),        slice(12, 12),        slice(12, 15),        slice(12, 16),
  };
  EXPECT_EQ(seen, everyRow);

  seen.clear();
  // The flag is assigned on every visit and becomes true on the third, after that slice has been
  // recorded. The enumeration must end there, leaving 3 of the 16.
  _QBEnumerateSliceMask(0xFFFF, [&](uint64_t s, bool* stop) {
    seen.push_back(s);
    *stop = seen.size() == 3;
  });
  EXPECT_EQ(seen.size(), 3u);
}

TEST(BundleData, HasSliceMatchesRequestsAgainstTheMask) {
  // A request with subtype 0xFFFFFFFF accepts any subtype of its type, so it finds x86_64h where
  // the exact subtype 3 does not. The wildcard still needs some slice in the mask: with an empty
  // mask even a request for any type fails.
  const struct {
    QBSliceMask mask;
    uint64_t request;
    bool has;
  } cases[] = {
      {kQBSliceMaskX86_64H, slice(0x01000007, 3), false},  // x86_64h is not plain x86_64
      {kQBSliceMaskX86_64H, slice(0x01000007, 0xFFFFFFFF), true},
      {kQBSliceMaskX86_64, slice(0x01000007, 3), true},
      {kQBSliceMaskARM64, slice(0x0100000C, 2), false},
      {kQBSliceMaskARM64 | kQBSliceMaskARM64E, slice(0x0100000C, 2), true},
      {kQBSliceMaskPPC, slice(0x01000007, 0xFFFFFFFF), false},
      {0, slice(0xFFFFFFFF, 0xFFFFFFFF), false},  // no slice at all
  };
  for (const auto& c : cases) {
    QBBundleBaseData base{};
    base._sliceMask = c.mask;
    // The result is converted to bool so that any nonzero value counts as a match.
    EXPECT_EQ(bool(_QBBaseBundleHasSlice(&base, c.request)), c.has) << std::hex << c.mask << " " << c.request;
  }
}

// What a writer of one flag word writes for each value: the text, then the
// attributes of each run.
template <class Value>
std::string writtenFor(std::initializer_list<Value> values, void (*write)(Quaybell::DumpWriter&, Value)) {
  kr::Ref<RZMutableAttributedString> out = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer(out.get());
  // All values go into the same string one after another, so the golden file also shows how the
  // writer's output for one value joins the next.
  for (Value v : values) write(writer, v);
  // The runs are described separately because a change in attributes alone would leave the plain
  // text the same.
  kr::Ref<KRStringRef> runs = kr::adopt(out->copyDebugDescription());
  return std::string(out->utf8()) + "---- runs ----\n" + text(runs.get());
}

TEST(BundleData, SliceMaskDescription) {
  // Covers an empty mask, two slices of one CPU type, and all sixteen bits. The template argument
  // is spelled out so that the plain numbers and constants in the list convert to the mask type.
  qbtest::expectMatchesGolden(
      writtenFor<QBSliceMask>({0, kQBSliceMaskARM64 | kQBSliceMaskARM64E, 0xFFFF}, _QBSliceMaskWriteDescription),
      "QBBundleData-slice-mask.txt");
}

// Covers no flags, the six lowest bits together, and a mix of three named flags.
TEST(BundleData, BaseFlagsDescription) {
  qbtest::expectMatchesGolden(
      writtenFor<QBBundleBaseFlags>(
          {0, 0x3F, kQBBundleBaseFlagOrvaneInternal | kQBBundleBaseFlagBuiltWithTSan | kQBBundleBaseFlagIsSecuredSystemContent},
          _QBBundleBaseFlagsWriteDescription),
      "QBBundleData-base-flags.txt");
}

}  // namespace
