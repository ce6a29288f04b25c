// QBProgramCommandLine.h — what every program of the system answers on its
// command line alike: --version ("<program> <version>" on standard output),
// and a usage error (the reason and the program's or the command's usage on
// standard error).
#pragma once

#include "QBProgramVersion.h"

#include <cstdio>
#include <string>

namespace qbprogram {

inline int printVersion(const char* program) {
  std::printf("%s %s\n", program, QB_PROJECT_VERSION);
  return 0;
}

// "<program>: <reason>" and "usage: <usage>"; returns the exit status.
inline int usageError(const char* program, const std::string& reason, const std::string& usage, int status) {
  std::fprintf(stderr, "%s: %s\nusage: %s\n", program, reason.c_str(), usage.c_str());
  return status;
}

}  // namespace qbprogram
