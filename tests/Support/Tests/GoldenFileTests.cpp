// The golden-file helper: what it replaces, how it shows a difference, and
// when it writes the file.
#include "Support/GoldenFile.h"

#include "Platform/TestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using qbtest::Normaliser;
namespace fs = std::filesystem;

// Gives the file's bytes unchanged: binary mode and the stream-buffer iterators skip no white
// space, so a final newline, or its absence, reaches the comparison. A file that cannot be opened
// reads as an empty string, which is why the tests ask fs::exists when they mean that nothing was
// written.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each row builds its own normaliser by chaining the replacements it asks for, then applies it to
// the text. Near misses stand beside the matches: 0x1234567 has seven digits and
// 0x12345678901234567 has seventeen, so both stay outside the 8 to 16 range; the last UUID is one
// digit short; a date without a time is kept. In the nested-folder row, replacing /t/x first would
// turn /t/x/home/me/Library into <TMP>/home/me/Library, and the home folder would no longer be
// found.
TEST(GoldenNormaliser, ReplacesWhatTheTestNames) {
  const struct {
    const char* what;
    Normaliser normaliser;
    const char* text;
    const char* expected;
  } cases[] = {
      {"nothing asked: nothing replaced", Normaliser(),
       "<A 0x55d1c0a3b2e0> E621E1F8-C36C-495A-93FC-0C247A3E6E5F 2024-02-29 12:34:56 +0000",
       "<A 0x55d1c0a3b2e0> E621E1F8-C36C-495A-93FC-0C247A3E6E5F 2024-02-29 12:34:56 +0000"},
      {"a folder, wherever it stands", Normaliser().temporaryFolder("/tmp/qb-1"), "file:///tmp/qb-1/a /tmp/qb-1",
       "file://<TMP>/a <TMP>"},
      {"the longest text first: a home inside the folder", Normaliser().temporaryFolder("/t/x").home("/t/x/home/me"),
       "/t/x/home/me/Library /t/x/data", "<HOME>/Library <TMP>/data"},
      {"a process ID only as a whole number", Normaliser().pid(123), "qbd[123:124] 1234 0123 123",
       "qbd[<PID>:124] 1234 0123 <PID>"},
      {"addresses: 8 to 16 lower-case digits", Normaliser().addresses(),
       "<A 0x55d1c0a3b2e0> @0x7ffd00000000: 0x0 0x1234567 0xFFFFFFFFFFFF 0x12345678901234567",
       "<A <ADDR>> @<ADDR>: 0x0 0x1234567 0xFFFFFFFFFFFF 0x12345678901234567"},
      {"UUIDs of either case", Normaliser().uuids(),
       "E621E1F8-C36C-495A-93FC-0C247A3E6E5F e621e1f8-c36c-495a-93fc-0c247a3e6e5f E621E1F8-C36C-495A-93FC-0C247A3E6E5",
       "<UUID> <UUID> E621E1F8-C36C-495A-93FC-0C247A3E6E5"},
      {"dates with their fraction and zone", Normaliser().dates(),
       "created: 2025-01-02 03:04:05 UTC\n2025-01-02 03:04:05.678901+0100 qbd\n2024-02-29 12:34:56 +0000.\n2024-02-29",
       "created: <DATE>\n<DATE> qbd\n<DATE>.\n2024-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.normaliser(c.text), c.expected) << c.what;
  // Stands outside the table because the source path is known only at run time, while the rows
  // hold literals.
  EXPECT_EQ(Normaliser().sourceTree()(Normaliser::sourceTreePath() + "/examples/Hello.app"), "<SRC>/examples/Hello.app");
}

TEST(GoldenDiff, ShowsEachChangeWithItsLinesAndContext) {
  const struct {
    const char* what;
    const char* expected;
    const char* actual;
    // A difference in the final newline alone gives one plain sentence and no hunk; beside changed
    // lines it follows the hunk in parentheses. An empty golden file gets no such remark, although
    // the text compared with it ends with a newline.
    const char* diff;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"one line changed, context around it", "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\nfour\n5\n6\n7\n",
       "@@ golden line 2, text line 2 @@\n  2\n  3\n- 4\n+ four\n  5\n  6\n"},
      {"a line added at the end", "a\nb", "a\nb\nc", "@@ golden line 1, text line 1 @@\n  a\n  b\n+ c\n"},
      {"a line removed at the start", "x\na\nb\n", "a\nb\n", "@@ golden line 1, text line 1 @@\n- x\n  a\n  b\n"},
      {"two changes far apart are two hunks", "a\n1\n2\n3\n4\n5\n6\nb\n", "A\n1\n2\n3\n4\n5\n6\nB\n",
       "@@ golden line 1, text line 1 @@\n- a\n+ A\n  1\n  2\n@@ golden line 6, text line 6 @@\n  5\n  6\n- b\n+ B\n"},
      {"white space at the end is shown", "a\n", "a \n", "@@ golden line 1, text line 1 @@\n- a\n+ a<space>\n"},
      {"control characters are escaped, tabs kept", "\tx\n", "\tx\x01\n",
       "@@ golden line 1, text line 1 @@\n- \tx\n+ \tx\\x01\n"},
      {"only the final newline", "a\nb\n", "a\nb", "the golden file ends with a newline, the text does not\n"},
      {"the final newline too", "a", "b\n",
       "@@ golden line 1, text line 1 @@\n- a\n+ b\n(and the text ends with a newline, the golden file does not)\n"},
      {"empty golden file", "", "a\n", "@@ golden line 1, text line 1 @@\n+ a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qbtest::lineDiff(c.expected, c.actual), c.diff) << c.what;
}

// The steps share one path and build on each other: each comparison meets the file that the step
// before it left, so their order matters. The last argument is the switch that allows writing.
TEST(GoldenComparison, MatchesReportsOrRewrites) {
  testsupport::TempDir dir;
  // The folder "deeper" does not exist yet, so the first write has to create it as well as the
  // file.
  const std::string path = (dir.path() / "deeper" / "out.txt").string();

  qbtest::GoldenComparison missing = qbtest::compareWithGolden(path, "text\n", false);
  EXPECT_FALSE(missing.matches);
  EXPECT_EQ(missing.report, "there is no golden file " + path +
                                "; run the test with QB_UPDATE_GOLDEN=1 to rewrite it if the change is intended\n"
                                "the text is:\ntext\n");
  EXPECT_FALSE(fs::exists(path)) << "nothing is written without the switch";

  qbtest::GoldenComparison written = qbtest::compareWithGolden(path, "text\n", true);
  EXPECT_TRUE(written.matches);
  EXPECT_TRUE(written.rewritten);
  EXPECT_EQ(written.report, "wrote the new golden file " + path);
  EXPECT_EQ(read(path), "text\n");

  // The switch is on here too, so only the equal content keeps the file from being rewritten.
  qbtest::GoldenComparison same = qbtest::compareWithGolden(path, "text\n", true);
  EXPECT_TRUE(same.matches);
  EXPECT_FALSE(same.rewritten) << "an equal file is left alone";

  qbtest::GoldenComparison differs = qbtest::compareWithGolden(path, "other\n", false);
  EXPECT_FALSE(differs.matches);
  EXPECT_EQ(differs.report, "the text does not match the golden file " + path +
                                " (run the test with QB_UPDATE_GOLDEN=1 to rewrite it if the change is intended)\n"
                                "- golden file, + text:\n@@ golden line 1, text line 1 @@\n- text\n+ other\n");
  // With the switch off, a mismatch must leave the golden file as it was.
  EXPECT_EQ(read(path), "text\n");

  qbtest::GoldenComparison rewritten = qbtest::compareWithGolden(path, "other", true);
  EXPECT_TRUE(rewritten.matches);
  EXPECT_EQ(rewritten.report, "rewrote the golden file " + path);
  EXPECT_EQ(read(path), "other") << "the bytes exactly, with no newline added";
}

TEST(GoldenComparison, AMismatchFailsTheTestAndTheSwitchIsReadFromTheEnvironment) {
  // The switch must be off for the checks below, even when the whole run was started with it on;
  // otherwise the missing file would be written and the expected failure would not come.
  testsupport::ScopedEnv off("QB_UPDATE_GOLDEN", nullptr);
  EXPECT_FALSE(qbtest::updatingGoldenFiles());
  // Catches the failure that the helper raises and passes only if there is exactly one, non-fatal
  // and containing this text, so the mismatch does not fail this test itself.
  EXPECT_NONFATAL_FAILURE(qbtest::expectMatchesGolden("anything", "no-such-golden-file.txt"),
                          "there is no golden file " + qbtest::goldenFolder() + "/no-such-golden-file.txt");
  EXPECT_FALSE(fs::exists(qbtest::goldenFolder() + "/no-such-golden-file.txt"));
  // Zero and the empty string count as off, like an unset variable; the other values tried, "yes"
  // among them, count as on.
  const struct {
    const char* value;
    bool updating;
  } values[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
  for (const auto& v : values) {
    // Scoped to one pass of the loop, so a value is undone before the next one is set.
    testsupport::ScopedEnv set("QB_UPDATE_GOLDEN", v.value);
    EXPECT_EQ(qbtest::updatingGoldenFiles(), v.updating) << v.value;
  }
}

}  // namespace
