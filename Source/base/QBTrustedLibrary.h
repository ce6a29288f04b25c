// QBTrustedLibrary.h — opening a platform library that is present only on
// some systems, at run time.
//
// - The file is opened once and checked through that descriptor (a regular
//   file of root, or, outside privileged programs, of the effective user,
//   that neither group nor others may write), then loaded through the same
//   descriptor, so it cannot be swapped between the check and the load.
// - A missing file gives null quietly; a file that fails the check or the
//   load gives null and one error in the default log.
#pragma once

#include <string>

namespace Quaybell {

// The handle of the library at path (already under the root), loaded with
// the dlopen flags; null when it is missing, untrusted or does not load.
void* openTrustedLibrary(const std::string& path, int flags);

}  // namespace Quaybell

#include <dlfcn.h>

#include <mutex>

namespace Quaybell {

// One function or constant of a run-time library (Library() gives its
// handle or null), looked up on first use and kept, also when missing.
template <class Pointer, void* (*Library)()>
class LibrarySymbol {
 public:
  explicit constexpr LibrarySymbol(const char* name) noexcept : name_(name) {}
  Pointer get() {
    std::call_once(once_, [this] {
      if (void* handle = Library()) pointer_ = reinterpret_cast<Pointer>(::dlsym(handle, name_));
    });
    return pointer_;
  }

 private:
  const char* name_;
  std::once_flag once_;
  Pointer pointer_ = nullptr;
};

}  // namespace Quaybell
