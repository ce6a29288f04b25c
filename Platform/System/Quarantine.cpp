// Quarantine records in extended attributes and in the process.
#include "System/Quarantine.h"
#include "QuarantineSelf.h"

#include "Kelvane/KRPOSIXErrno.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

// Converts quarantine records between text and memory, and stores them in an extended attribute of
// a file or in one slot of the running process. The C functions work on handles that the caller
// allocates and frees: an init call fills a handle, setters check and change it, and an apply call
// writes it out. File records go through the parser and serializer for the ';' format, process
// records through a second pair that puts lengths in front. The process slot is shared by all
// threads and guarded by a mutex. Failures come back as platform errno numbers or QTN_ codes, not
// through errno.
const char* const sys::kQuarantineAttributeName = "user.com.orvane.quarantine";

struct _qtn_file {
  sys::QuarantineRecord record;
};

struct _qtn_proc : sys::ProcessQuarantineRecord {};

namespace sys {

namespace {

constexpr int kEINVAL = kr::posixErrorFromLinuxErrno(EINVAL), kERANGE = kr::posixErrorFromLinuxErrno(ERANGE),
              kENOMEM = kr::posixErrorFromLinuxErrno(ENOMEM);

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
// count as control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The limit counts bytes, not characters. A file record separates its fields with ';' and must
// forbid it in text, while a process record finds its fields by length and can allow it.
bool validText(std::string_view text, size_t max, bool semicolonAllowed) {
  if (text.size() > max) return false;
  for (char c : text)
    if (isControl(static_cast<unsigned char>(c)) || (!semicolonAllowed && c == ';')) return false;
  return true;
}

// 1 to maxDigits hexadecimal digits (either case).
std::optional<uint64_t> parseHex(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Each digit shifts the value by four bits: "1f" gives 1, then 1 * 16 + 15 = 31. Callers ask
    // for at most 16 digits, so no bits are shifted out.
    v = v << 4 | uint64_t(d);
  }
  return v;
}

// On entry *length is the capacity, on return the size of the data. For 20 bytes and a capacity of
// 8 it sets 20, copies nothing and returns kERANGE, so a caller can ask with a null buffer and 0,
// allocate, and call again.
int copyOut(std::span<const uint8_t> bytes, void* buffer, size_t* length) {
  if (!length || (!buffer && *length)) return kEINVAL;
  if (*length < bytes.size()) {
    *length = bytes.size();
    return kERANGE;
  }
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *length = bytes.size();
  return 0;
}

// The result of reading an attribute value of n bytes into buffer.
int initFromAttribute(qtn_file_t qf, ssize_t n, const uint8_t* buffer) {
  // errno must still be that of the attribute call, so nothing may run in between. A value too
  // large for the buffer is longer than any valid record and so counts as malformed, not as a
  // system error.
  if (n < 0) {
    if (errno == ENODATA) return QTN_NOT_QUARANTINED;
    if (errno == ERANGE || errno == E2BIG) return QTN_MALFORMED_RECORD;
    return platformErrno(errno);
  }
  auto record = parseQuarantineRecord({buffer, static_cast<size_t>(n)});
  if (!record) return QTN_MALFORMED_RECORD;
  // The handle changes only here, after a full parse; on every error it keeps its former record.
  qf->record = std::move(*record);
  return 0;
}

template <class Get>
int initWith(qtn_file_t qf, Get get) {
  if (!qf) return kEINVAL;
  // The buffer is as large as the longest record the parser accepts, so one call is enough and no
  // size query is needed.
  uint8_t buffer[QTN_SERIALIZED_DATA_MAX];
  ssize_t n = get(buffer, sizeof buffer);
  return initFromAttribute(qf, n, buffer);
}

template <class Set, class Remove>
int applyWith(qtn_file_t qf, Set set, Remove remove) {
  // A null handle means removing the quarantine. An attribute that is already absent counts as
  // success, so removing twice is fine.
  if (!qf) return remove() == 0 || errno == ENODATA ? 0 : platformErrno(errno);
  std::string text = serializeQuarantineRecord(qf->record);
  // Refused before the attribute is touched, because the reading side would reject a longer value
  // as malformed.
  if (text.size() > QTN_SERIALIZED_DATA_MAX) return kEINVAL;
  return set(text.data(), text.size()) == 0 ? 0 : platformErrno(errno);
}

std::mutex procLock;  // guards procRecord; nothing nests inside
std::optional<_qtn_proc> procRecord;  // guarded by procLock

}  // namespace

int platformErrno(int e) noexcept { return kr::posixErrorFromLinuxErrno(e); }

