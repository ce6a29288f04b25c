// The install steps of registration, written to the installed sink or, in
// the least form, to the installation log.
#include "registration/QBInstallStepLog.h"

#include <cstdarg>
#include <mutex>

#include "Quaybell/base/QBLogging.h"
#include "System/InstallMachinery.h"

namespace Quaybell::Registration {

namespace {

// Turns the start, finish or other phase of an install step into one entry and delivers it to one
// place. The three global functions hand their format and arguments to record, which builds the
// entry, copies the current sink under the lock and calls that copy. With no sink set, the entry
// goes to the transaction log, and to the debug log when that one does not take it.
constexpr uint32_t kRegistrationParty = 5;

std::mutex gSinkLock;  // guards sink(); nothing nests inside (the sink runs after it is let go)
// Allocated once and never destroyed, so a step recorded during process exit still finds a live
// object. Callers must hold gSinkLock.
InstallStepSink& sink() {
  static InstallStepSink* const installed = new InstallStepSink;
  return *installed;
}

void record(uint32_t step, uint32_t phase, bool success, KRStringRef identifier, KRStringRef format, va_list arguments) {
  InstallStep entry;
  entry.step = step;
  entry.party = kRegistrationParty;
  entry.phase = phase;
  entry.success = success;
  if (identifier) entry.bundleIdentifier = std::string(kr::utf8(identifier));
  if (format) {
    kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithFormatAndArguments(nullptr, nullptr, format, arguments));
    entry.hasDescription = true;
    entry.description = std::string(kr::utf8(text.get()));
  }
  InstallStepSink current;
  {
    std::lock_guard<std::mutex> guard(gSinkLock);
    // Calling a copy outside the lock lets a sink call setInstallStepSink itself; std::mutex is
    // not recursive, so doing that under the lock would deadlock.
    current = sink();
  }
  if (current) return current(entry);
  kr::Ref<KRStringRef> description = entry.hasDescription ? kr::makeString(entry.description) : nullptr;
  if (DQTransactionLog::logStep(entry.step, entry.party, entry.phase, entry.success, identifier, description.get()))
    return;
  QB_LOG_DEBUG(*_QBInstallLog(), "step %u party %u phase %u success %d %{public}s: %{public}s", entry.step, entry.party,
               entry.phase, int(entry.success), entry.bundleIdentifier.c_str(), entry.description.c_str());
}

}  // namespace

InstallStepSink setInstallStepSink(InstallStepSink replacement) {
  std::lock_guard<std::mutex> guard(gSinkLock);
  InstallStepSink previous = std::move(sink());
  sink() = std::move(replacement);
  return previous;
}

}  // namespace Quaybell::Registration

void _QBLogStepStart(uint32_t step, Boolean, KRStringRef bundleIdentifier, KRStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Quaybell::Registration::record(step, 1, true, bundleIdentifier, format, arguments);
  va_end(arguments);
}

void _QBLogStepFinished(uint32_t step, Boolean success, KRStringRef bundleIdentifier, KRStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Quaybell::Registration::record(step, 2, success, bundleIdentifier, format, arguments);
  va_end(arguments);
}

// The caller keeps ownership of the argument list: it does va_start and va_end, and must not read
// the list again after this call.
void _QBLogStepWithPhaseV(uint32_t step, uint32_t phase, Boolean success, KRStringRef bundleIdentifier,
                          KRStringRef format, va_list arguments) {
  Quaybell::Registration::record(step, phase, success, bundleIdentifier, format, arguments);
}
