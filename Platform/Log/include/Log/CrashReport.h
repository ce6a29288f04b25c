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
// until it has set another message (or null) and waitForCrashReportReaders()
// has returned. Setting is atomic and may happen on any thread.
//
// Reading. crashReportMessage() gives the pointer for comparing with one's
// own string only: its text may be freed at any moment by another thread. The
// text is read inside a CrashReportMessageHold, which keeps the message it
// shows alive and unchanged until the hold ends, because every writer waits
// for the holds before it frees or rewrites a string it has replaced. The
// fatal-signal handler reads the same way. Holds are for short reads: a
// thread that holds one must not set a message, or its own wait never ends.
#pragma once

#include "Kelvane/KRBase.h"

namespace Log {

KR_EXPORT void setCrashReportMessage(const char* message) noexcept;
KR_EXPORT const char* crashReportMessage() noexcept;

// Returns once no hold (and no run of the fatal-signal handler) that may have
// seen a message set before this call is still reading: every reader that
// began before it has ended. Returns at once when nobody reads, which is
// almost always.
KR_EXPORT void waitForCrashReportReaders() noexcept;

// A reader's hold on the crash-report message: message() is the message as
// the hold was taken (null: none), readable until the hold is destroyed. It
// takes no lock and allocates nothing.
class KR_EXPORT CrashReportMessageHold {
 public:
  CrashReportMessageHold() noexcept;
  ~CrashReportMessageHold();
  CrashReportMessageHold(const CrashReportMessageHold&) = delete;
  CrashReportMessageHold& operator=(const CrashReportMessageHold&) = delete;

  const char* message() const noexcept { return message_; }

 private:
  const char* message_;
};

}  // namespace Log
