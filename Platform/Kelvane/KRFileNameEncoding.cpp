// Encoding of names chosen by others into file names (see KRFileNameEncoding.h).
#include "Kelvane/KRFileNameEncoding.h"

#include <cstdint>

namespace kr {

namespace {

constexpr size_t kMaxPlain = 200;
constexpr size_t kHashedPrefix = 160;

bool keeps(unsigned char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !first;
}

// Two independent 64-bit FNV-1a style hashes (different offsets and primes)
// of the name; a collision only makes two names share a file.
void hash128(std::string_view name, uint64_t& a, uint64_t& b) {
  a = 0xcbf29ce484222325ull;
  b = 0x84222325cbf29ce4ull;
  for (unsigned char c : name) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x9e3779b97f4a7c15ull;
    b ^= b >> 29;
  }
}

void appendHex(std::string& out, uint64_t v, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

}  // namespace

std::optional<std::string> encodedFileName(std::string_view name, size_t maxNameBytes) {
  if (name.empty() || name.size() > maxNameBytes) return std::nullopt;
  std::string out;
  out.reserve(name.size() + 16);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == 0) return std::nullopt;
    if (keeps(c, i == 0)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      appendHex(out, c, 2);
    }
  }
  if (out.size() <= kMaxPlain) return out;
  size_t cut = kHashedPrefix;
  // Never end inside "%XX": back up to the '%' when one of the last two bytes is one.
  if (out[cut - 1] == '%') cut -= 1;
  else if (out[cut - 2] == '%') cut -= 2;
  out.resize(cut);
  uint64_t a, b;
  hash128(name, a, b);
  out.push_back('~');
  appendHex(out, a, 16);
  appendHex(out, b, 16);
  return out;
}

}  // namespace kr
