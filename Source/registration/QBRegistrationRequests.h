// QBRegistrationRequests.h — the requests registration sends to the
// daemon's modify service "modifydb", added to its table
// (ModifyDB::modifyServiceTable) when the library installs its bodies, and the request it
// sends to the trusted-signature service "trustedsignatures".
//
// Wire form (remote objects; arguments and replies as declared below):
//   modify service "_QBDModifyService"
//     registerItemInfo:alias:diskImageAlias:bundleURL:installationPlist:completionHandler:
//         (QBRegistrationInfo, bookmark data, disk-image bookmark data or nil,
//         URL, installation dictionary or nil) → reply (success, unit,
//         child-item URLs or nil, child items trusted, error)
//     unregisterBundleUnit:options:completionHandler: (unit, options)
//         → reply (success, error)
//     updateContainerUnit:completionHandler: (container unit)
//         → reply (24-byte container data or nil, error)
//     setDatabaseIsSeeded:completionHandler: (Boolean) → reply (success, error)
//     registerSelf, one-way, no arguments
//     registerExtensionPoint:platform:declaringURL:withInfo:completionHandler:
//         (identifier, platform, declaring URL or nil, SDK dictionary)
//         → reply (success, error)
//     unregisterExtensionPoint:platform:withVersion:parentBundleUnit:completionHandler:
//         (identifier, platform, version text or nil, parent bundle unit)
//         → reply (success, error)
//   trusted-signature service "_QBDTrustedSignatureService"
//     trust:URL:completionHandler: (Boolean, file URL) → reply (success, error)
//     getIsTrustedForURL:completionHandler: (file URL)
//         → reply (number holding a Boolean, or nil; error)
//     updateTrustExpirationDateForURL: (file URL), one-way
// Numbers are integers (Booleans as 0 and 1).
//
// The daemon's handlers check the peer (the service's rule,
// ModifyService::peerMayModify) and the arguments, and refuse what fails with
// a logged reason and an error reply: -50 with the debug descriptions
// "invalid QBRegistrationInfo", "invalid bundleInit for unregistering",
// "invalid container Unit", "invalid extensionPoint SDK dictionary" (an
// identifier missing, or an SDK dictionary with a key that is not a string)
// and "invalid extensionPoint identifier"; -10819 for a registration the
// access rule refuses; -54 with "May not unregister bundle" or "May not
// update container registation" (a peer with an app container). The
// requests without a check of their own (the seeded mark, extension points)
// are -54 from a peer the instance does not take them from
// (ModifyDB::peerMayMakeUncheckedRequest). registerItemInfo then decides what the
// client may ask (QBRegistrationAccess.h), and on the registration I/O queue
// registers a bundle inside a wrapper as its wrapper (replying the wrapped
// bundle's unit), takes the install machinery's data when the request carried
// none, makes the registration data and runs _QBServer_RegisterItemInfo inside
// a write
// (a refused untrusted registration once more as trusted when the daemon's
// own trust test grants it); registerSelf registers the peer's own bundle
// inside a write, with the trusted bit only when the daemon's trust test
// keeps it (keepsTrustedBit). updateContainerUnit re-reads the container's
// mount state under shared access and replies its 24 bytes. While the
// dissemination service runs (QBInstallMachineryServices.h), a registration
// the client sent with the install bit, and the removal of a bundle with an
// app container, are replied once the service has reported them (a failed
// report is only logged).
//
// The client's calls wait for the reply at most ModifyDB::kReplyLimit and
// send again, up to ten times in all, while the connection is interrupted
// (a daemon that restarts); any other failure is the result at once.
#pragma once

#include "Quaybell/registration/QBRegistrationInfo.h"
#include "base/QBServiceTable.h"

namespace Quaybell::Registration {

inline constexpr const char* kRegisterItemInfo =
    "registerItemInfo:alias:diskImageAlias:bundleURL:installationPlist:completionHandler:";
inline constexpr const char* kUnregisterBundleUnit = "unregisterBundleUnit:options:completionHandler:";
inline constexpr const char* kUpdateContainerUnit = "updateContainerUnit:completionHandler:";
inline constexpr const char* kRegisterSelf = "registerSelf";
inline constexpr const char* kSetDatabaseIsSeeded = "setDatabaseIsSeeded:completionHandler:";
inline constexpr const char* kRegisterExtensionPoint =
    "registerExtensionPoint:platform:declaringURL:withInfo:completionHandler:";
inline constexpr const char* kUnregisterExtensionPoint =
    "unregisterExtensionPoint:platform:withVersion:parentBundleUnit:completionHandler:";
inline constexpr const char* kTrust = "trust:URL:completionHandler:";
inline constexpr const char* kGetIsTrustedForURL = "getIsTrustedForURL:completionHandler:";
inline constexpr const char* kUpdateTrustExpirationDateForURL = "updateTrustExpirationDateForURL:";

}  // namespace Quaybell::Registration

namespace Quaybell::Daemon {
class TrustedSignatureService;
}  // namespace Quaybell::Daemon

namespace Quaybell::Registration {

// The trusted-signature service's table; its daemon side belongs to the
// security subsystem, whose handlers are added to it with its bodies.
ServiceTable<Daemon::TrustedSignatureService>& trustedSignatureTable();
// The trusted-signature service's interface without handlers.
kr::Ref<RZDWQInterface> makeTrustedSignatureServiceInterface();

// What registerItemInfo answers on success.
struct RegisteredItem {
  uint32_t unit = 0;
  kr::Ref<KRArrayRef> childItems;  // the child items' URLs, or null
  bool childItemsTrusted = false;
};

// The client's calls (the default domain's daemon): 0 or the status of the
// reply's error or of the connection's error.
QB_NODISCARD OSStatus registerItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark,
                                       KRDataRef diskImageBookmark, KRURLRef bundleURL,
                                       KRDictionaryRef installationDictionary, RegisteredItem* outItem);
QB_NODISCARD OSStatus unregisterBundleUnit(uint32_t unit, uint32_t options);
QB_NODISCARD OSStatus setDatabaseIsSeeded(bool seeded);
// outData receives the container's 24 bytes, or null when the reply held
// none.
QB_NODISCARD OSStatus updateContainerUnit(uint32_t container, kr::Ref<KRDataRef>* outData);
void registerSelf();
QB_NODISCARD OSStatus registerExtensionPoint(KRStringRef identifier, uint32_t platform, KRURLRef declaringURL,
                                             KRDictionaryRef SDKDictionary);
QB_NODISCARD OSStatus unregisterExtensionPoint(KRStringRef identifier, uint32_t platform, KRStringRef version,
                                               uint32_t parentBundleUnit);
// *outTrusted: the daemon's answer (a Boolean number), or null when it gave
// none.
QB_NODISCARD OSStatus getIsTrustedForURL(KRURLRef url, kr::Ref<const kr::Object>* outTrusted);
// Asks the trusted-signature service to renew the trust of the application
// at url (just launched); one-way, nothing waits for it.
void updateTrustExpirationDateForURL(KRURLRef url);

}  // namespace Quaybell::Registration
