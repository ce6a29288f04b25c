// The journal records of a preferences file (QBPreferencesJournal.h).
#include "settings/QBPreferencesJournal.h"

#include <cstring>
#include <vector>

#include "Kelvane/KRPropertyList.h"
#include "settings/QBSettingsSupport.h"

namespace Quaybell::settings {

namespace {

// Packs changed keys into one checked byte record and plays such records back over a dictionary.
// journalRecord writes a 16-byte header and then the payload; applyJournal walks the same layout
// from the start and stops at the first record that fails a check. The two share the offsets 4, 8
// and 16, so they must change together.
constexpr char kMagic[4] = {'Q', 'B', 'J', '1'};
constexpr size_t kHeaderSize = 16;

uint64_t hashOf(std::span<const uint8_t> bytes) noexcept {
  // The product wraps modulo 2^64, which FNV-1a relies on.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

void putLittleEndian(uint8_t* out, uint64_t value, size_t bytes) noexcept {
  // Lowest byte first whatever the host's order: 300 in four bytes becomes 2C 01 00 00.
  for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint64_t getLittleEndian(const uint8_t* in, size_t bytes) noexcept {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::string journalRecord(KRDictionaryRef changes) {
  if (!changes) return {};
  kr::Ref<KRDataRef> data = kr::adopt(
      KRPropertyListCreateData(nullptr, asPropertyList(changes), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  // The header has 32 bits for the length, so a longer payload is refused, not cut.
  if (!data || KRDataGetLength(data.get()) <= 0 || uint64_t(KRDataGetLength(data.get())) > UINT32_MAX) return {};
  const std::span<const uint8_t> payload(KRDataGetBytePtr(data.get()), size_t(KRDataGetLength(data.get())));
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  putLittleEndian(header + 4, payload.size(), 4);
  putLittleEndian(header + 8, hashOf(payload), 8);
  std::string record(reinterpret_cast<const char*>(header), kHeaderSize);
  record.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return record;
}

size_t applyJournal(std::span<const uint8_t> journal, KRMutableDictionaryRef into, size_t* usedBytes) {
  size_t records = 0, offset = 0;
  while (journal.size() - offset >= kHeaderSize) {
    const uint8_t* header = journal.data() + offset;
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) break;
    const uint64_t length = getLittleEndian(header + 4, 4);
    // Subtracting keeps a huge length from wrapping the sum. With 100 bytes and a first payload of
    // 40, offset becomes 56; a second header claiming 40 exceeds 100 - 56 - 16 = 28, so the walk
    // ends with 56 bytes used.
    if (length > journal.size() - offset - kHeaderSize) break;
    const std::span<const uint8_t> payload = journal.subspan(offset + kHeaderSize, size_t(length));
    if (hashOf(payload) != getLittleEndian(header + 8, 8)) break;
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, payload.data(), KRIndex(payload.size())));
    kr::Ref<KRPropertyListRef> list =
        kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
    KRDictionaryRef changes = asDictionary(list.get());
    if (!changes) break;
    // A null target only counts and measures the records.
    if (into) {
      const KRIndex count = KRDictionaryGetCount(changes);
      const size_t n = static_cast<size_t>(count);
      std::vector<const void*> keys(n), values(n);
      KRDictionaryGetKeysAndValues(changes, keys.data(), values.data());
      // A later record's value replaces an earlier one's.
      for (size_t i = 0; i < n; ++i) KRDictionarySetValue(into, keys[i], values[i]);
    }
    ++records;
    offset += kHeaderSize + size_t(length);
  }
  if (usedBytes) *usedBytes = offset;
  return records;
}

}  // namespace Quaybell::settings
