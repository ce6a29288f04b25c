/*
 * Checks how the eligibility answers file is parsed and how os_eligibility_get_domain_answer
 * serves it. The parser tests pass bytes directly to sys::parseEligibilityAnswers; the others
 * write a real file and ask through the public call, which reads it anew each time. They also
 * cover which files are refused because of their mode, type or owner. Statuses are compared as
 * plain numbers: ELOOP is 62 here but 40 on Linux, so the host's own macro would not match.
 */
#include "System/Eligibility.h"

#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

using namespace systest;

namespace {

std::string plist(const std::string& body) { return plistDictionary(body); }

// An answers folder of the test's own, in force while the object lives.
struct AnswersFolder {
  // Must stay ahead of file and env, which both take their path from it.
  TempDir dir;
  fs::path file = dir.path() / "answers.plist";
  ScopedEnv env{"QB_ELIGIBILITY_DIR", dir.path().c_str()};
  // The stream is closed at the end of its statement, so the text is on file before the mode
  // changes. The chmod is needed because the umask trims the mode of a new file, and rewriting an
  // existing one keeps its old mode.
  void write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
  }
};

TEST(Eligibility, ParsesEveryWellFormedEntryAndLeavesTheRestOut) {
  const std::string text = plist(
      "<key>122</key><integer>4</integer>"
      "<key>0</key><integer>2</integer>"
      "<key>18446744073709551615</key><integer>3</integer>"
      "<key>7</key><real>4.0</real>"                           // a whole number
      "<key>8</key><real>4.5</real>"                           // not whole
      "<key>9</key><integer>-1</integer>"                      // out of range
      "<key>10</key><string>4</string>"                        // not a number
      "<key>11</key><true/>"                                   // a Boolean is no number
      "<key>0123</key><integer>4</integer>"                    // not the canonical spelling
      "<key>+5</key><integer>4</integer>"
      "<key>18446744073709551616</key><integer>4</integer>"  // past 64 bits
      "<key>12a</key><integer>4</integer>"
      "<key></key><integer>4</integer>");
  sys::EligibilityAnswers answers;
  ASSERT_EQ(sys::parseEligibilityAnswers(bytesOf(text), answers), 0);
  // Four of the thirteen entries remain, and 4.0 counts as 4. The key just past 64 bits must be
  // dropped, not wrapped: it would become 0 and clash with the real entry for 0, whose answer is
  // 2.
  const sys::EligibilityAnswers expected = {{0, 2}, {7, 4}, {122, 4}, {UINT64_MAX, 3}};
  EXPECT_EQ(answers, expected);
}

TEST(Eligibility, RefusesWhatIsNoDictionaryAndWhatIsTooLarge) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>4</integer></array></plist>", 79},
      {"garbage", "\x01\x02 not a property list {", 79},
      {"empty", "", 79},
      {"too large", std::string(sys::kEligibilityAnswersMaxSize + 1, ' '), 27},
  };
  for (const auto& c : cases) {
    // Holds one entry beforehand, so a failed parse that cleared the map would be noticed. The
    // oversized input is all spaces and no property list either, yet gives 27 instead of 79, so
    // its size is judged before its content.
    sys::EligibilityAnswers answers = {{1, 1}};
    EXPECT_EQ(sys::parseEligibilityAnswers(bytesOf(c.bytes), answers), c.status) << c.name;
    EXPECT_EQ(answers.size(), 1u) << c.name << ": untouched on failure";
  }
}

TEST(Eligibility, AnswersFromTheFileAndZeroForWhatItDoesNotName) {
  AnswersFolder folder;
  // Starting at 9 shows that the zeros below are written by the call. A missing file counts as
  // success, not as an error.
  uint64_t answer = 9, source = 9, status = 9;
  // No file: no answers on this machine.
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, &source, &status), 0);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(source, 0u);
  EXPECT_EQ(status, 0u);

  folder.write(plist("<key>122</key><integer>4</integer>"));
  // The source and status pointers may be null; the answer pointer may not, as the last call of
  // this test shows.
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 0);
  EXPECT_EQ(answer, 4u);
  EXPECT_EQ(os_eligibility_get_domain_answer(5, &answer, nullptr, nullptr), 0);
  EXPECT_EQ(answer, 0u) << "an unnamed domain is not eligible";
  // Read afresh at every call.
  folder.write(plist("<key>122</key><integer>2</integer>"));
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 0);
  EXPECT_EQ(answer, 2u);
  EXPECT_EQ(os_eligibility_get_domain_answer(122, nullptr, nullptr, nullptr), 22);
}

TEST(Eligibility, AFileOthersMayChangeOrReachedThroughALinkIsRefused) {
  AnswersFolder folder;
  // A value that no file here contains, so a refused call that still stored an answer would show.
  uint64_t answer = 7;
  folder.write(plist("<key>122</key><integer>4</integer>"), 0666);
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 1) << "writable by others: EPERM";
  folder.write(plist("<key>122</key><integer>4</integer>"), 0620);
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 1) << "writable by the group: EPERM";
  EXPECT_EQ(answer, 7u) << "nothing is answered on failure";

  // The name must be free before a link can be made there. The target holds a well-formed list, so
  // the link itself is the reason for the refusal.
  fs::remove(folder.file);
  const fs::path real = folder.dir.path() / "real.plist";
  std::ofstream(real) << plist("<key>122</key><integer>4</integer>");
  fs::create_symlink(real, folder.file);
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 62) << "ELOOP";
  fs::remove(folder.file);
  fs::create_directory(folder.file);
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 22) << "no regular file";
  // The folder has to go first, since a stream can't open one for writing.
  fs::remove(folder.file);
  folder.write("not a property list");
  EXPECT_EQ(os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr), 79);
}

// Without the override the file lies under the platform root and must be
// root's.
TEST(Eligibility, TheDefaultFileMustBeRoots) {
  TempDir root;
  ScopedEnv rootEnv("QB_ROOT", root.path().c_str());
  ScopedEnv noOverride("QB_ELIGIBILITY_DIR", nullptr);
  const fs::path file = root.path() / "var/db/os_eligibility/answers.plist";
  EXPECT_EQ(sys::eligibilityAnswersPath(), file.string());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << plist("<key>122</key><integer>4</integer>");
  ::chmod(file.c_str(), 0644);
  uint64_t answer = 0;
  const int status = os_eligibility_get_domain_answer(122, &answer, nullptr, nullptr);
  // The file belongs to whoever runs the test, and its mode is acceptable either way. Run as root
  // it is read and gives 4; run as another user it is refused with 1 for its owner alone.
  if (::geteuid() == 0) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, 4u);
  } else {
    EXPECT_EQ(status, 1) << "a user's file is not the platform's";
  }
}

}  // namespace
