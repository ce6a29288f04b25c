// Executable format info: recognising HXO, universal, ELF, script and
// classic executables, their slices, UUIDs and linkage.
#include "bundlereading/QBExecutableFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "System/LoaderPlatform.h"
#include "base/QBSliceInfo.h"
#include "bundlereading/QBBundleProvider.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleReadingServices.h"
#include "bundlereading/QBBodies.h"

namespace Quaybell {

// Reads the first bytes of an executable and records its format, slices, UUIDs, platform and
// version numbers in a dictionary the caller supplies. _QBAddExecutableFormatInfo settles classic
// executables by type code and hands the rest to _QBAddExecutableFormatInfoForPath, which opens
// the file and runs _QBParseLoadCommands; that function picks a reader by the magic number.
// Plug-in registration reaches the same parser through _QBCopySliceInfosForExecutableURL, with a
// scratch dictionary, once installExecutableFormat has filled the hooks. The parser keeps no state
// between calls: results travel in the dictionary under the keys below and in the slice array.
KRStringRef kQBExecutableFormatKey() { return KRSTR("QBExecutableFormat"); }
KRStringRef kQBSliceInfosKey() { return KRSTR("_QBSliceInfosKey"); }
KRStringRef kQBHXOUUIDsKey() { return KRSTR("HXOUUIDs"); }
KRStringRef kQBExecutableSDKVersionKey() { return KRSTR("QBExecutableSDKVersion"); }
KRStringRef kQBExecutablePlatformKey() { return KRSTR("QBExecutablePlatformKey"); }
KRStringRef kQBExecutableMinimumOSVersionKey() { return KRSTR("QBExecutableMinimumOSVersion"); }
KRStringRef kQBNoExecutableInfoKey() { return KRSTR("_QBNoExecutableInfo"); }

namespace {

// The magic is read in the running machine's byte order, so a kMagic value means the file's words
// can be used as they are and a kCigam value means each one must be reversed: FE ED FA CE turned
// round is CE FA ED FE.
constexpr uint32_t kMagic32 = 0xFEEDFACE, kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCigam32 = 0xCEFAEDFE, kCigam64 = 0xCFFAEDFE;
constexpr uint32_t kFatMagic = 0xCAFEBABE, kFatCigam = 0xBEBAFECA;
// The 64-bit header is four bytes longer, but the fields read here (CPU type at 4, subtype at 8,
// command count at 16, command size at 20) lie at the same offsets in both, so 28 bytes are enough
// to size either one.
constexpr size_t kHeader32 = 28, kHeader64 = 32, kFatEntrySize = 20;
// Load commands.
constexpr uint32_t kLCUUID = 27, kLCBuildVersion = 0x32;
constexpr uint32_t kLCVersionMinHaldenOS = 0x24, kLCVersionMinWenOS = 0x25, kLCVersionMinTV = 0x2F,
                   kLCVersionMinWatch = 0x30;

KRStringRef kHXOFormat() { return KRSTR("QBExecutableHXOFormat"); }

// Copies the four bytes because the offset need not be aligned for a uint32_t. There is no bounds
// check: the caller must have offset + 4 bytes at hand.
uint32_t word(const uint8_t* bytes, size_t offset, bool swapped) noexcept {
  uint32_t value;
  std::memcpy(&value, bytes + offset, 4);
  return swapped ? __builtin_bswap32(value) : value;
}

// A header with its load commands, read whole.
using Header = std::vector<uint8_t>;

bool isNativeMagic(uint32_t magic) noexcept { return magic == kMagic32 || magic == kMagic64; }

// The size of the header with its load commands, or 0 for another magic.
uint64_t hxoHeaderSize(const uint8_t* header) noexcept {
  const uint32_t magic = word(header, 0, false);
  const bool swapped = magic == kCigam32 || magic == kCigam64;
  if (!isNativeMagic(magic) && !swapped) return 0;
  const bool wide = magic == kMagic64 || magic == kCigam64;
  // Widened to 64 bits before adding, so a command size near the 32-bit limit cannot wrap to a
  // small total. A 64-bit image with 1000 bytes of commands gives 1032, a 32-bit one 1028.
  return uint64_t{word(header, 20, swapped)} + (wide ? kHeader64 : kHeader32);
}

// All or nothing: short reads are continued and interrupted ones repeated, but reaching the end of
// the file before count bytes counts as failure. pread leaves the descriptor's position alone, so
// callers can read in any order.
bool readAt(int fd, uint8_t* into, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The header at the offset, read whole; none when it is no HXO header, is
// larger than kMaxHXOHeaderSize, does not lie inside the file or reads short.
std::optional<Header> mallocHXOHeader(int fd, uint64_t offset, uint64_t fileLength) {
  uint8_t start[kHeader32];
  if (!readAt(fd, start, sizeof start, offset)) return std::nullopt;
  const uint64_t size = hxoHeaderSize(start);
  // The size comes from the file itself, so it is bounded before the buffer is allocated. A
  // fileLength of 0 means the length is unknown; then only the read below shows whether the header
  // is complete.
  if (size == 0 || size > kMaxHXOHeaderSize || (fileLength > 0 && offset + size > fileLength)) return std::nullopt;
  // Starts again at the same offset, so the buffer holds the header followed by its commands and
  // command offsets count from its first byte.
  Header header(size);
  if (!readAt(fd, header.data(), header.size(), offset)) return std::nullopt;
  return header;
}

// Walks the load commands of a header (bytes, count: what is at hand of it),
// calling visit(command, offset, size) with each command that lies wholly
// within the header's load commands; visit answers whether to go on.
template <class Visit>
void walkLoadCommands(const uint8_t* bytes, size_t count, Visit&& visit) {
  if (count < kHeader32) return;
  const uint32_t magic = word(bytes, 0, false);
  const bool swapped = magic == kCigam32 || magic == kCigam64;
  if (!isNativeMagic(magic) && !swapped) return;
  const size_t headerSize = (magic == kMagic64 || magic == kCigam64) ? kHeader64 : kHeader32;
  const uint32_t commands = word(bytes, 16, swapped);
  // The walk ends at the declared size or at the bytes at hand, whichever is smaller, so a buffer
  // holding only part of the commands yields just those that are complete in it.
  const uint64_t end = std::min<uint64_t>(hxoHeaderSize(bytes), count);
  uint64_t offset = headerSize;
  for (uint32_t i = 0; i < commands; ++i) {
    if (offset + 8 >= end) break;
    const uint32_t command = word(bytes, offset, swapped);
    const uint32_t size = word(bytes, offset + 4, swapped);
    // Without this a size of 0 would leave the offset in place and the same bytes would be read
    // again for the whole declared command count, which can be in the billions.
    if (size < 8) break;  // a command must at least hold its own header
    // A command reaching past the end is not shown to the visitor; adding its size then carries
    // the offset past the end, and the next round stops.
    if (offset + size <= end && !visit(command, offset, size, swapped)) break;
    offset += size;
  }
}

// Writes 16 bytes as upper-case hex with dashes before bytes 4, 6, 8 and 10, giving groups of 8,
// 4, 4, 4 and 12 digits. A byte 0xAF becomes "AF": the high half is written first.
std::string uuidText(const uint8_t* bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Adds to the list rather than replacing it, because a universal file calls this for several of
// its images. Equal UUIDs are not merged.
void appendUUID(KRMutableDictionaryRef dictionary, const uint8_t* bytes) {
  KRTypeRef existing = KRDictionaryGetValue(dictionary, kQBHXOUUIDsKey());
  // A value of another type under the key is left as it is, and the UUID is then not recorded.
  if (existing && KRGetTypeID(existing) != KRArrayGetTypeID()) return;
  kr::Ref<KRMutableArrayRef> uuids;
  // The array found in the dictionary is never changed; a longer copy takes its place.
  if (existing)
    uuids = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, static_cast<KRArrayRef>(existing)));
  else
    uuids = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(uuids, kr::makeString(uuidText(bytes)).get());
  KRDictionarySetValue(dictionary, kQBHXOUUIDsKey(), uuids.get());
}

// The first LC_UUID of a header with a native magic.
void addUUID(const uint8_t* header, size_t count, KRMutableDictionaryRef dictionary) {
  if (count < kHeader32 || !isNativeMagic(word(header, 0, false))) return;
  walkLoadCommands(header, count, [&](uint32_t command, uint64_t offset, uint32_t size, bool) {
    if (command != kLCUUID) return true;
    // The UUID follows the command's 8-byte header, so a complete command has at least 8 + 16 = 24
    // bytes. A shorter one adds nothing, and the walk ends there too, as only the first UUID
    // command counts.
    if (size >= 24) appendUUID(dictionary, header + offset + 8);
    return false;
  });
}

// A field of 0 means the header did not state it; addLinkage writes no key for such a field.
struct Linkage {
  uint32_t platform = 0;
  uint32_t sdk = 0;
  uint32_t minimum = 0;
};

// The linkage entries the header declares, the one for the active platform
// chosen, or else the last.
std::optional<Linkage> chooseLinkage(const uint8_t* header, size_t count) {
  std::optional<Linkage> chosen;
  const uint32_t active = dyld_get_active_platform();
  walkLoadCommands(header, count, [&](uint32_t command, uint64_t offset, uint32_t size, bool swapped) {
    Linkage entry;
    if (command == kLCBuildVersion && size >= 24) {
      // Linkage lists sdk before minimum, while this command stores the minimum version at 12 and
      // the SDK version at 16, so the offsets appear out of order on purpose.
      entry = {word(header, offset + 8, swapped), word(header, offset + 16, swapped), word(header, offset + 12, swapped)};
    } else if ((command == kLCVersionMinHaldenOS || command == kLCVersionMinWenOS || command == kLCVersionMinTV ||
                command == kLCVersionMinWatch) &&
               size >= 16) {
      // The older commands imply their platform by their kind. They are given the numbers 1 to 4
      // so that they can be compared with the active platform just like a platform field read from
      // kLCBuildVersion.
      const uint32_t platform = command == kLCVersionMinHaldenOS ? 1 : command == kLCVersionMinWenOS ? 2
                                : command == kLCVersionMinTV     ? 3
                                                                 : 4;
      // These commands have no platform field, so both versions sit four bytes earlier than above:
      // minimum at 8, SDK at 12.
      entry = {platform, word(header, offset + 12, swapped), word(header, offset + 8, swapped)};
    } else {
      return true;
    }
    // Each entry overwrites the one before, and the walk stops on a match. With entries for
    // platforms 2 and 6, an active platform of 2 stops at the first; an active platform of 1
    // matches neither and leaves 6, the last.
    chosen = entry;
    return entry.platform != active;
  });
  return chosen;
}

void setVersion(KRMutableDictionaryRef dictionary, KRStringRef key, uint32_t packed) {
  kr::Ref<KRStringRef> text =
      kr::adopt(_QBVersionNumberCopyStringRepresentation(_QBMakeVersionNumberFromDYLDVersion(packed)));
  if (text) KRDictionarySetValue(dictionary, key, text.get());
}

void setPlatform(KRMutableDictionaryRef dictionary, uint32_t platform) {
  const int32_t value = static_cast<int32_t>(platform);
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &value));
  KRDictionarySetValue(dictionary, kQBExecutablePlatformKey(), number.get());
}

