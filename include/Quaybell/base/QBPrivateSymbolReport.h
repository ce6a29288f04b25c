// QBPrivateSymbolReport.h — the report a sandboxed process leaves when it
// reaches one of Quaybell's classes that are visible to other programs but
// not part of its interface (the defaults object's sharedInstance).
//
// The function asks this process's sandbox about an operation that no
// profile grants. An unsandboxed process is allowed it and nothing happens; a
// sandboxed one is denied, and since this platform's sandbox keeps no
// violation reports, the denial is logged at error level on the "default"
// log with the process's name and ID, the operation and the backtrace, whose
// frames name this function. Nothing is refused and nothing is returned.
// Without the process's own audit token, or with the reports turned off
// (issueSandboxExceptionsIfMayNotMapDatabase), no check is made. Safe on any
// thread; it keeps no state.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// "forbidden-qb-internal-symbol-invoked-directly"
QB_EXPORT extern const char* const kQBPrivateSymbolSandboxOperation;

// Exported so that its name shows in backtraces.
QB_EXPORT void __QUAYBELL_IS_GENERATING_A_SANDBOX_EXCEPTION_BECAUSE_THIS_PROCESS_IS_USING_PRIVATE_SYMBOLS__(void);

QB_EXTERN_C_END
