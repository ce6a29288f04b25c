// QBAssertions.h — programming errors that are not a missing parameter
// (those are QBInvalidParameter.h): the assertion failure with a description
// of its own, raised in a named function of a named source file.
//
// The failure writes "*** Assertion failure in <function>, <file>:
// <description>" to standard error and the log (fault level), makes that text
// the crash-report message and aborts. It never returns, on any thread.
#pragma once

namespace Quaybell {

[[noreturn]] void raiseAssertionFailure(const char* function, const char* file, const char* description) noexcept;

}  // namespace Quaybell
