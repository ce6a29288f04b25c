// The dump writer's four field writers against golden files (text and the
// attributes of each run), the elision of a null version, and what a writer
// holds of its database.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>
#include <string>

#include "Quaybell/tables/QBDumpWriter.h"
#include "DumpText.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "System/LoaderPlatform.h"

namespace {

using Quaybell::DumpWriter;
using Text = kr::Ref<RZMutableAttributedString>;

// The output of one field writer for each value, titled by the value.
template <class Value>
std::string written(std::initializer_list<Value> values, void (DumpWriter::*field)(KRStringRef, Value)) {
  Text out = RZMutableAttributedString::create();
  DumpWriter writer(out.get());
  for (Value v : values) {
    kr::Ref<KRStringRef> title = kr::makeString(std::to_string(v));
    (writer.*field)(title.get(), v);
  }
  return tablestest::textAndRuns(out.get());
}

TEST(DumpWriter, Platform) {
  ASSERT_EQ(dyld_get_active_platform(), uint32_t(kLoaderPlatformHaldenOS));
  // 0, 2 and 6 have names everywhere; 1 is this system's own; 7 a simulator
  // of 2; 3 and 99 have none.
  qbtest::expectMatchesGolden(written<uint32_t>({0, 1, 2, 3, 6, 7, 99}, &DumpWriter::platform), "DumpWriter-platform.txt");
}

TEST(DumpWriter, DirectoryClass) {
  qbtest::expectMatchesGolden(
      written<QBDirectoryClass>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255}, &DumpWriter::directoryClass),
      "DumpWriter-directoryClass.txt");
}

TEST(DumpWriter, Inode) {
  qbtest::expectMatchesGolden(written<uint64_t>(
                                  {
                                      0x0FFFFFFF00001234ULL,  // synthesized: 4660 and the whole number
                                      0x0FFFFFFE00001234ULL,  // bit 32 clear: a plain number
                                      0xFFFFFFFF00001234ULL,  // synthesized with the top bits set
                                      0,
                                  },
                                  &DumpWriter::inode),
                              "DumpWriter-inode.txt");
}

TEST(DumpWriter, Version) {
  Text out = RZMutableAttributedString::create();
  DumpWriter writer(out.get());
  writer.version(KRSTR("null"), _kQBVersionNumberNull);
  writer.version(KRSTR("1.2.3"), _QBMakeVersionNumber(1, 2, 3));
  writer.version(KRSTR("10.0"), _QBMakeVersionNumber(10, 0, 0));
  writer.setElidesEmptyValues(true);
  writer.version(KRSTR("null, elided"), _kQBVersionNumberNull);
  qbtest::expectMatchesGolden(tablestest::textAndRuns(out.get()), "DumpWriter-version.txt");
}

TEST(DumpWriter, HoldsItsDatabaseAndCopiesShareTheText) {
  Text out = RZMutableAttributedString::create();
  DumpWriter textOnly(out.get());
  EXPECT_EQ(textOnly.database(), nullptr);
  EXPECT_EQ(textOnly.store(), nullptr);
  textOnly.format(KRSTR("plain"), KRSTR("%d"), 1);

  tablestest::ScratchDatabase db;
  const KRIndex before = KRGetRetainCount(db.get());
  {
    DumpWriter writer(db.get(), out.get());
    DumpWriter copy = writer;
    EXPECT_EQ(copy.database(), db.get());
    EXPECT_EQ(copy.store(), db.store());
    EXPECT_EQ(KRGetRetainCount(db.get()), before + 2) << "each writer holds its own reference";
    copy.string(KRSTR("copy"), db.string("written"));
  }
  EXPECT_EQ(KRGetRetainCount(db.get()), before);
  EXPECT_EQ(std::string(out->utf8()), "plain:                      1\ncopy:                       written\n");
}

}  // namespace

// A table of flag names is written by its rows' names, also when another
// table of other names stood at the same address before it (a table on the
// stack of a function called twice).
namespace flagtables {

std::string flagsOf(uint64_t value, const char* first, const char* second) {
  const std::array<DumpWriter::FlagName, 2> names = {{{0x1, first, std::nullopt}, {0x2, second, 0xFF0000}}};
  Text out = RZMutableAttributedString::create();
  DumpWriter writer(out.get());
  writer.beginFlags(KRSTR("flags"), value);
  writer.flags(names);
  writer.endFlags();
  return std::string(out->utf8());
}

TEST(DumpWriter, FlagTablesAreWrittenByTheirOwnNames) {
  EXPECT_EQ(flagsOf(0x3, "one", "two"), "flags:                      0x3 (one, two)\n");
  EXPECT_EQ(flagsOf(0x3, "uno", "dos"), "flags:                      0x3 (uno, dos)\n");
  EXPECT_EQ(flagsOf(0x2, "one", "two"), "flags:                      0x2 (two)\n");
}

// The strings of the tables are shared by every writer: writers on several
// threads at once each write their own names.
TEST(DumpWriter, FlagTablesServeWritersOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const char* first = t % 2 ? "odd" : "even";
      const std::string expected = std::string("flags:                      0x1 (") + first + ")\n";
      for (int i = 0; i < 200; ++i)
        if (flagsOf(0x1, first, "never") != expected) ++wrong;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace flagtables
