#include "System/Quarantine.h"

#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <memory>

using namespace systest;

namespace {

struct RecordFree {
  void operator()(qtn_file_t q) const { qtn_file_free(q); }
};
using Record = std::unique_ptr<_qtn_file, RecordFree>;

struct QuarantinedFile {
  TempDir dir;
  fs::path file = dir.path() / "download.zip";
  QuarantinedFile() { std::ofstream(file) << "data"; }
  void setRaw(std::string_view value) {
    ASSERT_EQ(::setxattr(file.c_str(), sys::kQuarantineAttributeName, value.data(), value.size(), 0), 0);
  }
};

TEST(Quarantine, FileRecordsRoundTrip) {
  QuarantinedFile f;
  Record q(qtn_file_alloc());
  EXPECT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), QTN_NOT_QUARANTINED);
  ASSERT_EQ(qtn_file_set_flags(q.get(), QTN_FLAG_DOWNLOAD | QTN_FLAG_SANDBOX), 0);
  ASSERT_EQ(qtn_file_set_timestamp(q.get(), 1700000000), 0);
  ASSERT_EQ(qtn_file_set_identifier(q.get(), "Browser"), 0);
  const char event[] = "1F0E7A32-8E8E-4B22-9C7D-8E1A6B5C4D3E;and more";
  ASSERT_EQ(qtn_file_set_metadata(q.get(), event, sizeof event - 1), 0);
  ASSERT_EQ(qtn_file_apply_to_path(q.get(), f.file.c_str()), 0);

  char raw[256];
  ssize_t n = ::getxattr(f.file.c_str(), sys::kQuarantineAttributeName, raw, sizeof raw);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(raw, size_t(n)), std::string("0003;6553f100;Browser;") + event);

  Record back(qtn_file_alloc());
  ASSERT_EQ(qtn_file_init_with_path(back.get(), f.file.c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(back.get()), QTN_FLAG_DOWNLOAD | QTN_FLAG_SANDBOX);
  EXPECT_EQ(qtn_file_get_timestamp(back.get()), 1700000000);
  EXPECT_STREQ(qtn_file_get_identifier(back.get()), "Browser");
  ASSERT_EQ(qtn_file_get_metadata_size(back.get()), ssize_t(sizeof event - 1));
  char meta[128];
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
  EXPECT_EQ(qtn_file_apply_to_path(nullptr, f.file.c_str()), 0);
}

TEST(Quarantine, RecordsWithoutMetadataAndOnMountPoints) {
  QuarantinedFile f;
  f.setRaw("2;0;");
  Record q(qtn_file_alloc());
  ASSERT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(q.get()), QTN_FLAG_SANDBOX);
  EXPECT_EQ(qtn_file_get_identifier(q.get()), nullptr);
  EXPECT_EQ(qtn_file_get_metadata_size(q.get()), 0);
  ASSERT_EQ(qtn_file_apply_to_mount_point(q.get(), f.dir.path().c_str()), 0);
  Record volume(qtn_file_alloc());
  EXPECT_EQ(qtn_file_init_with_mount_point(volume.get(), f.dir.path().c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(volume.get()), QTN_FLAG_SANDBOX);
}

// Records from outside are parsed with bounds; anything malformed is refused
// and leaves the record as it was.
TEST(Quarantine, MalformedRecordsAreRefused) {
  QuarantinedFile f;
  const struct {
    const char* name;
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
    ASSERT_EQ(qtn_file_set_identifier(q.get(), "kept"), 0);
    EXPECT_EQ(qtn_file_init_with_data(q.get(), c.value.data(), c.value.size()), QTN_MALFORMED_RECORD);
    EXPECT_STREQ(qtn_file_get_identifier(q.get()), "kept");
    if (c.value.empty()) continue;  // not every file system keeps an empty attribute
    f.setRaw(c.value);
    EXPECT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), QTN_MALFORMED_RECORD);
  }
  // An attribute larger than any record (where the file system holds one) is
  // refused without being read whole.
  std::string huge = "1;1;" + std::string(QTN_SERIALIZED_DATA_MAX, 'a');
  if (::setxattr(f.file.c_str(), sys::kQuarantineAttributeName, huge.data(), huge.size(), 0) == 0) {
    Record q(qtn_file_alloc());
    EXPECT_EQ(qtn_file_init_with_path(q.get(), f.file.c_str()), QTN_MALFORMED_RECORD);
  }
}