void addLinkage(const uint8_t* header, size_t count, KRMutableDictionaryRef dictionary) {
  const std::optional<Linkage> linkage = chooseLinkage(header, count);
  if (!linkage) return;
  // Each value is written only when it is not 0, so an undeclared one leaves whatever the
  // dictionary already holds under that key.
  if (linkage->sdk) setVersion(dictionary, kQBExecutableSDKVersionKey(), linkage->sdk);
  if (linkage->platform) setPlatform(dictionary, linkage->platform);
  if (linkage->minimum) setVersion(dictionary, kQBExecutableMinimumOSVersionKey(), linkage->minimum);
}

// ---- ELF ----------------------------------------------------------------------------------

constexpr uint16_t kELFMachineX86_64 = 62, kELFMachineAArch64 = 183;
constexpr uint32_t kPTNote = 4, kNTBuildID = 3;
// Both counts come from the file, so they are capped: at most 512 program headers are visited and
// at most 65536 bytes of a note segment are read. A build ID beyond either limit is not found.
constexpr size_t kMaxProgramHeaders = 512, kMaxNoteSegment = 1 << 16;

// The test for 52 bytes comes first so that bytes[4] may be read at all; that byte then decides
// whether 64 are needed. A 64-bit image cut to 60 bytes is therefore not taken for ELF.
bool isELF(const uint8_t* bytes, size_t count) noexcept {
  // The whole ELF header must be at hand: 52 bytes (32-bit) or 64 (64-bit).
  return count >= 52 && count >= (bytes[4] == 2 ? 64u : 52u) && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
         (bytes[4] == 1 || bytes[4] == 2) && (bytes[5] == 1 || bytes[5] == 2);
}

