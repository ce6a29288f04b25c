// QBDatabaseStore.h — the store file of a database: making a store with the
// empty schema, opening the store file in the data vault as a database (with
// a status word that says what went wrong), the daemon's fallback to an empty
// store, validation, resetting the daemon's database, and cleaning a new
// database.
//
// - A store read from a file is validated whole before a database is made
//   around it. A store that fails validation is never used: the open fails
//   (status 0x100, -9491) and the damaged file is moved aside (its path with
//   "_corrupt" appended), so that nothing is ever saved over it and it stays
//   for inspection.
// - Opening, resetting and cleaning run in the daemon under write access of
//   the execution context, elsewhere under the session lock of context
//   initialisation; the functions here take no lock of their own.
// - The store node is made once per process from the defaults' store file
//   URL. The Quaybell::Database forms take the node and session key as
//   arguments (tests open stores in a folder of their own).
// - Cleaning calls into subsystems that register bundles, containers,
//   extension points, handler preferences and canonical names; each is a hook
//   (CleaningHooks) that does nothing until its subsystem installs it.
#pragma once

#include <functional>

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

// The store of the file at the node, mapped read-only and validated; NULL
// with -50 (no node), the store library's status, or -9491 for a damaged store.
QB_EXPORT VXStoreRef _QBCreateStoreWithFileContents(FSNode* node, kr::Ref<const RZError>* outError);
// A new mutable store with the empty schema (owned), or NULL with an error.
QB_EXPORT VXStoreRef _QBCreateEmptyStore(kr::Ref<const RZError>* outError);

// Opens the store file (or makes an empty store when forceEmpty) as the
// process's database; always writes the status word.
QB_EXPORT _QBDatabase* _QBDatabaseCreateFromPersistentStoreIgnoringRecoveryFile(uint32_t options, Boolean forceEmpty,
                                                                                 QBDatabaseOpenStatus* outStatus,
                                                                                 kr::Ref<const RZError>* outError);
// The daemon's open: the file, then with kQBOpenOptionAllowEmpty an empty
// store. Writes the status only on success and the error only on failure.
QB_EXPORT _QBDatabase* _QBDatabaseCreateFromPersistentStore(uint32_t options, QBDatabaseOpenStatus* outStatus,
                                                            kr::Ref<const RZError>* outError);
// The system-content copy of the store file as a database without access context.
QB_EXPORT _QBDatabase* _QBDatabaseCreateSystemContentDatabaseFromPersistentStore(kr::Ref<const RZError>* outError);
// An empty, cleaned database of the effective user, without node, forced for tests.
QB_EXPORT _QBDatabase* _QBDatabaseCreateCleanForTesting(kr::Ref<const RZError>* outError);

// Validates the store file at path (NULL: the default store file): 0, -9491
// when it is damaged, or the status of the failure to open it.
QB_EXPORT OSStatus _QBValidateDatabase(KRStringRef path);

// Seeds the built-in content into *db and hands back, through db, the
// database the cleaning worked on.
QB_EXPORT void _QBDatabaseClean(kr::Ref<_QBDatabase>* db);

// Throws the process's database away and installs a new, cleaned one (in a
// client that has a daemon: asks the daemon to do so).
QB_EXPORT void _QBResetServer(void);

QB_EXTERN_C_END

namespace Quaybell::Database {

// The session key of the process's own database: user 0 with the system
// session in the lightweight system daemon, else the effective user.
QBSessionKey selfSessionKey();

// The forms with explicit node and key.
_QBDatabase* createFromPersistentStoreIgnoringRecoveryFile(FSNode* node, QBSessionKey key, uint32_t options,
                                                          bool forceEmpty, QBDatabaseOpenStatus* outStatus,
                                                          kr::Ref<const RZError>* outError);
_QBDatabase* createFromPersistentStore(FSNode* node, QBSessionKey key, uint32_t options,
                                       QBDatabaseOpenStatus* outStatus, kr::Ref<const RZError>* outError);
// Resets with an explicit node and key (see _QBResetServer); answers whether
// a new database was installed.
bool resetServer(FSNode* node, QBSessionKey key);

// The node's path, or null.
kr::Ref<KRStringRef> copyNodePath(const FSNode* node);
// Moves the store file of db aside after its table ran out of unit
// identifiers; answers whether it did.
bool moveStoreFileAsideForUnitExhaustion(const _QBDatabase* db, VXStoreTableID table);

// What cleaning and resetting call of the subsystems built on the store.
// Each hook that is not installed does nothing (and a status hook answers 0).
struct CleaningHooks {
  // Writes every container unit back with its state, the word after it and
  // its volume identifier set to 0.
  std::function<void(_QBDatabase* db)> resetContainerStates;
  // Registers the built-in types bundle with the given registration options.
  std::function<OSStatus(_QBDatabase* db, KRStringRef path, uint32_t options)> registerBundlePath;
  // Registers the extension points of the frameworks.
  std::function<void(_QBDatabase* db)> registerFrameworkExtensionPoints;
  // Loads the stored handler preferences into db; answers whether there were
  // some (the header's flag 0x1 then says they are loaded).
  std::function<bool(_QBDatabase* db)> loadHandlerPreferences;
  // Registers the canonical names of the system folders and frameworks.
  std::function<void(_QBDatabase* db)> registerCanonicalNames;
  // Sets or clears the developer-tool flag of every bundle whose answer changed.
  std::function<void(_QBDatabase* db)> updateDeveloperToolFlags;
  // Arms a save of the daemon's database.
  std::function<void()> armSave;
  // The daemon's container clean-up: removes old containers and schedules
  // the removal timer.
  std::function<void(_QBDatabase* db)> removeOldContainers;
  // Asks the daemon to reset its database (a client with a daemon).
  std::function<void()> resetServerThroughDaemon;
  // Commits the daemon's database, telling clients to map it.
  std::function<void(_QBDatabase* db)> commitDatabase;
};
// Installs the hooks (each subsystem sets its own fields before use).
void setCleaningHooks(CleaningHooks hooks);
CleaningHooks cleaningHooks();

}  // namespace Quaybell::Database
