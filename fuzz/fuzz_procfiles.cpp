// The /proc record parsers on arbitrary text (a process chooses the command
// name inside its own records) and the auxiliary-vector parser on arbitrary
// bytes: no crash, and answers only from well-formed records.
#include "System/ProcFiles.h"

#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sys::proc::parseStatStartTime(text);
  (void)sys::proc::parseStatusCredentials(text);
  (void)sys::proc::parseUnsigned32(text);
  (void)sys::proc::parseAuxvSecureExecution(std::span(data, size));
  return 0;
}
