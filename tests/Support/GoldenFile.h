// GoldenFile.h — printed text compared with a file that holds it as it must be.
//
// A golden file is tests/fixtures/golden/<name>, exactly the bytes of the
// expected text (no final newline is added or taken away). A test compares
// its output with one call:
//
//   qbtest::expectMatchesGolden(text, "qbtool-info-Hello.txt");
//
// A mismatch fails the test with a line-by-line diff that names the file.
// With QB_UPDATE_GOLDEN=1 in the environment the file is rewritten with the
// text instead (the test passes and says so), for a change that is intended;
// review the rewritten files like any other change.
//
// Text that changes from run to run is replaced before comparing, by a
// Normaliser that the test configures, with one of these placeholders:
//
//   <TMP>    a folder the test made (a temporary folder)
//   <HOME>   the home folder of the user running the test
//   <SRC>    the source tree (the checkout the tests were built from)
//   <PID>    a process ID, replaced only as a whole number
//   <ADDR>   an object address: "0x" and 8 to 16 lower-case hex digits
//   <UUID>   a UUID, 8-4-4-4-12 hex digits of either case
//   <DATE>   "YYYY-MM-DD HH:MM:SS", with any fraction of a second and a
//            following zone: " UTC", or "+hhmm"/"-hhmm" with or without a
//            space before it
//
// Folders and numbers are replaced first (longest text first), then the
// patterns; a pattern is applied only when the test asks for it, so text
// that must stay fixed (a date description, a constant address) is compared
// as it is.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qbtest {

class Normaliser {
 public:
  Normaliser& temporaryFolder(std::string path) { return text(std::move(path), "<TMP>"); }
  Normaliser& home(std::string path) { return text(std::move(path), "<HOME>"); }
  Normaliser& sourceTree() { return text(sourceTreePath(), "<SRC>"); }
  Normaliser& pid(pid_t pid);
  Normaliser& addresses() { return with(kAddresses); }
  Normaliser& uuids() { return with(kUUIDs); }
  Normaliser& dates() { return with(kDates); }

  std::string operator()(std::string_view text) const;

  // The source tree as the tests were built from it (no final slash).
  static std::string sourceTreePath();

 private:
  enum Pattern : unsigned { kAddresses = 1, kUUIDs = 2, kDates = 4 };
  Normaliser& text(std::string value, const char* placeholder);
  Normaliser& with(Pattern p) {
    patterns_ |= p;
    return *this;
  }

  struct Replacement {
    std::string value;
    const char* placeholder;
    bool wholeNumber;
  };
  std::vector<Replacement> replacements_;
  unsigned patterns_ = 0;
};

// The outcome of comparing a text with a golden file.
struct GoldenComparison {
  bool matches = false;
  bool rewritten = false;  // the file was (re)written with the text
  std::string report;      // why it does not match, with the diff; or what was rewritten
};

// Compares text with the file at path; with update, writes text there when
// the two differ (or the file is missing) and reports a match.
[[nodiscard]] GoldenComparison compareWithGolden(const std::string& path, std::string_view text, bool update);

// A diff of two texts line by line: "-" lines only in expected, "+" lines
// only in actual, two lines of context around each change, line numbers of
// both sides; empty when the texts are equal.
[[nodiscard]] std::string lineDiff(std::string_view expected, std::string_view actual);

// The folder of the golden files: tests/fixtures/golden in the source tree.
std::string goldenFolder();

// Whether QB_UPDATE_GOLDEN asks for the golden files to be rewritten.
bool updatingGoldenFiles();

// Normalises text and compares it with the golden file called name, failing
// the current test (without ending it) at the caller's line when they differ.
void expectMatchesGolden(std::string_view text, const std::string& name, const Normaliser& normaliser = {},
                         const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace qbtest
