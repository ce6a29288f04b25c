// ToolOutput.h — runs a shell command (a program of the system, such as
// qbtool) to its end and gives its exit status and its own lines of
// standard output and error: the library's log lines, which begin with
// their date, are left out.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qbtest {

// The lines of the text that are not log lines.
inline std::string toolLines(const std::string& text) {
  std::string kept;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, 2, "20") != 0) kept += text.substr(start, end - start) + "\n";
  }
  return kept;
}

// The command's exit status (-1 when it did not exit) and its own lines;
// its standard error goes with its standard output.
inline std::pair<int, std::string> runTool(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = pipe ? ::pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, toolLines(out)};
}

}  // namespace qbtest
