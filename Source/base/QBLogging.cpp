// Log handles, _QBLog, crash-report message slots and the log-safe texts.
#include "base/QBLogging.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Dispatch/Locks.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/CrashReport.h"

namespace {

// Supplies the library's log handles, publishes crash-report messages and builds short texts that
// are fit for logs. A crash message takes one of two paths, a CrashMessageSlot or the single
// buffer of LogStatusSetCrashLogInformationString. Both change the process-wide pointer under
// gPublishLock and wait for its readers before the old text is freed or rewritten. The slot also
// has a serial queue that orders its set, clear and delayed clear.
constexpr std::string_view kSubsystem = "com.orvane.quaybell";

const Log::Handle* handleFor(std::string_view category) { return &Log::Handle::get(kSubsystem, category); }

// Guards every change of the process-wide crash-report message together with
// the freeing of the string it pointed to, which waits for the message's
// readers first. Nothing else is taken under it.
dispatch::UnfairLock gPublishLock;

// LogStatusSetCrashLogInformationString's own buffer.
char* gInformationString = nullptr;
// Counts the allocated bytes including the terminator; it only grows, and like the buffer it is
// guarded by gPublishLock.
size_t gInformationCapacity = 0;

}  // namespace

// The static local makes each getter look up its handle once, on the first call, even when threads
// race.
#define QB_LOG_GETTER(name, category)                             \
  const Log::Handle* name(void) {                                 \
    static const Log::Handle* const handle = handleFor(category); \
    return handle;                                                \
  }

QB_LOG_GETTER(_QBDefaultLog, "default")
QB_LOG_GETTER(_QBAppCheckInLog, "appcheckin")
QB_LOG_GETTER(_QBExtensionsLog, "extensions")
QB_LOG_GETTER(_QBInstallLog, "appinstallation")
QB_LOG_GETTER(_QBProgressLog, "progress")
QB_LOG_GETTER(_QBDisseminationLog, "dissemination")
QB_LOG_GETTER(_QBDataSeparationLog, "datasep")
QB_LOG_GETTER(_QBDatabaseGetLog, "db")
QB_LOG_GETTER(_QBOpenLog, "open")
QB_LOG_GETTER(_QBRecordLog, "record")
QB_LOG_GETTER(_QBEnumeratorLog, "enumeration")
QB_LOG_GETTER(_QBRegistrationLog, "registration")
QB_LOG_GETTER(_QBTemplateAppLog, "templateapp")
QB_LOG_GETTER(_QBBindingLog, "binding")
QB_LOG_GETTER(_QBVXUILog, "vxui")
QB_LOG_GETTER(_QBErrorLog, "error")

