// KRLazyLibrary.h — outside libraries opened at their first use instead of
// linked. A program that links our libraries but never calls into ICU,
// libxml2, libcrypto or SQLite does not pay for loading and relocating them
// at start (most of an empty program's start-up time).
//
// A library's functions are listed once as an X-macro list; a table of
// pointers to them (typed by the declarations in the library's own headers)
// is filled on the first call of its accessor, once and thread-safely, and
// the library's names are then redirected to the table's members, so that
// callers keep calling the functions by their own names.
#pragma once

#include <cstddef>
#include <string>

#include "Kelvane/KRBase.h"

namespace kr::lazy {

// Opens the library `file` (a file name the dynamic loader searches for, or
// a path) and stores in `slots[i]` the address of the function `names[i]`.
// False when the library cannot be opened or lacks one of the functions;
// `error` then says which.
KR_EXPORT bool openLibrary(const char* file, const char* const* names, void** slots, size_t count,
                           std::string& error);

// openLibrary for a library the program cannot run without: when it fails,
// the program ends as the dynamic loader ends one whose library is missing
// (its message on the standard error, status 127).
KR_EXPORT void openLibraryOrExit(const char* file, const char* const* names, void** slots, size_t count);

}  // namespace kr::lazy

#define KR_LAZY_STRING_(x) #x
#define KR_LAZY_STRING(x) KR_LAZY_STRING_(x)
// A function's member of a table: its pointer, typed by its declaration.
#define KR_LAZY_MEMBER(name) decltype(&::name) name;
// A function's name as the library exports it (after the headers' renaming).
#define KR_LAZY_NAME(name) KR_LAZY_STRING(name),
#define KR_LAZY_ASSIGN(name) table.name = reinterpret_cast<decltype(table.name)>(slots[i++]);

// Declares the table `Type` of the functions of `LIST` (an X-macro list) and
// its accessor; what follows the list (KR_EXPORT, or nothing) marks the
// accessor.
#define KR_LAZY_DECLARE_TABLE(Type, accessor, LIST, ...) \
  struct Type {                                          \
    LIST(KR_LAZY_MEMBER)                                 \
  };                                                     \
  __VA_ARGS__ const Type& accessor();

// Defines `const Type& accessor()`, which opens `file` on its first call and
// returns the table of the functions of `LIST` (an X-macro list).
#define KR_LAZY_DEFINE_TABLE(Type, accessor, file, LIST)                                     \
  const Type& accessor() {                                                                   \
    static const Type filled = [] {                                                          \
      static const char* const names[] = {LIST(KR_LAZY_NAME)};                              \
      constexpr size_t count = sizeof names / sizeof *names;                                 \
      void* slots[count] = {};                                                               \
      ::kr::lazy::openLibraryOrExit(file, names, slots, count);                              \
      Type table{};                                                                          \
      size_t i = 0;                                                                          \
      LIST(KR_LAZY_ASSIGN)                                                                   \
      return table;                                                                          \
    }();                                                                                     \
    return filled;                                                                           \
  }
