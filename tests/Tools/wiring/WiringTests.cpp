// The wiring of every kind of shipped program: each one, asked with
// --absent-contracts, names the contract entries it leaves at their absent
// bodies, and that must be exactly what the reviewed list of intended
// absences (docs/absent-contracts.txt) says of that program. The list's own
// shape is checked too: every entry has its reason, names a program kind and
// a record the library lists, and every record the tree declares is listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>
#include "Support/PlatformRootCopy.h"
#include "Support/ScratchFolder.h"

namespace {

struct Program {
  const char* kind;
  const char* path;
};
constexpr std::array<Program, 5> kPrograms{{
    {"qbd", QB_QBD_PROGRAM},
    {"quaybelld", QB_QUAYBELLD_PROGRAM},
    {"qbagent", QB_QBAGENT_PROGRAM},
    {"qbtool", QB_QBTOOL_PROGRAM},
    {"client", QB_PLAIN_CLIENT_PROGRAM},
}};

// The lines a program prints for `argument`, and its exit status.
std::vector<std::string> linesOf(const std::string& command, int* status) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  char buffer[4096];
  std::string text;
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  *status = ::pclose(pipe);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::set<std::string> absentIn(const Program& program) {
  int status = -1;
  std::string command = std::string("'") + program.path + "'";
  if (std::string(program.kind) != "client") command += " --absent-contracts";
  const std::vector<std::string> lines = linesOf(command + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << program.kind;
  return {lines.begin(), lines.end()};
}

struct Listed {
  std::set<std::string> kinds;  // "*": every kind
  std::string entry;
  std::string reason;
  int line;
};

// docs/absent-contracts.txt: "<kinds> <record>.<entry> -- <reason>", kinds
// a comma-separated list of program kinds or "*"; "#" begins a comment.
std::vector<Listed> reviewedList() {
  std::vector<Listed> listed;
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/docs/absent-contracts.txt");
  EXPECT_TRUE(in.good()) << "docs/absent-contracts.txt";
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    static const std::regex shape(R"(^(\S+)\s+(\S+)\s+--\s+(\S.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "docs/absent-contracts.txt:" << number << ": not \"<kinds> <entry> -- <reason>\": " << line;
      continue;
    }
    Listed item{{}, m[2], m[3], number};
    std::stringstream kinds(m[1]);
    for (std::string kind; std::getline(kinds, kind, ',');) item.kinds.insert(kind);
    listed.push_back(item);
  }
  return listed;
}

bool listsKind(const Listed& item, const std::string& kind) {
  return item.kinds.count("*") || item.kinds.count(kind);
}

TEST(Wiring, EveryProgramLeavesAbsentOnlyWhatTheReviewedListSays) {
  const std::vector<Listed> listed = reviewedList();
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.kind);
    const std::set<std::string> absent = absentIn(program);
    std::set<std::string> intended;
    for (const Listed& item : listed)
      if (listsKind(item, program.kind)) intended.insert(item.entry);
    for (const std::string& entry : absent)
      EXPECT_TRUE(intended.count(entry)) << program.kind << " leaves " << entry
                                         << " at its absent body, and the reviewed list does not say why";
    for (const std::string& entry : intended)
      EXPECT_TRUE(absent.count(entry)) << "the reviewed list says " << program.kind << " leaves " << entry
                                       << " absent, but the program has a body for it";
  }
}

