// QBContext.h — the handle through which every read of the database goes,
// and its initialisation: the daemon takes its own database, a client maps
// the daemon's store (again whenever the daemon has published a newer one),
// a process without a daemon builds a database of its own.
//
// - A context is opened, used and destroyed on one thread. In a process
//   without a daemon, the no-server lock (recursive) is held from a
//   successful initialisation to the destroy, so contexts of different
//   threads are serialised and one thread may nest them.
// - A client holds the session lock across the fetch of the daemon's store,
//   including the wait while the daemon seeds; other threads of the process
//   wait with it unless they pass QBDatabaseContextAccessOptionIfAvailable,
//   which fails at once (POSIX 36) when the database is not available yet.
//   The wait ends with an error when the daemon goes away.
// - A client whose mapped store is current opens a context without IPC and
//   without allocating.
// - On failure the context stays empty and, in a client, the crash-report
//   message names the error for 2 seconds.
//
// Which context is which (four of them, from lowest to highest):
// - QBContext (Quaybell/database/QBContext.h): the raw handle that every
//   read of the database goes through, opened and destroyed by hand
//   (_QBContextInit… and _QBContextDestroy) on one thread; code rarely does
//   so itself, but takes one of the next two.
// - Quaybell::Database::Context (database/QBDatabaseContext.h): a scoped
//   QBContext for one operation inside the library; it opens on first use and
//   destroys at scope end. Use it wherever engine code needs the database.
// - QBDatabaseContext (Quaybell/database/QBDatabaseContext.h): the shared
//   per-thread context that clients of the public object interface start and
//   stop around a run of record operations, so that they share one mapped
//   database.
// - QBDBExecutionContext (Quaybell/database/QBDBExecutionContext.h): the
//   daemon's read and write discipline, not a handle; inside it a QBContext
//   takes the calling thread's database. Only the daemon uses it.
#pragma once

#include "Dispatch/Locks.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class _QBDatabase;
class _QBDServiceDomain;

struct QBContext {
  kr::Ref<_QBDatabase> db;
};

typedef uint64_t QBDatabaseContextAccessOptions;
enum : uint64_t {
  kQBDatabaseContextAccessOptionIfAvailable = 0x1,  // never wait
  kQBDatabaseContextAccessOptionAlwaysUpdate = 0x2,  // map the daemon's store again
  kQBDatabaseContextAccessOptionSnapshot = 0x4,      // the daemon: a snapshot of its database
};

QB_EXTERN_C_BEGIN

// On the default service domain with options 0; 0 or the error's status.
QB_NODISCARD QB_EXPORT OSStatus _QBContextInit(QBContext* context);
QB_NODISCARD QB_EXPORT Boolean _QBContextInitReturningError(QBContext* context, kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT Boolean _QBContextInitWithOptions(QBContext* context, const _QBDServiceDomain* domain,
                                            QBDatabaseContextAccessOptions options, kr::Ref<const RZError>* outError);
// A private database over the store file at path; touches no session.
QB_NODISCARD QB_EXPORT Boolean _QBContextInitWithPath(QBContext* context, KRStringRef path, kr::Ref<const RZError>* outError);
QB_EXPORT void _QBContextDestroy(QBContext* context);
// Opens the context again when its database is out of date (always with
// force in a client with a daemon).
QB_NODISCARD QB_EXPORT Boolean _QBContextUpdate(QBContext* context, Boolean force, kr::Ref<const RZError>* outError);
// Drops the client's local database of the effective user's session.
QB_EXPORT void _QBContextInvalidate(void);
QB_EXPORT Boolean _QBContextIsCurrentThreadInitializing(void);
// The no-server lock, or NULL in a process with a daemon or in the daemon.
QB_EXPORT dispatch::RecursiveLock* _QBDatabaseGetNoServerLock(void);

QB_EXTERN_C_END
