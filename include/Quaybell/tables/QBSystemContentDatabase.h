// QBSystemContentDatabase.h — the copy of the daemon's database that other
// users' processes may read: system content only.
//
// The copy is a snapshot, sanitised before anything is written: every bundle
// and plug-in unit loses its data-container alias and group-containers list
// (bundles also their sandbox environment), each field zeroed and the alias
// and property-list units removed; every handler preference is removed; and
// every bundle that lies in a user's home (directory classes 5 to 7: home
// applications, home library, the home itself) is removed with its claims and
// plug-ins. A copy that cannot be sanitised in full is not written. The
// sanitised copy is stamped seeded and written atomically, mode 0644, to the
// defaults object's systemContentDatabaseStoreFileURL.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT Boolean _QBDatabaseSaveSystemContentDatabase(_QBDatabase* db, kr::Ref<const RZError>* outError);

QB_EXTERN_C_END

namespace Quaybell::SystemContent {

// Sanitises the database in place (a snapshot): 0, or the status of the
// first removal that failed.
QB_NODISCARD OSStatus sanitise(_QBDatabase* db);

}  // namespace Quaybell::SystemContent