struct ELFReader {
  bool wide, big;
  // Builds the value from the most significant byte down, whichever end it is stored at, so the
  // result does not depend on the running machine. The little-endian bytes 3E 00 give 0x00 << 8 |
  // 0x3E = 62, which is kELFMachineX86_64. The size must be at most 8.
  uint64_t get(const uint8_t* p, size_t size) const noexcept {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t{p[big ? i : size - 1 - i]} << (8 * (size - 1 - i));
    return value;
  }
};

// The first build-ID note of 16 bytes or more in the PT_NOTE segments.
std::optional<std::array<uint8_t, 16>> elfBuildID(int fd, uint64_t length, const uint8_t* ident, const ELFReader& r) {
  const uint64_t phoff = r.wide ? r.get(ident + 32, 8) : r.get(ident + 28, 4);
  const uint64_t entrySize = r.get(ident + (r.wide ? 54 : 42), 2);
  const uint64_t count = std::min<uint64_t>(r.get(ident + (r.wide ? 56 : 44), 2), kMaxProgramHeaders);
  // The fields read below reach byte 40 of a 64-bit entry and byte 20 of a 32-bit one. Refusing
  // entries smaller than the standard size keeps those reads inside phdr, which is exactly
  // entrySize long.
  if (entrySize < (r.wide ? 56u : 32u)) return std::nullopt;
  std::vector<uint8_t> phdr(entrySize);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = phoff + i * entrySize;
    if (at + entrySize > length || !readAt(fd, phdr.data(), phdr.size(), at)) break;
    if (r.get(phdr.data(), 4) != kPTNote) continue;
    const uint64_t offset = r.wide ? r.get(phdr.data() + 8, 8) : r.get(phdr.data() + 4, 4);
    const uint64_t size = std::min<uint64_t>(r.wide ? r.get(phdr.data() + 32, 8) : r.get(phdr.data() + 16, 4),
                                             kMaxNoteSegment);
    // Written as a subtraction, after offset is known to be below length, because offset + size
    // could wrap for a large 64-bit offset. A segment that does not fit is skipped and the later
    // ones are still tried.
    if (offset >= length || size > length - offset) continue;
    std::vector<uint8_t> notes(size);
    if (!readAt(fd, notes.data(), notes.size(), offset)) continue;
    for (uint64_t n = 0; n + 12 <= size;) {
      const uint64_t nameSize = r.get(notes.data() + n, 4), descSize = r.get(notes.data() + n + 4, 4);
      const uint64_t type = r.get(notes.data() + n + 8, 4);
      // Name and descriptor are each padded to a multiple of four. For a note at 0 with a 4-byte
      // name and a 20-byte descriptor, the descriptor starts at 16 and the next note at 36.
      const uint64_t name = n + 12, desc = name + ((nameSize + 3) & ~uint64_t{3});
      // As desc lies after the padded name, this check covers the name bytes compared below as
      // well as the descriptor. The rest of the segment cannot be followed after a bad size, so
      // the walk of this segment ends.
      if (desc > size || descSize > size - desc) break;
      // Four bytes are compared, so the name's closing zero must match too. Only the first 16
      // bytes of a longer ID are kept, since appendUUID takes exactly 16.
      if (type == kNTBuildID && nameSize == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0 && descSize >= 16) {
        std::array<uint8_t, 16> id;
        std::memcpy(id.data(), notes.data() + desc, 16);
        return id;
      }
      n = desc + ((descSize + 3) & ~uint64_t{3});
    }
  }
  return std::nullopt;
}

