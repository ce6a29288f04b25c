// Executable format info: recognition of thin, swapped, universal, ELF,
// script, classic, tiny, empty and malformed executables; the slice mask and
// the minimum-OS rule.
#include "bundlereading/QBExecutableFormat.h"

#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Source/base/BaseTestSupport.h"
#include "Support/BundleFixture.h"
#include "Support/ExecutableImages.h"
#include "base/QBSliceInfo.h"
#include "bundlereading/QBBundleProvider.h"
#include "filesystem/FSNode.h"

namespace {

namespace img = qbtest::images;

// The expected strings print these bytes in storage order, upper case and grouped 4-2-2-2-6:
// 01234567-89AB-CDEF-1032-547698BADCFE. A change here has to be repeated by hand in the tables
// below.
constexpr std::array<uint8_t, 16> kUUIDA = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                            0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
// Shown as AABBCCDD-0001-0203-0405-060708090A0B. It shares no leading bytes with kUUIDA, so an
// expected line tells at once which image a UUID came from.
constexpr std::array<uint8_t, 16> kUUIDB = {0xaa, 0xbb, 0xcc, 0xdd, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

kr::Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// Turns a dictionary value into comparable text without assuming its class. Null gives "-",
// strings come out unchanged and numbers in decimal. Anything else except the true constant,
// including false, gives "?", so an unexpected class shows up as a failed comparison.
std::string text(KRTypeRef value) {
  if (!value) return "-";
  if (KRGetTypeID(value) == KRStringGetTypeID()) return std::string(kr::utf8(static_cast<KRStringRef>(value)));
  if (KRGetTypeID(value) == KRNumberGetTypeID()) {
    int64_t n = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
    return std::to_string(n);
  }
  if (value == kKRBooleanTrue) return "true";
  return "?";
}

// The keys written, in one line: format; slices; UUIDs; SDK; platform; minimum; flags.
std::string describe(KRDictionaryRef d) {
  std::string out = text(KRDictionaryGetValue(d, KRSTR("QBExecutableFormat"))) + "; slices:";
  // A missing list and an empty one read differently: missing prints " none", empty prints nothing
  // after "slices:". The expected strings that say "slices:;" therefore require the list to be
  // present. The value is used as an array with no class check, so a test that stores a string
  // under this key must read it with text() and not with describe().
  if (KRTypeRef slices = KRDictionaryGetValue(d, KRSTR("_QBSliceInfosKey"))) {
    for (KRIndex i = 0; i < KRArrayGetCount(static_cast<KRArrayRef>(slices)); ++i) {
      auto* slice = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(slices), i)));
      // The longest text is " 0xffffffff/-2147483648", 23 characters and the terminator, so 32
      // bytes hold any 32-bit type and subtype.
      char buf[32];
      snprintf(buf, sizeof buf, " %#x/%d", static_cast<unsigned>(slice->type()), slice->subtype());
      out += buf;
    }
  } else {
    out += " none";
  }
  out += "; uuids:";
  KRTypeRef uuids = KRDictionaryGetValue(d, KRSTR("HXOUUIDs"));
  // Here the class is checked, because one test puts a string under this key. Missing, empty and
  // wrongly typed lists all print as a bare "uuids:", so telling them apart needs a direct lookup.
  if (uuids && KRGetTypeID(uuids) == KRArrayGetTypeID())
    for (KRIndex i = 0; i < KRArrayGetCount(static_cast<KRArrayRef>(uuids)); ++i)
      out += " " + text(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(uuids), i));
  out += "; sdk " + text(KRDictionaryGetValue(d, KRSTR("QBExecutableSDKVersion")));
  out += "; platform " + text(KRDictionaryGetValue(d, KRSTR("QBExecutablePlatformKey")));
  out += "; min " + text(KRDictionaryGetValue(d, KRSTR("QBExecutableMinimumOSVersion")));
  // Presence alone counts, not the value. Since the suffix appears only when the key is set, every
  // expected string without it also asserts that the key is absent.
  if (KRDictionaryGetValue(d, KRSTR("_QBNoExecutableInfo"))) out += "; no info";
  return out;
}

