// Quarantine.h — quarantine records of files, mounted volumes and processes.
//
// A record holds a flags word, a timestamp (seconds since 1970), an
// identifier text (the agent that brought the item in) and metadata bytes
// (the event identifier). A file's record is its user extended attribute
// "user.com.orvane.quarantine"; a volume's is that attribute on its mount
// point. The serialized form is text: the flags in hexadecimal, ";", the
// timestamp in hexadecimal, ";", the identifier, and, when there is metadata,
// ";" and the metadata bytes (which may hold any byte, ";" included), at most
// QTN_SERIALIZED_DATA_MAX bytes in all. Hexadecimal fields have 1 to 8 (flags)
// or 1 to 16 (timestamp) digits; the identifier holds no ";", NUL or control
// character; anything else is malformed and is refused (QTN_MALFORMED_RECORD).
// A process's record lives in the process. A process started by sys::spawn
// (System/StoppedSpawn.h) starts with the launcher's record: the launcher
// hands it over on a sealed memfd at descriptor 3, which System reads and
// closes once, when it is loaded in the new process (see
// adoptHandedOverQuarantine below).
//
// Results: 0 for success; QTN_NOT_QUARANTINED when there is no record; the
// platform's error numbers (BSD numbering: ENOENT 2, EACCES 13, EINVAL 22,
// ENOTSUP 45, ELOOP 62, ENAMETOOLONG 63, ENOATTR 93, …) for a failed call.
// Records are plain values owned by their caller: one thread at a time.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

enum {
  QTN_SERIALIZED_DATA_MAX = 4096,
  QTN_IDENTIFIER_MAX = 1024,  // bytes of a file record's identifier
  QTN_METADATA_MAX = 2048,    // bytes of a file record's metadata
  QTN_PROC_TEXT_MAX = 2304,   // bytes of a process record's identifier or metadata
  QTN_PATH_PATTERN_MAX = 2048,
  // bytes of a serialized process record (sys::serializeProcessQuarantineRecord)
  QTN_PROC_SERIALIZED_DATA_MAX = 4 * 9 + 2 * QTN_PROC_TEXT_MAX + QTN_PATH_PATTERN_MAX,
};

enum {
  QTN_NOT_QUARANTINED = -1,
  QTN_MALFORMED_RECORD = -2,
};

enum : uint32_t {
  QTN_FLAG_DOWNLOAD = 0x0001,
  QTN_FLAG_SANDBOX = 0x0002,
  QTN_FLAG_HARD = 0x0004,
  QTN_FLAG_USER_APPROVED = 0x0040,
};

typedef struct _qtn_file* qtn_file_t;
typedef struct _qtn_proc* qtn_proc_t;

KR_EXPORT qtn_file_t qtn_file_alloc(void);  // flags 0, timestamp 0, no identifier, no metadata
KR_EXPORT void qtn_file_free(qtn_file_t qf);
KR_EXPORT qtn_file_t qtn_file_clone(qtn_file_t qf);

KR_EXPORT int qtn_file_init_with_path(qtn_file_t qf, const char* path);
KR_EXPORT int qtn_file_init_with_fd(qtn_file_t qf, int fd);
KR_EXPORT int qtn_file_init_with_mount_point(qtn_file_t qf, const char* mountPoint);
KR_EXPORT int qtn_file_init_with_data(qtn_file_t qf, const void* data, size_t length);
// Writes the serialized record; *length holds the buffer's size and receives
// the record's (ERANGE when it does not fit).
KR_EXPORT int qtn_file_to_data(qtn_file_t qf, void* buffer, size_t* length);

// A NULL record removes the file's record (no record is success too).
KR_EXPORT int qtn_file_apply_to_path(qtn_file_t qf, const char* path);
KR_EXPORT int qtn_file_apply_to_fd(qtn_file_t qf, int fd);
KR_EXPORT int qtn_file_apply_to_mount_point(qtn_file_t qf, const char* mountPoint);

KR_EXPORT uint32_t qtn_file_get_flags(qtn_file_t qf);
KR_EXPORT int qtn_file_set_flags(qtn_file_t qf, uint32_t flags);
KR_EXPORT time_t qtn_file_get_timestamp(qtn_file_t qf);
KR_EXPORT int qtn_file_set_timestamp(qtn_file_t qf, time_t timestamp);  // EINVAL when negative
// NULL when the record has none; valid until the record changes or is freed.
KR_EXPORT const char* qtn_file_get_identifier(qtn_file_t qf);
KR_EXPORT int qtn_file_set_identifier(qtn_file_t qf, const char* identifier);
KR_EXPORT ssize_t qtn_file_get_metadata_size(qtn_file_t qf);
// Copies the metadata; *length holds the buffer's size and receives the
// metadata's (ERANGE when it does not fit).
KR_EXPORT int qtn_file_get_metadata(qtn_file_t qf, void* buffer, size_t* length);
KR_EXPORT int qtn_file_set_metadata(qtn_file_t qf, const void* metadata, size_t length);