TEST(Quarantine, SettersKeepRecordsWellFormed) {
  Record q(qtn_file_alloc());
  EXPECT_EQ(qtn_file_set_identifier(q.get(), "a;b"), 22);
  EXPECT_EQ(qtn_file_set_identifier(q.get(), "line\nbreak"), 22);
  EXPECT_EQ(qtn_file_set_identifier(q.get(), std::string(QTN_IDENTIFIER_MAX + 1, 'x').c_str()), 22);
  EXPECT_EQ(qtn_file_set_timestamp(q.get(), -1), 22);
  std::string meta(QTN_METADATA_MAX + 1, 'm');
  EXPECT_EQ(qtn_file_set_metadata(q.get(), meta.data(), meta.size()), 22);
  // The largest record still fits the serialized limit.
  ASSERT_EQ(qtn_file_set_identifier(q.get(), std::string(QTN_IDENTIFIER_MAX, 'x').c_str()), 0);
  ASSERT_EQ(qtn_file_set_metadata(q.get(), meta.data(), QTN_METADATA_MAX), 0);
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
  std::string longName(300, 'n');
  EXPECT_EQ(qtn_file_init_with_path(q.get(), (dir.path() / longName).c_str()), 63);       // ENAMETOOLONG
  EXPECT_EQ(sys::platformErrno(ENODATA), 93);
  EXPECT_EQ(sys::platformErrno(EOPNOTSUPP), 45);
  EXPECT_EQ(sys::platformErrno(ELOOP), 62);
  // Linux's EAGAIN is the platform's EDEADLK number; the platform's EAGAIN is 35.
  EXPECT_EQ(sys::platformErrno(EAGAIN), 35);
  EXPECT_EQ(sys::platformErrno(EDEADLK), 11);
  EXPECT_EQ(sys::platformErrno(ENOBUFS), 55);
}

TEST(Quarantine, ProcessRecordStaysWithTheProcess) {
  qtn_proc_t p = qtn_proc_alloc();
  EXPECT_EQ(qtn_proc_init_with_self(p), QTN_NOT_QUARANTINED);
  ASSERT_EQ(qtn_proc_set_identifier(p, "Mail"), 0);
  ASSERT_EQ(qtn_proc_set_metadata(p, "EVENT", 5), 0);
  ASSERT_EQ(qtn_proc_set_path_exclusion_pattern(p, "^/tmp/"), 0);
  ASSERT_EQ(qtn_proc_set_flags(p, 1), 0);
  ASSERT_EQ(qtn_proc_apply_to_self(p), 0);
  qtn_proc_free(p);

  qtn_proc_t back = qtn_proc_alloc();
  ASSERT_EQ(qtn_proc_init_with_self(back), 0);
  EXPECT_STREQ(qtn_proc_get_identifier(back), "Mail");
  EXPECT_STREQ(qtn_proc_get_path_exclusion_pattern(back), "^/tmp/");
  EXPECT_EQ(qtn_proc_get_flags(back), 1u);
  EXPECT_EQ(qtn_proc_get_metadata_size(back), 5);
  EXPECT_EQ(qtn_proc_set_identifier(back, std::string(QTN_PROC_TEXT_MAX + 1, 'x').c_str()), 22);
  EXPECT_EQ(qtn_proc_apply_to_self(nullptr), 0);
  EXPECT_EQ(qtn_proc_init_with_self(back), QTN_NOT_QUARANTINED);
  qtn_proc_free(back);
}

}  // namespace
