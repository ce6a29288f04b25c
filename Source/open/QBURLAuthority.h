// QBURLAuthority.h — the host and port of a URL's authority
// ("user@host:port", "[v6]:port"), found in place.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace Quaybell {

struct URLAuthority {
  size_t hostBegin = 0;  // offsets inside the authority
  size_t hostSize = 0;
  std::string_view host;
  std::optional<long> port;  // none without one, or when it is not a number
};

inline URLAuthority splitAuthority(std::string_view authority) noexcept {
  URLAuthority out;
  size_t begin = 0;
  if (size_t at = authority.rfind('@'); at != authority.npos) begin = at + 1;
  size_t end = authority.size();
  size_t portBegin = authority.npos;
  if (begin < end && authority[begin] == '[') {
    if (size_t close = authority.find(']', begin); close != authority.npos) {
      end = close + 1;
      if (end < authority.size() && authority[end] == ':') portBegin = end + 1;
    }
  } else if (size_t colon = authority.find(':', begin); colon != authority.npos) {
    end = colon;
    portBegin = colon + 1;
  }
  out.hostBegin = begin;
  out.hostSize = end - begin;
  out.host = authority.substr(begin, end - begin);
  if (portBegin != authority.npos && portBegin < authority.size()) {
    long port = 0;
    const char* first = authority.data() + portBegin;
    const char* last = authority.data() + authority.size();
    if (auto [ptr, ec] = std::from_chars(first, last, port); ec == std::errc() && ptr == last) out.port = port;
  }
  return out;
}

}  // namespace Quaybell
