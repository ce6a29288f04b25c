// The assertion failure of programming errors.
#include "base/QBAssertions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log/CrashReport.h"
#include "Quaybell/base/QBLogging.h"

namespace Quaybell {

void raiseAssertionFailure(const char* function, const char* file, const char* description) noexcept {
  const size_t size = strlen(function) + strlen(file) + strlen(description) + 32;
  // The text must outlive the abort (the crash-report handler reads it), so
  // it is never freed.
  char* message = static_cast<char*>(malloc(size));
  if (message) {
    snprintf(message, size, "*** Assertion failure in %s, %s: %s", function, file, description);
    QB_LOG_FAULT(_QBDefaultLog(), "%{public}s", message);
    fprintf(stderr, "%s\n", message);
    Log::setCrashReportMessage(message);
  }
  abort();
}

}  // namespace Quaybell
