/*
 * Checks the file and process forms of a quarantine record by writing them out, reading them back
 * and feeding in damaged bytes. The file tests go through a temporary file's extended attribute or
 * an in-memory buffer. The process tests change state that belongs to the whole test process, so
 * they clear it with a null apply before they end, or a later test would start quarantined. To see
 * what a new process receives, the program runs itself again in the reportQuarantine role, either
 * through sys::spawn or with a prepared descriptor 3, and compares the one line that role prints.
 */
#include "System/Quarantine.h"

#include "SystemTestSupport.h"
#include "Support/RunSelf.h"
#include "System/StoppedSpawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

using namespace systest;

namespace {

struct RecordFree {
  void operator()(qtn_file_t q) const { qtn_file_free(q); }
};
using Record = std::unique_ptr<_qtn_file, RecordFree>;

// The member order matters: file is built from dir.path(), so dir has to be declared, and
// therefore constructed, before it.
struct QuarantinedFile {
  TempDir dir;
  fs::path file = dir.path() / "download.zip";
  QuarantinedFile() { std::ofstream(file) << "data"; }
  void setRaw(std::string_view value) {
    // Flags of 0 create the attribute or replace it, so one file can take many values in turn. A
    // failed assertion returns from setRaw only; the calling test carries on.
    ASSERT_EQ(::setxattr(file.c_str(), sys::kQuarantineAttributeName, value.data(), value.size(), 0), 0);
  }
};

TEST(Quarantine, FileRecordsRoundTrip) {
  QuarantinedFile f;
  Record q(qtn_file_alloc());
  // The file is new, so there is no attribute to read. The same record object is then filled
  // through the setters.
  EXPECT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), QTN_NOT_QUARANTINED);
  ASSERT_EQ(qtn_file_set_flags(q.get(), QTN_FLAG_DOWNLOAD | QTN_FLAG_SANDBOX), 0);
  ASSERT_EQ(qtn_file_set_timestamp(q.get(), 1700000000), 0);
  ASSERT_EQ(qtn_file_set_identifier(q.get(), "Browser"), 0);
  // The metadata contains a separator on purpose: it is the last field, so a semicolon inside it
  // must not end it.
  const char event[] = "1F0E7A32-8E8E-4B22-9C7D-8E1A6B5C4D3E;and more";
  ASSERT_EQ(qtn_file_set_metadata(q.get(), event, sizeof event - 1), 0);
  ASSERT_EQ(qtn_file_apply_to_path(q.get(), f.file.c_str()), 0);

  char raw[256];
  ssize_t n = ::getxattr(f.file.c_str(), sys::kQuarantineAttributeName, raw, sizeof raw);
  ASSERT_GT(n, 0);
  // The two flags add up to 3, written as four hexadecimal digits, and 1700000000 is 6553f100 in
  // hexadecimal. The metadata follows the third separator without its terminating NUL.
  EXPECT_EQ(std::string(raw, size_t(n)), std::string("0003;6553f100;Browser;") + event);

  // A fresh record ensures that the values checked below came from the attribute and not from the
  // setters above.
  Record back(qtn_file_alloc());
  ASSERT_EQ(qtn_file_init_with_path(back.get(), f.file.c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(back.get()), QTN_FLAG_DOWNLOAD | QTN_FLAG_SANDBOX);
  EXPECT_EQ(qtn_file_get_timestamp(back.get()), 1700000000);
  EXPECT_STREQ(qtn_file_get_identifier(back.get()), "Browser");
  ASSERT_EQ(qtn_file_get_metadata_size(back.get()), ssize_t(sizeof event - 1));
  char meta[128];
  // The length goes in as the buffer's capacity and comes out as the size needed. Four bytes
  // cannot hold the 45 of the metadata, so the call fails but reports 45, and the second call with
  // 128 succeeds.
  size_t length = 4;
  EXPECT_EQ(qtn_file_get_metadata(back.get(), meta, &length), 34);  // ERANGE
  EXPECT_EQ(length, sizeof event - 1);
  length = sizeof meta;
  ASSERT_EQ(qtn_file_get_metadata(back.get(), meta, &length), 0);
  EXPECT_EQ(std::string(meta, length), event);

  // The serialized form reads back the same, and applying none removes it.
  char data[QTN_SERIALIZED_DATA_MAX];
  length = sizeof data;
  ASSERT_EQ(qtn_file_to_data(back.get(), data, &length), 0);
  Record copy(qtn_file_alloc());
  ASSERT_EQ(qtn_file_init_with_data(copy.get(), data, length), 0);
  EXPECT_STREQ(qtn_file_get_identifier(copy.get()), "Browser");
  EXPECT_EQ(qtn_file_apply_to_path(nullptr, f.file.c_str()), 0);
  EXPECT_EQ(qtn_file_init_with_path(back.get(), f.file.c_str()), QTN_NOT_QUARANTINED);
  // The attribute is already gone here; removing it again still counts as success.
  EXPECT_EQ(qtn_file_apply_to_path(nullptr, f.file.c_str()), 0);
}

