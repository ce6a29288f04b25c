/*
 * Runs the layering check over whole source trees and over bare declaration texts, and compares
 * the findings with expected ones. Fixture trees go through `run`, which prints a report and
 * returns an exit status, and through `checkTree`, which returns the findings as data. The two
 * parser tests hand short CMake texts to `readSubsystems` and `readLayers` through one shared
 * table loop. The platform rules are tested on small trees written to disk for each case and
 * removed after it. Findings are compared as whole vectors, so a changed wording, line number or
 * order fails a test.
 */
#include "QBLayersCheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Support/ScratchFolder.h"

namespace {

using qblayers::Finding;

// The macro has to expand to a string literal, because it is joined to "/layering" by literal
// concatenation.
const std::string kFixtures = QB_TEST_FIXTURES "/layering";

// The clean tree uses every allowed form: an include next to the file, one
// through Source/ and through include/, a relative path into a lower
// subsystem, angle brackets, a platform header, a commented-out include, and
// a subsystem that sits on a lower one through a declared subsystem that has
// no folder yet.
TEST(LayeringCheck, ACleanTreePasses) {
  // `run` writes its report to the stream it is given, which lets the tests compare the text
  // without capturing standard output.
  std::ostringstream out;
  EXPECT_EQ(qblayers::run(kFixtures + "/clean", out), 0);
  // The whole output is compared, so adding a file or a subsystem to the clean fixture changes the
  // counts expected here too.
  EXPECT_EQ(out.str(),
            "layering: 7 files of 4 declared subsystems and 0 platform layers; no include reaches beyond its "
            "subsystem or layer\n");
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
  // Equality of the vectors also catches a finding too many, which a search for each expected
  // entry would miss.
  EXPECT_EQ(report.findings, expected);

  // The same tree again through `run`, for what `checkTree` does not show: exit status 1 when
  // there are findings, and the printed form of each.
  std::ostringstream out;
  EXPECT_EQ(qblayers::run(kFixtures + "/wrong", out), 1);
  const std::string text = out.str();
  // The text up to the first line break is the first finding, printed as path, colon, line, colon,
  // message.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Source/base/Format.cpp:2: base includes \"Quaybell/shell/QBShell.h\" of shell, which lies above it");
  EXPECT_NE(text.find("\nSource/extra: \"extra\" is no subsystem"), std::string::npos);
}

// Exit status 2 keeps a tree that cannot be checked apart from one that was checked and has
// findings, which gives 1.
TEST(LayeringCheck, ATreeWithoutDeclarationsIsAnError) {
  std::ostringstream out;
  EXPECT_EQ(qblayers::run(kFixtures + "/missing", out), 2);
  EXPECT_NE(out.str().find("Source/CMakeLists.txt: cannot be read"), std::string::npos);
}

// A text of declarations, what is read of it ("name: word word", one entry a
// declaration) and the findings.
struct DeclarationCase {
  // Names the case in the failure message through SCOPED_TRACE.
  const char* what;
  const char* text;
  // A faulty declaration can still leave an entry here: the parser reports the mistake and goes on
  // reading.
  std::vector<std::string> declared;
  // The path in each is the short label the test passes to the parser, "S" or "P", in place of a
  // real file name.
  std::vector<Finding> findings;
};

// The name "files" with the word "base" gives "files: base"; without words the entry is "base:"
// with no trailing space, which is how the tables spell it.
std::string entryOf(const std::string& name, const std::vector<std::string>& words) {
  std::string entry = name + ":";
  for (const std::string& word : words) entry += " " + word;
  return entry;
}

// `read` lists the entries of a text and adds its findings.
template <class Read>
void expectDeclarations(const std::vector<DeclarationCase>& cases, Read read) {
  for (const DeclarationCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh vector for each case, since `read` only adds to the one it is given.
    std::vector<Finding> findings;
    // This has to come before the comparison of the findings, because the call to `read` is what
    // fills them.
    EXPECT_EQ(read(c.text, findings), c.declared);
    EXPECT_EQ(findings, c.findings);
  }
}

// Entries: "name: below below" and, with layers, " / layer layer".
TEST(SubsystemDeclarations, AreReadOneALineAndMistakesAreFindings) {
  const std::vector<DeclarationCase> cases = {
      {"an order with comments and other commands",
       "# the order\nqb_add_subsystem(base)\nset(x 1)\n  qb_add_subsystem( files ON base )  # trailing\n"
       "qb_add_subsystem(db ON files base)\n",
       {"base:", "files: base", "db: files base"},
       {}},
      {"commented out", "# qb_add_subsystem(base)\n", {}, {}},
      {"another command with the same beginning", "qb_add_subsystems(base)\n", {}, {}},
      {"over two lines", "qb_add_subsystem(base\n  ON nothing)\n", {},
       {{"S", 1, "a subsystem is declared on one line: qb_add_subsystem(<name> [ON <below>...] [PLATFORM <layers>...])"}}},
      {"no name", "qb_add_subsystem()\n", {}, {{"S", 1, "the declaration names no subsystem"}}},
      {"declared twice", "qb_add_subsystem(base)\nqb_add_subsystem(base)\n", {"base:"},
       {{"S", 2, "subsystem base is declared twice"}}},
      {"below declared later", "qb_add_subsystem(files ON base)\nqb_add_subsystem(base)\n", {"files:", "base:"},
       {{"S", 1, "subsystem files sits on base, which is not declared before it"}}},
      {"itself below", "qb_add_subsystem(base ON base)\n", {"base:"},
       {{"S", 1, "subsystem base sits on base, which is not declared before it"}}},
      {"without ON", "qb_add_subsystem(base)\nqb_add_subsystem(files base)\n", {"base:", "files:"},
       {{"S", 2, "what files sits on follows the word ON"}}},
      {"layers after what it sits on, after none and before it",
       "qb_add_subsystem(base PLATFORM Core)\nqb_add_subsystem(files ON base PLATFORM Core Wire)\n"
       "qb_add_subsystem(db PLATFORM Wire ON files)\n",
       {"base: / Core", "files: base / Core Wire", "db: files / Wire"},
       {}},
      {"layers without PLATFORM", "qb_add_subsystem(base Core)\n", {"base:"},
       {{"S", 1, "what base sits on follows the word ON"}}},
  };
  expectDeclarations(cases, [](const char* text, std::vector<Finding>& findings) {
    std::vector<std::string> got;
    for (const qblayers::Subsystem& s : qblayers::readSubsystems(text, "S", findings)) {
      std::string entry = entryOf(s.name, s.sitsOn);
      // `entryOf` with an empty name gives ": Core"; cutting the colon leaves " Core", so base on
      // layer Core becomes "base: / Core". Without layers the slash is left out.
      if (!s.platform.empty()) entry += " /" + entryOf("", s.platform).substr(1);
      got.push_back(entry);
    }
    return got;
  });
}

// Entries: "name: depends-on depends-on".
TEST(LayerDeclarations, AreReadOneALineAndMistakesAreFindings) {
  // Threads::Threads and ICU::uc are dropped from the entries without a finding, whereas an
  // undeclared plain name such as Core is dropped with one. `add_library` declares no layer, so
  // Module does not appear among the entries.
  const std::vector<DeclarationCase> cases = {
      {"an order with comments and outside libraries",
       "# lowest first\nqb_add_layer(Core DEPS Threads::Threads)\nadd_library(Module MODULE m.cpp)\n"
       "  qb_add_layer( Queue  DEPS Core ICU::uc )  # trailing\nqb_add_layer(Wire DEPS Queue Core)\nqb_add_layer(Bare)\n",
       {"Core:", "Queue: Core", "Wire: Queue Core", "Bare:"},
       {}},
      {"commented out", "# qb_add_layer(Core)\n", {}, {}},
      {"over two lines", "qb_add_layer(Core\n  DEPS Threads::Threads)\n", {},
       {{"P", 1, "a layer is declared on one line: qb_add_layer(<name> [DEPS <targets>...])"}}},
      {"no name", "qb_add_layer( )\n", {}, {{"P", 1, "the declaration names no layer"}}},
      {"declared twice", "qb_add_layer(Core)\nqb_add_layer(Core DEPS Threads::Threads)\n", {"Core:"},
       {{"P", 2, "layer Core is declared twice"}}},
      {"depends on one declared later", "qb_add_layer(Queue DEPS Core)\nqb_add_layer(Core)\n", {"Queue:", "Core:"},
       {{"P", 1, "layer Queue depends on Core, which is not declared before it"}}},
      {"depends on itself", "qb_add_layer(Core DEPS Core)\n", {"Core:"},
       {{"P", 1, "layer Core depends on Core, which is not declared before it"}}},
      {"without DEPS", "qb_add_layer(Core)\nqb_add_layer(Queue Core)\n", {"Core:", "Queue:"},
       {{"P", 2, "what Queue depends on follows the word DEPS"}}},
  };
  expectDeclarations(cases, [](const char* text, std::vector<Finding>& findings) {
    std::vector<std::string> got;
    // A layer has a single list, so its entry needs no slash part.
    for (const qblayers::Layer& l : qblayers::readLayers(text, "P", findings)) got.push_back(entryOf(l.name, l.dependsOn));
    return got;
  });
}

// A small tree made for one case in the program's scratch folder, gone with
// the object.
class ScratchTree {
 public:
  explicit ScratchTree(const std::map<std::string, std::string>& files) {
    std::string pattern = qbtest::scratchPattern("qblayers.XXXXXX");
    // `mkdtemp` replaces the X's inside the string's own buffer, so `pattern` must be writable and
    // holds the real folder name afterwards. On failure `root_` stays empty, which is how the
    // caller learns of it.
    if (!::mkdtemp(pattern.data())) return;
    root_ = pattern;
    for (const auto& [path, text] : files) {
      const std::filesystem::path file = root_ / path;
      // Files of one case often share folders; `create_directories` accepts those that exist
      // already.
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed at the end of the statement, so the text has left its
      // buffer before the check reads the file.
      std::ofstream(file) << text;
    }
  }
  ~ScratchTree() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the program.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;
  // Empty if the folder could not be made, so test it before use. The folder lasts only as long as
  // this object.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Four layers (Wire reaches Core through Queue; Side sits beside Queue and
// Wire) and a module folder that is no layer; each case adds the subsystem
// lines and the files that include them.
TEST(PlatformLayering, IncludesOfLayersAreHeldToWhatTheBuildLinks) {
  // The files every case starts from. Module is built with `add_library` alone, which makes it a
  // folder below Platform that is not a layer. Queue.h and Wire.h each include the layer directly
  // below, so the base tree itself uses allowed includes.
  const std::map<std::string, std::string> platform = {
      {"Platform/CMakeLists.txt",
       "qb_add_layer(Core DEPS Threads::Threads)\nqb_add_layer(Queue DEPS Core)\nqb_add_layer(Wire DEPS Queue)\n"
       "qb_add_layer(Side DEPS Core)\nadd_library(Module MODULE Module/Module.cpp)\n"},
      {"Platform/Core/include/Core/Core.h", "#pragma once\n"},
      {"Platform/Core/CorePrivate.h", "#pragma once\n"},
      {"Platform/Queue/include/Queue/Queue.h", "#pragma once\n#include <Core/Core.h>\n"},
      {"Platform/Wire/include/Wire/Wire.h", "#pragma once\n#include \"Queue/Queue.h\"\n"},
      {"Platform/Side/include/Side/Side.h", "#pragma once\n"},
      {"Platform/Module/include/Module/Module.h", "#pragma once\n"},
      {"Source/base/Base.h", "#pragma once\n"},
  };
  struct Case {
    const char* what;
    const char* subsystems;  // Source/CMakeLists.txt
    // Added to the base tree; a path that is already there replaces the base file.
    std::map<std::string, std::string> files;
    std::vector<Finding> findings;
  };
  // Reach is followed downwards through both kinds of declaration. With PLATFORM Wire, base may
  // include Core, by way of Wire, Queue and Core; store may include Core when it sits on cache,
  // cache on base, and base names Core. Nothing passes upwards or sideways: Side named by store
  // helps neither base below it nor tools beside it. A relative path is judged by the layer it
  // leads to, so Side may include "../Core/CorePrivate.h", as Core is among its DEPS, but not the
  // header of Wire on the next line.
  const Case cases[] = {
      {"a subsystem includes a layer it names", "qb_add_subsystem(base PLATFORM Queue)\n",
       {{"Source/base/Base.cpp", "#include <Queue/Queue.h>\n#include \"Base.h\"\n"}},
       {}},
      {"a subsystem includes what a layer it names depends on", "qb_add_subsystem(base PLATFORM Wire)\n",
       {{"Source/base/Base.cpp", "#include <Core/Core.h>\n#include <Queue/Queue.h>\n"}},
       {}},
      {"a subsystem includes a layer that one below it names",
       "qb_add_subsystem(base PLATFORM Core)\nqb_add_subsystem(cache ON base)\nqb_add_subsystem(store ON cache)\n",
       {{"Source/store/Store.cpp", "#include \"Core/Core.h\"\n"}},
       {}},
      {"an exported header includes a layer its subsystem names", "qb_add_subsystem(base PLATFORM Core)\n",
       {{"include/Quaybell/base/QBBase.h", "#pragma once\n#include <Core/Core.h>\n"}},
       {}},
      {"a subsystem includes a layer it does not name", "qb_add_subsystem(base PLATFORM Core)\n",
       {{"Source/base/Base.cpp", "#include <Core/Core.h>\n#include <Side/Side.h>\n"},
        {"include/Quaybell/base/QBBase.h", "#include <Queue/Queue.h>\n"}},
       {{"Source/base/Base.cpp", 2,
         "base includes <Side/Side.h> of the platform layer Side, which neither it nor a subsystem below it names "
         "after PLATFORM"},
        {"include/Quaybell/base/QBBase.h", 1,
         "base includes <Queue/Queue.h> of the platform layer Queue, which neither it nor a subsystem below it names "
         "after PLATFORM"}}},
      {"a subsystem includes a layer only one above it names",
       "qb_add_subsystem(base)\nqb_add_subsystem(store ON base PLATFORM Side)\n",
       {{"Source/base/Base.cpp", "#include <Side/Side.h>\n"}, {"Source/store/Store.cpp", "#include <Side/Side.h>\n"}},
       {{"Source/base/Base.cpp", 1,
         "base includes <Side/Side.h> of the platform layer Side, which neither it nor a subsystem below it names "
         "after PLATFORM"}}},
      {"a subsystem includes a layer only one beside it names",
       "qb_add_subsystem(base)\nqb_add_subsystem(store ON base PLATFORM Side)\nqb_add_subsystem(tools ON base)\n",
       {{"Source/tools/Tool.cpp", "#include <Side/Side.h>\n"}},
       {{"Source/tools/Tool.cpp", 1,
         "tools includes <Side/Side.h> of the platform layer Side, which neither it nor a subsystem below it names "
         "after PLATFORM"}}},
      {"a subsystem names what is no layer", "qb_add_subsystem(base PLATFORM Core Module)\n",
       {{"Source/base/Base.cpp", "#include <Module/Module.h>\n"}},
       {{"Source/CMakeLists.txt", 1, "subsystem base uses Module, which is no platform layer of Platform/CMakeLists.txt"}}},
      {"layers include their own headers and what their DEPS reach", "qb_add_subsystem(base)\n",
       {{"Platform/Core/Core.cpp", "#include \"CorePrivate.h\"\n#include <Core/Core.h>\n"},
        {"Platform/Core/Files/File.cpp", "#include <CorePrivate.h>\n#include \"../CorePrivate.h\"\n"},
        {"Platform/Wire/Wire.cpp", "#include <Wire/Wire.h>\n#include <Core/Core.h>\n#include <Unlisted/None.h>\n"}},
       {}},
      {"a layer includes one above it", "qb_add_subsystem(base)\n",
       {{"Platform/Core/Core.cpp", "#include <Core/Core.h>\n#include <Wire/Wire.h>\n"}},
       {{"Platform/Core/Core.cpp", 2, "the platform layer Core includes <Wire/Wire.h> of Wire, which lies above it"}}},
      {"a layer's header includes one below it that is not among its DEPS", "qb_add_subsystem(base)\n",
       {{"Platform/Side/include/Side/Side.h", "#pragma once\n#include \"Queue/Queue.h\"\n"}},
       {{"Platform/Side/include/Side/Side.h", 2,
         "the platform layer Side includes \"Queue/Queue.h\" of Queue, which is not among its DEPS or theirs"}}},
      {"a layer includes a private header of another by its path", "qb_add_subsystem(base)\n",
       {{"Platform/Side/Side.cpp", "#include \"../Core/CorePrivate.h\"\n#include \"../Wire/include/Wire/Wire.h\"\n"}},
       {{"Platform/Side/Side.cpp", 2,
         "the platform layer Side includes \"../Wire/include/Wire/Wire.h\" of Wire, which is not among its DEPS "
         "or theirs"}}},
      {"a layer includes a header of the library", "qb_add_subsystem(base)\n",
       {{"Platform/Queue/Queue.cpp", "#include \"../../Source/base/Base.h\"\n"}},
       {{"Platform/Queue/Queue.cpp", 1,
         "the platform layer Queue includes \"../../Source/base/Base.h\" (Source/base/Base.h) of the Quaybell "
         "library, which lies above every layer"}}},
      {"a folder of Platform that is no layer is not checked", "qb_add_subsystem(base)\n",
       {{"Platform/Module/Module.cpp", "#include <Wire/Wire.h>\n#include \"../../Source/base/Base.h\"\n"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for each case, so that files added or replaced by one do not show up in the next.
    std::map<std::string, std::string> files = platform;
    files["Source/CMakeLists.txt"] = c.subsystems;
    // Assignment overwrites where an insert would keep the old text; the case that gives Side.h an
    // include of Queue relies on this.
    for (const auto& [path, text] : c.files) files[path] = text;
    ScratchTree tree(files);
    // Stops the whole test, since checking an empty path would say nothing about the case. The
    // expectations below let the remaining cases run.
    ASSERT_FALSE(tree.root().empty()) << "cannot make a folder for the tree";
    const qblayers::Report report = qblayers::checkTree(tree.root());
    EXPECT_EQ(report.findings, c.findings);
    // Core, Queue, Wire and Side in every case; a count of 5 would mean that Module was taken for
    // a layer.
    EXPECT_EQ(report.layers, 4u);
  }
}

}  // namespace
