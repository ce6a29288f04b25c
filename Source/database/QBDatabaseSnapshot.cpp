// QBDatabaseSnapshot.cpp — private copies of databases.
#include "Quaybell/database/QBDatabaseSnapshot.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "database/QBDatabase.h"

namespace {

// Makes a second database object from an existing one's node, session key and store, with the
// source's access context held for reading. The entry points settle which context applies and then
// call copy, which gives the new object no context. A null db or store ends as a logged
// kQBParamErr.
_QBDatabase* copy(_QBDatabase* db, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  _QBDatabase* snapshot = nullptr;
  if (!db || !db->store())
    error = RZError::errorWithDomain(RZOSStatusErrorDomain, kQBParamErr, "inStore");
  else
    snapshot = _QBDatabaseCreateWithAccessContext(db->node(), db->sessionKey(), db->store(), nullptr, &error);
  if (!snapshot) {
    QB_LOG_ERROR(_QBDatabaseGetLog(), "_QBDatabaseCreateSnapshotAgainstQueue failed with error %{public}@", error.get());
    if (outError) *outError = error;
  }
  return snapshot;
}

}  // namespace

_QBDatabase* _QBDatabaseCreateSnapshotAgainstAccessContext(_QBDatabase* db, VXStoreAccessContextRef accessContext,
                                                           kr::Ref<const RZError>* outError) {
  if (accessContext && db && db->accessContext() && db->accessContext() != accessContext)
    Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBDatabase.mm",
                                    "provided a snapshot queue but it was not equal to the queue in the db to snapshot");
  // With no context given, nothing is locked here: if db has one, the caller must already be
  // reading under it, and that is asserted.
  if (!accessContext) {
    if (db && db->accessContext()) _VXStoreAccessContextAssertReading(db->accessContext());
    return copy(db, outError);
  }
  _QBDatabase* snapshot = nullptr;
  _VXStoreAccessContextAccessForRead(accessContext, [&] { snapshot = copy(db, outError); });
  return snapshot;
}

// Passes db's own context, so the read is taken here and the caller need not hold it.
_QBDatabase* _QBDatabaseCreateSnapshot(_QBDatabase* db, kr::Ref<const RZError>* outError) {
  return _QBDatabaseCreateSnapshotAgainstAccessContext(db, db ? db->accessContext() : nullptr, outError);
}