// ICU, libxml2, libcrypto and SQLite are opened at their first use
// (Kelvane/KRLazyLibrary.h): no program loads them when it starts, as the
// dynamic loader's list of what it loads for the program shows.
TEST(Wiring, NoProgramLoadsTheLibrariesOpenedAtFirstUse) {
  static const std::regex opened(R"(\b(libicu\w*|libxml2|libcrypto|libsqlite3)\.so)");
  for (const Program& program : kPrograms) {
    int status = -1;
    const std::vector<std::string> loaded =
        linesOf(std::string("LD_TRACE_LOADED_OBJECTS=1 '") + program.path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << program.kind;
    EXPECT_FALSE(loaded.empty()) << program.kind;
    for (const std::string& line : loaded)
      EXPECT_FALSE(std::regex_search(line, opened)) << program.kind << " loads at start: " << line;
  }
}

// The dynamic loader looks for every library only in the folders the
// programs and libraries name, never in the working directory (an empty
// RUNPATH entry means it, and a library planted there would be loaded): run
// from a folder of their own, every file it tries is an absolute path.
TEST(Wiring, NoProgramLooksForLibrariesInTheWorkingDirectory) {
  std::string pattern = qbtest::scratchPattern("wiring-cwd-XXXXXX");
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  for (const Program& program : kPrograms) {
    int status = -1;
    const std::vector<std::string> lines = linesOf(
        "cd '" + folder + "' && LD_DEBUG=libs LD_TRACE_LOADED_OBJECTS=1 '" + program.path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << program.kind;
    size_t tried = 0;
    for (const std::string& line : lines) {
      const size_t at = line.find("trying file=");
      if (at == std::string::npos) continue;
      ++tried;
      EXPECT_EQ(line.compare(at + 12, 1, "/"), 0) << program.kind << " looks in the working directory: " << line;
    }
    EXPECT_GT(tried, 0u) << program.kind << ": the loader reported no search";
  }
  std::filesystem::remove_all(folder);
}

TEST(Wiring, TheReviewedListNamesKnownProgramsAndRecords) {
  int status = -1;
  const std::vector<std::string> records =
      linesOf(std::string("'") + QB_QBTOOL_PROGRAM + "' --contract-records 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  const std::set<std::string> known(records.begin(), records.end());
  const std::set<std::string> kinds{"*", "qbd", "quaybelld", "qbagent", "qbtool", "client"};
  for (const Listed& item : reviewedList()) {
    for (const std::string& kind : item.kinds)
      EXPECT_TRUE(kinds.count(kind)) << "line " << item.line << ": no program kind " << kind;
    const std::string record = item.entry.substr(0, item.entry.rfind('.'));
    EXPECT_TRUE(item.entry == "URLPropertyProvider" || known.count(record))
        << "line " << item.line << ": no listed record " << record;
  }
}

// Every record the tree declares with QB_CONTRACT or QB_HOOKS_CONTRACT is in
// the library's list, and every Hooks<T> record used in the library declares
// its entries: a record missing from either would never be checked.
TEST(Wiring, EveryRecordOfTheTreeIsListed) {
  int status = -1;
  const std::vector<std::string> records =
      linesOf(std::string("'") + QB_QBTOOL_PROGRAM + "' --contract-records 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  const std::set<std::string> listed(records.begin(), records.end());
  static const std::regex declared(R"(QB_(HOOKS_)?CONTRACT\(\s*(?:Quaybell::)?([\w:]+),)");
  static const std::regex used(R"(\bHooks<\s*(?:Quaybell::)?([\w:]+)\s*>)");
  std::set<std::string> declaredNames, usedNames;
  for (const auto& file : std::filesystem::recursive_directory_iterator(std::string(QB_SOURCE_DIR) + "/Source")) {
    const std::string path = file.path().string();
    if (!file.is_regular_file() || (!path.ends_with(".h") && !path.ends_with(".cpp"))) continue;
    if (path.ends_with("base/QBContracts.h") || path.ends_with("tables/QBHooks.h")) continue;
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), declared); it != std::sregex_iterator(); ++it)
      declaredNames.insert((*it)[2]);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), used); it != std::sregex_iterator(); ++it)
      usedNames.insert((*it)[1]);
  }
  for (const std::string& name : declaredNames) EXPECT_TRUE(listed.count(name)) << name << " is not in the library's list";
  // A record is used under its own name or another qualification of it (a
  // namespace alias): compare the names without their namespaces.
  const auto last = [](const std::string& name) { return name.substr(name.rfind(':') + 1); };
  for (const std::string& name : usedNames) {
    const bool found = std::any_of(declaredNames.begin(), declaredNames.end(),
                                   [&](const std::string& d) { return last(d) == last(name); });
    EXPECT_TRUE(found) << "Hooks<" << name << "> has no QB_HOOKS_CONTRACT naming its entries";
  }
}

