// The crash-report message and the fatal-signal handler that prints it.
#include "Log/CrashReport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sched.h>
#include <unistd.h>

namespace Log {

namespace {

// The message, and the number of readers inside a hold. A reader counts
// itself before it loads the message; a writer stores the message before it
// loads the count. All four are sequentially consistent, so when a writer
// finds no reader, every reader that could have loaded the old message has
// ended (and released its reads), and every later one loads the new message.
std::atomic<const char*> gMessage{nullptr};
std::atomic<uint32_t> gReaders{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the signal handler counts itself as a reader");

struct Fatal {
  int number;
  const char* name;
  struct sigaction previous;
};
Fatal gFatal[] = {
    {SIGSEGV, "SIGSEGV", {}}, {SIGBUS, "SIGBUS", {}}, {SIGILL, "SIGILL", {}},
    {SIGFPE, "SIGFPE", {}},   {SIGABRT, "SIGABRT", {}},
};

// Async-signal-safe helpers: no locks, no allocation, no stdio.
size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
void put(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(const char* s) { put(s, length(s)); }
void putNumber(long v) {
  char digits[24];
  size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && i > 0);
  put(digits + i, sizeof digits - i);
}

void onFatalSignal(int number, siginfo_t* info, void*) {
  const int savedErrno = errno;
  Fatal* fatal = nullptr;
  for (Fatal& f : gFatal)
    if (f.number == number) fatal = &f;
  {
    // Holding is two atomic operations on lock-free words: signal-safe.
    const CrashReportMessageHold hold;
    if (const char* message = hold.message()) {
      put(program_invocation_short_name);
      put("[");
      putNumber(static_cast<long>(getpid()));
      put("] ");
      put(fatal ? fatal->name : "signal");
      put(": crash report message: ");
      put(message);
      put("\n");
    }
  }
  if (!fatal) return;
  // Give the signal its previous course. A fault raised by the kernel
  // (si_code > 0) happens again when the instruction is retried; a signal
  // that was sent is sent again, and arrives once this handler returns.
  sigaction(number, &fatal->previous, nullptr);
  if (!info || info->si_code <= 0) raise(number);
  errno = savedErrno;
}

void installHandlers() {
  struct sigaction action = {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (Fatal& f : gFatal) sigaction(f.number, &action, &f.previous);
}

}  // namespace

void setCrashReportMessage(const char* message) noexcept {
  if (message) {
    static std::once_flag once;
    std::call_once(once, installHandlers);
  }
  gMessage.store(message, std::memory_order_seq_cst);
}

const char* crashReportMessage() noexcept { return gMessage.load(std::memory_order_acquire); }

void waitForCrashReportReaders() noexcept {
  // Readers only compare or copy a short string, so the wait is short too.
  while (gReaders.load(std::memory_order_seq_cst) != 0) sched_yield();
}

CrashReportMessageHold::CrashReportMessageHold() noexcept {
  gReaders.fetch_add(1, std::memory_order_seq_cst);
  message_ = gMessage.load(std::memory_order_seq_cst);
}

CrashReportMessageHold::~CrashReportMessageHold() { gReaders.fetch_sub(1, std::memory_order_release); }

}  // namespace Log
