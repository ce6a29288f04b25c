// Content sniffing.
#include "FileTestSupport.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileContentType.h"

#include <sys/stat.h>

using namespace fstest;

namespace {

// Takes over the reference that the copying functions return and releases it; null becomes
// "(none)".
std::string kind(KRStringRef s) {
  kr::Ref<KRStringRef> held = kr::adopt(s);
  return held ? std::string(kr::utf8(held.get())) : std::string("(none)");
}

TEST(KRFileContentType, TellsKindsByTheFirstBytes) {
  TempTree t;
  // The literals are split after \x7f because the escape would otherwise swallow the E as a
  // further hexadecimal digit. Three of the four bytes are not enough to be told as "elf".
  struct Case {
    std::string contents;
    const char* kind;
  } cases[] = {
      {std::string("\x7f" "ELF\x02\x01\x01", 7), "elf"},
      {"\x7f" "EL", "(none)"},
      {"#!/bin/sh\necho\n", "(none)"},
      {"", "(none)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = t.file("f" + std::to_string(n++), c.contents);
    EXPECT_EQ(kind(_KRBundleCopyFileTypeForFileURL(fileURL(path))), c.kind);
    kr::Ref<KRDataRef> data = kr::adopt(
        KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(c.contents.data()), KRIndex(c.contents.size())));
    // The file and the same bytes in memory must give the same answer.
    EXPECT_EQ(kind(_KRBundleCopyFileTypeForFileData(data.get())), c.kind);
  }
}

TEST(KRFileContentType, ReadsNoFolderFIFOOrMissingItem) {
  TempTree t;
  // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  for (const std::string& path : {t.path("fifo"), t.dir("Folder"), t.path("missing")})
    EXPECT_EQ(kind(_KRBundleCopyFileTypeForFileURL(fileURL(path))), "(none)") << path;
  EXPECT_EQ(kind(_KRBundleCopyFileTypeForFileData(nullptr)), "(none)");
}

}  // namespace
