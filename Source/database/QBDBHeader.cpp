// The database header: the record, its reads and writes, and seeding.
#include "database/QBDBHeader.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Dispatch/Locks.h"
#include "Dispatch/Once.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBQuellSel.h"
#include "base/QBSmallFiles.h"
#include "database/QBDatabase.h"
#include "base/QBImmortal.h"

namespace Quaybell::DBHeader {

namespace {

// Reads, changes and writes back the database's header record, and decides from it whether the
// database was seeded for the system now running. Every setter loads a copy of the whole record,
// changes some fields and stores the whole record again, so updates must not overlap or one of
// them is lost. A record that cannot be read arrives zeroed, which the seeding check takes as not
// seeded. Seeding stores the running system's version, build and model. The later check compares
// the build and version with runningSystem(), putting the build through storedBuildForm on both
// sides.
constexpr size_t kBuildFieldSize = sizeof(QBDBHeader::seededBuild);

// The first line of a small machine file, trimmed; empty when unreadable.
std::string firstLine(const char* path) {
  // At most 4096 bytes are asked for, since just the first line is kept.
  std::optional<std::string> text = readSmallFile(path, 4096);
  if (!text) return {};
  std::string line = text->substr(0, text->find_first_of("\n\r"));
  // The view has an explicit length of 3 so that NUL counts as trimmable; device-tree strings end
  // in one. For a line of blanks find_last_not_of gives npos, npos + 1 wraps to 0, and the whole
  // line is erased.
  line.erase(line.find_last_not_of(std::string_view(" \t\0", 3)) + 1);
  return line;
}

RunningSystem computeRunningSystem() {
  RunningSystem system{};
  _QBGetCurrentSystemVersion(&system.version);
  if (KRStringRef build = _QBGetCurrentSystemBuildVersionString()) system.build = std::string(kr::utf8(build));
  // The system-version sources of this platform often name no build; the
  // kernel release then stands in, so that an update still unseeds the
  // database and a database seeded on this system counts as seeded.
  if (system.build.empty()) {
    struct utsname names {};
    if (uname(&names) == 0) system.build = names.release;
  }
  // The machine's model strings: the firmware's product name (or the device
  // tree's model) and its product family.
  std::string model = firstLine("/sys/class/dmi/id/product_name");
  if (model.empty()) model = firstLine("/proc/device-tree/model");
  const std::string type = firstLine("/sys/class/dmi/id/product_family");
  system.modelCode = model;
  // Joins the two parts with a slash only when both exist: "A" and "B" give "A/B", while a family
  // without a model gives just "B".
  if (!type.empty()) system.modelCode += (system.modelCode.empty() ? "" : "/") + type;
  // The developer-directory selection library's version, when it is there.
  if (kr::Ref<KRStringRef> version = kr::adopt(_QBGetQuellselVersion()))
    system.quellselVersion = std::string(kr::utf8(version.get()));
  return system;
}

dispatch::UnfairLock gReplacementLock;  // guards gReplacement; nothing nests inside
constinit Immortal<std::optional<RunningSystem>> gReplacement QB_GUARDED_BY(gReplacementLock);

// FNV-1a in 32 bits; the product wraps modulo 2^32. The loop takes unsigned char so that bytes
// above 0x7F are not sign-extended into the high bits. The result ends up in stored headers, so
// changing this function makes databases seeded under a long build count as unseeded.
uint32_t fnv1a(std::string_view text) noexcept {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// The length of the longest prefix of at most limit bytes that does not end
// inside a UTF-8 sequence.
size_t boundaryPrefix(std::string_view text, size_t limit) noexcept {
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back to its lead byte. "ab€" has 5 bytes; with limit 4 the cut
  // goes from 4 over 3 to 2 and leaves "ab".
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

const RunningSystem& runningSystem() {
  // Read once per process; a replacement from a test is kept until replaced.
  static constinit Immortal<RunningSystem> real{computeRunningSystem};
  {
    dispatch::UnfairLock::Guard guard(gReplacementLock);
    if (gReplacement->has_value()) return **gReplacement;
  }
  // Reached after the guard's block has ended, so the real system's values are not fetched with
  // the lock held.
  return *real;
}

void setRunningSystemForTesting(std::optional<RunningSystem> system) {
  dispatch::UnfairLock::Guard guard(gReplacementLock);
  *gReplacement = std::move(system);
}

std::string storedBuildForm(std::string_view build) {
  if (build.size() < kBuildFieldSize) return std::string(build);
  // Room for "~", 8 digits and the NUL.
  char suffix[10];
  std::snprintf(suffix, sizeof suffix, "~%08x", fnv1a(build));
  // The prefix may be shorter than 6 bytes when a character straddles the cut, so the result has
  // at most 6 + 9 = 15 bytes.
  return std::string(build.substr(0, boundaryPrefix(build, 6))) + suffix;
}

std::string_view fieldText(const char* field, size_t size) noexcept {
  // Stopping at size - 1 bounds the view even when a stored field has no NUL.
  return {field, strnlen(field, size - 1)};
}

// The size must be at least 1, because size - 1 is computed unsigned. The text must not point into
// the field itself, which is cleared before the copy; the clearing also removes the tail of a
// longer earlier value.
void setFieldText(char* field, size_t size, std::string_view text) noexcept {
  const size_t n = boundaryPrefix(text, size - 1);
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), n);
}

}  // namespace Quaybell::DBHeader

using namespace Quaybell::DBHeader;

// Changes the record in memory only; it reaches the store through _QBDatabaseSetHeader. The
// cleared build field makes isSeeded answer false, and each call gives the record a new cache
// GUID.
void QBDBHeader::reset() {
  schemaVersion = __QBDefaultsGetSharedInstance()->currentSchemaVersion();
  headerLength = sizeof(QBDBHeader);
  seededSystemVersion = _kQBVersionNumberNull;
  flags = 0;
  std::memset(seededBuild, 0, sizeof seededBuild);
  std::memset(seededModelCode, 0, sizeof seededModelCode);
  sequenceNumber = 0;
  kr::Ref<KRUUIDRef> guid = kr::adopt(KRUUIDCreate(nullptr));
  const KRUUIDBytes bytes = KRUUIDGetUUIDBytes(guid.get());
  static_assert(sizeof bytes == sizeof cacheGUID);
  std::memcpy(cacheGUID, &bytes, sizeof cacheGUID);
  dateInitialised = static_cast<int64_t>(time(nullptr));
}

// Gives the stored form, not the raw build, so that the result can be compared with the
// seededBuild field even for a long build.
kr::Ref<KRStringRef> QBDBHeader::GetCurrentBuildVersion() {
  return kr::makeString(storedBuildForm(runningSystem().build));
}

kr::Ref<KRStringRef> QBDBHeader::GetCurrentModelCode() { return kr::makeString(runningSystem().modelCode); }

kr::Ref<KRStringRef> QBDBHeader::GetCurrentQuellselVersion() {
  return kr::makeString(runningSystem().quellselVersion);
}

QBDBHeader _QBDatabaseGetHeader(const _QBDatabase* db) {
  QBDBHeader header;
  std::memset(&header, 0, sizeof header);
  if (!db) return header;
  uint32_t length = 0;
  const void* bytes = VXStoreGetHeader(db->store(), db->schema()->headerTable, &length);
  // A record of any other length is treated like a missing one, since its bytes could not be laid
  // over this struct.
  if (!bytes || length != sizeof header) {
    QB_LOG_ERROR(_QBDatabaseGetLog(), "Failed to read DB header, generating new one");
    return header;
  }
  // Copied out, so the caller's header does not depend on the store's memory.
  std::memcpy(&header, bytes, sizeof header);
  return header;
}

// A failed write is logged and not reported, so callers cannot tell that their change was not
// stored.
void _QBDatabaseSetHeader(_QBDatabase* db, const QBDBHeader* header) {
  if (!db || !header) return;
  if (OSStatus status = _VXStoreWriteToHeader(db->store(), db->schema()->headerTable, 0, sizeof *header, header)) {
    kr::Ref<const RZError> error;
    _QBGetRZErrorFromOSStatus(status, &error);
    QB_LOG_ERROR(_QBDatabaseGetLog(), "Failed to write database header: %{public}@", error.get());
  }
}

void _QBDatabaseSetHeaderFlag(_QBDatabase* db, uint32_t bits, Boolean on) {
  if (!db) return;
  QBDBHeader header = _QBDatabaseGetHeader(db);
  const uint64_t low = on ? (header.flags | bits) : (header.flags & ~uint64_t(bits));
  // Only the low 32 bits may change; the high half is taken from the old value. Flags 0x100000005
  // with bit 4 switched off become 0x100000001.
  header.flags = (header.flags & 0xFFFFFFFF00000000ull) | (low & 0xFFFFFFFFull);
  _QBDatabaseSetHeader(db, &header);
}

// A null database and an unreadable header both give 0, the same as a stored 0.
uint64_t _QBDatabaseGetSequenceNumber(const _QBDatabase* db) {
  return db ? _QBDatabaseGetHeader(db).sequenceNumber : 0;
}

void _QBDatabaseSetSequenceNumber(_QBDatabase* db, uint64_t sequenceNumber) {
  if (!db) return;
  QBDBHeader header = _QBDatabaseGetHeader(db);
  header.sequenceNumber = sequenceNumber;
  _QBDatabaseSetHeader(db, &header);
}

// A null database yields 16 zero bytes, because the header read for it is zeroed.
void _QBDatabaseGetCacheGUIDBytes(const _QBDatabase* db, uint8_t out16[16]) {
  if (!out16) return;
  const QBDBHeader header = _QBDatabaseGetHeader(db);
  std::memcpy(out16, header.cacheGUID, sizeof header.cacheGUID);
}

KRUUIDRef _QBDatabaseCopyCacheGUID(const _QBDatabase* db) {
  if (!db) return nullptr;
  KRUUIDBytes bytes;
  _QBDatabaseGetCacheGUIDBytes(db, reinterpret_cast<uint8_t*>(&bytes));
  return KRUUIDCreateFromUUIDBytes(nullptr, bytes);
}

// The result reads like "1.2 (ABC)", with "?" where the version has no string form. The caller
// owns the returned string.
KRStringRef _QBDatabaseCopySeededSystemVersion(const _QBDatabase* db) {
  if (!db) return nullptr;
  const QBDBHeader header = _QBDatabaseGetHeader(db);
  kr::Ref<KRStringRef> version = kr::adopt(_QBVersionNumberCopyStringRepresentation(header.seededSystemVersion));
  const std::string build(fieldText(header.seededBuild, sizeof header.seededBuild));
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ (%s)"), version ? version.get() : KRSTR("?"),
                                  build.c_str());
}

