// QBMigration.h — the migration entry point that other programs call when
// the system is updated. Nothing is left to migrate: the store is rebuilt
// from the bundles on disk whenever its schema changes.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Reads both versions (version strings, NULL allowed) and answers YES.
// Thread-safe; touches nothing.
QB_EXPORT Boolean _QBMigrateQuaybell(KRStringRef fromVersion, KRStringRef toVersion);

QB_EXTERN_C_END
