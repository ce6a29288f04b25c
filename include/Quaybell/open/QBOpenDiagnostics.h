// QBOpenDiagnostics.h — what the open path did for a request, recorded for
// a process that runs inside the test harness when the request's options ask
// for it (captureDiagnostics): one process-wide table from a diagnostics type
// to a value, read by the test after the request's completion.
//
// Outside the test harness nothing is recorded and every read answers none.
// The table is guarded by a lock: requests on the open queue and synchronous
// ones on the caller's thread may record at the same time.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

enum _QBOpen2DiagnosticsType : int {
  _QBOpen2DiagnosticsAll = 0,             // the whole table (a dictionary, or none to clear it)
  _QBOpen2DiagnosticsLaunchFlags = 1,     // number: the normalised launch flags
  _QBOpen2DiagnosticsSentEvents = 2,      // array: the open events sent, in sending order
  _QBOpen2DiagnosticsLaunchArguments = 3, // array: the arguments that survived filtering
  _QBOpen2DiagnosticsEnvironment = 4,     // dictionary: the sanitised environment
  _QBOpen2DiagnosticsRoleMask = 5,        // number: the role mask
};

QB_EXTERN_C_BEGIN

// Type 0 replaces the table by a mutable copy of the dictionary (none clears
// it; anything but a dictionary is an assertion failure); any other type sets
// that entry (none removes it).
QB_EXPORT void _QBOpen2SetDiagnostics(int type, KRTypeRef value);
// Type 0: a copy of the table (none when it is empty or absent); any other
// type: that entry. Owned.
QB_EXPORT KRTypeRef _QBOpen2CopyDiagnostics(int type);

QB_EXTERN_C_END

namespace Quaybell::Open {

// The table itself, usable outside the harness (tests of the table).
class QB_EXPORT DiagnosticsTable {
 public:
  DiagnosticsTable();
  ~DiagnosticsTable();
  DiagnosticsTable(const DiagnosticsTable&) = delete;
  DiagnosticsTable& operator=(const DiagnosticsTable&) = delete;

  void set(int type, KRTypeRef value);
  // Appends value to the array under type (made when absent), in one step
  // under the lock.
  void append(int type, KRTypeRef value);
  KRTypeRef copy(int type) const;

 private:
  struct State;
  State* state_;
};

// Appends to the process's table, only inside the test harness (the sent
// events of type 2).
QB_EXPORT void appendOpenDiagnostic(int type, KRTypeRef value);

}  // namespace Quaybell::Open
