// QBToolText.h — what qbtool prints of text it did not write itself (paths,
// names, identifiers, items from the command line, descriptions): with its
// control characters escaped, by the dumps' own escaping, so that no name
// can start a line of its own or send a terminal a sequence.
#pragma once

#include <string>
#include <string_view>

#include "Kelvane/KRString.h"
#include "VXStore/VXAttributedStringWriter.h"

namespace qbtool {

// Text shown inside one line: line breaks escaped too.
inline std::string shown(std::string_view text) { return vx_escapedText(text); }
inline std::string shown(KRStringRef text) { return text ? vx_escapedText(kr::utf8(text)) : std::string(); }

// Text of several lines of its own (a dump, a description): its newlines
// and tabs kept, every other control character escaped.
inline std::string shownLines(std::string_view text) {
  std::string out;
  vx_appendEscapedText(out, text, VXLineBreaks::kept);
  return out;
}

}  // namespace qbtool
