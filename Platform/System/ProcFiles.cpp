// Parsers and readers of /proc/<pid>/stat, status, loginuid, sessionid and auxv.
#include "System/ProcFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sys::proc {

namespace {

// The kernel shows this value, -1 as unsigned, for a login uid or session that was never set;
// readSetValue() turns it into no value.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

std::optional<uint64_t> parseUnsigned64(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a last digit 5 gives
    // exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The first two numbers of the status line "Key:\tA\tB\t...". The last line
// with the key counts: lines the kernel writes come after the command name.
std::optional<std::pair<uint32_t, uint32_t>> firstTwoFields(std::string_view status, std::string_view key) noexcept {
  size_t at = std::string_view::npos;
  for (size_t pos = 0; pos < status.size();) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    // The key is matched only at the start of a line, and a later match overwrites an earlier one.
    if (status.substr(pos, end - pos).starts_with(key)) at = pos;
    pos = end + 1;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + key.size());
  line = line.substr(0, line.find('\n'));
  uint32_t values[2];
  // Each round takes one tab and the number after it, leaving the next tab in place for the
  // following round. "Uid:\t1000\t1001\t1000\t1000" gives 1000 and 1001; a line with a single
  // number fails in the second round.
  for (uint32_t& v : values) {
    if (line.empty() || line[0] != '\t') return std::nullopt;
    line.remove_prefix(1);
    size_t end = line.find('\t');
    auto n = parseUnsigned32(line.substr(0, end));
    if (!n) return std::nullopt;
    v = *n;
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return std::pair{values[0], values[1]};
}

// Pid 0 stands for the calling process. Negative pids must be turned away beforehand, as
// readInto() does.
void recordPath(char (&path)[64], pid_t pid, const char* record) noexcept {
  if (pid == 0)
    std::snprintf(path, sizeof path, "/proc/self/%s", record);
  else
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), record);
}

// The returned view points into the caller's buffer, so it lives no longer than that buffer. The
// buffer must be larger than the record, because readRecord() refuses one that fills it.
template <size_t N>
std::optional<std::string_view> readInto(pid_t pid, const char* record, char (&buffer)[N]) noexcept {
  if (pid < 0) return std::nullopt;
  char path[64];
  recordPath(path, pid, record);
  ssize_t n = readRecord(path, buffer);
  if (n < 0) return std::nullopt;
  return std::string_view(buffer, static_cast<size_t>(n));
}

// A failed read, text that is not a number and the unset value all end as no value. The longest
// decimal value with its newline takes 11 bytes, well within the buffer.
std::optional<uint32_t> readSetValue(pid_t pid, const char* record) noexcept {
  char buffer[32];
  auto text = readInto(pid, record, buffer);
  auto value = text ? parseUnsigned32(*text) : std::nullopt;
  if (!value || *value == kUnset) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parseStatStartTime(std::string_view stat) noexcept {
  // The command name stands in parentheses and may itself hold spaces and ')', so counting starts
  // after the last ')'. In "7 (a) b) S 1 ..." the name is "a) b" and field 3 is "S".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (state) to 22 (start time) follow, one space before each.
  for (int field = 3; field <= 22; ++field) {
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    size_t end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    if (end == 0) return std::nullopt;  // fields are never empty
    if (field == 22) return parseUnsigned64(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// The kernel lists the real id first and the effective id second on both lines. Both lines must
// parse, or there is no result at all.
std::optional<Credentials> parseStatusCredentials(std::string_view status) noexcept {
  auto uid = firstTwoFields(status, "Uid:"), gid = firstTwoFields(status, "Gid:");
  if (!uid || !gid) return std::nullopt;
  return Credentials{uid->first, uid->second, gid->first, gid->second};
}

// Accepts decimal, or hexadecimal after 0x or 0X, with at most one trailing newline. Signs, spaces
// and a bare "0x" are refused.
std::optional<uint32_t> parseUnsigned32(std::string_view text) noexcept {
  if (text.ends_with('\n')) text.remove_suffix(1);
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // At most ten digits keep the 64-bit sum below from overflowing in either base, so the range
  // test can wait until the end: "4294967295" passes and "4294967296" is refused there.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = unsigned((c | 0x20) - 'a' + 10);
    else
      return std::nullopt;
    value = value * base + d;
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Walks (type, value) pairs of native words up to AT_NULL. It answers only if AT_PHENT matched
// this build's program header size and AT_SECURE was seen before the end; a vector cut short gives
// no value, which callers must not take for false.
std::optional<bool> parseAuxvSecureExecution(std::span<const uint8_t> auxv) noexcept {
  using Word = unsigned long;
  constexpr Word kAtNull = 0, kAtPhent = 4, kAtSecure = 23;
  constexpr Word kProgramHeaderSize = sizeof(Word) == 8 ? 56 : 32;  // Elf64_Phdr, Elf32_Phdr
  std::optional<bool> secure;
  bool phent = false;
  for (size_t at = 0; at + 2 * sizeof(Word) <= auxv.size(); at += 2 * sizeof(Word)) {
    Word type, value;
    // Copied bytewise because the span carries no promise of word alignment.
    std::memcpy(&type, auxv.data() + at, sizeof type);
    std::memcpy(&value, auxv.data() + at + sizeof type, sizeof value);
    if (type == kAtNull) return phent ? secure : std::nullopt;
    if (type == kAtPhent) {
      if (phent || value != kProgramHeaderSize) return std::nullopt;
      phent = true;
    } else if (type == kAtSecure) {
      // A second AT_SECURE or a value other than 0 and 1 makes the whole vector unusable, rather
      // than letting one entry override another.
      if (secure || value > 1) return std::nullopt;
      secure = value == 1;
    }
  }
  return std::nullopt;  // no end
}

// Returns the byte count, or -1 with errno set. The text is not NUL-terminated. Reading goes on
// until end of file, since a single read may return less than the whole record.
ssize_t readRecord(const char* path, std::span<char> buffer) noexcept {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      // close() may overwrite errno, so the cause of the failed read is put back for the caller.
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A full buffer cannot be told from a truncated record, so it counts as too small: 32 bytes hold
  // a record of at most 31.
  if (done == buffer.size()) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

std::optional<uint64_t> readStartTime(pid_t pid) noexcept {
  char buffer[1024];
  auto text = readInto(pid, "stat", buffer);
  return text ? parseStatStartTime(*text) : std::nullopt;
}

std::optional<Credentials> readCredentials(pid_t pid) noexcept {
  char buffer[8192];
  auto text = readInto(pid, "status", buffer);
  return text ? parseStatusCredentials(*text) : std::nullopt;
}

std::optional<uint32_t> readLoginUID(pid_t pid) noexcept { return readSetValue(pid, "loginuid"); }

// No value means that the answer is unknown, which is different from false.
std::optional<bool> readSecureExecution(pid_t pid) noexcept {
  char buffer[4096];
  auto bytes = readInto(pid, "auxv", buffer);
  if (!bytes) return std::nullopt;
  return parseAuxvSecureExecution(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

std::optional<uint32_t> readAuditSessionID(pid_t pid) noexcept {
  auto id = readSetValue(pid, "sessionid");
  // Session 0 is reported as no session, in addition to the unset value that readSetValue()
  // already filters.
  if (id && *id == 0) return std::nullopt;
  return id;
}

}  // namespace sys::proc
