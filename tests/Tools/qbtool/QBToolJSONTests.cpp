// The --json forms of qbtool's query commands: JSON string values for any
// text, and the answers of `handlers` and `type` over a registered sample.
#include "Support/PlatformRootCopy.h"
#include "QBToolJSON.h"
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
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kErrorsMark = "---- errors ----\n";

std::vector<std::string> lines(const char* variable) {
  std::vector<std::string> values;
  std::istringstream text(std::getenv(variable) ? std::getenv(variable) : "");
  for (std::string line; std::getline(text, line);) values.push_back(line);
  return values;
}

// Registers QB_REGISTER_PATHS in the process's own database, then prints
// `handlers --json` of QB_QUERY_ITEMS and `type --json` of QB_TYPE_ITEMS,
// each answer's status on a line of its own, the errors after kErrorsMark.
QB_TEST_ROLE_MAIN(qbtoolJSON) {
  std::string out, err;
  (void)qbtool::registerBundles(lines("QB_REGISTER_PATHS"), out, err);
  out.clear();
  const int handlers = qbtool::queryItems(lines("QB_QUERY_ITEMS"), out, err, true);
  out += "status " + std::to_string(handlers) + "\n";
  const int types = qbtool::printTypes(lines("QB_TYPE_ITEMS"), out, err, true);
  out += "status " + std::to_string(types) + "\n";
  std::fputs((out + kErrorsMark + err).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

TEST(QBToolJSON, StringValuesEscapeQuotesBackslashesAndControls) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"", "\"\""},
      {"/Applications/Hello.app", "\"/Applications/Hello.app\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path", "\"C:\\\\path\""},
      {"line\nbreak\ttab\x01", "\"line\\u000abreak\\u0009tab\\u0001\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 passes as it is
  };
  for (const auto& c : cases) EXPECT_EQ(qbtool::jsonString(c.text), c.json) << c.text;
}

// Over a platform root with the built-in types: the sample's document and
// scheme in one array, an item nothing opens as a null default with the
// command failing; the types of a file, of a bare file name (with their
// MIME types, where the type has one), and a name without an extension
// reported as an error.
TEST(QBToolJSON, HandlersAndTypesOfTheRegisteredSample) {
  testsupport::TempDir root;
  ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root.path()));
  const std::filesystem::path sample = root.path() / "Hello \"quoted\".app";
  std::filesystem::copy(qbtest::Normaliser::sourceTreePath() + "/examples/Hello.app", sample,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  const std::filesystem::path note = root.path() / "greeting.txt", other = root.path() / "picture.unknownkind";
  std::ofstream(note) << "Hello.\n";
  std::ofstream(other) << "?";
  const qbtest::RoleOutcome outcome = qbtest::runSelf(
      {"QB_TEST_ROLE=qbtoolJSON", "QB_NO_SERVER=1", "QB_ROOT=" + root.path().string(),
       "QB_REGISTER_PATHS=" + sample.string(), "QB_QUERY_ITEMS=" + note.string() + "\nhello:world\n" + other.string(),
       "QB_TYPE_ITEMS=" + note.string() + "\nletter.greeting\nREADME"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.output;
  const std::string app = qbtool::jsonString(sample.string());
  EXPECT_EQ(outcome.output,
            "[\n {\"item\": " + qbtool::jsonString(note.string()) + ", \"default\": " + app + ", \"applications\": [" +
                app + "]},\n {\"item\": \"hello:world\", \"default\": " + app + ", \"applications\": [" + app +
                "]},\n {\"item\": " + qbtool::jsonString(other.string()) +
                ", \"default\": null, \"applications\": []}\n]\nstatus 1\n"
                "[\n {\"item\": " + qbtool::jsonString(note.string()) +
                ", \"type\": \"public.plain-text\", \"mime-type\": \"text/plain\"},\n"
                " {\"item\": \"letter.greeting\", \"type\": \"com.example.hello.greeting\", \"mime-type\": null}\n]\n"
                "status 1\n" +
                kErrorsMark + "nothing opens " + other.string() + "\nno type for README\n");
}

}  // namespace
