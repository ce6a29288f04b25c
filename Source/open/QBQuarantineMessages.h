// QBQuarantineMessages.h — the quarantine message of one handler application
// (what the UI agent is asked to consent to) and the read extensions added to
// it for the agent just before it is sent.
//
// A message is a mutable dictionary: "QBQRiskCategory" (string),
// "QBQAllowUnsigned" (boolean), "QBQAuthorization" (the 32-byte external form
// of the request's authorization), "QBQAppPath", "QBQAppPSN" (the high word in
// the upper 32 bits), "QBQItemPathsOVodoc", "QBQItemPathsOVpdoc",
// "QBQItemPathsSuspended", "QBQItemURLsOVGURL" (arrays of strings) and
// "QBQItemSandboxExtensions" (path as listed → extension token).
#pragma once

#include "Kelvane/KRDictionary.h"
#include "OrvaneEvent/OV.h"
#include "System/AuditToken.h"

// The risk categories, indexed 0 to 4: "QBRiskCategorySafe",
// "QBRiskCategoryUnknown", "QBRiskCategoryUnsafeExecutable",
// "QBRiskCategoryHasRedirectedBinding",
// "QBRiskCategoryMayContainUnsafeExecutable". Null outside 0 to 4.
KRStringRef _QBQuarantineRiskCategoryAtIndex(int index) noexcept;

// Each setter writes into `message`, or into a new message when given none
// (owned by the caller then), and answers the message written into; none only
// when a new message cannot be made.
KRMutableDictionaryRef _QBQuarantineMsgSetRiskCategory(KRMutableDictionaryRef message, KRStringRef category);
// "QBQAllowUnsigned"; "QBQAuthorization" once, when an authorization
// (Security/WyrAuthorization.h) is given and the message has none: its
// 32-byte external form (nothing when it has none).
KRMutableDictionaryRef _QBQuarantineMsgSetAllowUnsigned(KRMutableDictionaryRef message, bool allow,
                                                        KRTypeRef authorization);
// The paths under "QBQItemPathsOVodoc" ('odoc'), "QBQItemPathsOVpdoc"
// ('pdoc') or "QBQItemPathsSuspended" (any other event).
KRMutableDictionaryRef _QBQuarantineMsgSetItemPathArray(KRMutableDictionaryRef message, OVEventID eventID,
                                                        KRArrayRef paths);

// Adds to the message's "QBQItemSandboxExtensions" (made when missing) a read
// extension for each listed path (the paths of the three path keys, then the
// file paths of "QBQItemURLsOVGURL", in this order) that resolves through
// realpath to an absolute path of at most 1024 bytes and that the caller (its
// token; none: no check) may read. Paths refused are logged and skipped; the
// message still lists them. Entries that are not strings are skipped.
void _QBQuarantineAddSandboxExtensionForItemInfo(const audit_token_t* callerToken, KRMutableDictionaryRef message);

namespace Quaybell::Open {
struct RoutingCalls;
// Fills the quarantine members of the request path's calls: the extensions
// and the three setters.
void installQuarantineCalls(RoutingCalls& calls);
}  // namespace Quaybell::Open
