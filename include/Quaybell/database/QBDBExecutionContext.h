// QBDBExecutionContext.h — the daemon's discipline for database access: many
// concurrent readers on their own threads, one writer at a time.
//
// - A read runs its block on the calling thread with shared read access and
//   sees the database as it was when the read began. A write waits for every
//   read that had already started, excludes new ones for its whole duration,
//   and leaves the store writable; the next read makes it read-only again.
// - Asynchronous reads and writes run one after another on the serial queue
//   "com.orvane.QBDBExecutionContext" (also the queue of the delayed save).
// - Each thread inside a call has exactly one per-thread context, which holds
//   the thread's database; calls do not nest on one thread (a read block that
//   needs a write queues it with performAsyncWrite).
// - Lock order: the database lock, then the per-thread-contexts lock, then a
//   reading thread's own lock. The thread's database is fetched from the
//   session code with only the database lock held (never under the
//   per-thread-contexts lock, which context initialisation may ask for while
//   it holds the session lock).
// - Misuse (nesting, installing a database outside a write, a missing
//   database, a writable store without the note that a write left it so) is
//   an assertion failure: the daemon's state can no longer be trusted.
// - The thread's database comes from the session code, which installs its two
//   functions with setLocalDatabaseSource (see LocalDatabaseSource).
// - It is the daemon's discipline, not a handle to read through: code in the
//   daemon reads through a QBContext (or Quaybell::Database::Context) inside
//   a call here; clients never use it (see Quaybell/database/QBContext.h for
//   all four contexts).
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include "Dispatch/Locks.h"
#include "Dispatch/Queue.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXAccessContext.h"

class _QBDatabase;
class QBDBExecutionContext;

namespace Quaybell {

// Where a per-thread context takes its database and where a new daemon
// database is installed: in the product the session code's
// _QBCopyLocalDatabase(_QBServer_SelfSessionKey(), error) and
// _QBSetLocalDatabase(db).
struct LocalDatabaseSource {
  std::function<kr::Ref<_QBDatabase>(kr::Ref<const RZError>* outError)> copyLocalDatabase;
  std::function<void(_QBDatabase* db)> setLocalDatabase;
};

// One thread's state for the duration of one call (the engine's).
class PerThreadContext;

}  // namespace Quaybell

class QB_EXPORT QBDBExecutionContext final : public RZObject {
  RZ_DECLARE_CLASS(QBDBExecutionContext);

  // The block's first argument is the context when the thread has a database,
  // null otherwise (with the thread's error as the second).
  using Block = std::function<void(QBDBExecutionContext* context, const RZError* error)>;

  // Made once, only in the daemon; null in every other process.
  static QBDBExecutionContext* sharedServerInstance();
  // A new context over a database source (the daemon's shared one uses the
  // process's source; tests pass their own).
  static kr::Ref<QBDBExecutionContext> _init(Quaybell::LocalDatabaseSource source);

  void syncRead(const Block& block);
  void syncWrite(const Block& block);
  void performAsyncRead(Block block);
  void performAsyncWrite(Block block);
  // Write access without a per-thread database and without waiting for
  // readers: the daemon's start-up opens its database here and installs it
  // with setServerDatabase.
  void beginServerDBBootstrap(const std::function<void()>& block);
  // Installs a new daemon database; only inside write access.
  void setServerDatabase(_QBDatabase* db);
  // The calling thread's database (asserting that the thread is inside a
  // call), or null with the thread's error. Borrowed: valid for the call.
  _QBDatabase* getPerThreadDatabaseWithError(kr::Ref<const RZError>* outError);
  void assertActiveForThisThread(const char* caller = "assertActiveForThisThread");
  void assertNotActiveForThisThread();
  // Whether the calling thread is inside a call.
  bool isActiveForThisThread();

  VXStoreAccessContextRef rawWriteAccessContextForDBInit() const noexcept { return writeAccessContext_.get(); }
  VXStoreAccessContextRef readAccessContext() const noexcept { return readAccessContext_.get(); }
  const dispatch::Queue& maintenanceQueue() const noexcept { return maintenanceQueue_; }

 private:
  explicit QBDBExecutionContext(Quaybell::LocalDatabaseSource source);
  ~QBDBExecutionContext() override;

  // The database lock: an unfair lock that knows its owner, so that the
  // store's write context can tell whether the calling thread holds it.
  struct DatabaseLock {
    dispatch::UnfairLock lock;  // the database lock itself; owner names its holder's thread
    std::atomic<uint32_t> owner{0};
  };
  static const VXStoreLockCallbacks kDatabaseLockCallbacks;

  using ContextPointer = std::shared_ptr<Quaybell::PerThreadContext>;
  ContextPointer makePerThreadContext(bool isWriter, const char* caller);  // under perThreadContextsLock_
  void removePerThreadContext();
  ContextPointer currentPerThreadContext();

  Quaybell::LocalDatabaseSource source_;
  dispatch::Queue maintenanceQueue_;
  DatabaseLock databaseLock_;  // held by a writer for the whole write and by a reader while it registers
  dispatch::UnfairLock perThreadContextsLock_;  // guards perThreadContexts_; taken after databaseLock_
  std::unordered_map<pthread_t, ContextPointer> perThreadContexts_;
  kr::Ref<VXStoreAccessContextRef> readAccessContext_;
  kr::Ref<VXStoreAccessContextRef> writeAccessContext_;
  std::atomic<bool> databaseLeftWritable_{false};
};

QB_EXTERN_C_BEGIN

// The daemon's one execution context: registered at start-up, asserted to be
// there when asked for.
QB_EXPORT void _QBServer_SetDatabaseExecutionContext(QBDBExecutionContext* context);
QB_EXPORT QBDBExecutionContext* _QBServer_DatabaseExecutionContext(void);

QB_EXTERN_C_END