namespace Quaybell {

QB_LOG_GETTER(rqeLog, "rqe")
QB_LOG_GETTER(notificationsLog, "notifications")

const Log::Handle* qbRQELog(long number) {
  // Only number 1 selects the verbose log; other numbers share the rqe log.
  static const Log::Handle* const verbose = handleFor("verbose");
  return number == 1 ? verbose : rqeLog();
}

Log::Level logLevelForSeverity(int32_t severity) noexcept {
  // The cast turns negative severities into large values, so they reach the default case together
  // with 4, 5 and anything above 7.
  switch (static_cast<uint32_t>(severity)) {
    case 0:
    case 1:
    case 2:
      return Log::Level::Fault;
    case 3:
      return Log::Level::Error;
    case 6:
      return Log::Level::Info;
    case 7:
      return Log::Level::Debug;
    default:
      return Log::Level::Default;
  }
}

// ---- Crash-report message slots ----------------------------------------------

CrashMessageSlot& defaultCrashMessageSlot() {
  static CrashMessageSlot slot;
  return slot;
}

// Made on first use. Because the queue is serial, a delayed clear cannot run in the middle of a
// set.
const dispatch::Queue& CrashMessageSlot::queue() {
  dispatch::once(queueOnce_,
                 [this] { queue_ = new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.logging")); });
  return *queue_;
}

// Takes ownership of copy; null withdraws the message.
void CrashMessageSlot::install(char* copy) {
  char* old = slot_.load(std::memory_order_acquire);
  if (!slot_.compare_exchange_strong(old, copy, std::memory_order_acq_rel, std::memory_order_acquire)) {
    free(copy);  // another thread changed the slot in between: its message stays
    return;
  }
  dispatch::UnfairLock::Guard guard(gPublishLock);
  // Reads the slot again instead of using copy. If another thread has replaced copy before this
  // one gets the lock, both publish the newer message, and each frees only the string it took out.
  Log::setCrashReportMessage(slot_.load(std::memory_order_acquire));
  Log::waitForCrashReportReaders();  // a reader may still hold the old string
  free(old);
}

// Runs on the calling thread. set() reaches it through the queue and _QBSetFaultscribeMessage
// directly, so two calls can overlap and install() has to cope with that.
void CrashMessageSlot::setNow(const char* message) {
  char* copy = message ? strdup(message) : nullptr;
  QB_LOG_DEBUG(_QBDefaultLog(), "%s", copy);
  install(copy);
}

void CrashMessageSlot::clearNow() { install(nullptr); }

void CrashMessageSlot::set(KRStringRef message) {
  // sync waits for the block, which lets it capture by reference and use the caller's string. It
  // must not be called from a block on this same queue, which would wait for itself.
  queue().sync([&] { setNow(message ? message->cString() : nullptr); });
}

void CrashMessageSlot::clear() {
  queue().sync([&] { clearNow(); });
}

void CrashMessageSlot::clearAfterDelay(double seconds) {
  // Clears whatever the slot holds when the time comes, even a message set after this call. The
  // slot must outlive the delay, since the block keeps only its address.
  queue().after(dispatch::timeAfterSeconds(seconds), [this] { clearNow(); });
}

void LogStatusSetCrashLogInformationString(int priority, const char* format, ...) {
  if (!format) {
    dispatch::UnfairLock::Guard guard(gPublishLock);
    // A null format withdraws the message only if it is this function's own; one published by a
    // slot stays. The buffer is kept for the next call.
    if (gInformationString && Log::crashReportMessage() == gInformationString) Log::setCrashReportMessage(nullptr);
    return;
  }
  char text[1024];
  va_list args;
  va_start(args, format);
  const int formatted = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // After a failed format the contents of text cannot be relied on, so it becomes an empty string.
  if (formatted < 0) text[0] = '\0';
  syslog(priority, "%s", text);
  dispatch::UnfairLock::Guard guard(gPublishLock);
  Log::setCrashReportMessage(nullptr);
  Log::waitForCrashReportReaders();  // the buffer is rewritten or moved below
  const size_t needed = strlen(text) + 1;
  if (needed > gInformationCapacity) {
    if (char* grown = static_cast<char*>(realloc(gInformationString, needed))) {
      gInformationString = grown;
      gInformationCapacity = needed;
    } else {
      return;  // the message stays withdrawn rather than pointing at a freed buffer
    }
  }
  memcpy(gInformationString, text, needed);
  // Published last, once the buffer holds the complete text.
  Log::setCrashReportMessage(gInformationString);
}

// ---- Texts for logs --------------------------------------------------------------

kr::Ref<KRStringRef> loggableURL(KRURLRef url) {
  if (!url) return kr::makeString("(null)");
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
  // A file URL is logged as its path. Of other URLs only the scheme is shown, as in "https:...",
  // so hosts and queries stay out of the log.
  if (scheme && KRStringCompare(scheme, KRSTR("file"), kKRCompareCaseInsensitive) == kKRCompareEqualTo) {
    if (kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle))) return path;
  }
  std::string text(scheme ? kr::utf8(scheme) : std::string_view("(null)"));
  text += ":...";
  return kr::makeString(text);
}

// Takes what stands between the first parentheses: "lib.so(run+0x1f) [0x7f00]" gives "run+0x1f".
// Without both parentheses the result is empty, and backtraceString skips that frame.
std::string_view backtraceSymbolPart(std::string_view line) noexcept {
  const size_t open = line.find('(');
  if (open == std::string_view::npos) return {};
  const size_t close = line.find(')', open + 1);
  if (close == std::string_view::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

std::string backtraceString() {
  constexpr int kMaxFrames = 100;
  void** addresses = static_cast<void**>(malloc(kMaxFrames * sizeof(void*)));
  if (!addresses) return {};
  const int count = backtrace(addresses, kMaxFrames);
  char** lines = count > 0 ? backtrace_symbols(addresses, count) : nullptr;
  std::string result;
  if (lines) {
    for (int i = 1; i < count; ++i) {  // frame 0 is this function
      if (!lines[i]) break;
      const std::string_view part = backtraceSymbolPart(lines[i]);
      if (part.empty()) continue;
      if (!result.empty()) result += " / ";
      result += part;
    }
    // backtrace_symbols returns the array and its strings as one block, so the lines must not be
    // freed singly.
    free(lines);
  }
  free(addresses);
  return result;
}

kr::Ref<KRStringRef> copyBacktraceString() { return kr::makeString(backtraceString()); }

// Describes a descriptor in terms of port rights. An open read-write descriptor 5 that is neither
// an epoll instance nor hung up gives "0x5:PORT_RIGHT_SEND=1,PORT_RIGHT_RECEIVE=1,".
std::string portAsString(Port port) {
  if (port < 0) return "(PORT_NULL)";
  char name[32];
  snprintf(name, sizeof name, "0x%x:", static_cast<unsigned>(port));
  std::string text = name;
  const int flags = fcntl(port, F_GETFL);
  if (flags < 0) return text;  // not an open descriptor: no rights

  char target[64] = {};
  char link[48];
  snprintf(link, sizeof link, "/proc/self/fd/%d", port);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  // readlink adds no terminator, so the comparison uses the returned length. An epoll descriptor
  // is reported as a port set alone, whatever its access mode.
  const bool isSet = n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[eventpoll]";

  // O_RDONLY is 0 and cannot be tested as a bit, so the masked mode is compared whole.
  const int mode = flags & O_ACCMODE;
  bool send = !isSet && (mode == O_WRONLY || mode == O_RDWR);
  const bool receive = !isSet && (mode == O_RDONLY || mode == O_RDWR);
  bool dead = false;
  if (send) {
    pollfd p = {port, POLLOUT, 0};
    // The zero timeout keeps this from blocking. An error or hang-up turns the send right into a
    // dead name, while a receive right stays listed.
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
      send = false;
      dead = true;
    }
  }
  if (send) text += "PORT_RIGHT_SEND=1,";
  if (receive) text += "PORT_RIGHT_RECEIVE=1,";
  if (isSet) text += "PORT_RIGHT_PORT_SET=1,";
  if (dead) text += "PORT_RIGHT_DEAD_NAME=1,";
  return text;
}

}  // namespace Quaybell

// ---- The exported functions ------------------------------------------------------

void _QBLog(int32_t level, const char* format, ...) {
  const Log::Level type = Quaybell::logLevelForSeverity(level);
  const Log::Handle* handle = Quaybell::qbRQELog(0);
  // Tested before formatting, so a disabled level costs no vsnprintf.
  if (!format || !handle->enabled(type)) return;
  char buffer[8192];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Covers both a format error and an empty text.
  if (length <= 0) return;
  // vsnprintf has cut a longer text at the buffer's end; the log's own
  // precision limit is below that, so the text goes in whole as a string.
  handle->log(type, "%s", static_cast<const char*>(buffer));
}

void _QBSetCrashMessage(KRStringRef message) { Quaybell::defaultCrashMessageSlot().set(message); }
void _QBClearCrashMessage(void) { Quaybell::defaultCrashMessageSlot().clear(); }
void _QBClearCrashMessageAfterDelay(double seconds) { Quaybell::defaultCrashMessageSlot().clearAfterDelay(seconds); }
void _QBSetFaultscribeMessage(KRStringRef message) {
  // Goes past the slot's queue, so it does not wait for blocks already queued there.
  Quaybell::defaultCrashMessageSlot().setNow(message ? message->cString() : nullptr);
}

void _QBRegistrationWarningPath(KRStringRef path, KRStringRef warnings) {
  // The path is marked private and the warnings public; with null warnings only this heading is
  // logged.
  QB_LOG_DEFAULT(_QBDefaultLog(), "*** Registration warnings for %{private}@:", path);
  if (warnings) QB_LOG_DEFAULT(_QBDefaultLog(), "    %{public}s", warnings->cString());
}