TEST(Quarantine, RecordsWithoutMetadataAndOnMountPoints) {
  QuarantinedFile f;
  // The shortest accepted shape: flags, timestamp and an empty identifier after the second
  // separator. The empty identifier reads back as null, not as an empty string, and the absent
  // metadata as size 0.
  f.setRaw("2;0;");
  Record q(qtn_file_alloc());
  ASSERT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(q.get()), QTN_FLAG_SANDBOX);
  EXPECT_EQ(qtn_file_get_identifier(q.get()), nullptr);
  EXPECT_EQ(qtn_file_get_metadata_size(q.get()), 0);
  // An ordinary directory stands in for the mount point, so the test needs no mounted volume.
  ASSERT_EQ(qtn_file_apply_to_mount_point(q.get(), f.dir.path().c_str()), 0);
  Record volume(qtn_file_alloc());
  EXPECT_EQ(qtn_file_init_with_mount_point(volume.get(), f.dir.path().c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(volume.get()), QTN_FLAG_SANDBOX);
}

// Records from outside are parsed with bounds; anything malformed is refused
// and leaves the record as it was.
TEST(Quarantine, MalformedRecordsAreRefused) {
  QuarantinedFile f;
  // Each row is meant to break one rule. Sixteen f digits, for example, are one fewer than the row
  // above them, so that row is about the value and not the width.
  const struct {
    const char* name;
    // A std::string keeps its own length, which the row with an embedded NUL needs: 14 bytes up to
    // the identifier and 5 for it make the 19 given there.
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"one field", "0083"},
      {"two fields", "0083;65a1b2c3"},
      {"empty flags", ";65a1b2c3;Agent"},
      {"empty timestamp", "0083;;Agent"},
      {"flags not hexadecimal", "00g3;65a1b2c3;Agent"},
      {"flags too long", "123456789;65a1b2c3;Agent"},
      {"timestamp too long", "0083;12345678901234567;Agent"},
      {"timestamp beyond time_t", "0083;ffffffffffffffff;Agent"},
      {"signed flags", "-1;65a1b2c3;Agent"},
      {"space in flags", " 83;65a1b2c3;Agent"},
      {"control character in the identifier", "0083;65a1b2c3;Ag\x01nt"},
      {"NUL in the identifier", std::string("0083;65a1b2c3;Ag\0nt", 19)},
      {"identifier too long", "0083;65a1b2c3;" + std::string(QTN_IDENTIFIER_MAX + 1, 'a')},
      {"metadata too long", "0083;65a1b2c3;Agent;" + std::string(QTN_METADATA_MAX + 1, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record q(qtn_file_alloc());
    // The identifier is set beforehand so that a parser which stored fields before finding the
    // error would be caught by the check after it.
    ASSERT_EQ(qtn_file_set_identifier(q.get(), "kept"), 0);
    EXPECT_EQ(qtn_file_init_with_data(q.get(), c.value.data(), c.value.size()), QTN_MALFORMED_RECORD);
    EXPECT_STREQ(qtn_file_get_identifier(q.get()), "kept");
    if (c.value.empty()) continue;  // not every file system keeps an empty attribute
    f.setRaw(c.value);
    // The same bytes must be refused when they arrive through the attribute, which setRaw has just
    // overwritten with this row's value.
    EXPECT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), QTN_MALFORMED_RECORD);
  }
  // An attribute larger than any record (where the file system holds one) is
  // refused without being read whole.
  std::string huge = "1;1;" + std::string(QTN_SERIALIZED_DATA_MAX, 'a');
  // Many file systems limit attribute sizes, so a failed write skips the check instead of failing
  // the test. The value is four bytes over the serialized limit.
  if (::setxattr(f.file.c_str(), sys::kQuarantineAttributeName, huge.data(), huge.size(), 0) == 0) {
    Record q(qtn_file_alloc());
    EXPECT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), QTN_MALFORMED_RECORD);
  }
}

