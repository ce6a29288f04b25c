// QBDatabaseSnapshot.h — a private copy of a database: a separate, writable,
// in-memory database over its own copy of the store, which nothing else sees.
// Changing it changes neither the database it was taken from nor the store
// file.
//
// The copy is taken under read access of the access context given (which
// must be the database's own when it has one; another one is an assertion
// failure), or at once when none is given, the caller then holding read
// access of the database's context when it has one.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXAccessContext.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// A new database (owned), or NULL with the error: -50 for a database
// without a store, else the copy's error (logged).
QB_EXPORT _QBDatabase* _QBDatabaseCreateSnapshot(_QBDatabase* db, kr::Ref<const RZError>* outError);
QB_EXPORT _QBDatabase* _QBDatabaseCreateSnapshotAgainstAccessContext(_QBDatabase* db,
                                                                     VXStoreAccessContextRef accessContext,
                                                                     kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
