// QBDatabaseStore.h — the engine's side of the store file: the forms of
// opening and resetting that take the node and session key as arguments
// (tests open stores in a folder of their own), and the hooks of cleaning.
//
// Cleaning calls into subsystems that register bundles, containers,
// extension points, handler preferences and canonical names; each is a hook
// (CleaningHooks) that does nothing until its subsystem installs it.
#pragma once

#include <functional>

#include "Quaybell/database/QBDatabaseStore.h"

namespace Quaybell::Database {

// The built-in types bundle, below the platform root; cleaning registers it
// (forced while the database is not seeded).
inline constexpr const char* kBuiltInTypesBundlePath = "/System/Library/Stratabase/Pellmark.bundle";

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
