// The quarantine record parser on arbitrary bytes (a record is an extended
// attribute anyone who may write the file can set): no crash, and a record
// that parses serializes to a form that parses to the same record.
#include "System/Quarantine.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = sys::parseQuarantineRecord({data, size});
  if (!record) return 0;
  std::string text = sys::serializeQuarantineRecord(*record);
  auto again = sys::parseQuarantineRecord({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!again || again->flags != record->flags || again->timestamp != record->timestamp ||
      again->identifier != record->identifier || again->metadata != record->metadata)
    std::abort();
  return 0;
}
