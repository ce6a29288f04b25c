// QBHandlerChange.h — how any process changes the user's default handlers:
// the handler of a content type for some roles, of a URL scheme, the "weak"
// binding of a type, extension, OSType or file, and the default web browser.
//
// What the functions guarantee:
// - Every change is a request to the daemon's modify service, which decides
//   who may change what; its statuses come back unchanged (-54 refused, -50
//   for the scheme "file", …). A successful change releases this process's
//   mapped database, so that its next query maps the changed store; a failed
//   one leaves it as it was. Every call blocks its thread until the daemon
//   (or the UI agent) replies, and may be made from any thread.
// - A change of the "http" scheme (any case) by a process not entitled to
//   change it is never sent to the daemon: the UI agent gets it, asks the
//   user and carries it out (request "cmd" 8). No agent, no reply, or a reply
//   that is not a dictionary: -10822.
// - A handler is named by a bundle identifier and a version; the null version
//   means the newest registered bundle of that identifier, so a version is
//   stored only for a bundle that is not the newest of its identifier.
// - Roles: None 0x1, Viewer 0x2, Editor 0x4, Shell 0x8, Importer 0x10, all
//   0xFFFFFFFF. An OSType of 0 or "????" is none.
// Statuses of their own: -50 (missing or unusable arguments), -10813 (the
// application has neither a bundle identifier nor a creator code to stand
// for one), -10815 (a file of a wildcard type), -10822 (no UI agent), -54
// (the default web browser without the right to change it).
#pragma once

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"

struct QBContext;

QB_EXTERN_C_BEGIN

// ---- Content types and schemes ----
QB_NODISCARD QB_EXPORT OSStatus _QBSetContentTypeHandler(KRStringRef contentType, uint32_t roles,
                                                         KRStringRef handlerBundleIdentifier, QBVersionNumber version);
QB_NODISCARD QB_EXPORT OSStatus _QBRemoveDefaultRoleHandlerForContentType(KRStringRef contentType, uint32_t roles);
QB_NODISCARD QB_EXPORT OSStatus QBSetDefaultRoleHandlerForContentType(KRStringRef contentType, uint32_t roles,
                                                                      KRStringRef handlerBundleIdentifier);
QB_NODISCARD QB_EXPORT OSStatus _QBSetSchemeHandler(KRStringRef scheme, KRStringRef handlerBundleIdentifier,
                                                    Boolean waitUntilDone, QBVersionNumber version);
QB_NODISCARD QB_EXPORT OSStatus QBSetDefaultHandlerForURLScheme(KRStringRef scheme,
                                                                KRStringRef handlerBundleIdentifier);
// Whether the scheme is "http", ignoring case.
QB_EXPORT Boolean _QBShouldPromptForSchemeHandlerChange(KRStringRef scheme);
QB_NODISCARD QB_EXPORT OSStatus _QBRemoveSchemeHandler(KRStringRef scheme);

// ---- Handlers given as application URLs ----
// No application URL removes the scheme's handler.
QB_NODISCARD QB_EXPORT OSStatus _QBSetDefaultSchemeHandlerURL(KRStringRef scheme, KRURLRef applicationURL);
QB_NODISCARD QB_EXPORT Boolean _QBSetDefaultSchemeHandlerURLWaitingUntilDone(KRStringRef scheme,
                                                                              KRURLRef applicationURL,
                                                                              kr::Ref<const RZError>* outError);
// The application's bundle identifier as the bundle spells it (or the
// preferred type identifier of its creator code) and its version, null when
// it is the newest registered bundle of its identifier. The bundle is found
// or registered. Either output may be NULL.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyBundleIdentifierAndVersion(KRURLRef applicationURL,
                                                                  kr::Ref<KRStringRef>* outIdentifier,
                                                                  QBVersionNumber* outVersion);
// False for a missing unit; otherwise whether no bundle bound to its
// identifier has a version greater than `version`.
QB_EXPORT Boolean _QBBundleIsNewestAvailableWithBundleID(QBContext* context, QBBundleID unit,
                                                          QBVersionNumber version);

// ---- Weak bindings ----
// With an application URL they set handlers, without one they remove them.
QB_NODISCARD QB_EXPORT OSStatus _QBSetWeakBindingURLForJWX(KRStringRef contentType, uint32_t roles,
                                                           KRURLRef applicationURL);
// `unused` is not consulted.
QB_NODISCARD QB_EXPORT OSStatus _QBSetWeakBindingURLForType(uint32_t osType, uint32_t unused, KRStringRef extension,
                                                            uint32_t roles, KRURLRef applicationURL);
QB_NODISCARD QB_EXPORT OSStatus _QBSetWeakBindingForTypeCommon(uint32_t osType, KRStringRef extension,
                                                               KRStringRef contentType, uint32_t roles,
                                                               KRURLRef applicationURL);
// The file's type decides; a change that succeeds also removes the file's
// strong binding (the result stays 0 whatever that removal does).
QB_NODISCARD QB_EXPORT OSStatus _QBSetWeakBindingForFileURL(KRURLRef fileURL, uint32_t roles,
                                                            KRURLRef applicationURL);

// ---- The default web browser ----
// No identifier gives "public.html" back to the built-in browser and removes
// the handlers of "http" and "https".
QB_NODISCARD QB_EXPORT OSStatus _QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(KRStringRef bundleIdentifier,
                                                                                      KRStringRef versionString);
QB_NODISCARD QB_EXPORT OSStatus _QBSetDefaultWebBrowserWithApplicationURL(KRURLRef applicationURL);

// ---- Legacy ----
// Always 0.
QB_EXPORT uint32_t QBGetHandlerOptionsForContentType(KRStringRef contentType);
// Always -4 (not supported).
QB_NODISCARD QB_EXPORT OSStatus QBSetHandlerOptionsForContentType(KRStringRef contentType, uint32_t options);

QB_EXTERN_C_END