KR_EXPORT qtn_proc_t qtn_proc_alloc(void);
KR_EXPORT void qtn_proc_free(qtn_proc_t qp);
// QTN_NOT_QUARANTINED when this process has no record.
KR_EXPORT int qtn_proc_init_with_self(qtn_proc_t qp);
// A NULL record removes this process's record.
KR_EXPORT int qtn_proc_apply_to_self(qtn_proc_t qp);
KR_EXPORT uint32_t qtn_proc_get_flags(qtn_proc_t qp);
KR_EXPORT int qtn_proc_set_flags(qtn_proc_t qp, uint32_t flags);
KR_EXPORT const char* qtn_proc_get_identifier(qtn_proc_t qp);
KR_EXPORT int qtn_proc_set_identifier(qtn_proc_t qp, const char* identifier);
KR_EXPORT ssize_t qtn_proc_get_metadata_size(qtn_proc_t qp);
KR_EXPORT int qtn_proc_get_metadata(qtn_proc_t qp, void* buffer, size_t* length);
KR_EXPORT int qtn_proc_set_metadata(qtn_proc_t qp, const void* metadata, size_t length);
KR_EXPORT const char* qtn_proc_get_path_exclusion_pattern(qtn_proc_t qp);
KR_EXPORT int qtn_proc_set_path_exclusion_pattern(qtn_proc_t qp, const char* pattern);

KR_EXTERN_C_END

namespace sys {

// The name of the extended attribute that holds a file's record.
KR_EXPORT extern const char* const kQuarantineAttributeName;

struct QuarantineRecord {
  uint32_t flags = 0;
  uint64_t timestamp = 0;
  std::string identifier;
  std::vector<uint8_t> metadata;
  bool hasMetadata = false;
};

// The record in serialized bytes; none for a malformed one.
KR_EXPORT std::optional<QuarantineRecord> parseQuarantineRecord(std::span<const uint8_t> bytes);
KR_EXPORT std::string serializeQuarantineRecord(const QuarantineRecord& record);

// A process record's fields.
struct ProcessQuarantineRecord {
  uint32_t flags = 0;
  std::string identifier, pattern;
  std::vector<uint8_t> metadata;
};

// The serialized form of a process record, as it is handed to a launched
// process: the flags, the identifier's, the metadata's and the pattern's
// lengths, each in hexadecimal (1 to 8 digits) and followed by ";", then the
// identifier, metadata and pattern bytes, exactly that many. The setters'
// limits hold (identifier at most QTN_PROC_TEXT_MAX bytes without control
// characters, metadata at most QTN_PROC_TEXT_MAX bytes, pattern at most
// QTN_PATH_PATTERN_MAX bytes without NUL); anything else is malformed.
KR_EXPORT std::optional<ProcessQuarantineRecord> parseProcessQuarantineRecord(std::span<const uint8_t> bytes);
KR_EXPORT std::string serializeProcessQuarantineRecord(const ProcessQuarantineRecord& record);

// The hand-over of this process's record to a process it starts. The
// memfd's name, its descriptor in the new process, and its seals (no write,
// grow, shrink or further seal): a descriptor 3 that is not a memfd of that
// name with exactly those seals is not a hand-over and is left alone.
KR_EXPORT extern const char* const kQuarantineHandOverName;
inline constexpr int kQuarantineHandOverDescriptor = 3;

// A new close-on-exec sealed memfd holding this process's record, for the
// launcher to place at kQuarantineHandOverDescriptor in the child: -1 with
// errno 0 when this process has no record, -1 with errno set on failure.
KR_EXPORT int makeQuarantineHandOver();

// Reads the handed-over record at kQuarantineHandOverDescriptor, when there
// is one, closes that descriptor and makes the record this process's. A
// malformed record is dropped (the process has none) and logged. Run once
// when System is loaded; answers 0 (adopted), QTN_NOT_QUARANTINED (no
// hand-over) or QTN_MALFORMED_RECORD.
KR_EXPORT int adoptHandedOverQuarantine();

// A Linux errno in the platform's numbering (kr::posixErrorFromLinuxErrno).
KR_EXPORT int platformErrno(int linuxErrno) noexcept;

}  // namespace sys