// The form is flags;timestamp;identifier, optionally followed by ;metadata. "0081;5f000000;App"
// gives flags 0x81, timestamp 0x5f000000 and identifier "App". Only the first three semicolons
// separate, so metadata may hold more of them, and any other byte.
std::optional<QuarantineRecord> parseQuarantineRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() > QTN_SERIALIZED_DATA_MAX) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t first = text.find(';');
  // npos is passed on as it is, because npos + 1 would wrap to 0 and start the search over.
  size_t second = first == std::string_view::npos ? first : text.find(';', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = text.find(';', second + 1);
  std::string_view identifier = text.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                                          : third - second - 1);
  auto flags = parseHex(text.substr(0, first), 8);
  auto timestamp = parseHex(text.substr(first + 1, second - first - 1), 16);
  // The timestamp has to fit time_t, since qtn_file_get_timestamp() casts it to that type.
  if (!flags || !timestamp || *timestamp > uint64_t(std::numeric_limits<time_t>::max()) ||
      !validText(identifier, QTN_IDENTIFIER_MAX, false))
    return std::nullopt;
  QuarantineRecord record;
  record.flags = static_cast<uint32_t>(*flags);
  record.timestamp = *timestamp;
  record.identifier = std::string(identifier);
  if (third != std::string_view::npos) {
    std::string_view metadata = text.substr(third + 1);
    if (metadata.size() > QTN_METADATA_MAX) return std::nullopt;
    record.metadata.assign(metadata.begin(), metadata.end());
    // A third semicolon with nothing after it counts as no metadata, and the serializer then
    // leaves that semicolon out.
    record.hasMetadata = !metadata.empty();
  }
  return record;
}

// Four hexadecimal numbers, each ended by ';', give the flags and three byte lengths; the texts
// follow with nothing between them. "1;3;0;2;App/x" gives flags 1, identifier "App", no metadata
// and pattern "/x".
std::optional<ProcessQuarantineRecord> parseProcessQuarantineRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() > QTN_PROC_SERIALIZED_DATA_MAX) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  uint64_t fields[4];
  for (uint64_t& field : fields) {
    const size_t end = text.find(';');
    if (end == std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> value = parseHex(text.substr(0, end), 8);
    if (!value) return std::nullopt;
    field = *value;
    text.remove_prefix(end + 1);
  }
  const uint64_t identifierLength = fields[1], metadataLength = fields[2], patternLength = fields[3];
  // The lengths must add up to exactly the bytes that remain, here 3 + 0 + 2 = 5, so the slices
  // below stay in range and no trailing bytes are ignored. Eight digits per number keep the sum
  // far from overflow.
  if (identifierLength > QTN_PROC_TEXT_MAX || metadataLength > QTN_PROC_TEXT_MAX ||
      patternLength > QTN_PATH_PATTERN_MAX || text.size() != identifierLength + metadataLength + patternLength)
    return std::nullopt;
  ProcessQuarantineRecord record;
  record.flags = static_cast<uint32_t>(fields[0]);
  record.identifier = std::string(text.substr(0, identifierLength));
  const std::string_view metadata = text.substr(identifierLength, metadataLength);
  record.metadata.assign(metadata.begin(), metadata.end());
  record.pattern = std::string(text.substr(identifierLength + metadataLength));
  // The pattern is handed out as a C string, which an embedded NUL would cut short.
  if (!validText(record.identifier, QTN_PROC_TEXT_MAX, true) || record.pattern.find('\0') != std::string::npos)
    return std::nullopt;
  return record;
}

// Mirrors parseProcessQuarantineRecord(), with lengths in bytes. For a record within the parser's
// limits the head needs at most 4 * 8 digits and 4 semicolons, 36 characters, and fits.
std::string serializeProcessQuarantineRecord(const ProcessQuarantineRecord& record) {
  char head[48];
  std::snprintf(head, sizeof head, "%x;%zx;%zx;%zx;", record.flags, record.identifier.size(), record.metadata.size(),
                record.pattern.size());
  std::string text = head;
  text += record.identifier;
  text.append(record.metadata.begin(), record.metadata.end());
  text += record.pattern;
  return text;
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// record. No value means that the process has no record.
std::optional<ProcessQuarantineRecord> selfQuarantineRecord() {
  std::lock_guard lock(procLock);
  if (!procRecord) return std::nullopt;
  return ProcessQuarantineRecord(*procRecord);
}

void setSelfQuarantineRecord(ProcessQuarantineRecord record) {
  std::lock_guard lock(procLock);
  procRecord = _qtn_proc{std::move(record)};
}

std::string serializeQuarantineRecord(const QuarantineRecord& record) {
  char head[40];
  // The widths are minimums: flags 0x81 print as 0081, while larger values take the digits they
  // need. At most 8 + 1 + 16 + 1 = 26 characters fill the head.
  std::snprintf(head, sizeof head, "%04x;%08llx;", record.flags, static_cast<unsigned long long>(record.timestamp));
  std::string text = head;
  text += record.identifier;
  // The metadata bytes themselves decide, not hasMetadata, so empty metadata writes no third
  // semicolon.
  if (!record.metadata.empty()) {
    text += ';';
    text.append(record.metadata.begin(), record.metadata.end());
  }
  return text;
}

}  // namespace sys