void parseELF(int fd, uint64_t length, const uint8_t* bytes, KRMutableDictionaryRef dictionary,
              KRMutableArrayRef slices) {
  const ELFReader r{bytes[4] == 2, bytes[5] == 2};
  // An ELF image is recorded with the same format value as an HXO one, so the format key alone
  // does not tell the two apart.
  KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), kHXOFormat());
  const uint64_t machine = r.get(bytes + 18, 2);
  // Another machine type adds no slice, but the format, build ID and platform are still recorded.
  if (machine == kELFMachineX86_64) appendSliceForCPUTypeSubtype(slices, kQBCPUTypeX86_64, kQBCPUSubtypeX86_64All);
  if (machine == kELFMachineAArch64) appendSliceForCPUTypeSubtype(slices, kQBCPUTypeARM64, kQBCPUSubtypeARM64All);
  if (const auto id = elfBuildID(fd, length, bytes, r)) appendUUID(dictionary, id->data());
  // An ELF image carries no linkage entries: it is built for the system it
  // runs on, so it records the running platform, as an image built for the
  // desktop system records that one. Plug-ins then match the extension
  // points their applications declare, which are registered for it too.
  setPlatform(dictionary, dyld_get_active_platform());
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

}  // namespace
}  // namespace Quaybell

using namespace Quaybell;

