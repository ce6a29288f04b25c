// VXTextIndexes.h — between byte offsets of valid UTF-8 text and the UTF-16
// indices that attributed strings count in. Both walk the text from its start
// and stop at its end.
#pragma once

#include <algorithm>
#include <limits>
#include <utility>
#include <string_view>

#include "Kelvane/KRBase.h"

namespace vx {

// Walks the text's characters until byte reaches byteLimit or index reaches
// indexLimit; answers where it stopped.
inline std::pair<size_t, KRIndex> walkUTF8(std::string_view text, size_t byteLimit, KRIndex indexLimit) {
  size_t byte = 0;
  KRIndex index = 0;
  while (byte < byteLimit && index < indexLimit && byte < text.size()) {
    const auto lead = static_cast<unsigned char>(text[byte]);
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    index += n == 4 ? 2 : 1;
    byte += n;
  }
  return {std::min(byte, text.size()), index};
}

// The UTF-16 index of a byte offset.
inline KRIndex utf16Index(std::string_view text, size_t byte) {
  return walkUTF8(text, byte, std::numeric_limits<KRIndex>::max()).second;
}
// The byte offset of a UTF-16 index (the end for an index past it).
inline size_t byteOfIndex(std::string_view text, KRIndex index) { return walkUTF8(text, text.size(), index).first; }

}  // namespace vx
