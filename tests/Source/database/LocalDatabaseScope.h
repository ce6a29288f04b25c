// LocalDatabaseScope.h — a scratch database as the one that the calling
// process's contexts of the default service domain open, for a test's scope.
// Needs no GoogleTest.
#pragma once

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSession.h"
#include "database/QBMapDBDomain.h"

namespace dbtest {

// The session key of the calling process's default service domain.
inline QBSessionKey defaultSessionKey() { return _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(); }

// Makes a database the one that contexts of the default service domain open
// for the scope: this process works without a daemon, and the database is its
// local one. The previous role and database come back at scope end.
class LocalDatabaseScope {
 public:
  explicit LocalDatabaseScope(_QBDatabase* db)
      : key_(_QBDatabaseGetSessionKey(db)), hadServer_(__QBDefaultsGetSharedInstance()->hasServer()) {
    __QBDefaultsGetSharedInstance()->setHasServer(false);
    _QBSetLocalDatabase(db);
  }
  ~LocalDatabaseScope() {
    _QBReleaseLocalDatabaseEvenIfForced(key_);
    __QBDefaultsGetSharedInstance()->setHasServer(hadServer_);
  }
  LocalDatabaseScope(const LocalDatabaseScope&) = delete;
  LocalDatabaseScope& operator=(const LocalDatabaseScope&) = delete;

 private:
  QBSessionKey key_;
  bool hadServer_;
};

}  // namespace dbtest
