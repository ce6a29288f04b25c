// QuellSelTestSupport.h — the test developer-directory selection library
// (tests/Support/QuellSel/TestQuellSel.c) installed under a root of the
// test's own: QB_ROOT names the root, QB_TEST_QUELLSEL_ANSWERS its answers
// file, both while the object lives. The library is opened once per process,
// so a test program's answers come from the first root it was given.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qbtest {

class QuellSelRoot {
 public:
  // libraryMode: the installed library's mode; 0 installs none.
  explicit QuellSelRoot(mode_t libraryMode = 0755) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbquellsel-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    std::filesystem::create_directories(root_ / "usr/lib");
    if (libraryMode) {
      std::filesystem::copy_file(QB_TEST_QUELLSEL_LIBRARY, library());
      ::chmod(library().c_str(), libraryMode);
    }
    setenv("QB_ROOT", root_.c_str(), 1);
    setenv("QB_TEST_QUELLSEL_ANSWERS", answers().c_str(), 1);
  }
  ~QuellSelRoot() {
    unsetenv("QB_ROOT");
    unsetenv("QB_TEST_QUELLSEL_ANSWERS");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  QuellSelRoot(const QuellSelRoot&) = delete;
  QuellSelRoot& operator=(const QuellSelRoot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path library() const { return root_ / "usr/lib/libquellsel.so"; }
  std::filesystem::path answers() const { return root_ / "answers.txt"; }
  // Replaces the answers: "dir=…", "tool=…" and "version=…" lines.
  void answer(const std::string& lines) const { std::ofstream(answers(), std::ios::trunc) << lines; }

 private:
  std::filesystem::path root_;
};

}  // namespace qbtest