// Writes the bytes as an executable file, runs the path-based entry point with no bundle provider
// and returns the description. Passing a dictionary lets a test seed keys beforehand and inspect
// the result afterwards; otherwise a fresh one is used and dropped.
std::string recognise(const qbtest::TemporaryFolder& folder, const std::string& name, const std::string& bytes,
                      KRMutableDictionaryRef d = nullptr) {
  const std::string path = folder / name;
  qbtest::writeFixtureFile(path, bytes, 0755);
  // The caller's dictionary is wrapped without adopt, because the caller goes on using its own
  // reference after this returns.
  kr::Ref<KRMutableDictionaryRef> dictionary = d ? kr::Ref<KRMutableDictionaryRef>(d) : newDictionary();
  _QBAddExecutableFormatInfoForPath(path.c_str(), nullptr, dictionary);
  return describe(dictionary);
}

// Images are built first, most of them as a copy of one good image with a single thing changed, so
// that a difference from the "thin" row can be put down to that change. The table then pairs the
// bytes with the full description expected.
TEST(QBExecutableFormat, RecognisesEachKindOfFile) {
  img::HXOImage thin;
  // The arguments of buildVersion are platform, minimum and SDK, which the row shows as "platform
  // 1", "min 12.0" and "sdk 14.2.1". A zero third component is left out of the text: 12.0.0
  // becomes "12.0".
  thin.commands = {img::uuidCommand(kUUIDA), img::buildVersion(1, img::packedVersion(12, 0, 0), img::packedVersion(14, 2, 1))};
  img::HXOImage swapped = thin;
  // Same content in the other byte order. The row expects the slice, SDK, platform and minimum as
  // for the plain image, but no UUID.
  swapped.swapped = true;
  img::HXOImage arm;
  arm.cpuType = 0x0100000C;
  arm.cpuSubtype = 0;
  // versionMin takes no platform, yet the row that reads its linkage from this image expects
  // platform 1 along with SDK 11.3 and minimum 11.0.
  arm.commands = {img::uuidCommand(kUUIDB), img::versionMin(img::packedVersion(11, 0, 0), img::packedVersion(11, 3, 0))};
  img::HXOImage thin32;
  thin32.wide = false;
  thin32.cpuType = 7;
  thin32.cpuSubtype = 3;
  // With no version command in the image, SDK, platform and minimum are all expected to be
  // missing, while the UUID is still found behind the 32-bit header.
  thin32.commands = {img::uuidCommand(kUUIDB)};
  // A header whose load commands need more than the first 8192 bytes.
  img::HXOImage long_ = thin;
  // 3000 words of 4 bytes make 12000 bytes of filler. Inserting it at the front pushes the UUID
  // and version commands past the 8192 mark, so they are found only if the rest of the commands is
  // read as well. The row expects the same result as "thin".
  long_.commands.insert(long_.commands.begin(), img::LoadCommand{0x19, std::vector<uint32_t>(3000, 0)});
  // Load commands that claim more than the file holds, or more than the cap.
  img::HXOImage outOfFile = thin;
  outOfFile.commands.insert(outOfFile.commands.begin(), img::LoadCommand{0x19, std::vector<uint32_t>(3000, 0)});
  // The file holds a little over 12000 bytes of commands but claims 65536. The UUID command is
  // really there, yet the row expects the commands to be given up as a whole, leaving just the
  // slice from the header.
  outOfFile.sizeOfCommandsOverride = 64 * 1024;
  img::HXOImage oversized = outOfFile;
  oversized.sizeOfCommandsOverride = 0x7FFFFFF0;
  // A command of size 0 would loop for ever; one that runs past the end is ignored.
  img::HXOImage zeroSize = thin;
  // The bad command goes in front of the good ones. The row expects neither UUID nor versions,
  // which means that reading ends at the bad command instead of skipping over it.
  zeroSize.commands.insert(zeroSize.commands.begin(), img::LoadCommand{0x19, {}, 0xFFFFFFFF});
  img::HXOImage cut = thin;
  // Three words are 12 bytes, and a UUID takes 16. This list replaces the one copied from the good
  // image, so the version fields are missing from the expected line too.
  cut.commands = {img::LoadCommand{27, {1, 2, 3}}};  // a UUID command too short to hold one
  // Two build versions: the one for the running system's platform wins.
  img::HXOImage twoPlatforms = thin;
  // Platform 1 stands in the middle on purpose: a rule of "first wins" or "last wins" would give
  // 16.0 and 15.0 instead of the expected SDK 13.0 and minimum 12.3.
  twoPlatforms.commands = {img::buildVersion(2, img::packedVersion(15, 0, 0), img::packedVersion(16, 0, 0)),
                           img::buildVersion(1, img::packedVersion(12, 3, 0), img::packedVersion(13, 0, 0)),
                           img::buildVersion(6, img::packedVersion(15, 0, 0), img::packedVersion(16, 0, 0))};
  img::HXOImage otherPlatform = thin;
  // No entry is for platform 1, so the fallback applies and the last command decides: platform 3,
  // SDK 10.0, minimum 9.0.
  otherPlatform.commands = {img::buildVersion(2, img::packedVersion(15, 0, 0), img::packedVersion(16, 0, 0)),
                            img::buildVersion(3, img::packedVersion(9, 0, 0), img::packedVersion(10, 0, 0))};

  // UUIDs are collected from both images in table order, but the version fields come from one
  // image: 14.2.1 and 12.0 belong to the first entry, and the 11.3 and 11.0 of the second do not
  // appear.
  const std::string fat = img::universal({{0x01000007, 3, img::hxo(thin)}, {0x0100000C, 0, img::hxo(arm)}});
  const std::string fatLittle =
      img::universal({{0x01000007, 3, img::hxo(thin)}, {0x0100000C, 0, img::hxo(arm)}}, /*big=*/false);
  // The second entry points far beyond the end of the file. The row expects that entry to vanish
  // from the slices as well as from the UUIDs, and the first one to be kept.
  const std::string fatOutside = img::universal(
      {{0x01000007, 3, img::hxo(thin)}, {0x0100000C, 0, img::hxo(arm), /*offset=*/0x7FFF0000}});
  // The swapped first image still counts as a slice, but its UUID is not listed and the versions
  // are taken from the second image, 11.3 and 11.0.
  const std::string fatSwappedFirst = img::universal({{0x01000007, 3, img::hxo(swapped)}, {0x0100000C, 0, img::hxo(arm)}});
  std::string fatEmpty = img::universal({});
  // Padding to 4096 bytes keeps the file's length from being the reason for an empty result. The
  // format is still expected, with empty lists.
  fatEmpty.resize(4096, '\0');
  std::string fatTruncatedTable = img::universal({{0x01000007, 3, img::hxo(thin)}});
  // The entry count is a big-endian 32-bit number in bytes 4 to 7, so byte 7 is its low byte and
  // this one write turns 1 into 3. The zero entries must not add slices.
  fatTruncatedTable[7] = 3;  // three entries claimed, the other two are zeros

  // Twenty bytes, of which the first 16 become the UUID: DEADBEEF-0102-0304-0506-0708090A0B0C,
  // with 13 to 16 dropped. The row with an 8-byte ID expects no UUID at all. The row cut to 60
  // bytes ends before the 64 bytes of a 64-bit ELF header and is expected to have no format.
  const std::vector<uint8_t> buildID = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // Among the short inputs, "#!" alone is enough to be a script, while a single "#" is not
  // recognised. The empty file differs from other unrecognised ones in that it also expects "no
  // info".
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"thin", img::hxo(thin),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids: 01234567-89AB-CDEF-1032-547698BADCFE; sdk 14.2.1; "
       "platform 1; min 12.0"},
      {"thin 32-bit", img::hxo(thin32),
       "QBExecutableHXOFormat; slices: 0x7/3; uuids: AABBCCDD-0001-0203-0405-060708090A0B; sdk -; platform -; min -"},
      {"swapped", img::hxo(swapped),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk 14.2.1; platform 1; min 12.0"},
      {"long header", img::hxo(long_),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids: 01234567-89AB-CDEF-1032-547698BADCFE; sdk 14.2.1; "
       "platform 1; min 12.0"},
      {"out of file", img::hxo(outOfFile), "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform -; min -"},
      {"oversized", img::hxo(oversized), "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform -; min -"},
      {"zero-size command", img::hxo(zeroSize), "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform -; min -"},
      {"short UUID command", img::hxo(cut), "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform -; min -"},
      {"active platform wins", img::hxo(twoPlatforms),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk 13.0; platform 1; min 12.3"},
      {"else the last", img::hxo(otherPlatform),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk 10.0; platform 3; min 9.0"},
      {"universal", fat,
       "QBExecutableHXOFormat; slices: 0x1000007/3 0x100000c/0; uuids: 01234567-89AB-CDEF-1032-547698BADCFE "
       "AABBCCDD-0001-0203-0405-060708090A0B; sdk 14.2.1; platform 1; min 12.0"},
      {"universal, native order on disk", fatLittle,
       "QBExecutableHXOFormat; slices: 0x1000007/3 0x100000c/0; uuids: 01234567-89AB-CDEF-1032-547698BADCFE "
       "AABBCCDD-0001-0203-0405-060708090A0B; sdk 14.2.1; platform 1; min 12.0"},
      {"universal entry outside the file", fatOutside,
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids: 01234567-89AB-CDEF-1032-547698BADCFE; sdk 14.2.1; "
       "platform 1; min 12.0"},
      {"universal, linkage from the first native header", fatSwappedFirst,
       "QBExecutableHXOFormat; slices: 0x1000007/3 0x100000c/0; uuids: AABBCCDD-0001-0203-0405-060708090A0B; "
       "sdk 11.3; platform 1; min 11.0"},
      {"universal without entries", fatEmpty, "QBExecutableHXOFormat; slices:; uuids:; sdk -; platform -; min -"},
      {"universal with entries of nothing", fatTruncatedTable,
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids: 01234567-89AB-CDEF-1032-547698BADCFE; sdk 14.2.1; "
       "platform 1; min 12.0"},
      {"script", "#!/bin/sh\necho hello from a script long enough\n",
       "QBExecutable#!Format; slices:; uuids:; sdk -; platform -; min -"},
      {"tiny script", "#!", "QBExecutable#!Format; slices:; uuids:; sdk -; platform -; min -"},
      {"Joy!", std::string("Joy!peffpwpc") + std::string(40, '\0'),
       "QBExecutableCFMFormat; slices: 0x12/0; uuids:; sdk -; platform -; min -"},
      {"J but not Joy!", std::string("Jxy!") + std::string(40, 'x'), "-; slices:; uuids:; sdk -; platform -; min -"},
      {"tiny", "0123456789", "-; slices:; uuids:; sdk -; platform -; min -"},
      {"one byte", "#", "-; slices:; uuids:; sdk -; platform -; min -"},
      {"empty", "", "-; slices:; uuids:; sdk -; platform -; min -; no info"},
      {"text", std::string(100, 'a'), "-; slices:; uuids:; sdk -; platform -; min -"},
      {"ELF x86-64", img::elf(62, buildID),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids: DEADBEEF-0102-0304-0506-0708090A0B0C; sdk -; platform 1; "
       "min -"},
      {"ELF AArch64, 32-bit big-endian", img::elf(183, buildID, false, true),
       "QBExecutableHXOFormat; slices: 0x100000c/0; uuids: DEADBEEF-0102-0304-0506-0708090A0B0C; sdk -; platform 1; "
       "min -"},
      {"ELF with a short build ID", img::elf(62, {1, 2, 3, 4, 5, 6, 7, 8}),
       "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform 1; min -"},
      {"ELF header cut short", img::elf(62, buildID).substr(0, 60), "-; slices:; uuids:; sdk -; platform -; min -"},
      {"ELF of another machine", img::elf(243, buildID),
       "QBExecutableHXOFormat; slices:; uuids: DEADBEEF-0102-0304-0506-0708090A0B0C; sdk -; platform 1; min -"},
  };
  qbtest::TemporaryFolder folder;
  for (const Case& c : cases) {
    // Names the row in a failure message; all rows share one assertion and one file name, so the
    // line number alone would not tell them apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognise(folder, "exe", c.bytes), c.expected);
  }
}

TEST(QBExecutableFormat, UnreadableExecutables) {
  qbtest::TemporaryFolder folder;
  kr::Ref<KRMutableDictionaryRef> d = newDictionary();
  // A file that cannot be opened is expected to look just like an empty one: an empty slice list
  // and the "no info" key.
  _QBAddExecutableFormatInfoForPath((folder / "missing").c_str(), nullptr, d);
  EXPECT_EQ(describe(d), "-; slices:; uuids:; sdk -; platform -; min -; no info");
  // A slice list already in the dictionary is left as it is.
  kr::Ref<KRMutableDictionaryRef> kept = newDictionary();
  // A string is no valid slice list, which makes it plain that the value is kept without being
  // looked at or replaced.
  KRDictionarySetValue(kept, KRSTR("_QBSliceInfosKey"), KRSTR("kept"));
  _QBAddExecutableFormatInfoForPath((folder / "missing").c_str(), nullptr, kept);
  EXPECT_EQ(text(KRDictionaryGetValue(kept, KRSTR("_QBSliceInfosKey"))), "kept");
  // A UUID list of another class drops the UUIDs.
  img::HXOImage thin;
  thin.commands = {img::uuidCommand(kUUIDA)};
  kr::Ref<KRMutableDictionaryRef> wrong = newDictionary();
  KRDictionarySetValue(wrong, KRSTR("HXOUUIDs"), KRSTR("not an array"));
  // The returned description is ignored because it prints a bare "uuids:" whether the wrong value
  // was kept or removed. The lookup that follows shows that it was kept.
  recognise(folder, "exe", img::hxo(thin), wrong);
  EXPECT_EQ(text(KRDictionaryGetValue(wrong, KRSTR("HXOUUIDs"))), "not an array");
}

// The registration path names the executable by its node; a node without a
// path leaves everything but the empty slice list out.
TEST(QBExecutableFormat, ThroughTheExecutableNode) {
  qbtest::TemporaryFolder folder;
  img::HXOImage thin;
  thin.commands = {img::uuidCommand(kUUIDA)};
  const std::string path = folder / "exe";
  qbtest::writeFixtureFile(path, img::hxo(thin), 0755);
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
  // This must stop the test, since a null node is accepted input with a result of its own, as the
  // end of this test shows; going on would give a misleading mismatch.
  ASSERT_TRUE(node);
  kr::Ref<KRMutableDictionaryRef> d = newDictionary();
  _QBAddExecutableFormatInfo(node.get(), nullptr, 0x4150504C /* APPL */, 0, d);
  EXPECT_EQ(describe(d),
            "QBExecutableHXOFormat; slices: 0x1000007/3; uuids: 01234567-89AB-CDEF-1032-547698BADCFE; sdk -; platform -; "
            "min -");
  kr::Ref<KRMutableDictionaryRef> none = newDictionary();
  // Unlike a path that cannot be opened, a null node does not set the "no info" key.
  _QBAddExecutableFormatInfo(nullptr, nullptr, 0, 0, none);
  EXPECT_EQ(describe(none), "-; slices:; uuids:; sdk -; platform -; min -");
}

// An application type code other than 'APPL' is a classic executable: never
// read, one PowerPC slice. Types of other classes read the file as usual.
TEST(QBExecutableFormat, ClassicApplicationTypes) {
  qbtest::TemporaryFolder folder;
  // A valid image with no load commands. The rows that read it expect the 0x1000007/3 slice from
  // its header, so a 0x12/0 result can only have come from the type code.
  img::HXOImage thin;
  const std::string path = folder / "exe";
  qbtest::writeFixtureFile(path, img::hxo(thin), 0755);
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
  ASSERT_TRUE(node);
  struct Case {
    const char* type;
    const char* described;
  } cases[] = {
      {"APPC", "QBExecutableCFMFormat; slices: 0x12/0; uuids:; sdk -; platform -; min -"},
      {"dfil", "QBExecutableCFMFormat; slices: 0x12/0; uuids:; sdk -; platform -; min -"},
      {"BNDL", "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform -; min -"},
      {"APPL", "QBExecutableHXOFormat; slices: 0x1000007/3; uuids:; sdk -; platform -; min -"},
  };
  for (const Case& c : cases) {
    // Packs four characters with the first in the highest byte: "APPL" becomes 0x4150504C. Each
    // goes through uint8_t first, so that a char with its top bit set would not be sign-extended
    // over the other bytes.
    const uint32_t code = uint32_t(uint8_t(c.type[0])) << 24 | uint32_t(uint8_t(c.type[1])) << 16 |
                          uint32_t(uint8_t(c.type[2])) << 8 | uint8_t(c.type[3]);
    kr::Ref<KRMutableDictionaryRef> d = newDictionary();
    _QBAddExecutableFormatInfo(node.get(), nullptr, code, 0, d);
    EXPECT_EQ(describe(d), c.described) << c.type;
  }
  // Even a classic executable keeps a slice list already given.
  kr::Ref<KRMutableDictionaryRef> given = newDictionary();
  // An empty list counts as given: the format is still written, but the 0x12/0 slice is not added.
  kr::Ref<KRMutableArrayRef> empty = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(given, KRSTR("_QBSliceInfosKey"), empty.get());
  _QBAddExecutableFormatInfo(node.get(), nullptr, 0x41505043 /* APPC */, 0, given);
  EXPECT_EQ(describe(given), "QBExecutableCFMFormat; slices:; uuids:; sdk -; platform -; min -");
}

// Calls the slice helper directly. Type 12 with subtype 13 is a known type with an unknown subtype
// and has its own message; type 42 is unknown altogether. In both cases nothing is appended. A
// null log in the table means that silence is expected.
TEST(QBExecutableFormat, UnknownCPUTypesAreLoggedAndSkipped) {
  struct Case {
    int32_t type, subtype;
    bool added;
    const char* log;
  } cases[] = {
      {12, 9, true, nullptr},
      {12, 13, false, "Quaybell: ARM CPU subtype 13 not recognized"},
      {0x0200000C, 1, true, nullptr},
      {0x01000012, 100, true, nullptr},
      {42, 1, false, "Quaybell: CPU type 42 (subtype 1) not recognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Created anew for each row and before the call, so the texts compared below belong to that
    // row alone. The whole list is compared, which also catches a message logged twice.
    Log::CaptureSink sink;
    kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    appendSliceForCPUTypeSubtype(slices, c.type, c.subtype);
    EXPECT_EQ(KRArrayGetCount(slices), c.added ? 1 : 0);
    const std::vector<std::string> texts = sink.texts();
    if (c.log)
      EXPECT_EQ(texts, std::vector<std::string>{c.log});
    else
      EXPECT_TRUE(texts.empty());
  }
}

// Sets up a bundle that meets the conditions for three derived keys at once, then a plain file
// that meets none of them.
TEST(QBExecutableFormat, Traits) {
  qbtest::TemporaryFolder folder;
  qbtest::BundleFixture app(folder / "Java.app");
  app.info({{"KRBundleExecutable", qbtest::plistString("Java")}}).resource("ZTQApp.properties", "x");
  img::HXOImage thin;
  std::string stub = img::hxo(thin);
  // The old-stub key is expected for a file of exactly 47768 bytes with 'H' at offset 22. Changing
  // the length or that byte takes away what this part of the test relies on.
  stub.resize(47768, '\0');
  stub[22] = 'H';
  app.executable("Java", stub);
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(app.path().c_str()), static_cast<KRIndex>(app.path().string().size()), true));
  // The provider gives the call access to the bundle's contents, here the properties resource. The
  // plain file further down is run through recognise(), which passes no provider.
  Quaybell::QBBundleProvider provider(url, false);
  kr::Ref<KRMutableDictionaryRef> d = newDictionary();
  // DTPlatformName is an input and has to be in the dictionary before the call: "BrevinSimulator"
  // leads to the simulator key, "haldenos" below does not.
  KRDictionarySetValue(d, KRSTR("DTPlatformName"), KRSTR("BrevinSimulator"));
  _QBAddExecutableFormatInfoForPath((app.executables() / "Java").c_str(), &provider, d);
  EXPECT_EQ(KRDictionaryGetValue(d, KRSTR("_QBRequiresJavaRuntime")), kKRBooleanTrue);
  EXPECT_EQ(KRDictionaryGetValue(d, KRSTR("_QBRequiresOldJavaStub")), kKRBooleanTrue);
  EXPECT_EQ(KRDictionaryGetValue(d, KRSTR("_QBRequiresBrannowSimulator")), kKRBooleanTrue);

  // Without the resource or a "Java" key, and of another length, none of them.
  kr::Ref<KRMutableDictionaryRef> plain = newDictionary();
  KRDictionarySetValue(plain, KRSTR("DTPlatformName"), KRSTR("haldenos"));
  recognise(folder, "plain", img::hxo(thin), plain);
  // The keys must be absent, not merely false. The string made for each lookup lives until the end
  // of the whole assertion, so the raw pointer taken from it stays valid during the call.
  for (const char* key : {"_QBRequiresJavaRuntime", "_QBRequiresOldJavaStub", "_QBRequiresBrannowSimulator"})
    EXPECT_EQ(KRDictionaryGetValue(plain, kr::makeString(key).get()), nullptr) << key;
}