TEST(Quarantine, SettersKeepRecordsWellFormed) {
  Record q(qtn_file_alloc());
  // 22 is EINVAL. A semicolon would shift the fields of the serialized record, and a newline is a
  // control character, which the parser refuses as well.
  EXPECT_EQ(qtn_file_set_identifier(q.get(), "a;b"), 22);
  EXPECT_EQ(qtn_file_set_identifier(q.get(), "line\nbreak"), 22);
  EXPECT_EQ(qtn_file_set_identifier(q.get(), std::string(QTN_IDENTIFIER_MAX + 1, 'x').c_str()), 22);
  EXPECT_EQ(qtn_file_set_timestamp(q.get(), -1), 22);
  std::string meta(QTN_METADATA_MAX + 1, 'm');
  EXPECT_EQ(qtn_file_set_metadata(q.get(), meta.data(), meta.size()), 22);
  // The largest record still fits the serialized limit.
  ASSERT_EQ(qtn_file_set_identifier(q.get(), std::string(QTN_IDENTIFIER_MAX, 'x').c_str()), 0);
  // The buffer is one byte longer than allowed; passing the limit as the size uses all but its
  // last byte and lands exactly on the boundary.
  ASSERT_EQ(qtn_file_set_metadata(q.get(), meta.data(), QTN_METADATA_MAX), 0);
  // All 32 bits set take eight hexadecimal digits, the widest flags field, while the parser
  // refuses nine.
  ASSERT_EQ(qtn_file_set_flags(q.get(), 0xffffffff), 0);
  char data[QTN_SERIALIZED_DATA_MAX];
  size_t length = sizeof data;
  ASSERT_EQ(qtn_file_to_data(q.get(), data, &length), 0);
  Record back(qtn_file_alloc());
  EXPECT_EQ(qtn_file_init_with_data(back.get(), data, length), 0);
  EXPECT_EQ(qtn_file_get_flags(back.get()), 0xffffffffu);
}

TEST(Quarantine, MissingFilesAndErrorsUseThePlatformsNumbers) {
  TempDir dir;
  Record q(qtn_file_alloc());
  EXPECT_EQ(qtn_file_init_with_path(q.get(), (dir.path() / "missing").c_str()), 2);       // ENOENT
  EXPECT_EQ(qtn_file_apply_to_path(q.get(), (dir.path() / "missing").c_str()), 2);
  // 300 characters exceed the 255 that Linux file systems commonly allow for one name, so the
  // lookup fails on the name itself and not because the file is missing.
  std::string longName(300, 'n');
  EXPECT_EQ(qtn_file_init_with_path(q.get(), (dir.path() / longName).c_str()), 63);       // ENAMETOOLONG
  // Linux numbers these errors differently, ELOOP as 40 for instance, so returning errno
  // untranslated would give callers the wrong error.
  EXPECT_EQ(sys::platformErrno(ENODATA), 93);
  EXPECT_EQ(sys::platformErrno(EOPNOTSUPP), 45);
  EXPECT_EQ(sys::platformErrno(ELOOP), 62);
  // Linux's EAGAIN is the platform's EDEADLK number; the platform's EAGAIN is 35.
  EXPECT_EQ(sys::platformErrno(EAGAIN), 35);
  // The two numbers trade places: Linux has EAGAIN as 11 and EDEADLK as 35. A translation applied
  // twice would therefore undo itself for this pair.
  EXPECT_EQ(sys::platformErrno(EDEADLK), 11);
  EXPECT_EQ(sys::platformErrno(ENOBUFS), 55);
}

