// Names from the file system reach qbtool's text output and the database's
// text dump with their control characters escaped: a bundle whose folder
// name holds an escape sequence, an OSC title sequence ended by BEL, CR-LF
// and a forged "bundle id:" line sends none of it to a terminal and adds no
// line a script would read as a field.
#include "QBToolDump.h"
#include "QBToolQuery.h"
#include "QBToolRegister.h"

#include "Platform/TestSupport.h"
#include "Support/BundleFixture.h"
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

namespace fs = std::filesystem;

// The folder name: ESC, an OSC title sequence and BEL, CR-LF, and a line
// that reads as a dump field.
constexpr const char* kHostileName =
    "Evil\x1b[31m\x1b]0;owned\x07\r\nbundle id:                  com.example.forged\n.app";

// In a process of its own, with a database of its own: registers the
// bundle at QB_HOSTILE_BUNDLE (printing the whole unit, then the line of a
// registration), asks which applications open
// QB_HOSTILE_DOCUMENT and what type it is, and dumps the names,
// identifiers and paths of the bundle and alias tables as text, each part
// after a line "---- <part> ----".
QB_TEST_ROLE_MAIN(qbtoolHostileNames) {
  const std::string bundle = std::getenv("QB_HOSTILE_BUNDLE"), document = std::getenv("QB_HOSTILE_DOCUMENT");
  std::string out = "---- register ----\n", err;
  // The whole unit (--verbose), then the one line a registration prints.
  int status = qbtool::registerBundles({bundle}, out, err, false, true);
  out += "---- register line ----\n";
  status |= qbtool::registerBundles({bundle}, out, err);
  out += "---- handlers ----\n";
  status |= qbtool::queryItems({document}, out, err);
  out += "---- type ----\n";
  status |= qbtool::printTypes({document}, out, err);
  out += "---- errors ----\n" + err + "---- dump ----\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  std::string dumpErrors;
  status |= qbtool::dumpDatabase(
      {"--table", "Bundle", "--table", "Alias", "--key", "name", "--key", "identifier", "--key", "path"}, dumpErrors);
  std::fflush(stdout);
  return status;
}

TEST(QBToolEscaping, AHostileBundleNameIsEscapedInEveryTextOutput) {
  testsupport::TempDir root;
  // The built-in types, from the build's platform root.
  std::filesystem::copy(fs::path(QB_PLATFORM_ROOT) / "System", root.path() / "System",
                        std::filesystem::copy_options::recursive);
  const fs::path bundle = root.path() / kHostileName;
  qbtest::BundleFixture(bundle)
      .info({{"KRBundleIdentifier", qbtest::plistString("com.example.hostile")},
             // A property list holds no escape characters, but line breaks.
             {"KRBundleName", qbtest::plistString("Evil\r\nbundle id:                  com.example.forged")},
             {"KRBundleExecutable", qbtest::plistString("Run")},
             {"KRBundlePackageType", qbtest::plistString("APPL")},
             {"KRBundleDocumentTypes",
              qbtest::plistArray({qbtest::plistDict({{"KRBundleTypeName", qbtest::plistString("Hostile report")},
                                                     {"KRBundleTypeRole", qbtest::plistString("Viewer")},
                                                     {"KRBundleTypeExtensions",
                                                      qbtest::plistArray({qbtest::plistString("qbhostile")})}})})}})
      .executable("Run", "#!/bin/sh\n");
  // A document whose own name holds a newline and a BEL too.
  const fs::path document = root.path() / "Report\n\x07.qbhostile";
  std::ofstream(document) << "report\n";
  const qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=qbtoolHostileNames", "QB_NO_SERVER=1", "QB_ROOT=" + root.path().string(),
                       "HOME=" + root.path().string(), "QB_HOSTILE_BUNDLE=" + bundle.string(),
                       "QB_HOSTILE_DOCUMENT=" + document.string()});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  const std::string& text = outcome.output;
  // Nothing reaches a terminal but text, newlines and the dump's layout.
  for (const char c : text)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "control character " << int(c) << " in\n"
                                                                     << text;
  // A script reading the output finds no "bundle id:" field: the dump shows
  // none of them, and the forged one is inside an escaped value.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("bundle id:", 0), 0u) << "a forged field line: " << line;
  // File numbers, times, UUIDs and the temporary folder are the run's own;
  // the units of localized strings and binding lists follow those the
  // built-in types took, which the platform's MIME database decides.
  static const std::regex inode("((exec )?inode: +)[0-9]+( \\([0-9]+\\))?");
  static const std::regex sharedUnit("((LocalizedString|BindingList) )0x[0-9a-f]+");
  const std::string stable = std::regex_replace(std::regex_replace(text, inode, "$1<INODE>"), sharedUnit, "$1<UNIT>");
  qbtest::expectMatchesGolden(stable, "qbtool-hostile-names.txt",
                              qbtest::Normaliser().temporaryFolder(root.path().string()).dates().uuids());
}

}  // namespace