kr::Ref<KRArrayRef> sliceArray(std::initializer_list<std::pair<int32_t, int32_t>> slices) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // The slice object is a temporary whose reference ends with this statement, so the array has to
  // hold its own, which is why it is created with the type callbacks.
  for (auto [type, subtype] : slices) KRArrayAppendValue(array, QBSliceInfo::initWithTypeSubtype(type, subtype).get());
  return kr::Ref<KRArrayRef>(array.get());
}

TEST(QBExecutableFormat, SliceMask) {
  struct Case {
    // These lists only refer to their elements. The elements live as long as the table in this
    // function, so a Case must not be copied out of it.
    std::initializer_list<std::pair<int32_t, int32_t>> slices;
    // The bits of all slices are combined: 0x88 is 0x8 for 0x01000007/3 and 0x80 for 0x0100000C/0.
    // A pair without a bit, such as 12/14, adds nothing. Together the rows use all 16 bits, so one
    // more kind of slice would need a wider type.
    uint16_t mask;
  } cases[] = {
      {{}, 0},
      {{{18, 5}}, 0x1},
      {{{0x01000012, 0}}, 0x2},
      {{{7, 3}}, 0x4},
      {{{0x01000007, 3}}, 0x8},
      {{{0x01000007, static_cast<int32_t>(0x80000008)}}, 0x10},  // capability bits are ignored
      {{{0x01000007, 4}}, 0},
      {{{12, 6}, {12, 9}, {12, 10}, {12, 11}, {12, 12}, {12, 15}, {12, 16}}, 0x20 | 0x40 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000},
      {{{12, 14}}, 0},
      {{{0x0100000C, 0}, {0x0100000C, 2}}, 0x180},
      {{{0x0200000C, 0}, {0x0200000C, 1}}, 0xC000},
      {{{0x01000007, 3}, {0x0100000C, 0}}, 0x88},
  };
  for (const Case& c : cases) EXPECT_EQ(_QBSliceMaskForSliceArray(sliceArray(c.slices)), c.mask);
  // No array at all is accepted and gives the same mask as an empty one.
  EXPECT_EQ(_QBSliceMaskForSliceArray(nullptr), 0);
}

