// The crash-report annotation of the session client: lines newest first,
// cleared 5 seconds after the last addition.
#include "Dispatch/Queue.h"
#include "Dispatch/Time.h"
#include "Log/Log.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Never destroyed: a clearing block on the main queue may run while the
// process exits.
std::mutex& gLock = *new std::mutex;
std::string& gText = *new std::string;
// Counts changes to gText made by _RQESetFaultscribeAdditionalInfo, so that a delayed clear can
// tell whether it is still the latest. Guarded by gLock.
uint64_t gChanges = 0;
double gLifetime = 5.0;
Quaybell::CrashMessageSlot gSlot;

// The caller holds gLock, which keeps the slot and gText in step.
void publishLocked() {
  if (gText.empty()) gSlot.clearNow();
  else gSlot.setNow(gText.c_str());
}

}  // namespace

void _RQESetFaultscribeAdditionalInfo(const char* format, ...) {
  // vsnprintf cuts a longer line to 2047 characters plus the terminator.
  char line[2048] = "";
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
  }
  uint64_t mine;
  double lifetime;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (*line) {
      QB_LOG_ERROR(Quaybell::rqeLog(), "CRASHSTRING: %{public}s", line);
      gText = gText.empty() ? std::string(line) : std::string(line) + "\n" + gText;
    } else {
      // With nothing to clear, no change is counted and no timer is started.
      if (gText.empty()) return;
      QB_LOG_DEBUG(Quaybell::rqeLog(), "CRASHSTRING: (clearing previous string)");
      gText.clear();
    }
    publishLocked();
    mine = ++gChanges;
    lifetime = gLifetime;
  }
  dispatch::mainQueue().after(dispatch::timeAfterSeconds(lifetime), [mine] {
    std::lock_guard<std::mutex> guard(gLock);
    // Only the block of the latest change may clear. Additions at 0 s and 3 s take counts 1 and 2:
    // the block due at 5 s holds 1, sees 2 and returns, and the one due at 8 s clears both lines.
    if (gChanges != mine || gText.empty()) return;
    gText.clear();
    publishLocked();
  });
}

namespace Quaybell::Session {

std::string currentCrashAnnotation() {
  std::lock_guard<std::mutex> guard(gLock);
  return gText;
}

void setCrashAnnotationLifetimeForTesting(double seconds) {
  std::lock_guard<std::mutex> guard(gLock);
  gLifetime = seconds;
}

}  // namespace Quaybell::Session
