// QBBindingDebugLog.h — the evaluation's side of the debug settings: whether
// reasons are tracked and the writer of the trace file.
//
// logToFile formats nothing and writes nothing when no file is set, so a
// trace line costs one load when tracing is off. A message is written as
// UTF-8 in pieces of at most 512 bytes, each followed by a line feed; write
// errors are ignored.
#pragma once

#include <cstdio>

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBBindingDebugLog.h"

namespace Quaybell::BindingEvaluation {

// The evaluator's option that tracks reasons for one evaluation.
inline constexpr uint32_t kTrackReasonsOption = 0x20000;

bool isReasonTrackingEnabledGlobally() noexcept;
// Tracking is on when the global flag or the evaluator's option is set.
inline bool isReasonTrackingEnabled(uint32_t options) noexcept {
  return isReasonTrackingEnabledGlobally() || (options & kTrackReasonsOption) != 0;
}

// The trace file, or null.
FILE* logFile() noexcept;
// Writes one message of the Kelvane format (%@ for objects) to the trace file.
void logToFile(const char* format, ...);
// Writes already formatted UTF-8 bytes in 512-byte lines.
void writeToLogFile(const char* bytes, size_t length) noexcept;

}  // namespace Quaybell::BindingEvaluation

// One trace message of an evaluation: at the debug level of the "binding"
// category and to the trace file, with one format both read (%@, %s, %llu…;
// objects are private in the log).
#define QB_BINDING_TRACE(...)                                \
  do {                                                       \
    QB_LOG_DEBUG(_QBBindingLog(), __VA_ARGS__);              \
    ::Quaybell::BindingEvaluation::logToFile(__VA_ARGS__);   \
  } while (0)
