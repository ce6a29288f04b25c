// Helpers of the DWQ tests: owned values and descriptor checks (temporary
// folders and environment changes come from the System tests' helpers).
#pragma once

#include "DWQ/DWQBase.h"
#include "Platform/System/SystemTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dwqtest {

namespace fs = std::filesystem;

// An owned value, released at scope end.
using Obj = kr::Ref<dwq::Value>;
inline Obj own(dwq_object_t object) { return Obj::adopt(object); }

inline std::string describe(dwq_object_t object) {
  char* text = dwq_copy_description(object);
  std::string s(text);
  free(text);
  return s;
}

using systest::ScopedEnv;
using systest::TempDir;

// The identity (device, inode) of the file behind a descriptor.
inline std::pair<dev_t, ino_t> fileIdentity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Whether a pipe's read end sees end-of-file (every write end closed),
// without waiting.
inline bool pipeAtEOF(int readEnd) {
  int flags = fcntl(readEnd, F_GETFL);
  fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
  char c;
  ssize_t n = read(readEnd, &c, 1);
  fcntl(readEnd, F_SETFL, flags);
  return n == 0;
}

}  // namespace dwqtest
