// The content sniffers.
#include "security/QBContentSniffing.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Quaybell::security {

namespace {

constexpr size_t kMarkupWindow = 1024;

uint8_t lower(uint8_t c) noexcept { return (c >= 'A' && c <= 'Z') ? uint8_t(c - 'A' + 'a') : c; }

// The bytes at `at` equal the pattern; without case compares ASCII letters
// either way. Bytes past the buffer never match.
bool matchesAt(std::span<const uint8_t> buffer, size_t at, std::string_view pattern, bool withoutCase) noexcept {
  if (at > buffer.size() || buffer.size() - at < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const uint8_t b = buffer[at + i], p = uint8_t(pattern[i]);
    if (withoutCase ? lower(b) != lower(p) : b != p) return false;
  }
  return true;
}

// Positions of `c` in the first `limit` bytes, from `from` on; limit when none.
size_t nextByte(std::span<const uint8_t> buffer, size_t from, size_t limit, uint8_t c) noexcept {
  if (from >= limit) return limit;
  const void* found = std::memchr(buffer.data() + from, c, limit - from);
  return found ? size_t(static_cast<const uint8_t*>(found) - buffer.data()) : limit;
}

bool isPlainTextByte(uint8_t c) noexcept { return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E); }

// Whether every byte is a tab, line feed, carriage return or printable ASCII.
// Eight bytes at a time: a word with no byte below 0x20 and none at or above
// 0x7F passes whole; only a word with a control byte is looked at bytewise.
bool isPlainText(std::span<const uint8_t> bytes) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if (w & kHighs) return false;                                      // 0x80 and above
    if ((w + kOnes) & kHighs) return false;                            // 0x7F
    if ((w - 0x20 * kOnes) & ~w & kHighs)                              // below 0x20
      for (size_t k = 0; k < 8; ++k)
        if (!isPlainTextByte(bytes[i + k])) return false;
  }
  for (; i < bytes.size(); ++i)
    if (!isPlainTextByte(bytes[i])) return false;
  return true;
}

}  // namespace

bool isXMLData(std::span<const uint8_t> buffer) noexcept {
  return buffer.size() >= 7 && matchesAt(buffer, 0, "<?xml ", true);
}

KRStringRef guessWebMIMETypeForXML(std::span<const uint8_t> buffer) noexcept {
  const KRStringRef fallback = KRSTR("application/xml");
  const size_t n = buffer.size();
  if (n < 7) return fallback;
  const size_t limit = std::min(n, kMarkupWindow) - 6;
  bool rdf = false;
  for (size_t at = nextByte(buffer, 0, limit, '<'); at < limit; at = nextByte(buffer, at + 1, limit, '<')) {
    if (rdf) {
      if (matchesAt(buffer, at, "<channel", true)) return KRSTR("application/rss+xml");
      continue;
    }
    if (matchesAt(buffer, at, "<rdf", true)) {
      rdf = true;
    } else if (matchesAt(buffer, at, "<html", true) || matchesAt(buffer, at, "<script", true)) {
      return KRSTR("application/xhtml+xml");
    } else if (matchesAt(buffer, at, "<rss", true)) {
      return KRSTR("application/rss+xml");
    } else if (matchesAt(buffer, at, "<feed", true)) {
      return KRSTR("application/atom+xml");
    } else if (matchesAt(buffer, at, "<jnlp", true)) {
      return KRSTR("application/x-java-jnlp-file");
    } else if (!matchesAt(buffer, at, "<?", false) && !matchesAt(buffer, at, "<!", false)) {
      return fallback;  // the first element decides
    }
  }
  return fallback;
}

KRStringRef guessWebMIMEType(std::span<const uint8_t> buffer) noexcept {
  if (isXMLData(buffer)) return guessWebMIMETypeForXML(buffer);
  const size_t n = buffer.size();
  const size_t window = std::min(n, kMarkupWindow);
  if (n >= 7) {
    const size_t limit = window - 6;
    for (size_t at = nextByte(buffer, 0, limit, '<'); at < limit; at = nextByte(buffer, at + 1, limit, '<')) {
      if (matchesAt(buffer, at, "<html>", true) || matchesAt(buffer, at, "<a ", true) ||
          matchesAt(buffer, at, "<script", true) || matchesAt(buffer, at, "<title>", true))
        return KRSTR("text/html");
      if (matchesAt(buffer, at, "<html xmlns", true)) return KRSTR("application/xhtml+xml");
    }
  }
  if (n >= 9) {
    const size_t limit = window - 8;
    // The next "t" and the next "T", each found by memchr, the earlier first.
    size_t lowerT = nextByte(buffer, 0, limit, 't'), upperT = nextByte(buffer, 0, limit, 'T');
    while (lowerT < limit || upperT < limit) {
      size_t& at = lowerT < upperT ? lowerT : upperT;
      if (matchesAt(buffer, at, "text/html", true)) return KRSTR("text/html");
      at = nextByte(buffer, at + 1, limit, buffer[at]);
    }
  }
  if (n >= 11 && matchesAt(buffer, 0, "BEGIN:VCARD", false)) return KRSTR("text/vcard");
  if (n >= 15 && matchesAt(buffer, 0, "BEGIN:VCALENDAR", false)) return KRSTR("text/calendar");
  const size_t content = n ? n - 1 : 0;
  if (isPlainText(buffer.first(content))) return KRSTR("text/plain");
  static constexpr uint8_t kJPEG[] = {0xFF, 0xD8, 0xFF, 0xE0};
  if (n >= 4 && std::memcmp(buffer.data(), kJPEG, 4) == 0) return KRSTR("image/jpeg");
  return nullptr;
}

}  // namespace Quaybell::security

namespace {

std::span<const uint8_t> bytesOf(KRDataRef data) {
  if (!data) return {};
  const KRIndex length = KRDataGetLength(data);
  return length > 0 ? std::span<const uint8_t>(KRDataGetBytePtr(data), size_t(length)) : std::span<const uint8_t>();
}

KRStringRef retained(KRStringRef s) { return s ? static_cast<KRStringRef>(KRRetain(s)) : nullptr; }

}  // namespace

bool isXMLData(KRDataRef data) { return Quaybell::security::isXMLData(bytesOf(data)); }

KRStringRef CreateWebGuessedMIMEType(KRDataRef data, KRAllocatorRef) {
  return retained(Quaybell::security::guessWebMIMEType(bytesOf(data)));
}

KRStringRef CreateWebGuessedMIMETypeForXML(KRDataRef data, KRAllocatorRef) {
  return retained(Quaybell::security::guessWebMIMETypeForXML(bytesOf(data)));
}
