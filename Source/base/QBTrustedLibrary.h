// QBTrustedLibrary.h — opening a library of the platform root that the
// system looks functions up in at run time (the developer-directory
// selection, the Java-runtime loader, the store agent, ...).
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace Quaybell {

enum class TrustedLibraryFailure { None, Missing, Untrusted, LoadFailed };

// Opens the library at the absolute platform path (under the platform root,
// Kelvane/KRPlaces.h) with the dlopen mode: only a regular file owned by
// root, or outside privileged programs by the effective user, that nobody
// else may write. The file is checked and loaded through one descriptor, so
// it cannot be swapped in between; that descriptor stays open once the
// library is loaded, so no later library is taken for it. Null on failure, with why in *failure and
// the loader's or system's text in *text (either may be null).
void* openTrustedLibrary(const std::string& absolutePath, int mode, TrustedLibraryFailure* failure = nullptr,
                         std::string* text = nullptr);

// The same, logging why a library that is there could not be loaded; a
// missing file is an absent service and is not logged.
void* openTrustedLibraryLogged(const std::string& absolutePath, int mode);

// Whether the open file is one the platform trusts: a regular file owned by
// root, or outside privileged programs by the effective user, that nobody
// else may write.
bool isTrustedPlatformFile(int fd);
// Reads a file of the platform root (absolute platform path) that the
// platform trusts, at most maxSize bytes; 0, or errno (EPERM for a file it
// does not trust, which is not read; a link at the path is not followed).
int readTrustedFile(const std::string& absolutePath, size_t maxSize, std::vector<uint8_t>& out);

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
