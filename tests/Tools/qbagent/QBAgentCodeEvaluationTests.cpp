// The code-evaluation keys of qbagent's policy: defaults, each key read with
// its type, and a results dictionary that could never travel refused.
#include "QBAgentCodeEvaluation.h"

#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(QBAgentCodeEvaluationPolicy, ReadFromThePolicyFile) {
  testsupport::TempDir dir;
  const struct {
    const char* name;
    std::string body;  // empty: no file
    // Rows that must not load stop here; their remaining fields are zero and are never compared.
    bool loads;
    int64_t response;
    bool hold, cancel, results;
  } cases[] = {
      {"no file", "", true, 1, false, false, false},
      {"other keys only", "<dict><key>QuarantineVerdict</key><integer>0</integer></dict>", true, 1, false, false, false},
      {"every key",
       "<dict><key>CodeEvaluationPromptResponse</key><integer>3</integer><key>CodeEvaluationHoldPrompts</key><true/>"
       "<key>CodeEvaluationCancelProgress</key><true/><key>CodeEvaluationResults</key>"
       "<dict><key>a</key><dict><key>b</key><string>c</string></dict><key>n</key><false/></dict></dict>",
       true, 3, true, true, true},
      {"a response that is text", "<dict><key>CodeEvaluationPromptResponse</key><string>3</string></dict>", false},
      {"a real response", "<dict><key>CodeEvaluationPromptResponse</key><real>3.5</real></dict>", false},
      {"hold that is a number", "<dict><key>CodeEvaluationHoldPrompts</key><integer>1</integer></dict>", false},
      {"results that are an array", "<dict><key>CodeEvaluationResults</key><array/></dict>", false},
      {"results holding a date",
       "<dict><key>CodeEvaluationResults</key><dict><key>d</key><date>2026-01-01T00:00:00Z</date></dict></dict>",
       false},
      {"no dictionary", "<array/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name makes the file name, so each row has its own path and the "no file" row finds
    // nothing left by another.
    const std::string path = (dir.path() / (std::string(c.name) + ".plist")).string();
    if (!c.body.empty())
      std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" << c.body
                          << "</plist>";
    std::string error;
    const std::optional<qbagent::CodeEvaluationPolicy> policy = qbagent::loadCodeEvaluationPolicy(path, &error);
    // Has to end the test on a mismatch, because the lines below read the policy or expect an
    // error text.
    ASSERT_EQ(bool(policy), c.loads) << error;
    if (!policy) {
      // A refusal must name the file, so that whoever wrote the policy can find it.
      EXPECT_NE(error.find(path), std::string::npos);
      continue;
    }
    EXPECT_EQ(policy->promptResponse, c.response);
    EXPECT_EQ(policy->holdPrompts, c.hold);
    EXPECT_EQ(policy->cancelProgress, c.cancel);
    // Checks only that a results dictionary is present, not what it holds.
    EXPECT_EQ(bool(policy->results), c.results);
  }
}

}  // namespace