using sys::kEINVAL;

qtn_file_t qtn_file_alloc(void) { return new (std::nothrow) _qtn_file(); }
void qtn_file_free(qtn_file_t qf) { delete qf; }
// The clone shares nothing with its source; each needs its own qtn_file_free().
qtn_file_t qtn_file_clone(qtn_file_t qf) { return qf ? new (std::nothrow) _qtn_file(*qf) : nullptr; }

int qtn_file_init_with_path(qtn_file_t qf, const char* path) {
  if (!path) return kEINVAL;
  // getxattr follows symbolic links, so the record read is that of the link's target. A null
  // handle is refused inside initWith().
  return sys::initWith(qf, [&](uint8_t* b, size_t n) { return ::getxattr(path, sys::kQuarantineAttributeName, b, n); });
}

int qtn_file_init_with_fd(qtn_file_t qf, int fd) {
  return sys::initWith(qf, [&](uint8_t* b, size_t n) { return ::fgetxattr(fd, sys::kQuarantineAttributeName, b, n); });
}

int qtn_file_init_with_mount_point(qtn_file_t qf, const char* mountPoint) { return qtn_file_init_with_path(qf, mountPoint); }

int qtn_file_init_with_data(qtn_file_t qf, const void* data, size_t length) {
  // Null data with length 0 passes this check and then comes back as QTN_MALFORMED_RECORD, because
  // an empty text has no separators.
  if (!qf || (!data && length)) return kEINVAL;
  auto record = sys::parseQuarantineRecord({static_cast<const uint8_t*>(data), length});
  if (!record) return QTN_MALFORMED_RECORD;
  qf->record = std::move(*record);
  return 0;
}