TEST(Quarantine, ProcessRecordStaysWithTheProcess) {
  qtn_proc_t p = qtn_proc_alloc();
  // This relies on no earlier test in the same process having left a record applied.
  EXPECT_EQ(qtn_proc_init_with_self(p), QTN_NOT_QUARANTINED);
  ASSERT_EQ(qtn_proc_set_identifier(p, "Mail"), 0);
  ASSERT_EQ(qtn_proc_set_metadata(p, "EVENT", 5), 0);
  ASSERT_EQ(qtn_proc_set_path_exclusion_pattern(p, "^/tmp/"), 0);
  ASSERT_EQ(qtn_proc_set_flags(p, 1), 0);
  ASSERT_EQ(qtn_proc_apply_to_self(p), 0);
  // The object is freed before the process is asked again, so the values read below cannot depend
  // on it still being alive.
  qtn_proc_free(p);

  qtn_proc_t back = qtn_proc_alloc();
  ASSERT_EQ(qtn_proc_init_with_self(back), 0);
  EXPECT_STREQ(qtn_proc_get_identifier(back), "Mail");
  EXPECT_STREQ(qtn_proc_get_path_exclusion_pattern(back), "^/tmp/");
  EXPECT_EQ(qtn_proc_get_flags(back), 1u);
  EXPECT_EQ(qtn_proc_get_metadata_size(back), 5);
  EXPECT_EQ(qtn_proc_set_identifier(back, std::string(QTN_PROC_TEXT_MAX + 1, 'x').c_str()), 22);
  // Applying null takes the record off the process, which the next line confirms and later tests
  // depend on.
  EXPECT_EQ(qtn_proc_apply_to_self(nullptr), 0);
  EXPECT_EQ(qtn_proc_init_with_self(back), QTN_NOT_QUARANTINED);
  qtn_proc_free(back);
}

// What a child finds of its record: "none" or "<flags>|<identifier>|<metadata>|<pattern>",
// then what its descriptor 3 is: the hand-over's memfd, the test's plain
// file, or something else (closed, or opened by a library as it loaded).
QB_TEST_ROLE_MAIN(reportQuarantine) {
  qtn_proc_t p = qtn_proc_alloc();
  std::string text = "none";
  if (qtn_proc_init_with_self(p) == 0) {
    std::string metadata(size_t(qtn_proc_get_metadata_size(p)), '\0');
    // The string is sized from the record first, so the length passed in is exactly the capacity
    // needed.
    size_t length = metadata.size();
    qtn_proc_get_metadata(p, metadata.data(), &length);
    // Unset texts come back as null, from which a std::string must not be built.
    auto orNone = [](const char* s) { return std::string(s ? s : "(none)"); };
    text = std::to_string(qtn_proc_get_flags(p)) + "|" + orNone(qtn_proc_get_identifier(p)) + "|" + metadata + "|" +
           orNone(qtn_proc_get_path_exclusion_pattern(p));
  }
  qtn_proc_free(p);
  char link[256] = {};
  // readlink does not terminate its result, so the length comes from n. A closed descriptor gives
  // -1, an empty target and so "fd3-other".
  const ssize_t n = ::readlink("/proc/self/fd/3", link, sizeof link - 1);
  const std::string target(link, n > 0 ? size_t(n) : 0);
  // Linux shows a memfd as "/memfd:", its name and a trailing " (deleted)", hence a test of the
  // prefix and not of the whole link.
  const char* what = target.rfind(std::string("/memfd:") + sys::kQuarantineHandOverName, 0) == 0 ? " fd3-memfd\n"
                     : target.ends_with("/plain")                                                ? " fd3-plain\n"
                                                                                                 : " fd3-other\n";
  qbtest::say(text + what);
  return 0;
}

// Replaces the record of the test process itself, which stays in force until the next apply. A
// null pattern is left unset, so that a child reports it as "(none)".
void applySelf(uint32_t flags, const char* identifier, const std::string& metadata, const char* pattern) {
  qtn_proc_t p = qtn_proc_alloc();
  ASSERT_EQ(qtn_proc_set_flags(p, flags), 0);
  ASSERT_EQ(qtn_proc_set_identifier(p, identifier), 0);
  ASSERT_EQ(qtn_proc_set_metadata(p, metadata.data(), metadata.size()), 0);
  if (pattern) {
    ASSERT_EQ(qtn_proc_set_path_exclusion_pattern(p, pattern), 0);
  }
  ASSERT_EQ(qtn_proc_apply_to_self(p), 0);
  qtn_proc_free(p);
}

