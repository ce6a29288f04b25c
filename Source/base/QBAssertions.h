// QBAssertions.h — programming errors: the assertion failure that names the
// failed condition, the function and its source file, then ends the process.
//
// A failure writes "*** Assertion failure in <function>, <file>:<line>" and the
// description to standard error (and to the log at fault level), makes the
// description the crash-report message, and aborts. It never returns, on any
// thread. Parameter checks of internal functions use QB_PARAMETER_ASSERT, whose
// description is "Invalid parameter not satisfying: <condition text>".
#pragma once

#include "Kelvane/KRBase.h"

#include <string>

namespace Quaybell {

[[noreturn]] void handleAssertionFailure(const char* function, const char* file, int line,
                                         const std::string& description) noexcept;

}  // namespace Quaybell

// Ends the process with "Invalid parameter not satisfying: <text>" when the
// condition does not hold; the text is the condition as written, or the one
// given to QB_PARAMETER_ASSERT_AS.
#define QB_PARAMETER_ASSERT_AS(condition, text)                                                       \
  do {                                                                                                \
    if (!(condition)) [[unlikely]]                                                                    \
      ::Quaybell::handleAssertionFailure(__PRETTY_FUNCTION__, __FILE_NAME__, __LINE__,                \
                                         "Invalid parameter not satisfying: " text);                  \
  } while (0)
#define QB_PARAMETER_ASSERT(condition) QB_PARAMETER_ASSERT_AS(condition, #condition)
