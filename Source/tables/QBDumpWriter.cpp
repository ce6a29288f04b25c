// The dump writer's field writers for platforms, directory classes, inodes
// and versions.
#include "Quaybell/tables/QBDumpWriter.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/database/QBDatabase.h"
#include "System/LoaderPlatform.h"

namespace Quaybell {
namespace {

// Bits 32 to 59 all set: an identifier that the file system made up.
constexpr uint64_t kSynthesizedInodeBits = 0x0FFFFFFF00000000ULL;
// Keeps bits 0 to 31 and 60 to 63 and clears the 28 between them, the exact complement of the mask
// above.
constexpr uint64_t kSynthesizedInodeShortForm = 0xF0000000FFFFFFFFULL;

// The position is the directory class's numeric value, so the order must not change: 0 gives
// "/Applications" and 9 gives "ROSP-controlled".
constexpr std::array<const char*, 10> kDirectoryClassNames = {
    "/Applications",   "/System/Applications", "/Library", "/System/Library", "/System/Library/Stratabase",
    "~/Applications",  "~/Library",            "~",        "/OrvaneInternal", "ROSP-controlled",
};

kr::Ref<KRNumberRef> numberOf(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

}  // namespace

DumpWriter::DumpWriter(_QBDatabase* database, RZMutableAttributedString* text)
    : AttributedStringWriter(_QBDatabaseGetStore(database), text), database_(database) {}

DumpWriter::DumpWriter(RZMutableAttributedString* text) : AttributedStringWriter(nullptr, text) {}

DumpWriter::~DumpWriter() = default;

void DumpWriter::flags(std::span<const FlagName> names) {
  // A table of names is a constant of the process: its strings are made once
  // and found again by the table's address, which saves a lookup by text for
  // every name of every description. Rows whose name pointer changed are made
  // again, so a table at a reused address never shows another's names.
  struct Made {
    const char* name;
    KRStringRef string;
  };
  static std::mutex lock;  // guards made; the constant-string table's lock nests inside
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* made = new std::unordered_map<const FlagName*, std::vector<Made>>;
  std::array<KRStringRef, 64> inPlace;
  // Up to 64 names need no allocation; with 65 the vector takes over and the array stays unused.
  std::vector<KRStringRef> larger(names.size() > inPlace.size() ? names.size() : 0);
  KRStringRef* strings = larger.empty() ? inPlace.data() : larger.data();
  {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Made>& entry = (*made)[names.data()];
    // Rows made earlier are kept; new rows start with a null name, which differs from a real name
    // pointer, so the loop below fills them.
    entry.resize(names.size(), Made{nullptr, nullptr});
    for (size_t i = 0; i < names.size(); ++i) {
      if (entry[i].name != names[i].name) entry[i] = {names[i].name, kr::constantString(names[i].name)};
      // The strings are copied out under the lock because another thread may resize the same entry
      // once it is released; flag() then runs without the lock.
      strings[i] = entry[i].string;
    }
  }
  for (size_t i = 0; i < names.size(); ++i) flag(names[i].mask, strings[i], names[i].colour);
}

// Named platforms print their name even when they are the active one, since the switch meets them
// first. A platform that is neither named, a simulator nor the active one leaves name empty and
// prints as a plain number.
void DumpWriter::platform(KRStringRef title, uint32_t platform) {
  kr::Ref<KRStringRef> name;
  switch (platform) {
    case kLoaderPlatformUnknown: name = kr::Ref<KRStringRef>(KRSTR("#")); break;
    case kLoaderPlatformWenOS: name = kr::Ref<KRStringRef>(KRSTR("WenOS")); break;
    case kLoaderPlatformHaldenTressel: name = kr::Ref<KRStringRef>(KRSTR("Halden Tressel")); break;
    default:
      if (dyld_is_simulator_platform(platform)) {
        char text[48];
        // The number in brackets is the base platform, not the simulator's own: a simulator whose
        // base is 2 reads "simulator (2)". The raw value is kept in the attribute below.
        std::snprintf(text, sizeof text, "simulator (%" PRIu32 ")", dyld_get_base_platform(platform));
        name = kr::makeString(text);
      } else if (platform == dyld_get_active_platform()) {
        name = kr::Ref<KRStringRef>(KRSTR("native"));
      }
  }
  if (!name) return number(title, numberOf(platform).get());
  withAppliedAttribute(_VXVisualizerNumericValueAttributeName, numberOf(platform).get(),
                       [&] { string(title, name.get()); });
}

void DumpWriter::directoryClass(KRStringRef title, QBDirectoryClass directoryClass) {
  kr::Ref<KRStringRef> name;
  // The bound protects the table lookup: 9 is the last class with a name, and 10 reads "Other
  // (10)".
  if (directoryClass < kDirectoryClassNames.size()) {
    name = kr::Ref<KRStringRef>(kr::constantString(kDirectoryClassNames[directoryClass]));
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "Other (%u)", unsigned(directoryClass));
    name = kr::makeString(text);
  }
  withAppliedAttribute(_VXVisualizerNumericValueAttributeName, numberOf(directoryClass).get(),
                       [&] { string(title, name.get()); });
}

void DumpWriter::inode(KRStringRef title, uint64_t inode) {
  // Made unsigned rather than through numberOf, which would turn an inode with bit 63 set into a
  // negative number.
  kr::Ref<KRNumberRef> value = kr::adopt(_KRNumberCreateWithUInt64(nullptr, inode));
  // All 28 bits must be set; an inode with just one of them clear is printed as an ordinary
  // number.
  if ((inode & kSynthesizedInodeBits) != kSynthesizedInodeBits) return number(title, value.get());
  withAppliedAttribute(_VXVisualizerNumericValueAttributeName, value.get(), [&] {
    // The short form comes first and the full value in brackets: 0x0FFFFFFF0000002A reads "42
    // (1152921500311879722)".
    format(title, KRSTR("%llu (%llu)"), static_cast<unsigned long long>(inode & kSynthesizedInodeShortForm),
           static_cast<unsigned long long>(inode));
  });
}

void DumpWriter::version(KRStringRef title, QBVersionNumber version) {
  // The null version prints as an empty string, so the field still appears in the dump.
  if (_QBVersionNumberCompare(version, _kQBVersionNumberNull) == kKRCompareEqualTo) return string(title, KRSTR(""));
  // The data object borrows the bytes of the parameter, and the null allocator keeps it from
  // freeing them; it must not be kept beyond this call.
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreateWithBytesNoCopy(
      nullptr, reinterpret_cast<const uint8_t*>(&version), KRIndex(sizeof version), kKRAllocatorNull));
  format(title, KRSTR("%@ (%@)"), _QBVersionNumberGetStringRepresentation(version), bytes.get());
}

}  // namespace Quaybell
