#include "Support/PlatformRootCopy.h"
#include "QBToolQuery.h"
#include "QBToolRegister.h"

#include "Platform/TestSupport.h"
#include "Support/GoldenFile.h"
#include "Support/RunSelf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kErrorsMark = "---- errors ----\n";

// A process of its own, since whether a process keeps its own database is
// decided once: registers the bundles of QB_REGISTER_PATHS (one a line) and
// prints what the command prints, its errors after kErrorsMark.
QB_TEST_ROLE_MAIN(qbtoolRegister) {
  std::vector<std::string> paths;
  std::istringstream lines(std::getenv("QB_REGISTER_PATHS") ? std::getenv("QB_REGISTER_PATHS") : "");
  for (std::string line; std::getline(lines, line);) paths.push_back(line);
  std::string out, err;
  const int status = qbtool::registerBundles(paths, out, err, false, std::getenv("QB_REGISTER_WHOLE") != nullptr);
  std::fputs((out + kErrorsMark + err).c_str(), stdout);
  std::fflush(stdout);
  return status;
}

// Registers QB_REGISTER_PATHS, then asks which applications open each item
// of QB_QUERY_ITEMS (one a line), as `qbtool register … --query …` does.
QB_TEST_ROLE_MAIN(qbtoolQuery) {
  const auto lines = [](const char* variable) {
    std::vector<std::string> values;
    std::istringstream text(std::getenv(variable) ? std::getenv(variable) : "");
    for (std::string line; std::getline(text, line);) values.push_back(line);
    return values;
  };
  std::string out, err;
  int status = qbtool::registerBundles(lines("QB_REGISTER_PATHS"), out, err);
  out.clear();
  status |= qbtool::queryItems(lines("QB_QUERY_ITEMS"), out, err);
  std::fputs((out + kErrorsMark + err).c_str(), stdout);
  std::fflush(stdout);
  return status;
}

// The sample application registered in the process's own database beside
// a path that leads nowhere and a folder that is no bundle: the sample's
// units are printed, each of the others gets its own error line and the
// command fails.
TEST(QBToolRegister, RegistersTheSampleAndReportsWhatItCannot) {
  testsupport::TempDir home;
  const std::string folder = (home.path() / "Folder").string();
  std::filesystem::create_directories(folder);
  // A copy in the test's temporary folder, so that the flags the unit gets
  // from the bundle's place are the same wherever the checkout lies.
  const std::filesystem::path sample = home.path() / "Hello.app";
  std::filesystem::copy(qbtest::Normaliser::sourceTreePath() + "/examples/Hello.app", sample,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  // --verbose: the whole unit.
  const qbtest::RoleOutcome outcome = qbtest::runSelf(
      {"QB_TEST_ROLE=qbtoolRegister", "QB_NO_SERVER=1", "QB_REGISTER_WHOLE=1", "HOME=" + home.path().string(),
       "QB_REGISTER_PATHS=" + sample.string() + "\n/no/such/Bundle.app\n" + folder});
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.output;
  const size_t mark = outcome.output.find(kErrorsMark);
  ASSERT_NE(mark, std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.substr(mark + std::string(kErrorsMark).size()),
            "cannot register /no/such/Bundle.app: no such file or folder\n"
            "cannot register " + folder + ": -10811: not a bundle of a kind the database keeps\n");
  // File numbers, times and UUIDs are the checkout's and the run's own.
  static const std::regex inode("^((exec )?inode: +)[0-9]+$", std::regex::multiline);
  qbtest::expectMatchesGolden(std::regex_replace(outcome.output.substr(0, mark), inode, "$1<INODE>"),
                              "qbtool-register-Hello.txt",
                              qbtest::Normaliser().sourceTree().home(home.path().string()).dates().uuids());
}

// Registered in a process of its own over a platform root with the built-in
// types, the sample opens a plain-text document by its claim and a URL of
// its scheme; an item that names nothing is reported and fails the command,
// and so does one that no application opens.
TEST(QBToolQuery, TheRegisteredSampleOpensItsDocumentAndItsScheme) {
  testsupport::TempDir root;
  ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root.path()));
  const std::filesystem::path sample = root.path() / "Hello.app";
  std::filesystem::copy(qbtest::Normaliser::sourceTreePath() + "/examples/Hello.app", sample,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  const std::filesystem::path note = root.path() / "greeting.txt";
  const std::filesystem::path other = root.path() / "picture.unknownkind";
  std::ofstream(note) << "Hello.\n";
  std::ofstream(other) << "?";
  const qbtest::RoleOutcome outcome = qbtest::runSelf(
      {"QB_TEST_ROLE=qbtoolQuery", "QB_NO_SERVER=1", "QB_ROOT=" + root.path().string(),
       "QB_REGISTER_PATHS=" + sample.string(),
       "QB_QUERY_ITEMS=" + note.string() + "\nhello:world\n" + other.string() + "\nnowhere"});
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.output;
  const size_t mark = outcome.output.find(kErrorsMark);
  ASSERT_NE(mark, std::string::npos) << outcome.output;
  const std::string app = "com.example.hello " + sample.string();
  EXPECT_EQ(outcome.output.substr(outcome.output.rfind('\n', outcome.output.find("== ")) + 1,
                                  mark - outcome.output.rfind('\n', outcome.output.find("== ")) - 1),
            "== " + note.string() + " ==\ndefault: " + app + "\ncan open: " + app +
                "\n== hello:world ==\ndefault: " + app + "\ncan open: " + app + "\n== " + other.string() +
                " ==\ndefault: none (-10814: no application claims it)\n");
  EXPECT_EQ(outcome.output.substr(mark + std::string(kErrorsMark).size()),
            "nothing opens " + other.string() + "\ncannot query nowhere: no such file or folder, and no URL, "
                                                "scheme, MIME type, type or file name\n");
}

}  // namespace
