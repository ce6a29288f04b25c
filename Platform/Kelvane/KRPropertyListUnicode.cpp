// UTF-8 and UTF-16 conversions of the property-list codecs: binary data keeps
// non-ASCII strings as UTF-16BE, strings files may be UTF-16 with a byte-order
// mark, and strings are UTF-8 inside.
#include "KRPropertyListInternal.h"

namespace kr::plist {

// The caller must pass a value no higher than U+10FFFF and no surrogate, because nothing is
// checked here. The lead byte carries the top bits and each later byte six more, so U+20AC becomes
// E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Here count is in 16-bit units, not bytes. An unpaired surrogate returns false, and out then
// still holds the text converted before it.
bool utf16ToUTF8(const uint8_t* bytes, size_t count, bool bigEndian, std::string& out) {
  // Three bytes a unit is the worst case: a surrogate pair gives four bytes for its two units.
  out.reserve(out.size() + count * 3);
  auto unit = [&](size_t i) -> uint32_t {
    const uint8_t* b = bytes + 2 * i;
    return bigEndian ? (uint32_t{b[0]} << 8 | b[1]) : (uint32_t{b[1]} << 8 | b[0]);
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == count) return false;
      uint32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    appendUTF8(out, u);
  }
  return true;
}

// The input must be well-formed UTF-8, as invalidUTF8Offset checks it, since the lead byte alone
// decides how many bytes are read. The result counts the 16-bit units appended, so a character
// past U+FFFF counts as two.
size_t utf8ToUTF16BE(std::string_view utf8, std::string& out) {
  size_t units = 0;
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
    ++units;
  };
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c < 0xE0) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      i += 2;
    } else if (c < 0xF0) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
      i += 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return units;
}

// Returns the offset of the lead byte of the first bad sequence, not of the byte inside it that
// broke it, or npos when all is well. Empty input gives npos.
size_t invalidUTF8Offset(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      // The smallest value allowed for each length exposes overlong forms: C0 80 decodes to 0,
      // which is below 0x80.
      len = 2, min = 0x80, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07u;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string::npos;
}

bool isASCII(std::string_view text) {
  // The loop variable is unsigned because a signed char would never compare as 0x80 or more.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace kr::plist