KRStringRef _QBDatabaseCopySeededModelCode(const _QBDatabase* db) {
  if (!db) return nullptr;
  const QBDBHeader header = _QBDatabaseGetHeader(db);
  const std::string_view model = fieldText(header.seededModelCode, sizeof header.seededModelCode);
  return (model.empty() ? kr::makeString("?") : kr::makeString(model)).leak();
}

// ---- Methods of the database object ------------------------------------------------

void _QBDatabase::setApplicationsChanged(bool on) {
  _QBDatabaseSetHeaderFlag(this, kQBDBHeaderFlagApplicationsChanged, on);
}
void _QBDatabase::setDocumentTypesChanged(bool on) {
  _QBDatabaseSetHeaderFlag(this, kQBDBHeaderFlagDocumentTypesChanged, on);
}
void _QBDatabase::setURLTypesChanged(bool on) { _QBDatabaseSetHeaderFlag(this, kQBDBHeaderFlagURLTypesChanged, on); }
void _QBDatabase::setTypeDeclarationsChanged(bool on) {
  _QBDatabaseSetHeaderFlag(this, kQBDBHeaderFlagTypeDeclarationsChanged, on);
}

bool _QBDatabase::isSeeded() const {
  const QBDBHeader header = _QBDatabaseGetHeader(this);
  const RunningSystem& system = runningSystem();
  const std::string build = storedBuildForm(system.build);
  // An unseeded header holds an empty build, which would equal an unknown running build; stopping
  // here keeps such a database from passing the build comparison.
  if (build.empty()) {
    QB_LOG_ERROR(_QBDatabaseGetLog(), "Could not get OS build version.");
    return false;
  }
  const std::string stored(fieldText(header.seededBuild, sizeof header.seededBuild));
  if (stored != build) {
    // An empty stored build is the normal state before seeding, so only a real mismatch is logged.
    if (!stored.empty())
      QB_LOG_DEFAULT(_QBDatabaseGetLog(),
                     "Local database thinks system build version is %{public}s, but the OS really is %{public}s.",
                     stored.c_str(), build.c_str());
    return false;
  }
  // The build matches by now, but the version must match too. The model code is stored for
  // information and is not compared.
  if (_QBVersionNumberCompare(header.seededSystemVersion, system.version) == kKRCompareEqualTo) return true;
  kr::Ref<KRStringRef> seeded = kr::adopt(_QBVersionNumberCopyStringRepresentation(header.seededSystemVersion));
  kr::Ref<KRStringRef> running = kr::adopt(_QBVersionNumberCopyStringRepresentation(system.version));
  QB_LOG_DEFAULT(_QBDatabaseGetLog(),
                 "Local database thinks system version is %{public}@, but the OS really is %{public}@.", seeded.get(),
                 running.get());
  return false;
}

