// QBPrefsStorageRequests.h — the requests of the per-application preferences
// that the daemon's read and modify services serve: their wire form, the
// client's calls and the daemon's handlers. The handlers are added to the
// services' tables when the library installs its bodies (QBServiceTable.h).
//
// Wire form (remote objects):
//   read service "_QBDReadService"
//     getPreferencesWithCompletionHandler:
//         reply (dictionary, error): the daemon's whole preferences tree, an
//         empty dictionary when there is none.
//   modify service "_QBDModifyService"
//     setPreferenceValue:forKey:forApplicationAtURL:completionHandler:
//         (value or nil, key, application file URL)
//         reply (number: success, error)
//     setPreferenceValueForCallingApplication:forKey:completionHandler:
//         (value, key)  reply (number: success, error)
//   Values and trees hold property-list objects only (dictionaries, arrays,
//   data, strings, numbers, dates): nothing else is decoded.
//
// Who may ask:
// - The read service connects only peers that may map the database (the
//   daemon's own user, or root); the tree is that user's.
// - Both changes need a peer that may change the database (its kernel audit
//   token names the daemon's effective user, or root). A sandboxed peer
//   setting another application's value also needs
//   "com.orvane.private.quaybell.canmodifypreferences" (a claim of the
//   peer's own user counts: the values are that user's) and a sandbox that
//   lets it read the application's metadata (-54 otherwise); in the system
//   instance a peer without that entitlement sets another application's
//   value only when its kernel user maps to user 0
//   (ModifyDB::peerMayMakeUncheckedRequest; -54 naming the entitlement
//   otherwise). A nil or
//   non-file URL, or a nil key, is refused with -50 "bad inputs".
// - For its own application a peer may set only the self-settable keys
//   (-50 "prefKey"); its application is found from its kernel audit token
//   and must be registered in the database (-600 otherwise). Both the look-up
//   and the change run inside a database read.
// Every refusal is logged (Quaybell::logRefusal) and answered with an error.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBEntitlementNames.h"

class FSNode;

namespace Quaybell::MapDB {
class ReadService;
}
namespace Quaybell::ModifyDB {
class ModifyService;
}

namespace Quaybell::PrefsRequests {

inline constexpr const char* kGetPreferences = "getPreferencesWithCompletionHandler:";
inline constexpr const char* kSetPreferenceValue = "setPreferenceValue:forKey:forApplicationAtURL:completionHandler:";
inline constexpr const char* kSetPreferenceValueForCallingApplication =
    "setPreferenceValueForCallingApplication:forKey:completionHandler:";
inline constexpr const char* kCanModifyPreferencesEntitlement = Quaybell::entitlement::kCanModifyPreferences;

// ---- The client's calls (to the default domain's daemon) ----------------------------
kr::Ref<KRDictionaryRef> fetchPreferences(kr::Ref<const RZError>* error);
QB_NODISCARD bool sendPreferenceValue(KRTypeRef value, KRStringRef key, KRURLRef application, kr::Ref<const RZError>* error);
QB_NODISCARD bool sendPreferenceValueForCallingApplication(KRTypeRef value, KRStringRef key, kr::Ref<const RZError>* error);

// ---- The daemon's handlers ------------------------------------------------------------
void getPreferences(MapDB::ReadService& service, RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
void setPreferenceValue(ModifyDB::ModifyService& service, RZDWQConnection& peer, Quaybell::ServiceArguments arguments,
                        RZDWQReply reply);
void setPreferenceValueForCallingApplication(ModifyDB::ModifyService& service, RZDWQConnection& peer,
                                             Quaybell::ServiceArguments arguments, RZDWQReply reply);

// The bundle identifier the database records for the application at the
// node, looked up in the daemon's database; none when the application is
// not registered.
kr::Ref<KRStringRef> registeredBundleIdentifier(const FSNode* node);
// Replaces that look-up for the scope of a test (null: the bundle table's
// again); answers the one it replaces.
using RegisteredApplicationLookup = kr::Ref<KRStringRef> (*)(const FSNode* node);
RegisteredApplicationLookup setRegisteredApplicationLookup(RegisteredApplicationLookup lookup) noexcept;

}  // namespace Quaybell::PrefsRequests
