// The /proc record parsers on arbitrary text (a process chooses the command
// name inside its own records): no crash, and numbers only from well-formed
// fields.
#include "System/ProcFiles.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sys::proc::parseStatStartTime(text);
  (void)sys::proc::parseStatusCredentials(text);
  (void)sys::proc::parseUnsigned32(text);
  return 0;
}
