// CrashReport.h — the crash-report message of the process.
//
// The process has one crash-report message: a pointer to a NUL-terminated
// UTF-8 string, or null. When the process dies of SIGSEGV, SIGBUS, SIGILL,
// SIGFPE or SIGABRT while a message is set, the message is written to standard
// error as
//   <program>[<pid>] <SIGNAME>: crash report message: <message>
// and the signal then takes its previous course (the previous handler, or the
// default action). The handler uses only async-signal-safe calls; it is
// installed when a message is first set.
//
// The message is not copied: the caller keeps the string alive, unchanged,
// until it sets another message (or null). Setting and reading are atomic and
// may happen on any thread.
#pragma once

#include "Kelvane/KRBase.h"

namespace Log {

KR_EXPORT void setCrashReportMessage(const char* message) noexcept;
KR_EXPORT const char* crashReportMessage() noexcept;

}  // namespace Log
