// QBExtensionPointRegistration.h — registering and unregistering extension
// points: the named places plug-ins attach to, declared by an SDK dictionary.
//
// By the role of the process: a client with a daemon sends the request to
// the daemon's modify service (the daemon registers it with no parent); a
// process that is neither such a client nor the daemon does nothing and
// answers 0; the daemon registers in its store, inside the caller's write or
// in a context it opens itself.
//
// What registration guarantees: at most one unit per identifier, platform
// and parent (any parent for parent 0); a registered declaration is never
// replaced by one of a lower version; a replaced unit is removed only after
// its successor is stored, so a failed store loses nothing; the new unit is
// attached to its parent bundle's extension-points array; and every plug-in
// that targets the identifier on the platform (platform 2 counting as 6) is
// rebound under the extension point's name in the plug-in protocol map.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBExtensionPointData.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// The role-dependent entry; db may be NULL (the daemon opens a context).
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterExtensionPoint(_QBDatabase* db, QBBundleID parent, KRStringRef identifier,
                                                           uint32_t platform, KRDictionaryRef SDKDictionary,
                                                           KRURLRef declaringURL);
// The daemon's registration: the context's status when none can be opened;
// 0 when a registered unit of a higher version is kept; -10819 when the unit
// cannot be stored; otherwise 0, or the status of writing the parent's new
// extension-points array.
[[nodiscard]] QB_EXPORT OSStatus _QBServerRegisterExtensionPoint(_QBDatabase* db, QBBundleID parent,
                                                                 KRStringRef identifier, uint32_t platform,
                                                                 KRDictionaryRef SDKDictionary, KRURLRef declaringURL);
// A framework's extension point, registered with parent 0 unless a unit of
// the same version and with a declaring framework is registered already (0).
// -10814 without a declaring URL or with a parent.
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterFrameworkExtensionPointIfNecessary(_QBDatabase* db, QBBundleID parent,
                                                                               KRStringRef identifier,
                                                                               uint32_t platform,
                                                                               KRDictionaryRef SDKDictionary,
                                                                               KRURLRef declaringURL);
// Removes the registered unit of the identifier, platform and parent: any
// version without version text, else only the one of that version (a
// mismatch removes nothing and answers 0). -10814 when none is registered.
[[nodiscard]] QB_EXPORT OSStatus _QBUnregisterExtensionPoint(_QBDatabase* db, KRStringRef identifier,
                                                             uint32_t platform, QBBundleID parent,
                                                             KRStringRef version);
// The daemon's removal, in the database (a context is opened when it is
// NULL): the same answers.
[[nodiscard]] QB_EXPORT OSStatus _QBServerUnregisterExtensionPoint(_QBDatabase* db, KRStringRef identifier,
                                                                   uint32_t platform, QBBundleID parent,
                                                                   KRStringRef version);

// Whether a bundle may declare the identifier: one beginning with
// "com.orvane." only when it may define system extension points.
QB_EXPORT Boolean _QBMayDeclareExtensionPoint(KRStringRef identifier, Boolean maySystemPoints);

QB_EXTERN_C_END