// The packed form holds the major version in the upper 16 bits and one byte each for minor and
// patch: 0x000E0500 gives 14, 5, 0.
QBVersionNumber _QBMakeVersionNumberFromDYLDVersion(uint32_t packed) noexcept {
  return _QBMakeVersionNumber(packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF);
}

// Only recognised CPU types become slices; others are logged and dropped. The check comes before
// the test for a null array, so an unknown type is logged even when no slices are collected.
void appendSliceForCPUTypeSubtype(KRMutableArrayRef slices, int32_t type, int32_t subtype) {
  bool known = false;
  switch (type) {
    case kQBCPUTypeX86:
    case kCPUTypePPC:
    case kQBCPUTypeX86_64:
    case kQBCPUTypeARM64:
    case kCPUTypePPC64:
    case 0x0200000C:
      known = true;
      break;
    case kQBCPUTypeARM:
      switch (subtype) {
        case 6: case 9: case 10: case 11: case 12: case 14: case 15: case 16:
          known = true;
          break;
        default:
          QB_LOG_DEFAULT(_QBDefaultLog(), "Quaybell: ARM CPU subtype %lu not recognized",
                         static_cast<unsigned long>(static_cast<uint32_t>(subtype)));
          // Returns here instead of falling through, so that an unknown ARM subtype is not logged
          // a second time by the general message below.
          return;
      }
      break;
    default:
      break;
  }
  if (!known) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Quaybell: CPU type %lu (subtype %lu) not recognized",
                   static_cast<unsigned long>(static_cast<uint32_t>(type)),
                   static_cast<unsigned long>(static_cast<uint32_t>(subtype)));
    return;
  }
  if (!slices) return;
  kr::Ref<const QBSliceInfo> slice = QBSliceInfo::initWithTypeSubtype(type, subtype);
  KRArrayAppendValue(slices, slice.get());
}

// Recognises files that are neither HXO nor ELF by their first characters and answers whether it
// did. It needs only two bytes for a script, so it also serves files too short for a header.
bool handleWeirdHeaderTypes(const uint8_t* bytes, size_t count, KRMutableDictionaryRef dictionary,
                            KRMutableArrayRef slices) {
  if (!bytes || !dictionary || count < 2) return false;
  if (count >= 4 && std::memcmp(bytes, "Joy!", 4) == 0) {
    KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), KRSTR("QBExecutableCFMFormat"));
    if (slices) appendSliceForCPUTypeSubtype(slices, kCPUTypePPC, 0);
    return true;
  }
  if (bytes[0] == 'J') return false;
  // A script has no CPU type, so its format is set and no slice is added.
  if (bytes[0] == '#' && bytes[1] == '!') {
    KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), KRSTR("QBExecutable#!Format"));
    return true;
  }
  return false;
}

