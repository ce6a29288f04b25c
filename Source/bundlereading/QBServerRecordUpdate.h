// QBServerRecordUpdate.h — the daemon's update of a registered
// application's record from the install machinery's metadata, without
// registering the bundle again.
//
// _QBServer_UpdateDatabaseWithInfo(bundle identifier, store metadata or
// null, placeholder metadata or null, force) → status. Runs inside the
// caller's write of the daemon's database (the default domain's context).
// It finds the application (a bundle-containerized application unit, its
// placeholder when placeholder metadata is given, QBBundleRecordUpdater.h);
// none: the look-up's status (-10814 when nothing is found). The update's start and finish are steps 11 of the install step
// log. Unless `force`, metadata that asks for no change changes
// nothing and answers 0 without arming a save. Otherwise the store metadata
// and then the placeholder metadata are entered into a copy of the unit,
// the copy is written over it (the sequence number raised, clients told)
// and the save of the database is armed; a failed write changes nothing and
// answers the write's status.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

QB_NODISCARD OSStatus _QBServer_UpdateDatabaseWithInfo(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                                                       KRDictionaryRef placeholderMetadata, bool force);