// The file-property provider is in every process that links the library:
// items without an extension, folders, FIFOs and packages get their types,
// and display names and kinds answer, in a plain client as in qbtool.
class ItemsWithoutExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string patternText = qbtest::scratchPattern("qbwiring.XXXXXX");
    char* pattern = patternText.data();
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    std::ofstream(dir_ / "Makefile") << "all:\n";
    std::ofstream(dir_ / "README") << "read me\n";
    std::ofstream(dir_ / "notes.txt") << "notes\n";
    std::filesystem::create_directories(dir_ / "folder");
    std::filesystem::create_directories(dir_ / "Thing.app/Contents");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    // A copy of the build's platform root: a process keeps state in the
    // homes below its root.
    ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, dir_ / ".root"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The program's lines for the items, run without a daemon over a copy of
  // the build's platform root.
  std::vector<std::string> run(const std::string& program, const std::string& arguments) {
    int status = -1;
    const std::string command = "cd '" + dir_.string() + "' && QB_ROOT='" + (dir_ / ".root").string() + "' QB_NO_SERVER=1 '" +
                                program + "' " + arguments + " 2>/dev/null";
    std::vector<std::string> lines = linesOf(command, &status);
    EXPECT_EQ(status, 0) << command;
    return lines;
  }

  std::filesystem::path dir_;
};

TEST_F(ItemsWithoutExtensions, APlainClientAnswersTypesNamesAndKinds) {
  const std::vector<std::string> lines =
      run(QB_PLAIN_CLIENT_PROGRAM, "attributes Makefile README notes.txt folder pipe Thing.app");
  const struct Row {
    const char* item;
    const char* type;
    const char* name;
    bool hasKind;
  } rows[] = {
      {"Makefile", "public.make-source", "Makefile", true},
      {"README", "public.plain-text", "README", true},
      {"notes.txt", "public.plain-text", "notes.txt", true},
      {"folder", "public.folder", "folder", false},
      {"pipe", "public.named-pipe", "pipe", true},
      {"Thing.app", "com.orvane.application-bundle", "Thing.app", false},
  };
  ASSERT_EQ(lines.size(), std::size(rows));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(rows[i].item);
    std::vector<std::string> fields;
    std::stringstream in(lines[i]);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 5u) << lines[i];
    EXPECT_EQ(fields[0], rows[i].item);
    EXPECT_EQ(fields[1], rows[i].type);
    EXPECT_EQ(fields[2], rows[i].name);
    if (rows[i].hasKind) {
      EXPECT_NE(fields[3], "-");
    }
    EXPECT_EQ(fields[4], "no") << "no extension is hidden";
  }
}

TEST_F(ItemsWithoutExtensions, QbtoolTypesThemLikeTheLibrary) {
  const std::vector<std::string> lines = run(QB_QBTOOL_PROGRAM, "type Makefile README folder pipe Thing.app");
  EXPECT_EQ(lines, (std::vector<std::string>{"Makefile: public.make-source (text/x-makefile)",
                                             "README: public.plain-text (text/plain)",
                                             "folder: public.folder (inode/directory)",
                                             "pipe: public.named-pipe (inode/fifo)",
                                             "Thing.app: com.orvane.application-bundle"}));
}

