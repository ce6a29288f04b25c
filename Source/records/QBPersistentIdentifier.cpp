// Persistent identifiers of records: making the 28 bytes and checking an
// identifier before any of its bytes is read.
#include "Quaybell/records/QBPersistentIdentifier.h"

#include <cstring>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"

namespace {

kr::Ref<const RZError> checkError(int64_t code, int32_t line, KRStringRef description) {
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, description, nullptr, nullptr));
  return Quaybell::makeRZError(RZOSStatusErrorDomain, code, "_QBCheckRecordPISizeAndVersionReturningPIInnerBytes", line,
                               info.get());
}

}  // namespace

uint8_t* _QBPersistentIdentifierDataMake(uint8_t out[28], QBContext* context, VXStoreTableID table,
                                         VXStoreUnitID unit) {
  std::memset(out, 0, kQBPersistentIdentifierSize);
  out[0] = _QBPersistentIdentifierVersion;
  const uint32_t unit32 = unit;
  const uint32_t table32 = table;
  std::memcpy(out + 4, &unit32, sizeof unit32);
  std::memcpy(out + 8, &table32, sizeof table32);
  if (context && context->db) _QBDatabaseGetCacheGUIDBytes(context->db.get(), out + 12);
  return out;
}

const uint8_t* _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(KRDataRef identifier,
                                                                   kr::Ref<const RZError>* outError) {
  const size_t length = identifier ? static_cast<size_t>(KRDataGetLength(identifier)) : 0;
  if (length < kQBPersistentIdentifierSize) {
    if (outError) {
      kr::Ref<KRStringRef> text =
          kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("data length %zu is too short"), length));
      *outError = checkError(kQBUnknownError, 225, text.get());
    }
    return nullptr;
  }
  const uint8_t* bytes = KRDataGetBytePtr(identifier);
  if (bytes[0] != _QBPersistentIdentifierVersion) {
    if (outError) {
      kr::Ref<KRStringRef> text = kr::adopt(
          KRStringCreateWithFormat(nullptr, nullptr, KRSTR("identifier version %d is unknown"), int(bytes[0])));
      *outError = checkError(kQBUnknownVersionErr, 222, text.get());
    }
    return nullptr;
  }
  return bytes;
}
