// QBExecutableUUIDMapping.h — mapping bundle identifiers and executable
// UUIDs to each other: the daemon's read service answers it to entitled
// peers ("mapBundleIdentifiers:orHXOUUIDs:completionHandler:"), and the
// client's synchronous request.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"

namespace Quaybell::Proxies {

// The pairs of the viable bundles whose identifier is one of identifiers
// (strings) or, when identifiers is null, of which an executable UUID is one
// of uuids (UUIDs): one pair per executable UUID of such a bundle, the UUIDs
// into *outUUIDs and the bundle identifiers into *outIdentifiers, position by
// position. Both inputs null give no pairs.
void executableUUIDPairs(QBContext* context, KRSetRef identifiers, KRSetRef uuids, kr::Ref<KRArrayRef>* outUUIDs,
                         kr::Ref<KRArrayRef>* outIdentifiers);

// Asks the read service; false with *error (the connection's error, or the
// reply's) when the reply lacks either array.
QB_NODISCARD bool mapBundleIdentifiersOrUUIDs(KRSetRef identifiers, KRSetRef uuids, kr::Ref<KRArrayRef>* outUUIDs,
                                 kr::Ref<KRArrayRef>* outIdentifiers, kr::Ref<const RZError>* error);

}  // namespace Quaybell::Proxies
