// QBDBExecutionContext.h — the engine's side of the daemon's execution
// context: where the process's database source is installed, and the state
// of one thread inside a call.
#pragma once

#include "Dispatch/Locks.h"
#include "Quaybell/database/QBDBExecutionContext.h"

namespace Quaybell {

// Installs the process's source (before the first execution context is
// made). Without one a thread has no database (-10813).
void setLocalDatabaseSource(LocalDatabaseSource source);
// The installed source (empty functions when none is).
LocalDatabaseSource localDatabaseSource();

// One thread's state for the duration of one call.
class PerThreadContext {
 public:
  PerThreadContext(const LocalDatabaseSource* source, bool isWriter) noexcept
      : source_(source), isWriter_(isWriter) {}
  // Fetches the database once.
  void initialize();
  // The database (initialising first), or null with the stored error.
  _QBDatabase* getDatabase(kr::Ref<const RZError>* outError);
  // Drops the database; a later getDatabase fails with -10813.
  void releaseDatabase();
  void setDatabase(_QBDatabase* db);
  bool isWriter() const noexcept { return isWriter_; }
  dispatch::UnfairLock& lock() noexcept { return lock_; }

 private:
  const LocalDatabaseSource* source_;
  kr::Ref<_QBDatabase> database_;
  kr::Ref<const RZError> error_;
  bool isWriter_;
  bool initialized_ = false;
  bool released_ = false;
  dispatch::UnfairLock lock_;  // held by a reader while its block runs
};

}  // namespace Quaybell