// Spawns this program in the reporting role and answers what it said.
std::string reportOfSpawnedChild(const systest::TempDir& dir) {
  sys::SpawnRequest r;
  // The link names the running program, and QB_TEST_ROLE in the environment makes the new process
  // report instead of running the tests.
  r.executablePath = "/proc/self/exe";
  r.arguments = {"quarantine-child"};
  r.environment = qbtest::changedEnvironment({"QB_TEST_ROLE=reportQuarantine"});
  r.standardOutPath = (dir.path() / "out").string();
  // Callers reuse the directory, so an earlier child's output is removed first; otherwise a spawn
  // that wrote nothing could appear to succeed.
  std::filesystem::remove(r.standardOutPath);
  const sys::SpawnResult result = sys::spawn(r);
  // The failure is returned as text, so the caller's comparison fails and shows both codes.
  if (!result.ok()) return "spawn failed " + std::to_string(result.code) + "/" + std::to_string(result.posixCode);
  // The child is waited for before its output is read, since the file is complete only once the
  // child has exited.
  int status = 0;
  ::waitpid(result.pid, &status, 0);
  ::close(result.pidfd);
  std::ifstream in(r.standardOutPath);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Quarantine, ASpawnedChildStartsWithTheLaunchersRecord) {
  systest::TempDir dir;
  ASSERT_EQ(qtn_proc_apply_to_self(nullptr), 0);
  EXPECT_EQ(reportOfSpawnedChild(dir), "none fd3-other\n");

  // Texts with the separator and the longest metadata survive as they are.
  const std::string metadata = "EVENT-7;" + std::string(QTN_PROC_TEXT_MAX - 8, 'm');
  applySelf(1, "Mail; the agent", metadata, "^/tmp/(a|b);x");
  EXPECT_EQ(reportOfSpawnedChild(dir), "1|Mail; the agent|" + metadata + "|^/tmp/(a|b);x fd3-other\n");
  // The role prints flags in decimal, so 0x200 appears as 512, and the empty metadata leaves two
  // bars side by side.
  applySelf(0x200, "Approved", "", nullptr);
  EXPECT_EQ(reportOfSpawnedChild(dir), "512|Approved||(none) fd3-other\n");
  // The launcher's own record is unchanged by handing it over.
  qtn_proc_t p = qtn_proc_alloc();
  ASSERT_EQ(qtn_proc_init_with_self(p), 0);
  EXPECT_STREQ(qtn_proc_get_identifier(p), "Approved");
  qtn_proc_free(p);
  ASSERT_EQ(qtn_proc_apply_to_self(nullptr), 0);
}

