// QBInvalidParameter.h — the assertion failure of an internal function called
// without an argument it requires.
//
// The failure is a programming error: it is logged at fault level, written to
// standard error and made the crash-report message, and the process aborts.
// The description is "Invalid parameter not satisfying: <condition>", with the
// function and the source file it was raised in.
#pragma once

namespace Quaybell {

[[noreturn]] void raiseInvalidParameter(const char* condition, const char* function, const char* file) noexcept;

}  // namespace Quaybell

// QB_REQUIRE_PARAMETER(ptr != nullptr, "ptr != NULL", "KRUtils"): the
// condition, the text that names it, and the source file's name.
#define QB_REQUIRE_PARAMETER(condition, conditionText, file)                            \
  do {                                                                                  \
    if (!(condition)) ::Quaybell::raiseInvalidParameter(conditionText, __PRETTY_FUNCTION__, file); \
  } while (0)
