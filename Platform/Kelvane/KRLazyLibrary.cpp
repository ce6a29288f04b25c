// KRLazyLibrary.cpp — opening an outside library at its first use.
#include "Kelvane/KRLazyLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kr::lazy {

bool openLibrary(const char* file, const char* const* names, void** slots, size_t count, std::string& error) {
  // Never closed: the table's pointers stay valid for the life of the process.
  void* handle = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = std::string(file) + ": cannot open shared object file: " + (why ? why : "unknown error");
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    slots[i] = ::dlsym(handle, names[i]);
    if (!slots[i]) {
      error = std::string(file) + ": undefined symbol: " + names[i];
      return false;
    }
  }
  return true;
}

void openLibraryOrExit(const char* file, const char* const* names, void** slots, size_t count) {
  std::string error;
  if (openLibrary(file, names, slots, count, error)) return;
  const char* program = program_invocation_short_name;
  std::fprintf(stderr, "%s: error while loading shared libraries: %s\n", program ? program : "?", error.c_str());
  std::fflush(stderr);
  ::_exit(127);
}

}  // namespace kr::lazy
