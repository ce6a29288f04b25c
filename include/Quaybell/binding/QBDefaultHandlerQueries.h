// QBDefaultHandlerQueries.h — which application opens an item and which
// applications can: for a URL, a content type, a URL scheme, a MIME type or
// legacy type information, and whether an application can open a type.
//
// What the functions guarantee:
// - They only read the database the process maps, on the caller's thread,
//   opening a context of the default service domain for one evaluation.
// - Results are in rank order. Functions with Copy in their name hand out
//   owned values; errors handed out are owned by the caller.
// - Failure is reported by the result (null, a non-zero status) and, where
//   there is one, the error out-parameter; nothing throws. Binding's own
//   errors (-10814: nothing binds) come back unchanged.
// - QBCopyDefaultApplicationURLForURL first follows symbolic links, alias
//   files and internet-location files, at most 11 passes (then POSIX 62): a
//   link whose target cannot be read gives POSIX 2, one whose target is
//   longer than 1024 bytes POSIX 63 (never a truncated path), an alias file
//   whose bookmark cannot be read or resolved -43. An application is its own
//   default application.
#pragma once

#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBClaimData.h"

QB_EXTERN_C_BEGIN

// ---- By URL ----------------------------------------------------------------------------
QB_EXPORT KRURLRef QBCopyDefaultApplicationURLForURL(KRURLRef url, QBRolesMask roles, kr::Ref<const RZError>* outError);
// _QBCopyApplicationURLsForItemURL without its status.
QB_EXPORT KRArrayRef QBCopyApplicationURLsForURL(KRURLRef url, QBRolesMask roles);
// -50 without URL or out-parameter; else the status of the evaluation.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyApplicationURLsForItemURL(KRURLRef url, QBRolesMask roles, KRArrayRef* outURLs);

// ---- By content type ---------------------------------------------------------------------
// -50 ("invalid input parameters") without a valid type identifier or with
// roles 0.
QB_EXPORT KRURLRef QBCopyDefaultApplicationURLForContentType(KRStringRef contentType, QBRolesMask roles,
                                                             kr::Ref<const RZError>* outError);
// Null without error when no context can be opened.
QB_EXPORT KRArrayRef _QBCopyApplicationURLsForContentType(KRStringRef contentType, QBRolesMask roles,
                                                         kr::Ref<const RZError>* outError);

// ---- Handlers by role: bundle identifiers ----------------------------------------------
QB_EXPORT KRStringRef QBCopyDefaultRoleHandlerForContentType(KRStringRef contentType, QBRolesMask roles);
// At most 1024 identifiers.
QB_EXPORT KRArrayRef QBCopyAllRoleHandlersForContentType(KRStringRef contentType, QBRolesMask roles);
// Every role counts.
QB_EXPORT KRStringRef QBCopyDefaultHandlerForURLScheme(KRStringRef scheme);
QB_EXPORT KRArrayRef QBCopyAllHandlersForURLScheme(KRStringRef scheme);
// Only Viewer, Editor and Shell count. -50 without scheme or out-parameter.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyDefaultSchemeHandlerURL(KRStringRef scheme, KRURLRef* outURL);

// ---- Whether an application can open something -------------------------------------------
// A boolean (owned), or null with the error. Content type and application URL
// are required (a missing one is a programming error).
QB_EXPORT KRBooleanRef _QBCanURLAcceptContentType(KRStringRef contentType, KRURLRef applicationURL, QBRolesMask roles,
                                                  kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT OSStatus QBCanRefAcceptItem(const FSRef* itemRef, const FSRef* targetRef, QBRolesMask roles,
                                                   uint32_t flags, Boolean* outAcceptsItem);

// ---- Legacy look-ups ---------------------------------------------------------------------
QB_NODISCARD QB_EXPORT OSStatus QBGetApplicationForItem(const FSRef* itemRef, QBRolesMask roles,
                                                        FSRef* outApplicationRef, KRURLRef* outApplicationURL);
// By extension when one is given, else by file type (neither 0 nor '????'),
// else by creator; -50 with none of them.
QB_NODISCARD QB_EXPORT OSStatus QBGetApplicationForInfo(OSType fileType, OSType creator, KRStringRef extension,
                                                        QBRolesMask roles, FSRef* outApplicationRef,
                                                        KRURLRef* outApplicationURL);
// -50 without MIME type or out-parameter; -10814 for a MIME type of no type.
QB_NODISCARD QB_EXPORT OSStatus QBCopyApplicationForMIMEType(KRStringRef mimeType, QBRolesMask roles,
                                                             KRURLRef* outApplicationURL);

QB_EXTERN_C_END