void _QBDatabase::setSeeded(bool seeded) {
  QBDBHeader header = _QBDatabaseGetHeader(this);
  if (seeded) {
    const RunningSystem& system = runningSystem();
    header.seededSystemVersion = system.version;
    // Written in the same form that isSeeded computes, otherwise a build of 16 bytes or more would
    // never match.
    setFieldText(header.seededBuild, sizeof header.seededBuild, storedBuildForm(system.build));
    setFieldText(header.seededModelCode, sizeof header.seededModelCode, system.modelCode);
  } else {
    header.seededSystemVersion = _kQBVersionNumberNull;
    std::memset(header.seededBuild, 0, sizeof header.seededBuild);
    std::memset(header.seededModelCode, 0, sizeof header.seededModelCode);
  }
  // The flags, sequence number and GUID go back as they were read.
  _QBDatabaseSetHeader(this, &header);
}

kr::Ref<KRStringRef> _QBDatabase::quellselVersion() const {
  const QBDBHeader header = _QBDatabaseGetHeader(this);
  const std::string_view version = fieldText(header.quellselVersion, sizeof header.quellselVersion);
  return version.empty() ? kr::makeString("?") : kr::makeString(version);
}

Boolean _QBDatabaseIsSeeded(const _QBDatabase* db) { return db && db->isSeeded(); }

void _QBDatabaseSetSeeded(_QBDatabase* db, Boolean seeded) {
  if (db) db->setSeeded(seeded);
}
