// Fatal.h — reporting a programming error and ending the process.
#pragma once

namespace dispatch::detail {

// Writes "Dispatch: <message>" and a newline to standard error and aborts.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True on the process's main thread (the thread whose ID is the process ID).
bool isMainThread() noexcept;

}  // namespace dispatch::detail