// A memfd of the hand-over's name holding the bytes, sealed as given.
int memfdHolding(const std::string& bytes, int seals) {
  // Sealing has to be allowed at creation, or F_ADD_SEALS fails. The bytes are written before the
  // seals go on because F_SEAL_WRITE forbids writing afterwards.
  const int fd = ::memfd_create(sys::kQuarantineHandOverName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
  if (seals && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

// Runs the reporting role with `fd` at descriptor 3; answers its output and
// what it logged.
std::pair<std::string, std::string> reportWithDescriptor3(int fd, const systest::TempDir& dir) {
  const std::string errPath = (dir.path() / "err").string();
  // envp only points into these strings, so they must outlive the exec. They are prepared before
  // the fork to keep allocation out of the child.
  std::vector<std::string> entries = qbtest::changedEnvironment({"QB_TEST_ROLE=reportQuarantine"});
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "role";
  char* argv[] = {name, nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // Standard output and error are duplicated first because descriptor 3 may be the number of the
    // pipe or the log file, which this call would replace.
    if (::dup2(fd, 3) != 3) _exit(120);
    ::execve("/proc/self/exe", argv, envp.data());
    // Leaves without running the parent's exit handlers or flushing its copied buffers. The output
    // stays empty, so the caller's comparison fails.
    _exit(122);
  }
  ::close(out[1]);
  ::close(err);
  // The pipe is drained before waiting, since a child blocked on a full pipe would never exit. The
  // loop ends only because the parent has closed its own write end.
  std::string output;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(errPath);
  return {output, std::string(std::istreambuf_iterator<char>(in), {})};
}

TEST(Quarantine, OnlyASealedHandOverOfWellFormedBytesIsAdopted) {
  systest::TempDir dir;
  // All four seals are needed for adoption: together they fix the contents and the size and keep
  // the set of seals from changing.
  constexpr int kSealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  const std::string good = sys::serializeProcessQuarantineRecord({1, "Browser", "", {'E', '1'}});
  const std::string plainFile = (dir.path() / "plain").string();
  // The temporary stream closes at the end of this statement, so the whole record is in the file
  // before a case opens it. The name must stay "plain", which the role looks for.
  std::ofstream(plainFile) << good;
  struct Case {
    const char* name;
    // A function, so each descriptor is made only when its case runs.
    std::function<int()> descriptor;
    const char* report;
    bool logged;
  };
  // In "1;ff;0;0;short" the identifier's length is hexadecimal ff, 255, but only five bytes
  // follow. Bytes that fail to parse are logged; descriptors that are not a sealed hand-over must
  // stay open and cause no message.
  const Case cases[] = {
      {"sealed record: adopted and closed", [&] { return memfdHolding(good, kSealed); }, "1|Browser|E1|(none) fd3-other\n",
       false},
      {"sealed malformed bytes: dropped, closed and logged",
       [&] { return memfdHolding("1;ff;0;0;short", kSealed); }, "none fd3-other\n", true},
      {"a record one byte too long: dropped", [&] { return memfdHolding(good + "x", kSealed); }, "none fd3-other\n",
       true},
      {"a memfd that can still be written: no hand-over, left alone", [&] { return memfdHolding(good, 0); },
       "none fd3-memfd\n", false},
      {"a memfd with fewer seals: left alone", [&] { return memfdHolding(good, F_SEAL_WRITE); }, "none fd3-memfd\n",
       false},
      {"a plain file with a record's bytes: left alone", [&] { return ::open(plainFile.c_str(), O_RDONLY | O_CLOEXEC); },
       "none fd3-plain\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.descriptor();
    ASSERT_GE(fd, 0);
    const auto [report, logged] = reportWithDescriptor3(fd, dir);
    ::close(fd);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(logged.find("dropped a malformed quarantine record") != std::string::npos, c.logged) << logged;
  }
}

TEST(Quarantine, ProcessRecordsSerialiseWithinTheSettersLimits) {
  // The members are flags, identifier, pattern and metadata, whereas the serialized form puts
  // metadata before the pattern. The zero bytes show that metadata is binary, unlike the two
  // texts, where NUL is refused.
  const sys::ProcessQuarantineRecord full{0xffffffffu, std::string(QTN_PROC_TEXT_MAX, 'i'),
                                          std::string(QTN_PATH_PATTERN_MAX, 'p'),
                                          std::vector<uint8_t>(QTN_PROC_TEXT_MAX, 0)};
  const std::string text = sys::serializeProcessQuarantineRecord(full);
  EXPECT_LE(text.size(), size_t(QTN_PROC_SERIALIZED_DATA_MAX));
  const auto back = sys::parseProcessQuarantineRecord({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, full.flags);
  EXPECT_EQ(back->identifier, full.identifier);
  EXPECT_EQ(back->metadata, full.metadata);
  EXPECT_EQ(back->pattern, full.pattern);

  const std::string tooLong = std::to_string(QTN_PROC_TEXT_MAX + 1);
  // The layout is flags and three hexadecimal lengths, each ended by a semicolon, then the bytes
  // of identifier, metadata and pattern. In the last row 901 is 2305 and that many bytes follow,
  // so the lengths agree and only the limit is broken.
  const std::string refused[] = {
      "",
      "1;0;0;",                       // a length missing
      "1;0;0;0;x",                    // bytes beyond the lengths
      "1;3;0;0;ab",                   // fewer bytes than the lengths
      "g;0;0;0;",                     // not hexadecimal
      "123456789;0;0;0;",             // nine digits
      "1;;0;0;",                      // an empty field
      "1;2;0;0;a\n",                  // a control character in the identifier
      "1;0;0;2;a" + std::string(1, '\0'),  // NUL in the pattern
      "1;901;0;0;" + std::string(0x901, 'i'),  // identifier over the limit
  };
  for (const std::string& r : refused)
    EXPECT_FALSE(sys::parseProcessQuarantineRecord({reinterpret_cast<const uint8_t*>(r.data()), r.size()})) << r;
}

}  // namespace
