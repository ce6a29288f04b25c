// QBInstallStepLog.h — the install steps registration records: a step's
// start and its finish, with the bundle identifier and a description.
//
// Each step goes to the install machinery's transaction log
// (System/InstallMachinery.h); where that log cannot take it (no machinery,
// or a process that may not write it) it is written as one line of the
// "appinstallation" log at debug level ("step <n> party 5 phase <1|2> success <0|1> <identifier>:
// <description>"). Tests and a later install-machinery layer take the steps
// with setInstallStepSink.
//
// _QBLogStepStart(step, success, identifier or null, format or null, …) and
// _QBLogStepFinished(…): the description is formatted from the format and
// its arguments (core-object formatting, %@ for objects), none without a
// format. The start always reports success (phase 1), whatever it is given;
// the finish reports the success given (phase 2). Party is always 5.
// Thread-safe: the sink is read and replaced under a lock, and called outside
// it.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Registration {

enum : uint32_t {
  kInstallStepRegistration = 4,
  kInstallStepUnregistration = 6,
  kInstallStepRecordUpdate = 11,
};

struct InstallStep {
  uint32_t step = 0;
  uint32_t party = 0;
  uint32_t phase = 0;
  bool success = false;
  std::string bundleIdentifier;  // empty for none
  bool hasDescription = false;
  std::string description;
};

using InstallStepSink = std::function<void(const InstallStep& step)>;
// Replaces the sink (null: the least form) and answers the one before.
InstallStepSink setInstallStepSink(InstallStepSink sink);

}  // namespace Quaybell::Registration

void _QBLogStepStart(uint32_t step, Boolean success, KRStringRef bundleIdentifier, KRStringRef format, ...);
void _QBLogStepFinished(uint32_t step, Boolean success, KRStringRef bundleIdentifier, KRStringRef format, ...);

// A step of any phase, its description formatted from format and arguments;
// the same sink and fallback as the two above (party 5).
void _QBLogStepWithPhaseV(uint32_t step, uint32_t phase, Boolean success, KRStringRef bundleIdentifier,
                          KRStringRef format, va_list arguments);