// Registration through qbtool, in a process without a daemon over a
// platform root of the test's own: the built-in types bundle with its
// compatibility exceptions, and the managed-applications library.
class RegistrationBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string patternText = qbtest::scratchPattern("qbwiring.XXXXXX");
    char* pattern = patternText.data();
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    const std::filesystem::path stratabase = dir_ / "root/System/Library/Stratabase";
    std::filesystem::create_directories(stratabase);
    std::filesystem::copy(std::string(QB_PLATFORM_ROOT) + "/System/Library/Stratabase/Pellmark.bundle",
                          stratabase / "Pellmark.bundle", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(stratabase / "Pellmark.bundle/Contents/Resources");
    // Versions 1.0 up to 2.0 of com.example.old do not meet the minimum.
    std::ofstream(stratabase / "Pellmark.bundle/Contents/Resources/Exceptions.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>LaunchOverrides</key><dict>"
           "<key>com.example.old</key><array><dict><key>LowVersion</key><string>1.0</string><key>HighVersion</key>"
           "<string>2.0</string><key>HardValue</key><true/></dict></array></dict></dict></plist>";
    const std::filesystem::path frameworks = dir_ / "root/System/Library/PrivateFrameworks/Policyleaf.framework";
    std::filesystem::create_directories(frameworks);
    std::filesystem::copy_file(QB_TEST_POLICYLEAF_LIBRARY, frameworks / "Policyleaf");
    std::filesystem::create_directories(dir_ / "home");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void application(const std::string& name, const std::string& identifier, const std::string& version) {
    const std::filesystem::path contents = dir_ / (name + ".app") / "Contents";
    std::filesystem::create_directories(contents);
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>KRBundleIdentifier</key><string>"
        << identifier << "</string><key>KRBundleVersion</key><string>" << version
        << "</string><key>KRBundlePackageType</key><string>APPL</string></dict></plist>";
  }
  // What `qbtool register --verbose` prints of the bundle's unit, line by
  // line.
  std::vector<std::string> registered(const std::string& name, const std::string& environment = "") {
    int status = -1;
    const std::string command = "cd '" + dir_.string() + "' && HOME='" + (dir_ / "home").string() + "' QB_ROOT='" +
                                (dir_ / "root").string() + "' QB_NO_SERVER=1 " + environment + " '" +
                                QB_QBTOOL_PROGRAM + "' register --verbose " + name + ".app 2>/dev/null";
    std::vector<std::string> lines = linesOf(command, &status);
    EXPECT_EQ(status, 0) << command;
    return lines;
  }
  static std::string field(const std::vector<std::string>& lines, const std::string& name, size_t more = 0) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(name + ":", 0) != 0) continue;
      std::string value = lines[i].substr(name.size() + 1);
      for (size_t j = 1; j <= more && i + j < lines.size(); ++j) value += "\n" + lines[i + j];
      std::string trimmed;
      std::stringstream in(value);
      for (std::string part; in >> part;) trimmed += (trimmed.empty() ? "" : " ") + part;
      return trimmed;
    }
    return "(no " + name + ")";
  }

  std::filesystem::path dir_;
};

// The compatibility exceptions' minimum version marks the unit of a version
// they refuse ("_QBBundleVersionTooLow"), and only that.
TEST_F(RegistrationBodies, AVersionTheExceptionsRefuseIsMarkedTooLow) {
  const struct Case {
    const char* name;
    const char* identifier;
    const char* version;
    bool tooLow;
  } cases[] = {{"Old", "com.example.old", "1.5", true},
               {"Newer", "com.example.old", "2.5", false},
               {"Other", "com.example.other", "1.5", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    application(c.name, c.identifier, c.version);
    const std::string flags = field(registered(c.name), "bundle flags");
    EXPECT_EQ(flags.find("version-too-low") != std::string::npos, c.tooLow) << flags;
  }
}

// A managed application gets the personas the managed-applications library
// lists, as enterprise personas, in the unit's persona fields; another
// application gets none.
TEST_F(RegistrationBodies, AManagedApplicationCarriesItsPersonas) {
  application("Managed", "com.example.managed", "1.0");
  application("Plain", "com.example.plain", "1.0");
  const std::string environment = "QBTEST_MANAGED_APPLICATION=com.example.managed QBTEST_MANAGED_PERSONAS=work,lab";
  const std::vector<std::string> managed = registered("Managed", environment);
  EXPECT_EQ(field(managed, "personas", 1), "work lab");
  EXPECT_EQ(field(managed, "personaTypes", 1), "EnterpriseType EnterpriseType");
  EXPECT_EQ(field(managed, "base flags").find("redactible"), std::string::npos)
      << "an enterprise persona makes the unit not redactible";
  const std::vector<std::string> plain = registered("Plain", environment);
  EXPECT_EQ(field(plain, "personas"), "");
  EXPECT_EQ(field(plain, "personaTypes"), "");
}

}  // namespace