void _QBParseLoadCommands(int fd, off_t length, KRMutableDictionaryRef dictionary, KRMutableArrayRef slices,
                          bool* notRecognised) {
  // A length of 0 or less is treated as unknown: the full recognition size is then requested, and
  // the checks against the file's end are left out.
  const uint64_t fileLength = length > 0 ? static_cast<uint64_t>(length) : 0;
  const size_t wanted =
      fileLength > 0 ? static_cast<size_t>(std::min<uint64_t>(fileLength, kExecutableRecognitionBytes))
                     : kExecutableRecognitionBytes;
  std::vector<uint8_t> buffer(wanted);
  size_t got = 0;
  // Unlike readAt, this keeps what a short file gives; got, not wanted, is the number of valid
  // bytes from here on.
  while (got < wanted) {
    const ssize_t n = ::pread(fd, buffer.data() + got, wanted - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const uint8_t* bytes = buffer.data();
  if (got < kHeader32) {
    if (!handleWeirdHeaderTypes(bytes, got, dictionary, slices) && notRecognised) *notRecognised = true;
    return;
  }
  const uint32_t magic = word(bytes, 0, false);
  if (isNativeMagic(magic)) {
    // Format and slice are recorded before the commands are fetched, so an image whose commands
    // cannot be read still reports its format and CPU, only without UUID and linkage.
    KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), kHXOFormat());
    appendSliceForCPUTypeSubtype(slices, static_cast<int32_t>(word(bytes, 4, false)),
                                 static_cast<int32_t>(word(bytes, 8, false)));
    std::optional<Header> whole;
    // The commands are read again from the file only when they extend past the bytes at hand;
    // otherwise the buffer already read is used.
    if (hxoHeaderSize(bytes) > got) {
      whole = mallocHXOHeader(fd, 0, fileLength);
      if (!whole) return;
    }
    const uint8_t* header = whole ? whole->data() : bytes;
    const size_t headerCount = whole ? whole->size() : got;
    addUUID(header, headerCount, dictionary);
    addLinkage(header, headerCount, dictionary);
  } else if (magic == kCigam32 || magic == kCigam64) {
    KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), kHXOFormat());
    appendSliceForCPUTypeSubtype(slices, static_cast<int32_t>(word(bytes, 4, true)),
                                 static_cast<int32_t>(word(bytes, 8, true)));
    // Only the commands within the bytes already read are searched here, and no UUID is taken, as
    // addUUID accepts native magics only.
    addLinkage(bytes, got, dictionary);
  } else if (magic == kFatMagic || magic == kFatCigam) {
    KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), kHXOFormat());
    // The byte order of the universal table is separate from that of the images it lists, so the
    // swap found here applies to the table's words only; each image's own magic is examined again
    // after it is read.
    const bool swapped = magic == kFatCigam;
    const uint32_t entries = word(bytes, 4, swapped);
    std::optional<Header> kept;
    for (uint64_t i = 0; i < entries; ++i) {
      const uint64_t at = 8 + i * kFatEntrySize;
      // Entries are taken only from the bytes already read, which also ends the loop early when
      // the declared count is larger than the table at hand.
      if (at + kFatEntrySize > got) break;
      const uint64_t offset = word(bytes, at + 8, swapped), size = word(bytes, at + 12, swapped);
      // An entry whose image does not lie inside the file is no slice of it.
      if (fileLength > 0 && (offset > fileLength || size > fileLength - offset)) continue;
      // The slice is added before the image's header is read, so an entry lying inside the file
      // counts as a slice even if its header turns out unreadable.
      appendSliceForCPUTypeSubtype(slices, static_cast<int32_t>(word(bytes, at, swapped)),
                                   static_cast<int32_t>(word(bytes, at + 4, swapped)));
      std::optional<Header> header = mallocHXOHeader(fd, offset, fileLength);
      if (!header) continue;
      const bool native = isNativeMagic(word(header->data(), 0, false));
      if (native) addUUID(header->data(), header->size(), dictionary);
      // Keeps the first native header; until one appears, each later header replaces the one kept.
      // For images in the order swapped, native, native, the second supplies the linkage, while
      // both native ones add their UUIDs.
      if (!kept || !isNativeMagic(word(kept->data(), 0, false))) kept = std::move(header);
    }
    if (kept) addLinkage(kept->data(), kept->size(), dictionary);
  } else if (isELF(bytes, got)) {
    parseELF(fd, fileLength, bytes, dictionary, slices);
  } else {
    (void)handleWeirdHeaderTypes(bytes, got, dictionary, slices);
  }
}

