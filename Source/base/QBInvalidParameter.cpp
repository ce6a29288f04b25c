// QBInvalidParameter.cpp — raising the invalid-parameter assertion.
#include "base/QBInvalidParameter.h"

#include "Log/CrashReport.h"
#include "Log/Log.h"

#include <cstdio>
#include <cstdlib>

namespace Quaybell {

void raiseInvalidParameter(const char* condition, const char* function, const char* file) noexcept {
  // The text must outlive the abort: the crash-report handler reads it.
  static char message[512];
  std::snprintf(message, sizeof message, "*** Assertion failure in %s, %s: Invalid parameter not satisfying: %s",
                function, file, condition);
  QB_LOG_FAULT(Log::Handle::get("com.orvane.quaybell", "default"), "%{public}s", message);
  std::fprintf(stderr, "%s\n", message);
  Log::setCrashReportMessage(message);
  std::abort();
}

}  // namespace Quaybell