// The rows fix where the rule changes. For platform 1 SDK 11.2 is old and 11.3 new; for platform 2
// the step lies between 14.4.9 and 14.5; for platform 6 14.0 is old and 14.5 new. An old SDK may
// fall back to the other key, whereas platforms 1 and 6 with a new SDK get no version and
// reference 0 if the system key is missing.
TEST(QBExecutableFormat, MinimumOSVersionRule) {
  struct Case {
    const char* name;
    bool systemKey, osKey;
    uint32_t platform;
    QBVersionNumber sdk;
    const char* version;
    uint32_t reference;
  } cases[] = {
      {"old SDK takes the system key", true, true, 1, _QBMakeVersionNumber(11, 2, 0), "10.9", 1},
      {"old SDK falls back to the OS key", false, true, 1, _QBMakeVersionNumber(11, 2, 0), "9.0", 1},
      {"old SDK, neither", false, false, 1, _QBMakeVersionNumber(11, 2, 0), nullptr, 1},
      {"old handheld SDK", false, true, 2, _QBMakeVersionNumber(14, 4, 9), "9.0", 2},
      {"new SDK takes the system key only", false, true, 1, _QBMakeVersionNumber(12, 0, 0), nullptr, 0},
      {"new SDK with the system key", true, true, 1, _QBMakeVersionNumber(11, 3, 0), "10.9", 1},
      {"new handheld SDK, OS key", false, true, 2, _QBMakeVersionNumber(14, 5, 0), "9.0", 2},
      {"platform 6 threshold", false, true, 6, _QBMakeVersionNumber(14, 0, 0), "9.0", 1},
      {"platform 6 new SDK", false, true, 6, _QBMakeVersionNumber(14, 5, 0), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRMutableDictionaryRef> info = newDictionary();
    // The two keys hold different versions, so the string returned shows which was used: "10.9"
    // for the system key, "9.0" for the OS key.
    if (c.systemKey) KRDictionarySetValue(info, KRSTR("QBMinimumSystemVersion"), KRSTR("10.9"));
    if (c.osKey) KRDictionarySetValue(info, KRSTR("MinimumOSVersion"), KRSTR("9.0"));
    KRDictionarySetValue(info, KRSTR("Other"), kKRBooleanTrue);
    kr::Ref<KRStringRef> version;
    // 99 is not an expected value in any row, so an output that is never written fails the
    // comparison.
    uint32_t reference = 99;
    _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(info, c.platform, &version, &reference, c.sdk);
    EXPECT_EQ(text(version.get()), c.version ? c.version : "-");
    EXPECT_EQ(reference, c.reference);
  }
  // A key of another class counts as absent.
  kr::Ref<KRMutableDictionaryRef> wrong = newDictionary();
  // SDK 13.0 is past the platform 1 threshold, so the outcome matches the new-SDK row without a
  // system key: no version and reference 0.
  KRDictionarySetValue(wrong, KRSTR("QBMinimumSystemVersion"), kKRBooleanTrue);
  kr::Ref<KRStringRef> version;
  uint32_t reference = 99;
  _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(wrong, 1, &version, &reference,
                                                                        _QBMakeVersionNumber(13, 0, 0));
  EXPECT_FALSE(version);
  EXPECT_EQ(reference, 0u);
}

TEST(QBExecutableFormat, PackedVersions) {
  // The upper 16 bits hold the major version and the next two bytes the minor and bug-fix numbers:
  // 0x000E, 0x02 and 0x01 give 14.2.1.
  const QBVersionNumber v = _QBMakeVersionNumberFromDYLDVersion(0x000E0201);
  EXPECT_EQ(v.major, 14u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.bugFix, 1u);
}

}  // namespace