void _QBAddExecutableFormatInfoForPath(const char* path, QBBundleProvider* provider,
                                       KRMutableDictionaryRef dictionary) {
  kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The fstat below then turns away anything that is
  // not a regular file.
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
  struct stat st {};
  // A path that cannot be opened, is no regular file or is empty marks the dictionary as having no
  // executable information. With no path at all the mark is not set, but an empty slice array may
  // still be stored at the end.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    if (path) KRDictionarySetValue(dictionary, kQBNoExecutableInfoKey(), kKRBooleanTrue);
  } else {
    // The file's data is read once and need not stay cached for this reader.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    bool notRecognised = false;
    _QBParseLoadCommands(fd, st.st_size, dictionary, slices, &notRecognised);
    uint8_t start[kExecutableRecognitionBytes];
    const size_t wanted = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), sizeof start);
    const ssize_t got = ::pread(fd, start, wanted, 0);
    // Ensures that start[22], examined below, was really read; the remaining tests look only at
    // the dictionary, the provider and the file size.
    if (got >= static_cast<ssize_t>(kHeader32)) {
      KRTypeRef java = KRDictionaryGetValue(dictionary, KRSTR("Java"));
      bool javaResource = false;
      // Only whether the resource exists matters; the URL is released at once.
      if (provider) javaResource = static_cast<bool>(provider->copyResourceURL(KRSTR("ZTQApp.properties"), nullptr, nullptr));
      if (java || javaResource) KRDictionarySetValue(dictionary, KRSTR("_QBRequiresJavaRuntime"), kKRBooleanTrue);
      const bool mainClass = java && KRGetTypeID(java) == KRDictionaryGetTypeID() &&
                             KRDictionaryGetValue(static_cast<KRDictionaryRef>(java), KRSTR("MainClass"));
      const off_t size = st.st_size;
      // The size counts only together with a main class or the properties resource. The last size
      // needs the byte at 22 as well: 47460 is enough by itself, 47768 is not.
      if ((mainClass || javaResource) && (size == 43364 || size == 47460 || (size == 47768 && start[22] == 'H')))
        KRDictionarySetValue(dictionary, KRSTR("_QBRequiresOldJavaStub"), kKRBooleanTrue);
      KRTypeRef platformName = KRDictionaryGetValue(dictionary, KRSTR("DTPlatformName"));
      if (isString(platformName))
        for (KRStringRef simulator : {KRSTR("brannowsimulator"), KRSTR("orvanetvsimulator"), KRSTR("brevinsimulator")})
          if (KRStringCompare(static_cast<KRStringRef>(platformName), simulator, kKRCompareCaseInsensitive) ==
              kKRCompareEqualTo)
            KRDictionarySetValue(dictionary, KRSTR("_QBRequiresBrannowSimulator"), kKRBooleanTrue);
    }
  }
  if (fd >= 0) ::close(fd);
  // Slices already in the dictionary are kept. Otherwise the array is stored even when empty, so
  // the key is present after this call whatever became of the file.
  if (!KRDictionaryGetValue(dictionary, kQBSliceInfosKey()))
    KRDictionarySetValue(dictionary, kQBSliceInfosKey(), slices.get());
}

void _QBAddExecutableFormatInfo(const FSNode* node, QBBundleProvider* provider, uint32_t fileType, int,
                                KRMutableDictionaryRef dictionary) {
  // An application type code other than 'APPL' marks a classic executable,
  // which is never read.
  constexpr uint32_t kAPPL = 0x4150504C;
  if (fileType != kAPPL && _QBGetBundleClassForHFSType(static_cast<int32_t>(fileType)) == kQBBundleClassApplication) {
    kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRDictionarySetValue(dictionary, kQBExecutableFormatKey(), KRSTR("QBExecutableCFMFormat"));
    appendSliceForCPUTypeSubtype(slices, kCPUTypePPC, 0);
    if (!KRDictionaryGetValue(dictionary, kQBSliceInfosKey()))
      KRDictionarySetValue(dictionary, kQBSliceInfosKey(), slices.get());
    return;
  }
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  // Holds the characters for the whole call below, which receives only a pointer into them.
  const std::string text(kr::utf8(path));
  _QBAddExecutableFormatInfoForPath(path ? text.c_str() : nullptr, provider, dictionary);
}

// Packs the slices into one bit per known CPU type and subtype; a null array gives 0. An x86-64
// slice of subtype 3 (0x8) with an ARM64 slice of subtype 0 (0x80) gives 0x88. Combinations
// without a bit add nothing, though appendSliceForCPUTypeSubtype may have accepted them: ARM
// subtypes 14 and 15 are both accepted, but only 15 has a bit.
uint16_t _QBSliceMaskForSliceArray(KRArrayRef slices) noexcept {
  if (!slices) return 0;
  uint16_t mask = 0;
  for (KRIndex i = 0; i < KRArrayGetCount(slices); ++i) {
    const QBSliceInfo* slice = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(slices, i)));
    // An element of another class is passed over, so a mixed array does no harm.
    if (!slice) continue;
    // The top byte is dropped before comparing, so a subtype of 0x80000002 counts as 2.
    const int32_t subtype = slice->subtype() & 0x00FFFFFF;
    switch (slice->type()) {
      case kCPUTypePPC: mask |= 0x1; break;
      case kCPUTypePPC64: mask |= 0x2; break;
      case kQBCPUTypeX86: mask |= 0x4; break;
      case kQBCPUTypeX86_64:
        if (subtype == 3) mask |= 0x8;
        if (subtype == 8) mask |= 0x10;
        break;
      case kQBCPUTypeARM64:
        if (subtype == 0) mask |= 0x80;
        if (subtype == 2) mask |= 0x100;
        break;
      case 0x0200000C:
        if (subtype == 0) mask |= 0x4000;
        if (subtype == 1) mask |= 0x8000;
        break;
      case kQBCPUTypeARM:
        switch (subtype) {
          case 6: mask |= 0x20; break;
          case 9: mask |= 0x40; break;
          case 10: mask |= 0x200; break;
          case 11: mask |= 0x400; break;
          case 12: mask |= 0x800; break;
          case 15: mask |= 0x1000; break;
          case 16: mask |= 0x2000; break;
          default: break;
        }
        break;
      default: break;
    }
  }
  return mask;
}

