// The parser of a process's quarantine record as a launched process receives
// it from its launcher, on arbitrary bytes: no crash, the setters' limits hold
// for what it accepts, and an accepted record serializes to a form that parses
// to the same record.
#include "System/Quarantine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = sys::parseProcessQuarantineRecord({data, size});
  if (!record) return 0;
  if (record->identifier.size() > QTN_PROC_TEXT_MAX || record->metadata.size() > QTN_PROC_TEXT_MAX ||
      record->pattern.size() > QTN_PATH_PATTERN_MAX || std::strlen(record->pattern.c_str()) != record->pattern.size())
    std::abort();
  std::string text = sys::serializeProcessQuarantineRecord(*record);
  auto again = sys::parseProcessQuarantineRecord({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!again || again->flags != record->flags || again->identifier != record->identifier ||
      again->metadata != record->metadata || again->pattern != record->pattern)
    std::abort();
  return 0;
}
