// The assertion failure of programming errors.
#include "base/QBAssertions.h"

#include "Log/CrashReport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace Quaybell {

void handleAssertionFailure(const char* function, const char* file, int line, const std::string& description) noexcept {
  // The message must survive until the process is gone: it is never freed.
  const std::string text = "*** Assertion failure in " + std::string(function) + ", " + file + ":" +
                           std::to_string(line) + "\n" + description + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  Log::setCrashReportMessage(strdup(description.c_str()));
  std::abort();
}

}  // namespace Quaybell
