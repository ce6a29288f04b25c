// TraceFile.h — binding evaluation's trace file, set to a temporary file
// for the life of the object; text() is everything written so far.
#pragma once

#include <cstdio>
#include <string>

#include "Quaybell/binding/QBBindingDebugLog.h"

namespace bindingtest {

class TraceFile {
 public:
  TraceFile() : file_(std::tmpfile()) { _QBBindingSetLogFile(file_); }
  ~TraceFile() {
    _QBBindingSetLogFile(nullptr);
    std::fclose(file_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* file_;
};

}  // namespace bindingtest
