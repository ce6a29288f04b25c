/*
 * Runs the include-layering checker over small fixture trees and its declaration parser over text
 * held in the tests. The tree tests go through run, which prints findings and returns 0 for none,
 * 1 for some and 2 when the declarations cannot be read. One of them also calls checkTree to
 * compare the findings as values. The parser test calls readSubsystems directly, which returns the
 * subsystems and adds its complaints to a list the caller passes in.
 */
#include "QBLayersCheck.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using qblayers::Finding;

const std::string kFixtures = QB_TEST_FIXTURES "/layering";

// The clean tree uses every allowed form: an include next to the file, one
// through Source/ and through include/, a relative path into a lower
// subsystem, angle brackets, a platform header, a commented-out include, and
// a subsystem that sits on a lower one through a declared subsystem that has
// no folder yet.
TEST(LayeringCheck, ACleanTreePasses) {
  std::ostringstream out;
  EXPECT_EQ(qblayers::run(kFixtures + "/clean", out), 0);
  EXPECT_EQ(out.str(), "layering: 7 files of 4 declared subsystems; no include reaches above its subsystem\n");
}

// The wrong tree is the clean one with one fault of each kind.
TEST(LayeringCheck, EveryWrongIncludeIsReportedWithItsFileAndLine) {
  const std::vector<Finding> expected = {
      {"Source/base/Format.cpp", 2, "base includes \"Quaybell/shell/QBShell.h\" of shell, which lies above it"},
      {"Source/base/Text.cpp", 3, "base includes \"store/Store.h\" of store, which lies above it"},
      {"Source/extra", 0, "\"extra\" is no subsystem: declare it in Source/CMakeLists.txt with what it sits on"},
      {"Source/store/Store.cpp", 3, "store includes \"../shell/Shell.h\" of shell, which lies above it"},
      {"Source/tools/Tool.cpp", 2, "tools includes \"store/Store.h\" of store, which it does not sit on"},
      {"include/Quaybell/QBLoose.h", 0,
       "an exported header lives in the folder of its subsystem, include/Quaybell/<subsystem>/"},
      {"include/Quaybell/store/QBStore.h", 3,
       "the exported header includes the private header \"store/Store.h\" (Source/store/Store.h); exported "
       "headers include only exported headers"},
  };
  const qblayers::Report report = qblayers::checkTree(kFixtures + "/wrong");
  EXPECT_EQ(report.findings, expected);

  std::ostringstream out;
  EXPECT_EQ(qblayers::run(kFixtures + "/wrong", out), 1);
  const std::string text = out.str();
  // Only the first printed line is compared in full, as the findings themselves were checked
  // above.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Source/base/Format.cpp:2: base includes \"Quaybell/shell/QBShell.h\" of shell, which lies above it");
  EXPECT_NE(text.find("\nSource/extra: \"extra\" is no subsystem"), std::string::npos);
}

TEST(LayeringCheck, ATreeWithoutDeclarationsIsAnError) {
  std::ostringstream out;
  EXPECT_EQ(qblayers::run(kFixtures + "/missing", out), 2);
  EXPECT_NE(out.str().find("Source/CMakeLists.txt: cannot be read"), std::string::npos);
}

TEST(SubsystemDeclarations, AreReadOneALineAndMistakesAreFindings) {
  struct Case {
    const char* what;
    const char* text;
    // What the parser should keep in spite of mistakes. A repeated declaration leaves the first
    // one, and a bad lower name is dropped while its subsystem stays, as "files:" without "base"
    // shows.
    std::vector<std::string> subsystems;  // "name: below below"
    std::vector<Finding> findings;
  };
  const Case cases[] = {
      {"an order with comments and other commands",
       "# the order\nqb_add_subsystem(base)\nset(x 1)\n  qb_add_subsystem( files ON base )  # trailing\n"
       "qb_add_subsystem(db ON files base)\n",
       {"base:", "files: base", "db: files base"},
       {}},
      {"commented out", "# qb_add_subsystem(base)\n", {}, {}},
      {"another command with the same beginning", "qb_add_subsystems(base)\n", {}, {}},
      {"over two lines", "qb_add_subsystem(base\n  ON nothing)\n", {},
       {{"S", 1, "a subsystem is declared on one line: qb_add_subsystem(<name> [ON <below>...])"}}},
      {"no name", "qb_add_subsystem()\n", {}, {{"S", 1, "the declaration names no subsystem"}}},
      {"declared twice", "qb_add_subsystem(base)\nqb_add_subsystem(base)\n", {"base:"},
       {{"S", 2, "subsystem base is declared twice"}}},
      {"below declared later", "qb_add_subsystem(files ON base)\nqb_add_subsystem(base)\n", {"files:", "base:"},
       {{"S", 1, "subsystem files sits on base, which is not declared before it"}}},
      {"itself below", "qb_add_subsystem(base ON base)\n", {"base:"},
       {{"S", 1, "subsystem base sits on base, which is not declared before it"}}},
      {"without ON", "qb_add_subsystem(base)\nqb_add_subsystem(files base)\n", {"base:", "files:"},
       {{"S", 2, "what files sits on follows the word ON"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh list for each case, since readSubsystems reports into it.
    std::vector<Finding> findings;
    std::vector<std::string> got;
    for (const qblayers::Subsystem& s : qblayers::readSubsystems(c.text, "S", findings)) {
      std::string entry = s.name + ":";
      // Flattens a subsystem to one string for comparison: db on files and base becomes "db: files
      // base", and one on nothing ends at its colon.
      for (const std::string& below : s.sitsOn) entry += " " + below;
      got.push_back(entry);
    }
    EXPECT_EQ(got, c.subsystems);
    EXPECT_EQ(findings, c.findings);
  }
}

}  // namespace