// Chooses which Info key gives the minimum system version and which platform that version refers
// to. The SDK version decides: below the threshold either key will do, from the threshold on
// MinimumOSVersion counts for platform 2 only. Either output pointer may be null.
void _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(KRDictionaryRef info, uint32_t platform,
                                                                          kr::Ref<KRStringRef>* versionOut,
                                                                          uint32_t* platformOut,
                                                                          QBVersionNumber sdkVersion) {
  const QBVersionNumber threshold =
      (platform == 2 || platform == 6) ? _QBMakeVersionNumber(14, 5, 0) : _QBMakeVersionNumber(11, 3, 0);
  auto stringFor = [&](const char* key) -> KRStringRef {
    KRTypeRef value = info ? KRDictionaryGetValue(info, kr::makeString(key).get()) : nullptr;
    // A value that is not a string counts as absent, so the next key is tried.
    return isString(value) ? static_cast<KRStringRef>(value) : nullptr;
  };
  KRStringRef version = nullptr;
  uint32_t reference = 0;
  if (_QBVersionNumberCompare(sdkVersion, threshold) == kKRCompareLessThan) {
    version = stringFor("QBMinimumSystemVersion");
    if (!version) version = stringFor("MinimumOSVersion");
    // Below the threshold the reference is set even when neither key is present. Platform 6 with
    // SDK 14.4 refers to platform 1, whichever key supplied the version.
    reference = platform == 2 ? 2 : 1;
  } else if ((version = stringFor("QBMinimumSystemVersion"))) {
    // From the threshold on, QBMinimumSystemVersion refers to platform 1 even when the image
    // itself is for platform 2. If no key applies, the version is none and the reference stays 0.
    reference = 1;
  } else if (platform == 2 && (version = stringFor("MinimumOSVersion"))) {
    reference = 2;
  }
  if (versionOut) *versionOut = kr::Ref<KRStringRef>(version);
  if (platformOut) *platformOut = reference;
}

// ---- For plug-in registration, below bundle reading ---------------------------------

kr::Ref<KRArrayRef> _QBCopySliceInfosForExecutableURL(KRURLRef executable, KRMutableDictionaryRef platformOut) {
  if (!executable) return nullptr;
  char path[PATH_MAX];
  if (!KRURLGetFileSystemRepresentation(executable, true, reinterpret_cast<uint8_t*>(path), sizeof path)) return nullptr;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    // The parser writes format, UUIDs and versions as well; the scratch dictionary takes them so
    // that only the platform reaches the caller's dictionary.
    kr::Ref<KRMutableDictionaryRef> scratch = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    bool notRecognised = false;
    _QBParseLoadCommands(fd, st.st_size, scratch.get(), slices.get(), &notRecognised);
    if (KRTypeRef platform = platformOut ? KRDictionaryGetValue(scratch.get(), kQBExecutablePlatformKey()) : nullptr)
      KRDictionarySetValue(platformOut, kQBExecutablePlatformKey(), platform);
  }
  ::close(fd);
  return kr::Ref<KRArrayRef>(slices.get());
}

namespace {

void installPluginReadingOfExecutables() {
  // Starts from the services already installed and changes three entries, so that hooks set
  // elsewhere in the same table survive the install.
  BundleReadingServices services = Hooks<BundleReadingServices>::get();
  services._QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage =
      &_QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage;
  services._QBCopySliceInfosForExecutableURL = &_QBCopySliceInfosForExecutableURL;
  services._QBSliceMaskForSliceArray = [](KRArrayRef slices) -> uint16_t { return _QBSliceMaskForSliceArray(slices); };
  Hooks<BundleReadingServices>::install(services);
}

}  // namespace

void Quaybell::Installation::installExecutableFormat() {
  ::installPluginReadingOfExecutables();
}
