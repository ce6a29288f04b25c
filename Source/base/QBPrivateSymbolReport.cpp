// The sandbox report of a process that uses Quaybell's private classes.
#include "Quaybell/base/QBPrivateSymbolReport.h"

#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "System/Sandbox.h"
#include "base/QBLogging.h"
#include "base/QBPlatformQueries.h"

// Logs an error when this process calls private symbols: the defaults, the process's own audit
// token and a sandbox check must all agree before anything is written.
const char* const kQBPrivateSymbolSandboxOperation = "forbidden-qb-internal-symbol-invoked-directly";

__attribute__((noinline)) void
__QUAYBELL_IS_GENERATING_A_SANDBOX_EXCEPTION_BECAUSE_THIS_PROCESS_IS_USING_PRIVATE_SYMBOLS__(void) {
  if (!__QBDefaultsGetSharedInstance()->issueSandboxExceptionsIfMayNotMapDatabase()) return;
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  if (!self) return;
  // Only a positive result, a denial, is reported. Zero and negative results end here quietly,
  // before the process name and the backtrace are gathered.
  if (sandbox_check_by_audit_token(*self, kQBPrivateSymbolSandboxOperation, SANDBOX_FILTER_NONE) <= 0) return;
  const std::string name = Quaybell::platform::processName();
  const std::string backtrace = Quaybell::backtraceString();
  QB_LOG_ERROR(_QBDefaultLog(), "Sandbox: %{public}s(%d) deny(1) %{public}s; backtrace: %{public}s", name.c_str(),
               audit_token_to_pid(*self), kQBPrivateSymbolSandboxOperation, backtrace.c_str());
}
