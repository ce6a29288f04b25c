// EnvironmentReaders.h — finds the source lines that read the environment
// themselves (getenv, secure_getenv, environ) rather than through Kelvane's
// one reader, so that a test can keep a tree of sources on that reader.
//
// Lines are read as text: what follows "//" on a line is left out, and so is
// every file named in `exempt` (relative to the folder). Only .cpp and .h
// files count.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace qbtest {

struct EnvironmentReaders {
  size_t sourcesRead = 0;
  std::vector<std::string> lines;  // "<file relative to the folder>:<line>: <text>"
};

inline EnvironmentReaders environmentReadersBelow(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& exempt = {}) {
  namespace fs = std::filesystem;
  const std::regex reading(R"((^|[^A-Za-z0-9_])((secure_)?getenv\s*\(|environ\b))");
  EnvironmentReaders found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    ++found.sourcesRead;
    const std::string name = fs::relative(entry.path(), folder).string();
    if (std::find(exempt.begin(), exempt.end(), name) != exempt.end()) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      if (std::regex_search(code, reading)) found.lines.push_back(name + ":" + std::to_string(number) + ": " + line);
    }
  }
  return found;
}

}  // namespace qbtest
