// QBConflictResolution.h — asking a conflict resolver to settle documents
// whose versions conflict before they are opened, and the resolver's side of
// that exchange.
//
// The request is the event 'pwck'/'KQcf' with the document's descriptor as
// its direct object, addressed to the process `_QBConflictResolverProcessIdentifier`
// names ('kpid') or, while that is 0, to the file browser by bundle
// identifier ('bund', "com.orvane.pathwick"). The reply holds 'KQr?' (one
// byte: resolved) and optionally 'KQ+u' (a list of further documents to open
// with the one in conflict).
//
// A document has unresolved conflicts when its extended attribute
// "com.orvane.ubiquity.HasUnresolvedConflicts" holds the text "1" (the stand-in
// for the cloud storage's answer; without the attribute: none).
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class FSNode;

QB_EXTERN_C_BEGIN

// The resolver's process ID, when not 0 (this library never sets it).
QB_EXPORT extern int32_t _QBConflictResolverProcessIdentifier;
// The attribute of the stand-in ("com.orvane.ubiquity.HasUnresolvedConflicts").
QB_EXPORT extern const KRStringRef kQBUnresolvedConflictsAttributeName;

QB_EXTERN_C_END

// The nodes of `nodes` (FSNode, in order; others skipped) with unresolved
// conflicts (owned), or none when there is none.
KRArrayRef _QBCopyDocumentNodesNeedingConflictResolution(KRArrayRef nodes);

// Asks the resolver about each node in conflict, in order, waiting for each
// reply. 0 with *outAdditional (owned) mapping a node to its non-empty array of
// further nodes, or none when no node has any; -50 for a missing argument,
// -128 when a document was not resolved, else the failing step's status.
QB_NODISCARD OSStatus _QBResolveDocumentConflictsCopyingAdditionalNodes(KRArrayRef nodes, KRDictionaryRef* outAdditional);

// The resolver's side. The URL (owned) of the document the event asks about,
// or none with an error of the status domain.
QB_EXPORT KRURLRef _QBConflictResolutionCopyDocumentURL(const OrvaneEvent* event, kr::Ref<const RZError>* outError);
// Fills the reply: 'KQr?' and, when there are further URLs, 'KQ+u'. False with
// an error of the status domain when that fails.
QB_NODISCARD QB_EXPORT bool _QBConflictResolutionContinueOpening(OrvaneEvent* replyEvent, bool resolved, KRArrayRef additionalURLs,
                                                    kr::Ref<const RZError>* outError);
// Their status forms. *outNode receives the node (replacing an earlier one).
QB_NODISCARD OSStatus _QBConflictResolutionCopyDocumentNode(const OrvaneEvent* event, kr::Ref<FSNode>* outNode);
QB_NODISCARD OSStatus _QBConflictResolutionContinueOpeningInternal(OrvaneEvent* replyEvent, bool resolved, KRArrayRef additionalURLs);

struct QBOpenState;
namespace Quaybell::Open {
struct RoutingCalls;
// The resolver's reply: 0 with the further documents' nodes appended to
// `additional`, -128 when not resolved, else the status of what could not be
// read (an item that gives no node included).
QB_NODISCARD OSStatus readConflictResolverReply(const OrvaneEvent* reply, KRMutableArrayRef additional);
// The open core's conflict step over `nodes`: resolves them and inserts each
// further node right after its document (its URL too, when the state keeps
// URLs), moving later items' handler entries along, and finds its handler.
QB_NODISCARD OSStatus resolveDocumentConflictsWithOpenState(QBOpenState* state, KRArrayRef nodes);
// Fills the conflict member of the request path's calls.
void installConflictResolutionCalls(RoutingCalls& calls);
}  // namespace Quaybell::Open
