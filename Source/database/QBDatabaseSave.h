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

// What a write of the store file came to.
enum class StoreWrite {
  written,  // the file holds the store (outside the daemon: committed only)
  failed,   // the file could not be written (a full disk, no descriptor left, …):
            // the last good file stays, and the same write may succeed later
  refused,  // nothing can be written: the database has no store file, or its
            // store failed validation (a copy went to "…_corrupt")
};

// Writes the database's store to its store file (the daemon; elsewhere only
// commits). A failed write's error is of the POSIX domain and names the
// system's cause ("No space left on device").
QB_NODISCARD StoreWrite saveDatabase(_QBDatabase* db, kr::Ref<const RZError>* outError);

// How long a save waits before it tries a failed write again: the save
// latency after the first failure (previous 0), twice the previous wait
// after each further one, and never more than a minute.
double nextSaveRetryDelay(double previous, double latency);

}  // namespace Quaybell::Database
