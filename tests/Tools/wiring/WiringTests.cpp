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

}  // namespace