// The length works as described at copyOut(): a buffer that is too small sets the needed size and
// yields kERANGE.
int qtn_file_to_data(qtn_file_t qf, void* buffer, size_t* length) {
  if (!qf) return kEINVAL;
  std::string text = sys::serializeQuarantineRecord(qf->record);
  return sys::copyOut({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, buffer, length);
}

// A null handle removes the attribute instead of failing; a null path is an error in either case.
int qtn_file_apply_to_path(qtn_file_t qf, const char* path) {
  if (!path) return kEINVAL;
  return sys::applyWith(
      qf, [&](const char* d, size_t n) { return ::setxattr(path, sys::kQuarantineAttributeName, d, n, 0); },
      [&] { return ::removexattr(path, sys::kQuarantineAttributeName); });
}

int qtn_file_apply_to_fd(qtn_file_t qf, int fd) {
  return sys::applyWith(
      qf, [&](const char* d, size_t n) { return ::fsetxattr(fd, sys::kQuarantineAttributeName, d, n, 0); },
      [&] { return ::fremovexattr(fd, sys::kQuarantineAttributeName); });
}

int qtn_file_apply_to_mount_point(qtn_file_t qf, const char* mountPoint) { return qtn_file_apply_to_path(qf, mountPoint); }

uint32_t qtn_file_get_flags(qtn_file_t qf) { return qf ? qf->record.flags : 0; }

int qtn_file_set_flags(qtn_file_t qf, uint32_t flags) {
  if (!qf) return kEINVAL;
  qf->record.flags = flags;
  return 0;
}

time_t qtn_file_get_timestamp(qtn_file_t qf) { return qf ? static_cast<time_t>(qf->record.timestamp) : 0; }

int qtn_file_set_timestamp(qtn_file_t qf, time_t timestamp) {
  // The record keeps the time unsigned, so a negative one would turn into a huge value that the
  // parser refuses.
  if (!qf || timestamp < 0) return kEINVAL;
  qf->record.timestamp = static_cast<uint64_t>(timestamp);
  return 0;
}

// The pointer leads into the handle's record and is good only until the identifier is changed or
// the handle is refilled or freed. An empty identifier is reported as null.
const char* qtn_file_get_identifier(qtn_file_t qf) {
  return qf && !qf->record.identifier.empty() ? qf->record.identifier.c_str() : nullptr;
}

int qtn_file_set_identifier(qtn_file_t qf, const char* identifier) {
  if (!qf || !identifier || !sys::validText(identifier, QTN_IDENTIFIER_MAX, false)) return kEINVAL;
  qf->record.identifier = identifier;
  return 0;
}

// -1 marks a null handle, while 0 means a record without metadata.
ssize_t qtn_file_get_metadata_size(qtn_file_t qf) { return qf ? static_cast<ssize_t>(qf->record.metadata.size()) : -1; }

int qtn_file_get_metadata(qtn_file_t qf, void* buffer, size_t* length) {
  if (!qf) return kEINVAL;
  return sys::copyOut(qf->record.metadata, buffer, length);
}

int qtn_file_set_metadata(qtn_file_t qf, const void* metadata, size_t length) {
  if (!qf || (!metadata && length) || length > QTN_METADATA_MAX) return kEINVAL;
  auto bytes = static_cast<const uint8_t*>(metadata);
  qf->record.metadata.assign(bytes, bytes + length);
  // hasMetadata has to follow the bytes, as it does in the parser; length 0 clears both.
  qf->record.hasMetadata = length > 0;
  return 0;
}

qtn_proc_t qtn_proc_alloc(void) { return new (std::nothrow) _qtn_proc(); }
void qtn_proc_free(qtn_proc_t qp) { delete qp; }

// Copies the whole record under the lock, so later changes to the handle do not reach the process
// until qtn_proc_apply_to_self().
int qtn_proc_init_with_self(qtn_proc_t qp) {
  if (!qp) return kEINVAL;
  std::lock_guard lock(sys::procLock);
  if (!sys::procRecord) return QTN_NOT_QUARANTINED;
  *qp = *sys::procRecord;
  return 0;
}

// Stores a copy, so the handle may be changed or freed afterwards. A null handle clears the
// process record, and qtn_proc_init_with_self() then returns QTN_NOT_QUARANTINED.
int qtn_proc_apply_to_self(qtn_proc_t qp) {
  std::lock_guard lock(sys::procLock);
  // Copying the record's text may allocate. The exception is caught here so that it does not pass
  // into C callers.
  try {
    if (qp)
      sys::procRecord = *qp;
    else
      sys::procRecord.reset();
  } catch (const std::bad_alloc&) {
    return sys::kENOMEM;
  }
  return 0;
}

uint32_t qtn_proc_get_flags(qtn_proc_t qp) { return qp ? qp->flags : 0; }

int qtn_proc_set_flags(qtn_proc_t qp, uint32_t flags) {
  if (!qp) return kEINVAL;
  qp->flags = flags;
  return 0;
}

const char* qtn_proc_get_identifier(qtn_proc_t qp) {
  return qp && !qp->identifier.empty() ? qp->identifier.c_str() : nullptr;
}

int qtn_proc_set_identifier(qtn_proc_t qp, const char* identifier) {
  // Unlike a file's identifier, this one may contain ';', because the process format finds it by
  // length. Control characters are refused in both.
  if (!qp || !identifier || !sys::validText(identifier, QTN_PROC_TEXT_MAX, true)) return kEINVAL;
  qp->identifier = identifier;
  return 0;
}

ssize_t qtn_proc_get_metadata_size(qtn_proc_t qp) { return qp ? static_cast<ssize_t>(qp->metadata.size()) : -1; }

int qtn_proc_get_metadata(qtn_proc_t qp, void* buffer, size_t* length) {
  if (!qp) return kEINVAL;
  return sys::copyOut(qp->metadata, buffer, length);
}

int qtn_proc_set_metadata(qtn_proc_t qp, const void* metadata, size_t length) {
  // The same limit as in parseProcessQuarantineRecord(), so metadata set here is not too long to
  // be parsed back.
  if (!qp || (!metadata && length) || length > QTN_PROC_TEXT_MAX) return kEINVAL;
  auto bytes = static_cast<const uint8_t*>(metadata);
  qp->metadata.assign(bytes, bytes + length);
  return 0;
}

// Null stands both for a null handle and for no pattern. The pointer is good only until the
// pattern changes or the handle is freed.
const char* qtn_proc_get_path_exclusion_pattern(qtn_proc_t qp) {
  return qp && !qp->pattern.empty() ? qp->pattern.c_str() : nullptr;
}

int qtn_proc_set_path_exclusion_pattern(qtn_proc_t qp, const char* pattern) {
  // The length is checked in bytes without the terminator. An empty pattern is accepted and
  // removes the former one.
  if (!qp || !pattern || std::strlen(pattern) > QTN_PATH_PATTERN_MAX) return kEINVAL;
  qp->pattern = pattern;
  return 0;
}
