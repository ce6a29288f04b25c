// QBOpenErrors.h — reporting a failed open to the user through the UI agent:
// which statuses are shown, the open-error dictionary, and command 2 that
// carries it (sent without waiting for a reply).
//
// The dictionary (binary property list on the wire): "Action" (the event's
// four characters: "odoc", "pdoc", "GURL" or "oapp"), "ErrorCode" (32-bit),
// "AppPath", "AppMimimumSystemVersion", "AppMaximumSystemVersion",
// "Documents" (localized names), "FullPaths", "URLs". An error the open core
// returns carries it under "QBErrorDict".
//
// Reporting never fails the open: a missing agent, a dictionary that cannot
// be serialized or a name that cannot be read leave the report out or
// shorter.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/AuditToken.h"

class FSNode;
struct QBContext;

QB_EXTERN_C_BEGIN

// Whether a failure with this status (and error, may be null) is shown.
QB_EXPORT bool _QBErrorStatusIsDisplayedToUser(OSStatus status, const RZError* error);

// A new dictionary (owned by the caller) with the action, the status and,
// with a node, the application's path and system versions.
QB_EXPORT KRMutableDictionaryRef _QBCreateErrorDict(QBContext* context, OSStatus status, OVEventID action,
                                                    const FSNode* applicationNode, QBBundleID bundleUnit);
QB_EXPORT void _QBErrorDictAddDocument(KRMutableDictionaryRef dictionary, const FSNode* node);
QB_EXPORT void _QBErrorDictAddURL(KRMutableDictionaryRef dictionary, KRURLRef url);
QB_EXPORT bool _QBErrorDictAddFullPath(KRMutableDictionaryRef dictionary, KRURLRef url);

// Sends command 2 with the dictionary for the process of the token.
QB_EXPORT void _QBErrorDictPost(const audit_token_t* auditToken, KRDictionaryRef dictionary);
// Posts the error's own dictionary, or one built from the arguments.
QB_EXPORT void _QBPostOpenError(const audit_token_t* auditToken, KRURLRef applicationURL, KRURLRef itemURL,
                                const RZError* error);
QB_EXPORT void _QBPostOpenErrorIfPresentable(const audit_token_t* auditToken, KRURLRef applicationURL,
                                             KRURLRef itemURL, const RZError* error);

QB_EXTERN_C_END
