// QBLogging.h — the engine's side of logging: the session client's handles,
// crash-report message slots, and texts made safe and short for logs.
//
// Crash-report message slots. Each source file that sets crash messages keeps
// a CrashMessageSlot of its own (a static object; it is constant-initialised
// and never destroyed). A slot owns the heap copy of its current message and
// changes only by compare-and-swap; every slot writes the one process-wide
// crash-report message (Log/CrashReport.h), which therefore always shows what
// the slot that wrote last holds. A string is freed only after the
// crash-report message has stopped pointing to it and the readers that may
// still hold it have let go (Log::waitForCrashReportReaders). set() and
// clear() run on the slot's own serial queue "com.orvane.quaybell.logging"
// and return when done; setNow() and clearNow() work on the calling thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "Dispatch/Once.h"
#include "Dispatch/Queue.h"
#include "Quaybell/base/QBLogging.h"

namespace Quaybell {

// The session client's handles: "rqe", "notifications", and qbRQELog(0) the
// "rqe" handle, qbRQELog(1) "verbose", any other number the "rqe" handle.
const Log::Handle* rqeLog();
const Log::Handle* notificationsLog();
const Log::Handle* qbRQELog(long number);

// The log type of a syslog-style severity (_QBLog's table).
Log::Level logLevelForSeverity(int32_t severity) noexcept;

class CrashMessageSlot {
 public:
  constexpr CrashMessageSlot() noexcept = default;
  CrashMessageSlot(const CrashMessageSlot&) = delete;
  CrashMessageSlot& operator=(const CrashMessageSlot&) = delete;

  // A copy of the message's text (NULL clears), set on the slot's queue.
  void set(KRStringRef message);
  void clear();
  // Clears the slot on its queue after that many seconds; returns at once.
  void clearAfterDelay(double seconds);

  // The worker: sets the slot on the calling thread. When another thread
  // changed the slot meanwhile, that thread's message stays.
  void setNow(const char* message);
  void clearNow();

  // The slot's current text (valid until the slot next changes), or null.
  const char* current() const noexcept { return slot_.load(std::memory_order_acquire); }

  // The slot's serial queue, on which set(), clear() and the delayed clears
  // run; a block submitted to it runs between them, in order.
  const dispatch::Queue& queue();

 private:
  void install(char* copy);

  std::atomic<char*> slot_{nullptr};
  dispatch::OnceFlag queueOnce_;
  dispatch::Queue* queue_ = nullptr;  // made once, never released
};

// The slot of the plain-function form (_QBSetCrashMessage and its siblings).
CrashMessageSlot& defaultCrashMessageSlot();

// Formats a message, writes it to the system log at the syslog priority and
// makes it the crash-report message; a null format withdraws this function's
// own message. For callers about to end the process: it runs on the calling
// thread, without the slots' queues.
void LogStatusSetCrashLogInformationString(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A URL for logs: a file URL's path, else only its scheme and ":...".
kr::Ref<KRStringRef> loggableURL(KRURLRef url);

// The calling thread's backtrace as "symbol+offset / symbol+offset / …"
// (at most 100 frames, this function's own frame left out); empty when it
// cannot be captured.
std::string backtraceString();
kr::Ref<KRStringRef> copyBacktraceString();
// The "symbol+offset" part of one line of the C library's symbolised
// backtrace ("image(symbol+offset) [address]"); empty when there is none.
std::string_view backtraceSymbolPart(std::string_view line) noexcept;

// IPC ports are file descriptors; a negative one is the null port.
using Port = int;
inline constexpr Port kPortNull = -1;
// "(PORT_NULL)" for the null port; otherwise "0x<hex>:" followed by
// "<right>=<count>," for each right the descriptor holds: PORT_RIGHT_SEND when
// it can be written, PORT_RIGHT_RECEIVE when it can be read,
// PORT_RIGHT_PORT_SET for an event-poll set, PORT_RIGHT_DEAD_NAME when its
// peer is gone (then in place of the send right). A descriptor that is not
// open holds nothing.
std::string portAsString(Port port);

}  // namespace Quaybell
