// The store's descriptions of image bytes, memory use and maps.
#include "VXStore/VXStoreStatistics.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "VXStore/VXAttributedStringWriter.h"
#include "VXStore/VXStoreTable.h"
#include "VXStoreObject.h"

namespace {

// Produces three attributed texts about a store: a hex dump of a range of the image, unit counts
// and byte totals by table, and a short summary of a map. Each is put together in a std::string
// and then passed through fixedWidth, which sets the fixed-width attribute over the whole text so
// that padded columns line up. A null store or map gives a null result.
kr::Ref<RZMutableAttributedString> fixedWidth(const std::string& text) {
  kr::Ref<RZMutableAttributedString> out = RZMutableAttributedString::createWithString(kr::makeString(text).get());
  out->addAttribute(_VXVisualizerFixedWidthFontAttributeName, kKRBooleanTrue, KRRangeMake(0, out->length()));
  return out;
}

void appendf(std::string& out, const char* format, auto... values) {
  char buffer[160];
  const int n = std::snprintf(buffer, sizeof buffer, format, values...);
  if (n > 0) out.append(buffer, std::min(size_t(n), sizeof buffer - 1));
}

}  // namespace

kr::Ref<RZMutableAttributedString> _VXStoreCopyDebugDescriptionOfBytesInRange(VXStoreRef store, uint64_t offset,
                                                                              uint64_t length) {
  if (!store) return nullptr;
  const uint64_t size = store->size();
  // Clamps the range without adding offset and length, a sum that could wrap. With size 100,
  // offset 90 and length 20, only 10 bytes remain, so the range is 90 to 100; offset 200 gives the
  // empty range 100 to 100.
  const uint64_t from = std::min(offset, size);
  const uint64_t to = length > size - from ? size : from + length;
  std::string out;
  appendf(out, "Bytes 0x%" PRIx64 "-0x%" PRIx64 ":", from, to);
  const uint8_t* bytes = store->at(from, to - from);
  // Lines start at from, not at a multiple of 16. The printed offsets count from the image's
  // start, but bytes points at from, hence line - from below.
  for (uint64_t line = from; bytes && line < to; line += 16) {
    appendf(out, "\n  %08" PRIx64 " ", line);
    const uint64_t n = std::min<uint64_t>(16, to - line);
    for (uint64_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (i < n)
        appendf(out, " %02x", unsigned(bytes[line - from + i]));
      else
        out += "   ";
    }
    out += "  ";
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t c = bytes[line - from + i];
      out += c >= 0x20 && c < 0x7F ? char(c) : '.';
    }
  }
  out += '\n';
  return fixedWidth(out);
}

kr::Ref<RZMutableAttributedString> _VXStoreCopyMemoryStatistics(VXStoreRef store) {
  if (!store) return nullptr;
  std::string out;
  uint32_t tables = 0;
  uint64_t units = 0, bytes = 0;
  std::string lines;
  // Table lines are gathered apart, because the heading printed before them needs the totals.
  _VXStoreEnumerateTables(store, [&](VXStoreTableID table, const char* name, bool*) {
    uint64_t count = 0, total = 0;
    _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID, const void*, uint32_t length, bool*) {
      ++count;
      total += length;
    });
    ++tables;
    units += count;
    bytes += total;
    // Names are padded to 24 columns and cut at 63 bytes, which leaves room in appendf's buffer
    // for the numbers.
    appendf(lines, "\n  %-24.63s %10" PRIu64 " units %12" PRIu64 " bytes", name, count, total);
  });
  appendf(out, "Memory: %" PRIu32 " bytes in the image; %" PRIu32 " tables, %" PRIu64 " units of %" PRIu64 " bytes",
          store->size(), tables, units, bytes);
  out += lines;
  out += '\n';
  return fixedWidth(out);
}

kr::Ref<RZMutableAttributedString> _VXMapCopyDebugDescription(VXStoreRef store, const VXMap* map) {
  if (!store || !map) return nullptr;
  kr::Ref<KRStringRef> name = kr::adopt(_VXStoreCopyTableName(store, map->table));
  std::string out = "<map ";
  out += name ? std::string(kr::utf8(name.get())) : std::string("(unnamed)");
  appendf(out, " (0x%" PRIx32 "): %" PRIu32 " entries of %" PRIu32 " bytes>\n", map->table, VXMapGetCount(store, map),
          map->valueSize);
  return fixedWidth(out);
}
