// The store's description of one unit: its table, its size and, in detail,
// its bytes.
#include "VXStore/VXStoreDebugDescription.h"

#include "Kelvane/KRString.h"
#include "VXStore/VXStoreTable.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// Builds a one-line text for a unit: its identifier, its table and its length, or the word missing
// when the look-up gives no bytes. In detailed mode a dump follows, sixteen bytes to a line, in
// hex and as ASCII. The pieces are appended to one std::string, from which the returned string is
// made.
constexpr uint32_t kMostBytesShown = 8192;
constexpr uint32_t kBytesPerLine = 16;

void appendf(std::string& out, const char* format, auto... values) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, values...);
  // snprintf returns the length the whole text needs, which can exceed the buffer; the minimum
  // keeps append inside it and cuts a piece to 63 bytes.
  if (n > 0) out.append(buffer, std::min(size_t(n), sizeof buffer - 1));
}

void appendBytes(std::string& out, const uint8_t* bytes, uint32_t length) {
  const uint32_t shown = std::min(length, kMostBytesShown);
  // At most 8192 bytes are shown, so the last line starts at 0x1ff0 and four hex digits are
  // enough.
  for (uint32_t line = 0; line < shown; line += kBytesPerLine) {
    const uint32_t n = std::min(kBytesPerLine, shown - line);
    appendf(out, "\n  %04" PRIx32 " ", line);
    for (uint32_t i = 0; i < kBytesPerLine; ++i) {
      if (i == kBytesPerLine / 2) out += ' ';
      if (i < n)
        appendf(out, " %02x", unsigned(bytes[line + i]));
      else
        out += "   ";
    }
    out += "  ";
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t c = bytes[line + i];
      out += c >= 0x20 && c < 0x7F ? char(c) : '.';
    }
  }
  if (length > shown) appendf(out, "\n  … %" PRIu32 " more bytes", length - shown);
}

}  // namespace

KRStringRef _VXStoreCopyDebugDescriptionOfUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit,
                                               Boolean detailed) {
  if (!store) return nullptr;
  std::string out;
  appendf(out, "<unit 0x%" PRIx32 " of ", unit);
  kr::Ref<KRStringRef> name = kr::adopt(_VXStoreCopyTableName(store, table));
  if (name) {
    // Appended directly, since appendf would cut a long name to its buffer.
    out += kr::utf8(name.get());
    appendf(out, " (0x%" PRIx32 ")", table);
  } else {
    appendf(out, "table 0x%" PRIx32, table);
  }
  uint32_t length = 0;
  const auto* bytes = static_cast<const uint8_t*>(VXStoreGetUnit(store, table, unit, &length));
  if (!bytes) {
    out += ": missing>";
  } else {
    appendf(out, ": %" PRIu32 " bytes>", length);
    if (detailed) appendBytes(out, bytes, length);
  }
  return kr::makeString(out).leak();
}
