// QBReportingCalls.h — the request path's event stamping, error reporting,
// generic read-me, user-activity and "optc" operations, and their place in
// the open core's calls (QBOpenRoutingCalls.h).
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/tables/QBBundleData.h"
#include "open/QBOpenRoutingCalls.h"

class FSNode;
struct QBContext;

// The node to open in place of a registered bundle: the node itself when the
// bundle is not a generic read-me (or the context, unit or data is missing);
// the localized document it wraps when it is; none with -10826 when that
// document cannot be found or lies outside the bundle, or with the bundle's
// error when the bundle cannot be opened.
kr::Ref<FSNode> _QBGetGenericReadMeNodeForBundle(QBContext* context, FSNode* node, QBBundleID bundleUnit,
                                                 const QBBundleData* bundleData, kr::Ref<const RZError>* outError);

namespace Quaybell::Open {

// Fills the members these operations serve: annotate-and-send, the type
// restore, the sandboxed-sender check and the item check, the error
// dictionary and its posting, the generic read-me, the "optc" handlers, the
// user activities' data, the event library's annotation pair, the sent-events
// diagnostics and the recent items after an open.
void installReportingCalls(RoutingCalls& calls);

}  // namespace Quaybell::Open
