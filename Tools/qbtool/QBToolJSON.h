// QBToolJSON.h — the JSON string value of a UTF-8 text (quoted, with quotes,
// backslashes and control characters escaped) for the --json forms of
// qbtool's query commands.
#pragma once

#include <cstdio>
#include <string>

namespace qbtool {

inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace qbtool
