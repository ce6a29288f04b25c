// QBDatabaseSave.h — the engine's side of saving: the hooks through which a
// save calls the subsystems built on the store, and the save itself.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "database/QBSession.h"

#include <functional>

namespace Quaybell::Database {

// What a save calls of the subsystems built on the store; a hook that is not
// installed does nothing.
struct SaveHooks {
  // Flag 0x4: hands db's package extensions to the kernel when the console
  // owner is db's user (or cannot be had and db's user is 0).
  std::function<void(_QBDatabase* db)> updateKernelPackageExtensions;
  // Flag 0x2: saves db's handler preferences; a non-zero status becomes the
  // save's error.
  std::function<int32_t(_QBDatabase* db)> saveHandlerPreferences;
};
void setSaveHooks(SaveHooks hooks);
SaveHooks saveHooks();

// Writes the database's store to its store file (the daemon; elsewhere only
// commits). Answers whether it saved.
QB_NODISCARD bool saveDatabase(_QBDatabase* db, kr::Ref<const RZError>* outError);

}  // namespace Quaybell::Database
