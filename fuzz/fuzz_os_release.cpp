// Reads the variables of arbitrary os-release text: no input may crash the
// reader, and a value never holds a line break of the text.
#include <cstdlib>
#include <string_view>

#include "base/QBSystemVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"VERSION_ID", "BUILD_ID", "NAME", ""}) {
    const std::string value = Quaybell::osReleaseValue(text, name);
    if (value.find('\n') != std::string::npos || value.size() > size) std::abort();
  }
  return 0;
}
