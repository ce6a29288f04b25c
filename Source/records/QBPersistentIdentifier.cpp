// Persistent identifiers of records: making the 28 bytes and checking an
// identifier before any of its bytes is read.
#include "Quaybell/records/QBPersistentIdentifier.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDataSpan.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "base/QBAssertions.h"

namespace {

// Builds, checks, compares and prints persistent identifiers. Byte 0 is the version, bytes 4 to 7
// the unit, 8 to 11 the table and 12 to 27 the database's UUID; the longer 36-byte form adds a
// 64-bit sequence number at 28. Readers test the length before touching a byte and count a missing
// identifier as too short. Numbers are stored in the machine's own byte order and moved with
// memcpy, because the bytes need not be aligned.
kr::Ref<const RZError> checkError(int64_t code, int32_t line, KRStringRef description) {
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, description, nullptr, nullptr));
  return Quaybell::makeRZError(RZOSStatusErrorDomain, code, "_QBCheckRecordPISizeAndVersionReturningPIInnerBytes", line,
                               info.get());
}

}  // namespace

uint8_t* _QBPersistentIdentifierDataMake(uint8_t out[28], QBContext* context, VXStoreTableID table,
                                         VXStoreUnitID unit) {
  // Clearing first gives bytes 1 to 3 a fixed value, and the UUID too when there is no database.
  // Comparison covers every byte, so leftovers here would make two identifiers of one record
  // differ.
  std::memset(out, 0, kQBPersistentIdentifierSize);
  out[0] = _QBPersistentIdentifierVersion;
  // Held in 32-bit variables so that exactly four bytes are copied whatever the width of the ID
  // types. On a little-endian machine unit 5 and table 8 become 05 00 00 00 at offset 4 and 08 00
  // 00 00 at offset 8.
  const uint32_t unit32 = unit;
  const uint32_t table32 = table;
  std::memcpy(out + 4, &unit32, sizeof unit32);
  std::memcpy(out + 8, &table32, sizeof table32);
  if (context && context->db) _QBDatabaseGetCacheGUIDBytes(context->db.get(), out + 12);
  return out;
}

// Returns a pointer into the identifier's own bytes, valid only while the caller keeps the data
// alive. On success outError is left as it was.
const uint8_t* _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(KRDataRef identifier,
                                                                   kr::Ref<const RZError>* outError) {
  const size_t length = identifier ? static_cast<size_t>(KRDataGetLength(identifier)) : 0;
  // Only a minimum: a 36-byte identifier passes too, as its first 28 bytes have the same layout.
  // Null counts as length 0 and is reported as such.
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

namespace Quaybell::PersistentIdentifier {

const Log::Handle& getLog() {
  // The handle is looked up at the first call and reused afterwards.
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "record-pi");
  return handle;
}

}  // namespace Quaybell::PersistentIdentifier

namespace {

constexpr size_t kDatabaseOffset = 12;
constexpr size_t kSequenceOffset = 28;

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether length bytes at x and y are equal; the common 28 and 36 bytes are
// compared in words, without a call.
bool equalBytes(const uint8_t* x, const uint8_t* y, size_t length) {
  // Any other length goes to memcmp; the fixed offsets below would miss or overrun bytes.
  if (length != kQBPersistentIdentifierSize && length != kQBApplicationPersistentIdentifierSize)
    return std::memcmp(x, y, length) == 0;
  // XOR leaves zero only where two words agree, and OR collects the differences, so one test at
  // the end decides. The words cover 8 + 8 + 8 + 4 = 28 bytes.
  uint64_t differ = (load64(x) ^ load64(y)) | (load64(x + 8) ^ load64(y + 8)) | (load64(x + 16) ^ load64(y + 16)) |
                    (load32(x + 24) ^ load32(y + 24));
  // Adds bytes 28 to 35, the sequence number, which completes the 36.
  if (length == kQBApplicationPersistentIdentifierSize) differ |= load64(x + 28) ^ load64(y + 28);
  return differ == 0;
}

bool equalBytes16(const uint8_t* x, const uint8_t* y) {
  return ((load64(x) ^ load64(y)) | (load64(x + 8) ^ load64(y + 8))) == 0;
}

KRUUIDBytes databaseBytes(const uint8_t* bytes) {
  KRUUIDBytes uuid;
  static_assert(sizeof uuid == 16);
  std::memcpy(&uuid, bytes + kDatabaseOffset, sizeof uuid);
  return uuid;
}

}  // namespace

