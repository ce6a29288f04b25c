// QBDBHeader.h — the 192-byte header record of every database store, the
// operations that read and write it, and the seeding state derived from it.
//
// - The record is a store format: little-endian, read and written whole at
//   offset 0 of the "DB Header" table's header. Every change of a field is a
//   read-modify-write of the whole record.
// - Reading never fails: a header that is missing or not 192 bytes long reads
//   as 192 zero bytes (and the failure is logged). Writing failures are
//   logged and dropped.
// - No lock here: the caller holds the store access its operation needs
//   (write access for the setters).
// - The running system's values are computed once per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"

class _QBDatabase;

// Header flags (the flag operations read and write the low 32 bits).
enum : uint32_t {
  kQBDBHeaderFlagHandlerPrefsLoaded = 0x1,
  kQBDBHeaderFlagApplicationsChanged = 0x1000000,
  kQBDBHeaderFlagDocumentTypesChanged = 0x2000000,
  kQBDBHeaderFlagURLTypesChanged = 0x4000000,
  kQBDBHeaderFlagTypeDeclarationsChanged = 0x8000000,
};

struct QBDBHeader {
  uint32_t schemaVersion;               // 0: the schema version it was written for
  uint32_t headerLength;                // 4: always 192
  QBVersionNumber seededSystemVersion;  // 8: null version when not seeded
  uint64_t flags;                       // 40
  char seededBuild[16];                 // 48: NUL-terminated, at most 15 characters
  char seededModelCode[64];             // 64: NUL-terminated, at most 63 characters
  uint64_t sequenceNumber;              // 128
  uint8_t cacheGUID[16];                // 136: names the database's lineage
  int64_t dateInitialised;              // 152: seconds since 1970
  char quellselVersion[32];             // 160: NUL-terminated, at most 31 characters

  // Fills a header for a new store (the developer-tool version is left as it
  // is: a new header is zeroed first).
  void reset();

  // The running system's build, model code and developer-directory selection
  // version, as texts; empty when they cannot be had. The build is given in
  // the form the header stores (at most 15 characters, see
  // Quaybell::DBHeader::storedBuildForm).
  static kr::Ref<KRStringRef> GetCurrentBuildVersion();
  static kr::Ref<KRStringRef> GetCurrentModelCode();
  static kr::Ref<KRStringRef> GetCurrentQuellselVersion();
};

static_assert(sizeof(QBDBHeader) == 192, "the header record is 192 bytes");
static_assert(offsetof(QBDBHeader, seededSystemVersion) == 8 && offsetof(QBDBHeader, flags) == 40 &&
                  offsetof(QBDBHeader, seededBuild) == 48 && offsetof(QBDBHeader, seededModelCode) == 64 &&
                  offsetof(QBDBHeader, sequenceNumber) == 128 && offsetof(QBDBHeader, cacheGUID) == 136 &&
                  offsetof(QBDBHeader, dateInitialised) == 152 && offsetof(QBDBHeader, quellselVersion) == 160,
              "the header record's layout is a store format");

QB_EXTERN_C_BEGIN

// A copy of the header; 192 zero bytes when it cannot be read (logged).
QB_EXPORT QBDBHeader _QBDatabaseGetHeader(const _QBDatabase* db);
// Writes the header; a failure is logged. A missing database does nothing.
QB_EXPORT void _QBDatabaseSetHeader(_QBDatabase* db, const QBDBHeader* header);
// Sets (on) or clears bits in the low 32 bits of the flags.
QB_EXPORT void _QBDatabaseSetHeaderFlag(_QBDatabase* db, uint32_t bits, Boolean on);

QB_EXPORT uint64_t _QBDatabaseGetSequenceNumber(const _QBDatabase* db);
QB_EXPORT void _QBDatabaseSetSequenceNumber(_QBDatabase* db, uint64_t sequenceNumber);
QB_EXPORT void _QBDatabaseGetCacheGUIDBytes(const _QBDatabase* db, uint8_t out16[16]);
// A new UUID (owned), or NULL for a missing database.
QB_EXPORT KRUUIDRef _QBDatabaseCopyCacheGUID(const _QBDatabase* db);

// "%@ (%s)": the seeded version's text ("?" without one) and the seeded build
// (owned).
QB_EXPORT KRStringRef _QBDatabaseCopySeededSystemVersion(const _QBDatabase* db);
// The seeded model code, "?" when empty (owned).
QB_EXPORT KRStringRef _QBDatabaseCopySeededModelCode(const _QBDatabase* db);

QB_EXTERN_C_END
