// QBQueryContext.h — the context of one read-only query of the default
// service domain, made cheap for the public calls that answer in
// nanoseconds (the type lookups, conformance, the handler queries).
//
// - Inside a database-context access of the thread, the query uses that
//   access's context, as every scoped context does.
// - Otherwise, in a client of the daemon, each thread keeps the database of
//   its last query. The next query takes it again without the session lock
//   only while it is still the one a new context would open: the session's
//   local database has not been replaced or dropped since (a process-wide
//   counter of those changes, bumped by QBSession::setDatabase), it is not
//   marked as needing an update, and the daemon has not posted an update
//   since the thread took it (a polled check of the update notification of
//   the thread's own, one load). Any doubt opens a context as usual and
//   keeps what it opened for the next query.
// - A process without a daemon, the daemon itself and a thread that is
//   opening a context always open one as usual: they hold the no-server lock
//   or read the live database, which a kept reference must not bypass.
// - One thread only; nothing is allocated once the thread has its
//   database, and the kept reference is dropped when the thread ends.
#pragma once

#include "database/QBDatabaseContext.h"

namespace Quaybell::Database {

class QueryContext {
 public:
  QueryContext() noexcept = default;
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  // The context, opened on the first call; null when none can be opened.
  QBContext* get();
  operator QBContext*() { return get(); }
  // Why no context could be opened (after get() answered null).
  const RZError* error() { return scoped_.error(); }

 private:
  QBContext* context_ = nullptr;
  bool tried_ = false;
  Context scoped_;
};

// Bumped whenever a session's local database is set or dropped.
void noteLocalDatabaseChanged() noexcept;

}  // namespace Quaybell::Database