// Tests from the strongest relation to the weakest: equal, of one database, unrelated. Null on
// either side is unrelated, even when both are null.
uint32_t _QBPersistentIdentifierCompare(KRDataRef a, KRDataRef b) {
  const Log::Handle& log = Quaybell::PersistentIdentifier::getLog();
  if (!a || !b) return kQBPersistentIdentifiersUnrelated;
  KRIndex length = 0, otherLength = 0;
  const uint8_t* x = _KRDataGetSpan(a, &length);
  const uint8_t* y = _KRDataGetSpan(b, &otherLength);
  // Lengths must agree before contents are compared, so a 28-byte and a 36-byte identifier are
  // unrelated even if their first 28 bytes match.
  if (size_t(length) < kQBPersistentIdentifierSize || length != otherLength) return kQBPersistentIdentifiersUnrelated;
  if (x == y || equalBytes(x, y, size_t(length))) {
    QB_LOG_DEBUG(log, "Persistent identifiers %p and %p are exactly equal", static_cast<const void*>(a),
                 static_cast<const void*>(b));
    return kQBPersistentIdentifiersEqual;
  }
  // With different versions the database bytes are not compared, since the layout is known to
  // match only within one version.
  if (x[0] != y[0]) {
    QB_LOG_DEBUG(log, "Persistent identifiers %p and %p have different versions (%u vs. %u)",
                 static_cast<const void*>(a), static_cast<const void*>(b), unsigned(x[0]), unsigned(y[0]));
    return kQBPersistentIdentifiersUnrelated;
  }
  // Here something outside the UUID differs, such as the unit, the table or the sequence number,
  // but both name the same database.
  if (equalBytes16(x + kDatabaseOffset, y + kDatabaseOffset)) {
    QB_LOG_DEBUG(log, "Persistent identifiers %p and %p are from the same database", static_cast<const void*>(a),
                 static_cast<const void*>(b));
    return kQBPersistentIdentifiersOfOneDatabase;
  }
  QB_LOG_DEBUG(log, "Persistent identifiers %p and %p have different databases (%{uuid_t}.16P vs. %{uuid_t}.16P)",
               static_cast<const void*>(a), static_cast<const void*>(b), x + kDatabaseOffset, y + kDatabaseOffset);
  return kQBPersistentIdentifiersUnrelated;
}

kr::Ref<KRStringRef> _QBPersistentIdentifierGetDebugDescription(KRDataRef identifier) {
  const size_t length = identifier ? size_t(KRDataGetLength(identifier)) : 0;
  // Gives an empty string and not null, so the result can be put into a format directly.
  if (length < kQBPersistentIdentifierSize) return kr::adopt(KRStringCreateCopy(nullptr, KRSTR("")));
  const uint8_t* bytes = KRDataGetBytePtr(identifier);
  uint32_t unit = 0;
  uint32_t table = 0;
  std::memcpy(&unit, bytes + 4, sizeof unit);
  std::memcpy(&table, bytes + 8, sizeof table);
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromUUIDBytes(nullptr, databaseBytes(bytes)));
  kr::Ref<KRStringRef> uuidText = kr::adopt(KRUUIDCreateString(nullptr, uuid.get()));
  // Copied into a std::string because %s below needs a terminating zero, which a string view does
  // not promise.
  const std::string text(kr::utf8(uuidText.get()));
  kr::Ref<KRMutableStringRef> description = kr::adopt(KRStringCreateMutable(nullptr, 0));
  KRStringAppendFormat(description.get(), nullptr,
                       KRSTR("<QBPersistentIdentifier %p> { v = %u, t = 0x%llx, u = 0x%llx, db = %s"),
                       static_cast<const void*>(identifier), unsigned(bytes[0]), static_cast<unsigned long long>(table),
                       static_cast<unsigned long long>(unit), text.c_str());
  // Whatever follows the first 28 bytes is printed as raw data; for a 36-byte identifier that is
  // the 8 bytes of the sequence number.
  if (length != kQBPersistentIdentifierSize) {
    kr::Ref<KRDataRef> rest = kr::adopt(KRDataCreate(nullptr, bytes + kQBPersistentIdentifierSize,
                                                     KRIndex(length - kQBPersistentIdentifierSize)));
    KRStringAppendFormat(description.get(), nullptr, KRSTR(", %@"), rest.get());
  }
  KRStringAppend(description.get(), KRSTR(" }"));
  return kr::adopt(KRStringCreateCopy(nullptr, description.get()));
}

// For callers that must have a well-sized identifier: a short or null one raises an assertion
// failure. The read at the end relies on that call not returning.
kr::Ref<KRUUIDRef> _QBPersistentIdentifierGetKnowledgeUUIDInternal(KRDataRef identifier) {
  const size_t length = identifier ? size_t(KRDataGetLength(identifier)) : 0;
  if (length < kQBPersistentIdentifierSize) {
    // Large enough for the longest message: 71 characters of text, up to 20 digits of a 64-bit
    // length and the terminating zero make 92.
    char description[96];
    std::snprintf(description, sizeof description,
                  "persistent identifier of length %zu is too short to extract database UUID!", length);
    Quaybell::raiseAssertionFailure("_QBPersistentIdentifierGetKnowledgeUUIDInternal", "QBPersistentIdentifier",
                                    description);
  }
  return kr::adopt(KRUUIDCreateFromUUIDBytes(nullptr, databaseBytes(KRDataGetBytePtr(identifier))));
}

// The lenient form: tests the length itself and answers null, so the assertion in the internal
// function is not reached.
kr::Ref<KRUUIDRef> _QBPersistentIdentifierGetKnowledgeUUID4Gearlink(KRDataRef identifier) {
  if (!identifier || size_t(KRDataGetLength(identifier)) < kQBPersistentIdentifierSize) return nullptr;
  return _QBPersistentIdentifierGetKnowledgeUUIDInternal(identifier);
}

kr::Ref<KRNumberRef> _QBPersistentIdentifierGetSequenceNumber4Gearlink(KRDataRef identifier) {
  // The number fills bytes 28 to 35, so at least 36 bytes are needed. A plain 28-byte identifier
  // has no sequence number and gives null, which differs from a stored 0.
  if (!identifier || size_t(KRDataGetLength(identifier)) < kQBApplicationPersistentIdentifierSize) return nullptr;
  uint64_t sequence = 0;
  std::memcpy(&sequence, KRDataGetBytePtr(identifier) + kSequenceOffset, sizeof sequence);
  return kr::adopt(_KRNumberCreateWithUInt64(nullptr, sequence));
}
