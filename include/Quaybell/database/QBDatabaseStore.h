// QBDatabaseStore.h — the store file of a database: making a store with the
// empty schema, opening the store file in the data vault as a database (with
// a status word that says what went wrong), the daemon's fallback to an empty
// store, validation, resetting the daemon's database, and cleaning a new
// database.
//
// - A store read from a file is read into memory of its own (a sealed memfd;
//   VXStore/VXStore.h), so nothing done to the file later reaches the
//   database, and validated whole before a database is made around it. A
//   store that fails validation is never used: the open fails (status 0x100,
//   -9491) and the damaged file is moved aside (its path with "_corrupt"
//   appended), so that nothing is ever saved over it and it stays for
//   inspection. An entry at the store path that is no regular file (a
//   folder, a FIFO, a link, …) is refused without being read or waited on
//   (status 0x10) and moved aside the same way, so that the new store can be
//   saved there.
// - The daemon's open first removes the hidden copies of the store file that
//   a daemon killed during a save left in the vault (the atomic writer's
//   temporary names of that file, and nothing else).
// - Opening, resetting and cleaning run in the daemon under write access of
//   the execution context, elsewhere under the session lock of context
//   initialisation; the functions here take no lock of their own.
// - The store node is made once per process from the defaults' store file
//   URL.
// - Cleaning calls into subsystems that register bundles, containers,
//   extension points, handler preferences and canonical names, through hooks
//   that do nothing until their subsystem installs them
//   (database/QBDatabaseStore.h).
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"
#include "VXStore/VXStore.h"

class FSNode;
class _QBDatabase;

// The open status word.
typedef uint16_t QBDatabaseOpenStatus;
enum : QBDatabaseOpenStatus {
  kQBOpenStatusMadeEmpty = 0x01,      // the database was made from a new empty store
  kQBOpenStatusFileMissing = 0x08,    // the store file is missing (-43)
  kQBOpenStatusRefusedFormat = 0x10,  // the store library refused the file with -9496 or -9489
  kQBOpenStatusNoDatabase = 0x20,     // the store was read but no database could be made around it
  kQBOpenStatusEmptyFailed = 0x40,    // an empty store was refused by the options, or failed
  kQBOpenStatusCannotAllocate = 0x80, // the store library refused the file with -9493
  kQBOpenStatusOtherFailure = 0x100,  // any other failure to read the file (a damaged store included)
};

// Open options.
enum : uint32_t {
  kQBOpenOptionClean = 0x2,       // clean the new database object after opening
  kQBOpenOptionAllowEmpty = 0x4,  // allow an empty store when the file cannot be used
  kQBOpenOptionsDaemon = 0x7,     // the daemon's open
  kQBOpenOptionsRemap = 0x3,      // the remap fallback
};

QB_EXTERN_C_BEGIN

// The node of the store file (made once; borrowed), or NULL without a URL.
QB_EXPORT FSNode* _QBGetStoreNode(void);

// The attributes a written store file gets: RZURLFileSecurityKey with the
// low 16 bits of the defaults' store file mode (owned).
QB_EXPORT KRDictionaryRef _QBDatabaseCopyFileResourceProperties(void);

// The store of the file at the node, read into sealed memory and validated;
// NULL with -50 (no node), the store library's status (-9496 for an entry
// that is no regular file), or -9491 for a damaged store.
QB_EXPORT VXStoreRef _QBCreateStoreWithFileContents(FSNode* node, kr::Ref<const RZError>* outError);
// A new mutable store with the empty schema (owned), or NULL with an error.
QB_EXPORT VXStoreRef _QBCreateEmptyStore(kr::Ref<const RZError>* outError);

// Opens the store file (or makes an empty store when forceEmpty) as the
// process's database; always writes the status word.
QB_EXPORT _QBDatabase* _QBDatabaseCreateFromPersistentStoreIgnoringRecoveryFile(uint32_t options, Boolean forceEmpty,
                                                                                 QBDatabaseOpenStatus* outStatus,
                                                                                 kr::Ref<const RZError>* outError);
// The daemon's open: removes the hidden copies interrupted saves left, opens
// the file, then with kQBOpenOptionAllowEmpty an empty store. Writes the
// status only on success and the error only on failure.
QB_EXPORT _QBDatabase* _QBDatabaseCreateFromPersistentStore(uint32_t options, QBDatabaseOpenStatus* outStatus,
                                                            kr::Ref<const RZError>* outError);
// The system-content copy of the store file as a database without access context.
QB_EXPORT _QBDatabase* _QBDatabaseCreateSystemContentDatabaseFromPersistentStore(kr::Ref<const RZError>* outError);
// An empty, cleaned database of the effective user, without node, forced for tests.
QB_EXPORT _QBDatabase* _QBDatabaseCreateCleanForTesting(kr::Ref<const RZError>* outError);

// Validates the store file at path (NULL: the default store file): 0, -9491
// when it is damaged, or the status of the failure to open it.
QB_NODISCARD QB_EXPORT OSStatus _QBValidateDatabase(KRStringRef path);

// Seeds the built-in content into *db and hands back, through db, the
// database the cleaning worked on.
QB_EXPORT void _QBDatabaseClean(kr::Ref<_QBDatabase>* db);

// Throws the process's database away and installs a new, cleaned one (in a
// client that has a daemon: asks the daemon to do so).
QB_EXPORT void _QBResetServer(void);

QB_EXTERN_C_END
