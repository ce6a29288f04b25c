// Formats arbitrary format strings against a fixed set of arguments of every
// kind: the formatter must never read past its arguments, crash, or produce
// more text than the format and the width cap justify.
#include "Log/Format.h"

#include "Kelvane/KRString.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const Log::Arg args[] = {
      42, -7, 3000000000u, 2.5, "text", KRSTR("object"), uuid, nullptr, 16, static_cast<const char*>(nullptr),
  };
  const size_t count = size ? data[0] % (std::size(args) + 1) : 0;
  std::string format(reinterpret_cast<const char*>(data), size);
  if (size) format.erase(0, 1);
  for (bool shown : {false, true}) {
    std::string out = Log::formatArgs(format.c_str(), args, count, shown);
    // Each conversion yields at most the width cap (or a value's own text,
    // which is shorter here); plain text is copied once.
    if (out.size() > format.size() * (4096 + 64) + 64) std::abort();
  }
  return 0;
}
