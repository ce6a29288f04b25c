// QBBindingDebugLog.cpp — the debug globals of binding evaluation and the
// trace-file writer.
#include "binding/QBBindingDebugLog.h"

#include <atomic>
#include <cstdarg>

#include "Kelvane/KRString.h"

namespace {
// Plain globals by design: setting them while evaluations run is allowed
// but not synchronised; relaxed atomics keep that free of data races.
std::atomic<bool> gIsReasonTrackingEnabled{false};
std::atomic<FILE*> gLogFile{nullptr};
constexpr size_t kLinePiece = 512;
}  // namespace

void _QBBindingSetReasonTrackingEnabled(bool enabled) {
  gIsReasonTrackingEnabled.store(enabled, std::memory_order_relaxed);
}

void _QBBindingSetLogFile(FILE* file) { gLogFile.store(file, std::memory_order_relaxed); }

namespace Quaybell::BindingEvaluation {

bool isReasonTrackingEnabledGlobally() noexcept { return gIsReasonTrackingEnabled.load(std::memory_order_relaxed); }

FILE* logFile() noexcept { return gLogFile.load(std::memory_order_relaxed); }

void writeToLogFile(const char* bytes, size_t length) noexcept {
  FILE* file = logFile();
  if (!file) return;
  size_t offset = 0;
  do {
    const size_t piece = length - offset < kLinePiece ? length - offset : kLinePiece;
    if (piece) (void)std::fwrite(bytes + offset, 1, piece, file);
    (void)std::fputc('\n', file);
    offset += piece;
  } while (offset < length);
}

void logToFile(const char* format, ...) {
  if (!format || !logFile()) return;
  va_list arguments;
  va_start(arguments, format);
  kr::Ref<KRStringRef> text = kr::adopt(
      KRStringCreateWithFormatAndArguments(nullptr, nullptr, kr::constantString(format), arguments));
  va_end(arguments);
  const std::string_view bytes = kr::utf8(text.get());
  writeToLogFile(bytes.data(), bytes.size());
}

}  // namespace Quaybell::BindingEvaluation
